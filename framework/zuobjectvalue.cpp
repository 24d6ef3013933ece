/*
 * Turns an object's current value into display text or a plottable number, and sorts objects into
 * settings, outputs and inputs by their flags. text(), number() and isUnread() each decode afresh:
 * valueBytes() fetches the bytes, through the value pointer for the known C++ types and through
 * readMeta for others, and decode() interprets them by valueKind and size. A value that cannot be
 * fetched or interpreted travels on as type None, which each caller turns into its own fallback.
 */
#include "zuobjectvalue.h"

#include "objectbase.h"
#include "stringobject.h"
#include "zuobject.h"

#include <QByteArray>
#include <QtEndian>

#include <algorithm>
#include <cmath>

namespace {

// Only the member that type selects carries the value; the others keep their defaults.
struct Decoded
{
    enum Type { None, Bool, Signed, Unsigned, Float, Text } type = None;
    bool boolean = false;
    qint64 signedValue = 0;
    quint64 unsignedValue = 0;
    double floatValue = 0.0;
    QString textValue;
};

// The caller must have checked that bytes holds at least sizeof(T): the read takes a bare pointer
// and knows no length.
template<typename T>
T fromBytes(const QByteArray &bytes)
{
    return qFromLittleEndian<T>(bytes.constData());
}

// The value bytes of a typed object, as readMeta(Value) would give them, but
// also for inputs (which the host may not read) and without readMeta's
// request hook: looking must not act on the component.
template<typename T>
bool typedBytes(ObjectBase &object, QByteArray &out)
{
    // The cast is null for an object of another T, so valueBytes() can simply try one type after
    // another.
    auto *typed = dynamic_cast<zuObjectBase<T> *>(&object);
    if (!typed || !typed->valuePointer)
        return false;
    const T value = *typed->valuePointer;
    // valueSize may be less than sizeof(T), and then only the leading bytes are kept; the minimum
    // also stops the copy from running past value. On a little-endian machine an int of 300 with
    // valueSize 2 gives 2C 01, which decode() reads back as 300.
    out = QByteArray(reinterpret_cast<const char *>(&value),
                     int(std::min<std::size_t>(object.valueSize, sizeof(T))));
    return true;
}

bool valueBytes(ObjectBase &object, QByteArray &out)
{
    if (auto *text = dynamic_cast<StringObject *>(&object)) {
        if (!text->valuePointer)
            return false;
        out = text->valuePointer->toUtf8();
        return true;
    }
    // The typed objects the framework has.
    if (typedBytes<bool>(object, out) || typedBytes<int>(object, out)
        || typedBytes<float>(object, out))
        return true;
    // Another kind of object: as the host reads it, if it may.
    if (!(object.flags & FlagReadable))
        return false;
    // Emptied first so that the isEmpty() test judges only what readMeta delivers.
    out.clear();
    return object.readMeta(out, ObjectBase::Value) && !out.isEmpty();
}

Decoded decode(ObjectBase &object)
{
    QByteArray bytes;
    Decoded result;
    if (!valueBytes(object, bytes))
        return result;

    const int size = bytes.size();
    switch (object.valueKind) {
    case ObjectBase::KindBool:
        if (size >= 1) {
            result.type = Decoded::Bool;
            result.boolean = bytes.at(0) != 0;
        }
        break;
    case ObjectBase::KindSigned:
        // Set ahead of the size checks and withdrawn to None for a width other than 1, 2, 4 or 8.
        // The kind decides the sign: a single byte FF is -1 here but 255 under KindUnsigned.
        result.type = Decoded::Signed;
        if (size == 1)
            result.signedValue = fromBytes<qint8>(bytes);
        else if (size == 2)
            result.signedValue = fromBytes<qint16>(bytes);
        else if (size == 4)
            result.signedValue = fromBytes<qint32>(bytes);
        else if (size == 8)
            result.signedValue = fromBytes<qint64>(bytes);
        else
            result.type = Decoded::None;
        break;
    case ObjectBase::KindUnsigned:
        result.type = Decoded::Unsigned;
        if (size == 1)
            result.unsignedValue = fromBytes<quint8>(bytes);
        else if (size == 2)
            result.unsignedValue = fromBytes<quint16>(bytes);
        else if (size == 4)
            result.unsignedValue = fromBytes<quint32>(bytes);
        else if (size == 8)
            result.unsignedValue = fromBytes<quint64>(bytes);
        else
            result.type = Decoded::None;
        break;
    case ObjectBase::KindFloat:
        result.type = Decoded::Float;
        if (size == 4)
            result.floatValue = double(fromBytes<float>(bytes));
        else if (size == 8)
            result.floatValue = fromBytes<double>(bytes);
        else
            result.type = Decoded::None;
        break;
    case ObjectBase::KindText:
        result.type = Decoded::Text;
        result.textValue = QString::fromUtf8(bytes);
        break;
    default:
        break;
    }
    return result;
}

} // namespace

namespace zuObjectValue {

QString text(ObjectBase &object)
{
    const Decoded value = decode(object);
    switch (value.type) {
    case Decoded::Bool:
        return value.boolean ? QStringLiteral("true") : QStringLiteral("false");
    case Decoded::Signed:
        return QString::number(value.signedValue);
    case Decoded::Unsigned:
        return QString::number(value.unsignedValue);
    // Six significant digits hide the noise of widening a float: 0.1f shows as 0.1, while 1234567
    // becomes 1.23457e+06.
    case Decoded::Float:
        // QString::number writes "nan" and "inf" for the values without digits.
        return QString::number(value.floatValue, 'g', 6);
    case Decoded::Text:
        return value.textValue;
    case Decoded::None:
        break;
    }
    return QStringLiteral("?");
}

// Empty for booleans, text, undecodable values, NaN and infinities. Integers beyond 2^53 may be
// rounded by the conversion to double.
std::optional<double> number(ObjectBase &object)
{
    const Decoded value = decode(object);
    switch (value.type) {
    case Decoded::Signed:
        return double(value.signedValue);
    case Decoded::Unsigned:
        return double(value.unsignedValue);
    case Decoded::Float:
        if (std::isfinite(value.floatValue))
            return value.floatValue;
        break;
    default:
        break;
    }
    return std::nullopt;
}

// NaN in a float object stands for "no reading yet". Infinity does not count, and an object of
// another kind or one that fails to decode is never unread.
bool isUnread(ObjectBase &object)
{
    const Decoded value = decode(object);
    return value.type == Decoded::Float && std::isnan(value.floatValue);
}

bool isOutput(const ObjectBase &object)
{
    return (object.flags & FlagReadable) && !(object.flags & FlagSetting);
}

// Goes by kind and flags without reading the value, so number() can still be empty for a plotted
// object.
bool isPlotted(const ObjectBase &object)
{
    const bool numeric = object.valueKind == ObjectBase::KindSigned
        || object.valueKind == ObjectBase::KindUnsigned
        || object.valueKind == ObjectBase::KindFloat;
    return numeric && isOutput(object);
}

QString role(const ObjectBase &object)
{
    // Tested before FlagReadable because a setting may be readable too, and must not be called an
    // output.
    if (object.flags & FlagSetting)
        return QStringLiteral("setting");
    if (object.flags & FlagReadable)
        return QStringLiteral("out");
    return QStringLiteral("in");
}

} // namespace zuObjectValue
