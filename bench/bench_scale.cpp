// The module under a steady load and at rest, as a process of its own between
// ev3-host and ev3-sim (each pinned to a CPU of its own with --pin):
//
//   idle:  the module connected to ev3-host with no component, then with a
//          motor and four sensors and no brick (while another socket holds
//          UDP 3015, so that every search fails and is retried a second later;
//          then searching; with the sensors' first timeout, 0, and with
//          100 ms): wake-ups (context switches of all its threads) and CPU
//          time over --idle seconds;
//   scale: a distance, a colour, a touch and a press-counter sensor polling
//          every --period ms and a motor whose power changes every --period
//          ms, for --seconds: the module's CPU share (utime + stime from
//          /proc/<pid>/stat, and its run time from schedstat), its resident
//          memory at the start and the end (VmRSS, and the largest seen), and
//          per sensor the replies ev3-sim sent against the events ev3-host
//          received.
//
// The module is bench_modulehost by default: the plugin in a process that does
// nothing else, as inside a host. --module ev3-module measures the standalone
// program with its window (offscreen) instead.
//
// It binds the fixed ports, so run it in a private network:
//   tests/netns-run build/bench/bench_scale --pin 12,13,14,15
//   scripts/bench-scale [options]

#include "benchprograms.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QTimer>

#include <map>

using namespace bench;

namespace {

struct Options : LoopPrograms
{
    int seconds = 60;
    int idleSeconds = 10;
    int periodMs = 10;
    bool idleOnly = false, scaleOnly = false;
};

// One row of the sensor table. simEvent raises replies and hostLine raises events, both by
// matching id, so the two counts mean nothing until createComponents has stored the id.
struct Sensor
{
    const char *className;
    const char *alias;
    const char *object; // the output that gets one event per reply
    int port;
    const char *simValue; // what ev3-sim's port reads: "<value> [kind]"
    int id = -1;
    qint64 replies = 0;
    qint64 events = 0;
};

// Driven by the JSON lines of the programs it runs: the handlers set flags and counts, and the
// other methods wait on them. The order is startHostAndModule, createComponents, startSim, then
// scale, because startSim waits for a connection and the module searches once it has components.
class Scale
{
public:
    explicit Scale(const Options &options)
        : m_options(options)
        , m_sim(QStringLiteral("ev3-sim"))
        , m_host(QStringLiteral("ev3-host"))
        , m_module(QStringLiteral("module"))
    {
        // Both handlers are set before any program starts, so an early line such as the host's
        // listening is not missed.
        m_sim.onJson = [this](const QJsonObject &o) {
            simEvent(o);
        };
        m_host.onJson = [this](const QJsonObject &o) {
            hostLine(o);
        };
    }

    bool startHostAndModule();
    bool startSim();
    bool command(const QString &line, int timeoutMs = 5000);
    bool createComponents();
    void idle(const char *what);
    bool scale();

private:
    void simEvent(const QJsonObject &o);
    void hostLine(const QJsonObject &o);

    const Options &m_options;
    Program m_sim, m_host, m_module;
    bool m_listening = false, m_unlocked = false;
    // The line whose result is awaited. hostLine compares the echoed command with it, so one
    // command can be outstanding at a time; motor writes are told apart by their prefix.
    QString m_command;
    bool m_commandDone = false, m_commandOk = false;
    QJsonObject m_result;

    std::vector<Sensor> m_sensors{
        {"Ev3DistanceSensor", "dist", "distance", 1, "42.5 ultrasonic"},
        {"Ev3ColorSensor", "colour", "colorBlack", 2, "0 color"},
        {"Ev3ButtonSensor", "touch", "onPressButton", 3, "1 touch"},
        {"Ev3ClickCounterSensor", "count", "countClick", 4, "7 touch"},
    };
    // Counting runs from the start of the scale window.
    qint64 m_countFrom = -1;
    // Writes as they leave, results that came back ok, and OUTPUT_POWER commands seen by ev3-sim:
    // together they show on which side of the module a shortfall arises.
    qint64 m_setsSent = 0, m_setsAnswered = 0, m_powerFrames = 0;
};

// The host must be listening before the module starts, as the module connects to it; the host then
// reports when the module is there. Returns false at the first step that fails.
bool Scale::startHostAndModule()
{
    const std::vector<int> &cpus = m_options.cpus;
    if (!m_host.start(m_options.host, {QStringLiteral("--json"), QStringLiteral("--clock")},
                      cpus[2]))
        return false;
    if (!waitUntil([this] { return m_listening; }, 5000))
        return false;
    // The offscreen platform lets ev3-module open its window without a display, and the rule
    // silences debug logging, which would add to the CPU time being measured.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.debug=false"));
    QStringList arguments;
    if (!m_options.plugin.isEmpty())
        arguments << m_options.plugin;
    // The wait here is 12 s against the 10 s in the command, which leaves the host time to answer
    // with its own result.
    return m_module.start(m_options.module, arguments, cpus[1], environment)
        && command(QStringLiteral("wait-module 10s"), 12000);
}

// Waits up to 15 s for ev3-sim to accept the module's unlock, then gives the ports their readings
// with lines such as "sensor 1 42.5 ultrasonic".
bool Scale::startSim()
{
    if (!m_sim.start(m_options.sim,
                     {QStringLiteral("--clock"), QStringLiteral("--beacon-to"),
                      QStringLiteral("127.0.0.1"), QStringLiteral("--beacon-interval"),
                      QStringLiteral("200")},
                     m_options.cpus[0]))
        return false;
    if (!waitUntil([this] { return m_unlocked; }, 15000)) {
        std::fprintf(stderr, "bench_scale: the module did not connect to ev3-sim\n");
        return false;
    }
    for (const Sensor &sensor : m_sensors)
        m_sim.send(QByteArray("sensor ") + QByteArray::number(sensor.port) + ' ' + sensor.simValue);
    return true;
}

// Sends one line to ev3-host and waits until hostLine sees a result that echoes it exactly.
// Returns false both on a timeout and on a result that is not ok; on success m_result holds the
// answer for the caller.
bool Scale::command(const QString &line, int timeoutMs)
{
    // Both are set before sending, so a done flag left by the previous command cannot end this
    // wait.
    m_command = line;
    m_commandDone = false;
    m_host.send(line.toUtf8());
    if (!waitUntil([this] { return m_commandDone; }, timeoutMs) || !m_commandOk) {
        std::fprintf(stderr, "bench_scale: '%s' failed\n", qPrintable(line));
        return false;
    }
    return true;
}

bool Scale::createComponents()
{
    if (!command(QStringLiteral("create Ev3MotorControl as m")))
        return false;
    for (Sensor &sensor : m_sensors) {
        if (!command(QStringLiteral("create %1 as %2")
                         .arg(QLatin1String(sensor.className), QLatin1String(sensor.alias))))
            return false;
        // Read before the next command, whose result replaces m_result. The id ties this sensor to
        // the host's events and the simulator's replies; it is -1 if the result has no component
        // number.
        sensor.id = m_result.value(QLatin1String("component")).toInt(-1);
        if (!command(
                QStringLiteral("set %1 port %2").arg(QLatin1String(sensor.alias)).arg(sensor.port)))
            return false;
    }
    return true;
}

void Scale::hostLine(const QJsonObject &o)
{
    const QString type = o.value(QLatin1String("type")).toString();
    if (type == QLatin1String("listening")) {
        m_listening = true;
    } else if (type == QLatin1String("result")) {
        const QString line = o.value(QLatin1String("command")).toString();
        // Motor writes go out without waiting, so their results can fall between those of awaited
        // commands and must not touch the flags of m_command. A refused write is not counted here
        // and so ends up among the unanswered.
        if (line.startsWith(QLatin1String("set m inValue "))) {
            if (o.value(QLatin1String("ok")).toBool())
                ++m_setsAnswered;
        } else if (line == m_command) {
            m_commandDone = true;
            m_commandOk = o.value(QLatin1String("ok")).toBool();
            m_result = o;
        }
    } else if (type == QLatin1String("event") && m_countFrom >= 0) {
        const int id = o.value(QLatin1String("component")).toInt();
        const QString object = o.value(QLatin1String("object")).toString();
        // Matching the object as well as the id keeps other outputs of the same component out of
        // the count: for the colour sensor colorBlack counts and another output does not.
        for (Sensor &sensor : m_sensors) {
            if (sensor.id == id && object == QLatin1String(sensor.object))
                ++sensor.events;
        }
    }
}

void Scale::simEvent(const QJsonObject &o)
{
    const QString event = o.value(QLatin1String("event")).toString();
    // Handled ahead of the counting check, because startSim waits for the unlock while counting is
    // still off. A later unlock that is not accepted clears the flag again.
    if (event == QLatin1String("unlock")) {
        m_unlocked = o.value(QLatin1String("result")).toString() == QLatin1String("accepted");
        return;
    }
    if (m_countFrom < 0)
        return;
    if (event == QLatin1String("reply")) {
        const int counter = o.value(QLatin1String("counter")).toInt();
        // The counter of a reply is compared with the component id, so the count relies on the
        // module numbering its requests with that id.
        for (Sensor &sensor : m_sensors) {
            if (sensor.id == counter)
                ++sensor.replies;
        }
    } else if (event == QLatin1String("command")
               && o.value(QLatin1String("op")).toString() == QLatin1String("OUTPUT_POWER")) {
        ++m_powerFrames;
    }
}

// Prints one row of the table whose header comes from main: what the module used between two
// readings while this bench just waits.
void Scale::idle(const char *what)
{
    pause(1000); // whatever the last step started settles
    const qint64 pid = m_module.pid();
    const ProcFigures before = procFigures(pid);
    const ProcFigures switchesBefore = threadFigures(pid);
    const qint64 start = monoMicros();
    pause(m_options.idleSeconds * 1000);
    const double seconds = double(monoMicros() - start) / 1e6;
    const ProcFigures after = procFigures(pid);
    const ProcFigures switchesAfter = threadFigures(pid);
    // utime and stime come in clock ticks: at 100 ticks a second, 3 ticks print as 30 ms, and
    // shorter work may not show. The schedstat figure is in nanoseconds and is the finer of the
    // two.
    const double hz = double(sysconf(_SC_CLK_TCK));
    std::printf("| %s | %.1f s | %lld | %lld | %.2f ms | %.3f ms |\n", what, seconds,
                switchesAfter.voluntary - switchesBefore.voluntary,
                switchesAfter.involuntary - switchesBefore.involuntary,
                1000.0 * double(after.cpuTicks - before.cpuTicks) / hz,
                double(after.runNs - before.runNs) / 1e6);
    std::fflush(stdout);
}

// Silences the sensors, opens the counting, runs the load, then stops it and lets the last replies
// through before printing. Returns false when an awaited command fails; missing replies or motor
// answers are printed and do not change the result.
bool Scale::scale()
{
    for (const Sensor &sensor : m_sensors) {
        if (!command(QStringLiteral("set %1 timeout -1").arg(QLatin1String(sensor.alias))))
            return false;
    }
    // Replies to earlier polling arrive here, before counting opens; otherwise an event could be
    // counted without its reply.
    pause(500);
    const qint64 pid = m_module.pid();
    // Opens the counting in both handlers at once. It has to come before the timeouts are set, or
    // the first replies would be left out.
    m_countFrom = monoMicros();
    const ProcFigures start = procFigures(pid);
    const qint64 startedAt = monoMicros();
    for (const Sensor &sensor : m_sensors) {
        if (!command(QStringLiteral("set %1 timeout %2")
                         .arg(QLatin1String(sensor.alias))
                         .arg(m_options.periodMs)))
            return false;
    }
    // The motor: a new power every period, written as a host would.
    QTimer motor;
    motor.setTimerType(Qt::PreciseTimer);
    QObject::connect(&motor, &QTimer::timeout, [this] {
        // An even count sends 30 and an odd one 40, so each write differs from the one before it
        // and asks for a change of power.
        m_host.send(m_setsSent % 2 ? "set m inValue 40" : "set m inValue 30");
        ++m_setsSent;
    });
    motor.start(m_options.periodMs);
    qint64 largestRss = start.rssKiB;
    for (int second = 0; second < m_options.seconds; ++second) {
        pause(1000);
        largestRss = qMax(largestRss, procFigures(pid).rssKiB);
    }
    // Taken before the load is stopped, so that the quiet time that follows does not lower the CPU
    // share.
    const ProcFigures end = procFigures(pid);
    const double seconds = double(monoMicros() - startedAt) / 1e6;
    // Fixes m_setsSent; with the timer still running, the wait below would chase a growing number.
    motor.stop();

    // Everything asked for has arrived once ev3-host has answered every
    // write and the sensors are quiet.
    if (!waitUntil([this] { return m_setsAnswered >= m_setsSent; }, 10000))
        std::fprintf(stderr, "bench_scale: %lld motor writes unanswered\n",
                     m_setsSent - m_setsAnswered);
    for (const Sensor &sensor : m_sensors) {
        if (!command(QStringLiteral("set %1 timeout -1").arg(QLatin1String(sensor.alias))))
            return false;
    }
    // Counting stays on during this pause, so replies and events still under way are included and
    // not taken for losses.
    pause(1000);

    const double hz = double(sysconf(_SC_CLK_TCK));
    std::printf("\nmodule: %s, %.1f s, sensors every %d ms, motor every %d ms\n\n",
                qPrintable(QFileInfo(m_options.module).fileName()), seconds, m_options.periodMs,
                m_options.periodMs);
    std::printf("| CPU (utime + stime) | CPU (schedstat) | VmRSS start | VmRSS end | VmRSS "
                "largest |\n|---|---|---|---|---|\n");
    // A share of one CPU: 300 ticks at 100 ticks a second are 3 s of CPU time, which over 60 s
    // gives 5 %.
    std::printf("| %.2f %% | %.2f %% | %lld KiB | %lld KiB | %lld KiB |\n\n",
                100.0 * double(end.cpuTicks - start.cpuTicks) / hz / seconds,
                100.0 * double(end.runNs - start.runNs) / 1e9 / seconds, start.rssKiB, end.rssKiB,
                largestRss);
    std::printf("| Sensor | Replies sent (ev3-sim) | Events received (ev3-host) | Difference "
                "|\n|---|---|---|---|\n");
    qint64 replies = 0, events = 0;
    for (const Sensor &sensor : m_sensors) {
        std::printf("| %s (%s) | %lld | %lld | %lld |\n", sensor.className, sensor.object,
                    sensor.replies, sensor.events, sensor.replies - sensor.events);
        replies += sensor.replies;
        events += sensor.events;
    }
    std::printf("| all | %lld | %lld | %lld |\n\n", replies, events, replies - events);
    std::printf("motor: %lld writes sent, %lld answered, %lld power frames at ev3-sim\n",
                m_setsSent, m_setsAnswered, m_powerFrames);
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    CommandLine commandLine(QStringLiteral("The module at rest and under a steady load."));
    commandLine.addLoopOptions(CommandLine::ModuleProgram::PluginHost);
    const QCommandLineOption seconds(QStringLiteral("seconds"),
                                     QStringLiteral("Length of the scale run (60)."),
                                     QStringLiteral("S"), QStringLiteral("60"));
    const QCommandLineOption idleSeconds(QStringLiteral("idle"),
                                         QStringLiteral("Length of each idle measure (10)."),
                                         QStringLiteral("S"), QStringLiteral("10"));
    const QCommandLineOption period(QStringLiteral("period"),
                                    QStringLiteral("Sensor and motor period in ms (10)."),
                                    QStringLiteral("MS"), QStringLiteral("10"));
    const QCommandLineOption idleOnly(QStringLiteral("idle-only"),
                                      QStringLiteral("Only the idle measures."));
    const QCommandLineOption scaleOnly(QStringLiteral("scale-only"),
                                       QStringLiteral("Only the scale run."));
    commandLine.addOptions({seconds, idleSeconds, period, idleOnly, scaleOnly});
    commandLine.process(app);

    Options options;
    static_cast<LoopPrograms &>(options) = commandLine.programs();
    options.seconds = commandLine.number(seconds);
    options.idleSeconds = commandLine.number(idleSeconds);
    options.periodMs = commandLine.number(period);
    options.idleOnly = commandLine.isSet(idleOnly);
    options.scaleOnly = commandLine.isSet(scaleOnly);

    Scale run(options);
    if (!run.startHostAndModule())
        return 1;
    if (!options.scaleOnly) {
        std::printf("module: %s\n\n| Module state | Measured over | Voluntary switches | "
                    "Involuntary switches | CPU (utime + stime) | CPU (schedstat) |\n"
                    "|---|---|---|---|---|---|\n",
                    qPrintable(QFileInfo(options.module).fileName()));
        run.idle("host connected, no component");
        // Another program holds the beacon port: every search falls back to
        // Disconnected at once, and the module retries a second later.
        const int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(3015);
        if (::bind(holder, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0)
            std::fprintf(stderr, "bench_scale: cannot hold UDP port 3015\n");
        if (!run.createComponents())
            return 1;
        run.idle("a motor and four sensors (timeout 0), no brick, UDP 3015 taken: retries");
        ::close(holder);
        pause(1500); // the next retry binds the port and searches
        run.idle("a motor and four sensors (timeout 0), no brick");
        for (const char *alias : {"dist", "colour", "touch", "count"}) {
            if (!run.command(QStringLiteral("set %1 timeout 100").arg(QLatin1String(alias))))
                return 1;
        }
        run.idle("a motor and four sensors (timeout 100), no brick");
    } else if (!run.createComponents()) {
        return 1;
    }
    if (options.idleOnly)
        return 0;
    if (!run.startSim() || !run.scale())
        return 1;
    return 0;
}
