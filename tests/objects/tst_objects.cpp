/*
 * Checks how value objects take bytes in through writeMeta and give them back through readMeta,
 * one selector at a time. A write converts the bytes by the object's kind, may raise the changed
 * flag and runs the hooks; it also marks the selector, and a later read depends on that mark.
 * Probe subclasses count the hook calls, so the tests can check their order and number as well as
 * the stored result. Numbers travel lowest byte first, and texts and lists as UTF-8 that ends at
 * the first zero byte. Each test builds its own objects, so none relies on another having run.
 */
#include "stringobject.h"
#include "testbytes.h"
#include "zuobject.h"

#include <QtEndian>
#include <QtTest>

#include <cstring>

// Lets the selector type be a QTest column and be read with QFETCH. The macro has to stand at
// global scope, ahead of the first addColumn that uses the type.
Q_DECLARE_METATYPE(ObjectBase::MetaValue)

namespace {

// Counts the hooks the templates call.
template<typename T>
class Probe : public zuObject<T>
{
public:
    // With refreshTo set, the value is replaced while the read is under way. The bytes read then
    // tell whether the hook ran before or after the value was copied out.
    void requestEvent() override
    {
        ++requests;
        if (refreshTo)
            *this->valuePointer = *refreshTo;
    }
    void receiveEvent() override
    {
        ++receives;
        // Keeps the flag as it stood inside the hook; looking at it after writeMeta could not show
        // whether it was set before or after this call.
        changedAtReceive = this->changed;
    }
    void changeEvent() override { ++changes; }

    int requests = 0;
    int receives = 0;
    int changes = 0;
    bool changedAtReceive = false;
    // Not owned: the pointed-to value must live until the last read. Null leaves the stored value
    // alone.
    const T *refreshTo = nullptr;
};

// A string counterpart of Probe, needed because StringObject is not an instance of the zuObject
// template.
class StringProbe : public StringObject
{
public:
    void receiveEvent() override { ++receives; }
    void changeEvent() override { ++changes; }

    int receives = 0;
    int changes = 0;
};

// Copies the value in the machine's own byte order. Comparing the result with rows spelled lowest
// byte first therefore relies on a little-endian machine. T must be trivially copyable, as memcpy
// requires.
template<typename T>
QByteArray bytesOf(T value)
{
    QByteArray bytes(int(sizeof(T)), '\0');
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// slot of the same name. The two are tied by name only, so they must be renamed together, and the
// column names must match the QFETCH names.
class tst_Objects : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void description();
    void intSizeRule_data();
    void intSizeRule();
    void typedMetaSizeRule_data();
    void typedMetaSizeRule();
    void floatValue_data();
    void floatValue();
    void boolValue_data();
    void boolValue();
    void changedStaysSet();
    void changedNeverCleared();
    void writeWithoutWritable();
    void readWithoutReadable();
    void readValueAfterRequest();
    void readUnmarkedValue();
    void typedMetaMarkers_data();
    void typedMetaMarkers();
    void textAndList_data();
    void textAndList();
    void number_data();
    void number();
    void outOfRangeSelectors_data();
    void outOfRangeSelectors();
    void stringValue();
    void stringCommonMeta();
};

// A new object must describe itself correctly before anything is written: size and kind follow
// from the template type, valuePointer refers to the object's own storage, the value is zero and
// no selector is marked.
void tst_Objects::description()
{
    zuObject<bool> b;
    zuObject<float> f;
    zuObject<int> i;
    QCOMPARE(b.valueSize, quint16(1));
    QCOMPARE(b.valueKind, quint8(ObjectBase::KindBool));
    QCOMPARE(f.valueSize, quint16(4));
    QCOMPARE(f.valueKind, quint8(ObjectBase::KindFloat));
    QCOMPARE(i.valueSize, quint16(4));
    QCOMPARE(i.valueKind, quint8(ObjectBase::KindSigned));
    QCOMPARE(b.valuePointer, &b.storage);
    QCOMPARE(f.valuePointer, &f.storage);
    QCOMPARE(i.valuePointer, &i.storage);
    QCOMPARE(b.value(), false);
    QCOMPARE(f.value(), 0.0f);
    QCOMPARE(i.value(), 0);
    // Walks the selectors as consecutive numbers, so this covers them all only while Value stays
    // the first and List the last.
    for (quint32 s = ObjectBase::Value; s <= ObjectBase::List; ++s)
        QVERIFY(!i.testExtFlag(ObjectBase::MetaValue(s)));
}

// The changed column tells whether the incoming bytes differ from the stored bytes they overlap,
// which is not the same as whether the resulting int differs. Several rows below exist for that
// difference.
void tst_Objects::intSizeRule_data()
{
    QTest::addColumn<int>("initial");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("expected");
    QTest::addColumn<bool>("changed");

    const int s = ObjectBase::KindSigned;
    const int u = ObjectBase::KindUnsigned;
    QTest::newRow("exact") << 5 << s << hex("78563412") << 0x12345678 << true;
    QTest::newRow("exact same") << 0x12345678 << s << hex("78563412") << 0x12345678 << false;
    QTest::newRow("one byte sign-extended") << 5 << s << hex("fe") << -2 << true;
    QTest::newRow("two bytes positive") << 5 << s << hex("3412") << 4660 << true;
    QTest::newRow("two bytes sign-extended") << 5 << s << hex("ff80") << -32513 << true;
    QTest::newRow("three bytes sign-extended") << 0 << s << hex("000080") << -8388608 << true;
    // Only the first four bytes, 01 02 03 04, count, which gives 0x04030201.
    QTest::newRow("eight bytes truncated")
        << 5 << s << hex("0102030405060708") << 0x04030201 << true;
    // The first four bytes are the stored 5 again. The ff beyond them must neither lend its sign
    // nor count as a change.
    QTest::newRow("eight bytes, high bit only in the tail")
        << 5 << s << hex("05000000000000ff") << 5 << false;
    // 256 is stored as 00 01 00 00. The single incoming 00 equals the first of these, so changed
    // stays false although the value drops from 256 to 0.
    QTest::newRow("equal overlapping byte") << 256 << s << hex("00") << 0 << false;
    // With no bytes at all the signed kind keeps the old value, whereas the unsigned kind further
    // down becomes 0.
    QTest::newRow("signed empty keeps value") << 5 << s << QByteArray() << 5 << false;
    QTest::newRow("unsigned zero-extended") << 5 << u << hex("fe") << 254 << true;
    // -1 is stored as ff ff ff ff, so both incoming bytes match. The two upper bytes are then
    // zeroed, giving 65535 with changed still false.
    QTest::newRow("unsigned two bytes") << -1 << u << hex("ffff") << 65535 << false;
    // The fifth byte is dropped and ff ff ff ff remains, which reads as -1 because the storage is
    // an int whatever the kind.
    QTest::newRow("unsigned truncated") << 5 << u << hex("ffffffff01") << -1 << true;
    // No bytes overlap, so nothing can differ and changed stays false even though 5 becomes 0.
    QTest::newRow("unsigned empty zeroes") << 5 << u << QByteArray() << 0 << false;
    // Only the signed and unsigned kinds adapt the length. With another kind an int object takes
    // exactly four bytes and otherwise keeps its value.
    QTest::newRow("other kind refuses short")
        << 5 << int(ObjectBase::KindNone) << hex("fe") << 5 << false;
    QTest::newRow("other kind refuses long")
        << 5 << int(ObjectBase::KindFloat) << hex("0102030405") << 5 << false;
    QTest::newRow("other kind takes exact")
        << 5 << int(ObjectBase::KindNone) << hex("07000000") << 7 << true;
}

// Runs each row through one value write. The receive hook must run exactly once even when the
// bytes are refused, while the change hook runs only when changed is set.
void tst_Objects::intSizeRule()
{
    QFETCH(int, initial);
    QFETCH(int, kind);
    QFETCH(QByteArray, bytes);
    QFETCH(int, expected);
    QFETCH(bool, changed);

    Probe<int> object;
    object.flags = FlagWritable;
    // Overrides the kind that the template chose, so that one int object can be put through the
    // rules of every kind in the table.
    object.valueKind = quint8(kind);
    object.storage = initial;

    // True here does not mean the value was taken: the refused rows expect it as well.
    QVERIFY(object.writeMeta(bytes, ObjectBase::Value));
    QCOMPARE(object.value(), expected);
    QCOMPARE(object.changed, changed);
    QCOMPARE(object.receives, 1);
    // The flag must already have its final state when the receive hook runs.
    QCOMPARE(object.changedAtReceive, changed);
    QCOMPARE(object.changes, changed ? 1 : 0);
    QVERIFY(object.testExtFlag(ObjectBase::Value));
}

// Min, Max, Default and Aux follow the same length rules as a signed value. The fields start at 9,
// which is why the empty row expects 9.
void tst_Objects::typedMetaSizeRule_data()
{
    QTest::addColumn<ObjectBase::MetaValue>("selector");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("expected");

    QTest::newRow("min sign-extended") << ObjectBase::Min << hex("fe") << -2;
    QTest::newRow("max exact") << ObjectBase::Max << hex("64000000") << 100;
    QTest::newRow("default truncated") << ObjectBase::Default << hex("0a00000099") << 10;
    QTest::newRow("aux two bytes") << ObjectBase::Aux << hex("3412") << 4660;
    QTest::newRow("min empty keeps") << ObjectBase::Min << QByteArray() << 9;
}

// Writing one of these fields must leave the value, the changed flag and the hooks untouched,
// unlike a write to the value itself.
void tst_Objects::typedMetaSizeRule()
{
    QFETCH(ObjectBase::MetaValue, selector);
    QFETCH(QByteArray, bytes);
    QFETCH(int, expected);

    Probe<int> object; // no flags: typed meta values ignore them
    object.minValue = object.maxValue = object.defaultValue = object.auxValue = 9;
    QVERIFY(object.writeMeta(bytes, selector));

    const int *field = selector == ObjectBase::Min ? &object.minValue
        : selector == ObjectBase::Max              ? &object.maxValue
        : selector == ObjectBase::Default          ? &object.defaultValue
                                                   : &object.auxValue;
    QCOMPARE(*field, expected);
    QCOMPARE(object.value(), 0);
    // The counters only go up, so a sum of zero proves that each of them is zero.
    QCOMPARE(object.receives + object.changes + object.requests, 0);
    QVERIFY(!object.changed);

    QByteArray out;
    QVERIFY(!object.readMeta(out, selector)); // appended, yet false
    // The field comes back at full width whatever length was written: fe is stored as -2 and
    // returns as fe ff ff ff.
    QCOMPARE(out, bytesOf(expected));
}

// A float is never extended or cut: any length but four is refused and the 0.25 set beforehand
// stays.
void tst_Objects::floatValue_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<float>("expected");
    QTest::addColumn<bool>("changed");

    QTest::newRow("exact") << bytesOf(1.5f) << 1.5f << true;
    QTest::newRow("same") << bytesOf(0.25f) << 0.25f << false;
    QTest::newRow("short refused") << hex("0000") << 0.25f << false;
    QTest::newRow("long refused") << (bytesOf(1.5f) + hex("00")) << 0.25f << false;
    QTest::newRow("empty refused") << QByteArray() << 0.25f << false;
}

void tst_Objects::floatValue()
{
    QFETCH(QByteArray, bytes);
    QFETCH(float, expected);
    QFETCH(bool, changed);

    Probe<float> object;
    object.flags = FlagWritable | FlagReadable;
    object.storage = 0.25f;
    object.writeMeta(bytes, ObjectBase::Value);
    QCOMPARE(object.value(), expected);
    QCOMPARE(object.changed, changed);
    QCOMPARE(object.changes, changed ? 1 : 0);
    // A refused write still counts as received.
    QCOMPARE(object.receives, 1);

    QByteArray out;
    // No mark is set by hand here, so this also shows that a refused write marks the value: the
    // read succeeds and returns the old 0.25.
    QVERIFY(object.readMeta(out, ObjectBase::Value));
    QCOMPARE(out, bytesOf(expected));
}

// A bool takes exactly one byte, and any nonzero byte means true.
void tst_Objects::boolValue_data()
{
    QTest::addColumn<bool>("initial");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("expected");
    QTest::addColumn<bool>("changed");

    QTest::newRow("one") << false << hex("01") << true << true;
    QTest::newRow("zero") << true << hex("00") << false << true;
    QTest::newRow("same") << true << hex("01") << true << false;
    QTest::newRow("two is true") << false << hex("02") << true << true;
    // Stored true and incoming ff differ as bytes but not as bools. The comparison is made after
    // conversion, unlike the byte comparison for ints.
    QTest::newRow("ff over true is no change") << true << hex("ff") << true << false;
    QTest::newRow("two bytes refused") << false << hex("0101") << false << false;
    QTest::newRow("empty refused") << true << QByteArray() << true << false;
}

void tst_Objects::boolValue()
{
    QFETCH(bool, initial);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, expected);
    QFETCH(bool, changed);

    Probe<bool> object;
    object.flags = FlagWritable | FlagReadable;
    object.storage = initial;
    object.writeMeta(bytes, ObjectBase::Value);
    QCOMPARE(object.value(), expected);
    QCOMPARE(object.changed, changed);

    // Whatever the host sent, the value goes back as exactly 0 or 1.
    QByteArray out;
    object.setExtFlag(ObjectBase::Value);
    QVERIFY(object.readMeta(out, ObjectBase::Value));
    QCOMPARE(out, QByteArray(1, expected ? '\1' : '\0'));

    // Typed meta values of a bool follow the same rules.
    object.writeMeta(bytes, ObjectBase::Max);
    // maxValue starts out false, so a refused length must leave it false; that is why the size is
    // part of the expected result.
    QCOMPARE(object.maxValue, bytes.size() == 1 && bytes.at(0) != 0);
}

// The change hook follows the changed flag, not the difference made by the current write. Whoever
// handles a change has to clear the flag, or every later write reports one again.
void tst_Objects::changedStaysSet()
{
    Probe<int> object;
    object.flags = FlagWritable;
    object.storage = 5;

    object.writeMeta(hex("fe"), ObjectBase::Value);
    QVERIFY(object.changed);
    QCOMPARE(object.changes, 1);

    // Same bytes again: nothing differs, but changed is still set from before.
    object.writeMeta(hex("fe"), ObjectBase::Value);
    QCOMPARE(object.receives, 2);
    QCOMPARE(object.changes, 2);
    QVERIFY(object.changed);

    // Once cleared, an equal write does not raise it.
    object.changed = false;
    // The stored -2 is fe ff ff ff, so this four-byte form is equal to it, just as the short fe
    // was.
    object.writeMeta(hex("feffffff"), ObjectBase::Value);
    QCOMPARE(object.receives, 3);
    QCOMPARE(object.changes, 2);
    QVERIFY(!object.changed);
}

// writeMeta may raise changed but must not reset it, and it has to test the flag after the receive
// hook has returned.
void tst_Objects::changedNeverCleared()
{
    // A receive hook that sets changed makes the change hook run.
    class Setter : public zuObject<int>
    {
    public:
        void receiveEvent() override { changed = true; }
        void changeEvent() override { ++changes; }
        int changes = 0;
    } object;
    object.flags = FlagWritable;
    // Zero over the initial zero makes no difference, so the one change counted can only come from
    // the flag set in the hook.
    object.writeMeta(hex("00000000"), ObjectBase::Value);
    QCOMPARE(object.changes, 1);

    // A refused write leaves a set flag alone.
    object.changed = true;
    // This kind demands all four bytes, which makes the one-byte write below a refused one.
    object.valueKind = ObjectBase::KindNone;
    object.writeMeta(hex("01"), ObjectBase::Value);
    QVERIFY(object.changed);
}

// Sets the other flags to show that none of them stands in for FlagWritable. The bytes have the
// exact length, so only the missing flag can stop them. The call still returns true and marks the
// value, but no hook runs.
void tst_Objects::writeWithoutWritable()
{
    Probe<int> object;
    object.flags = FlagReadable | FlagInOut | FlagSetting;
    object.storage = 5;
    QVERIFY(object.writeMeta(hex("07000000"), ObjectBase::Value));
    QCOMPARE(object.value(), 5);
    QVERIFY(!object.changed);
    QCOMPARE(object.receives + object.changes, 0);
    QVERIFY(object.testExtFlag(ObjectBase::Value));
}

// A marked value that is not readable gives true with nothing appended, and the request hook is
// not bothered. An unmarked one gives false instead.
void tst_Objects::readWithoutReadable()
{
    Probe<int> object;
    object.flags = FlagWritable | FlagInOut;
    object.storage = 5;
    // Without the mark the read would return false before readability could be tested.
    object.setExtFlag(ObjectBase::Value);
    QByteArray out("x");
    QVERIFY(object.readMeta(out, ObjectBase::Value));
    QCOMPARE(out, QByteArray("x"));
    QCOMPARE(object.requests, 0);
}

// The request hook must run before the bytes are copied, so that it can refresh the value. Copying
// first would give 05 00 00 00 instead of d4 fe ff ff, which is -300.
void tst_Objects::readValueAfterRequest()
{
    Probe<int> object;
    object.flags = FlagReadable;
    object.storage = 5;
    const int fresh = -300;
    object.refreshTo = &fresh;
    object.setExtFlag(ObjectBase::Value);

    QByteArray out("x");
    QVERIFY(object.readMeta(out, ObjectBase::Value));
    QCOMPARE(object.requests, 1);
    // The leading x shows that readMeta appends to the array and does not replace its content.
    QCOMPARE(out, QByteArray("x") + bytesOf(-300));
}

// Being readable is not enough: without a mark the read returns false, appends nothing and does
// not ask for a fresh value.
void tst_Objects::readUnmarkedValue()
{
    Probe<int> object;
    object.flags = FlagReadable;
    QByteArray out;
    QVERIFY(!object.readMeta(out, ObjectBase::Value));
    QVERIFY(out.isEmpty());
    QCOMPARE(object.requests, 0);
}

void tst_Objects::typedMetaMarkers_data()
{
    QTest::addColumn<ObjectBase::MetaValue>("selector");
    QTest::newRow("min") << ObjectBase::Min;
    QTest::newRow("max") << ObjectBase::Max;
    QTest::newRow("default") << ObjectBase::Default;
    QTest::newRow("aux") << ObjectBase::Aux;
}

// For these four selectors the mark decides whether bytes are appended, but the result is false
// either way. A caller has to look at the array, not at the return value. Each field holds a
// different number, so a mixed-up selector would show.
void tst_Objects::typedMetaMarkers()
{
    QFETCH(ObjectBase::MetaValue, selector);

    zuObject<float> object;
    object.minValue = -1.0f;
    object.maxValue = 2.0f;
    object.defaultValue = 3.5f;
    object.auxValue = 4.0f;
    const float expected = selector == ObjectBase::Min ? -1.0f
        : selector == ObjectBase::Max                  ? 2.0f
        : selector == ObjectBase::Default              ? 3.5f
                                                       : 4.0f;

    QByteArray out;
    QVERIFY(!object.readMeta(out, selector));
    QVERIFY(out.isEmpty());

    object.setExtFlag(selector);
    QVERIFY(!object.readMeta(out, selector));
    QCOMPARE(out, bytesOf(expected));
}

// Arrays with a zero byte inside are given an explicit length; without it the constructor would
// stop at that zero and the row would not test the cut.
void tst_Objects::textAndList_data()
{
    QTest::addColumn<ObjectBase::MetaValue>("selector");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("stored"); // one string for a text
    QTest::addColumn<QByteArray>("readBack");

    QTest::newRow("text stops at zero")
        << ObjectBase::Text1 << QByteArray("ab\0cd", 5) << QStringList{"ab"} << QByteArray("ab");
    QTest::newRow("text utf-8") << ObjectBase::Text2 << QByteArray("gr\xc3\xbc\xc3\x9f")
                                << QStringList{QString::fromUtf8("gr\xc3\xbc\xc3\x9f")}
                                << QByteArray("gr\xc3\xbc\xc3\x9f");
    QTest::newRow("text empty") << ObjectBase::Text3 << QByteArray() << QStringList{""}
                                << QByteArray();
    QTest::newRow("text leading zero")
        << ObjectBase::Text4 << QByteArray("\0ab", 3) << QStringList{""} << QByteArray();
    QTest::newRow("list keeps empty parts") << ObjectBase::List << QByteArray("a,,b")
                                            << QStringList{"a", "", "b"} << QByteArray("a,,b");
    // Splitting an empty text yields one empty string, not an empty list. Joined again it gives no
    // bytes.
    QTest::newRow("list empty") << ObjectBase::List << QByteArray() << QStringList{""}
                                << QByteArray();
    QTest::newRow("list stops at zero") << ObjectBase::List << QByteArray("x,y\0,z", 6)
                                        << QStringList{"x", "y"} << QByteArray("x,y");
    // A lone comma separates two empty parts, and joining them restores the comma, so no part is
    // lost on the way.
    QTest::newRow("list trailing comma")
        << ObjectBase::List << QByteArray(",") << QStringList{"", ""} << QByteArray(",");
}

void tst_Objects::textAndList()
{
    QFETCH(ObjectBase::MetaValue, selector);
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, stored);
    QFETCH(QByteArray, readBack);

    zuObject<int> object;
    // Old content in every field makes the empty rows meaningful: they must overwrite it, not
    // merely find a field that was empty anyway.
    object.text1 = object.text2 = object.text3 = object.text4 = QStringLiteral("old");
    object.list = QStringList{"old", "list"};
    QVERIFY(object.writeMeta(bytes, selector));

    if (selector == ObjectBase::List) {
        QCOMPARE(object.list, stored);
    } else {
        const QString &text = selector == ObjectBase::Text1 ? object.text1
            : selector == ObjectBase::Text2                 ? object.text2
            : selector == ObjectBase::Text3                 ? object.text3
                                                            : object.text4;
        QCOMPARE(text, stored.value(0));
    }

    QByteArray out;
    // Texts and lists return true once written, even when there are no bytes to append.
    QVERIFY(object.readMeta(out, selector));
    QCOMPARE(out, readBack);
}

// A number takes its first four bytes and is never extended, so a shorter input changes nothing.
// Zero does not count as positive.
void tst_Objects::number_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("expected");
    QTest::addColumn<bool>("positive");

    QTest::newRow("positive") << hex("2a000000") << 42 << true;
    QTest::newRow("negative") << hex("feffffff") << -2 << false;
    QTest::newRow("zero") << hex("00000000") << 0 << false;
    // The 80 in the fifth byte is dropped, so it cannot make the number negative: the result is 1
    // and positive.
    QTest::newRow("long takes first four") << hex("0100000080") << 1 << true;
    QTest::newRow("short keeps old") << hex("0102") << 7 << true;
    QTest::newRow("empty keeps old") << QByteArray() << 7 << true;
}

void tst_Objects::number()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, expected);
    QFETCH(bool, positive);

    zuObject<bool> object;
    // The short and empty rows expect exactly this pair back: a refused number must leave both
    // fields alone, not just one.
    object.number = 7;
    object.numberPositive = true;
    QVERIFY(object.writeMeta(bytes, ObjectBase::Number));
    QCOMPARE(object.number, expected);
    QCOMPARE(object.numberPositive, positive);

    QByteArray out;
    QVERIFY(object.readMeta(out, ObjectBase::Number));
    QCOMPARE(qFromLittleEndian<qint32>(out.constData()), expected);
    QCOMPARE(out.size(), 4);
}

// 11 is the first number past the known selectors. 32 is the first that is no longer a valid shift
// count for a 32-bit word, and the last row is the largest a quint32 can hold.
void tst_Objects::outOfRangeSelectors_data()
{
    QTest::addColumn<quint32>("selector");
    QTest::newRow("11") << quint32(11);
    QTest::newRow("31") << quint32(31);
    QTest::newRow("32") << quint32(32);
    QTest::newRow("max") << quint32(0xFFFFFFFF);
}

void tst_Objects::outOfRangeSelectors()
{
    QFETCH(quint32, selector);
    const auto meta = ObjectBase::MetaValue(selector);

    Probe<int> object;
    object.flags = FlagReadable | FlagWritable;
    object.storage = 5;
    object.text1 = QStringLiteral("t");
    object.list = QStringList{"l"};
    object.number = 3;

    // An unknown selector is accepted with true yet must have no effect: no field altered, no hook
    // run, no mark set.
    QVERIFY(object.writeMeta(hex("01020304"), meta));
    QCOMPARE(object.value(), 5);
    QCOMPARE(object.minValue, 0);
    QCOMPARE(object.text1, QStringLiteral("t"));
    QCOMPARE(object.list, QStringList{"l"});
    QCOMPARE(object.number, 3);
    QCOMPARE(object.receives + object.changes, 0);
    QVERIFY(!object.testExtFlag(meta));
    // The known selectors are checked too, since a number that wrapped round, such as 32 to 0,
    // would mark one of them.
    for (quint32 s = ObjectBase::Value; s <= ObjectBase::List; ++s)
        QVERIFY(!object.testExtFlag(ObjectBase::MetaValue(s)));

    // Trying to mark an unknown selector by hand must not make it readable either.
    object.setExtFlag(meta);
    QByteArray out;
    QVERIFY(!object.readMeta(out, meta));
    QVERIFY(out.isEmpty());

    StringObject text;
    QVERIFY(text.writeMeta(QByteArray("x"), meta));
    QCOMPARE(text.value(), QString());
    QVERIFY(!text.readMeta(out, meta));
    QVERIFY(out.isEmpty());
}

// A string value is written and read while flags is 0, unlike the values of the templates. It also
// shows the same hook order of events: received on each write, changed only when the text differs.
void tst_Objects::stringValue()
{
    StringProbe object;
    QCOMPARE(object.valuePointer, &object.storage);
    QCOMPARE(object.valueKind, quint8(ObjectBase::KindText));

    QByteArray out;
    QVERIFY(!object.readMeta(out, ObjectBase::Value)); // not marked yet
    QVERIFY(out.isEmpty());

    // The explicit length carries the zero and some bytes after it into the write; the stored text
    // must end before that zero.
    QVERIFY(object.writeMeta(QByteArray("Motor \xc3\xa4\0tail", 12), ObjectBase::Value));
    QCOMPARE(object.value(), QString::fromUtf8("Motor \xc3\xa4"));
    QVERIFY(object.changed);
    QCOMPARE(object.receives, 1);
    QCOMPARE(object.changes, 1);

    // Cleared by hand because the flag stays set; otherwise the equal text below would run the
    // change hook again.
    object.changed = false;
    object.writeMeta(QByteArray("Motor \xc3\xa4"), ObjectBase::Value);
    QVERIFY(!object.changed);
    QCOMPARE(object.receives, 2);
    QCOMPARE(object.changes, 1);

    // Readable without FlagReadable: names are always visible to the host.
    QCOMPARE(object.flags, quint8(0));
    QVERIFY(object.readMeta(out, ObjectBase::Value));
    QCOMPARE(out, QByteArray("Motor \xc3\xa4"));
}

// The selectors that do not depend on the value type must work on a string object just as on the
// templates.
void tst_Objects::stringCommonMeta()
{
    StringObject object;
    object.writeMeta(QByteArray("a,,b"), ObjectBase::List);
    object.writeMeta(QByteArray("ab\0cd", 5), ObjectBase::Text2);
    object.writeMeta(hex("09000000"), ObjectBase::Number);
    QCOMPARE(object.list, (QStringList{"a", "", "b"}));
    QCOMPARE(object.text2, QStringLiteral("ab"));
    QCOMPARE(object.number, 9);
    QVERIFY(object.numberPositive);

    // No typed meta values: marked, but nothing to read.
    object.writeMeta(hex("01"), ObjectBase::Min);
    QVERIFY(object.testExtFlag(ObjectBase::Min));
    QByteArray out;
    QVERIFY(!object.readMeta(out, ObjectBase::Min));
    QVERIFY(out.isEmpty());
    // List was marked by the first write, and the failed Min read left the array empty, so the
    // array holds just the list.
    QVERIFY(object.readMeta(out, ObjectBase::List));
    QCOMPARE(out, QByteArray("a,,b"));
}

// Creates no application object, so tests added here cannot rely on an event loop.
QTEST_APPLESS_MAIN(tst_Objects)
#include "tst_objects.moc"
