/*
 * Turns typed values into little-endian bytes and back, and tests received bytes against a
 * literal. Literals go in through encode, which parses and range-checks them before it writes
 * bytes. Bytes come out through numberFrom, which checks their length and feeds toJson, matches,
 * toNumber and most of display. A comparison encodes its literal first and decodes both sides the
 * same way, so both have the type's precision. Nothing is kept between calls: the two name tables
 * are constant, and results go to the caller's pointers.
 */
#include "typedvalue.h"

#include "hostwire.h"

#include <QtEndian>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

namespace TypedValue {

namespace {

struct TypeEntry
{
    Type type;
    const char *name;
};

// One table serves both directions, typeName and parseType, so a name that is printed can also be
// read back.
const TypeEntry typeNames[] = {{Type::Bool, "bool"},   {Type::Int, "int"},   {Type::UInt, "uint"},
                               {Type::Float, "float"}, {Type::Text, "text"}, {Type::Hex, "hex"}};

struct CompareEntry
{
    Compare op;
    const char *name;
};

// Order matters: compareName returns the first entry for an operator, so Equal prints as "=="
// while "=" is still accepted as input. Any has no entry, so no text parses to it and its name is
// empty.
const CompareEntry compareNames[]
    = {{Compare::Equal, "=="},       {Compare::Equal, "="},      {Compare::NotEqual, "!="},
       {Compare::Less, "<"},         {Compare::LessEqual, "<="}, {Compare::Greater, ">"},
       {Compare::GreaterEqual, ">="}};

// Case is ignored but spaces are not trimmed. On false, *value is left as it was.
bool parseBool(const QString &text, bool *value)
{
    const QString t = text.toLower();
    if (t == QLatin1String("true") || t == QLatin1String("on") || t == QLatin1String("yes")
        || t == QLatin1String("1")) {
        *value = true;
        return true;
    }
    if (t == QLatin1String("false") || t == QLatin1String("off") || t == QLatin1String("no")
        || t == QLatin1String("0")) {
        *value = false;
        return true;
    }
    return false;
}

// Decimal with an optional sign, or the bit pattern of up to 32 bits in
// hexadecimal after 0x.
bool parseInteger(const QString &text, qint64 *value, bool *isHex)
{
    bool ok = false;
    *isHex = text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive);
    // The prefix must come first: "-0x10" takes the decimal path and fails there.
    if (*isHex) {
        const qulonglong v = text.mid(2).toULongLong(&ok, 16);
        // Keeping hexadecimal within 32 bits here lets encode skip its own range check for a hex
        // Int.
        if (!ok || v > 0xFFFFFFFFull)
            return false;
        *value = qint64(v);
        return true;
    }
    *value = text.toLongLong(&ok, 10);
    return ok;
}

bool parseFloat(const QString &text, float *value)
{
    bool ok = false;
    const double d = text.toDouble(&ok);
    if (!ok)
        return false;
    // Narrowing a finite double beyond the float range is undefined. A
    // double less than half a float step above the largest float still
    // rounds to it: 3.40282347e+38, the largest float as it is printed, is
    // a float, 3.5e38 is not.
    const double roundsToLargest = double(FLT_MAX) + std::ldexp(1.0, 103);
    // The largest float is 2^128 - 2^104 and the step there is 2^104, so the bound is 2^128 -
    // 2^103. A value exactly on it is refused too, since the tie would round up, out of range.
    if (std::isfinite(d) && std::fabs(d) >= roundsToLargest)
        return false;
    // A finite value between the largest float and the bound is set to the largest by hand,
    // because the cast is not defined for it. 3.40282347e+38 takes this path.
    if (std::fabs(d) > double(FLT_MAX))
        *value = d > 0 ? FLT_MAX : -FLT_MAX;
    else
        *value = float(d);
    return true;
}

// Reads four bytes without checking, so callers test the length first: numberFrom through sizeOf,
// display directly.
float floatFrom(const QByteArray &bytes)
{
    const quint32 bits = qFromLittleEndian<quint32>(bytes.constData());
    float f;
    // Copying the bits avoids reading an integer through a float pointer, which the language does
    // not allow.
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// The exact byte count of a numeric type, or -1 for Text and Hex, whose length is free. numberFrom
// and display use the sign to tell the two groups apart.
int sizeOf(Type type)
{
    switch (type) {
    case Type::Bool:
        return 1;
    case Type::Int:
    case Type::UInt:
    case Type::Float:
        return 4;
    case Type::Text:
    case Type::Hex:
        break;
    }
    return -1;
}

// The bytes as a number; false when they do not fit the numeric type.
bool numberFrom(Type type, const QByteArray &bytes, double *number)
{
    if (sizeOf(type) < 0 || bytes.size() != sizeOf(type))
        return false;
    switch (type) {
    case Type::Bool:
        // Only 0 and 1 are bools; a byte of 2 is reported as not fitting rather than taken as
        // true.
        if (quint8(bytes.at(0)) > 1)
            return false;
        *number = bytes.at(0);
        return true;
    // A double holds every 32-bit integer exactly, signed or unsigned, so one output type loses
    // nothing.
    case Type::Int:
        *number = qFromLittleEndian<qint32>(bytes.constData());
        return true;
    case Type::UInt:
        *number = qFromLittleEndian<quint32>(bytes.constData());
        return true;
    case Type::Float:
        *number = double(floatFrom(bytes));
        return true;
    case Type::Text:
    case Type::Hex:
        break;
    }
    return false;
}

} // namespace

QString typeName(Type type)
{
    for (const TypeEntry &e : typeNames) {
        if (e.type == type)
            return QLatin1String(e.name);
    }
    return QString();
}

bool parseType(const QString &text, Type *type)
{
    for (const TypeEntry &e : typeNames) {
        if (text.compare(QLatin1String(e.name), Qt::CaseInsensitive) == 0) {
            *type = e.type;
            return true;
        }
    }
    return false;
}

QString compareName(Compare op)
{
    for (const CompareEntry &e : compareNames) {
        if (e.op == op)
            return QLatin1String(e.name);
    }
    return QString();
}

bool parseCompare(const QString &text, Compare *op)
{
    for (const CompareEntry &e : compareNames) {
        if (text == QLatin1String(e.name)) {
            *op = e.op;
            return true;
        }
    }
    return false;
}

// The selector is looked at before the kind: the text, list and number selectors fix the type
// whatever the kind is. The kind decides for the remaining selectors up to LastSelector. On false,
// *type is untouched.
bool typeFor(quint8 kind, quint32 selector, Type *type)
{
    using namespace HostWire;
    if (selector >= SelectText1 && selector <= SelectText4) {
        *type = Type::Text;
        return true;
    }
    if (selector == SelectList) {
        *type = Type::Text;
        return true;
    }
    if (selector == SelectNumber) {
        *type = Type::Int;
        return true;
    }
    if (selector > LastSelector)
        return false;
    switch (kind) {
    case KindBool:
        *type = Type::Bool;
        return true;
    case KindInt:
        *type = Type::Int;
        return true;
    case KindUInt:
        *type = Type::UInt;
        return true;
    case KindFloat:
        *type = Type::Float;
        return true;
    case KindText:
        *type = Type::Text;
        return true;
    }
    return false;
}

// On failure *bytes is left unchanged and the reason goes to *error, which may be null.
bool encode(Type type, const QString &literal, QByteArray *bytes, QString *error)
{
    auto fail = [&](const QString &what) {
        if (error)
            *error = QStringLiteral("'%1' is not %2").arg(literal, what);
        return false;
    };
    switch (type) {
    case Type::Bool: {
        bool b = false;
        if (!parseBool(literal, &b))
            return fail(QStringLiteral("a bool (true, false, on, off, 1, 0)"));
        *bytes = QByteArray(1, b ? '\1' : '\0');
        return true;
    }
    case Type::Int: {
        qint64 v = 0;
        // A hex literal gives the bit pattern, so 0xffffffff is -1.
        bool isHex = false;
        if (!parseInteger(literal, &v, &isHex)
            || (!isHex
                && (v < std::numeric_limits<qint32>::min()
                    || v > std::numeric_limits<qint32>::max())))
            return fail(QStringLiteral("a 32-bit signed integer"));
        bytes->resize(4);
        // The conversion to quint32 wraps modulo 2^32, which gives two's complement: -1 becomes ff
        // ff ff ff, and 300 becomes 2c 01 00 00.
        qToLittleEndian(quint32(v), bytes->data());
        return true;
    }
    case Type::UInt: {
        qint64 v = 0;
        bool isHex = false;
        if (!parseInteger(literal, &v, &isHex) || v < 0 || v > qint64(0xFFFFFFFFu))
            return fail(QStringLiteral("a 32-bit unsigned integer"));
        bytes->resize(4);
        qToLittleEndian(quint32(v), bytes->data());
        return true;
    }
    case Type::Float: {
        float f = 0;
        if (!parseFloat(literal, &f))
            return fail(QStringLiteral("a float"));
        quint32 bits;
        std::memcpy(&bits, &f, sizeof bits);
        bytes->resize(4);
        qToLittleEndian(bits, bytes->data());
        return true;
    }
    case Type::Text:
        *bytes = literal.toUtf8();
        return true;
    case Type::Hex: {
        QString digits = literal;
        digits.remove(QLatin1Char(' '));
        // Checked before decoding because fromHex skips characters it does not know instead of
        // failing. Spaces are already gone, so "07 00" gives two bytes, while "070" is refused for
        // its odd count.
        if (digits.size() % 2 != 0 || !std::all_of(digits.cbegin(), digits.cend(), [](QChar c) {
                return c.isDigit()
                    || (c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f'));
            }))
            return fail(QStringLiteral("hex bytes"));
        *bytes = QByteArray::fromHex(digits.toLatin1());
        return true;
    }
    }
    return false;
}

// Bytes that do not fit a numeric type, empty ones included, give null. Text and Hex always give a
// string, if need be an empty one.
QJsonValue toJson(Type type, const QByteArray &bytes)
{
    double number = 0;
    switch (type) {
    case Type::Bool:
        if (!numberFrom(type, bytes, &number))
            return QJsonValue();
        return number != 0;
    case Type::Int:
    case Type::UInt:
    case Type::Float:
        // NaN and infinities have no JSON form: they give null.
        if (!numberFrom(type, bytes, &number) || !std::isfinite(number))
            return QJsonValue();
        return number;
    case Type::Text:
        return QString::fromUtf8(bytes);
    case Type::Hex:
        return hex(bytes);
    }
    return QJsonValue();
}

QString display(Type type, const QByteArray &bytes)
{
    // Only numeric types say "(none)"; an empty text shows as a pair of quotes.
    if (bytes.isEmpty() && sizeOf(type) > 0)
        return QStringLiteral("(none)");
    double number = 0;
    switch (type) {
    case Type::Bool:
        if (numberFrom(type, bytes, &number))
            return number != 0 ? QStringLiteral("true") : QStringLiteral("false");
        break;
    case Type::Int:
    case Type::UInt:
        if (numberFrom(type, bytes, &number))
            return QString::number(qint64(number));
        break;
    case Type::Float:
        // Goes round numberFrom and toJson's finite test, so NaN and infinities are still shown.
        // Nine significant digits are enough to tell any two floats apart.
        if (bytes.size() == 4)
            return QString::number(double(floatFrom(bytes)), 'g', 9);
        break;
    case Type::Text: {
        QString text = QString::fromUtf8(bytes);
        // Backslashes go first; otherwise those added for quotes and newlines would be doubled.
        text.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
        text.replace(QLatin1Char('"'), QLatin1String("\\\""));
        text.replace(QLatin1Char('\n'), QLatin1String("\\n"));
        return QLatin1Char('"') + text + QLatin1Char('"');
    }
    case Type::Hex:
        return hex(bytes);
    }
    // Reached when the bytes do not fit the type: three bytes 01 02 03 shown as an Int give
    // <010203>.
    return QLatin1Char('<') + hex(bytes) + QLatin1Char('>');
}

// The return value says whether the comparison could be made, *result how it came out. A false
// return leaves *result unset, so check it first.
bool matches(Type type, const QByteArray &bytes, Compare op, const QString &literal, bool *result,
             QString *error)
{
    // Answered before the literal is encoded, so with Any the literal and the bytes may be
    // anything.
    if (op == Compare::Any) {
        *result = true;
        return true;
    }
    QByteArray expected;
    if (!encode(type, literal, &expected, error))
        return false;

    double have = 0;
    double want = 0;
    const bool numeric = numberFrom(type, expected, &want);
    // Empty or wrongly sized bytes are an error here, not a mismatch, even for !=.
    if (numeric && !numberFrom(type, bytes, &have)) {
        if (error)
            *error = QStringLiteral("the value <%1> is not a %2").arg(hex(bytes), typeName(type));
        return false;
    }
    // Text and Hex compare byte by byte. Differing bytes with != make both inner tests false, and
    // false == false gives true.
    if (!numeric) {
        if (op != Compare::Equal && op != Compare::NotEqual) {
            if (error)
                *error
                    = QStringLiteral("%1 values compare only with == and !=").arg(typeName(type));
            return false;
        }
        *result = (bytes == expected) == (op == Compare::Equal);
        return true;
    }
    // Floats compare as the float the literal becomes, so "== 0.1" matches
    // the 0.1f the module sends. NaN matches nothing but !=.
    switch (op) {
    case Compare::Equal:
        *result = have == want;
        break;
    case Compare::NotEqual:
        *result = !(have == want);
        break;
    case Compare::Less:
        *result = have < want;
        break;
    case Compare::LessEqual:
        *result = have <= want;
        break;
    case Compare::Greater:
        *result = have > want;
        break;
    case Compare::GreaterEqual:
        *result = have >= want;
        break;
    case Compare::Any:
        *result = true;
        break;
    }
    return true;
}

// False for Text and Hex and for bytes of the wrong size, with *number left alone. A float NaN
// counts as success.
bool toNumber(Type type, const QByteArray &bytes, double *number)
{
    return numberFrom(type, bytes, number);
}

QString hex(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

} // namespace TypedValue
