/*
 * Checks the host's parts that can be tested in memory: packet encoders and decoders, the packet
 * reader, the catalogue parser, typed values, the command parser, name suggestions, bounds and
 * port claims. Many tests are pairs, where a _data slot fills a table and QtTest runs the slot of
 * the same name once for each row. Encoders are compared with hex bytes, while decoders get hex
 * bytes, either as a bare payload or as a whole frame taken through cut(). The tests share only
 * the constants at the top and build their own objects, so they do not depend on each other's
 * order.
 */
#include "catalogue.h"
#include "command.h"
#include "hostwire.h"
#include "portrules.h"
#include "suggest.h"
#include "testbytes.h"
#include "typedvalue.h"

#include <QTest>

using namespace HostWire;

// The test tables carry this type in their columns, and QtTest needs a declared metatype for that.
// The macro has to stand outside any namespace and before the first use.
Q_DECLARE_METATYPE(TypedValue::Type)

namespace {

// The module's side of the protocol page's worked exchange.
const QByteArray docCreated = hex("0b000000 81 01000000 0100 b26b00ce");
// Numbers are little-endian. The first four bytes count what follows them, type byte included: 5
// is one type byte and a four-byte tag.
const QByteArray docOk = hex("05000000 80 02000000");
// 0x13 is 19: type 1, tag 4, component 2, selector 4, set byte 1, name length 1, "portA" 5 and
// value 1. The value has no length of its own and runs to the end of the packet.
const QByteArray docValue = hex("13000000 82 03000000 0100 00000000 01 05706f727441 01");
// The text also runs to the end: 0x1b is 27, which is type 1, tag 4, code 2 and 20 bytes of text.
const QByteArray docError
    = hex("1b000000 ff 04000000 0400 556e6b6e6f776e20636f6d706f6e656e7420392e");

// The Hello JSON of the protocol page.
const QByteArray docCatalogue = R"({"module":"Ev3LegoModule","protocol":1,"live":1,"components":[
    {"classId":3456133042,"name":"Ev3MotorControl","description":"...",
     "objects":[{"name":"inValue","kind":4,"size":4,"flags":5,"meta":{}},
                {"name":"portA","kind":1,"size":1,"flags":14,"meta":{}}]}]})";

// Takes a frame through a fresh PacketReader, so its length field is tested as well. A frame that
// is cut short, or that leaves bytes over, gives a default Packet for the caller's checks to fail
// on.
Packet cut(const QByteArray &frame)
{
    PacketReader reader;
    reader.append(frame);
    Packet packet;
    if (reader.next(&packet) != PacketReader::GotPacket || reader.buffered() != 0)
        return Packet();
    return packet;
}

} // namespace

// QtTest finds its tests through the private slots, so a new one has to be declared here to run. A
// slot whose name ends in _data is not run as a test but gives the rows for its partner.
class TestHostCodec : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void requests_data();
    void requests();
    void requestFieldsThatDoNotFit();
    void documentedAnswers();
    void component();
    void malformed_data();
    void malformed();
    void readerCutsAStreamInAnyPieces();
    void readerLimits();
    void catalogue();
    void badCatalogue_data();
    void badCatalogue();
    void keysRepeatedOnlyAcrossObjects();
    void encodeValues_data();
    void encodeValues();
    void decodeValues_data();
    void decodeValues();
    void compare_data();
    void compare();
    void commands_data();
    void commands();
    void badCommands_data();
    void badCommands();
    void suggestions_data();
    void suggestions();
    void bounds_data();
    void bounds();
    void portClaims();
    void moduleNames_data();
    void moduleNames();
    void catalogueInstance();
};

// The encoders run while the table is filled, so a row holds finished bytes and the calls may
// differ in their arguments.
void TestHostCodec::requests_data()
{
    QTest::addColumn<QByteArray>("encoded");
    QTest::addColumn<QByteArray>("expected");
    // The first three are the protocol page's own bytes.
    QTest::newRow("Create left") << encodeCreate(1, 0xCE006BB2, QStringLiteral("left"))
                                 << hex("0d000000 10 01000000 b26b00ce 6c656674");
    // 0x17 is 23: type 1, tag 4, component 2, selector 4, name length 1, name 7 and value 4. The
    // value is the float 50, 0x42480000, low byte first.
    QTest::newRow("Write inValue 50.0")
        << encodeWrite(2, 1, SelectValue, QStringLiteral("inValue"), hex("00004842"))
        << hex("17000000 12 02000000 0100 00000000 07696e56616c7565 00004842");
    // A read is laid out like a write without a value: 1 + 4 + 2 + 4 + 1 + 5 = 17, or 0x11.
    QTest::newRow("Read portA") << encodeRead(3, 1, SelectValue, QStringLiteral("portA"))
                                << hex("11000000 13 03000000 0100 00000000 05706f727441");
    // The name in a create has no length byte and fills the rest of the packet, so an empty one
    // leaves type, tag and class id: 1 + 4 + 4 = 9. The four different bytes of the tag would show
    // a wrong byte order.
    QTest::newRow("Create, no name")
        << encodeCreate(0x01020304, 7, QString()) << hex("09000000 10 04030201 07000000");
    QTest::newRow("Destroy") << encodeDestroy(5, 0xBEEF) << hex("07000000 11 05000000 efbe");
    QTest::newRow("Ping") << encodePing(0xFFFFFFFF) << hex("05000000 14 ffffffff");
    // An empty name still takes its length byte, 00. Without it the first byte of the value, 'a',
    // would be read as a length.
    QTest::newRow("Write list, empty name")
        << encodeWrite(6, 2, SelectList, QString(), QByteArray("a,b"))
        << hex("0f000000 12 06000000 0200 0a000000 00 612c62");
    // The length byte counts UTF-8 bytes and not letters: ö and ß take two each, so five letters
    // make 7.
    QTest::newRow("UTF-8 name") << encodeRead(8, 3, SelectText1, QStringLiteral("größe"))
                                << hex("13000000 13 08000000 0300 05000000 07 6772c3b6c39f65");
}

// Compared as spaced hex, so that a failure prints bytes that can be read against the table.
void TestHostCodec::requests()
{
    QFETCH(QByteArray, encoded);
    QFETCH(QByteArray, expected);
    QCOMPARE(encoded.toHex(' '), expected.toHex(' '));
}

// A name's length travels in one byte, and a packet has a largest size. An encoder given a field
// too big for either returns an empty array; it does not send a shortened field.
void TestHostCodec::requestFieldsThatDoNotFit()
{
    const QString longest(255, QLatin1Char('n'));
    // The terms are length field, type, tag, component, selector, name length and name, 271 bytes
    // together. One more letter would need the length 256, which a byte cannot hold.
    QCOMPARE(encodeRead(1, 1, 0, longest).size(), 4 + 1 + 4 + 2 + 4 + 1 + 255);
    QVERIFY(encodeRead(1, 1, 0, longest + QLatin1Char('n')).isEmpty());
    // 'ß' is two bytes: 128 of them are 256 bytes, one more than a name holds.
    QVERIFY(encodeWrite(1, 1, 0, QString(128, QChar(0xDF)), QByteArray()).isEmpty());

    // MaxPacketSize counts the type byte but not the length field. Type, tag, component, selector,
    // name length and the one-letter name take 13 of its 65536 bytes, which leaves 65523 for the
    // value.
    const int roomForValue = int(MaxPacketSize) - 1 - 4 - 2 - 4 - 1 - 1;
    QCOMPARE(encodeWrite(1, 1, 0, QStringLiteral("x"), QByteArray(roomForValue, 'v')).size(),
             4 + int(MaxPacketSize));
    QVERIFY(encodeWrite(1, 1, 0, QStringLiteral("x"), QByteArray(roomForValue + 1, 'v')).isEmpty());
    // With no length byte in front of this name, only the packet limit stops it: the name alone
    // would fill the packet, with no room for type, tag and class id.
    QVERIFY(encodeCreate(1, 1, QString(int(MaxPacketSize), QLatin1Char('x'))).isEmpty());
}

// Each frame goes through cut() and then to the decoder for its type. The decoder gets the payload
// alone, without the length field and the type byte.
void TestHostCodec::documentedAnswers()
{
    QString error;
    Packet p = cut(docCreated);
    QCOMPARE(p.type, quint8(Created));
    CreatedPacket created;
    QVERIFY(decodeCreated(p.payload, &created, &error));
    QCOMPARE(created.tag, 1u);
    QCOMPARE(created.componentId, quint16(1));
    QCOMPARE(created.classId, 0xCE006BB2u);

    p = cut(docOk);
    OkPacket ok;
    QVERIFY(decodeOk(p.payload, &ok, &error));
    QCOMPARE(ok.tag, 2u);

    p = cut(docValue);
    ValuePacket value;
    QVERIFY(decodeValue(p.payload, &value, &error));
    QCOMPARE(value.tag, 3u);
    QCOMPARE(value.componentId, quint16(1));
    QCOMPARE(value.selector, quint32(SelectValue));
    QVERIFY(value.set);
    QCOMPARE(value.object, QStringLiteral("portA"));
    // Only what follows the name is the value; the name's length byte and letters are not part of
    // it.
    QCOMPARE(value.bytes, hex("01"));

    p = cut(docError);
    QCOMPARE(p.type, quint8(Error));
    ErrorPacket answer;
    QVERIFY(decodeError(p.payload, &answer, &error));
    QCOMPARE(answer.tag, 4u);
    QCOMPARE(answer.code, quint16(4));
    QCOMPARE(answer.text, QStringLiteral("Unknown component 9."));
}

// Payloads are written by hand here, without length field and type byte. An object in a component
// is a length byte and name, then kind, flags, a two-byte value length and the value.
void TestHostCodec::component()
{
    // id 3, class 0xce006bb2, two objects: name "left" (text) and an
    // unreadable float input with no bytes.
    const QByteArray payload
        = hex("0300 b26b00ce 0200  046e616d65 05 0e 0400 6c656674  07696e56616c7565 04 05 0000");
    ComponentPacket c;
    QString error;
    QVERIFY2(decodeComponent(payload, &c, &error), qPrintable(error));
    QCOMPARE(c.componentId, quint16(3));
    QCOMPARE(c.classId, 0xCE006BB2u);
    QCOMPARE(c.objects.size(), 2);
    QCOMPARE(c.objects.at(0).name, QStringLiteral("name"));
    QCOMPARE(c.objects.at(0).kind, quint8(KindText));
    QCOMPARE(c.objects.at(0).flags, quint8(0x0e));
    QCOMPARE(c.objects.at(0).value, QByteArray("left"));
    QCOMPARE(c.objects.at(1).name, QStringLiteral("inValue"));
    QVERIFY(c.objects.at(1).value.isEmpty());

    EventPacket e;
    // Unlike a value in a component, an event's value has no length: the four bytes after
    // "distance" are simply the rest of the payload.
    QVERIFY(decodeEvent(hex("0300 0864697374616e6365 0000f041"), &e, &error));
    QCOMPARE(e.componentId, quint16(3));
    QCOMPARE(e.object, QStringLiteral("distance"));
    QCOMPARE(e.value, hex("0000f041"));

    HelloPacket hello;
    // Two bytes of version come first; the JSON follows unchanged, with neither a length nor a
    // terminator.
    QVERIFY(decodeHello(hex("0100") + docCatalogue, &hello, &error));
    QCOMPARE(hello.version, quint16(1));
    QCOMPARE(hello.catalogue, docCatalogue);
}

// Each row breaks one rule of the packet layouts. The types are cast to quint8 because QtTest
// wants the type of a streamed value to be exactly that of its column.
void TestHostCodec::malformed_data()
{
    QTest::addColumn<quint8>("type");
    QTest::addColumn<QByteArray>("payload");
    QTest::newRow("Hello without version") << quint8(Hello) << hex("01");
    QTest::newRow("Component cut in its header") << quint8(Component) << hex("0300 b26b00");
    // The count says two objects, but the bytes end after the first.
    QTest::newRow("Component with more objects than bytes")
        << quint8(Component) << hex("0300 b26b00ce 0200 046e616d65 05 0e 0000");
    // The value's length is 4 and only two bytes remain.
    QTest::newRow("Component value longer than the rest")
        << quint8(Component) << hex("0300 b26b00ce 0100 0178 04 03 0400 0000");
    // With a count of zero the payload has to end right there; an extra byte is refused and not
    // skipped.
    QTest::newRow("Component with a byte left over")
        << quint8(Component) << hex("0300 b26b00ce 0000 00");
    // The length byte says 9 and three letters follow, so reading the name in full would run past
    // the payload.
    QTest::newRow("Event name past the end") << quint8(Event) << hex("0300 09 616263");
    QTest::newRow("Event without name") << quint8(Event) << hex("0300");
    QTest::newRow("Ok short") << quint8(Ok) << hex("010000");
    QTest::newRow("Ok long") << quint8(Ok) << hex("01000000 00");
    QTest::newRow("Created short") << quint8(Created) << hex("01000000 0100 b26b00");
    QTest::newRow("Created long") << quint8(Created) << hex("01000000 0100 b26b00ce 00");
    // The payload stops after the set byte. Even an empty name needs its length byte.
    QTest::newRow("Value without name") << quint8(Value) << hex("03000000 0100 00000000 01");
    QTest::newRow("Value name past the end")
        << quint8(Value) << hex("03000000 0100 00000000 01 05 706f7274");
    // A set byte of 2 is refused although the rest, an empty name and no value, is well formed.
    QTest::newRow("Value set byte 2") << quint8(Value) << hex("03000000 0100 00000000 02 00");
    QTest::newRow("Error without code") << quint8(Error) << hex("04000000 04");
}

void TestHostCodec::malformed()
{
    QFETCH(quint8, type);
    QFETCH(QByteArray, payload);
    QString error;
    // Starts as true, so a row whose type has no case below fails instead of passing untested.
    bool decoded = true;
    switch (type) {
    case Hello: {
        HelloPacket p;
        decoded = decodeHello(payload, &p, &error);
        break;
    }
    case Component: {
        ComponentPacket p;
        decoded = decodeComponent(payload, &p, &error);
        break;
    }
    case Event: {
        EventPacket p;
        decoded = decodeEvent(payload, &p, &error);
        break;
    }
    case Ok: {
        OkPacket p;
        decoded = decodeOk(payload, &p, &error);
        break;
    }
    case Created: {
        CreatedPacket p;
        decoded = decodeCreated(payload, &p, &error);
        break;
    }
    case Value: {
        ValuePacket p;
        decoded = decodeValue(payload, &p, &error);
        break;
    }
    case Error: {
        ErrorPacket p;
        decoded = decodeError(payload, &p, &error);
        break;
    }
    }
    QVERIFY(!decoded);
    QVERIFY(!error.isEmpty());
}

// However the stream is cut, the same four packets have to come out. Pieces of one to three bytes
// split even the length field. A piece of 64 holds three whole frames, 15 + 9 + 23 = 47 bytes, and
// 17 bytes of the fourth. The last size hands over all 78 bytes at once.
void TestHostCodec::readerCutsAStreamInAnyPieces()
{
    const QByteArray stream = docCreated + docOk + docValue + docError;
    const QVector<quint8> types{Created, Ok, Value, Error};
    for (int piece : {1, 2, 3, 5, 7, 64, stream.size()}) {
        PacketReader reader;
        QVector<Packet> packets;
        for (int i = 0; i < stream.size(); i += piece) {
            reader.append(stream.mid(i, piece));
            Packet p;
            PacketReader::Result r;
            // One append can complete several packets or none, so next() is called until it has no
            // more to give. The last result is kept to show that it stopped for want of bytes and
            // not over an error.
            while ((r = reader.next(&p)) == PacketReader::GotPacket)
                packets.append(p);
            QCOMPARE(r, PacketReader::NeedMore);
        }
        QCOMPARE(packets.size(), 4);
        for (int i = 0; i < 4; ++i)
            QCOMPARE(packets.at(i).type, types.at(i));
        // mid(5) drops the four length bytes and the type byte, neither of which belongs to a
        // payload.
        QCOMPARE(packets.at(3).payload, docError.mid(5));
        QCOMPARE(reader.buffered(), 0);
    }
}

// One reader goes through all steps, and each step starts from the state the one before it left,
// so their order matters.
void TestHostCodec::readerLimits()
{
    PacketReader reader;
    Packet p;
    // An empty packet is skipped; what follows it is read.
    reader.append(hex("00000000") + docOk);
    // The zero length is used up and reported by itself, so the next call starts at the frame
    // behind it.
    QCOMPARE(reader.next(&p), PacketReader::EmptyPacket);
    QCOMPARE(reader.next(&p), PacketReader::GotPacket);
    QCOMPARE(p.type, quint8(Ok));

    // Exactly the limit is a packet.
    QByteArray big = hex("00000100 03") + QByteArray(int(MaxPacketSize) - 1, 'x');
    // The length 0x00010000 is 65536 and includes the type byte, so the payload has 65535 bytes.
    // The reader has to hold the first 1000 until the rest comes.
    reader.append(big.left(1000));
    QCOMPARE(reader.next(&p), PacketReader::NeedMore);
    reader.append(big.mid(1000));
    QCOMPARE(reader.next(&p), PacketReader::GotPacket);
    QCOMPARE(p.payload.size(), int(MaxPacketSize) - 1);

    // One above it stops the reader for good, even with good bytes after it.
    reader.append(hex("01000100") + docOk);
    // After a length that cannot be followed there is no telling where the next frame begins, so
    // the refusal lasts until clear(). badLength() gives the refused number, here 0x00010001 or
    // 65537.
    QCOMPARE(reader.next(&p), PacketReader::TooLarge);
    QCOMPARE(reader.badLength(), MaxPacketSize + 1);
    reader.append(docOk);
    QCOMPARE(reader.next(&p), PacketReader::TooLarge);
    reader.clear();
    reader.append(docOk);
    QCOMPARE(reader.next(&p), PacketReader::GotPacket);

    // The largest length field does not wrap around.
    reader.clear();
    // In 32 bits, 0xffffffff plus the four bytes of the length field is 3. With such a sum the
    // five bytes here would pass for a whole packet.
    reader.append(hex("ffffffff 01"));
    QCOMPARE(reader.next(&p), PacketReader::TooLarge);
}

// Looks up the entries of a parsed catalogue. Class names match in any case, but object names have
// to match exactly: "ev3motorcontrol" finds the class, while "porta" finds no object.
void TestHostCodec::catalogue()
{
    Catalogue c;
    QString error;
    QVERIFY2(c.parse(docCatalogue, &error), qPrintable(error));
    QCOMPARE(c.module(), QStringLiteral("Ev3LegoModule"));
    QCOMPARE(c.protocol(), 1);
    QCOMPARE(c.live(), 1);
    QCOMPARE(c.classes().size(), 1);
    const CatalogueClass *motor = c.findClass(QStringLiteral("Ev3MotorControl"));
    // A lookup that fails gives a null pointer, so this check has to come before motor is used.
    QVERIFY(motor);
    QCOMPARE(motor->classId, 3456133042u);
    // The pointers are compared, so a lookup by id has to lead to the very entry that the name
    // leads to and not to an equal copy.
    QCOMPARE(c.findClass(3456133042u), motor);
    QCOMPARE(c.findClass(QStringLiteral("ev3motorcontrol")), motor);
    // The beginning of a class name is not enough to find it.
    QVERIFY(!c.findClass(QStringLiteral("Ev3Motor")));
    QCOMPARE(motor->objects.size(), 2);
    QCOMPARE(motor->object(QStringLiteral("portA"))->flags, quint8(14));
    QCOMPARE(motor->object(QStringLiteral("inValue"))->kind, quint8(KindFloat));
    QVERIFY(!motor->object(QStringLiteral("porta")));
}

// Apart from the first, these texts are all correct JSON syntax, so the rules of the catalogue
// itself have to refuse them.
void TestHostCodec::badCatalogue_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::newRow("not JSON") << QByteArray("{\"module\":");
    QTest::newRow("an array") << QByteArray("[]");
    QTest::newRow("no module") << QByteArray(R"({"components":[]})");
    QTest::newRow("no components") << QByteArray(R"({"module":"M"})");
    // Qt keeps JSON numbers as doubles, so sign, fraction and range have to be checked before an
    // id becomes 32 bits. A plain cast would quietly turn 1.5 into 1.
    QTest::newRow("class id negative")
        << QByteArray(R"({"module":"M","components":[{"classId":-1,"name":"C"}]})");
    QTest::newRow("class id fraction")
        << QByteArray(R"({"module":"M","components":[{"classId":1.5,"name":"C"}]})");
    // 4294967296 is 2 to the power of 32, one more than the largest id.
    QTest::newRow("class id above 32 bits")
        << QByteArray(R"({"module":"M","components":[{"classId":4294967296,"name":"C"}]})");
    QTest::newRow("class without name")
        << QByteArray(R"({"module":"M","components":[{"classId":1}]})");
    QTest::newRow("live not a count")
        << QByteArray(R"({"module":"M","live":"two","components":[]})");
    QTest::newRow("instance not a string")
        << QByteArray(R"({"module":"M","instance":7,"components":[]})");
    // Qt 5's parser loses the memory of the value a repeated key replaces.
    QTest::newRow("key twice, first an array")
        << QByteArray(R"({"module":"M","components":[],"x":[1],"x":1})");
    // The raw string leaves the escape for the letter e to the JSON parser, where the key becomes
    // "objects" a second time. Comparing keys before they are unescaped would miss this.
    QTest::newRow("key twice in a class, once escaped")
        << QByteArray(R"({"module":"M","components":[{"classId":1,"name":"C",)"
                      R"("objects":[{"name":"a"}],"obj\u0065cts":[]}]})");
    // The repeat sits in the meta of an object in a class, so the check has to follow the nesting
    // and not just the outer keys.
    QTest::newRow("key twice, deep")
        << QByteArray(R"({"module":"M","components":[{"classId":1,"name":"C","objects":[)"
                      R"({"name":"a","meta":{"min":"00","min":"01"}}]}]})");
}

// The counterpart of the "key twice" rows: a key is repeated only when the same object holds it
// twice.
void TestHostCodec::keysRepeatedOnlyAcrossObjects()
{
    // The same keys in sibling objects, and keys inside strings, are no repeats.
    Catalogue c;
    QString error;
    // The description contains escaped quotes and what looks like an object with "a" twice. A
    // search for repeats has to pass over the whole string without ending it at an escaped quote,
    // and the text has to come back complete and unescaped.
    QVERIFY2(
        c.parse(R"({"module":"M","components":[)"
                R"({"classId":1,"name":"C","description":"\"name\":{\"a\":1,\"a\":2}",)"
                R"("objects":[{"name":"a","meta":{"min":"00"}},{"name":"b","meta":{"min":"01"}}]},)"
                R"({"classId":2,"name":"D","objects":[]}]})",
                &error),
        qPrintable(error));
    QCOMPARE(c.classes().size(), 2);
    QCOMPARE(c.classes().at(0).objects.size(), 2);
    QCOMPARE(c.classes().at(0).description, QStringLiteral("\"name\":{\"a\":1,\"a\":2}"));
}

// A refused text must leave nothing behind: module() is empty even in the rows that give a good
// "M" and go wrong after it.
void TestHostCodec::badCatalogue()
{
    QFETCH(QByteArray, json);
    Catalogue c;
    QString error;
    QVERIFY(!c.parse(json, &error));
    QVERIFY(!error.isEmpty());
    QVERIFY(c.module().isEmpty());
}

// Where ok is false the bytes column is not looked at. Plain literals fit the QString columns
// because QtTest converts them from UTF-8.
void TestHostCodec::encodeValues_data()
{
    using TypedValue::Type;
    QTest::addColumn<Type>("type");
    QTest::addColumn<QString>("literal");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("bool true") << Type::Bool << "true" << true << hex("01");
    QTest::newRow("bool off") << Type::Bool << "off" << true << hex("00");
    QTest::newRow("bool maybe") << Type::Bool << "maybe" << false << QByteArray();
    QTest::newRow("int -1") << Type::Int << "-1" << true << hex("ffffffff");
    // The smallest int is 0x80000000, so with the low byte first its one set bit comes last. The
    // next row, one above the largest int, would give the same four bytes and has to be refused.
    QTest::newRow("int min") << Type::Int << "-2147483648" << true << hex("00000080");
    QTest::newRow("int above max") << Type::Int << "2147483648" << false << QByteArray();
    // Hex is taken as a 32-bit pattern and not as a number. 0xffffffff is accepted and gives the
    // bytes of -1, though its decimal value 4294967295 is above the largest int. A pattern of more
    // than 32 bits is refused.
    QTest::newRow("int hex pattern") << Type::Int << "0xffffffff" << true << hex("ffffffff");
    QTest::newRow("int hex too wide") << Type::Int << "0x100000000" << false << QByteArray();
    QTest::newRow("int fraction") << Type::Int << "1.5" << false << QByteArray();
    QTest::newRow("uint max") << Type::UInt << "4294967295" << true << hex("ffffffff");
    QTest::newRow("uint negative") << Type::UInt << "-1" << false << QByteArray();
    QTest::newRow("float 50") << Type::Float << "50" << true << hex("00004842");
    QTest::newRow("float -30.5") << Type::Float << "-30.5" << true << hex("0000f4c1");
    // The largest float is about 3.4e38. 1e39 would turn into infinity, so it is an error.
    QTest::newRow("float beyond range") << Type::Float << "1e39" << false << QByteArray();
    QTest::newRow("float word") << Type::Float << "fast" << false << QByteArray();
    QTest::newRow("text") << Type::Text << "größe" << true << hex("6772c3b6c39f65");
    // An empty text is a good value of no bytes, so success cannot be told from the size of the
    // result.
    QTest::newRow("text empty") << Type::Text << "" << true << QByteArray();
    // Digits may be in either case, with a blank between bytes. The next row is refused because
    // its third digit has no partner.
    QTest::newRow("hex") << Type::Hex << "0a0B ff" << true << hex("0a0bff");
    QTest::newRow("hex odd") << Type::Hex << "abc" << false << QByteArray();
    QTest::newRow("hex not hex") << Type::Hex << "0g" << false << QByteArray();
}

void TestHostCodec::encodeValues()
{
    QFETCH(TypedValue::Type, type);
    QFETCH(QString, literal);
    QFETCH(bool, ok);
    QFETCH(QByteArray, bytes);
    QByteArray encoded;
    QString error;
    QCOMPARE(TypedValue::encode(type, literal, &encoded, &error), ok);
    // A refusal has to quote the literal, so that the message shows which word was wrong.
    if (ok)
        QCOMPARE(encoded.toHex(), bytes.toHex());
    else
        QVERIFY(error.contains(literal));
}

// Bytes that do not fit their type are shown as hex in angle brackets and not forced into a value,
// as with a bool of 2 or a float of three bytes. A float without bytes is shown as (none).
void TestHostCodec::decodeValues_data()
{
    using TypedValue::Type;
    QTest::addColumn<Type>("type");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("shown");
    QTest::newRow("bool") << Type::Bool << hex("01") << "true";
    QTest::newRow("bool 2 is no bool") << Type::Bool << hex("02") << "<02>";
    QTest::newRow("int") << Type::Int << hex("feffffff") << "-2";
    // The same bytes as in the row above, 0xfffffffe: -2 when signed, 4294967294 when unsigned.
    QTest::newRow("uint") << Type::UInt << hex("feffffff") << "4294967294";
    QTest::newRow("float") << Type::Float << hex("0000f041") << "30";
    // The float nearest to 0.1 is about 0.10000000149. Nine significant digits, enough to tell any
    // two floats apart, make it 0.100000001.
    QTest::newRow("float 0.1") << Type::Float << hex("cdcccc3d") << "0.100000001";
    QTest::newRow("float short") << Type::Float << hex("0000f0") << "<0000f0>";
    QTest::newRow("float empty") << Type::Float << QByteArray() << "(none)";
    QTest::newRow("text quotes") << Type::Text << QByteArray("a\"b") << "\"a\\\"b\"";
    QTest::newRow("hex") << Type::Hex << hex("00ff") << "00ff";
}

void TestHostCodec::decodeValues()
{
    QFETCH(TypedValue::Type, type);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, shown);
    QCOMPARE(TypedValue::display(type, bytes), shown);
}

// valid says whether the two sides can be compared at all; result counts only where they can.
void TestHostCodec::compare_data()
{
    using TypedValue::Compare;
    using TypedValue::Type;
    QTest::addColumn<Type>("type");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("literal");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("result");
    QTest::newRow("25.5 > 20") << Type::Float << hex("0000cc41") << ">"
                               << "20" << true << true;
    QTest::newRow("20 > 20") << Type::Float << hex("0000a041") << ">"
                             << "20" << true << false;
    QTest::newRow("20 >= 20") << Type::Float << hex("0000a041") << ">="
                              << "20" << true << true;
    // The literal has to be rounded to a float as well. As doubles, the stored 0.10000000149 and
    // 0.1 would differ.
    QTest::newRow("0.1f == 0.1") << Type::Float << hex("cdcccc3d") << "=="
                                 << "0.1" << true << true;
    // 0x7fc00000 is a NaN, which equals nothing, not even itself. So != holds here, and == fails
    // in the next row even against the literal nan.
    QTest::newRow("NaN != 1") << Type::Float << hex("0000c07f") << "!="
                              << "1" << true << true;
    QTest::newRow("NaN == NaN") << Type::Float << hex("0000c07f") << "=="
                                << "nan" << true << false;
    QTest::newRow("-2 < -1") << Type::Int << hex("feffffff") << "<"
                             << "-1" << true << true;
    // Unsigned, 0xfffffffe is 4294967294. Read as signed it would be -2, and the comparison would
    // fail.
    QTest::newRow("uint big > 1") << Type::UInt << hex("feffffff") << ">"
                                  << "1" << true << true;
    // A single = is accepted and means the same as ==.
    QTest::newRow("bool = true") << Type::Bool << hex("01") << "="
                                 << "true" << true << true;
    QTest::newRow("text ==") << Type::Text << QByteArray("red") << "=="
                             << "red" << true << true;
    QTest::newRow("text !=") << Type::Text << QByteArray("red") << "!="
                             << "red" << true << false;
    // Asking for an order of texts is an error and not merely false.
    QTest::newRow("text <") << Type::Text << QByteArray("red") << "<"
                            << "s" << false << false;
    // Two bytes are no float. A comparison can be invalid because of the stored bytes, as here, or
    // because of the literal, as in the next row.
    QTest::newRow("short bytes") << Type::Float << hex("0000") << ">"
                                 << "1" << false << false;
    QTest::newRow("bad literal") << Type::Int << hex("01000000") << "=="
                                 << "one" << false << false;
}

void TestHostCodec::compare()
{
    QFETCH(TypedValue::Type, type);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, op);
    QFETCH(QString, literal);
    QFETCH(bool, valid);
    QFETCH(bool, result);
    TypedValue::Compare compare;
    QVERIFY(TypedValue::parseCompare(op, &compare));
    // Starts as the wrong answer, so that a matches() which returns true without setting it is
    // caught.
    bool matched = !result;
    QString error;
    QCOMPARE(TypedValue::matches(type, bytes, compare, literal, &matched, &error), valid);
    if (valid)
        QCOMPARE(matched, result);
    else
        QVERIFY(!error.isEmpty());
}

// Each row is a line and the fields it has to give; a timeoutMs of -1 means that the line names no
// timeout. kind is an int column, which needs no metatype declaration.
void TestHostCodec::commands_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("object");
    QTest::addColumn<quint32>("selector");
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("timeoutMs");
    // A comment parses well and gives the kind None, even with blanks before the #.
    QTest::newRow("comment") << "  # create x" << int(Command::None) << ""
                             << "" << 0u << "" << -1;
    QTest::newRow("set") << "set left inValue 50" << int(Command::Set) << "left"
                         << "inValue" << 0u << "50" << -1;
    // The word after the colon chooses the selector, and its case does not matter: MAX gives 2.
    QTest::newRow("set meta") << "set left inValue:MAX 100" << int(Command::Set) << "left"
                              << "inValue" << 2u << "100" << -1;
    // A # within the line starts no comment, so #3 stays the target. A number after the colon is
    // the selector itself, and the value comes without its quotes.
    QTest::newRow("set by number") << "set #3 name:7 \"two words\"" << int(Command::Set) << "#3"
                                   << "name" << 7u << "two words" << -1;
    // Quotes keep the word whole. Unquoted, a:max would be object a with selector 2.
    QTest::newRow("quoted colon is a name") << "get m \"a:max\"" << int(Command::Get) << "m"
                                            << "a:max" << 0u << "" << -1;
    // b is not a selector, so the colon stays part of the name.
    QTest::newRow("colon without selector") << "get m a:b" << int(Command::Get) << "m"
                                            << "a:b" << 0u << "" << -1;
    QTest::newRow("get list") << "get m portA:list" << int(Command::Get) << "m"
                              << "portA" << 10u << "" << -1;
    // With no operator after the object, the next word is the timeout, and 2s becomes 2000
    // milliseconds.
    QTest::newRow("wait any") << "wait d distance 2s" << int(Command::Wait) << "d"
                              << "distance" << 0u << "" << 2000;
    QTest::newRow("wait op") << "wait d distance >= 30 750ms" << int(Command::Wait) << "d"
                             << "distance" << 0u << "30" << 750;
    // The word after an operator is the value, even if it could be a timeout. Taken as one, 500
    // would leave == nothing to compare with.
    QTest::newRow("wait op value like a timeout")
        << "wait d distance == 500" << int(Command::Wait) << "d"
        << "distance" << 0u << "500" << -1;
    // The type stands between value and timeout, and a timeout without a unit is in milliseconds.
    QTest::newRow("wait-value") << "wait-value d distance < 5 as int 100" << int(Command::WaitValue)
                                << "d"
                                << "distance" << 0u << "5" << 100;
    QTest::newRow("create") << "create Ev3MotorControl as left" << int(Command::Create)
                            << "Ev3MotorControl"
                            << "" << 0u << "" << -1;
    QTest::newRow("wait-module") << "wait-module 3s" << int(Command::WaitModule) << ""
                                 << "" << 0u << "" << 3000;
    QTest::newRow("sleep") << "sleep 20" << int(Command::Sleep) << ""
                           << "" << 0u << "" << 20;
    // The target stays as written; the parser does not split off the module at the dot.
    QTest::newRow("a module's component")
        << "set m2.left inValue 50" << int(Command::Set) << "m2.left"
        << "inValue" << 0u << "50" << -1;
    QTest::newRow("create on a module")
        << "create m2.Ev3Sound" << int(Command::Create) << "m2.Ev3Sound"
        << "" << 0u << "" << -1;
    QTest::newRow("wait-modules") << "wait-modules 2 10s" << int(Command::WaitModules) << ""
                                  << "" << 0u << "" << 10000;
    QTest::newRow("modules") << "modules" << int(Command::Modules) << ""
                             << "" << 0u << "" << -1;
    QTest::newRow("use") << "use m2" << int(Command::Use) << "m2"
                         << "" << 0u << "" << -1;
    QTest::newRow("ping a module") << "ping m3" << int(Command::Ping) << "m3"
                                   << "" << 0u << "" << -1;
    // A dot is allowed in this alias because "front" does not have the form of a module name.
    // badCommands_data() has the opposite case, m2.beep.
    QTest::newRow("a dot in an alias")
        << "create Ev3Sound as front.left" << int(Command::Create) << "Ev3Sound"
        << "" << 0u << "" << -1;
}

void TestHostCodec::commands()
{
    QFETCH(QString, line);
    QFETCH(int, kind);
    QFETCH(QString, target);
    QFETCH(QString, object);
    QFETCH(quint32, selector);
    QFETCH(QString, value);
    QFETCH(int, timeoutMs);
    Command c;
    QString error;
    QVERIFY2(parseCommand(line, &c, &error), qPrintable(error));
    QCOMPARE(int(c.kind), kind);
    QCOMPARE(c.target, target);
    QCOMPARE(c.object, object);
    QCOMPARE(c.selector, selector);
    QCOMPARE(c.value, value);
    QCOMPARE(c.timeoutMs, timeoutMs);
}

// reason is only a part of the expected message, so the rest of a usage text can change without
// touching these rows.
void TestHostCodec::badCommands_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("reason");
    QTest::newRow("unknown") << "frobnicate"
                             << "unknown command";
    QTest::newRow("create alone") << "create"
                                  << "usage: create";
    QTest::newRow("numeric alias") << "create Ev3Sound as 12"
                                   << "cannot be an alias";
    QTest::newRow("alias with colon") << "create Ev3Sound as a:b"
                                      << "cannot be an alias";
    // As a target, m2.beep would mean the component beep of module m2, so an alias of that form
    // would be ambiguous.
    QTest::newRow("alias of a module's component") << "create Ev3Sound as m2.beep"
                                                   << "cannot be an alias";
    QTest::newRow("alias 'module'") << "create Ev3Sound as module"
                                    << "cannot be an alias";
    QTest::newRow("wait-modules without a count") << "wait-modules"
                                                  << "usage: wait-modules";
    QTest::newRow("wait-modules of none") << "wait-modules 0 1s"
                                          << "usage: wait-modules";
    QTest::newRow("use alone") << "use"
                               << "usage: use";
    QTest::newRow("ping two modules") << "ping m1 m2"
                                      << "usage: ping";
    QTest::newRow("create extra word") << "create Ev3Sound loud"
                                       << "usage: create";
    // Target and object are there, so the message names what lacks its value instead of giving the
    // usage. The next row shows that the selector is named with it.
    QTest::newRow("set without value") << "set left inValue"
                                       << "set left inValue: no value given";
    QTest::newRow("set with a type but no value") << "set left inValue:max as float"
                                                  << "set left inValue:max: no value given";
    QTest::newRow("set without object") << "set left"
                                        << "usage: set";
    QTest::newRow("set with 'as' and no type") << "set left inValue 50 as"
                                               << "usage: set";
    QTest::newRow("set bad type") << "set left inValue 5 as double"
                                  << "unknown type";
    QTest::newRow("set extra word") << "set left inValue 5 now"
                                    << "usage: set";
    QTest::newRow("wait op without value") << "wait d distance >"
                                           << "usage: wait";
    QTest::newRow("wait bad timeout") << "wait d distance soon"
                                      << "usage: wait";
    QTest::newRow("wait-value without op") << "wait-value d distance 100"
                                           << "usage: wait-value";
    QTest::newRow("watch maybe") << "watch maybe"
                                 << "usage: watch";
    QTest::newRow("sleep negative") << "sleep -5"
                                    << "usage: sleep";
    QTest::newRow("open quote") << "set a b \"open"
                                << "not closed";
    // A closing quote has to end the word; letters right behind it are refused and not joined on.
    QTest::newRow("quote glued") << "set a b \"x\"y"
                                 << "closing quote";
}

void TestHostCodec::badCommands()
{
    QFETCH(QString, line);
    QFETCH(QString, reason);
    Command c;
    QString error;
    QVERIFY(!parseCommand(line, &c, &error));
    QVERIFY2(error.contains(reason), qPrintable(error));
    // The text of the line is kept although parsing failed.
    QCOMPARE(c.line, line);
    // Nothing of a line that is not a command may run.
    QCOMPARE(c.kind, Command::None);
    QVERIFY(c.target.isEmpty());
}

// Where several names match, they come back in the order of the given list, as portA to portD do
// for "port".
void TestHostCodec::suggestions_data()
{
    QTest::addColumn<QString>("word");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("expected");
    const QStringList objects{"inValue", "portA", "portB", "portC", "portD", "revers", "timeout"};
    QTest::newRow("another case wins over look-alikes")
        << "invalue" << objects << QStringList{"inValue"};
    QTest::newRow("a prefix") << "port" << objects
                              << QStringList{"portA", "portB", "portC", "portD"};
    QTest::newRow("one edit") << "timout" << objects << QStringList{"timeout"};
    // The fourth and fifth letters have changed places, which counts as two replacements. That is
    // still near enough to be suggested.
    QTest::newRow("a swap is two edits") << "revres" << objects << QStringList{"revers"};
    QTest::newRow("too far") << "speed" << objects << QStringList();
    // Four of the names begin with p, but one letter is too little to go by.
    QTest::newRow("one letter matches nothing") << "p" << objects << QStringList();
    QTest::newRow("a class by a word it holds")
        << "distance" << QStringList{"Ev3MotorControl", "Ev3DistanceSensor"}
        << QStringList{"Ev3DistanceSensor"};
}

void TestHostCodec::suggestions()
{
    QFETCH(QString, word);
    QFETCH(QStringList, names);
    QFETCH(QStringList, expected);
    QCOMPARE(Suggest::closest(word, names), expected);
    // The limit only shortens the list: for "port" it leaves portA and portB.
    QCOMPARE(Suggest::closest(word, names, 2), expected.mid(0, 2));
}

// Bounds are hex text, low byte first: 0000c842 is 0x42c80000, the float 100. A null min or max
// means that there is no such bound, and an empty error that the value is allowed.
void TestHostCodec::bounds_data()
{
    QTest::addColumn<quint8>("kind");
    QTest::addColumn<QString>("min");
    QTest::addColumn<QString>("max");
    QTest::addColumn<TypedValue::Type>("type");
    QTest::addColumn<QString>("literal");
    QTest::addColumn<QString>("error");
    const quint8 f = KindFloat;
    const quint8 i = KindInt;
    const auto Float = TypedValue::Type::Float;
    const auto Int = TypedValue::Type::Int;
    QTest::newRow("inside") << f << "00000000"
                            << "0000c842" << Float << "100" << QString();
    QTest::newRow("above") << f << "00000000"
                           << "0000c842" << Float << "150"
                           << "volume 150 is outside 0 to 100";
    QTest::newRow("below") << f << "00000000"
                           << "0000c842" << Float << "-0.5"
                           << "volume -0.5 is outside 0 to 100";
    // NaN is neither below 0 nor above 100, so those two tests alone would let it through.
    QTest::newRow("NaN") << f << "00000000"
                         << "0000c842" << Float << "nan"
                         << "volume nan is outside 0 to 100";
    QTest::newRow("infinity") << f << "00000000"
                              << "0000c842" << Float << "inf"
                              << "volume inf is outside 0 to 100";
    // The value is encoded as an int, 65000000, while the bounds are floats, so each side has to
    // be read by its own type. Read as a float, those bytes are a tiny number just above 0 and
    // would pass.
    QTest::newRow("an int for a float") << f << "00000000"
                                        << "0000c842" << Int << "101"
                                        << "volume 101 is outside 0 to 100";
    QTest::newRow("min only") << i << "01000000" << QString() << Int << "0"
                              << "volume 0 is below the minimum 1";
    QTest::newRow("max only") << i << QString() << "04000000" << Int << "5"
                              << "volume 5 is above the maximum 4";
    QTest::newRow("no bounds") << i << QString() << QString() << Int << "-7" << QString();
    // One byte is no int, so this minimum is left out. The message proves it by naming the maximum
    // alone and not a range.
    QTest::newRow("a bound of the wrong size counts not") << i << "01"
                                                          << "04000000" << Int << "5"
                                                          << "volume 5 is above the maximum 4";
    QTest::newRow("text has none") << quint8(KindText) << "00"
                                   << "00" << TypedValue::Type::Text << "loud" << QString();
}

void TestHostCodec::bounds()
{
    QFETCH(quint8, kind);
    QFETCH(QString, min);
    QFETCH(QString, max);
    QFETCH(TypedValue::Type, type);
    QFETCH(QString, literal);
    QFETCH(QString, error);
    CatalogueObject object;
    object.name = QStringLiteral("volume");
    object.kind = kind;
    // A null string leaves the key out of meta altogether, which is how a row says that the object
    // has no such bound.
    if (!min.isNull())
        object.meta.insert(QStringLiteral("min"), min);
    if (!max.isNull())
        object.meta.insert(QStringLiteral("max"), max);
    QByteArray bytes;
    // withinBounds() takes both forms, the bytes to compare and the literal to quote. All literals
    // in the table can be encoded, so no error text is asked for.
    QVERIFY(TypedValue::encode(type, literal, &bytes, nullptr));
    QString why;
    // An allowed value has to give true and leave the reason empty.
    QCOMPARE(object.withinBounds(type, bytes, literal, &why), error.isEmpty());
    QCOMPARE(why, error);
}

void TestHostCodec::portClaims()
{
    const PortRules ev3 = PortRules::forModule(QStringLiteral("Ev3LegoModule"));
    QVERIFY(ev3.decides(QStringLiteral("port")));
    QVERIFY(ev3.decides(QStringLiteral("portD")));
    QVERIFY(!ev3.decides(QStringLiteral("timeout")));
    // The int in "port" is the number of the input port, so 3 claims input port 3. The 20 in
    // "timeout" claims nothing, as decides() is false for that name.
    const QVector<ObjectState> sensor{{"timeout", KindInt, 0x0e, hex("14000000")},
                                      {"port", KindInt, 0x0e, hex("03000000")}};
    // Here the name gives the output port and the value 1 claims it. portA holds 0 and so claims
    // nothing.
    const QVector<ObjectState> motor{{"portA", KindBool, 0x0e, hex("00")},
                                     {"portB", KindBool, 0x0e, hex("01")},
                                     {"portC", KindBool, 0x0e, hex("01")},
                                     {"portD", KindBool, 0x0e, hex("02")}};
    auto ports = [&](const QVector<ObjectState> &objects) {
        QStringList found;
        for (const PortRules::Claim &claim : ev3.claims(objects))
            found << claim.port + QLatin1Char('/') + claim.object;
        return found;
    };
    // QCOMPARE is a macro, and a comma between braces would split its arguments. The list of two
    // below is therefore in parentheses, which a list of one does not need.
    QCOMPARE(ports(sensor), QStringList{"input port 3/port"});
    // A byte other than 1 is no bool: it says nothing about the port.
    QCOMPARE(ports(motor), (QStringList{"output port B/portB", "output port C/portC"}));
    // A module it knows nothing of has no ports to share.
    QVERIFY(PortRules::forModule(QStringLiteral("OtherModule")).claims(sensor).isEmpty());
}

// A module name is a small m and a decimal number from 1 up, without a leading zero.
void TestHostCodec::moduleNames_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("isName");
    QTest::newRow("first") << "m1" << true;
    QTest::newRow("two digits") << "m12" << true;
    QTest::newRow("zero") << "m0" << false;
    QTest::newRow("leading zero") << "m01" << false;
    QTest::newRow("no number") << "m" << false;
    QTest::newRow("capital") << "M1" << false;
    QTest::newRow("letters after") << "m1a" << false;
    QTest::newRow("an alias") << "left" << false;
    // This is the Arabic-Indic digit one. QChar::isDigit() accepts it, so a check has to ask for 0
    // to 9 and not for digits in general.
    QTest::newRow("another script's digit") << QString::fromUtf8("m\u0661") << false;
}

void TestHostCodec::moduleNames()
{
    QFETCH(QString, text);
    QFETCH(bool, isName);
    QCOMPARE(isModuleName(text), isName);
}

void TestHostCodec::catalogueInstance()
{
    Catalogue c;
    QString error;
    QVERIFY2(c.parse(R"({"module":"M","protocol":2,"live":1,"components":[],)"
                     R"("instance":"5b0c3f9e-7d0a-4a43-9d55-1c2f6f0b7e21"})",
                     &error),
             qPrintable(error));
    QCOMPARE(c.protocol(), 2);
    QCOMPARE(c.instance(), QStringLiteral("5b0c3f9e-7d0a-4a43-9d55-1c2f6f0b7e21"));
    // The same Catalogue is filled again from a text without an instance. The one from the first
    // parse has to be gone, or it would be taken for that of the new text.
    QVERIFY(c.parse(R"({"module":"M","components":[]})", &error));
    QVERIFY(c.instance().isEmpty());
}

// Runs the tests under a QCoreApplication, so no display is needed. The .moc file is included
// because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestHostCodec)
#include "tst_hostcodec.moc"
