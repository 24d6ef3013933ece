#include "Ev3Sensor.h"
#include "brickconnection.h"
#include "ev3motor.h"
#include "residentmemory.h"

#include <QFile>
#include <QTimer>
#include <QtTest>

namespace {

// Under AddressSanitizer resident memory says nothing; the unsent bytes
// still tell.
constexpr bool residentMemoryTells = ResidentMemory::tells;

// Resident memory of this process (the link, the components and the in-test
// brick), in bytes.
qint64 residentBytes()
{
    return ResidentMemory::bytes();
}

struct Traffic
{
    QList<int> powers; // of the motor's power frames, in order
    int requests = 0; // sensor read requests
};

// Cuts what the brick received into frames and sorts them out.
Traffic traffic(const QByteArray &bytes, quint16 sensorId)
{
    Traffic result;
    int at = 0;
    while (bytes.size() - at >= 5) {
        const int length = qFromLittleEndian<quint16>(bytes.constData() + at);
        if (bytes.size() - at - 2 < length)
            break;
        const QByteArray frame = bytes.mid(at, 2 + length);
        at += 2 + length;
        const quint16 counter = qFromLittleEndian<quint16>(frame.constData() + 2);
        if (counter == sensorId && frame.at(4) == 0x00)
            ++result.requests;
        // Polarity (7 bytes), then OUTPUT_POWER layer, mask, power.
        else if (frame.size() == 21 && quint8(frame.at(14)) == 0xA4)
            result.powers << qint8(frame.at(20));
    }
    return result;
}

} // namespace

// A brick that reads slower than the module writes, as one over a poor WiFi
// link does: a sensor polling as often as possible must not pile its requests
// up in the module (it has one read in flight at most), and the motor
// commands sent meanwhile must all arrive, in order.
class tst_SlowBrick : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void pollsDoNotPileUp();
};

void tst_SlowBrick::pollsDoNotPileUp()
{
    BrickConnection link;
    QVERIFY2(link.connect(), link.failure().constData());
    link.brick.setAnswerReads(true);

    Ev3SensorDistance sensor;
    sensor.componentId = 7;
    sensor.ev3 = &link.ev3;
    Ev3Motor motor;
    motor.ev3 = &link.ev3;
    motor.onCreate();
    *motor.portA.valuePointer = true;
    motor.objectChangeEvent(QStringLiteral("portA"));

    sensor.onCreate(); // timeout 0: a request as soon as the last is answered
    QVERIFY(runUntil([&] { return traffic(link.brick.received(), 7).requests > 100; }, 5000));
    link.brick.setSlowReading(true);

    // Against the slow brick, a motor command every 50 ms as a host writes
    // them, until the brick has taken in 60 of them and the sensor has asked
    // 100 times more: the run is as long as the brick's pace makes it.
    const int requestsWhenSlow = traffic(link.brick.received(), 7).requests;
    QList<int> written;
    qint64 maxUnsent = 0;
    qint64 motorBytes = 0;
    qint64 residentAtStart = -1;
    qint64 residentMax = 0;
    QTimer host;
    host.setInterval(50);
    QObject::connect(&host, &QTimer::timeout, [&] {
        const int power = written.size() % 99 + 1; // never twice in a row
        *motor.inValue.valuePointer = float(power);
        motor.objectChangeEvent(QStringLiteral("inValue"));
        written << power;
        motorBytes += 21 + (written.size() == 1 ? 12 : 0); // the first also starts
        maxUnsent = qMax(maxUnsent, link.ev3.unsentBytes());
        // Measured once whatever is on its way to the brick has built up.
        if (written.size() == 20)
            residentAtStart = residentBytes();
        residentMax = qMax(residentMax, residentBytes());
    });
    host.start();
    QVERIFY(runUntil(
        [&] {
            const Traffic seen = traffic(link.brick.received(), 7);
            return seen.powers.size() >= 60 && seen.requests >= requestsWhenSlow + 100;
        },
        30000, 50));
    host.stop();
    // The module holds no more than the motor's commands and the one read
    // under way.
    QVERIFY2(maxUnsent <= motorBytes + 15,
             qPrintable(QStringLiteral("%1 bytes unsent").arg(maxUnsent)));
    QVERIFY(residentAtStart > 0);
    QVERIFY2(!residentMemoryTells || residentMax - residentAtStart < 4 * 1024 * 1024,
             qPrintable(QStringLiteral("resident memory grew by %1 KiB")
                            .arg((residentMax - residentAtStart) / 1024)));

    // The brick catches up: every motor command arrives, in order, and the
    // sensor polls at full speed again.
    link.brick.setSlowReading(false);
    QTRY_COMPARE_WITH_TIMEOUT(traffic(link.brick.received(), 7).powers, written, 10000);
    QTRY_COMPARE(link.ev3.unsentBytes(), qint64(0));
    const int requestsBefore = traffic(link.brick.received(), 7).requests;
    QVERIFY(
        runUntil([&] { return traffic(link.brick.received(), 7).requests > requestsBefore + 1000; },
                 10000, 200));
    sensor.onDestroy();
}

QTEST_GUILESS_MAIN(tst_SlowBrick)
#include "tst_slowbrick.moc"
