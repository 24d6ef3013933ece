#include "Ev3Sensor.h"
#include "brickconnection.h"
#include "componenthost.h"

#include <QSignalSpy>
#include <QtEndian>
#include <QtTest>

#include <cstring>
#include <memory>

namespace {

std::unique_ptr<Ev3Sensor> makeSensor(int kind)
{
    switch (kind) {
    case Ev3Sensor::SensorDistance:
        return std::make_unique<Ev3SensorDistance>();
    case Ev3Sensor::SensorColor:
        return std::make_unique<Ev3SensorColor>();
    case Ev3Sensor::SensorButton:
        return std::make_unique<Ev3SensorButton>();
    case Ev3Sensor::SensorClickCounter:
        return std::make_unique<Ev3SensorClickCounter>();
    default:
        return std::make_unique<Ev3SensorRemote>();
    }
}

// The read request as the brick receives it.
QByteArray request(quint16 counter, int inputPort, int mode)
{
    QByteArray bytes = QByteArray::fromHex("0D 00 00 00 00 04 00 99 1D 00 00 00 00 01 60");
    bytes[2] = char(counter & 0xFF);
    bytes[3] = char(counter >> 8);
    bytes[10] = char(inputPort - 1);
    bytes[12] = char(mode);
    return bytes;
}

void setPort(Ev3Sensor &sensor, int value)
{
    *sensor.port.valuePointer = value;
    sensor.objectChangeEvent(QStringLiteral("port"));
}

// The brick's answer to a sensor read: the value as a float.
QByteArray readReply(quint16 counter, float value)
{
    QByteArray bytes = QByteArray::fromHex("07 00 00 00 02 00 00 00 00");
    qToLittleEndian<quint16>(counter, bytes.data() + 2);
    quint32 bits;
    std::memcpy(&bits, &value, sizeof bits);
    qToLittleEndian<quint32>(bits, bytes.data() + 5);
    return bytes;
}

// What the sensors say about their ports, from the log (info and warnings).
class PortLog
{
public:
    PortLog()
    {
        s_current = this;
        m_previous = qInstallMessageHandler(&PortLog::handler);
    }
    ~PortLog()
    {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }
    QStringList lines() const { return m_lines; }

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (s_current && message.contains(QLatin1String(" reads port ")))
            s_current->m_lines << message;
        if (s_current && s_current->m_previous)
            s_current->m_previous(type, context, message);
    }

    static PortLog *s_current;
    QtMessageHandler m_previous = nullptr;
    QStringList m_lines;
};
PortLog *PortLog::s_current = nullptr;

// Input ports 1-4, then output ports A-D, as GET_TYPEMODE numbers them.
QVector<int> ports(int p1, int p2, int p3, int p4)
{
    return {p1, p2, p3, p4, 7, 7, 7, 7};
}

} // namespace

class tst_Sensor : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void requestBytes_data();
    void requestBytes();
    void pollingThroughTheHost();
    void portOutsideTheRange_data();
    void portOutsideTheRange();
    void validPortResumesPolling();
    void nothingSentBeforeConnected();
    void nothingSentAfterTheLinkDropped();
    void pollsOnlyWhileConnected_data();
    void pollsOnlyWhileConnected();
    void timeoutCountsFromTheLastRead();
    void replyForTheOldPortIsDropped();
    void portKindIsChecked();
};

void tst_Sensor::requestBytes_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("counter");
    QTest::addColumn<QByteArray>("expected");

    // Mode by kind: distance 0, colour 2, button 0, press counter 1, remote 3.
    QTest::newRow("colour on port 3")
        << int(Ev3Sensor::SensorColor) << 3 << 7
        << QByteArray::fromHex("0D 00 07 00 00 04 00 99 1D 00 02 00 02 01 60");
    QTest::newRow("distance on port 1")
        << int(Ev3Sensor::SensorDistance) << 1 << 1 << request(1, 1, 0);
    QTest::newRow("button on port 2") << int(Ev3Sensor::SensorButton) << 2 << 2 << request(2, 2, 0);
    QTest::newRow("counter on port 4")
        << int(Ev3Sensor::SensorClickCounter) << 4 << 3 << request(3, 4, 1);
    QTest::newRow("remote on port 1") << int(Ev3Sensor::SensorRemote) << 1 << 4 << request(4, 1, 3);
    QTest::newRow("counter little-endian")
        << int(Ev3Sensor::SensorRemote) << 4 << 0xBEEF
        << QByteArray::fromHex("0D 00 EF BE 00 04 00 99 1D 00 03 00 03 01 60");
}

void tst_Sensor::requestBytes()
{
    QFETCH(int, kind);
    QFETCH(int, port);
    QFETCH(int, counter);
    QFETCH(QByteArray, expected);

    BrickConnection link;
    QVERIFY2(link.connect(), link.failure().constData());
    link.brick.setAnswerReads(true);
    auto sensor = makeSensor(kind);
    sensor->ev3 = &link.ev3;
    sensor->componentId = quint16(counter);
    setPort(*sensor, port);
    sensor->readSensor();
    QCOMPARE(link.takeReceived().toHex(' '), expected.toHex(' '));

    // Each request is built afresh from the current values, once the last
    // one is answered.
    QTRY_VERIFY(!sensor->isReadPending());
    sensor->componentId = 9;
    setPort(*sensor, 1);
    sensor->readSensor();
    QCOMPARE(link.takeReceived().toHex(' '), request(9, 1, sensor->mode()).toHex(' '));
}

void tst_Sensor::pollingThroughTheHost()
{
    BrickConnection link;
    QVERIFY2(link.connect(), link.failure().constData());
    link.brick.setAnswerReads(true);
    ComponentHost host(&link.ev3);
    Ev3Sensor *distance = host.create<Ev3SensorDistance>();
    QVERIFY(distance);
    QVERIFY(host.writeInt(distance, QStringLiteral("port"), 2));

    // With the initial timeout of 0 the sensor asks again as soon as it has
    // its answer.
    const QByteArray expected = request(distance->componentId, 2, 0);
    QTRY_VERIFY(link.brick.received().size() >= 3 * expected.size());
    QVERIFY(host.destroy(distance));
    const QByteArray sent = link.takeReceived();
    QCOMPARE(sent.size() % expected.size(), 0);
    for (int at = 0; at < sent.size(); at += expected.size())
        QCOMPARE(sent.mid(at, expected.size()).toHex(' '), expected.toHex(' '));
    // Destroyed: no more requests.
    QCOMPARE(link.takeReceived(), QByteArray());

    // A colour sensor created second polls with its own counter and mode.
    Ev3Sensor *color = host.create<Ev3SensorColor>();
    QVERIFY(color);
    QVERIFY(color->componentId != 0);
    const QByteArray colorRequest = request(color->componentId, 1, 2);
    QTRY_VERIFY(link.brick.received().size() >= colorRequest.size());
    QCOMPARE(link.brick.received().left(colorRequest.size()).toHex(' '), colorRequest.toHex(' '));
}

void tst_Sensor::portOutsideTheRange_data()
{
    QTest::addColumn<int>("port");
    QTest::newRow("0") << 0;
    QTest::newRow("5") << 5;
    QTest::newRow("-1") << -1;
    QTest::newRow("257") << 257;
}

void tst_Sensor::portOutsideTheRange()
{
    QFETCH(int, port);

    BrickConnection link;
    QVERIFY2(link.connect(), link.failure().constData());
    // The link without its notices: the test asks for each read itself.
    ComponentHost host(&link.ev3, ComponentHost::ByTest);
    Ev3Sensor *sensor = host.create<Ev3SensorButton>();
    QVERIFY(sensor);
    sensor->ev3 = &link.ev3;
    QVERIFY(host.writeInt(sensor, QStringLiteral("timeout"), -1));

    QVERIFY(host.writeInt(sensor, QStringLiteral("port"), port));
    sensor->readSensor();
    QCOMPARE(link.takeReceived(), QByteArray());
    // The host still reads what it wrote.
    QCOMPARE(host.read(sensor, QStringLiteral("port")), intBytes(port));

    QVERIFY(host.writeInt(sensor, QStringLiteral("port"), 4));
    sensor->readSensor();
    QCOMPARE(link.takeReceived(), request(sensor->componentId, 4, 0));
}

void tst_Sensor::validPortResumesPolling()
{
    // Polling as often as the brick answers: nothing is in flight while the
    // port is invalid, so the valid port itself must start the next read.
    BrickConnection link;
    QVERIFY2(link.connect(), link.failure().constData());
    link.brick.setAnswerReads(true);
    Ev3SensorDistance sensor;
    sensor.componentId = 6;
    sensor.ev3 = &link.ev3;
    setPort(sensor, 0);
    sensor.onCreate();
    QCOMPARE(link.takeReceived(), QByteArray());
    setPort(sensor, 2);
    QTRY_VERIFY(link.brick.received().size() >= 3 * request(6, 2, 0).size());
    sensor.onDestroy();
}

void tst_Sensor::nothingSentBeforeConnected()
{
    BrickConnection link;
    QVERIFY(link.brick.start());
    Ev3SensorRemote sensor;
    sensor.componentId = 5;
    sensor.ev3 = &link.ev3;
    sensor.onCreate();
    QSignalSpy ticks(sensor.timer(), &QTimer::timeout);

    // A request written before Connected would reach the brick ahead of the
    // unlock request. All through the search, the TCP connect and the unlock
    // the sensor does not even tick; its polling starts with Connected.
    QVERIFY(!sensor.timer()->isActive());
    QVERIFY(!sensor.isLive());
    QVERIFY2(link.connect(), link.failure().constData());
    QVERIFY(sensor.isLive());
    QVERIFY2(link.brick.unlockRequest().startsWith("GET /target?sn="),
             link.brick.unlockRequest().toHex(' '));
    QTRY_VERIFY(!link.brick.received().isEmpty());
    // As often as possible is as often as the brick answers: while the read
    // is in flight no timer wakes the event loop.
    QVERIFY(sensor.isReadPending());
    QVERIFY(!sensor.timer()->isActive());
    QCOMPARE(ticks.count(), 0);
    sensor.onDestroy();
    const QByteArray sent = link.takeReceived();
    const QByteArray expected = request(5, 1, 3);
    QCOMPARE(sent.size() % expected.size(), 0);
    QCOMPARE(sent.left(expected.size()).toHex(' '), expected.toHex(' '));
}

void tst_Sensor::nothingSentAfterTheLinkDropped()
{
    BrickConnection link;
    QVERIFY2(link.connect(), link.failure().constData());
    Ev3SensorDistance sensor;
    sensor.ev3 = &link.ev3;
    sensor.componentId = 3;
    sensor.onCreate();
    QTRY_VERIFY(!link.brick.received().isEmpty());
    QVERIFY(link.drop());

    // Nothing the sensor could ask while the link is down may reach the new
    // connection, which starts with the unlock request: it does not poll then.
    // The read in flight at the drop is given up.
    QVERIFY(!sensor.timer()->isActive());
    QVERIFY(!sensor.isReadPending());
    QVERIFY(!sensor.isLive());
    QVERIFY2(link.connect(), link.failure().constData());
    QVERIFY(link.brick.unlockRequest().startsWith("GET /target?sn="));
    // Up again: it asks again at once, although its last read was never
    // answered.
    QVERIFY(sensor.isLive());
    QVERIFY(sensor.isReadPending());
    QTRY_VERIFY(!link.brick.received().isEmpty());
    sensor.onDestroy();
    const QByteArray sent = link.takeReceived();
    const QByteArray expected = request(3, 1, 0);
    QCOMPARE(sent.size() % expected.size(), 0);
}

void tst_Sensor::pollsOnlyWhileConnected_data()
{
    QTest::addColumn<int>("timeout");
    QTest::addColumn<bool>("linkFirst"); // the link attached before onCreate()
    QTest::newRow("as often as possible, link first") << 0 << true;
    QTest::newRow("every 50 ms, link first") << 50 << true;
    QTest::newRow("as often as possible, link later") << 0 << false;
    QTest::newRow("every 50 ms, link later") << 50 << false;
}

void tst_Sensor::pollsOnlyWhileConnected()
{
    QFETCH(int, timeout);
    QFETCH(bool, linkFirst);

    // A sensor without a brick must not wake the host's event loop.
    BrickConnection link;
    QVERIFY(link.brick.start());
    link.brick.setAnswerReads(true);
    ComponentHost host(&link.ev3, linkFirst ? ComponentHost::OnCreation : ComponentHost::ByTest);
    Ev3Sensor *sensor = host.create<Ev3SensorDistance>();
    QVERIFY(sensor);
    QVERIFY(host.writeInt(sensor, QStringLiteral("timeout"), timeout));
    if (!linkFirst)
        host.attach(sensor);
    QSignalSpy ticks(sensor->timer(), &QTimer::timeout);
    QVERIFY(!sensor->timer()->isActive());
    QVERIFY(!sensor->isLive());

    QVERIFY2(link.connect(), link.failure().constData());
    QCOMPARE(sensor->timer()->interval(), timeout);
    const int size = request(sensor->componentId, 1, 0).size();
    QTRY_VERIFY(link.brick.received().size() >= 3 * size);
    // The timer keeps the period between two reads; with none there is no
    // timer to wake the loop at all.
    if (timeout == 0)
        QCOMPARE(ticks.count(), 0);
    else
        QVERIFY(ticks.count() >= 2);

    QVERIFY(link.drop());
    QVERIFY(!sensor->timer()->isActive());
    QVERIFY(!sensor->isLive());
    // A new timeout while the link is down is kept for when it is up.
    QVERIFY(host.writeInt(sensor, QStringLiteral("timeout"), timeout + 20));
    QVERIFY(!sensor->timer()->isActive());
    QVERIFY2(link.connect(), link.failure().constData());
    QCOMPARE(sensor->timer()->interval(), timeout + 20);
    QTRY_VERIFY(link.brick.received().size() >= 3 * size);
    QVERIFY(host.destroy(sensor));
}

void tst_Sensor::timeoutCountsFromTheLastRead()
{
    // Writing a period restarts it at once; a negative one stops polling.
    BrickConnection link;
    QVERIFY2(link.connect(), link.failure().constData());
    link.brick.setAnswerReads(true);
    Ev3SensorDistance sensor;
    sensor.componentId = 8;
    sensor.ev3 = &link.ev3;
    *sensor.timeout.valuePointer = 60000;
    sensor.onCreate();
    // The first read goes out at once, in the next pass of the event loop.
    QTRY_VERIFY(!link.brick.received().isEmpty());
    QTRY_VERIFY(!sensor.isReadPending());
    QCOMPARE(link.takeReceived(), request(8, 1, 0));
    QVERIFY(sensor.timer()->isActive());
    QVERIFY(sensor.timer()->remainingTime() > 50000);
    QCOMPARE(link.takeReceived(), QByteArray());

    // 500: the period starts anew from now, not from the read.
    *sensor.timeout.valuePointer = 500;
    sensor.objectChangeEvent(QStringLiteral("timeout"));
    QVERIFY(sensor.timer()->isActive());
    QCOMPARE(sensor.timer()->interval(), 500);
    QVERIFY(sensor.timer()->remainingTime() > 400);
    QSignalSpy ticks(sensor.timer(), &QTimer::timeout);
    QVERIFY(ticks.wait(2000));
    QCOMPARE(link.takeReceived(), request(8, 1, 0));

    // Negative: no more reads, however long.
    QTRY_VERIFY(!sensor.isReadPending());
    *sensor.timeout.valuePointer = -1;
    sensor.objectChangeEvent(QStringLiteral("timeout"));
    QVERIFY(!sensor.timer()->isActive());
    QVERIFY(!ticks.wait(700));
    QCOMPARE(link.takeReceived(), QByteArray());

    // 0 again: reads at the brick's pace.
    *sensor.timeout.valuePointer = 0;
    sensor.objectChangeEvent(QStringLiteral("timeout"));
    QTRY_VERIFY(link.brick.received().size() >= 5 * request(8, 1, 0).size());
    sensor.onDestroy();
}

void tst_Sensor::replyForTheOldPortIsDropped()
{
    // The test answers each read itself, so that the host's write of the
    // port comes between a read and its reply.
    BrickConnection link;
    QVERIFY2(link.connect(), link.failure().constData());
    ComponentHost host(&link.ev3);
    Ev3Sensor *sensor = host.create<Ev3SensorDistance>();
    QVERIFY(sensor);
    const quint16 id = sensor->componentId;
    // The replies reach the sensor as the module routes them.
    connect(&link.ev3, &Ev3::readyRead, sensor, [sensor](ushort counter, float value) {
        if (counter == sensor->componentId)
            Q_EMIT sensor->readyResponse(value);
    });
    QVERIFY(sensor->isAwaitingReading());
    QTRY_VERIFY(sensor->isReadPending());
    QCOMPARE(link.takeReceived().toHex(' '), request(id, 1, 0).toHex(' '));

    QVERIFY(host.writeInt(sensor, QStringLiteral("port"), 4));
    QSignalSpy events(sensor, &ComponentBase::objectEvent);
    link.brick.sendToClient(readReply(id, 1.0f)); // port 1's reading
    // Settled: the next read, of port 4, goes out; port 1's value went nowhere.
    QTRY_VERIFY(link.brick.received().size() >= request(id, 4, 0).size());
    QCOMPARE(link.takeReceived().toHex(' '), request(id, 4, 0).toHex(' '));
    QCOMPARE(sensor->measurement.value(), 0.0f);
    QVERIFY(sensor->isAwaitingReading());
    QCOMPARE(events.count(), 0);

    link.brick.sendToClient(readReply(id, 30.0f));
    QTRY_COMPARE(sensor->measurement.value(), 30.0f);
    QVERIFY(!sensor->isAwaitingReading());
    QVERIFY(sensor->measurement.isEventForced());
    QCOMPARE(events.count(), 1);
    QVERIFY(host.destroy(sensor));
}

void tst_Sensor::portKindIsChecked()
{
    BrickConnection link;
    link.brick.setPortTypes(ports(16, 126, 126, 126)); // a touch sensor on port 1
    link.brick.setAnswerReads(true);
    PortLog log;
    ComponentHost host(&link.ev3);
    host.module.declareComponent(new Ev3SensorDistance);
    auto *sensor = static_cast<Ev3Sensor *>(host.module.createComponent(
        ComponentBase::classIdFor(Ev3SensorDistance::staticMetaObject), QStringLiteral("front")));
    QVERIFY(sensor);
    QVERIFY(host.writeInt(sensor, QStringLiteral("port"), 4));
    QVERIFY2(link.connect(), link.failure().constData());
    const QString nothing
        = QStringLiteral("distance sensor 'front' reads port 4, where the brick sees no sensor");
    QTRY_COMPARE(sensor->warning(), nothing);

    // The brick says the same twice more: said once.
    int reads = link.brick.portsReads();
    QTRY_VERIFY_WITH_TIMEOUT(link.brick.portsReads() >= reads + 2, 3 * Ev3::PortsInterval + 5000);
    QCOMPARE(log.lines(), QStringList{nothing});

    // A colour sensor plugged in there: another finding, said once more.
    link.brick.setPortTypes(ports(16, 126, 126, 29));
    const QString colour = QStringLiteral(
        "distance sensor 'front' reads port 4, where the brick sees a colour sensor");
    QTRY_COMPARE_WITH_TIMEOUT(sensor->warning(), colour, 2 * Ev3::PortsInterval + 5000);
    // The sensor it wants: mended, and said so.
    link.brick.setPortTypes(ports(16, 126, 126, 30));
    QTRY_VERIFY_WITH_TIMEOUT(sensor->warning().isEmpty(), 2 * Ev3::PortsInterval + 5000);
    reads = link.brick.portsReads();
    QTRY_VERIFY_WITH_TIMEOUT(link.brick.portsReads() >= reads + 1, 2 * Ev3::PortsInterval + 5000);
    QCOMPARE(log.lines(),
             (QStringList{nothing, colour,
                          QStringLiteral("distance sensor 'front' reads port 4, where the brick "
                                         "now sees an ultrasonic sensor")}));

    // Moved to the touch sensor's port: the types are known, so at once.
    QVERIFY(host.writeInt(sensor, QStringLiteral("port"), 1));
    const QString touch = QStringLiteral(
        "distance sensor 'front' reads port 1, where the brick sees a touch sensor");
    QCOMPARE(sensor->warning(), touch);
    // Without a brick nothing new is known: the finding stands, and the same
    // finding after the brick is back is not said again.
    QVERIFY(link.drop());
    QCOMPARE(sensor->warning(), touch);
    QVERIFY2(link.connect(), link.failure().constData());
    reads = link.brick.portsReads();
    QTRY_VERIFY(link.brick.portsReads() >= 1);
    QTRY_VERIFY(link.ev3.portType(0) == 16);
    QCOMPARE(sensor->warning(), touch);
    QCOMPARE(log.lines().count(touch), 1);
    QCOMPARE(log.lines().size(), 4);

    // An invalid port reads nothing, and warns of nothing.
    QVERIFY(host.writeInt(sensor, QStringLiteral("port"), 0));
    QCOMPARE(sensor->warning(), QString());
    QVERIFY(host.destroy(sensor));
}

QTEST_GUILESS_MAIN(tst_Sensor)
#include "tst_sensor.moc"
