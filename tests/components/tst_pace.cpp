#include "Ev3Sensor.h"
#include "brickconnection.h"
#include "ev3legomodule.h"
#include "ev3motor.h"
#include "pacedbrick.h"

#include <QSignalSpy>
#include <QtTest>

#include <chrono>
#include <memory>

// The module against a brick that executes one command at a time, as a real
// EV3 does: motor commands must not queue behind sensor reads, and no sensor
// may ask again before its last read is settled.
namespace {

using Clock = PacedBrick::Clock;
using std::chrono::milliseconds;

constexpr quint8 OutputPower = 0xA4;

// The module, its link and the brick; the link goes after the module, which
// keeps it alive on purpose.
struct Rig
{
    explicit Rig(int serviceMs)
        : brick(serviceMs)
        , link(module.link())
    { }

    quint16 create(const QMetaObject &type)
    {
        ComponentBase *component = module.createComponent(ComponentBase::classIdFor(type));
        return component ? component->componentId : 0;
    }
    Ev3LegoComponent *component(quint16 id)
    {
        return qobject_cast<Ev3LegoComponent *>(module.component(id));
    }
    bool write(quint16 id, const char *name, const QByteArray &bytes)
    {
        return module.writeObject(id, QString::fromLatin1(name), bytes);
    }
    bool connected() const { return link->connectionState() == Ev3::Connected; }

    PacedBrick brick;
    Ev3LegoModule module;
    Ev3 *link;
};

// The powers of the motor's power commands, in the order the brick executed
// them, with the time it did.
QList<QPair<int, Clock::time_point>> executedPowers(const PacedBrick &brick)
{
    QList<QPair<int, Clock::time_point>> powers;
    for (const PacedBrick::Frame &frame : brick.executed()) {
        // Header, polarity (7 bytes), then OUTPUT_POWER layer, ports, power.
        if (frame.bytes.size() == 21 && quint8(frame.bytes.at(14)) == OutputPower)
            powers.append({qint8(frame.bytes.at(20)), frame.executed});
    }
    return powers;
}

int executedReads(const PacedBrick &brick, quint16 counter)
{
    int reads = 0;
    for (const PacedBrick::Frame &frame : brick.executed()) {
        if (frame.bytes.size() >= 7 && frame.bytes.at(4) == 0x00
            && qFromLittleEndian<quint16>(frame.bytes.constData() + 2) == counter)
            ++reads;
    }
    return reads;
}

// Commands executed that read the sensor on this input port, alone or in a
// batch.
int executedReadsOfPort(const PacedBrick &brick, int port)
{
    int reads = 0;
    for (const PacedBrick::Frame &frame : brick.executed()) {
        if (PacedBrick::sensorPorts(frame.bytes).contains(port))
            ++reads;
    }
    return reads;
}

// Batches executed in which the sensor on this port was not the first read.
int batchesWithPortBehind(const PacedBrick &brick, int port)
{
    int batches = 0;
    for (const PacedBrick::Frame &frame : brick.executed()) {
        if (PacedBrick::sensorPorts(frame.bytes).indexOf(port) > 0)
            ++batches;
    }
    return batches;
}

// The powers the brick executed since a moment, in order.
QList<int> powersSince(const PacedBrick &brick, Clock::time_point since)
{
    QList<int> powers;
    for (const auto &power : executedPowers(brick)) {
        if (power.second >= since)
            powers << power.first;
    }
    return powers;
}

QList<Clock::time_point> readTimes(const PacedBrick &brick, quint16 counter)
{
    QList<Clock::time_point> times;
    for (const PacedBrick::Frame &frame : brick.executed()) {
        if (frame.bytes.size() >= 7 && frame.bytes.at(4) == 0x00
            && qFromLittleEndian<quint16>(frame.bytes.constData() + 2) == counter)
            times.append(frame.executed);
    }
    return times;
}

} // namespace

class tst_Pace : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void motorCommandsDoNotWaitBehindReads_data();
    void motorCommandsDoNotWaitBehindReads();
    void failedReadReadsAgain_data();
    void failedReadReadsAgain();
    void periodIsTheLeastGap_data();
    void periodIsTheLeastGap();
    void nothingInFlightSurvivesADrop();
    void newestPowerAfterABlip();
    void currentPowerAfterADrop_data();
    void currentPowerAfterADrop();
};

void tst_Pace::motorCommandsDoNotWaitBehindReads_data()
{
    QTest::addColumn<int>("serviceMs");
    QTest::addColumn<int>("sensors");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<int>("minReadings"); // per sensor in the two seconds

    // About a third of what the brick can serve besides the motor.
    QTest::newRow("5 ms brick, one sensor as often as possible") << 5 << 1 << 0 << 100;
    QTest::newRow("5 ms brick, four sensors every 10 ms") << 5 << 4 << 10 << 30;
    QTest::newRow("20 ms brick, two sensors as often as possible") << 20 << 2 << 0 << 10;
}

void tst_Pace::motorCommandsDoNotWaitBehindReads()
{
    QFETCH(int, serviceMs);
    QFETCH(int, sensors);
    QFETCH(int, timeout);
    QFETCH(int, minReadings);

    Rig rig(serviceMs);
    QVERIFY(rig.brick.start());
    const quint16 motor = rig.create(Ev3Motor::staticMetaObject);
    QVERIFY(motor);
    QList<quint16> sensorIds;
    std::vector<std::unique_ptr<QSignalSpy>> readings;
    for (int i = 0; i < sensors; ++i) {
        const quint16 id = rig.create(Ev3SensorDistance::staticMetaObject);
        QVERIFY(id);
        QVERIFY(rig.write(id, "port", intBytes(i + 1)));
        QVERIFY(rig.write(id, "timeout", intBytes(timeout)));
        sensorIds << id;
        readings.push_back(
            std::make_unique<QSignalSpy>(rig.component(id), &Ev3LegoComponent::readyResponse));
    }
    QTRY_VERIFY_WITH_TIMEOUT(rig.connected(), 10000);
    for (const auto &spy : readings)
        QTRY_VERIFY(spy->count() > 0);

    // Two seconds of motor commands, one every 50 ms, each a new power.
    QList<QPair<int, Clock::time_point>> written;
    std::vector<int> readingsBefore;
    for (const auto &spy : readings)
        readingsBefore.push_back(spy->count());
    const auto end = Clock::now() + milliseconds(2000);
    while (Clock::now() < end) {
        const int power = written.size() % 2 ? 40 : 60;
        written.append({power, Clock::now()});
        QVERIFY(rig.write(motor, "inValue", floatBytes(float(power))));
        runFor(50);
    }

    QTRY_COMPARE_WITH_TIMEOUT(executedPowers(rig.brick).size(), written.size(), 10000);
    const auto executed = executedPowers(rig.brick);
    qint64 worst = 0;
    for (int i = 0; i < written.size(); ++i) {
        QCOMPARE(executed.at(i).first, written.at(i).first);
        const auto latency = std::chrono::duration_cast<milliseconds>(executed.at(i).second
                                                                      - written.at(i).second);
        worst = qMax<qint64>(worst, latency.count());
    }
    QVERIFY2(worst <= 200, qPrintable(QStringLiteral("a motor command took %1 ms").arg(worst)));

    // Every sensor kept reading, one read at a time.
    for (int i = 0; i < sensors; ++i) {
        const int got = readings.at(size_t(i))->count() - readingsBefore.at(size_t(i));
        QVERIFY2(got >= minReadings,
                 qPrintable(QStringLiteral("sensor %1: %2 readings").arg(i).arg(got)));
        QVERIFY(rig.brick.mostOutstanding(sensorIds.at(i)) <= 1);
    }
}

void tst_Pace::failedReadReadsAgain_data()
{
    QTest::addColumn<int>("sensors"); // sensor i reads input port i + 1
    QTest::addColumn<int>("failingPort");

    // The reads go out batched in the order the sensors were created: the
    // failing read leads its batch, or stands behind a working one, whose
    // counter the batch carries.
    QTest::newRow("failing sensor first of two") << 2 << 1;
    QTest::newRow("failing sensor second of two") << 2 << 2;
    QTest::newRow("failing sensor in the middle of three") << 3 << 2;
}

void tst_Pace::failedReadReadsAgain()
{
    QFETCH(int, sensors);
    QFETCH(int, failingPort);

    Rig rig(5);
    QVERIFY(rig.brick.start());
    // The brick cannot execute a read of this port: any command holding one
    // fails whole.
    rig.brick.setFailingPort(failingPort, true);
    std::vector<std::unique_ptr<QSignalSpy>> readings;
    for (int i = 0; i < sensors; ++i) {
        const quint16 id = rig.create(Ev3SensorDistance::staticMetaObject);
        QVERIFY(id);
        QVERIFY(rig.write(id, "port", intBytes(i + 1)));
        readings.push_back(
            std::make_unique<QSignalSpy>(rig.component(id), &Ev3LegoComponent::readyResponse));
    }
    QTRY_VERIFY_WITH_TIMEOUT(rig.connected(), 10000);

    // The failing sensor asks again and again; the link finds it by asking
    // each read of a failed batch alone, and the others are not held up.
    QTRY_VERIFY(executedReadsOfPort(rig.brick, failingPort) >= 20);
    for (int i = 0; i < sensors; ++i) {
        const int got = readings.at(size_t(i))->count();
        if (i + 1 == failingPort)
            QVERIFY2(got == 0, qPrintable(QStringLiteral("the failing sensor read %1").arg(got)));
        else
            QVERIFY2(
                got >= 10,
                qPrintable(QStringLiteral("sensor on port %1: %2 readings").arg(i + 1).arg(got)));
    }
    // The rows mean what they say: the failing read did stand behind another.
    if (failingPort > 1)
        QVERIFY(batchesWithPortBehind(rig.brick, failingPort) > 0);

    // Readable again: the readings come.
    rig.brick.setFailingPort(failingPort, false);
    QTRY_VERIFY(readings.at(size_t(failingPort - 1))->count() > 0);
}

void tst_Pace::periodIsTheLeastGap_data()
{
    QTest::addColumn<int>("serviceMs");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<int>("leastGapMs"); // allowing for the timer's coarseness
    QTest::addColumn<int>("minReads"); // in one second
    QTest::addColumn<int>("maxReads");

    // A fast brick: the period sets the pace. The sensor's period counts
    // from when it asked, not from when the brick executed the read, and the
    // timer is coarse (it may fire 5 % early, at 95 ms). On a new connection
    // the sensor's first read waits behind the link's own two (ports, then
    // battery), two turns of the brick; later reads wait for nothing, or for
    // one turn where a ports read (every 2 s) goes first. So the least gap
    // is the first, about 95 - 10 = 85 ms; the rest are 95 ms or more. A
    // sensor read twice is read again one turn later, 5-10 ms. 50 ms lies
    // between, with 35 ms for a loaded machine that delays the first read.
    QTest::newRow("every 100 ms, 5 ms brick") << 5 << 100 << 50 << 6 << 11;
    // A slow brick: each tick finds the read in flight and the next read goes
    // out as soon as it is settled; ticks neither get lost nor pile up.
    QTest::newRow("every 10 ms, 40 ms brick") << 40 << 10 << 35 << 15 << 26;
    QTest::newRow("as often as possible, 40 ms brick") << 40 << 0 << 35 << 15 << 26;
}

void tst_Pace::periodIsTheLeastGap()
{
    QFETCH(int, serviceMs);
    QFETCH(int, timeout);
    QFETCH(int, leastGapMs);
    QFETCH(int, minReads);
    QFETCH(int, maxReads);

    Rig rig(serviceMs);
    QVERIFY(rig.brick.start());
    const quint16 sensor = rig.create(Ev3SensorButton::staticMetaObject);
    QVERIFY(sensor);
    QVERIFY(rig.write(sensor, "timeout", intBytes(timeout)));
    // The loop runs as an application's does: QTRY's waits sleep 10 ms
    // between their passes, which would hold back the link's first turns
    // while the sensor's period runs on.
    QVERIFY(runUntil([&] { return rig.connected(); }, 10000));
    QVERIFY(runUntil([&] { return executedReads(rig.brick, sensor) > 0; }, 5000));

    const int before = executedReads(rig.brick, sensor);
    runFor(1000);
    const QList<Clock::time_point> times = readTimes(rig.brick, sensor);
    const int reads = times.size() - before;
    QVERIFY2(reads >= minReads && reads <= maxReads,
             qPrintable(QStringLiteral("%1 reads in a second").arg(reads)));
    for (int i = 1; i < times.size(); ++i) {
        const auto gap = std::chrono::duration_cast<milliseconds>(times.at(i) - times.at(i - 1));
        QVERIFY2(gap.count() >= leastGapMs,
                 qPrintable(QStringLiteral("reads %1 ms apart").arg(gap.count())));
    }
    QCOMPARE(rig.brick.mostOutstanding(sensor), 1);
}

void tst_Pace::nothingInFlightSurvivesADrop()
{
    // A read that was in flight when the connection went is given up: on the
    // new connection the sensor asks at once, and never twice.
    Rig rig(5);
    QVERIFY(rig.brick.start());
    const quint16 sensor = rig.create(Ev3SensorDistance::staticMetaObject);
    QVERIFY(sensor);
    QSignalSpy readings(rig.component(sensor), &Ev3LegoComponent::readyResponse);
    QTRY_VERIFY_WITH_TIMEOUT(rig.connected(), 10000);
    QTRY_VERIFY(readings.count() > 10);

    rig.brick.closeClient();
    QTRY_VERIFY(!rig.connected());
    QVERIFY(!rig.component(sensor)->isLive());
    QTRY_VERIFY_WITH_TIMEOUT(rig.connected(), 10000);
    QVERIFY(rig.component(sensor)->isLive());
    QCOMPARE(rig.brick.connectionCount(), 2);
    const int before = readings.count();
    QTRY_VERIFY(readings.count() > before + 10);
    QCOMPARE(rig.brick.mostOutstanding(sensor), 1);
}

void tst_Pace::newestPowerAfterABlip()
{
    // The brick goes silent for under two seconds, well short of the drop,
    // while the host writes a new power every 150 ms. What the link had
    // handed over before it saw the brick lag is executed when the brick
    // comes back; of what waited in the link only the newest goes out.
    Rig rig(5);
    QVERIFY(rig.brick.start());
    const quint16 motor = rig.create(Ev3Motor::staticMetaObject);
    const quint16 sensor = rig.create(Ev3SensorDistance::staticMetaObject);
    QVERIFY(motor && sensor);
    QSignalSpy readings(rig.component(sensor), &Ev3LegoComponent::readyResponse);
    QTRY_VERIFY_WITH_TIMEOUT(rig.connected(), 10000);
    QVERIFY(rig.write(motor, "inValue", floatBytes(5)));
    QTRY_COMPARE(powersSince(rig.brick, Clock::time_point()), QList<int>{5});

    rig.brick.setStalled(true);
    const auto stalled = Clock::now();
    QList<int> handedOver; // left the link at once: in flight to the brick
    int held = 0;
    for (int power = 10; power <= 90; power += 10) {
        const quint64 before = rig.link->writePosition();
        QVERIFY(rig.write(motor, "inValue", floatBytes(float(power))));
        if (rig.link->writePosition() != before)
            handedOver << power;
        else
            ++held;
        // Never a backlog in the link: one power frame for the motor's ports.
        QVERIFY(rig.link->heldFrames() <= 1);
        runFor(150);
    }
    // The link holds frames once a request has waited HoldAfter; the sensor
    // keeps one in flight, so most of the writes came after that.
    QVERIFY2(held >= 3, qPrintable(QStringLiteral("%1 writes held").arg(held)));
    QVERIFY(rig.link->heldFrames() == 1);
    QVERIFY(rig.connected());
    runUntil([] { return false; },
             int(1800 - std::chrono::duration_cast<milliseconds>(Clock::now() - stalled).count()));
    QVERIFY(rig.connected());
    const int readingsBefore = readings.count();

    rig.brick.setStalled(false);
    QTRY_VERIFY(!powersSince(rig.brick, stalled).isEmpty()
                && powersSince(rig.brick, stalled).last() == 90);
    QTRY_VERIFY(readings.count() > readingsBefore + 10);
    QCOMPARE(rig.link->heldFrames(), 0);
    QCOMPARE(powersSince(rig.brick, stalled), handedOver + QList<int>{90});
    QCOMPARE(executedPowers(rig.brick).last().first, 90);
    QCOMPARE(rig.brick.connectionCount(), 1);
}

void tst_Pace::currentPowerAfterADrop_data()
{
    QTest::addColumn<bool>("hangs");
    // Silent past the drop: frames wait in the link and at the brick when
    // the link gives up.
    QTest::newRow("the brick hangs") << true;
    QTest::newRow("the brick closes the connection") << false;
}

void tst_Pace::currentPowerAfterADrop()
{
    // Through a real drop and reconnection the brick that comes back gets
    // the motor's current state from the module, once, and nothing of what
    // the host wrote meanwhile.
    QFETCH(bool, hangs);
    Rig rig(5);
    QVERIFY(rig.brick.start());
    const quint16 motor = rig.create(Ev3Motor::staticMetaObject);
    const quint16 sensor = rig.create(Ev3SensorDistance::staticMetaObject);
    QVERIFY(motor && sensor);
    QTRY_VERIFY_WITH_TIMEOUT(rig.connected(), 10000);
    QVERIFY(rig.write(motor, "inValue", floatBytes(5)));
    QTRY_COMPARE(powersSince(rig.brick, Clock::time_point()), QList<int>{5});

    if (hangs) {
        rig.brick.setStalled(true);
    } else {
        rig.brick.closeClient();
        QTRY_VERIFY(!rig.connected());
    }
    // While it hangs the writes reach the link; once the connection is gone
    // they reach nobody. The module searches again a second after a drop:
    // the writes after a close all fall before that.
    for (int power = 10; power <= 90; power += 10) {
        QVERIFY(rig.write(motor, "inValue", floatBytes(float(power))));
        QVERIFY(rig.link->heldFrames() <= 1);
        runFor(hangs ? 150 : 20);
    }
    // A hung brick is dropped once a request has waited DropAfter.
    QTRY_VERIFY_WITH_TIMEOUT(!rig.connected(), Ev3::DropAfter + 3000);
    QCOMPARE(rig.brick.connectionCount(), 1);
    QCOMPARE(rig.link->heldFrames(), 0);
    rig.brick.setStalled(false);

    QTRY_VERIFY_WITH_TIMEOUT(rig.connected(), 10000);
    QCOMPARE(rig.brick.connectionCount(), 2);
    QTRY_COMPARE(powersSince(rig.brick, Clock::time_point()), QList<int>{90});
    // The start that follows the power, then nothing more of the motor.
    QTRY_VERIFY(executedReads(rig.brick, sensor) >= 20);
    QCOMPARE(powersSince(rig.brick, Clock::time_point()), QList<int>{90});
}

QTEST_GUILESS_MAIN(tst_Pace)
#include "tst_pace.moc"
