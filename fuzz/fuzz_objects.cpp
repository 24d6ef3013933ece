// Feeds arbitrary byte arrays and selectors through writeMeta/readMeta of the
// typed objects and of StringObject, and checks what a host could observe.

#include "stringobject.h"
#include "zuobject.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>

namespace {

void check(bool condition)
{
    // abort() still fires in builds that define NDEBUG, where an assert() would compile to
    // nothing.
    if (!condition)
        std::abort();
}

// Bytes a read may add for one selector: a typed value is never longer than T.
template<typename T>
void checkRead(zuObjectBase<T> &object, ObjectBase::MetaValue selector)
{
    // The buffer starts out filled, so a read that clears or overwrites it instead of appending is
    // caught. The 6 used below is the length of this text.
    QByteArray out("prefix");
    const bool marked = object.testExtFlag(selector);
    const bool answered = object.readMeta(out, selector);
    check(out.startsWith("prefix"));
    const int added = out.size() - 6;
    if (!marked) {
        check(!answered && added == 0);
        return;
    }
    switch (selector) {
    case ObjectBase::Value:
        check(answered);
        // Without FlagReadable the read is still answered, but it adds no bytes.
        check(added == ((object.flags & FlagReadable) ? int(sizeof(T)) : 0));
        if (std::is_same<T, bool>::value && added == 1)
            check(out.at(6) == 0 || out.at(6) == 1);
        break;
    case ObjectBase::Min:
    case ObjectBase::Max:
    case ObjectBase::Default:
    case ObjectBase::Aux:
        // These four add their bytes and yet return false, so the result alone does not tell
        // whether anything was added: for an int, out grows from 6 to 10 bytes.
        check(!answered && added == int(sizeof(T)));
        break;
    case ObjectBase::Number:
        check(answered && added == 4);
        break;
    case ObjectBase::Text1:
    case ObjectBase::Text2:
    case ObjectBase::Text3:
    case ObjectBase::Text4:
    case ObjectBase::List:
        check(answered);
        break;
    default:
        check(!answered && added == 0);
        break;
    }
}

ObjectBase::MetaValue pickSelector(FuzzedDataProvider &data)
{
    // Mostly valid selectors, sometimes any 32-bit value.
    if (data.ConsumeBool())
        return ObjectBase::MetaValue(data.ConsumeIntegralInRange<quint32>(0, 12));
    return ObjectBase::MetaValue(data.ConsumeIntegral<quint32>());
}

QByteArray pickBytes(FuzzedDataProvider &data)
{
    const std::string bytes = data.ConsumeRandomLengthString(64);
    // The explicit length keeps NUL bytes inside the data, where a plain C string would end at the
    // first one.
    return QByteArray(bytes.data(), int(bytes.size()));
}

template<typename T>
void exercise(zuObject<T> &object, FuzzedDataProvider &data)
{
    // Separate statements fix the order in which the input is consumed. As arguments of one call
    // the order would be unspecified, and a saved input could replay differently.
    const ObjectBase::MetaValue selector = pickSelector(data);
    const QByteArray bytes = pickBytes(data);
    const bool writableBefore = object.flags & FlagWritable;
    unsigned char before[sizeof(T)];
    // Raw bytes are compared, not values: a float NaN differs from itself under ==, but its
    // unchanged bytes still match.
    std::memcpy(before, object.valuePointer, sizeof(T));

    // When the mark is already set, it cannot show what this write did, so the check on it is
    // skipped.
    const bool changedBefore = object.changed;
    // A write must return true for whatever selector and length come, even beyond List or on a
    // value that is not writable. The checks below look at its effect instead.
    check(object.writeMeta(bytes, selector));
    // A value write marks a change exactly when the value stored differs.
    if (selector == ObjectBase::Value && !changedBefore)
        check(object.changed == (std::memcmp(before, object.valuePointer, sizeof(T)) != 0));
    if (selector <= ObjectBase::List)
        check(object.testExtFlag(selector));
    else
        check(!object.testExtFlag(selector));

    if (selector == ObjectBase::Value && !writableBefore)
        check(std::memcmp(before, object.valuePointer, sizeof(T)) == 0);
    if (selector == ObjectBase::Number && bytes.size() >= 4)
        check(object.numberPositive == (object.number > 0));
    if (selector == ObjectBase::List) {
        QByteArray out;
        object.readMeta(out, selector);
        // Text ends at the first NUL, so "ab\0cd" must read back as "ab".
        const int end = bytes.indexOf('\0');
        const QByteArray text = end < 0 ? bytes : bytes.left(end);
        // Round trip is exact for valid UTF-8.
        if (QString::fromUtf8(text).toUtf8() == text)
            check(out == text);
    }
    checkRead(object, pickSelector(data));
    // Clearing the mark now and then lets the change check above run again in later rounds.
    object.changed = data.ConsumeBool() ? false : object.changed;
}

void exerciseString(StringObject &object, FuzzedDataProvider &data)
{
    const ObjectBase::MetaValue selector = pickSelector(data);
    const QByteArray bytes = pickBytes(data);
    check(object.writeMeta(bytes, selector));
    QByteArray out;
    const ObjectBase::MetaValue readSelector = pickSelector(data);
    const bool answered = object.readMeta(out, readSelector);
    if (readSelector > ObjectBase::List || !object.testExtFlag(readSelector))
        check(!answered && out.isEmpty());
    if (readSelector == ObjectBase::Value && object.testExtFlag(readSelector))
        check(answered && out == object.value().toUtf8());
    // Only a number is sent as binary, where zero bytes are normal.
    check(!out.contains('\0') || readSelector == ObjectBase::Number);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    FuzzedDataProvider data(bytes, size);

    zuObject<bool> boolObject;
    zuObject<float> floatObject;
    zuObject<int> intObject;
    StringObject stringObject;
    boolObject.flags = data.ConsumeIntegral<quint8>();
    floatObject.flags = data.ConsumeIntegral<quint8>();
    intObject.flags = data.ConsumeIntegral<quint8>();
    // Integer objects also run with the other kinds, as a host may meet them.
    intObject.valueKind = data.ConsumeIntegralInRange<quint8>(0, 5);

    // The objects keep their state from round to round, so a read can meet what earlier writes
    // left. Each round consumes input, which ends the loop; when the data runs out midway, the
    // provider hands out minimum values and empty strings.
    while (data.remaining_bytes() > 0) {
        switch (data.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            exercise(boolObject, data);
            break;
        case 1:
            exercise(floatObject, data);
            break;
        case 2:
            exercise(intObject, data);
            break;
        default:
            exerciseString(stringObject, data);
            break;
        }
    }
    return 0;
}
