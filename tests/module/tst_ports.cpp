// The EV3 module against the real simulator, serving at a brick's pace, and
// a host on the module's fixed port that speaks the host protocol byte for
// byte: what the brick sees on its ports reaches component 0's `ports` and
// the sensors' warnings, and a sensor never hands the host a reading of the
// port it read before.

#include "Ev3Sensor.h"
#include "ev3.h"
#include "ev3legomodule.h"
#include "hostprotocol.h"
#include "simprocess.h"
#include "zuvaluebytes.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

namespace {

// A host as the protocol's document describes it, in the test's thread: the
// module connects to it, and everything the module sends is kept in order.
class RawHost
{
public:
    bool listen() { return m_server.listen(QHostAddress::LocalHost, 8080); }

    bool accept()
    {
        if (!QTest::qWaitFor([this] { return m_server.hasPendingConnections(); }, 10000))
            return false;
        m_peer = m_server.nextPendingConnection();
        // Hello and component 0 come first.
        return waitFor([](const VRKPacket &p) { return p.type == HostProtocol::Component; }) >= 0;
    }

    // Reads what has come; the packets in order, kept.
    void pump()
    {
        m_reader.append(m_peer->readAll());
        VRKPacket packet;
        while (m_reader.next(packet) == HostProtocol::PacketReader::Packet)
            m_packets.append(packet);
    }

    // The index of the first packet from index from on that matches, or -1
    // after timeoutMs.
    template<typename Match>
    int waitFor(Match match, int from = 0, int timeoutMs = 10000)
    {
        int found = -1;
        (void)QTest::qWaitFor(
            [&] {
                pump();
                for (int i = from; i < m_packets.size() && found < 0; ++i) {
                    if (match(m_packets.at(i)))
                        found = i;
                }
                return found >= 0;
            },
            timeoutMs);
        return found;
    }

    // Sends a request and waits for the answer with its tag.
    VRKPacket request(quint8 type, const QByteArray &body)
    {
        const quint32 tag = ++m_tag;
        QByteArray payload;
        HostProtocol::PayloadWriter(payload).u32(tag);
        payload += body;
        const int from = m_packets.size();
        m_peer->write(HostProtocol::frame({type, payload}));
        const int at = waitFor(
            [tag](const VRKPacket &p) {
                return quint8(p.type) >= 0x80
                    && HostProtocol::PayloadReader(p.payload).u32() == tag;
            },
            from);
        return at < 0 ? VRKPacket{0, {}} : m_packets.at(at);
    }

    quint16 create(quint32 classId, const QString &name)
    {
        QByteArray body;
        HostProtocol::PayloadWriter(body).u32(classId).bytes(name.toUtf8());
        const VRKPacket created = request(HostProtocol::Create, body);
        if (created.type != HostProtocol::Created)
            return 0;
        HostProtocol::PayloadReader in(created.payload);
        in.u32();
        return in.u16();
    }

    bool write(quint16 id, const QString &object, const QByteArray &value)
    {
        QByteArray body;
        HostProtocol::PayloadWriter(body).u16(id).u32(ObjectBase::Value).name(object).bytes(value);
        return request(HostProtocol::Write, body).type == HostProtocol::Ok;
    }

    // The value bytes a Read answers, or a null array.
    QByteArray read(quint16 id, const QString &object)
    {
        QByteArray body;
        HostProtocol::PayloadWriter(body).u16(id).u32(ObjectBase::Value).name(object);
        const VRKPacket value = request(HostProtocol::Read, body);
        if (value.type != HostProtocol::Value)
            return QByteArray();
        HostProtocol::PayloadReader in(value.payload);
        in.u32();
        in.u16();
        in.u32();
        in.u8();
        in.rawName();
        return in.rest();
    }

    struct Event
    {
        int at; // its place among the packets
        QByteArray value;
    };
    // The events of one object, from packet index from on.
    QList<Event> events(quint16 id, const QString &object, int from = 0) const
    {
        QList<Event> found;
        for (int i = from; i < m_packets.size(); ++i) {
            if (m_packets.at(i).type != HostProtocol::Event)
                continue;
            HostProtocol::PayloadReader in(m_packets.at(i).payload);
            const quint16 component = in.u16();
            const QLatin1String name = in.rawName();
            if (component == id && name == object)
                found.append({i, in.rest()});
        }
        return found;
    }

    int count() const { return m_packets.size(); }

private:
    QTcpServer m_server;
    QTcpSocket *m_peer = nullptr;
    HostProtocol::PacketReader m_reader;
    QList<VRKPacket> m_packets;
    quint32 m_tag = 0;
};

quint32 distanceClass()
{
    return ComponentBase::classIdFor(Ev3SensorDistance::staticMetaObject);
}

QString text(Ev3LegoModule &module, const char *object)
{
    QByteArray bytes;
    module.readObject(0, QLatin1String(object), bytes);
    return QString::fromUtf8(bytes);
}

const char *const emptyBrick = "1 none\n2 none\n3 none\n4 none\n"
                               "A large motor\nB large motor\nC large motor\nD large motor";

} // namespace

class tst_Ports : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void portsFollowThePlugs();
    void noReadingFromAnotherPort_data();
    void noReadingFromAnotherPort();
    void firstReadingIsAlwaysTold();

private:
    bool startSim(const QStringList &lines);
    // Waits until the host has an event of the object with that value, from
    // packet index from on.
    bool waitForEvent(quint16 id, const QString &object, const QByteArray &value, int from,
                      int timeoutMs);

    SimProcess *m_sim = nullptr;
    Ev3LegoModule *m_module = nullptr;
    Ev3 *m_link = nullptr;
    RawHost *m_host = nullptr;
};

void tst_Ports::init()
{
    m_host = new RawHost;
    QVERIFY(m_host->listen());
    m_module = new Ev3LegoModule;
    m_link = m_module->link();
    m_module->tryConnect();
    QVERIFY(m_host->accept());
}

void tst_Ports::cleanup()
{
    delete m_module; // and its link
    m_module = nullptr;
    m_link = nullptr;
    delete m_host;
    m_host = nullptr;
    if (m_sim)
        m_sim->stop();
    delete m_sim;
    m_sim = nullptr;
}

// A brick over WiFi: 3 to 7 ms a frame.
bool tst_Ports::startSim(const QStringList &lines)
{
    m_sim = new SimProcess;
    if (!m_sim->start({QStringLiteral("--beacon-to"), QStringLiteral("127.0.0.1"),
                       QStringLiteral("--beacon-interval"), QStringLiteral("200"),
                       QStringLiteral("--service"), QStringLiteral("5:2")}))
        return false;
    for (const QString &line : lines) {
        if (!m_sim->control(line).value(QStringLiteral("ok")).toBool())
            return false;
    }
    return true;
}

bool tst_Ports::waitForEvent(quint16 id, const QString &object, const QByteArray &value, int from,
                             int timeoutMs)
{
    return m_host->waitFor(
               [&](const VRKPacket &) {
                   for (const RawHost::Event &event : m_host->events(id, object, from)) {
                       if (event.value == value)
                           return true;
                   }
                   return false;
               },
               from, timeoutMs)
        >= 0;
}

void tst_Ports::portsFollowThePlugs()
{
    QVERIFY(startSim({QStringLiteral("sensor 1 1 touch")}));
    const quint16 front = m_host->create(distanceClass(), QStringLiteral("front"));
    QVERIFY(front);
    QVERIFY(m_host->write(front, QStringLiteral("port"), zuValueBytes(qint32(4))));
    auto *sensor = qobject_cast<Ev3Sensor *>(m_module->component(front));
    QVERIFY(sensor);

    // Read when the link connects.
    const QString atStart = QString::fromLatin1(emptyBrick)
                                .replace(QStringLiteral("1 none"), QStringLiteral("1 touch"));
    QVERIFY(waitForEvent(0, QStringLiteral("ports"), atStart.toUtf8(), 0, 10000));
    QCOMPARE(text(*m_module, "ports"), atStart);
    QCOMPARE(
        sensor->warning(),
        QStringLiteral("distance sensor 'front' reads port 4, where the brick sees no sensor"));

    // Plugged in and out while it runs: ports follows within a few seconds.
    struct Step
    {
        const char *line;
        const char *ports;
        const char *warning;
    };
    const Step steps[] = {
        {"plug 4 ultrasonic",
         "1 touch\n2 none\n3 none\n4 ultrasonic\n"
         "A large motor\nB large motor\nC large motor\nD large motor",
         ""},
        {"plug B medium",
         "1 touch\n2 none\n3 none\n4 ultrasonic\n"
         "A large motor\nB medium motor\nC large motor\nD large motor",
         ""},
        {"unplug 4",
         "1 touch\n2 none\n3 none\n4 none\n"
         "A large motor\nB medium motor\nC large motor\nD large motor",
         "distance sensor 'front' reads port 4, where the brick sees no sensor"},
        {"plug 4 ir",
         "1 touch\n2 none\n3 none\n4 infrared\n"
         "A large motor\nB medium motor\nC large motor\nD large motor",
         "distance sensor 'front' reads port 4, where the brick sees an infrared sensor"},
    };
    for (const Step &step : steps) {
        const int from = m_host->count();
        QVERIFY(m_sim->control(QLatin1String(step.line)).value(QStringLiteral("ok")).toBool());
        const QString ports = QLatin1String(step.ports);
        // The host hears of it as an event of component 0.
        QVERIFY2(waitForEvent(0, QStringLiteral("ports"), ports.toUtf8(), from,
                              3 * Ev3::PortsInterval + 5000),
                 step.line);
        QCOMPARE(text(*m_module, "ports"), ports);
        QCOMPARE(sensor->warning(), QLatin1String(step.warning));
    }

    // Without a brick nothing is known of its ports.
    const int from = m_host->count();
    QVERIFY(m_sim->control(QStringLiteral("drop")).value(QStringLiteral("ok")).toBool());
    QVERIFY(waitForEvent(0, QStringLiteral("ports"), QByteArray(), from, 10000));
}

void tst_Ports::noReadingFromAnotherPort_data()
{
    QTest::addColumn<int>("sensors");
    QTest::addColumn<bool>("holdReply");

    // The brick holds its replies back, and the port is written once the
    // read of port 1 has been executed: its reply comes after the write, as
    // it did five times in five at a brick's pace.
    QTest::newRow("port 1's reply after the write") << 1 << true;
    // As a host does it: the port written right after the sensor is
    // created, at the brick's pace, five sensors one after another.
    QTest::newRow("at the brick's pace") << 5 << false;
}

void tst_Ports::noReadingFromAnotherPort()
{
    QFETCH(int, sensors);
    QFETCH(bool, holdReply);

    QVERIFY(
        startSim({QStringLiteral("sensor 1 1 touch"), QStringLiteral("sensor 4 30 ultrasonic")}));
    // The brick is up before the sensors come, so that each reads at once.
    const quint16 motor = m_host->create(m_module->prototypeIds.first(), QString());
    QVERIFY(motor);
    QTRY_COMPARE_WITH_TIMEOUT(m_link->connectionState(), Ev3::Connected, 10000);
    if (holdReply)
        QVERIFY(m_sim->control(QStringLiteral("delay 400")).value(QStringLiteral("ok")).toBool());

    const QByteArray portOne = zuValueBytes(1.0f);
    const QByteArray portFour = zuValueBytes(30.0f);
    for (int i = 0; i < sensors; ++i) {
        const int created = m_host->count();
        const quint16 id = m_host->create(distanceClass(), QStringLiteral("front%1").arg(i));
        QVERIFY(id);
        if (holdReply) {
            const QJsonObject read = m_sim->waitFor([id](const QJsonObject &e) {
                return e.value(QLatin1String("event")) == QLatin1String("command")
                    && e.value(QLatin1String("counter")).toInt() == id
                    && e.value(QLatin1String("sub")) == QLatin1String("READY_SI");
            });
            QCOMPARE(read.value(QLatin1String("port")).toInt(), 0);
        }
        QVERIFY(m_host->write(id, QStringLiteral("port"), zuValueBytes(qint32(4))));
        const int written = m_host->count();

        // Until port 4's reading comes, every read gives the first value.
        QElapsedTimer clock;
        clock.start();
        while (m_host->events(id, QStringLiteral("distance"), written).isEmpty()
               && clock.elapsed() < 10000) {
            const QByteArray value = m_host->read(id, QStringLiteral("distance"));
            QVERIFY2(value != portOne, "a read gave port 1's value");
            QVERIFY(value == zuValueBytes(0.0f) || value == portFour);
        }
        const QList<RawHost::Event> after = m_host->events(id, QStringLiteral("distance"), written);
        QVERIFY2(!after.isEmpty(), "port 4's reading never came");
        QCOMPARE(after.first().value.toHex(' '), portFour.toHex(' '));
        QCOMPARE(m_host->read(id, QStringLiteral("distance")).toHex(' '), portFour.toHex(' '));
        // Port 1's value was never told after the write; with the reply
        // held back it was never told at all.
        for (const RawHost::Event &event : m_host->events(id, QStringLiteral("distance"), written))
            QVERIFY2(event.value != portOne, "an event gave port 1's value");
        if (holdReply) {
            for (const RawHost::Event &event :
                 m_host->events(id, QStringLiteral("distance"), created))
                QVERIFY2(event.value != portOne, "port 1's late reply was taken");
        }
    }
}

void tst_Ports::firstReadingIsAlwaysTold()
{
    // Ports 2 and 3 read 0, the value the host is told at the creation: the
    // first reading of each is still told, so that the host knows 0 from
    // nothing read.
    QVERIFY(startSim(
        {QStringLiteral("sensor 2 0 ultrasonic"), QStringLiteral("sensor 3 0 ultrasonic")}));
    const quint16 id = m_host->create(distanceClass(), QStringLiteral("front"));
    QVERIFY(id);
    QVERIFY(m_host->write(id, QStringLiteral("timeout"), zuValueBytes(qint32(100))));
    QVERIFY(m_host->write(id, QStringLiteral("port"), zuValueBytes(qint32(2))));
    const int written = m_host->count();
    QVERIFY(waitForEvent(id, QStringLiteral("distance"), zuValueBytes(0.0f), written, 15000));
    QCOMPARE(m_host->events(id, QStringLiteral("distance"), written).size(), 1);

    // Another port that reads 0 as well: told again, once.
    const int moved = m_host->count();
    QVERIFY(m_host->write(id, QStringLiteral("port"), zuValueBytes(qint32(3))));
    QVERIFY(waitForEvent(id, QStringLiteral("distance"), zuValueBytes(0.0f), moved, 5000));
    // Then no more, the value staying as it is: three more readings of port
    // 3 come and go, with their events (none) before the next read's.
    for (int read = 0; read < 3; ++read) {
        QVERIFY(!m_sim
                     ->waitFor([id](const QJsonObject &e) {
                         return e.value(QLatin1String("event")) == QLatin1String("reply")
                             && e.value(QLatin1String("counter")).toInt() == id;
                     })
                     .isEmpty());
    }
    QVERIFY(!m_host->read(id, QStringLiteral("timeout")).isNull()); // a round trip
    QTest::qWait(200); // what the last reply raised
    m_host->pump();
    QCOMPARE(m_host->events(id, QStringLiteral("distance"), moved).size(), 1);
}

QTEST_MAIN(tst_Ports)
#include "tst_ports.moc"
