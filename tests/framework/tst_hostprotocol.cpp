/*
 * Exercises the binary request and event protocol between a module and its host. One group of
 * tests hands raw frames straight to receiveData() of a module whose sendPacket() stores the
 * answers in a list; another runs a module against a fake host over a loopback TCP connection.
 * Request helpers build the frames, and small readers turn Component and Event payloads back into
 * structures to compare. Events leave on a pass of work(): tests without a connection call it
 * themselves, while most socket tests let the event loop drive the module. A host must have seen
 * Hello before a test sends to it, because only then does its peer socket exist.
 */
#include "componentbase.h"
#include "hostconnection.h"
#include "hostprotocol.h"
#include "hostrequesthandler.h"
#include "modulebaseappvrk.h"
#include "stringobject.h"
#include "testbytes.h"
#include "zuvaluebytes.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <sys/socket.h>

using namespace HostProtocol;

namespace {

// Kept outside Gauge so that the count can be read after the component was destroyed. init() sets
// it back to 0 before each test function and each data row.
int destroyCalls = 0;

// A request as a host sends it.
QByteArray request(quint8 type, const QByteArray &payload)
{
    // The frame is a four-byte little-endian length, then the type byte, then the payload. The
    // length counts the type as well: a Ping with a four-byte tag has length 5 and takes 9 bytes
    // on the wire.
    return frame(VRKPacket{type, payload});
}

// The value goes last and has no length of its own: its size is whatever the frame leaves after
// the name. That is how the tests send an int of one, five or eight bytes.
QByteArray writeRequest(quint32 tag, quint16 id, quint32 selector, const QString &name,
                        const QByteArray &value)
{
    QByteArray payload;
    PayloadWriter(payload).u32(tag).u16(id).u32(selector).name(name).bytes(value);
    return request(Write, payload);
}

QByteArray readRequest(quint32 tag, quint16 id, quint32 selector, const QString &name)
{
    QByteArray payload;
    PayloadWriter(payload).u32(tag).u16(id).u32(selector).name(name);
    return request(Read, payload);
}

// The name is written with bytes(), not name(), so it has no length byte in front and runs to the
// end of the payload. An empty name leaves just the tag and the class id.
QByteArray createRequest(quint32 tag, quint32 classId, const QString &name = QString())
{
    QByteArray payload;
    PayloadWriter(payload).u32(tag).u32(classId).bytes(name.toUtf8());
    return request(Create, payload);
}

// Takes the type as a plain number so that tests can also send types a module must refuse, such as
// 0x42 or its own Hello.
QByteArray tagOnly(quint8 type, quint32 tag)
{
    QByteArray payload;
    PayloadWriter(payload).u32(tag);
    return request(type, payload);
}

QByteArray destroyRequest(quint32 tag, quint16 id)
{
    QByteArray payload;
    PayloadWriter(payload).u32(tag).u16(id);
    return request(Destroy, payload);
}

// One object of a Component packet.
struct ListedObject
{
    QString name;
    quint8 kind = 0;
    quint8 flags = 0;
    // Empty for an object that is not readable; the object is listed all the same.
    QByteArray value;
};

struct Listing
{
    quint16 id = 0;
    quint32 classId = 0;
    QList<ListedObject> objects;
    // Check this before trusting the rest: a payload that ends early leaves the last object half
    // filled.
    bool ok = false; // the whole payload read, nothing left over

    QStringList names() const
    {
        QStringList names;
        for (const ListedObject &object : objects)
            names << object.name;
        return names;
    }
    // An empty result means either no such object or an object without readable bytes. names()
    // tells the two apart.
    QByteArray value(const QString &name) const
    {
        for (const ListedObject &object : objects) {
            if (object.name == name)
                return object.value;
        }
        return QByteArray();
    }
};

Listing readListing(const QByteArray &payload)
{
    PayloadReader in(payload);
    Listing listing;
    listing.id = in.u16();
    listing.classId = in.u32();
    const quint16 count = in.u16();
    // The count comes from the payload itself, so the loop also stops at the first failed read.
    // Otherwise a cut payload that claims 65535 objects would fill the list with empty ones.
    for (int i = 0; i < count && in.ok(); ++i) {
        ListedObject object;
        object.name = in.name();
        object.kind = in.u8();
        object.flags = in.u8();
        const quint16 size = in.u16();
        // Read byte by byte, because the value is followed by the next object and rest() would
        // swallow that one too. The size is 16 bits wide, which bounds the loop even when the
        // payload has already run out.
        for (int b = 0; b < size; ++b)
            object.value.append(char(in.u8()));
        listing.objects << object;
    }
    // Bytes left over count as an error as well, so a field added to the listing without a change
    // here makes ok false.
    listing.ok = in.ok() && in.remaining() == 0;
    return listing;
}

struct EventPacket
{
    quint16 id;
    QString object;
    QByteArray value;
};

// Keeps the order in which the packets were sent and drops the other types, so a test can count
// events without caring about answers or listings in between.
QList<EventPacket> eventsIn(const QList<VRKPacket> &packets)
{
    QList<EventPacket> events;
    for (const VRKPacket &packet : packets) {
        if (packet.type != Event)
            continue;
        PayloadReader in(packet.payload);
        EventPacket event;
        event.id = in.u16();
        event.object = in.name();
        // Must be read last: an event's value has no length, and takes what remains after the id
        // and the name.
        event.value = in.rest();
        events << event;
    }
    return events;
}

// Warnings caught while one lives, instead of printed.
class WarningCatcher
{
public:
    WarningCatcher()
    {
        // The list is static because a Qt message handler is a plain function without an object.
        // It is therefore emptied here, or the warnings of an earlier catcher would be counted
        // again.
        s_warnings.clear();
        m_previous = qInstallMessageHandler(&WarningCatcher::handle);
    }
    // Puts the earlier handler back, which is the test framework's own while a test runs. Catchers
    // may be nested only in strict scope order, and share one list.
    ~WarningCatcher() { qInstallMessageHandler(m_previous); }
    static QStringList warnings() { return s_warnings; }

private:
    static void handle(QtMsgType type, const QMessageLogContext &, const QString &message)
    {
        // Messages of other types are dropped without being printed, so debug output vanishes too
        // while a catcher lives.
        if (type == QtWarningMsg)
            s_warnings << message;
    }
    static QStringList s_warnings;
    QtMessageHandler m_previous;
};
QStringList WarningCatcher::s_warnings;

} // namespace

// A component with one object of each role.
class Gauge : public ComponentBase
{
    Q_OBJECT

public:
    // The order of the bindObject() calls is the order in which the objects appear in a listing,
    // after the name, description and flag of the component. Tests compare that order, so a new
    // object changes their expected lists and counts.
    Gauge()
    {
        setName(QStringLiteral("Gauge"));
        *descriptionObject.valuePointer = QStringLiteral("A gauge for tests");
        bindObject(level, QStringLiteral("level"), FlagInOut | FlagWritable);
        bindObject(reading, QStringLiteral("reading"), FlagInOut | FlagReadable);
        bindObject(enabled, QStringLiteral("enabled"), FlagReadable | FlagWritable | FlagSetting);
        level.minValue = -100;
        // The flag marks the meta value as set, apart from the number itself. A read of Max, whose
        // flag stays down here, answers with a marker of false and no bytes.
        level.setExtFlag(ObjectBase::Min);
        level.text1 = QStringLiteral("percent");
        level.setExtFlag(ObjectBase::Text1);
        // Records each objectChanged by name, so that a test sees both which object a write
        // touched and how many times the component was told.
        connect(this, &ComponentBase::objectChanged, this,
                [this](const QString &name) { changes << name; });
    }
    ~Gauge() override = default;

    void onDestroy() override { ++destroyCalls; }

    // Stores the value before it raises the event. Nothing is sent here: the next pass decides
    // whether the value is news to the host, so several calls before one pass lead to a single
    // event.
    void setReading(float value)
    {
        *reading.valuePointer = value;
        reading.setEvent();
    }

    QStringList changes;
    zuObject<int> level{0};
    zuObject<float> reading{0.0f};
    zuObject<bool> enabled{true};
};

// The objects a module keeps of its own, bound to component 0.
struct ModuleObjects
{
    // The constructor binds to the component the module already has for itself, so the module must
    // be fully built first. The lambda has no context object: the connection lasts as long as that
    // component, and no objectChanged may come once this struct is gone.
    explicit ModuleObjects(ModuleBaseVRK &module)
    {
        ComponentBase *own = module.moduleComponent();
        own->bindObject(choice, QStringLiteral("choice"),
                        FlagReadable | FlagWritable | FlagSetting);
        // Readable but without FlagWritable, which makes it the object that a host's write must be
        // refused for.
        own->bindObject(battery, QStringLiteral("battery"), FlagReadable);
        QObject::connect(own, &ComponentBase::objectChanged,
                         [this](const QString &name) { changes << name; });
    }
    StringObject choice;
    // The introduction is expected to list this first value, 7.5, without an event ever being
    // raised for it.
    zuObject<float> battery{7.5f};
    QStringList changes;
};

// The module with its answers caught instead of sent, for the requests that
// need no connection. With active set it takes itself as connected, so that
// its events are caught too.
class CapturingModule : public ModuleBaseAppVRK
{
public:
    // The address and port only satisfy the base constructor, since these tests do not call
    // tryConnect(). The member own is built after the base class, whose module component it binds
    // to.
    CapturingModule()
        : ModuleBaseAppVRK(QStringLiteral("TestModule"), QStringLiteral("127.0.0.1"),
                           QStringLiteral("8080"))
        , own(*this)
    {
        // The first declared class, so tests reach it as prototypeIds.first(), which is also the
        // class id a Create request carries.
        declareComponent(new Gauge);
    }
    void sendPacket(const VRKPacket &packet) override { sent.append(packet); }
    // Replaces the connection state by a plain switch. A test can thus take the host away and
    // bring it back between two passes without any socket.
    bool isActive() override { return active; }
    using ModuleBaseAppVRK::introduce;

    // After an introduction index 0 is the module's own component and the created ones follow, so
    // a single gauge is found at index 1.
    QList<Listing> listings() const
    {
        QList<Listing> listings;
        for (const VRKPacket &packet : sent) {
            if (packet.type == Component)
                listings << readListing(packet.payload);
        }
        return listings;
    }

    ModuleObjects own;
    QList<VRKPacket> sent;
    bool active = false;
};

// A host on an ephemeral loopback port that the module connects to.
class FakeHost : public QObject
{
public:
    FakeHost()
    {
        QVERIFY(server.listen(QHostAddress::LocalHost));
        connect(&server, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal may stand for several waiting sockets, so the queue is
            // emptied rather than taking one per signal.
            while (QTcpSocket *next = server.nextPendingConnection()) {
                ++connections;
                // The newest connection replaces the one before. Deleting the old socket also ends
                // its readyRead connection, so late bytes from it cannot enter the new stream; for
                // the first connection the pointer is null and delete does nothing.
                delete peer;
                peer = next;
                // A packet cut off by the lost connection would otherwise be joined to the first
                // bytes of the new one. The packets already complete stay in received until a test
                // takes them.
                reader.clear();
                connect(peer, &QTcpSocket::readyRead, this, [this] {
                    reader.append(peer->readAll());
                    VRKPacket packet;
                    while (reader.next(packet) == PacketReader::Packet)
                        received.append(packet);
                });
            }
        });
    }
    QString port() const { return QString::number(server.serverPort()); }

    // Needs a peer, so a test first waits for a packet such as Hello. The flush hands the bytes to
    // the socket at once instead of on the next turn of the event loop.
    void send(const QByteArray &bytes)
    {
        peer->write(bytes);
        peer->flush();
    }

    // Waits for the next packet of the given type; the others before it go to
    // skipped, if given.
    bool waitFor(quint8 type, VRKPacket *out = nullptr, int timeout = 5000,
                 QList<VRKPacket> *skipped = nullptr)
    {
        // Module and host live in the same thread, so the wait has to run the event loop: without
        // it neither side would read, write or retry.
        bool found = false;
        (void)QTest::qWaitFor(
            [&] {
                // Packets are taken off the queue for good, and those of another type are lost
                // unless skipped is given. The loop stops at the first match, so whatever came
                // behind it is still there for the next call.
                while (!found && !received.isEmpty()) {
                    const VRKPacket packet = received.takeFirst();
                    if (packet.type == type) {
                        if (out)
                            *out = packet;
                        found = true;
                    } else if (skipped) {
                        skipped->append(packet);
                    }
                }
                return found;
            },
            timeout);
        return found;
    }

    // A Ping and its Ok: everything the module sent before it answered the
    // Ping is in before.
    bool barrier(quint32 tag, QList<VRKPacket> *before)
    {
        // Works because TCP keeps the order of what the module sent. An Ok left over from an
        // earlier request would be taken first, and its different tag makes the result false.
        send(tagOnly(Ping, tag));
        VRKPacket ok;
        return waitFor(Ok, &ok, 5000, before) && PayloadReader(ok.payload).u32() == tag;
    }

    QTcpServer server;
    QTcpSocket *peer = nullptr;
    PacketReader reader;
    // Complete packets not yet taken by waitFor(), oldest first, across reconnects.
    QList<VRKPacket> received;
    // Connections accepted so far. A value of 2 is how tests see that the module has come back.
    int connections = 0;
};

class tst_HostProtocol : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this before each test function, and once per row for those with data.
    void init() { destroyCalls = 0; }

    void readerCutsStream_data();
    void readerCutsStream();
    void readerRejectsOversizedLength();
    void payloadReaderStopsAtEnd();

    void createListsComponent();
    void destroyCallsOnDestroy();
    void writeTellsComponentOncePerChange();
    void readGivesMarkerAndBytes();
    void malformedRequestsChangeNothing_data();
    void malformedRequestsChangeNothing();
    void moduleObjectsAreComponentZero();
    void eventsCarryChanges();
    void constantValueGivesOneEvent();
    void forcedEventTellsAnEqualValue();
    void nothingToldWhileAwaitingAReading();
    void errorWarningsAreLimitedPerCode();
    void errorTextKeepsNamesAsSent();

    // These run over real sockets and timers, so they wait for a condition with a time limit
    // instead of expecting a result right after a call.
    void connectsAndIntroduces();
    void eventsCoalescePerPassKeepingLastValue();
    void reconnectListsLiveComponents();
    void retriesWithBackOff();
    void connectsOnceHostAppears();
    void oversizedPacketReopensConnection();
    void hostLostOnceWhateverEndsTheConnection_data();
    void hostLostOnceWhateverEndsTheConnection();
};

// The same frames are fed in different chunk sizes, because a TCP read may end anywhere: inside
// the length, inside a payload, or after several packets.
void tst_HostProtocol::readerCutsStream_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<int>("chunk");
    QTest::addColumn<QList<int>>("results"); // PacketReader::Result per next() until NeedMore

    // Length 5, type 0x14 and the payload 01 00 00 00, a Ping with tag 1.
    const QByteArray ping = hex("05 00 00 00 14 01 00 00 00");
    // A length of 0 leaves no room even for a type. The reader reports it as a result of its own
    // and must then go on with the next frame.
    const QByteArray empty = hex("00 00 00 00");
    QTest::newRow("one whole") << ping << 100 << QList<int>{PacketReader::Packet};
    QTest::newRow("byte by byte") << ping << 1 << QList<int>{PacketReader::Packet};
    QTest::newRow("two in one read")
        << ping + ping << 100 << QList<int>{PacketReader::Packet, PacketReader::Packet};
    // In chunks of 3 the first append holds three of the four length bytes and gives nothing. The
    // second completes the empty packet and begins the Ping, which is complete only with the fifth
    // chunk, a single byte.
    QTest::newRow("empty then packet")
        << empty + ping << 3 << QList<int>{PacketReader::EmptyPacket, PacketReader::Packet};
    // 15 bytes in chunks of 4. The first Ping is complete at byte 9, within the third chunk; of
    // the second only 6 of 9 bytes ever come, so it must not be reported.
    QTest::newRow("truncated tail") << ping + ping.left(6) << 4 << QList<int>{PacketReader::Packet};
}

void tst_HostProtocol::readerCutsStream()
{
    QFETCH(QByteArray, stream);
    QFETCH(int, chunk);
    QFETCH(QList<int>, results);

    PacketReader reader;
    QList<int> seen;
    for (int at = 0; at < stream.size(); at += chunk) {
        reader.append(stream.mid(at, chunk));
        VRKPacket packet;
        // Drained after each append, as one chunk can complete more than one packet. NeedMore is
        // the normal end of the loop and is not recorded.
        for (PacketReader::Result r; (r = reader.next(packet)) != PacketReader::NeedMore;) {
            seen << r;
            if (r == PacketReader::Packet) {
                QCOMPARE(packet.type, quint8(Ping));
                QCOMPARE(packet.payload, hex("01 00 00 00"));
            }
        }
    }
    // Compared once at the end, so the row states the whole sequence regardless of the chunk in
    // which a result appeared.
    QCOMPARE(seen, results);
}

void tst_HostProtocol::readerRejectsOversizedLength()
{
    PacketReader reader;
    VRKPacket packet;
    reader.append(hex("00 00 01 00")); // 65536: the largest allowed
    QCOMPARE(reader.next(packet), PacketReader::NeedMore);
    reader.clear();
    // The length is 65537, one above the limit, and only one byte of the body is there. The length
    // alone must decide, or the reader would wait for and store a body it will refuse anyway.
    reader.append(hex("01 00 01 00 10"));
    QCOMPARE(reader.next(packet), PacketReader::TooLarge);
    reader.clear();
    // The largest 32-bit length. Taken as a signed number it would be -1 and slip below the limit.
    reader.append(hex("ff ff ff ff"));
    QCOMPARE(reader.next(packet), PacketReader::TooLarge);
}

void tst_HostProtocol::payloadReaderStopsAtEnd()
{
    const QByteArray payload = hex("01 02 03 05 41 42");
    PayloadReader in(payload);
    // Little-endian: the bytes 01 02 give 0x0201, which is 513.
    QCOMPARE(in.u16(), quint16(0x0201));
    QVERIFY(in.ok());
    QCOMPARE(in.u8(), quint8(3));
    // A name of 5 bytes with only 2 left: nothing is read past the end.
    QCOMPARE(in.name(), QString());
    QVERIFY(!in.ok());
    // A failed read is final. Numbers read as 0 and rest() is empty from then on, although the
    // name did not hand out 41 42. A caller may thus read a whole layout and check ok() once.
    QCOMPARE(in.u32(), quint32(0));
    QCOMPARE(in.rest(), QByteArray());
}

// A Create gets two packets: Created, which ties the host's tag to the new id, and then Component,
// which knows only the id. The host needs them in this order to match the listing to its request.
void tst_HostProtocol::createListsComponent()
{
    CapturingModule module;
    QSignalSpy created(&module, &ModuleBaseVRK::componentCreated);
    const quint32 classId = ComponentBase::classIdFor(Gauge::staticMetaObject);
    module.receiveData(createRequest(7, classId, QStringLiteral("left")));

    QCOMPARE(created.count(), 1);
    const quint16 id = created.first().first().value<quint16>();
    QCOMPARE(module.componentMap.value(id)->nameObject.value(), QStringLiteral("left"));

    QCOMPARE(module.sent.size(), 2);
    QCOMPARE(module.sent[0].type, quint8(Created));
    PayloadReader answer(module.sent[0].payload);
    QCOMPARE(answer.u32(), quint32(7));
    QCOMPARE(answer.u16(), id);
    QCOMPARE(answer.u32(), classId);

    QCOMPARE(module.sent[1].type, quint8(Component));
    PayloadReader listing(module.sent[1].payload);
    QCOMPARE(listing.u16(), id);
    QCOMPARE(listing.u32(), classId);
    // Three objects that the component has by itself and the three that Gauge binds.
    QCOMPARE(listing.u16(), quint16(6));
    QStringList names;
    QByteArray enabledBytes;
    QByteArray levelBytes;
    // Reads the bytes field by field rather than through readListing(), so the layout is spelled
    // out here once.
    for (int i = 0; i < 6; ++i) {
        names << listing.name();
        listing.u8(); // kind
        listing.u8(); // flags
        const quint16 size = listing.u16();
        QByteArray value;
        for (int b = 0; b < size; ++b)
            value.append(char(listing.u8()));
        if (names.last() == QLatin1String("enabled"))
            enabledBytes = value;
        if (names.last() == QLatin1String("level"))
            levelBytes = value;
    }
    QVERIFY(listing.ok());
    QCOMPARE(listing.remaining(), 0);
    QCOMPARE(names, QStringList({"name", "description", "flag", "level", "reading", "enabled"}));
    QCOMPARE(enabledBytes, hex("01"));
    QCOMPARE(levelBytes, QByteArray()); // an input is not readable
}

// The answer Ok must come together with exactly one onDestroy(), one signal and an empty map. The
// pointer gauge is not used after the request.
void tst_HostProtocol::destroyCallsOnDestroy()
{
    CapturingModule module;
    QSignalSpy destroyed(&module, &ModuleBaseVRK::componentDestroyed);
    ComponentBase *gauge = module.createComponent(module.prototypeIds.first());
    QVERIFY(gauge);
    QByteArray payload;
    PayloadWriter(payload).u32(3).u16(gauge->componentId);
    module.receiveData(request(Destroy, payload));
    QCOMPARE(destroyCalls, 1);
    QCOMPARE(destroyed.count(), 1);
    // The map holds created components only. The module's own component 0 is not in it, so the map
    // can become empty.
    QVERIFY(module.componentMap.isEmpty());
    QCOMPARE(module.sent.last().type, quint8(Ok));
    QCOMPARE(module.sent.last().payload, hex("03 00 00 00"));
}

void tst_HostProtocol::writeTellsComponentOncePerChange()
{
    CapturingModule module;
    auto *gauge = static_cast<Gauge *>(module.createComponent(module.prototypeIds.first()));
    const quint16 id = gauge->componentId;

    // From the initial 0 this is a change, the second write of 42 is not, and 43 is again. Only
    // the changes reach the component, while each request still gets its answer.
    module.receiveData(writeRequest(1, id, ObjectBase::Value, "level", zuValueBytes(42)));
    module.receiveData(writeRequest(2, id, ObjectBase::Value, "level", zuValueBytes(42)));
    module.receiveData(writeRequest(3, id, ObjectBase::Value, "level", zuValueBytes(43)));
    // One byte is sign-extended into the int.
    module.receiveData(writeRequest(4, id, ObjectBase::Value, "level", hex("fe")));
    // A meta value never counts as a change.
    module.receiveData(writeRequest(5, id, ObjectBase::Max, "level", zuValueBytes(100)));

    // Three entries for five writes: 42, 43 and the single byte fe, which as a signed byte is -2.
    QCOMPARE(gauge->changes, QStringList({"level", "level", "level"}));
    QCOMPARE(*gauge->level.valuePointer, -2);
    QCOMPARE(gauge->level.maxValue, 100);
    // The mark is down again once the component was told, so a later equal write does not count as
    // a change.
    QVERIFY(!gauge->level.changed);
    QCOMPARE(module.sent.size(), 5);
    for (int i = 0; i < 5; ++i) {
        QCOMPARE(module.sent[i].type, quint8(Ok));
        QCOMPARE(PayloadReader(module.sent[i].payload).u32(), quint32(i + 1));
    }
}

// A Value answer repeats the tag, id, selector and name of the request and adds a marker byte
// before the name. The marker says whether the meta value is set; the bytes may still be empty
// when it is true.
void tst_HostProtocol::readGivesMarkerAndBytes()
{
    CapturingModule module;
    auto *gauge = static_cast<Gauge *>(module.createComponent(module.prototypeIds.first()));
    const quint16 id = gauge->componentId;
    gauge->setReading(2.5f);

    struct Case
    {
        const char *object;
        ObjectBase::MetaValue selector;
        bool set;
        QByteArray bytes;
    };
    // An input read by its value answers with a true marker and no bytes, which is no error. The
    // name is empty because createComponent() was given none, although the constructor of Gauge
    // calls setName().
    const Case cases[] = {
        {"reading", ObjectBase::Value, true, zuValueBytes(2.5f)},
        // readMeta answers false for Min, yet its bytes reach the host.
        {"level", ObjectBase::Min, true, zuValueBytes(-100)},
        {"level", ObjectBase::Max, false, QByteArray()},
        {"level", ObjectBase::Text1, true, QByteArray("percent")},
        {"level", ObjectBase::Value, true, QByteArray()}, // not readable
        {"name", ObjectBase::Value, true, QByteArray()},
        {"description", ObjectBase::Value, true, QByteArray("A gauge for tests")},
    };
    quint32 tag = 10;
    for (const Case &c : cases) {
        // Cleared for each case so that index 0 is this case's answer. The tags run from 10 to 16,
        // so an answer with a stale tag would show.
        module.sent.clear();
        module.receiveData(readRequest(tag, id, c.selector, QString::fromLatin1(c.object)));
        QCOMPARE(module.sent.size(), 1);
        QCOMPARE(module.sent[0].type, quint8(Value));
        PayloadReader in(module.sent[0].payload);
        QCOMPARE(in.u32(), tag);
        QCOMPARE(in.u16(), id);
        QCOMPARE(in.u32(), quint32(c.selector));
        QCOMPARE(bool(in.u8()), c.set);
        QCOMPARE(in.name(), QString::fromLatin1(c.object));
        QCOMPARE(in.rest(), c.bytes);
        ++tag;
    }
}

// Each row is one complete frame with the tag and error code expected in the answer. Where the
// four tag bytes cannot be read the answer carries tag 0; otherwise the tag is returned even if
// the rest is malformed.
void tst_HostProtocol::malformedRequestsChangeNothing_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<quint32>("tag");
    QTest::addColumn<int>("code");

    const quint32 gaugeClass = ComponentBase::classIdFor(Gauge::staticMetaObject);
    const quint16 id = 1; // the first component a fresh module creates
    QByteArray truncatedName;
    // The length byte announces a name of 40 bytes and only 3 follow.
    PayloadWriter(truncatedName).u32(21).u16(id).u32(0).u8(40).bytes("lev");

    QTest::newRow("empty packet") << hex("00 00 00 00") << 0u << int(MalformedPacket);
    QTest::newRow("no tag") << request(Ping, hex("01 02")) << 0u << int(MalformedPacket);
    QTest::newRow("unknown type") << tagOnly(0x42, 20) << 20u << int(UnknownPacketType);
    // Hello is a known type, but one that only the module sends. Coming from a host it is treated
    // like a type that does not exist.
    QTest::newRow("module's own type") << tagOnly(Hello, 20) << 20u << int(UnknownPacketType);
    // The tag is complete, 0x15 or 21, and only one of the four bytes of the class id follows.
    QTest::newRow("create without class")
        << request(Create, hex("15 00 00 00 01")) << 21u << int(MalformedPacket);
    // Flipping the lowest bit gives an id that is certain to differ from the registered one,
    // whatever that is.
    QTest::newRow("unknown class") << createRequest(22, gaugeClass ^ 1) << 22u << int(UnknownClass);
    QTest::newRow("destroy unknown")
        << request(Destroy, hex("17 00 00 00 09 00")) << 23u << int(UnknownComponent);
    QTest::newRow("destroy without id")
        << request(Destroy, hex("17 00 00 00")) << 23u << int(MalformedPacket);
    QTest::newRow("name past the end")
        << request(Write, truncatedName) << 21u << int(MalformedPacket);
    QTest::newRow("write unknown component")
        << writeRequest(24, 9, 0, "level", zuValueBytes(5)) << 24u << int(UnknownComponent);
    // Differs from the bound name only in its first letter: object names are case-sensitive.
    QTest::newRow("write unknown object")
        << writeRequest(25, id, 0, "Level", zuValueBytes(5)) << 25u << int(UnknownObject);
    QTest::newRow("write selector 11")
        << writeRequest(26, id, 11, "level", zuValueBytes(5)) << 26u << int(UnknownSelector);
    // As a signed number this selector is -1, which a check against the upper end alone would let
    // through.
    QTest::newRow("write selector huge")
        << writeRequest(26, id, 0xFFFFFFFF, "level", zuValueBytes(5)) << 26u
        << int(UnknownSelector);
    QTest::newRow("write an output")
        << writeRequest(27, id, 0, "reading", zuValueBytes(1.0f)) << 27u << int(NotWritable);
    // A bool takes one byte. The first of the two here would be a valid value, yet the size alone
    // makes the write fail.
    QTest::newRow("bool of two bytes")
        << writeRequest(28, id, 0, "enabled", hex("01 00")) << 28u << int(WrongValueSize);
    // A shorter int is accepted and sign-extended, but no bytes at all give no number to extend.
    QTest::newRow("empty int") << writeRequest(28, id, 0, "level", QByteArray()) << 28u
                               << int(WrongValueSize);
    // An int is never cut from more bytes than it has: the host would read
    // back another number than it wrote.
    QTest::newRow("int of five bytes")
        << writeRequest(28, id, 0, "level", hex("01 00 00 00 00")) << 28u << int(WrongValueSize);
    QTest::newRow("int of eight bytes")
        << writeRequest(28, id, 0, "level", hex("07 00 00 00 00 00 00 00")) << 28u
        << int(WrongValueSize);
    // The meta values of an int follow the same size rule as its value.
    QTest::newRow("min of five bytes")
        << writeRequest(28, id, ObjectBase::Min, "level", hex("07 00 00 00 00")) << 28u
        << int(WrongValueSize);
    QTest::newRow("number of three bytes")
        << writeRequest(28, id, ObjectBase::Number, "level", hex("01 02 03")) << 28u
        << int(WrongValueSize);
    // Tag 0x1d, or 29, and component 1, with the selector and name missing.
    QTest::newRow("read truncated")
        << request(Read, hex("1d 00 00 00 01 00")) << 29u << int(MalformedPacket);
    QTest::newRow("read selector 11")
        << readRequest(30, id, 11, "level") << 30u << int(UnknownSelector);
    QTest::newRow("read unknown component")
        << readRequest(31, 2, 0, "level") << 31u << int(UnknownComponent);
}

void tst_HostProtocol::malformedRequestsChangeNothing()
{
    QFETCH(QByteArray, bytes);
    QFETCH(quint32, tag);
    QFETCH(int, code);

    CapturingModule module;
    auto *gauge = static_cast<Gauge *>(module.createComponent(module.prototypeIds.first()));
    // The rows were built before this module existed and have id 1 written into them. If numbering
    // ever changes, this fails first instead of letting rows hit an unknown component.
    QCOMPARE(gauge->componentId, quint16(1));
    *gauge->level.valuePointer = 7;

    // The pattern matches any text, because the wording differs from row to row. The warning is
    // still required: Qt Test fails the row if none is printed.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(".")));
    module.receiveData(bytes);
    QCOMPARE(module.sent.size(), 1);
    QCOMPARE(module.sent[0].type, quint8(Error));
    PayloadReader in(module.sent[0].payload);
    QCOMPARE(in.u32(), tag);
    QCOMPARE(int(in.u16()), code);
    QVERIFY(!in.rest().isEmpty()); // an English text

    // Nothing changed, and the module still answers.
    QCOMPARE(module.componentMap.size(), 1);
    QCOMPARE(*gauge->level.valuePointer, 7);
    QVERIFY(gauge->changes.isEmpty());
    QVERIFY(!gauge->level.testExtFlag(ObjectBase::Max));
    // Guards the row that writes five bytes, starting with 07, to the minimum: a partial write
    // would show here.
    QCOMPARE(gauge->level.minValue, -100);
    // The refused frame must be consumed completely, or this Ping would be read from the wrong
    // place. 99 is 0x63 in the answer.
    module.receiveData(tagOnly(Ping, 99));
    QCOMPARE(module.sent.size(), 2);
    QCOMPARE(module.sent[1].type, quint8(Ok));
    QCOMPARE(module.sent[1].payload, hex("63 00 00 00"));
}

void tst_HostProtocol::moduleObjectsAreComponentZero()
{
    CapturingModule module;
    // Needed for the events near the end of this test, which are sent only to a connected host.
    module.active = true;
    *module.own.choice.valuePointer = QStringLiteral("first");

    // Read, as any component's object.
    module.receiveData(readRequest(1, 0, ObjectBase::Value, "choice"));
    QCOMPARE(module.sent.size(), 1);
    QCOMPARE(module.sent[0].type, quint8(Value));
    PayloadReader value(module.sent[0].payload);
    QCOMPARE(value.u32(), 1u);
    QCOMPARE(value.u16(), quint16(0));
    // Skips the selector; the marker and the name follow.
    value.u32();
    QCOMPARE(value.u8(), quint8(1));
    QCOMPARE(value.name(), QStringLiteral("choice"));
    QCOMPARE(value.rest(), QByteArray("first"));

    // A write reaches the module through its component's objectChanged.
    module.receiveData(writeRequest(2, 0, ObjectBase::Value, "choice", "0016534e7a31"));
    QCOMPARE(module.sent.last().type, quint8(Ok));
    QCOMPARE(module.own.changes, QStringList{"choice"});
    QCOMPARE(module.own.choice.value(), QStringLiteral("0016534e7a31"));
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("not writable|read-only")));
    module.receiveData(writeRequest(3, 0, ObjectBase::Value, "battery", zuValueBytes(1.0f)));
    // The first four bytes of an Error are the tag, so mid(4) starts at the code.
    QCOMPARE(PayloadReader(module.sent.last().payload.mid(4)).u16(), quint16(NotWritable));

    // The module's own objects cannot be destroyed, and stay.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("component 0")));
    // The id exists here, and still the answer is UnknownComponent: for Destroy only created
    // components count.
    module.receiveData(destroyRequest(4, 0));
    QCOMPARE(module.sent.last().type, quint8(Error));
    PayloadReader error(module.sent.last().payload);
    QCOMPARE(error.u32(), 4u);
    QCOMPARE(error.u16(), quint16(UnknownComponent));
    QVERIFY(module.findObject(quint16(0), QStringLiteral("choice")));

    // Their events carry id 0.
    module.sent.clear();
    *module.own.battery.valuePointer = 7.25f;
    module.own.battery.setEvent();
    // One pass, run by hand because no event loop runs in this test.
    module.work();
    const QList<EventPacket> events = eventsIn(module.sent);
    QCOMPARE(events.size(), 1);
    QCOMPARE(events[0].id, quint16(0));
    QCOMPARE(events[0].object, QStringLiteral("battery"));
    QCOMPARE(events[0].value, zuValueBytes(7.25f));

    // Create never gives id 0; a class id of 0 is no class.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("unknown class 0")));
    module.receiveData(createRequest(5, 0));
    QCOMPARE(PayloadReader(module.sent.last().payload.mid(4)).u16(), quint16(UnknownClass));
    module.receiveData(createRequest(6, module.prototypeIds.first()));
    // Component 0 is kept out of the map, so the first key is the first id given to a created
    // component.
    QCOMPARE(module.componentMap.firstKey(), quint16(1));
}

void tst_HostProtocol::eventsCarryChanges()
{
    CapturingModule module;
    module.active = true;
    auto *gauge = static_cast<Gauge *>(module.createComponent(module.prototypeIds.first()));
    gauge->setReading(1.0f);
    module.introduce(); // tells reading == 1.0
    // Takes the pending event off without sending it, so that the first step below starts from a
    // clean state with 1.0 as the value last told.
    module.work(); // the event raised before it: the host knows that value already

    struct Step
    {
        float reading;
        bool told; // an Event goes out
    };
    // Each value is compared with the one last told, byte for byte. After 1.0 was told, 2.0 goes
    // out, its repetition does not, and 1.0 goes out again. The last step shows the point about
    // bytes: 0.0 follows -0.0, equal as floats but different in the sign bit.
    const Step steps[] = {
        {1.0f, false}, {2.0f, true},  {2.0f, false}, {1.0f, true},
        {1.0f, false}, {-0.0f, true}, // other bytes than 0.0, though equal as a float
        {0.0f, true},
    };
    for (const Step &step : steps) {
        module.sent.clear();
        gauge->setReading(step.reading);
        module.work();
        const QList<EventPacket> events = eventsIn(module.sent);
        QCOMPARE(events.size(), step.told ? 1 : 0);
        if (step.told)
            QCOMPARE(events[0].value, zuValueBytes(step.reading));
    }

    // A new introduction tells everything anew: what it told is not repeated,
    // what changed since is.
    gauge->setReading(5.0f);
    module.sent.clear();
    module.introduce();
    module.work();
    QVERIFY(eventsIn(module.sent).isEmpty());
    // Index 1, as the module's own component is listed first.
    QCOMPARE(module.listings().at(1).value(QStringLiteral("reading")), zuValueBytes(5.0f));
    module.sent.clear();
    gauge->setReading(6.0f);
    module.work();
    QCOMPARE(eventsIn(module.sent).size(), 1);

    // A component made anew under the same id starts with nothing told.
    module.destroyComponent(gauge->componentId);
    module.introduce();
    auto *again = static_cast<Gauge *>(module.createComponent(module.prototypeIds.first()));
    module.sent.clear();
    // 6.0 is also what the destroyed gauge told last. It goes out because that memory belongs to
    // the old component and is not found again through the reused id.
    again->setReading(6.0f);
    module.work();
    QCOMPARE(eventsIn(module.sent).size(), 1);
}

void tst_HostProtocol::constantValueGivesOneEvent()
{
    // A sensor polled on every pass that reads the same value each time: the
    // host hears of it once.
    CapturingModule module;
    module.active = true;
    auto *gauge = static_cast<Gauge *>(module.createComponent(module.prototypeIds.first()));
    module.introduce();
    module.sent.clear();
    // Each round raises the event and runs a pass, so this is not several events merged into one:
    // the 999 later ones are left out because the bytes are equal.
    for (int pass = 0; pass < 1000; ++pass) {
        gauge->setReading(42.5f);
        module.work();
    }
    const QList<EventPacket> events = eventsIn(module.sent);
    QCOMPARE(events.size(), 1);
    QCOMPARE(events[0].value, zuValueBytes(42.5f));
    // Counts the events raised on the object, not the packets sent, so suppressing a packet leaves
    // it at 1000.
    QCOMPARE(gauge->reading.eventCount(), 1000u);
}

void tst_HostProtocol::forcedEventTellsAnEqualValue()
{
    // The host was told 0 at the creation; a first reading of 0 is still
    // news to it, and only the forced event says so.
    CapturingModule module;
    module.active = true;
    auto *gauge = static_cast<Gauge *>(module.createComponent(module.prototypeIds.first()));
    module.introduce();
    module.sent.clear();
    // The value was never written and is still the 0.0 of the introduction; a plain setEvent()
    // would therefore send nothing.
    gauge->reading.forceEvent();
    module.work();
    QList<EventPacket> events = eventsIn(module.sent);
    QCOMPARE(events.size(), 1);
    QCOMPARE(events[0].value, zuValueBytes(0.0f));
    // The mark must go down once the event was sent, or each later event of this object would be
    // sent regardless of its value.
    QVERIFY(!gauge->reading.isEventForced());

    // Once told, the same value again is no news.
    module.sent.clear();
    gauge->setReading(0.0f);
    module.work();
    QVERIFY(eventsIn(module.sent).isEmpty());

    // Forced, then raised again in the same pass: told once.
    module.sent.clear();
    gauge->reading.forceEvent();
    gauge->setReading(0.0f);
    module.work();
    QCOMPARE(eventsIn(module.sent).size(), 1);

    // A forced event raised while no host listens: the next introduction
    // tells the value, and nothing is forced after it.
    module.active = false;
    gauge->reading.forceEvent();
    // This pass has nobody to tell. What counts is that no forced mark outlives the introduction
    // that follows.
    module.work();
    module.active = true;
    module.sent.clear();
    module.introduce();
    QVERIFY(!gauge->reading.isEventForced());
    gauge->setReading(0.0f);
    module.work();
    QVERIFY(eventsIn(module.sent).isEmpty());
}

void tst_HostProtocol::nothingToldWhileAwaitingAReading()
{
    CapturingModule module;
    module.active = true;
    auto *gauge = static_cast<Gauge *>(module.createComponent(module.prototypeIds.first()));
    module.introduce();
    gauge->setReading(25.0f);
    module.work();

    // A reading raised, then the component's setting changes in the same
    // pass and its output goes back to its first value: that value is no
    // reading, and the host hears nothing of it.
    module.sent.clear();
    gauge->setReading(26.0f);
    // Also holds back the event raised just before, for 26.0. Without that the pass would send the
    // value the output holds by then, 0.0, as if it had been measured.
    gauge->setAwaitingReading(true);
    *gauge->reading.valuePointer = 0.0f;
    gauge->enabled.setEvent(); // a setting is still told
    *gauge->enabled.valuePointer = false;
    module.work();
    QList<EventPacket> events = eventsIn(module.sent);
    QCOMPARE(events.size(), 1);
    QCOMPARE(events[0].object, QStringLiteral("enabled"));

    // The first reading is told, also when it equals the last one told.
    module.sent.clear();
    // Ended before the event is raised, since an output that still awaits a reading is not told.
    // The value is again the 25.0 told at the start, so a plain event would be dropped as equal;
    // forceEvent() gets it through.
    gauge->setAwaitingReading(false);
    *gauge->reading.valuePointer = 25.0f;
    gauge->reading.forceEvent();
    module.work();
    events = eventsIn(module.sent);
    QCOMPARE(events.size(), 1);
    QCOMPARE(events[0].value, zuValueBytes(25.0f));
}

void tst_HostProtocol::errorWarningsAreLimitedPerCode()
{
    CapturingModule module;
    const int flood = 500;
    QByteArray bad;
    // One buffer with 500 Destroy frames, tags 1 to 500, for a component that does not exist.
    // Given in one call, they arrive far faster than the warning interval.
    for (int i = 0; i < flood; ++i)
        bad += destroyRequest(quint32(i + 1), 9);

    // The unlogged ones a line reports, summed; lines counted.
    const QRegularExpression notLogged(QStringLiteral("\\((\\d+) more like it not logged\\)$"));
    // Returns the number of lines containing the text and adds the suppressed counts they mention
    // to more. It does not reset more, so two calls with the same variable give a running total.
    const auto linesAbout = [&](const QStringList &lines, const QString &what, int *more) {
        int count = 0;
        for (const QString &line : lines) {
            if (!line.contains(what))
                continue;
            ++count;
            const QRegularExpressionMatch match = notLogged.match(line);
            if (match.hasMatch())
                *more += match.captured(1).toInt();
        }
        return count;
    };
    const QString destroyWarning = QStringLiteral("destroy unknown component 9");

    QElapsedTimer timer;
    QStringList lines;
    {
        WarningCatcher catcher;
        // Started before the flood and read after it, so the time can only be too long. The upper
        // limit on the number of lines derived from it thus holds on a slow machine too.
        timer.start();
        module.receiveData(bad);
        // Another code, in the middle of the flood, has a limit of its own.
        module.receiveData(createRequest(flood + 1, 12345));
        // Copied while the catcher lives; the next catcher empties the shared list.
        lines = WarningCatcher::warnings();
    }
    const qint64 elapsed = timer.elapsed();
    // Every request is answered, logged or not.
    QCOMPARE(module.sent.size(), flood + 1);
    for (const VRKPacket &packet : qAsConst(module.sent))
        QCOMPARE(packet.type, quint8(Error));

    int reported = 0;
    const int logged = linesAbout(lines, destroyWarning, &reported);
    // One per code and interval; a slow machine may have crossed an interval.
    QVERIFY2(logged >= 1 && logged <= 1 + elapsed / HostRequestHandler::ErrorWarningInterval,
             qPrintable(lines.join(QLatin1Char('\n'))));
    int none = 0;
    // The other code gets its line although destroy warnings are being held back at that moment,
    // and with nothing suppressed the line mentions no count.
    QCOMPARE(linesAbout(lines, QStringLiteral("unknown class 12345"), &none), 1);
    QCOMPARE(none, 0);

    // Once the interval is over, the next one is logged with the count of
    // those left out: together every refused request is accounted for.
    QTest::qWait(HostRequestHandler::ErrorWarningInterval + 20);
    {
        WarningCatcher catcher;
        module.receiveData(destroyRequest(flood + 2, 9));
        lines = WarningCatcher::warnings();
    }
    QCOMPARE(lines.size(), 1);
    QCOMPARE(linesAbout(lines, destroyWarning, &reported), 1);
    // 501 Destroy requests were refused. If the flood stayed within one interval, one line was
    // logged then and one now, and the latter reports 499 more: 1 + 1 + 499 = 501.
    QCOMPARE(logged + 1 + reported, flood + 1);
    // Without a suppressed warning the sum above would hold trivially, so at least one is
    // required.
    QVERIFY2(reported > 0, qPrintable(lines.first()));
}

void tst_HostProtocol::errorTextKeepsNamesAsSent()
{
    // A name from the host is text, never a pattern the answer is built from.
    CapturingModule module;
    module.createComponent(module.prototypeIds.first());
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("unknown object")));
    // Both markers would be replaced if the name were put into the text and a further argument
    // filled in afterwards. The exact comparison below shows them unchanged.
    module.receiveData(readRequest(1, 1, 0, QStringLiteral("%1%2")));
    PayloadReader in(module.sent.last().payload);
    in.u32();
    QCOMPARE(in.u16(), quint16(UnknownObject));
    QCOMPARE(QString::fromUtf8(in.rest()),
             QStringLiteral("Unknown object \"%1%2\" of component 1."));
}

void tst_HostProtocol::connectsAndIntroduces()
{
    // Declared before the module, so it is destroyed after it and the module never loses its host
    // at the end of the test.
    FakeHost host;
    ModuleBaseAppVRK module(QStringLiteral("TestModule"), QStringLiteral("127.0.0.1"), host.port());
    ModuleObjects own(module);
    *own.choice.valuePointer = QStringLiteral("brick two");
    module.declareComponent(new Gauge);
    module.createComponent(module.prototypeIds.first(), QStringLiteral("g"));
    QSignalSpy state(&module, &ModuleBaseAppVRK::hostStateChanged);

    QTest::ignoreMessage(
        QtDebugMsg,
        qPrintable(
            QStringLiteral("Connecting to host \"127.0.0.1\" on port \"%1\"").arg(host.port())));
    module.tryConnect();
    // The connection is made asynchronously: no event has been processed since the call, so the
    // state cannot be further yet.
    QCOMPARE(module.hostState(), ModuleBaseAppVRK::HostConnecting);
    VRKPacket hello;
    QVERIFY(host.waitFor(Hello, &hello));
    QCOMPARE(module.hostState(), ModuleBaseAppVRK::HostConnected);
    QVERIFY(module.isActive());
    // One change to connecting and one to connected.
    QCOMPARE(state.count(), 2);

    // Hello is a 16-bit version followed by JSON up to the end of the payload. The version comes
    // first so that it can be read without parsing the rest.
    PayloadReader in(hello.payload);
    QCOMPARE(in.u16(), Version);
    const QJsonObject root = QJsonDocument::fromJson(in.rest()).object();
    QCOMPARE(root.value("module").toString(), QStringLiteral("TestModule"));
    // Pins the number itself, so that changing the protocol version needs a change here as well.
    QCOMPARE(Version, quint16(2));
    QCOMPARE(root.value("protocol").toInt(), int(Version));
    QCOMPARE(root.value("instance").toString(), module.instanceId().toString(QUuid::WithoutBraces));
    QVERIFY(!module.instanceId().isNull());
    // The module's own objects and the gauge.
    QCOMPARE(root.value("live").toInt(), 2);
    // The catalogue lists classes a host may create: not the module's own.
    QCOMPARE(root.value("components").toArray().size(), 1);
    const QJsonObject gauge = root.value("components").toArray().first().toObject();
    QCOMPARE(gauge.value("name").toString(), QStringLiteral("Gauge"));
    // A class id uses all 32 bits. Above 2147483647 it does not fit toInt(), while a double holds
    // it exactly.
    QCOMPARE(quint32(gauge.value("classId").toDouble()),
             ComponentBase::classIdFor(Gauge::staticMetaObject));
    // The catalogue starts with the first object bound by Gauge; the name, description and flag of
    // a live listing are not among the first here.
    const QJsonObject level = gauge.value("objects").toArray().first().toObject();
    QCOMPARE(level.value("name").toString(), QStringLiteral("level"));
    QCOMPARE(level.value("flags").toInt(), 5);
    QCOMPARE(level.value("kind").toInt(), int(ObjectBase::KindSigned));
    // Meta values are given as the hex of their bytes: -100 is 0xffffff9c, stored lowest byte
    // first. Text is given as it is.
    QCOMPARE(level.value("meta").toObject().value("min").toString(), QStringLiteral("9cffffff"));
    QCOMPARE(level.value("meta").toObject().value("text1").toString(), QStringLiteral("percent"));

    // Right after Hello, before the created components: the module's own
    // objects, as component 0 of class 0.
    QList<VRKPacket> between;
    VRKPacket packet;
    // Packets of other types would be collected in between. An empty list therefore proves that
    // nothing was sent between Hello and this listing.
    QVERIFY(host.waitFor(Component, &packet, 5000, &between));
    QVERIFY(between.isEmpty());
    const Listing zero = readListing(packet.payload);
    QVERIFY(zero.ok);
    QCOMPARE(zero.id, quint16(0));
    QCOMPARE(zero.classId, 0u);
    QCOMPARE(zero.names(), QStringList({"name", "description", "flag", "choice", "battery"}));
    QCOMPARE(zero.value(QStringLiteral("name")), QByteArray("TestModule"));
    QCOMPARE(zero.value(QStringLiteral("choice")), QByteArray("brick two"));
    QCOMPARE(zero.value(QStringLiteral("battery")), zuValueBytes(7.5f));
    // Index 3 is choice, after the three objects that a component has by itself.
    QCOMPARE(zero.objects.at(3).kind, quint8(ObjectBase::KindText));
    QCOMPARE(zero.objects.at(3).flags, quint8(FlagReadable | FlagWritable | FlagSetting));
    QVERIFY(host.waitFor(Component, &packet, 5000, &between));
    QVERIFY(between.isEmpty());
    QCOMPARE(readListing(packet.payload).id, quint16(1));
}

void tst_HostProtocol::eventsCoalescePerPassKeepingLastValue()
{
    FakeHost host;
    ModuleBaseAppVRK module(QStringLiteral("TestModule"), QStringLiteral("127.0.0.1"), host.port());
    module.declareComponent(new Gauge);
    module.tryConnect();
    QVERIFY(host.waitFor(Hello));
    auto *gauge = static_cast<Gauge *>(module.createComponent(module.prototypeIds.first()));

    // These calls run without returning to the event loop, so they belong to one pass. The host
    // gets one event for reading with the last value, 3.0, and one for enabled.
    gauge->setReading(1.0f);
    gauge->setReading(2.0f);
    gauge->setReading(3.0f);
    *gauge->enabled.valuePointer = false;
    gauge->enabled.setEvent();
    VRKPacket event;
    // Skips the other packets the module may have sent since Hello, as only events are of interest
    // here.
    QVERIFY(host.waitFor(Event, &event));
    PayloadReader first(event.payload);
    QCOMPARE(first.u16(), gauge->componentId);
    QCOMPARE(first.name(), QStringLiteral("reading"));
    QCOMPARE(first.rest(), zuValueBytes(3.0f));
    QVERIFY(host.waitFor(Event, &event));
    PayloadReader second(event.payload);
    second.u16();
    QCOMPARE(second.name(), QStringLiteral("enabled"));
    QCOMPARE(second.rest(), hex("00"));

    // A later pass gives an event of its own; prototypes never raise any.
    gauge->setReading(4.0f);
    // Prototypes describe a class to the host and have no id there, so an event raised on one must
    // not be sent.
    module.prototypes.value(module.prototypeIds.first())->objects().at(1)->setEvent();
    QVERIFY(host.waitFor(Event, &event));
    PayloadReader third(event.payload);
    third.u16();
    QCOMPARE(third.name(), QStringLiteral("reading"));
    QCOMPARE(third.rest(), zuValueBytes(4.0f));
    // Nothing more: the Ping's answer comes after anything sent before it.
    QList<VRKPacket> before;
    QVERIFY(host.barrier(77, &before));
    QCOMPARE(before.size(), 0);
}

void tst_HostProtocol::reconnectListsLiveComponents()
{
    FakeHost host;
    ModuleBaseAppVRK module(QStringLiteral("TestModule"), QStringLiteral("127.0.0.1"), host.port());
    module.declareComponent(new Gauge);
    module.tryConnect();
    VRKPacket firstHello;
    QVERIFY(host.waitFor(Hello, &firstHello));
    // Created over the connection this time, so the component comes from a host that is about to
    // vanish. It must outlive that host.
    host.send(createRequest(1, module.prototypeIds.first(), QStringLiteral("g")));
    VRKPacket created;
    QVERIFY(host.waitFor(Created, &created));
    auto *gauge = static_cast<Gauge *>(module.componentMap.first());
    gauge->setReading(6.5f);
    QVERIFY(host.waitFor(Event));

    // The host goes away; events meanwhile are not kept, the state is.
    host.peer->abort();
    QTRY_COMPARE(module.hostState(), ModuleBaseAppVRK::HostConnecting);
    // Raised while nobody is connected. The event is lost, but the listing after the reconnect is
    // made from the current value and so carries 7.5.
    gauge->setReading(7.5f);
    QTRY_COMPARE_WITH_TIMEOUT(host.connections, 2, 5000);
    VRKPacket hello;
    QVERIFY(host.waitFor(Hello, &hello));
    // The two bytes skipped are the version in front of the JSON.
    const QJsonObject root = QJsonDocument::fromJson(hello.payload.mid(2)).object();
    QCOMPARE(root.value("live").toInt(), 2);
    // The same module: the same instance id.
    const QJsonObject firstRoot = QJsonDocument::fromJson(firstHello.payload.mid(2)).object();
    QCOMPARE(root.value("instance").toString(), firstRoot.value("instance").toString());
    QCOMPARE(root.value("instance").toString(), module.instanceId().toString(QUuid::WithoutBraces));
    VRKPacket listing;
    QVERIFY(host.waitFor(Component, &listing));
    QCOMPARE(readListing(listing.payload).id, quint16(0));
    QVERIFY(host.waitFor(Component, &listing));
    PayloadReader in(listing.payload);
    QCOMPARE(in.u16(), gauge->componentId);
    // Skips the class id, and the next line the number of objects.
    in.u32();
    in.u16();
    QCOMPARE(in.name(), QStringLiteral("name"));
    in.u8();
    in.u8();
    QCOMPARE(in.u16(), quint16(1));
    QCOMPARE(in.u8(), quint8('g'));
    // Reads the same payload again from its start, now as a whole.
    QCOMPARE(readListing(listing.payload).value(QStringLiteral("reading")), zuValueBytes(7.5f));
    // Reconnecting lists the component that exists and does not create another.
    QCOMPARE(module.componentMap.size(), 1);

    // The introduction told 7.5: raised again, it is no news; 8.5 is.
    // work() sends the pass's events at once, so that the Ping's answer
    // follows them.
    gauge->setReading(7.5f);
    module.work();
    QList<VRKPacket> before;
    QVERIFY(host.barrier(90, &before));
    QVERIFY(eventsIn(before).isEmpty());
    gauge->setReading(8.5f);
    module.work();
    before.clear();
    QVERIFY(host.barrier(91, &before));
    const QList<EventPacket> events = eventsIn(before);
    QCOMPARE(events.size(), 1);
    QCOMPARE(events[0].value, zuValueBytes(8.5f));
}

void tst_HostProtocol::retriesWithBackOff()
{
    // A port that nothing listens on for now.
    QTcpServer probe;
    // Listening on port 0 lets the system choose a free port. Once the probe is closed, attempts
    // to connect to that port are refused.
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();

    HostConnection connection(QStringLiteral("127.0.0.1"), QString::number(port));
    QSignalSpy failed(&connection, &HostConnection::attemptFailed);
    QElapsedTimer clock;
    QList<qint64> failedAt;
    // The spy only counts; this second connection notes when each attempt failed.
    connect(&connection, &HostConnection::attemptFailed, this,
            [&] { failedAt << clock.elapsed(); });
    clock.start();
    connection.open();
    // Refused at once on loopback, then after 250, 500 and 1000 ms, and
    // every 1000 ms from there.
    QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 5, 6000);
    QCOMPARE(connection.state(), HostConnection::Connecting);
    // The waits double from the first delay and stay at the maximum: the fourth would be 2000 ms
    // without the cap.
    const qint64 delays[] = {HostConnection::FirstRetryDelay, 2 * HostConnection::FirstRetryDelay,
                             HostConnection::MaxRetryDelay, HostConnection::MaxRetryDelay};
    for (int i = 0; i < 4; ++i) {
        const qint64 gap = failedAt.at(i + 1) - failedAt.at(i);
        // Qt's coarse timers may fire up to 5 % early; the clock reads late.
        QVERIFY2(gap >= delays[i] * 90 / 100 && gap < delays[i] + 500,
                 qPrintable(QStringLiteral("retry %1 after %2 ms").arg(i + 1).arg(gap)));
    }

    // A connection resets the back-off: once it is lost, the first retry
    // comes after the first delay again.
    QTcpServer late;
    QVERIFY(late.listen(QHostAddress::LocalHost, port));
    QSignalSpy up(&connection, &HostConnection::connected);
    // The wait before the next attempt is at most the maximum delay of 1000 ms.
    QVERIFY(up.wait(3000));
    // The client may learn of the connection before the server object has taken it in, so the
    // server gets time to do so.
    QVERIFY(late.hasPendingConnections() || late.waitForNewConnection(1000));
    // The port has to be closed before the loss is noticed, so that the next attempt is refused
    // and raises attemptFailed.
    late.close();
    qint64 lostAt = -1;
    // Notes only the first change to Connecting, which is the moment of the loss and the start of
    // the delay to be measured.
    connect(&connection, &HostConnection::stateChanged, this, [&](HostConnection::State now) {
        if (now == HostConnection::Connecting && lostAt < 0)
            lostAt = clock.elapsed();
    });
    failed.clear();
    failedAt.clear();
    delete late.nextPendingConnection();
    QVERIFY(failed.wait(3000));
    QVERIFY(lostAt >= 0);
    const qint64 gap = failedAt.at(0) - lostAt;
    // Accepts 225 up to just under 500 ms. A back-off that had not been reset would wait 1000 ms
    // and fail this.
    QVERIFY2(gap >= HostConnection::FirstRetryDelay * 90 / 100
                 && gap < 2 * HostConnection::FirstRetryDelay,
             qPrintable(QStringLiteral("first retry after %1 ms").arg(gap)));
}

void tst_HostProtocol::connectsOnceHostAppears()
{
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();

    ModuleBaseAppVRK module(QStringLiteral("TestModule"), QStringLiteral("127.0.0.1"),
                            QString::number(port));
    QSignalSpy state(&module, &ModuleBaseAppVRK::hostStateChanged);
    module.tryConnect();
    QCOMPARE(module.hostState(), ModuleBaseAppVRK::HostConnecting);

    QTcpServer late;
    QVERIFY(late.listen(QHostAddress::LocalHost, port));
    QTRY_COMPARE_WITH_TIMEOUT(module.hostState(), ModuleBaseAppVRK::HostConnected, 3000);
    QVERIFY(late.hasPendingConnections());
    // Failed attempts while the host was away changed nothing to report.
    QCOMPARE(state.count(), 2);
}

void tst_HostProtocol::oversizedPacketReopensConnection()
{
    FakeHost host;
    ModuleBaseAppVRK module(QStringLiteral("TestModule"), QStringLiteral("127.0.0.1"), host.port());
    module.tryConnect();
    QVERIFY(host.waitFor(Hello));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("above 65536")));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("cannot be resynch")));
    // A length of 65537 with just three bytes behind it. The module cannot tell where the next
    // frame would begin, so it reports the error and gives up the whole connection.
    host.send(hex("01 00 01 00 12 00 00"));
    VRKPacket error;
    QVERIFY(host.waitFor(Error, &error));
    PayloadReader in(error.payload);
    // The request inside is never read, so there is no tag to return.
    QCOMPARE(in.u32(), 0u);
    QCOMPARE(in.u16(), quint16(PacketTooLarge));
    QTRY_COMPARE(host.connections, 2);
    QVERIFY(host.waitFor(Hello));
    // The new connection starts with an empty reader: a remainder of the broken stream would spoil
    // this Ping.
    host.send(tagOnly(Ping, 5));
    QVERIFY(host.waitFor(Ok));
}

// The ways a connection can end: the first two start at the host, the others at the module. The
// metatype declaration below is what lets the type be a data column.
enum class ConnectionEnd { HostCloses, HostResets, TooLargePacket, HostDoesNotRead, Reconnect };
Q_DECLARE_METATYPE(ConnectionEnd)

void tst_HostProtocol::hostLostOnceWhateverEndsTheConnection_data()
{
    QTest::addColumn<ConnectionEnd>("end");
    QTest::newRow("the host closes") << ConnectionEnd::HostCloses;
    QTest::newRow("the host resets") << ConnectionEnd::HostResets;
    QTest::newRow("the module drops a stream it cannot cut") << ConnectionEnd::TooLargePacket;
    QTest::newRow("the module drops a host that does not read") << ConnectionEnd::HostDoesNotRead;
    QTest::newRow("the module is asked to connect again") << ConnectionEnd::Reconnect;
}

// Whoever ends the connection, the module hears it once, no longer connected
// then; attempts that fail while the host is away tell nothing more.
void tst_HostProtocol::hostLostOnceWhateverEndsTheConnection()
{
    QFETCH(ConnectionEnd, end);

    FakeHost host;
    ModuleBaseAppVRK module(QStringLiteral("TestModule"), QStringLiteral("127.0.0.1"), host.port());
    // Starts as true, so the check at the end also fails if the signal never ran the lambda. The
    // value has to be taken inside the signal, since that is when the module must already count as
    // disconnected.
    bool activeWhenLost = true;
    connect(&module, &ModuleBaseAppVRK::hostLost, this,
            [&] { activeWhenLost = module.isActive(); });
    QSignalSpy lost(&module, &ModuleBaseAppVRK::hostLost);
    module.tryConnect();
    QVERIFY(host.waitFor(Hello));
    QCOMPARE(lost.count(), 0);
    // The connection up stays; attempts from now on fail.
    host.server.close();

    switch (end) {
    case ConnectionEnd::HostCloses:
        // An orderly close: the module sees the end of the stream, not an error.
        host.peer->disconnectFromHost();
        break;
    case ConnectionEnd::HostResets: {
        // No linger time: the close is a reset.
        const linger now = {1, 0};
        QCOMPARE(::setsockopt(int(host.peer->socketDescriptor()), SOL_SOCKET, SO_LINGER, &now,
                              sizeof now),
                 0);
        host.peer->abort();
        break;
    }
    case ConnectionEnd::TooLargePacket:
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("above 65536")));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("cannot be resynch")));
        host.send(hex("01 00 01 00 12 00 00"));
        break;
    case ConnectionEnd::HostDoesNotRead: {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("does not read")));
        host.peer->disconnect(); // reads nothing from here on
        // Below the packet limit of 65536, so it is the amount waiting and not the size of one
        // packet that ends the connection. Up to 2000 of them make about 120 MB, and the loop
        // stops as soon as the loss is reported.
        const VRKPacket big{Event, QByteArray(60000, 'x')};
        // The kernel's buffers take a few MiB before the module's own limit.
        for (int i = 0; i < 2000 && lost.isEmpty(); ++i)
            module.sendPacket(big);
        break;
    }
    case ConnectionEnd::Reconnect:
        // Asking again while connected gives up the present connection, which is a loss like the
        // others.
        module.tryConnect();
        break;
    }
    // The signal may already have come inside the switch, as in the sending loop. wait() would not
    // see that one and would run into its limit, so the count is checked first.
    QVERIFY(lost.count() == 1 || lost.wait(5000));
    QVERIFY(!activeWhenLost);

    // Nobody listens any more: failed attempts are no loss.
    QTest::qWait(800); // attempts at once, after 250 and after 500 ms
    // The module keeps trying by itself, and the refused attempts must not be reported as further
    // losses.
    QCOMPARE(module.hostState(), ModuleBaseAppVRK::HostConnecting);
    QCOMPARE(lost.count(), 1);
}

// Provides the application object that sockets and timers need. The moc output is included below
// because Gauge and the test class declare Q_OBJECT in a source file, not in a header.
QTEST_MAIN(tst_HostProtocol)
#include "tst_hostprotocol.moc"
