#include "ev3discovery.h"
#include "linktestutil.h"
#include "replyframe.h"

#include <QElapsedTimer>
#include <QNetworkInterface>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTimer>
#include <QtEndian>

#include <algorithm>
#include <cmath>

using namespace linktest;

namespace {
const QString silenceText = QStringLiteral("No reply from the EV3 for 4 s.");

// A sensor's read request with the given counter: reply wanted, 4 global bytes.
QByteArray readRequest(quint16 counter)
{
    QByteArray frame = QByteArray::fromHex("0d000000000400991d000000000160");
    qToLittleEndian<quint16>(counter, frame.data() + 2);
    return frame;
}

struct Health
{
    float volts;
    int percent;
    int roundTrip;
    bool operator==(const Health &o) const
    {
        return percent == o.percent && roundTrip == o.roundTrip
            && (volts == o.volts || (std::isnan(volts) && std::isnan(o.volts)));
    }
};

Health healthOf(const Ev3 &link)
{
    return {link.batteryVoltage(), link.batteryPercent(), link.roundTrip()};
}

// True when this process has a network of its own: loopback and nothing else,
// as the test runner's namespace has. Firewall rules are made only there.
bool inPrivateNetwork()
{
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces) {
        if (!interface.flags().testFlag(QNetworkInterface::IsLoopBack))
            return false;
    }
    return !interfaces.isEmpty();
}

// Runs nft with script on standard input; the error text, or null on success.
QString runNft(const QString &nft, const QByteArray &script)
{
    QProcess process;
    process.start(nft, {QStringLiteral("-f"), QStringLiteral("-")});
    if (!process.waitForStarted(5000))
        return process.errorString();
    process.write(script);
    process.closeWriteChannel();
    if (!process.waitForFinished(10000))
        return QStringLiteral("nft did not finish");
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
    return QString();
}

// Every packet between the link and the brick dropped, both ways, TCP and
// UDP, as a WiFi link that goes away without a word: no FIN, no reset, no
// acknowledgement. Lifted again by lift() or at the latest by the destructor.
class Blackhole
{
public:
    Blackhole()
        : m_nft(QStandardPaths::findExecutable(
            QStringLiteral("nft"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")}))
    { }
    ~Blackhole() { lift(); }

    // Why the firewall may not be touched here; empty when it may.
    QString whyNot() const
    {
        if (m_nft.isEmpty())
            return QStringLiteral("nft is not installed (Debian package nftables)");
        if (!inPrivateNetwork())
            return QStringLiteral(
                "not in a private network namespace: this machine's firewall stays as it is");
        return QString();
    }

    // The error text of nft, or null once the packets are dropped.
    QString make()
    {
        const QString refused
            = runNft(m_nft,
                     "table inet ev3blackhole {\n"
                     "  chain input {\n"
                     "    type filter hook input priority 0; policy accept;\n"
                     "    meta l4proto { tcp, udp } th sport { 3015, 5555 } drop\n"
                     "    meta l4proto { tcp, udp } th dport { 3015, 5555 } drop\n"
                     "  }\n"
                     "  chain output {\n"
                     "    type filter hook output priority 0; policy accept;\n"
                     "    meta l4proto { tcp, udp } th sport { 3015, 5555 } drop\n"
                     "    meta l4proto { tcp, udp } th dport { 3015, 5555 } drop\n"
                     "  }\n"
                     "}\n");
        m_made = refused.isNull();
        return refused;
    }

    // True once the packets pass again.
    bool lift()
    {
        if (m_made && runNft(m_nft, "delete table inet ev3blackhole\n").isNull())
            m_made = false;
        return !m_made;
    }

private:
    QString m_nft;
    bool m_made = false;
};
} // namespace

// The link watches the brick: a brick that stops answering is dropped, the
// battery and the round trip are known while it answers.
class TestHealth : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void silentBrickDropped_data();
    void silentBrickDropped();
    void busyAfterASilentDropIsTheOldConnection();
    void queuedBytesNotReplayed();
    void slowAnswerThenSilence();
    void answeringBrickHasFigures();
    void healthChangedOnlyOnChange();
    void figuresResetOnNewConnection();
    void batteryReadAmongPolls();
    void portTypesRead();
    void portTypesReadAmongPolls();
    void vanishedBrick();
    void blipKeepsLink();

private:
    FakeBrick *brick = nullptr;
};

void TestHealth::init()
{
    brick = new FakeBrick;
    QVERIFY(brick->start());
}

void TestHealth::cleanup()
{
    delete brick;
    brick = nullptr;
}

void TestHealth::silentBrickDropped_data()
{
    QTest::addColumn<bool>("sensorRead");
    QTest::newRow("a sensor read unanswered") << true;
    // Nothing here asks for a reply; the link's own battery read finds it out.
    QTest::newRow("motor commands only") << false;
}

void TestHealth::silentBrickDropped()
{
    QFETCH(bool, sensorRead);
    Ev3 link;
    QVERIFY(bringUp(link, *brick));
    QTRY_COMPARE(link.batteryPercent(), 82); // the first battery read is answered
    Recorder recorder(&link);
    DebugCapture capture;
    // Timed from the hang: a brick that hangs is dropped within 5 s, also
    // when only the link's own battery read is there to find it out.
    QElapsedTimer clock;
    clock.start();
    // The brick hangs with its connection open: it reads on, answers nothing.
    brick->setStalled(true);
    const int batteryReadsBefore = brick->batteryReads();
    if (sensorRead)
        link.sendDirectCommand(readRequest(42));
    else
        link.sendCommand(QByteArray::fromHex("a6000f"), true); // start ports A-D

    QVERIFY(waitForState(link, Ev3::Disconnected, 5000));
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(link.error(), silenceText);
    QCOMPARE(recorder.events,
             (QStringList{"error Connected '" + silenceText + "'",
                          "state Disconnected '" + silenceText + "'"}));
    QCOMPARE(capture.warningsMatching("No reply"), QStringList{"No reply from the EV3 for 4 s"});
    QCOMPARE(capture.warningsMatching("EV3 link down"),
             QStringList{"EV3 link down: " + silenceText});
    QVERIFY(!link.awaitsReply(42));
    if (!sensorRead)
        QVERIFY(brick->batteryReads() > batteryReadsBefore);
    // Aborted, not closed in order: the brick sees the connection go.
    QTRY_VERIFY(!brick->clientConnected());

    // Found again by its beacon.
    brick->setStalled(false);
    QVERIFY(bringUp(link, *brick));
    QCOMPARE(brick->connectionCount(), 2);
    QVERIFY(link.error().isEmpty());
}

// A brick that answered late, once, is watched afresh from its next request:
// the marks count from that request, not from the one that was late.
void TestHealth::slowAnswerThenSilence()
{
    Ev3 link;
    brick->setAnswerReads(true);
    QVERIFY(bringUp(link, *brick));
    QTRY_COMPARE(link.batteryPercent(), 82);

    brick->setReading(false);
    link.sendDirectCommand(readRequest(42));
    QTRY_VERIFY_WITH_TIMEOUT(link.isStale(), 3000);
    brick->setReading(true);
    QTRY_VERIFY(!link.awaitsReply(42));
    QVERIFY(!link.isStale());

    // Well before the late request's drop mark, the next one goes unanswered.
    brick->setReading(false);
    QElapsedTimer clock;
    clock.start();
    link.sendDirectCommand(readRequest(43));
    QTRY_VERIFY_WITH_TIMEOUT(
        link.heldFrames() > 0
            || (link.sendCommand(QByteArray::fromHex("a6000f"), true), link.heldFrames() > 0),
        3000);
    const qint64 heldAt = clock.elapsed();
    QTRY_VERIFY_WITH_TIMEOUT(link.isStale(), 3000);
    const qint64 staleAt = clock.elapsed();
    // The link's own read of the ports or the battery may have gone out just
    // before this request, unanswered too, and be the one the marks count
    // from: a little earlier is right.
    const int earlier = 150;
    QVERIFY2(heldAt >= Ev3::HoldAfter - earlier && heldAt < Ev3::HoldAfter + 700,
             qPrintable(QString::number(heldAt)));
    QVERIFY2(staleAt >= Ev3::StaleAfter - earlier && staleAt < Ev3::StaleAfter + 700,
             qPrintable(QString::number(staleAt)));
    QCOMPARE(link.connectionState(), Ev3::Connected);
}

// After a drop for silence the brick may still hold that connection (it did
// not hear the reset in an outage) and turn the next one away. That is not
// another program: the link keeps to the brick and takes it again once it
// lets go, instead of passing over it as busy.
void TestHealth::busyAfterASilentDropIsTheOldConnection()
{
    Ev3 link;
    QVERIFY(bringUp(link, *brick));
    const QString serial = link.discovery()->kept();
    QVERIFY(!serial.isEmpty());
    brick->setStalled(true);
    link.sendDirectCommand(readRequest(42));
    QVERIFY(waitForState(link, Ev3::Disconnected, 6000));
    QCOMPARE(link.error(), silenceText);

    brick->setStalled(false);
    brick->setUnlockMode(FakeBrick::Close);
    DebugCapture capture;
    link.searchAndConnect();
    brick->sendBeacon();
    QTRY_VERIFY(brick->connectionCount() == 2 && !brick->clientConnected());
    QVERIFY(waitForState(link, Ev3::Disconnected));
    QCOMPARE(link.trouble(), Ev3::BrickHoldsOldConnection);
    QCOMPARE(link.troubleText(),
             QStringLiteral("EV3 \"EV3\" still holds the connection dropped when it stopped "
                            "answering; trying it again."));
    QCOMPARE(link.discovery()->kept(), serial);

    // Let go: the next beacon brings it back, with nothing passed over.
    brick->setUnlockMode(FakeBrick::Accept);
    QVERIFY(bringUp(link, *brick));
    QCOMPARE(brick->connectionCount(), 3);
    for (const QString &said : capture.infos())
        QVERIFY2(!said.startsWith(QLatin1String("Passing over")), qPrintable(said));
}

void TestHealth::queuedBytesNotReplayed()
{
    Ev3 link;
    QVERIFY(bringUp(link, *brick));
    // The brick stops reading: its buffers fill, then the link's.
    brick->setReading(false);
    link.sendDirectCommand(readRequest(42));
    const QByteArray command = QByteArray::fromHex("a4000f81") + QByteArray(246, char(0x32));
    for (int i = 0; i < 100000 && link.unsentBytes() == 0; ++i)
        link.sendCommand(command, true);
    QVERIFY(link.unsentBytes() > 0);
    QVERIFY(waitForState(link, Ev3::Disconnected, 5000));
    QCOMPARE(link.error(), silenceText);
    QCOMPARE(link.unsentBytes(), qint64(0));

    // The next connection carries only what is sent on it.
    brick->setReading(true);
    QVERIFY(bringUp(link, *brick));
    link.sendCommand(QByteArray::fromHex("a3000f00"), true);
    QTRY_COMPARE(brick->received(), QByteArray::fromHex("0900000080 0000 a3000f00"));
}

void TestHealth::answeringBrickHasFigures()
{
    Ev3 link;
    QVERIFY(std::isnan(link.batteryVoltage()));
    QCOMPARE(link.batteryPercent(), -1);
    QCOMPARE(link.roundTrip(), -1);
    QSignalSpy health(&link, &Ev3::healthChanged);
    QVERIFY(bringUp(link, *brick));
    QTRY_COMPARE(link.batteryPercent(), 82);
    QCOMPARE(link.batteryVoltage(), 7.9f);
    QVERIFY(link.roundTrip() >= 0);
    QVERIFY(!health.isEmpty());
    QVERIFY(brick->batteryReads() >= 1);
    QTRY_VERIFY(!link.awaitsReply(0));

    // New figures come with a later read, while the link is otherwise idle.
    health.clear();
    brick->setBattery(6.25f, 7);
    QTRY_COMPARE(link.batteryPercent(), 7);
    QCOMPARE(link.batteryVoltage(), 6.25f);
    QVERIFY(!health.isEmpty());
    QCOMPARE(link.connectionState(), Ev3::Connected);
}

void TestHealth::healthChangedOnlyOnChange()
{
    brick->setAnswerReads(true);
    Ev3 link;
    QList<Health> seen{healthOf(link)};
    connect(&link, &Ev3::healthChanged, this, [&] { seen << healthOf(link); });
    QSignalSpy readings(&link, &Ev3::readyRead);
    QVERIFY(bringUp(link, *brick));
    QTRY_VERIFY(link.batteryPercent() == 82);
    for (int i = 0; i < 50; ++i) {
        link.sendDirectCommand(readRequest(42));
        QVERIFY(readings.wait(1000));
    }
    // Every announcement brings something new.
    for (int i = 1; i < seen.size(); ++i)
        QVERIFY2(!(seen.at(i) == seen.at(i - 1)), qPrintable(QString::number(i)));
    QVERIFY(seen.size() < 2 + 50);
}

void TestHealth::figuresResetOnNewConnection()
{
    Ev3 link;
    QVERIFY(bringUp(link, *brick));
    QTRY_COMPARE(link.batteryPercent(), 82);
    QVERIFY(link.roundTrip() >= 0);
    brick->closeClient();
    QVERIFY(waitForState(link, Ev3::Disconnected));
    // The last figures stay until a new connection starts.
    QCOMPARE(link.batteryPercent(), 82);

    QSignalSpy health(&link, &Ev3::healthChanged);
    Health atConnecting{0, 0, 0};
    int announcedBefore = -1;
    onState(&link, Ev3::Connecting, [&] {
        atConnecting = healthOf(link);
        announcedBefore = health.count();
    });
    QVERIFY(bringUp(link, *brick));
    QVERIFY(std::isnan(atConnecting.volts));
    QCOMPARE(atConnecting.percent, -1);
    QCOMPARE(atConnecting.roundTrip, -1);
    QCOMPARE(announcedBefore, 1);
    QTRY_COMPARE(link.batteryPercent(), 82);
}

void TestHealth::batteryReadAmongPolls()
{
    // A sensor polling without pause: the quiet second never comes, and the
    // battery is read among the polls all the same.
    brick->setAnswerReads(true);
    Ev3 link;
    int polls = 0;
    connect(&link, &Ev3::readyRead, this, [&](ushort id) {
        ++polls;
        link.sendDirectCommand(readRequest(id));
    });
    QVERIFY(bringUp(link, *brick));
    link.sendDirectCommand(readRequest(42));
    QTRY_COMPARE(link.batteryPercent(), 82); // read on connecting
    brick->setBattery(7.0f, 50);
    QTRY_COMPARE_WITH_TIMEOUT(link.batteryPercent(), 50, Ev3::BatteryInterval + 2000);
    QCOMPARE(brick->batteryReads(), 2);
    QVERIFY(polls > 100);
    QCOMPARE(link.connectionState(), Ev3::Connected);
    link.disconnect();
}

void TestHealth::portTypesRead()
{
    Ev3 link;
    for (int i = -1; i <= Ev3::PortCount; ++i)
        QCOMPARE(link.portType(i), -1);
    // Touch on 1, colour on 3; large motor on A, medium on C, nothing else.
    brick->setPortTypes({16, 126, 29, 126, 7, 126, 8, 126});
    QSignalSpy changed(&link, &Ev3::portTypesChanged);
    QVERIFY(bringUp(link, *brick));
    // Read when the link connects, all eight in one request.
    QTRY_COMPARE(link.portType(0), 16);
    const QVector<int> expected{16, 126, 29, 126, 7, 126, 8, 126};
    for (int i = 0; i < Ev3::PortCount; ++i)
        QCOMPARE(link.portType(i), expected.at(i));
    QCOMPARE(link.portType(Ev3::PortCount), -1);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(brick->portsReads(), 1);
    QTRY_VERIFY(!link.awaitsReply(0));

    // Read again now and then, and only a change is announced.
    QTRY_VERIFY_WITH_TIMEOUT(brick->portsReads() >= 2, Ev3::PortsInterval + 3000);
    QCOMPARE(changed.count(), 1);
    brick->setPortTypes({16, 126, 29, 30, 7, 126, 8, 126});
    QTRY_COMPARE_WITH_TIMEOUT(link.portType(3), 30, Ev3::PortsInterval + 3000);
    QCOMPARE(changed.count(), 2);

    // Gone with the connection: nothing is known of the next brick's ports
    // until it says.
    brick->closeClient();
    QVERIFY(waitForState(link, Ev3::Disconnected));
    QCOMPARE(changed.count(), 3);
    for (int i = 0; i < Ev3::PortCount; ++i)
        QCOMPARE(link.portType(i), -1);
}

void TestHealth::portTypesReadAmongPolls()
{
    // A sensor polling without pause: the ports are read among its polls,
    // a small request every PortsInterval, never more often.
    brick->setAnswerReads(true);
    Ev3 link;
    int polls = 0;
    connect(&link, &Ev3::readyRead, this, [&](ushort id) {
        ++polls;
        link.sendDirectCommand(readRequest(id));
    });
    // Started before the first read: the k-th read comes at least
    // (k - 1) intervals after it.
    QElapsedTimer clock;
    clock.start();
    QVERIFY(bringUp(link, *brick));
    link.sendDirectCommand(readRequest(42));
    QTRY_VERIFY_WITH_TIMEOUT(brick->portsReads() >= 3, 3 * Ev3::PortsInterval + 3000);
    // One at the connection, then one per interval at most.
    QVERIFY2(
        brick->portsReads() <= 1 + clock.elapsed() / Ev3::PortsInterval,
        qPrintable(
            QStringLiteral("%1 reads in %2 ms").arg(brick->portsReads()).arg(clock.elapsed())));
    QVERIFY(polls > 100);
    QCOMPARE(link.portType(0), 126);
    QCOMPARE(link.connectionState(), Ev3::Connected);
    link.disconnect();
}

void TestHealth::vanishedBrick()
{
    // The brick vanishes without a word and stays away.
    Blackhole blackhole;
    if (!blackhole.whyNot().isEmpty())
        QSKIP(qPrintable(blackhole.whyNot()));

    Ev3 link;
    QVERIFY(bringUp(link, *brick));
    const QString refused = blackhole.make();
    if (!refused.isNull())
        QSKIP(qPrintable("nft refused the rules: " + refused));

    QElapsedTimer clock;
    clock.start();
    QVERIFY(waitForState(link, Ev3::Disconnected, 5000));
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(link.error(), silenceText);
}

void TestHealth::blipKeepsLink()
{
    // A WiFi blip of 2.5 s: every packet dropped, then let through again. TCP
    // resends what was lost (at about 3 s on this path), and the link, which
    // waits DropAfter before it gives up, is still there to take the replies.
    Blackhole blackhole;
    if (!blackhole.whyNot().isEmpty())
        QSKIP(qPrintable(blackhole.whyNot()));
    constexpr int BlipMs = 2500;

    brick->setAnswerReads(true);
    Ev3 link;
    QElapsedTimer clock;
    clock.start();
    // A sensor at timeout 10: a read whenever none waits.
    QList<qint64> readings;
    connect(&link, &Ev3::readyRead, this, [&](ushort id) {
        if (id == 42)
            readings << clock.elapsed();
    });
    QTimer poll;
    poll.setInterval(10);
    connect(&poll, &QTimer::timeout, this, [&] {
        if (link.connectionState() == Ev3::Connected && !link.awaitsReply(42))
            link.queueRead(readRequest(42));
    });
    QVERIFY(bringUp(link, *brick));
    poll.start();
    QTRY_VERIFY(readings.size() >= 10);

    Recorder recorder(&link);
    DebugCapture capture;
    QList<bool> staleSeen;
    connect(&link, &Ev3::staleChanged, this, [&] { staleSeen << link.isStale(); });
    const QString refused = blackhole.make();
    if (!refused.isNull())
        QSKIP(qPrintable("nft refused the rules: " + refused));
    const qint64 start = clock.elapsed();
    qint64 end = -1;
    // Goes with this scope, whatever ends it.
    QTimer lift;
    lift.setSingleShot(true);
    lift.setTimerType(Qt::PreciseTimer);
    connect(&lift, &QTimer::timeout, this, [&] {
        if (blackhole.lift())
            end = clock.elapsed();
    });
    lift.start(BlipMs);
    QTRY_VERIFY_WITH_TIMEOUT(end >= 0, BlipMs + 5000);
    const qint64 blip = end - start;
    QVERIFY2(blip >= BlipMs, qPrintable(QString::number(blip)));
    const int before = int(
        std::count_if(readings.cbegin(), readings.cend(), [&](qint64 at) { return at <= end; }));
    const QString context = QStringLiteral("blackhole of %1 ms").arg(blip);
    // Values flow again, on the same connection.
    QTRY_VERIFY_WITH_TIMEOUT(readings.size() >= before + 10 || !recorder.events.isEmpty(), 10000);
    QVERIFY2(recorder.events.isEmpty(), qPrintable(context + ": " + recorder.events.join(", ")));
    QCOMPARE(link.connectionState(), Ev3::Connected);
    QCOMPARE(brick->connectionCount(), 1);
    QVERIFY(capture.warningsMatching("EV3 reply stream lost").isEmpty());
    QVERIFY(capture.warningsMatching("No reply").isEmpty());
    // Nothing came through the blackhole (a reply already on its way may
    // land just after it began), and the values were stale meanwhile.
    for (qint64 at : qAsConst(readings))
        QVERIFY2(at <= start + 100 || at >= end, qPrintable(QString::number(at - start)));
    QCOMPARE(staleSeen, (QList<bool>{true, false}));
    QVERIFY(!link.isStale());
}

QTEST_GUILESS_MAIN(TestHealth)
#include "tst_link_health.moc"
