// A host that goes stops the robot, at a brick's pace: ev3-host, ev3-module
// and ev3-sim, each a program of its own, in one private network, with the
// simulator executing one frame at a time, 5 ms each (give or take 1 ms). A
// host that is killed or closes its connection leaves the brick's motor
// braked and its tone ended within 100 ms of the module seeing the connection
// end; the motor stays at rest through a brick outage and until a host asks
// for a power again; and ev3-host, ended by a signal or by the end of its
// input or script, destroys the components it created before it exits.

#include "childprocess.h"
#include "hostprocess.h"
#include "simprocess.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QtTest>

#include <csignal>

namespace {

// From the module's seeing the host connection end to the brick's executing
// the brake: at most a frame in service and the two frames of the motor's
// stop at 5 ms each stand between them.
constexpr qint64 StopBoundMs = 100;

qint64 monoUs(const QJsonObject &line)
{
    return line.value(QStringLiteral("mono_us")).toVariant().toLongLong();
}

} // namespace

class tst_HostGone : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void motorAndToneStopWhenTheHostGoes_data();
    void motorAndToneStopWhenTheHostGoes();
    void motorStaysAtRestThroughAnOutage();
    void hostDestroysWhatItCreated_data();
    void hostDestroysWhatItCreated();

private:
    bool startHost(const QStringList &extra = QStringList());
    // Beacons once at start, or every interval ms.
    bool startSim(int beaconIntervalMs = 0);
    bool run(const QString &command, int timeoutMs = 5000);
    // A motor on port A at 50 and a tone of 10 s, both on the brick.
    bool driveMotorAndTone();
    QJsonObject portA();
    bool portARuns() { return portA().value(QLatin1String("running")).toBool(); }
    // The module's time stamp (ms on CLOCK_MONOTONIC, modulo 2^32, as Qt's
    // "%{time boot}" gives it) of its first line after 'from' that holds
    // 'text'; -1 when none came in time.
    qint64 moduleLineAt(const QString &text, int from, int timeoutMs);
    // Whether a new host is introduced to no live component.
    bool moduleHasNoComponents();
    void dumpModuleLog() const;

    SimProcess *m_sim = nullptr;
    HostProcess *m_host = nullptr;
    ChildProcess *m_module = nullptr;
    QString m_moduleLog;
};

void tst_HostGone::init()
{
    QVERIFY(startHost());
    m_module = new ChildProcess;
    m_module->setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Every line stamped with the clock the simulator stamps its events with.
    environment.insert(QStringLiteral("QT_MESSAGE_PATTERN"),
                       QStringLiteral("%{time boot} %{message}"));
    m_module->setProcessEnvironment(environment);
    connect(m_module, &QProcess::readyReadStandardOutput, this,
            [this] { m_moduleLog += QString::fromUtf8(m_module->readAllStandardOutput()); });
    m_module->start(QStringLiteral(EV3_MODULE_PATH), QStringList());
    QVERIFY(m_module->waitForStarted());
    QVERIFY(!m_host->waitFor(QStringLiteral("ready"), {}, 10000).isEmpty());
}

void tst_HostGone::cleanup()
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

bool tst_HostGone::startHost(const QStringList &extra)
{
    delete m_host;
    m_host = new HostProcess;
    return m_host->start(QStringList{QStringLiteral("--json"), QStringLiteral("--clock")} + extra);
}

bool tst_HostGone::startSim(int beaconIntervalMs)
{
    m_sim = new SimProcess;
    return m_sim->start({QStringLiteral("--clock"), QStringLiteral("--beacon-to"),
                         QStringLiteral("127.0.0.1"), QStringLiteral("--beacon-interval"),
                         QString::number(beaconIntervalMs), QStringLiteral("--service"),
                         QStringLiteral("5:1")});
}

bool tst_HostGone::run(const QString &command, int timeoutMs)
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

bool tst_HostGone::driveMotorAndTone()
{
    if (!run(QStringLiteral("create Ev3MotorControl as motor"))
        || !run(QStringLiteral("create Ev3Sound as speaker"))
        || !run(QStringLiteral("set speaker duration 10000"))
        || !run(QStringLiteral("set motor inValue 50")))
        return false;
    // One beacon at start, when the module already listens for it.
    if (!startSim())
        return false;
    if (m_sim->waitForEvent(QStringLiteral("unlock"), {{"result", "accepted"}}, 10000).isEmpty())
        return false;
    if (!QTest::qWaitFor([this] { return portARuns(); }, 5000))
        return false;
    return run(QStringLiteral("set speaker frequency 440"))
        && !m_sim->waitForEvent(QStringLiteral("command"), {{"op", "SOUND"}, {"sub", "TONE"}}, 5000)
                .isEmpty();
}

QJsonObject tst_HostGone::portA()
{
    for (const QJsonValue &out : m_sim->state().value(QStringLiteral("outputs")).toArray()) {
        if (out.toObject().value(QStringLiteral("port")).toString() == QLatin1String("A"))
            return out.toObject();
    }
    return QJsonObject();
}

qint64 tst_HostGone::moduleLineAt(const QString &text, int from, int timeoutMs)
{
    const QRegularExpression line(QStringLiteral("^\\s*(\\d+)\\.(\\d{3}) [^\\n]*")
                                      + QRegularExpression::escape(text),
                                  QRegularExpression::MultilineOption);
    QRegularExpressionMatch match;
    const bool found = QTest::qWaitFor(
        [&] {
            match = line.match(m_moduleLog, from);
            return match.hasMatch();
        },
        timeoutMs);
    if (!found)
        return -1;
    return match.captured(1).toLongLong() * 1000 + match.captured(2).toLongLong();
}

bool tst_HostGone::moduleHasNoComponents()
{
    if (!startHost())
        return false;
    const QJsonObject ready = m_host->waitFor(QStringLiteral("ready"), {}, 10000);
    return !ready.isEmpty() && ready.value(QStringLiteral("live")).toInt() == 0;
}

void tst_HostGone::dumpModuleLog() const
{
    const QStringList lines = m_moduleLog.split(QLatin1Char('\n'));
    for (const QString &line : lines.mid(qMax(0, lines.size() - 40)))
        qWarning().noquote() << "module |" << line;
}

void tst_HostGone::motorAndToneStopWhenTheHostGoes_data()
{
    QTest::addColumn<bool>("killed");
    QTest::newRow("killed") << true;
    // It keeps its components, so that its connection's end alone stops them.
    QTest::newRow("closes its connection") << false;
}

void tst_HostGone::motorAndToneStopWhenTheHostGoes()
{
    QFETCH(bool, killed);
    if (!killed)
        QVERIFY(startHost({QStringLiteral("--keep-components")}));
    if (!killed)
        QVERIFY(!m_host->waitFor(QStringLiteral("ready"), {}, 10000).isEmpty());
    QVERIFY(driveMotorAndTone());
    const int logFrom = m_moduleLog.size();
    const int simFrom = m_sim->cursor();

    if (killed) {
        m_host->process().kill();
    } else {
        m_host->send(QStringLiteral("quit"));
        QCOMPARE(m_host->waitForExit(), 0);
    }
    const qint64 seenMs = moduleLineAt(QStringLiteral("Host connection lost"), logFrom, 5000);
    QVERIFY2(seenMs >= 0, "the module never saw its host go");
    QVERIFY(moduleLineAt(QStringLiteral("Host connection ended: stopped the EV3 motor and ended "
                                        "the tone"),
                         logFrom, 5000)
            >= 0);

    m_sim->rewind(simFrom);
    const QJsonObject braked = m_sim->waitForEvent(
        QStringLiteral("command"), {{"op", "OUTPUT_STOP"}, {"ports", "A"}, {"brake", 1}}, 5000);
    QVERIFY2(!braked.isEmpty(), "the brick's motor was never braked");
    m_sim->rewind(simFrom);
    const QJsonObject ended
        = m_sim->waitForEvent(QStringLiteral("command"), {{"op", "SOUND"}, {"sub", "BREAK"}}, 5000);
    QVERIFY2(!ended.isEmpty(), "the tone was never ended");
    // The module's stamp is whole milliseconds on 32 bits.
    const auto after = [seenMs](const QJsonObject &event) {
        return qint64(qint32(quint32(monoUs(event) / 1000) - quint32(seenMs)));
    };
    QVERIFY2(
        after(braked) <= StopBoundMs,
        qPrintable(
            QStringLiteral("braked %1 ms after the module saw its host go").arg(after(braked))));
    QVERIFY2(
        after(ended) <= StopBoundMs,
        qPrintable(
            QStringLiteral("tone ended %1 ms after the module saw its host go").arg(after(ended))));
    QVERIFY(after(braked) >= -1 && after(ended) >= -1);
    const QJsonObject a = portA();
    QVERIFY(!a.value(QStringLiteral("running")).toBool());
    QCOMPARE(a.value(QStringLiteral("value")).toInt(), 0);
    QCOMPARE(m_module->state(), QProcess::Running);
}

void tst_HostGone::motorStaysAtRestThroughAnOutage()
{
    QVERIFY(driveMotorAndTone());
    const int logFrom = m_moduleLog.size();
    m_host->process().kill();
    QVERIFY(moduleLineAt(QStringLiteral("Host connection ended"), logFrom, 5000) >= 0);
    QTRY_VERIFY_WITH_TIMEOUT(!portARuns(), 5000);

    // A host comes back and finds the components; the brick goes away and
    // comes back: the motor tells it to rest, and nothing starts it.
    QVERIFY(startHost());
    const QJsonObject ready = m_host->waitFor(QStringLiteral("ready"), {}, 10000);
    QCOMPARE(ready.value(QStringLiteral("live")).toInt(), 2);
    m_sim->control(QStringLiteral("drop"));
    QVERIFY(moduleLineAt(QStringLiteral("EV3 link down"), logFrom, 5000) >= 0);
    QVERIFY(moduleLineAt(QStringLiteral("Searching for an EV3 on UDP port 3015"), logFrom, 5000)
            >= 0);
    const int simFrom = m_sim->cursor();
    m_sim->control(QStringLiteral("beacon"));
    m_sim->rewind(simFrom);
    QVERIFY(
        !m_sim->waitForEvent(QStringLiteral("unlock"), {{"result", "accepted"}}, 5000).isEmpty());
    m_sim->rewind(simFrom);
    QVERIFY(!m_sim
                 ->waitForEvent(QStringLiteral("command"),
                                {{"op", "OUTPUT_STOP"}, {"ports", "A"}, {"brake", 1}}, 5000)
                 .isEmpty());
    QVERIFY(run(QStringLiteral("ping")));
    QVERIFY(!portARuns());
    for (const QJsonObject &event : m_sim->events().mid(simFrom)) {
        QVERIFY2(event.value(QStringLiteral("op")) != QLatin1String("OUTPUT_START"),
                 QJsonDocument(event).toJson(QJsonDocument::Compact).constData());
    }

    // The motor holds 0: the power the old host asked for starts it again.
    QVERIFY(run(QStringLiteral("set motor inValue 50")));
    QTRY_VERIFY_WITH_TIMEOUT(portARuns(), 5000);
    QCOMPARE(portA().value(QStringLiteral("value")).toInt(), 50);
}

void tst_HostGone::hostDestroysWhatItCreated_data()
{
    QTest::addColumn<QString>("end");
    QTest::newRow("SIGTERM") << QStringLiteral("SIGTERM");
    QTest::newRow("SIGINT") << QStringLiteral("SIGINT");
    QTest::newRow("end of input") << QStringLiteral("input");
    QTest::newRow("end of the script") << QStringLiteral("script");
}

void tst_HostGone::hostDestroysWhatItCreated()
{
    QFETCH(QString, end);
    QTemporaryFile script;
    int exitCode = -1;
    if (end == QLatin1String("script")) {
        // Its own script, run to its end, as a user runs one.
        QVERIFY(script.open());
        script.write("wait-module 10s\n"
                     "create Ev3MotorControl as motor\n"
                     "create Ev3Sound as speaker\n"
                     "set motor inValue 50\n"
                     "wait-value module brickState == Connected 15s\n"
                     "wait-value module roundTrip > 0 15s\n");
        script.close();
        QVERIFY(startHost({QStringLiteral("--script"), script.fileName()}));
        QVERIFY(startSim(500));
        exitCode = m_host->waitForExit(20000);
    } else {
        QVERIFY(driveMotorAndTone());
        if (end == QLatin1String("input"))
            m_host->closeInput();
        else
            ::kill(pid_t(m_host->process().processId()),
                   end == QLatin1String("SIGTERM") ? SIGTERM : SIGINT);
        exitCode = m_host->waitForExit();
    }
    for (const QJsonObject &line : m_host->lines()) {
        if (line.value(QStringLiteral("type")) == QLatin1String("result")
            && !line.value(QStringLiteral("ok")).toBool())
            qWarning().noquote() << "host:" << QJsonDocument(line).toJson(QJsonDocument::Compact);
    }
    QCOMPARE(exitCode, 0);
    m_host->rewind(0);
    const QJsonObject done = m_host->waitFor(QStringLiteral("cleanup-done"), {}, 0);
    QVERIFY2(!done.isEmpty(), "ev3-host exited without cleaning up");
    QCOMPARE(done.value(QStringLiteral("destroyed")).toArray(),
             QJsonArray({QStringLiteral("motor"), QStringLiteral("speaker")}));
    // The motor's own stop, on its way as it went.
    QTRY_VERIFY_WITH_TIMEOUT(!portARuns(), 5000);
    QVERIFY(moduleHasNoComponents());
}

QTEST_GUILESS_MAIN(tst_HostGone)
#include "tst_hostgone.moc"
