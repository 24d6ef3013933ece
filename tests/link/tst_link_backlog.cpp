#include "ev3.h"
#include "ev3devices.h"
#include "pacedbrick.h"

#include <QEventLoop>
#include <QSignalSpy>
#include <QTimer>
#include <QtEndian>
#include <QtTest>

#include <chrono>

// The link alone against a brick that executes one command at a time and can
// stall with its connection open: what it holds while the brick is silent,
// and what the brick gets when it is back.
namespace {

using Clock = PacedBrick::Clock;
using std::chrono::milliseconds;

constexpr quint8 OutputPower = 0xA4;
constexpr quint8 OutputStart = 0xA6;
constexpr quint32 SlotA = 0x101;
constexpr quint32 SlotB = 0x102;

// opOUTPUT_POWER, layer 0, the ports, the power: a payload for sendState().
QByteArray powerPayload(quint8 mask, int power)
{
    QByteArray payload = QByteArray::fromHex("a4 8100 8100 8100");
    payload[4] = char(mask);
    payload[6] = char(qint8(power));
    return payload;
}

QByteArray readRequest(quint16 counter)
{
    QByteArray frame = QByteArray::fromHex("0d000000000400991d000000000160");
    qToLittleEndian<quint16>(counter, frame.data() + 2);
    return frame;
}

// The powers for the ports in mask that the brick executed on the current
// connection since a moment, in order.
QList<int> powersSince(const PacedBrick &brick, quint8 mask, Clock::time_point since)
{
    QList<int> powers;
    for (const PacedBrick::Frame &frame : brick.executed()) {
        const QByteArray &f = frame.bytes;
        if (frame.executed >= since && f.size() == 14 && quint8(f.at(7)) == OutputPower
            && quint8(f.at(11)) == mask)
            powers << qint8(f.at(13));
    }
    return powers;
}

bool executedOpcode(const PacedBrick &brick, quint8 opcode)
{
    for (const PacedBrick::Frame &frame : brick.executed()) {
        if (frame.bytes.size() > 7 && quint8(frame.bytes.at(7)) == opcode)
            return true;
    }
    return false;
}

// Runs the event loop as an application does for ms milliseconds.
void runFor(int ms)
{
    if (ms <= 0)
        return;
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

qint64 msSince(Clock::time_point since)
{
    return std::chrono::duration_cast<milliseconds>(Clock::now() - since).count();
}

} // namespace

class TestBacklog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void newestStateAfterABlip();
    void nothingHeldSurvivesADrop();

private:
    // Searches, connects and waits for the link's own first reads.
    static bool bringUp(Ev3 &link);
};

bool TestBacklog::bringUp(Ev3 &link)
{
    link.searchAndConnect(); // the brick beacons until a client connects
    if (!QTest::qWaitFor([&] { return link.connectionState() == Ev3::Connected; }, 10000))
        return false;
    return QTest::qWaitFor(
        [&] { return link.unansweredFor() < 0 && link.portType(0) != Ev3Device::NotRead; }, 5000);
}

void TestBacklog::newestStateAfterABlip()
{
    // The brick goes silent for under two seconds, short of the drop, while
    // two ports get a new power every 150 ms. What the link handed over
    // before it saw the brick lag is executed when the brick is back; of
    // what waited in the link, only the newest for each port goes out.
    PacedBrick brick(5);
    QVERIFY(brick.start());
    Ev3 link;
    QVERIFY(bringUp(link));
    link.sendState(powerPayload(0x01, 5), SlotA);
    link.sendState(powerPayload(0x02, -5), SlotB);
    QTRY_COMPARE(powersSince(brick, 0x01, Clock::time_point()), QList<int>{5});
    QTRY_COMPARE(powersSince(brick, 0x02, Clock::time_point()), QList<int>{-5});

    QSignalSpy readings(&link, &Ev3::readyRead);
    brick.setStalled(true);
    const auto stalled = Clock::now();
    link.queueRead(readRequest(42));
    QList<int> handedOver; // port A's, as they left the link: in flight
    int held = 0;
    for (int power = 10; power <= 90; power += 10) {
        const quint64 before = link.writePosition();
        link.sendState(powerPayload(0x01, power), SlotA);
        if (link.writePosition() != before)
            handedOver << power;
        else
            ++held;
        link.sendState(powerPayload(0x02, -power), SlotB);
        // Never a backlog in the link: one frame for each port.
        QVERIFY2(link.heldFrames() <= 2, qPrintable(QString::number(link.heldFrames())));
        runFor(150);
    }
    // Frames are held once a request has waited HoldAfter: the read has
    // since the first write.
    QVERIFY2(held >= 3, qPrintable(QStringLiteral("%1 writes held").arg(held)));
    QCOMPARE(link.heldFrames(), 2);
    runFor(int(1800 - msSince(stalled)));
    QCOMPARE(link.connectionState(), Ev3::Connected);
    QVERIFY(link.isStale());
    QVERIFY(readings.isEmpty());

    brick.setStalled(false);
    QTRY_VERIFY(!powersSince(brick, 0x01, stalled).isEmpty()
                && powersSince(brick, 0x01, stalled).last() == 90);
    QTRY_VERIFY(!powersSince(brick, 0x02, stalled).isEmpty()
                && powersSince(brick, 0x02, stalled).last() == -90);
    QTRY_COMPARE(readings.count(), 1);
    QCOMPARE(readings.first().at(0).value<ushort>(), ushort(42));
    QCOMPARE(link.heldFrames(), 0);
    QVERIFY(!link.isStale());
    QCOMPARE(powersSince(brick, 0x01, stalled), handedOver + QList<int>{90});
    QList<int> handedOverB;
    for (int power : handedOver)
        handedOverB << -power;
    QCOMPARE(powersSince(brick, 0x02, stalled), handedOverB + QList<int>{-90});
    QCOMPARE(brick.connectionCount(), 1);
}

void TestBacklog::nothingHeldSurvivesADrop()
{
    // Silent past the drop: what the link held for the brick goes with the
    // connection. The brick found again gets nothing of it; giving it the
    // current state is the module's part.
    PacedBrick brick(5);
    QVERIFY(brick.start());
    Ev3 link;
    QVERIFY(bringUp(link));
    brick.setStalled(true);
    link.queueRead(readRequest(42));
    for (int power = 10; power <= 90; power += 10) {
        link.sendState(powerPayload(0x01, power), SlotA);
        QVERIFY(link.heldFrames() <= 1);
        runFor(150);
    }
    QCOMPARE(link.heldFrames(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(link.connectionState() != Ev3::Connected, Ev3::DropAfter + 3000);
    QCOMPARE(link.error(), QStringLiteral("No reply from the EV3 for 4 s."));
    QCOMPARE(link.heldFrames(), 0);
    QTRY_COMPARE(link.connectionState(), Ev3::Disconnected);
    brick.setStalled(false);

    QVERIFY(bringUp(link));
    QCOMPARE(brick.connectionCount(), 2);
    // A frame of another kind marks the point by which a replay would have
    // come.
    link.sendState(QByteArray::fromHex("a6 8100 810f"), 0);
    QTRY_VERIFY(executedOpcode(brick, OutputStart));
    QCOMPARE(powersSince(brick, 0x01, Clock::time_point()), QList<int>{});
}

QTEST_GUILESS_MAIN(TestBacklog)
#include "tst_link_backlog.moc"
