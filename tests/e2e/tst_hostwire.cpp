// The standalone ev3-module process against a raw host on port 8080: every kind
// of bad packet a host could send is answered (or, for a stream that cannot be
// resynchronised, the connection is reopened), and the module keeps working.

#include "childprocess.h"
#include "hostprotocol.h"
#include "modulebaseappvrk.h"
#include "testbytes.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

using namespace HostProtocol;

namespace {

// Frames the payload with a correct length, so a case built with it is wrong in its type or
// contents, never in its framing.
QByteArray packet(quint8 type, const QByteArray &payload)
{
    return frame(VRKPacket{type, payload});
}

} // namespace

class tst_HostWire : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void badPacketsLeaveModuleAnswering();

private:
    bool acceptModule();
    VRKPacket next(int timeout = 5000);
    VRKPacket nextOfType(quint8 type, int timeout = 5000);
    quint32 classNamed(const QString &name) const;

    // Listens on the fixed port 8080, so nothing else on the machine may hold that port during a
    // run.
    QTcpServer m_host;
    ChildProcess m_module;
    // Replaced by acceptModule() on each new connection and deleted there or in cleanup().
    QTcpSocket *m_peer = nullptr;
    PacketReader m_reader;
    // The JSON of the latest Hello; classNamed() and the "live" count read it, so acceptModule()
    // must have succeeded first.
    QJsonObject m_catalogue;
};

void tst_HostWire::init()
{
    // Listening starts before the module does, so its first attempt to connect finds a host.
    QVERIFY(m_host.listen(QHostAddress::LocalHost, 8080));
    m_module.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_module.start(QStringLiteral(EV3_MODULE_PATH), QStringList());
    QVERIFY(m_module.waitForStarted());
    QVERIFY(acceptModule());
}

void tst_HostWire::cleanup()
{
    m_module.terminate();
    if (!m_module.waitForFinished(5000))
        m_module.kill();
    // After a kill this waits for the process to be gone; if it has already finished, it returns
    // at once.
    m_module.waitForFinished();
    m_host.close();
    delete m_peer;
    m_peer = nullptr;
}

bool tst_HostWire::acceptModule()
{
    // A connection may already be queued, and waiting then would be for a further one.
    if (!m_host.hasPendingConnections() && !m_host.waitForNewConnection(10000))
        return false;
    delete m_peer;
    m_peer = m_host.nextPendingConnection();
    // Bytes left from the old connection would otherwise be parsed as the start of the new stream.
    m_reader.clear();
    const VRKPacket hello = nextOfType(Hello);
    if (hello.payload.size() < 2)
        return false;
    // The JSON follows two leading bytes of the Hello payload.
    m_catalogue = QJsonDocument::fromJson(hello.payload.mid(2)).object();
    return !m_catalogue.isEmpty();
}

// Returns the next whole packet, or type 0 on timeout or without a peer. Packets already buffered
// come out before the clock is checked.
VRKPacket tst_HostWire::next(int timeout)
{
    QElapsedTimer timer;
    timer.start();
    VRKPacket packet;
    while (m_reader.next(packet) != PacketReader::Packet) {
        if (timer.elapsed() > timeout || !m_peer)
            return VRKPacket{0, {}};
        // waitForReadyRead() waits for new data, so bytes that have already arrived are taken
        // first. The 100 ms slices let the loop check its timeout.
        if (m_peer->bytesAvailable() || m_peer->waitForReadyRead(100))
            m_reader.append(m_peer->readAll());
    }
    return packet;
}

// Drops packets of other types on the way, so callers must ask in the order of arrival. The
// timeout applies to each packet, not to the whole search.
VRKPacket tst_HostWire::nextOfType(quint8 type, int timeout)
{
    for (VRKPacket packet = next(timeout); packet.type != 0; packet = next(timeout)) {
        if (packet.type == type)
            return packet;
    }
    return VRKPacket{0, {}};
}

quint32 tst_HostWire::classNamed(const QString &name) const
{
    for (const QJsonValue &entry : m_catalogue.value("components").toArray()) {
        if (entry.toObject().value("name").toString() == name)
            return quint32(entry.toObject().value("classId").toDouble());
    }
    return 0;
}

void tst_HostWire::badPacketsLeaveModuleAnswering()
{
    const quint32 motorClass = classNamed(QStringLiteral("Ev3MotorControl"));
    QVERIFY(motorClass != 0);
    QByteArray create;
    PayloadWriter(create).u32(1).u32(motorClass).bytes("motor");
    m_peer->write(packet(Create, create));
    const VRKPacket created = nextOfType(Created);
    PayloadReader createdIn(created.payload);
    QCOMPARE(createdIn.u32(), 1u);
    const quint16 motor = createdIn.u16();
    QVERIFY(motor != 0);

    // An id of 0 stands for the motor, so this helper cannot address component 0.
    auto write = [motor](quint32 tag, quint32 selector, const QByteArray &name,
                         const QByteArray &value, quint16 id = 0) {
        QByteArray payload;
        PayloadWriter(payload)
            .u32(tag)
            .u16(id ? id : motor)
            .u32(selector)
            .name(QString::fromUtf8(name));
        payload.append(value);
        return packet(Write, payload);
    };
    QByteArray nameTooLong;
    // The length byte promises 200 bytes of name but 7 follow.
    PayloadWriter(nameTooLong).u32(30).u16(motor).u32(0).u8(200).bytes("inValue");

    struct Case
    {
        const char *what;
        QByteArray bytes;
        // The tag the error must echo, or 0 where the packet is too short to hold one.
        quint32 tag;
        ErrorCode code;
    };
    // Tags are little-endian: 0a 00 00 00 comes back as 10. "invalue" differs from the real name
    // in case alone, and the wrong-size value has three bytes where the others send four.
    const QList<Case> cases = {
        {"empty packet", hex("00 00 00 00"), 0, MalformedPacket},
        {"no tag", packet(Ping, hex("01")), 0, MalformedPacket},
        {"unknown type", packet(0x55, hex("0a 00 00 00")), 10, UnknownPacketType},
        {"create truncated", packet(Create, hex("0b 00 00 00 01 02")), 11, MalformedPacket},
        {"unknown class", packet(Create, hex("0c 00 00 00 00 00 00 00")), 12, UnknownClass},
        {"destroy unknown", packet(Destroy, hex("0d 00 00 00 ff ff")), 13, UnknownComponent},
        {"write unknown component", write(14, 0, "inValue", hex("00 00 48 42"), 999), 14,
         UnknownComponent},
        {"write unknown object", write(15, 0, "invalue", hex("00 00 48 42")), 15, UnknownObject},
        {"write bad selector", write(16, 42, "inValue", hex("00 00 48 42")), 16, UnknownSelector},
        {"write wrong size", write(17, 0, "inValue", hex("00 48 42")), 17, WrongValueSize},
        {"read truncated", packet(Read, hex("12 00 00 00 01")), 18, MalformedPacket},
        {"name past the end", packet(Write, nameTooLong), 30, MalformedPacket},
    };
    // All cases share one connection and each waits for its answer, so a module that hung up after
    // one would fail the next.
    for (const Case &c : cases) {
        m_peer->write(c.bytes);
        const VRKPacket answer = nextOfType(Error);
        QVERIFY2(answer.type == Error, c.what);
        PayloadReader in(answer.payload);
        QCOMPARE(in.u32(), c.tag);
        QCOMPARE(in.u16(), quint16(c.code));
        QVERIFY2(!in.rest().isEmpty(), c.what);
    }

    // A valid write and read still work, and the component is unharmed.
    m_peer->write(write(40, 0, "revers", hex("01")));
    PayloadReader ok(nextOfType(Ok).payload);
    QCOMPARE(ok.u32(), 40u);
    QByteArray read;
    PayloadWriter(read).u32(41).u16(motor).u32(0).name(QStringLiteral("revers"));
    m_peer->write(packet(Read, read));
    const VRKPacket value = nextOfType(Value);
    // The reply ends with the name's length 6, the six letters of "revers" and the value 01 just
    // written.
    QVERIFY(value.payload.endsWith(hex("06 72 65 76 65 72 73 01")));

    // A length no stream can recover from: answered, then a fresh connection
    // that lists the motor again.
    m_peer->write(hex("ff ff ff 7f 12"));
    const VRKPacket tooLarge = nextOfType(Error);
    PayloadReader tooLargeIn(tooLarge.payload);
    // Skips the tag, which is not checked here, to reach the error code.
    tooLargeIn.u32();
    QCOMPARE(tooLargeIn.u16(), quint16(PacketTooLarge));
    QVERIFY(acceptModule());
    // The module's own objects (component 0), then the motor.
    QCOMPARE(m_catalogue.value("live").toInt(), 2);
    QCOMPARE(PayloadReader(nextOfType(Component).payload).u16(), quint16(0));
    const VRKPacket listing = nextOfType(Component);
    // The same id as before the reconnect shows that the component outlived the connection.
    QCOMPARE(PayloadReader(listing.payload).u16(), motor);

    QByteArray ping;
    PayloadWriter(ping).u32(50);
    m_peer->write(packet(Ping, ping));
    QCOMPARE(PayloadReader(nextOfType(Ok).payload).u32(), 50u);
    QCOMPARE(m_module.state(), QProcess::Running);
}

QTEST_GUILESS_MAIN(tst_HostWire)
#include "tst_hostwire.moc"
