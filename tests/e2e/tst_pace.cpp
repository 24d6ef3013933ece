// The whole loop at a brick's pace: ev3-host, ev3-module and ev3-sim, each a
// program of its own, in one private network, with the simulator executing
// one frame at a time, 5 ms each, as a brick over WiFi does. Motor commands
// must not queue behind the sensors' reads, every sensor must keep reading,
// a brick that hangs with its connection open must be dropped and found
// again, and a motor stopped (or destroyed) while the brick was away must
// leave the brick's port stopped once it is back.

#include "childprocess.h"
#include "hostprocess.h"
#include "simprocess.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

namespace {

// Generous against the 5 ms service time: a motor command waits at most
// behind one read per sensor and the frame in service. The bench measures
// the real figure.
constexpr qint64 MotorLatencyBoundUs = 300000;
constexpr int ServiceMs = 5;

qint64 monoUs(const QJsonObject &line)
{
    return line.value(QStringLiteral("mono_us")).toVariant().toLongLong();
}

} // namespace

class tst_Pace : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void motorCommandsPassTheReads_data();
    void motorCommandsPassTheReads();
    void stalledBrickIsDroppedAndFoundAgain();
    void motorStoppedDuringAnOutage_data();
    void motorStoppedDuringAnOutage();

private:
    bool startSim(const QStringList &arguments);
    bool run(const QString &command, int timeoutMs = 5000);
    // The mono_us of the host's "command" line of 'command', written since
    // the host's cursor stood at 'from'.
    qint64 commandStart(const QString &command, int from) const;
    bool createSensor(int index, int timeoutMs);
    QJsonObject portA();
    bool portARuns() { return portA().value(QLatin1String("running")).toBool(); }
    // Waits until the module's output holds 'text' after position 'from';
    // the position past it, or -1.
    int waitForModuleLog(const QString &text, int from, int timeoutMs);
    void dumpModuleLog() const;

    SimProcess *m_sim = nullptr;
    HostProcess *m_host = nullptr;
    ChildProcess *m_module = nullptr;
    QString m_moduleLog;
};

void tst_Pace::init()
{
    m_host = new HostProcess;
    QVERIFY(m_host->start({QStringLiteral("--json"), QStringLiteral("--clock")}));
    m_module = new ChildProcess;
    m_module->setProcessChannelMode(QProcess::MergedChannels);
    connect(m_module, &QProcess::readyReadStandardOutput, this,
            [this] { m_moduleLog += QString::fromUtf8(m_module->readAllStandardOutput()); });
    m_module->start(QStringLiteral(EV3_MODULE_PATH), QStringList());
    QVERIFY(m_module->waitForStarted());
    QVERIFY(!m_host->waitFor(QStringLiteral("ready"), {}, 10000).isEmpty());
}

void tst_Pace::cleanup()
{
    if (QTest::currentTestFailed())
        dumpModuleLog();
    delete m_module; // QProcess kills what still runs
    m_module = nullptr;
    m_moduleLog.clear();
    delete m_host;
    m_host = nullptr;
    if (m_sim)
        m_sim->stop();
    delete m_sim;
    m_sim = nullptr;
}

bool tst_Pace::startSim(const QStringList &arguments)
{
    // Started once the components have their periods and ports, so that the
    // brick's first beacon finds them ready.
    m_sim = new SimProcess;
    return m_sim->start(QStringList{QStringLiteral("--clock"), QStringLiteral("--beacon-to"),
                                    QStringLiteral("127.0.0.1"), QStringLiteral("--service"),
                                    QString::number(ServiceMs)}
                        + arguments);
}

bool tst_Pace::run(const QString &command, int timeoutMs)
{
    m_host->send(command);
    const QJsonObject result = m_host->result(command, timeoutMs);
    if (!result.value(QStringLiteral("ok")).toBool()) {
        qWarning().noquote() << "host command failed:" << command
                             << result.value(QStringLiteral("error")).toString();
        return false;
    }
    return true;
}

qint64 tst_Pace::commandStart(const QString &command, int from) const
{
    const QList<QJsonObject> &lines = m_host->lines();
    for (int i = from; i < lines.size(); ++i) {
        if (lines[i].value(QStringLiteral("type")) == QLatin1String("command")
            && lines[i].value(QStringLiteral("command")).toString() == command)
            return monoUs(lines[i]);
    }
    return -1;
}

bool tst_Pace::createSensor(int index, int timeoutMs)
{
    const QString alias = QStringLiteral("s%1").arg(index + 1);
    return run(QStringLiteral("create Ev3DistanceSensor as %1").arg(alias))
        && run(QStringLiteral("set %1 timeout %2").arg(alias).arg(timeoutMs))
        && run(QStringLiteral("set %1 port %2").arg(alias).arg(index + 1));
}

QJsonObject tst_Pace::portA()
{
    for (const QJsonValue &out : m_sim->state().value(QStringLiteral("outputs")).toArray()) {
        if (out.toObject().value(QStringLiteral("port")).toString() == QLatin1String("A"))
            return out.toObject();
    }
    return QJsonObject();
}

int tst_Pace::waitForModuleLog(const QString &text, int from, int timeoutMs)
{
    int at = -1;
    const bool found = QTest::qWaitFor(
        [&] {
            at = m_moduleLog.indexOf(text, from);
            return at >= 0;
        },
        timeoutMs);
    return found ? at + int(text.size()) : -1;
}

void tst_Pace::dumpModuleLog() const
{
    const QStringList lines = m_moduleLog.split(QLatin1Char('\n'));
    for (const QString &line : lines.mid(qMax(0, lines.size() - 40)))
        qWarning().noquote() << "module |" << line;
}

void tst_Pace::motorCommandsPassTheReads_data()
{
    QTest::addColumn<int>("sensors");
    QTest::addColumn<int>("timeoutMs");
    QTest::newRow("one distance sensor, timeout 0") << 1 << 0;
    QTest::newRow("four distance sensors, timeout 10") << 4 << 10;
}

void tst_Pace::motorCommandsPassTheReads()
{
    QFETCH(int, sensors);
    QFETCH(int, timeoutMs);

    for (int i = 0; i < sensors; ++i)
        QVERIFY(createSensor(i, timeoutMs));
    QVERIFY(run(QStringLiteral("create Ev3MotorControl as motor")));
    QVERIFY(startSim({QStringLiteral("--beacon-interval"), QStringLiteral("1000")}));
    const int started = m_sim->cursor(); // the unlock may come before the control lines' answers
    for (int i = 0; i < sensors; ++i)
        m_sim->control(QStringLiteral("sensor %1 %2 ultrasonic").arg(i + 1).arg(10 * (i + 1)));
    m_sim->rewind(started);
    QVERIFY(
        !m_sim->waitForEvent(QStringLiteral("unlock"), {{"result", "accepted"}}, 10000).isEmpty());

    // Each round the brick measures something new on every port and the host
    // gives the motor a new power, 0 (a stop) among them.
    const int rounds = 20;
    int lastPower = 0;
    for (int round = 0; round < rounds; ++round) {
        QList<double> values;
        for (int i = 0; i < sensors; ++i) {
            values << 100.0 * (i + 1) + round + 0.5;
            m_sim->control(QStringLiteral("sensor %1 %2 ultrasonic").arg(i + 1).arg(values[i]));
        }
        int power = round % 5 == 4 ? 0 : (round + 1) * 37 % 201 - 100;
        if (power == lastPower)
            power = -power + 1;
        lastPower = power;

        const int simFrom = m_sim->cursor();
        const int hostFrom = m_host->lines().size();
        const QString command = QStringLiteral("set motor inValue %1").arg(power);
        QVERIFY(run(command));
        const qint64 written = commandStart(command, hostFrom);
        QVERIFY(written > 0);
        m_sim->rewind(simFrom);
        const QJsonObject executed = m_sim->waitForEvent(
            QStringLiteral("command"), {{"op", "OUTPUT_POWER"}, {"power", power}}, 5000);
        QVERIFY2(!executed.isEmpty(),
                 qPrintable(QStringLiteral("power %1 never reached the "
                                           "brick")
                                .arg(power)));
        const qint64 latency = monoUs(executed) - written;
        QVERIFY2(latency < MotorLatencyBoundUs,
                 qPrintable(QStringLiteral("round %1: power %2 took %3 ms from the host's write "
                                           "to the brick")
                                .arg(round)
                                .arg(power)
                                .arg(latency / 1000.0)));

        // Every sensor keeps reading: its new value reaches the host.
        for (int i = 0; i < sensors; ++i)
            QVERIFY(
                run(QStringLiteral("wait-value s%1 distance == %2 3s").arg(i + 1).arg(values[i]),
                    4000));
    }
    const QJsonObject a = portA();
    QCOMPARE(a.value(QStringLiteral("value")).toInt(), lastPower);

    QCOMPARE(m_module->state(), QProcess::Running);
}

void tst_Pace::stalledBrickIsDroppedAndFoundAgain()
{
    QVERIFY(createSensor(0, 10));
    QVERIFY(run(QStringLiteral("create Ev3MotorControl as motor")));
    QVERIFY(startSim({QStringLiteral("--beacon-interval"), QStringLiteral("1000")}));
    const int started = m_sim->cursor();
    m_sim->control(QStringLiteral("sensor 1 21.5 ultrasonic"));
    m_sim->rewind(started);
    const QJsonObject first
        = m_sim->waitForEvent(QStringLiteral("unlock"), {{"result", "accepted"}}, 10000);
    QVERIFY(!first.isEmpty());
    QVERIFY(run(QStringLiteral("wait-value s1 distance == 21.5 5s")));
    QVERIFY(run(QStringLiteral("set motor inValue 40")));

    // The brick hangs with its connection open.
    const int logFrom = m_moduleLog.size();
    QElapsedTimer stalled;
    const QJsonObject stall = m_sim->control(QStringLiteral("stall"));
    stalled.start();
    QVERIFY(stall.value(QStringLiteral("ok")).toBool());
    const int down = waitForModuleLog(QStringLiteral("EV3 link down"), logFrom, 8000);
    const qint64 droppedAfter = stalled.elapsed();
    QVERIFY2(down >= 0, "the module never gave up on the stalled brick");
    QVERIFY2(droppedAfter < 5000,
             qPrintable(QStringLiteral("dropped after %1 ms").arg(droppedAfter)));
    QVERIFY(m_moduleLog.indexOf(QStringLiteral("No reply from the EV3 for 4 s"), logFrom) >= 0);
    // And it closed the connection it had.
    QVERIFY(!m_sim
                 ->waitForEvent(QStringLiteral("disconnect"),
                                {{"conn", first.value(QStringLiteral("conn"))},
                                 {"reason", "closed by the client"}},
                                2000)
                 .isEmpty());

    // Meanwhile the brick measures something else; once it runs again, its
    // next beacon brings the module back, and the reading reaches the host.
    m_sim->control(QStringLiteral("sensor 1 34.5 ultrasonic"));
    QVERIFY(m_sim->control(QStringLiteral("resume")).value(QStringLiteral("ok")).toBool());
    const QJsonObject beacon = m_sim->waitForEvent(QStringLiteral("beacon"), {}, 3000);
    QVERIFY(!beacon.isEmpty());
    const QJsonObject again
        = m_sim->waitForEvent(QStringLiteral("unlock"), {{"result", "accepted"}}, 5000);
    QVERIFY2(!again.isEmpty(), "the module did not come back on the brick's beacon");
    const qint64 foundAfterMs = (monoUs(again) - monoUs(beacon)) / 1000;
    QVERIFY2(foundAfterMs < 3000,
             qPrintable(QStringLiteral("found %1 ms after the beacon").arg(foundAfterMs)));
    QVERIFY(run(QStringLiteral("wait-value s1 distance == 34.5 5s")));
    QCOMPARE(m_module->state(), QProcess::Running);
}

void tst_Pace::motorStoppedDuringAnOutage_data()
{
    QTest::addColumn<QString>("duringOutage");
    QTest::newRow("power 0") << QStringLiteral("set motor inValue 0");
    QTest::newRow("motor destroyed") << QStringLiteral("destroy motor");
}

void tst_Pace::motorStoppedDuringAnOutage()
{
    QFETCH(QString, duringOutage);

    QVERIFY(createSensor(0, 10));
    QVERIFY(run(QStringLiteral("create Ev3MotorControl as motor")));
    QVERIFY(run(QStringLiteral("set motor inValue 50")));
    // One beacon at start, then only when the test sends one: the outage
    // lasts as long as the test wants.
    QVERIFY(startSim({QStringLiteral("--beacon-interval"), QStringLiteral("0")}));
    QVERIFY(
        !m_sim->waitForEvent(QStringLiteral("unlock"), {{"result", "accepted"}}, 10000).isEmpty());
    // The motor set the brick's output when the link came up.
    QTRY_VERIFY_WITH_TIMEOUT(portARuns(), 3000);
    QCOMPARE(portA().value(QStringLiteral("value")).toInt(), 50);

    const int logFrom = m_moduleLog.size();
    m_sim->control(QStringLiteral("drop"));
    QVERIFY2(waitForModuleLog(QStringLiteral("EV3 link down"), logFrom, 5000) >= 0,
             "the module did not see the drop");
    QVERIFY(run(duringOutage));
    // Nothing reached the brick: it still runs at 50.
    QJsonObject a = portA();
    QVERIFY(a.value(QStringLiteral("running")).toBool());
    QCOMPARE(a.value(QStringLiteral("value")).toInt(), 50);

    // The brick beacons once the module listens for it again.
    QVERIFY2(
        waitForModuleLog(QStringLiteral("Searching for an EV3 on UDP port 3015"), logFrom, 5000)
            >= 0,
        "the module did not search again");
    const int simFrom = m_sim->cursor();
    m_sim->control(QStringLiteral("beacon"));
    m_sim->rewind(simFrom);
    QVERIFY(
        !m_sim->waitForEvent(QStringLiteral("unlock"), {{"result", "accepted"}}, 5000).isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(!portARuns(), 3000);
    QVERIFY(run(QStringLiteral("ping")));
    QCOMPARE(m_module->state(), QProcess::Running);
}

QTEST_GUILESS_MAIN(tst_Pace)
#include "tst_pace.moc"
