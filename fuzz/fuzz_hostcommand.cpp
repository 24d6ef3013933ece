// Feeds ev3-host's command parser arbitrary lines, as a person or a script
// may type them, and its typed-value encoder arbitrary literals, and checks
// what they make of them: a line is a command or an error with a reason; a
// literal that encodes has the size its type carries, reads back as the
// same value, and what ev3-host prints of the bytes encodes to the same
// bytes again, so a value copied from its output means what it meant.
//
// Input: text; each line (cut at LF) is one command line and, whole, a
// literal of every type.

#include "command.h"
#include "typedvalue.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cmath>
#include <cstdint>
#include <cstdlib>

using TypedValue::Type;

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void checkLiteral(Type type, const QString &literal)
{
    QByteArray bytes;
    QString error;
    if (!TypedValue::encode(type, literal, &bytes, &error)) {
        check(!error.isEmpty());
        return;
    }
    switch (type) {
    case Type::Bool:
        check(bytes.size() == 1 && quint8(bytes.at(0)) <= 1);
        break;
    case Type::Int:
    case Type::UInt:
    case Type::Float:
        check(bytes.size() == 4);
        break;
    case Type::Text:
        check(bytes == literal.toUtf8());
        break;
    case Type::Hex:
        break;
    }

    double number = 0;
    const bool numeric = TypedValue::toNumber(type, bytes, &number);
    check(
        numeric
        == (type == Type::Bool || type == Type::Int || type == Type::UInt || type == Type::Float));
    // NaN has no value to compare, and its bits need not survive a print.
    if (numeric && std::isnan(number))
        return;
    bool result = false;
    check(TypedValue::matches(type, bytes, TypedValue::Compare::Equal, literal, &result, &error));
    check(result);
    check(
        TypedValue::matches(type, bytes, TypedValue::Compare::NotEqual, literal, &result, &error));
    check(!result);
    if (numeric) {
        check(TypedValue::matches(type, bytes, TypedValue::Compare::LessEqual, literal, &result,
                                  &error));
        check(result);
        const QJsonValue json = TypedValue::toJson(type, bytes);
        check(std::isfinite(number) ? json.isBool() || json.isDouble() : json.isNull());
    }

    // What is printed goes back in as the same bytes (texts are printed
    // quoted and escaped, for a person), or for a float as the same number:
    // -0 is printed as 0, which compares equal.
    if (type == Type::Text)
        return;
    QByteArray again;
    check(TypedValue::encode(type, TypedValue::display(type, bytes), &again, &error));
    if (type == Type::Float) {
        double back = 0;
        check(TypedValue::toNumber(type, again, &back) && back == number);
    } else {
        check(again == bytes);
    }
}

void checkCommand(const QString &line)
{
    Command command;
    QString error;
    if (!parseCommand(line, &command, &error)) {
        check(!error.isEmpty());
        return;
    }
    check(command.kind >= Command::None && command.kind <= Command::Quit);
    check(command.timeoutMs >= -1);
    if (command.kind == Command::WaitModules)
        check(command.count >= 0);
    if (command.kind == Command::Set && command.hasType) {
        QByteArray bytes;
        if (TypedValue::encode(command.type, command.value, &bytes, &error))
            checkLiteral(command.type, command.value);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), int(size));
    for (const QByteArray &raw : text.split('\n')) {
        const QString line = QString::fromUtf8(raw);
        checkCommand(line);
        for (const Type type :
             {Type::Bool, Type::Int, Type::UInt, Type::Float, Type::Text, Type::Hex})
            checkLiteral(type, line);
    }
    return 0;
}
