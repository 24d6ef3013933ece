// The soak: ev3-sim, ev3-host and the standalone ev3-module run together for
// a given time while the brick and the host misbehave the way real ones do.
// The simulator serves at a brick's pace (one frame at a time, 2 +- 1 ms each
// by default). Four sensors poll every 10 ms and a motor changes power, a
// stop now and then; at random moments the brick drops the connection,
// refuses or ignores the next unlock, hangs with its connection open for
// longer than the module waits for a reply, restarts (a new simulator with
// the same serial, the old one quit or killed), or is replaced by another
// brick (another serial) that the host names in the module's `brick`, as a
// user changes bricks, and the host goes away and comes back. The driver only runs the three
// programs and reads what they print: the simulator's event lines, the host's JSON lines, the
// module's /proc status, and the heap figures the probe preloaded into the module writes
// (tests/soak/moduleprobe.cpp).
//
//   ev3-soak [--seconds N] [--seed N] [--service MS[:JITTER]] [--log-dir DIR]
//            [--sim PATH] [--host PATH] [--module PATH] [--preload LIBS] [--verbose]
//            [--every-kind] [--quiet-module]
//
// Run it in a private network (scripts/soak does, through tests/netns-run):
// the programs use the fixed ports 3015, 5555 and 8080 on loopback.
//
// What it checks (docs/performance.md, "Soak", says the same):
//  1. Delivery. Each sensor value the simulator is told is new and unique for
//     its port, and is held until the next one. A value counts as having
//     reached the module while Connected when the simulator wrote a reply
//     carrying it on a connection and then still received frames from the
//     module on that same connection at least DeliveryGraceMs later (the
//     module polls only while Connected, so it was Connected and its event
//     loop ran after the reply was in its socket), and the host was
//     introduced from before that reply until DeliveryGraceMs after it. A
//     reply may carry the reads of several sensors; each reading is taken
//     for its own port, from the place in the reply's global bytes that the
//     simulator lists with the reply. Every such value must reach the host,
//     as an event or in a re-introduction.
//     Coalescing cannot hide a value: it drops only values overtaken within
//     one pass, and a held value is the last one of every pass until the
//     next change.
//  2. Checkpoints. After every recovery and before every disturbance, with
//     the sensors and the motor held still for a moment, the host's last
//     known value of each sensor is the simulator's, and the simulator's
//     port A power is the last one the host wrote, and for 0 the port is
//     stopped (the motor repeats its state, a stop included, to a brick that
//     comes back).
//  3. Recovery. After each disturbance the link is Connected again and the
//     host introduced again (with every component live) within RecoveryMs.
//     A stalled brick must have been dropped by the module (its connection
//     closed) within StallDropMs, before the brick runs again.
//  4. No crash, no sanitizer report. The module runs the whole time, and
//     exits with code 0 on SIGTERM at the end; no ASan, UBSan or LSan report
//     in any program's output.
//  5. Memory. The module's heap (under a sanitizer, as its allocator counts
//     it, written by the preloaded probe) or else its VmRSS is sampled every
//     second; after the warm-up it stays within MemorySlackKiB of its value at
//     the end of the warm-up, plus what its console took on meanwhile: its
//     window's console keeps the last ConsoleLines lines of the module's log,
//     at up to ConsoleLineKiB each (bench_console), so the lines the module
//     logged after the warm-up, up to that cap, are allowed for. VmRSS is
//     always reported.

#include "childprocess.h"
#include "jsonlineprocess.h"
#include "signalwatcher.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QTextStream>
#include <QTimer>
#include <QtEndian>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>

namespace {

constexpr int SensorCount = 4;
constexpr int SensorPeriodMs = 10;
constexpr int MotorPeriodMs = 100;
constexpr int DeliveryGraceMs = 100;
// A reply's length, counter and type come before its global bytes.
constexpr int ReplyHeaderSize = 5;
constexpr int HoldMs = 400;
constexpr int SettleMs = 600;
constexpr int RecoveryMs = 30000;
// The module gives up on a brick whose replies stop for 4 s; a stall lasts
// longer than that and the drop must have come by its end.
constexpr int StallMinMs = 5500;
constexpr int StallMaxMs = 8000;
constexpr int StallDropMs = 5000;
// Every so many power writes is a 0, a stop.
constexpr int StopEvery = 7;
constexpr qint64 MemorySlackKiB = 1024;
// The console of the module's window: the lines of log it keeps, and what
// one costs at most (bench_console measures 0.84 KiB for the module's lines).
constexpr qint64 ConsoleLines = 5000;
constexpr qint64 ConsoleLineKiB = 1;
constexpr qint64 Never = std::numeric_limits<qint64>::max();

const char *const SensorClass[SensorCount]
    = {"Ev3DistanceSensor", "Ev3DistanceSensor", "Ev3ClickCounterSensor", "Ev3ClickCounterSensor"};
const char *const SensorObject[SensorCount] = {"distance", "distance", "countClick", "countClick"};
const char *const SensorKind[SensorCount] = {"ultrasonic", "ultrasonic", "touch", "touch"};

QString compact(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

void say(const QString &text)
{
    std::printf("soak  | %s\n", qPrintable(text));
    std::fflush(stdout);
}

// One value given to one sensor port, held until the next.
struct Epoch
{
    int port = 0;
    float value = 0;
    qint64 setAt = 0;
    bool seen = false; // the host got it
    // The first reply that carried it on each connection: connection key,
    // simulator time, driver time.
    struct Reply
    {
        QString conn;
        qint64 simT;
        qint64 at;
    };
    QVector<Reply> replies;
};

struct Connection
{
    qint64 lastFrameSimT = -1;
    bool unlocked = false;
};

struct HostSpan
{
    qint64 from;
    qint64 to = Never;
};

enum class Phase { Starting, Recovering, Settling, Stable, Holding, Disturbing, Finishing };

// What can befall the module, and how often, out of twenty.
enum class Disturbance {
    Drop, // the brick drops the connection
    Refuse, // a drop, then the next unlock refused
    Ignore, // a drop, then the next unlock ignored
    Stall, // the brick hangs with its connection open
    RestartQuit, // the brick restarts (same serial), the old one quit
    RestartKill, // the same, the old one killed
    AnotherBrick, // another brick (serial) comes, and the host writes it to `brick`
    HostAway, // the host goes and comes back
};
constexpr int DisturbanceKinds = 8;
const int DisturbanceWeight[DisturbanceKinds] = {4, 2, 2, 3, 2, 2, 3, 2};

class Soak : public QObject
{
public:
    explicit Soak(const QCommandLineParser &options);
    bool start();
    void finish(const QString &failure = QString());

private:
    // Programs.
    // A brick with the serial given, or with a new one of its own.
    bool startSim(const QString &serial = QString());
    enum class SimEnd { Quit, Kill };
    void stopSim(SimEnd end, const std::function<void()> &then);
    bool startHost();
    void stopHost(const std::function<void()> &then);
    bool startModule();
    void simLine(const QJsonObject &event);
    void hostLine(const QJsonObject &out);
    void simControl(const QString &line);
    void hostCommand(const QString &command,
                     const std::function<void(const QJsonObject &)> &done = nullptr);
    void sendNextHostCommand();

    // The plan.
    void createComponents();
    void enter(Phase phase);
    void tick();
    void changeSensor();
    void changeMotor();
    void checkpoint(const QString &when, const std::function<void()> &then);
    void disturb();
    Disturbance nextDisturbance();
    void stall();
    void sampleMemory();
    bool linkUp() const;
    bool hostReady() const { return m_hostReady; }
    QString connKey(int conn) const { return QStringLiteral("%1/%2").arg(m_simIndex).arg(conn); }
    Epoch *epochFor(int port, double value);
    void hostSaw(int component, const QString &object, const QJsonValue &value);
    void fail(const QString &why);
    void summarise();
    int randomBetween(int low, int high) { return int(m_random.bounded(low, high + 1)); }
    qint64 now() const { return m_clock.elapsed(); }
    QString logPath(const QString &name) const { return m_logDir.filePath(name); }
    QStringList sanitizerReports(const QString &path) const;

    // Options.
    QString m_simPath;
    QString m_hostPath;
    QString m_modulePath;
    QString m_preload;
    QString m_service;
    qint64 m_durationMs = 600000;
    quint32 m_seed = 0;
    QDir m_logDir;
    bool m_verbose = false;
    bool m_quietModule = false;
    bool m_everyKind = false;
    QVector<Disturbance> m_firstKinds; // with --every-kind: one of each first

    QElapsedTimer m_clock;
    QRandomGenerator m_random;
    Phase m_phase = Phase::Starting;
    qint64 m_phaseSince = 0;
    QTimer m_ticker;
    QTimer m_memoryTimer;
    bool m_finished = false;
    QStringList m_failures;

    // The simulator.
    JsonLineProcess *m_sim = nullptr;
    int m_simIndex = 0;
    QString m_simSerial;
    QString m_activeConn; // the connection whose unlock was accepted, until it goes
    std::function<void(const QJsonObject &)> m_onState;
    QHash<QString, Connection> m_conns;
    // A stall: the connection the brick hung on, when, and when the module
    // closed it (-1 until then).
    QString m_stalledConn;
    qint64 m_stalledAt = 0;
    qint64 m_stallDroppedAt = -1;
    QVector<qint64> m_stallDrops;

    // The host.
    JsonLineProcess *m_host = nullptr;
    int m_hostIndex = 0;
    bool m_hostReady = false;
    int m_hostLive = -1;
    QVector<HostSpan> m_hostSpans;
    struct PendingCommand
    {
        QString command;
        std::function<void(const QJsonObject &)> done;
    };
    QList<PendingCommand> m_hostQueue;
    bool m_hostBusy = false;

    // The module.
    ChildProcess *m_module = nullptr;
    QFile m_moduleLog;
    qint64 m_modulePid = 0;
    // The lines the module has logged: (seconds, count), sampled with the
    // memory.
    QVector<QPair<qint64, qint64>> m_logLines;
    qint64 m_logLinesCounted = 0;

    // What the host created: component ids.
    int m_sensorId[SensorCount] = {0, 0, 0, 0};
    int m_motorId = 0;
    bool m_created = false;

    // Sensor values: the current epoch of each port, and every epoch by
    // (port, value).
    QVector<Epoch> m_epochs;
    int m_current[SensorCount] = {-1, -1, -1, -1};
    int m_valueCounter[SensorCount] = {0, 0, 0, 0};
    QHash<QString, int> m_epochIndex;
    double m_hostValue[SensorCount] = {-1, -1, -1, -1};
    qint64 m_nextSensorChange = 0;
    int m_nextPort = 0; // the sensors change in turn
    qint64 m_stableFor = 0; // length of the current stable phase

    // The motor.
    int m_motorStep = 0;
    int m_lastPower = 0; // the last power whose write the host confirmed
    bool m_powerConfirmed = false; // whether the host has confirmed any
    int m_sentPower = 0; // the last power sent to the host
    qint64 m_nextMotorChange = 0;

    // Memory: (seconds, KiB).
    QVector<QPair<qint64, qint64>> m_rss;

    // Counters.
    int m_drops = 0, m_refused = 0, m_ignored = 0, m_simRestarts = 0, m_simKills = 0, m_stalls = 0,
        m_hostRestarts = 0, m_newBricks = 0, m_newBrickKills = 0;
    int m_unlocksAccepted = 0, m_unlocksRefused = 0, m_unlocksIgnored = 0;
    int m_checkpoints = 0, m_checkpointFailures = 0;
    qint64 m_simSensorReplies = 0, m_simSensorReadings = 0, m_hostSensorEvents = 0,
           m_motorWrites = 0, m_motorStops = 0;
    QVector<qint64> m_recoveries;
    qint64 m_disturbedAt = 0;
    QString m_disturbance;
};

Soak::Soak(const QCommandLineParser &options)
    : m_simPath(options.value(QStringLiteral("sim")))
    , m_hostPath(options.value(QStringLiteral("host")))
    , m_modulePath(options.value(QStringLiteral("module")))
    , m_preload(options.value(QStringLiteral("preload")))
    , m_service(options.value(QStringLiteral("service")))
    , m_verbose(options.isSet(QStringLiteral("verbose")))
    , m_quietModule(options.isSet(QStringLiteral("quiet-module")))
    , m_everyKind(options.isSet(QStringLiteral("every-kind")))
{
    bool ok = false;
    const qint64 seconds = options.value(QStringLiteral("seconds")).toLongLong(&ok);
    if (ok && seconds > 0)
        m_durationMs = seconds * 1000;
    m_seed = options.isSet(QStringLiteral("seed")) ? options.value(QStringLiteral("seed")).toUInt()
                                                   : quint32(QDateTime::currentMSecsSinceEpoch());
    m_random.seed(m_seed);
    if (m_everyKind) {
        for (int kind = 0; kind < DisturbanceKinds; ++kind)
            m_firstKinds.append(Disturbance(kind));
        std::shuffle(m_firstKinds.begin(), m_firstKinds.end(), m_random);
    }
    m_logDir.setPath(options.value(QStringLiteral("log-dir")));
    m_logDir.mkpath(QStringLiteral("."));

    m_ticker.setInterval(10);
    connect(&m_ticker, &QTimer::timeout, this, [this] { tick(); });
    m_memoryTimer.setInterval(1000);
    connect(&m_memoryTimer, &QTimer::timeout, this, [this] { sampleMemory(); });
}

bool Soak::start()
{
    m_clock.start();
    say(QStringLiteral("%1 s, seed %2, brick service %3 ms, logs in %4")
            .arg(m_durationMs / 1000)
            .arg(m_seed)
            .arg(m_service, m_logDir.absolutePath()));
    // Every port starts with a value of its own.
    for (int port = 1; port <= SensorCount; ++port)
        changeSensor();
    if (!startSim() || !startHost() || !startModule())
        return false;
    m_ticker.start();
    m_memoryTimer.start();
    enter(Phase::Starting);
    return true;
}

// ---- programs --------------------------------------------------------------

bool Soak::startSim(const QString &serial)
{
    ++m_simIndex;
    // A serial of its own for another brick, as another brick on the network has.
    m_simSerial = !serial.isEmpty()
        ? serial
        : QStringLiteral("0016%1").arg(m_random.generate(), 8, 16, QLatin1Char('0')).toUpper();
    m_sim = new JsonLineProcess(this);
    m_sim->process().setStandardErrorFile(logPath(QStringLiteral("sim-%1.err").arg(m_simIndex)));
    m_sim->setQuitLine(QByteArrayLiteral("quit"));
    connect(m_sim, &JsonLineProcess::jsonLineRead, this, &Soak::simLine);
    const bool started
        = m_sim->start(m_simPath,
                       {QStringLiteral("--serial"), m_simSerial, QStringLiteral("--name"),
                        QStringLiteral("Soak%1").arg(m_simIndex), QStringLiteral("--beacon-to"),
                        QStringLiteral("127.0.0.1"), QStringLiteral("--beacon-interval"),
                        QStringLiteral("200"), QStringLiteral("--service"), m_service});
    if (!started) {
        fail(QStringLiteral("cannot start %1: %2").arg(m_simPath, m_sim->errorString()));
        return false;
    }
    connect(m_sim, &JsonLineProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
        if (!m_finished)
            fail(QStringLiteral("ev3-sim %1 ended on its own (%2 %3)")
                     .arg(m_simIndex)
                     .arg(status == QProcess::NormalExit ? "exit" : "crash")
                     .arg(code));
    });
    // The new brick measures what the old one did.
    for (int i = 0; i < SensorCount; ++i) {
        const Epoch &epoch = m_epochs[m_current[i]];
        simControl(QStringLiteral("sensor %1 %2 %3")
                       .arg(i + 1)
                       .arg(double(epoch.value), 0, 'g', 9)
                       .arg(QLatin1String(SensorKind[i])));
    }
    say(QStringLiteral("ev3-sim %1 started, serial %2").arg(m_simIndex).arg(m_simSerial));
    return true;
}

void Soak::stopSim(SimEnd end, const std::function<void()> &then)
{
    JsonLineProcess *sim = m_sim;
    m_sim = nullptr;
    m_activeConn.clear();
    m_onState = nullptr;
    const int index = m_simIndex;
    sim->disconnect(this);
    connect(sim, &JsonLineProcess::finished, this,
            [this, sim, index, end, then](int code, QProcess::ExitStatus status) {
                if (end == SimEnd::Quit && (status != QProcess::NormalExit || code != 0))
                    fail(QStringLiteral("ev3-sim %1 did not stop cleanly (%2 %3)")
                             .arg(index)
                             .arg(status == QProcess::NormalExit ? "exit" : "crash")
                             .arg(code));
                sim->deleteLater();
                if (then)
                    then();
            });
    if (end == SimEnd::Kill) {
        // As a brick that loses its power: no goodbye on any socket.
        sim->process().kill();
        return;
    }
    sim->writeLine(QByteArrayLiteral("quit"));
    QTimer::singleShot(10000, sim, [sim] { sim->process().kill(); });
}

bool Soak::startHost()
{
    ++m_hostIndex;
    m_hostReady = false;
    m_hostBusy = false;
    m_hostQueue.clear();
    m_host = new JsonLineProcess(this);
    m_host->process().setStandardErrorFile(logPath(QStringLiteral("host-%1.err").arg(m_hostIndex)));
    connect(m_host, &JsonLineProcess::jsonLineRead, this, &Soak::hostLine);
    if (!m_host->start(m_hostPath,
                       // Its components outlive it: the host that comes back drives them on.
                       {QStringLiteral("--json"), QStringLiteral("--timeout"),
                        QStringLiteral("10000"), QStringLiteral("--keep-components")})) {
        fail(QStringLiteral("cannot start %1: %2").arg(m_hostPath, m_host->errorString()));
        return false;
    }
    connect(m_host, &JsonLineProcess::finished, this,
            [this](int code, QProcess::ExitStatus status) {
                if (!m_finished)
                    fail(QStringLiteral("ev3-host %1 ended on its own (%2 %3)")
                             .arg(m_hostIndex)
                             .arg(status == QProcess::NormalExit ? "exit" : "crash")
                             .arg(code));
            });
    return true;
}

void Soak::stopHost(const std::function<void()> &then)
{
    JsonLineProcess *host = m_host;
    m_host = nullptr;
    if (m_hostReady && !m_hostSpans.isEmpty())
        m_hostSpans.last().to = now();
    m_hostReady = false;
    m_hostQueue.clear();
    m_hostBusy = false;
    // With its host gone, the module brakes the motor and holds power 0
    // until the next host writes one.
    m_lastPower = 0;
    m_sentPower = 0;
    const int index = m_hostIndex;
    host->disconnect(this);
    connect(host, &JsonLineProcess::finished, this,
            [this, host, index, then](int code, QProcess::ExitStatus status) {
                if (status != QProcess::NormalExit || code != 0)
                    fail(QStringLiteral("ev3-host %1 did not stop cleanly (%2 %3)")
                             .arg(index)
                             .arg(status == QProcess::NormalExit ? "exit" : "crash")
                             .arg(code));
                host->deleteLater();
                if (then)
                    then();
            });
    host->process().terminate();
    QTimer::singleShot(10000, host, [host] { host->process().kill(); });
}

bool Soak::startModule()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // The module's console keeps its last 5000 lines of log, which takes far
    // longer than a soak to fill: until full it grows with every line. Kept
    // quiet, the log leaves the rest of the module's memory to be judged.
    if (m_quietModule)
        environment.insert(QStringLiteral("QT_LOGGING_RULES"),
                           QStringLiteral("*.debug=false;*.info=false;*.warning=false"));
    if (!m_preload.isEmpty())
        environment.insert(QStringLiteral("LD_PRELOAD"), m_preload);
    // Where the preloaded probe writes the module's heap, under a sanitizer.
    environment.insert(QStringLiteral("EV3_SOAK_HEAP_FILE"), logPath(QStringLiteral("heap.tsv")));
    m_module = new ChildProcess(this);
    m_module->setProcessEnvironment(environment);
    m_module->setProcessChannelMode(QProcess::MergedChannels);
    m_module->setStandardOutputFile(logPath(QStringLiteral("module.log")));
    m_module->start(m_modulePath, QStringList());
    if (!m_module->waitForStarted(5000)) {
        fail(QStringLiteral("cannot start %1: %2").arg(m_modulePath, m_module->errorString()));
        return false;
    }
    m_modulePid = m_module->processId();
    connect(m_module, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
            [this](int code, QProcess::ExitStatus status) {
                if (!m_finished)
                    fail(QStringLiteral("ev3-module ended during the soak (%1 %2)")
                             .arg(status == QProcess::NormalExit ? "exit" : "crash")
                             .arg(code));
            });
    say(QStringLiteral("ev3-module started, pid %1").arg(m_modulePid));
    return true;
}

void Soak::simControl(const QString &line)
{
    if (m_sim)
        m_sim->writeLine(line);
}

void Soak::simLine(const QJsonObject &event)
{
    const QString name = event.value(QLatin1String("event")).toString();
    const int conn = event.value(QLatin1String("conn")).toInt();
    if (name == QLatin1String("frame")) {
        m_conns[connKey(conn)].lastFrameSimT
            = event.value(QLatin1String("t")).toVariant().toLongLong();
    } else if (name == QLatin1String("reply")) {
        if (event.value(QLatin1String("type")).toInt() != 2)
            return;
        // Each sensor read of the command, alone or in a batch, says its
        // port and where in the reply's global bytes its value went.
        const QJsonArray reads = event.value(QLatin1String("reads")).toArray();
        if (reads.isEmpty())
            return;
        const QByteArray bytes
            = QByteArray::fromHex(event.value(QLatin1String("hex")).toString().toLatin1());
        const QString key = connKey(conn);
        const qint64 simT = event.value(QLatin1String("t")).toVariant().toLongLong();
        bool carried = false;
        for (const QJsonValue &item : reads) {
            const QJsonObject read = item.toObject();
            const int port = read.value(QLatin1String("port")).toInt(-1);
            const int global = read.value(QLatin1String("global")).toInt(-1);
            if (port < 0 || port >= SensorCount || global < 0
                || ReplyHeaderSize + global + 4 > bytes.size())
                continue;
            const float value
                = qFromLittleEndian<float>(bytes.constData() + ReplyHeaderSize + global);
            carried = true;
            ++m_simSensorReadings;
            Epoch *epoch = epochFor(port, value);
            if (!epoch)
                continue; // the port's value before the soak gave it one
            const bool known = std::any_of(epoch->replies.cbegin(), epoch->replies.cend(),
                                           [&key](const Epoch::Reply &r) { return r.conn == key; });
            if (!known)
                epoch->replies.append(Epoch::Reply{key, simT, now()});
        }
        if (carried)
            ++m_simSensorReplies;
    } else if (name == QLatin1String("unlock")) {
        const QString result = event.value(QLatin1String("result")).toString();
        if (result == QLatin1String("accepted")) {
            ++m_unlocksAccepted;
            m_conns[connKey(conn)].unlocked = true;
            m_activeConn = connKey(conn);
        } else if (result == QLatin1String("refused")) {
            ++m_unlocksRefused;
        } else if (result == QLatin1String("ignored")) {
            ++m_unlocksIgnored;
        }
        if (m_verbose)
            say(QStringLiteral("unlock %1 on %2").arg(result, connKey(conn)));
    } else if (name == QLatin1String("disconnect")) {
        if (m_activeConn == connKey(conn))
            m_activeConn.clear();
        if (m_stalledConn == connKey(conn) && m_stallDroppedAt < 0) {
            m_stallDroppedAt = now();
            m_stallDrops.append(m_stallDroppedAt - m_stalledAt);
        }
        if (m_verbose)
            say(QStringLiteral("brick connection %1 ended: %2")
                    .arg(connKey(conn), event.value(QLatin1String("reason")).toString()));
    } else if (name == QLatin1String("state")) {
        if (m_onState) {
            const auto onState = m_onState;
            m_onState = nullptr;
            onState(event);
        }
    } else if (name == QLatin1String("control")) {
        if (!event.value(QLatin1String("ok")).toBool())
            fail(QStringLiteral("ev3-sim refused a control line: %1").arg(compact(event)));
    } else if (name == QLatin1String("fault")) {
        if (m_verbose)
            say(QStringLiteral("sim fault: %1").arg(compact(event)));
    }
}

void Soak::hostCommand(const QString &command, const std::function<void(const QJsonObject &)> &done)
{
    if (!m_host)
        return;
    m_hostQueue.append({command, done});
    sendNextHostCommand();
}

void Soak::sendNextHostCommand()
{
    if (m_hostBusy || m_hostQueue.isEmpty() || !m_host)
        return;
    m_hostBusy = true;
    m_host->writeLine(m_hostQueue.first().command);
}

void Soak::hostLine(const QJsonObject &out)
{
    const QString type = out.value(QLatin1String("type")).toString();
    if (type == QLatin1String("event")) {
        hostSaw(out.value(QLatin1String("component")).toInt(),
                out.value(QLatin1String("object")).toString(), out.value(QLatin1String("value")));
    } else if (type == QLatin1String("component")) {
        const int id = out.value(QLatin1String("component")).toInt();
        for (const QJsonValue &object : out.value(QLatin1String("objects")).toArray()) {
            const QJsonObject o = object.toObject();
            if (o.contains(QLatin1String("value")))
                hostSaw(id, o.value(QLatin1String("name")).toString(),
                        o.value(QLatin1String("value")));
        }
    } else if (type == QLatin1String("ready")) {
        m_hostReady = true;
        m_hostLive = out.value(QLatin1String("live")).toInt();
        m_hostSpans.append(HostSpan{now()});
        if (m_verbose)
            say(QStringLiteral("host %1 ready, %2 live").arg(m_hostIndex).arg(m_hostLive));
    } else if (type == QLatin1String("disconnected")) {
        if (m_hostReady && !m_hostSpans.isEmpty())
            m_hostSpans.last().to = now();
        m_hostReady = false;
        if (m_phase != Phase::Disturbing && m_phase != Phase::Recovering)
            fail(QStringLiteral("the module left host %1 unasked: %2")
                     .arg(m_hostIndex)
                     .arg(out.value(QLatin1String("reason")).toString()));
    } else if (type == QLatin1String("result")) {
        if (m_hostQueue.isEmpty())
            return;
        const PendingCommand command = m_hostQueue.takeFirst();
        m_hostBusy = false;
        if (command.done)
            command.done(out);
        sendNextHostCommand();
    } else if (type == QLatin1String("warning")) {
        fail(QStringLiteral("ev3-host warned: %1")
                 .arg(out.value(QLatin1String("message")).toString()));
    }
}

void Soak::hostSaw(int component, const QString &object, const QJsonValue &value)
{
    for (int i = 0; i < SensorCount; ++i) {
        if (m_sensorId[i] != component || object != QLatin1String(SensorObject[i]))
            continue;
        if (!value.isDouble())
            return;
        ++m_hostSensorEvents;
        m_hostValue[i] = value.toDouble();
        if (Epoch *epoch = epochFor(i, value.toDouble()))
            epoch->seen = true;
    }
}

// ---- the plan --------------------------------------------------------------

Epoch *Soak::epochFor(int port, double value)
{
    const auto it = m_epochIndex.constFind(QStringLiteral("%1:%2").arg(port).arg(value, 0, 'g', 9));
    return it == m_epochIndex.constEnd() ? nullptr : &m_epochs[*it];
}

void Soak::changeSensor()
{
    // Each port's values are its own: 10000 * port + a count, plus a quarter
    // so that none is ever 0; exact as floats.
    const int port = m_nextPort;
    m_nextPort = (m_nextPort + 1) % SensorCount;
    Epoch epoch;
    epoch.port = port;
    epoch.value = float(10000 * (port + 1) + (++m_valueCounter[port] % 9999) + 0.25);
    epoch.setAt = now();
    const QString key = QStringLiteral("%1:%2").arg(port).arg(double(epoch.value), 0, 'g', 9);
    // A value comes round again only after 9999 changes of its port; by then
    // the old epoch is long settled.
    m_epochs.append(epoch);
    m_epochIndex.insert(key, m_epochs.size() - 1);
    m_current[port] = m_epochs.size() - 1;
    simControl(QStringLiteral("sensor %1 %2 %3")
                   .arg(port + 1)
                   .arg(double(epoch.value), 0, 'g', 9)
                   .arg(QLatin1String(SensorKind[port])));
}

void Soak::changeMotor()
{
    if (!m_hostReady || m_motorId == 0 || m_hostBusy)
        return;
    // Runs through -100..100 in steps of 37 (mod 201); every StopEvery-th
    // write is a 0, which stops the motor.
    int power;
    do {
        ++m_motorStep;
        power = m_motorStep % StopEvery == 0 ? 0 : int((m_motorStep * 37) % 201) - 100;
    } while (power == m_sentPower);
    m_sentPower = power;
    ++m_motorWrites;
    if (power == 0)
        ++m_motorStops;
    hostCommand(QStringLiteral("set %1 inValue %2").arg(m_motorId).arg(power),
                [this, power](const QJsonObject &result) {
                    if (result.value(QLatin1String("ok")).toBool()) {
                        m_lastPower = power;
                        m_powerConfirmed = true;
                    }
                });
}

bool Soak::linkUp() const
{
    return !m_activeConn.isEmpty();
}

void Soak::createComponents()
{
    m_created = true;
    for (int i = 0; i < SensorCount; ++i) {
        hostCommand(
            QStringLiteral("create %1 as s%2").arg(QLatin1String(SensorClass[i])).arg(i + 1),
            [this, i](const QJsonObject &result) {
                if (!result.value(QLatin1String("ok")).toBool())
                    fail(QStringLiteral("cannot create sensor %1").arg(i + 1));
                m_sensorId[i] = result.value(QLatin1String("component")).toInt();
            });
        // The period and the port right after the create: until told its
        // period a sensor polls on every pass of the event loop.
        hostCommand(QStringLiteral("set s%1 timeout %2").arg(i + 1).arg(SensorPeriodMs));
        hostCommand(QStringLiteral("set s%1 port %2").arg(i + 1).arg(i + 1));
    }
    hostCommand(QStringLiteral("create Ev3MotorControl as motor"),
                [this](const QJsonObject &result) {
                    if (!result.value(QLatin1String("ok")).toBool())
                        fail(QStringLiteral("cannot create the motor"));
                    m_motorId = result.value(QLatin1String("component")).toInt();
                    m_hostLive = SensorCount + 1;
                    say(QStringLiteral("components: sensors %1 %2 %3 %4, motor %5")
                            .arg(m_sensorId[0])
                            .arg(m_sensorId[1])
                            .arg(m_sensorId[2])
                            .arg(m_sensorId[3])
                            .arg(m_motorId));
                    enter(Phase::Recovering);
                });
}

void Soak::enter(Phase phase)
{
    m_phase = phase;
    m_phaseSince = now();
    if (phase == Phase::Stable) {
        m_nextSensorChange = now() + randomBetween(150, 600);
        m_nextMotorChange = now();
    }
}

void Soak::tick()
{
    if (m_finished)
        return;
    const qint64 t = now();
    const qint64 inPhase = t - m_phaseSince;
    const bool sensorsMove = m_phase == Phase::Stable || m_phase == Phase::Recovering;
    if (sensorsMove && t >= m_nextSensorChange) {
        changeSensor();
        m_nextSensorChange = t + randomBetween(150, 600);
    }
    if (sensorsMove && m_created && t >= m_nextMotorChange) {
        changeMotor();
        m_nextMotorChange = t + MotorPeriodMs;
    }

    switch (m_phase) {
    case Phase::Starting:
        if (m_hostReady && !m_created)
            createComponents();
        if (inPhase > RecoveryMs)
            fail(QStringLiteral("the module never introduced itself to the host"));
        break;
    case Phase::Recovering:
        if (linkUp() && m_hostReady) {
            if (m_hostLive != SensorCount + 1) {
                fail(QStringLiteral("host %1 was introduced to %2 live components, not %3")
                         .arg(m_hostIndex)
                         .arg(m_hostLive)
                         .arg(SensorCount + 1));
                return;
            }
            if (!m_disturbance.isEmpty())
                m_recoveries.append(t - m_disturbedAt);
            enter(Phase::Settling);
        } else if (inPhase > RecoveryMs) {
            fail(QStringLiteral("no recovery within %1 s after %2 (link %3, host %4)")
                     .arg(RecoveryMs / 1000)
                     .arg(m_disturbance.isEmpty() ? QStringLiteral("the start") : m_disturbance)
                     .arg(linkUp() ? "up" : "down")
                     .arg(m_hostReady ? "ready" : "away"));
        }
        break;
    case Phase::Settling:
        if (inPhase >= SettleMs && !m_hostBusy) {
            enter(Phase::Holding);
            checkpoint(
                QStringLiteral("after %1")
                    .arg(m_disturbance.isEmpty() ? QStringLiteral("the start") : m_disturbance),
                [this] {
                    m_stableFor = randomBetween(1000, 6000);
                    enter(Phase::Stable);
                });
        }
        break;
    case Phase::Stable:
        if (inPhase >= m_stableFor) {
            enter(Phase::Holding);
            // Let the last writes land, then compare.
            QTimer::singleShot(HoldMs, this, [this] {
                checkpoint(QStringLiteral("before a disturbance"), [this] {
                    if (now() >= m_durationMs) {
                        finish();
                        return;
                    }
                    enter(Phase::Disturbing);
                    // At a random moment while the sensors poll.
                    QTimer::singleShot(randomBetween(0, 300), this, [this] { disturb(); });
                });
            });
        }
        break;
    case Phase::Holding:
    case Phase::Disturbing:
    case Phase::Finishing:
        break;
    }
}

void Soak::checkpoint(const QString &when, const std::function<void()> &then)
{
    // Wait for the host's queue to drain: the last write's result tells what
    // the module was given.
    if (m_hostBusy || !m_hostQueue.isEmpty()) {
        QTimer::singleShot(20, this, [this, when, then] { checkpoint(when, then); });
        return;
    }
    QTimer::singleShot(HoldMs, this, [this, when, then] {
        if (!m_sim)
            return;
        m_onState = [this, when, then](const QJsonObject &state) {
            ++m_checkpoints;
            QStringList wrong;
            int power = 0;
            bool running = false;
            for (const QJsonValue &out : state.value(QLatin1String("outputs")).toArray()) {
                const QJsonObject port = out.toObject();
                if (port.value(QLatin1String("port")).toString() == QLatin1String("A")) {
                    power = port.value(QLatin1String("value")).toInt();
                    running = port.value(QLatin1String("running")).toBool();
                }
            }
            if (m_powerConfirmed && power != m_lastPower)
                wrong
                    << QStringLiteral("port A power %1, host wrote %2").arg(power).arg(m_lastPower);
            else if (m_powerConfirmed && m_lastPower == 0 && running)
                wrong << QStringLiteral("port A runs, host wrote 0");
            for (int i = 0; i < SensorCount; ++i) {
                const double expected = m_epochs[m_current[i]].value;
                if (m_hostValue[i] != expected)
                    wrong << QStringLiteral("sensor %1: host has %2, brick %3")
                                 .arg(i + 1)
                                 .arg(m_hostValue[i], 0, 'g', 9)
                                 .arg(expected, 0, 'g', 9);
            }
            if (!wrong.isEmpty()) {
                ++m_checkpointFailures;
                m_failures << QStringLiteral("checkpoint %1 (%2 s, %3): %4")
                                  .arg(m_checkpoints)
                                  .arg(now() / 1000)
                                  .arg(when, wrong.join(QStringLiteral("; ")));
                say(m_failures.last());
            } else if (m_verbose) {
                say(QStringLiteral("checkpoint %1 %2: ok").arg(m_checkpoints).arg(when));
            }
            then();
        };
        simControl(QStringLiteral("state"));
    });
}

Disturbance Soak::nextDisturbance()
{
    if (!m_firstKinds.isEmpty())
        return m_firstKinds.takeFirst();
    int pick = randomBetween(0, 19);
    for (int kind = 0; kind < DisturbanceKinds; ++kind) {
        if (pick < DisturbanceWeight[kind])
            return Disturbance(kind);
        pick -= DisturbanceWeight[kind];
    }
    return Disturbance::Drop;
}

void Soak::disturb()
{
    m_disturbedAt = now();
    const Disturbance kind = nextDisturbance();
    switch (kind) {
    case Disturbance::Drop:
        ++m_drops;
        m_disturbance = QStringLiteral("a drop");
        simControl(QStringLiteral("drop"));
        break;
    case Disturbance::Refuse:
        ++m_refused;
        m_disturbance = QStringLiteral("a drop and a refused unlock");
        simControl(QStringLiteral("refuse-unlock"));
        simControl(QStringLiteral("drop"));
        break;
    case Disturbance::Ignore:
        ++m_ignored;
        m_disturbance = QStringLiteral("a drop and an ignored unlock");
        simControl(QStringLiteral("ignore-unlock"));
        simControl(QStringLiteral("drop"));
        break;
    case Disturbance::Stall:
        ++m_stalls;
        m_disturbance = QStringLiteral("a stall");
        stall();
        break;
    case Disturbance::RestartQuit:
    case Disturbance::RestartKill: {
        // The brick restarts: the same serial, which the module keeps to
        // after a drop.
        const SimEnd end = kind == Disturbance::RestartQuit ? SimEnd::Quit : SimEnd::Kill;
        if (end == SimEnd::Quit)
            ++m_simRestarts;
        else
            ++m_simKills;
        m_disturbance = end == SimEnd::Quit ? QStringLiteral("a brick restart")
                                            : QStringLiteral("a brick restart, the old one killed");
        const QString serial = m_simSerial;
        stopSim(end, [this, serial] {
            QTimer::singleShot(randomBetween(0, 1000), this, [this, serial] {
                if (!m_finished)
                    startSim(serial);
            });
        });
        break;
    }
    case Disturbance::AnotherBrick: {
        // The user puts another brick in its place and names it in the
        // module's `brick`: the module keeps to the serial it had until told.
        const SimEnd end = randomBetween(0, 1) ? SimEnd::Quit : SimEnd::Kill;
        ++m_newBricks;
        if (end == SimEnd::Kill)
            ++m_newBrickKills;
        m_disturbance = QStringLiteral("another brick, written to brick");
        stopSim(end, [this] {
            QTimer::singleShot(randomBetween(0, 1000), this, [this] {
                if (m_finished || !startSim())
                    return;
                hostCommand(QStringLiteral("set module brick %1").arg(m_simSerial),
                            [this](const QJsonObject &result) {
                                if (!result.value(QLatin1String("ok")).toBool())
                                    fail(QStringLiteral("the host could not write brick: %1")
                                             .arg(result.value(QLatin1String("error")).toString()));
                            });
            });
        });
        break;
    }
    case Disturbance::HostAway:
        ++m_hostRestarts;
        m_disturbance = QStringLiteral("the host away");
        stopHost([this] {
            QTimer::singleShot(randomBetween(200, 3000), this, [this] {
                if (!m_finished)
                    startHost();
            });
        });
        break;
    }
    if (m_verbose)
        say(QStringLiteral("%1 s: %2").arg(now() / 1000).arg(m_disturbance));
    // The link needs a moment to notice; a drop is seen within milliseconds.
    QTimer::singleShot(50, this, [this] { enter(Phase::Recovering); });
    if (m_disturbance.startsWith(QLatin1String("a drop")))
        m_activeConn.clear();
}

void Soak::stall()
{
    // The brick hangs with its connection open: no replies, no beacons. The
    // module has to notice by itself, close the connection and, once the
    // brick runs again, find it by its next beacon.
    m_stalledConn = m_activeConn;
    m_activeConn.clear();
    m_stalledAt = now();
    m_stallDroppedAt = -1;
    simControl(QStringLiteral("stall"));
    QTimer::singleShot(randomBetween(StallMinMs, StallMaxMs), this, [this, sim = m_sim] {
        if (m_finished || sim != m_sim)
            return;
        if (m_stallDroppedAt < 0)
            fail(QStringLiteral("the module still held the stalled brick's connection %1 "
                                "after %2 ms")
                     .arg(m_stalledConn)
                     .arg(now() - m_stalledAt));
        else if (m_stallDroppedAt - m_stalledAt > StallDropMs)
            fail(QStringLiteral("the module dropped the stalled brick only after %1 ms")
                     .arg(m_stallDroppedAt - m_stalledAt));
        m_stalledConn.clear();
        // Recovery counts from here: the brick could not be found before.
        m_disturbedAt = now();
        simControl(QStringLiteral("resume"));
    });
}

void Soak::sampleMemory()
{
    // The lines of the module's log so far, read on from where the last
    // sample stopped.
    if (!m_moduleLog.isOpen()) {
        m_moduleLog.setFileName(logPath(QStringLiteral("module.log")));
        m_moduleLog.open(QIODevice::ReadOnly);
    }
    if (m_moduleLog.isOpen()) {
        const QByteArray more = m_moduleLog.readAll();
        m_logLinesCounted += more.count('\n');
        m_logLines.append({now() / 1000, m_logLinesCounted});
    }
    QFile status(QStringLiteral("/proc/%1/status").arg(m_modulePid));
    if (!status.open(QIODevice::ReadOnly))
        return;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            const qint64 kib = line.mid(6).trimmed().split(' ').value(0).toLongLong();
            m_rss.append({now() / 1000, kib});
        }
    }
}

void Soak::fail(const QString &why)
{
    if (m_finished)
        return;
    m_failures << why;
    say(QStringLiteral("FAIL: %1").arg(why));
    finish(why);
}

QStringList Soak::sanitizerReports(const QString &path) const
{
    QFile file(path);
    QStringList reports;
    if (!file.open(QIODevice::ReadOnly))
        return reports;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        if (line.contains("ERROR: AddressSanitizer") || line.contains("ERROR: LeakSanitizer")
            || line.contains("runtime error:") || line.startsWith("SUMMARY: "))
            reports << QString::fromUtf8(line.trimmed());
    }
    return reports;
}

void Soak::finish(const QString &failure)
{
    if (m_finished)
        return;
    m_finished = true;
    m_phase = Phase::Finishing;
    m_ticker.stop();
    m_memoryTimer.stop();
    if (!failure.isEmpty() && !m_failures.contains(failure))
        m_failures << failure;

    // The module first, while its host and brick are still there: SIGTERM,
    // then its exit code and its leak check.
    int moduleCode = -1;
    bool moduleClean = false;
    if (m_module && m_module->state() != QProcess::NotRunning) {
        m_module->disconnect(this);
        m_module->terminate();
        if (m_module->waitForFinished(60000)) {
            moduleClean = m_module->exitStatus() == QProcess::NormalExit;
            moduleCode = m_module->exitCode();
        } else {
            m_module->kill();
            m_module->waitForFinished(5000);
        }
    } else if (m_module) {
        moduleClean = m_module->exitStatus() == QProcess::NormalExit;
        moduleCode = m_module->exitCode();
    }
    if (!moduleClean || moduleCode != 0)
        m_failures << QStringLiteral("ev3-module did not exit cleanly on SIGTERM (%1 %2)")
                          .arg(moduleClean ? "exit" : "crash or killed")
                          .arg(moduleCode);
    for (JsonLineProcess *program : {m_host, m_sim}) {
        if (!program || !program->isRunning())
            continue;
        program->disconnect(this);
        // ev3-sim on its quit line, ev3-host on SIGTERM.
        if (!program->stop(10000))
            m_failures << QStringLiteral("%1 did not stop cleanly (exit %2)")
                              .arg(program == m_sim ? "ev3-sim" : "ev3-host")
                              .arg(program->process().exitCode());
    }
    if (m_hostReady && !m_hostSpans.isEmpty())
        m_hostSpans.last().to = now();

    summarise();
    QCoreApplication::exit(m_failures.isEmpty() ? 0 : 1);
}

void Soak::summarise()
{
    // 1. Delivery.
    int checkable = 0, delivered = 0, noReply = 0, linkGone = 0, hostAway = 0;
    QStringList missed;
    for (const Epoch &epoch : qAsConst(m_epochs)) {
        if (epoch.replies.isEmpty()) {
            ++noReply;
            continue;
        }
        bool linkHeld = false;
        bool hostThere = false;
        for (const Epoch::Reply &reply : epoch.replies) {
            const auto conn = m_conns.constFind(reply.conn);
            if (conn == m_conns.constEnd() || !conn->unlocked
                || conn->lastFrameSimT < reply.simT + DeliveryGraceMs)
                continue;
            linkHeld = true;
            for (const HostSpan &span : m_hostSpans) {
                if (span.from <= reply.at - 50 && span.to >= reply.at + DeliveryGraceMs)
                    hostThere = true;
            }
            if (hostThere)
                break;
        }
        if (!linkHeld) {
            ++linkGone;
            continue;
        }
        if (!hostThere) {
            ++hostAway;
            continue;
        }
        ++checkable;
        if (epoch.seen)
            ++delivered;
        else
            missed << QStringLiteral("port %1 value %2 (set at %3 s)")
                          .arg(epoch.port + 1)
                          .arg(double(epoch.value), 0, 'g', 9)
                          .arg(epoch.setAt / 1000.0, 0, 'f', 1);
    }
    if (!missed.isEmpty())
        m_failures << QStringLiteral("%1 sensor values reached the module while Connected but "
                                     "not the host: %2")
                          .arg(missed.size())
                          .arg(missed.mid(0, 10).join(QStringLiteral(", ")));
    if (checkable == 0)
        m_failures << QStringLiteral("no sensor value could be checked for delivery");
    if (m_everyKind && !m_firstKinds.isEmpty())
        m_failures << QStringLiteral("%1 kinds of disturbance did not come in the time given")
                          .arg(m_firstKinds.size());

    // 5. Memory: the heap as the sanitizer's allocator counts it where there
    // is one (the resident size then also holds the quarantine and the
    // runtime's tables), else the resident size.
    QVector<QPair<qint64, qint64>> heap;
    QFile heapFile(logPath(QStringLiteral("heap.tsv")));
    if (heapFile.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : heapFile.readAll().split('\n')) {
            const QList<QByteArray> fields = line.split('\t');
            if (fields.size() == 2)
                heap.append({fields[0].toLongLong(), fields[1].toLongLong() / 1024});
        }
    }
    const qint64 warmup = qMin<qint64>(60, m_durationMs / 1000 / 5);
    struct Trend
    {
        qint64 start = 0, warm = 0, warmAt = 0, end = 0, max = 0, maxAfterWarm = 0;
    };
    const auto trend = [warmup](const QVector<QPair<qint64, qint64>> &samples) {
        Trend t;
        for (const auto &sample : samples) {
            if (t.start == 0)
                t.start = sample.second;
            t.max = qMax(t.max, sample.second);
            if (sample.first <= warmup) {
                t.warm = sample.second;
                t.warmAt = sample.first;
            } else {
                t.maxAfterWarm = qMax(t.maxAfterWarm, sample.second);
            }
            t.end = sample.second;
        }
        return t;
    };
    const Trend rssTrend = trend(m_rss);
    const Trend heapTrend = trend(heap);
    const bool judgeHeap = !heap.isEmpty();
    const Trend &judged = judgeHeap ? heapTrend : rssTrend;
    // What the console took on after the warm-up: the lines logged since,
    // up to its cap.
    qint64 linesAtWarm = 0;
    for (const auto &sample : qAsConst(m_logLines)) {
        if (sample.first <= warmup)
            linesAtWarm = sample.second;
    }
    const qint64 consoleLines
        = qMin(m_logLinesCounted, ConsoleLines) - qMin(linesAtWarm, ConsoleLines);
    const qint64 limit = MemorySlackKiB + consoleLines * ConsoleLineKiB;
    const bool memoryFlat = judged.maxAfterWarm - judged.warm <= limit;
    if (!memoryFlat)
        m_failures << QStringLiteral("module %1 grew by %2 KiB after the warm-up (limit %3: %4 "
                                     "and %5 lines of console)")
                          .arg(judgeHeap ? "heap" : "RSS")
                          .arg(judged.maxAfterWarm - judged.warm)
                          .arg(limit)
                          .arg(MemorySlackKiB)
                          .arg(consoleLines);

    // 4. Sanitizer reports in any program's output.
    int reportCount = 0;
    const QStringList logs = m_logDir.entryList({QStringLiteral("*.log"), QStringLiteral("*.err")},
                                                QDir::Files, QDir::Name);
    for (const QString &log : logs) {
        const QStringList reports = sanitizerReports(logPath(log));
        // The suppressions table LSan prints is no report.
        for (const QString &report : reports) {
            ++reportCount;
            m_failures << QStringLiteral("%1: %2").arg(log, report);
        }
    }

    QVector<qint64> recoveries = m_recoveries;
    std::sort(recoveries.begin(), recoveries.end());
    const auto percentile = [&recoveries](double p) -> qint64 {
        if (recoveries.isEmpty())
            return 0;
        return recoveries[qMin(recoveries.size() - 1, int(p * recoveries.size()))];
    };

    QString text;
    QTextStream s(&text);
    s << "== soak summary ==\n";
    s << "duration            " << now() / 1000 << " s (asked " << m_durationMs / 1000
      << " s), seed " << m_seed << ", brick service " << m_service << " ms"
      << (m_quietModule ? ", module log quiet" : "") << "\n";
    s << "disturbances        " << m_drops << " drops, " << m_refused << " drops + refused unlock, "
      << m_ignored << " drops + ignored unlock, " << m_stalls << " stalls, " << m_simRestarts
      << " brick restarts (quit), " << m_simKills << " brick restarts (kill -9), " << m_newBricks
      << " other bricks written to brick (" << m_newBrickKills << " of them after a kill -9), "
      << m_hostRestarts << " host restarts\n";
    s << "unlocks             " << m_unlocksAccepted << " accepted, " << m_unlocksRefused
      << " refused, " << m_unlocksIgnored << " ignored; " << m_simIndex << " simulators, "
      << m_hostIndex << " hosts\n";
    s << "recovery            median " << percentile(0.5) << " ms, max "
      << (recoveries.isEmpty() ? 0 : recoveries.last()) << " ms over " << recoveries.size()
      << " (a stall's from its end)\n";
    QVector<qint64> stallDrops = m_stallDrops;
    std::sort(stallDrops.begin(), stallDrops.end());
    s << "stalled brick       dropped after median "
      << (stallDrops.isEmpty() ? 0 : stallDrops[stallDrops.size() / 2]) << " ms, max "
      << (stallDrops.isEmpty() ? 0 : stallDrops.last()) << " ms over " << stallDrops.size()
      << " (limit " << StallDropMs << " ms)\n";
    s << "sensor values       " << m_epochs.size() << " set; checkable " << checkable
      << ", delivered " << delivered << ", missed " << missed.size()
      << "; not checkable: " << noReply << " never replied, " << linkGone << " link gone too soon, "
      << hostAway << " host away\n";
    s << "replies and events  " << m_simSensorReadings << " sensor readings sent in "
      << m_simSensorReplies << " replies, " << m_hostSensorEvents
      << " sensor values received by the host ("
      << (m_simSensorReadings ? 100.0 * m_hostSensorEvents / m_simSensorReadings : 0.0)
      << " %; fewer: an event carries a change only, and some came while the host was "
         "away)\n";
    s << "motor               " << m_motorWrites << " power writes, " << m_motorStops
      << " of them 0\n";
    s << "checkpoints         " << m_checkpoints << ", failed " << m_checkpointFailures << "\n";
    const auto showTrend = [&s](const char *what, const Trend &t, const char *verdict) {
        s << what << "start " << t.start << " KiB, at " << t.warmAt << " s (warm) " << t.warm
          << " KiB, end " << t.end << " KiB, max " << t.max << " KiB, max after warm-up "
          << t.maxAfterWarm << " KiB (" << verdict << ")\n";
    };
    const QByteArray verdict = QByteArray(memoryFlat ? "flat" : "GROWS") + ", limit +"
        + QByteArray::number(limit) + " KiB";
    s << "module log          " << m_logLinesCounted << " lines, " << linesAtWarm
      << " by the end of the warm-up; the console took on " << consoleLines
      << " after it (allowed for at " << ConsoleLineKiB << " KiB a line, up to its " << ConsoleLines
      << ")\n";
    if (judgeHeap) {
        showTrend("module heap         ", heapTrend, verdict.constData());
        showTrend("module RSS          ", rssTrend,
                  "not judged: holds the sanitizer's quarantine and tables");
    } else {
        showTrend("module RSS          ", rssTrend, verdict.constData());
    }
    s << "sanitizer reports   " << reportCount << " (logs in " << m_logDir.absolutePath() << ")\n";
    for (const QString &failure : qAsConst(m_failures))
        s << "failure             " << failure << "\n";
    s << "verdict             " << (m_failures.isEmpty() ? "PASS" : "FAIL") << "\n";
    std::printf("%s", qPrintable(text));
    std::fflush(stdout);

    QFile summary(logPath(QStringLiteral("summary.txt")));
    if (summary.open(QIODevice::WriteOnly | QIODevice::Truncate))
        summary.write(text.toUtf8());
    QFile rss(logPath(QStringLiteral("rss.tsv")));
    if (rss.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        for (const auto &sample : qAsConst(m_rss))
            rss.write(QByteArray::number(sample.first) + '\t' + QByteArray::number(sample.second)
                      + '\n');
    }
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser options;
    options.setApplicationDescription(
        QStringLiteral("Runs ev3-sim, ev3-host and ev3-module together, the brick at a "
                       "brick's pace, through drops, refused and ignored unlocks, stalls, brick "
                       "and host restarts."));
    options.addHelpOption();
    options.addOptions({
        {QStringLiteral("seconds"), QStringLiteral("How long (default 600)."), QStringLiteral("n"),
         QStringLiteral("600")},
        {QStringLiteral("seed"), QStringLiteral("Seed of the random plan."), QStringLiteral("n")},
        {QStringLiteral("service"),
         QStringLiteral("The brick's time per frame, ev3-sim's --service (default 2:1)."),
         QStringLiteral("ms[:jitter]"), QStringLiteral("2:1")},
        {QStringLiteral("log-dir"), QStringLiteral("Where the programs' logs go."),
         QStringLiteral("dir"), QStringLiteral("soak-logs")},
        {QStringLiteral("sim"), QStringLiteral("The ev3-sim program."), QStringLiteral("path"),
         QStringLiteral(EV3_SIM_PATH)},
        {QStringLiteral("host"), QStringLiteral("The ev3-host program."), QStringLiteral("path"),
         QStringLiteral(EV3_HOST_PATH)},
        {QStringLiteral("module"), QStringLiteral("The ev3-module program."),
         QStringLiteral("path"), QStringLiteral(EV3_MODULE_PATH)},
        {QStringLiteral("preload"), QStringLiteral("LD_PRELOAD for the module."),
         QStringLiteral("libs")},
        {QStringLiteral("verbose"), QStringLiteral("Say every disturbance and checkpoint.")},
        {QStringLiteral("every-kind"),
         QStringLiteral("Take every kind of disturbance once first, in a random order, then "
                        "at random.")},
        {QStringLiteral("quiet-module"),
         QStringLiteral("Keep the module's debug, info and warning lines out of its log (and "
                        "so out of its console).")},
    });
    options.process(app);

    Soak soak(options);
    SignalWatcher watcher;
    watcher.install();
    QObject::connect(&watcher, &SignalWatcher::received, &soak,
                     [&soak] { soak.finish(QStringLiteral("interrupted")); });
    if (!soak.start())
        return 1;
    return app.exec();
}
