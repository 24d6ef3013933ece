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
    void failedReadReadsAgain();
    void periodIsTheLeastGap_data();
    void periodIsTheLeastGap();
    void nothingInFlightSurvivesADrop();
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

void tst_Pace::failedReadReadsAgain()
{
    Rig rig(5);
    QVERIFY(rig.brick.start());
    const quint16 failing = rig.create(Ev3SensorColor::staticMetaObject);
    const quint16 working = rig.create(Ev3SensorDistance::staticMetaObject);
    QVERIFY(failing && working);
    rig.brick.setFailing(failing, true);
    QSignalSpy failingReadings(rig.component(failing), &Ev3LegoComponent::readyResponse);
    QSignalSpy workingReadings(rig.component(working), &Ev3LegoComponent::readyResponse);
    QTRY_VERIFY_WITH_TIMEOUT(rig.connected(), 10000);

    // The brick cannot execute the colour sensor's read; it asks again and
    // again, one at a time, and the other sensor is not held up by it.
    QTRY_VERIFY(executedReads(rig.brick, failing) >= 20);
    QVERIFY(workingReadings.count() >= 10);
    QCOMPARE(failingReadings.count(), 0);
    QCOMPARE(rig.brick.mostOutstanding(failing), 1);

    // Readable again: the readings come.
    rig.brick.setFailing(failing, false);
    QTRY_VERIFY(failingReadings.count() > 0);
}

void tst_Pace::periodIsTheLeastGap_data()
{
    QTest::addColumn<int>("serviceMs");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<int>("leastGapMs"); // allowing for the timer's coarseness
    QTest::addColumn<int>("minReads"); // in one second
    QTest::addColumn<int>("maxReads");

    // A fast brick: the period sets the pace.
    // A read may wait for one of the link's own (ports, battery) to be
    // answered: the gap is the period less a turn or two of the brick.
    QTest::newRow("every 100 ms, 5 ms brick") << 5 << 100 << 70 << 6 << 11;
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
    QTRY_VERIFY_WITH_TIMEOUT(rig.connected(), 10000);
    QTRY_VERIFY(executedReads(rig.brick, sensor) > 0);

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

QTEST_GUILESS_MAIN(tst_Pace)
#include "tst_pace.moc"
