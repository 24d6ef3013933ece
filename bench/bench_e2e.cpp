// End to end on loopback with the real programs: ev3-host, the module and
// ev3-sim, each a process of its own (pinned to a CPU of its own with --pin).
// Two figures, each side by side with a bare loopback ping-pong of the same
// sizes measured in the same run, interleaved in rounds:
//
//   write: ev3-host runs "set m inValue <p>" (its "command" line) ->
//          ev3-sim has decoded the frame with that power (its "command" event);
//   event: ev3-sim takes "sensor 1 <v>" (its "control" event) -> ev3-host
//          prints the distance sensor's event with v; and, within that, from
//          the first reply that carries v (ev3-sim's "reply" event) to the
//          host's event, the part that does not wait for the sensor's poll.
//
// Every stamp is "mono_us" (CLOCK_MONOTONIC, shared by all processes on the
// machine) from ev3-sim --clock and ev3-host --json --clock.
//
// It binds the fixed ports, so run it in a private network:
//   tests/netns-run build/bench/bench_e2e --pin 12,13,14,15
//   scripts/bench-e2e [options]

#include "benchprograms.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QRandomGenerator>

#include <cstring>
#include <map>

using namespace bench;

namespace {

struct Options : LoopPrograms
{
    int samples = 200; // per figure and round
    int rounds = 5;
    int paceMs = 10; // idle time before each sample, as between a host's writes
    int pollMs = 5; // the sensor's timeout during event samples
};

// Takes the float from a sensor reply given as hex text: nine bytes, with the value in the last
// four, copied in the machine's own byte order. Any other length gives NaN, which equals nothing,
// so the comparison in simEvent fails for such a reply without a separate check.
float replyFloat(const QString &hex)
{
    const QByteArray bytes = QByteArray::fromHex(hex.toLatin1());
    if (bytes.size() != 9)
        return std::nanf("");
    float value;
    std::memcpy(&value, bytes.constData() + 5, sizeof value);
    return value;
}

// Drives the three programs one step at a time. A step clears its stamps, sends one line and
// waits; meanwhile simEvent and hostLine fill in the fields that the wait's condition looks at.
// The handlers capture this, so the object must stay where it was built, and it keeps only a
// reference to the options, which must outlive it.
class Run
{
public:
    explicit Run(const Options &options)
        : m_options(options)
        , m_sim(QStringLiteral("ev3-sim"))
        , m_host(QStringLiteral("ev3-host"))
        , m_module(QStringLiteral("module"))
    {
        m_sim.onJson = [this](const QJsonObject &o) {
            simEvent(o);
        };
        m_host.onJson = [this](const QJsonObject &o) {
            hostLine(o);
        };
    }

    bool setUp();
    bool writeSample(std::vector<double> *into);
    bool eventSample(std::vector<double> *setToEvent, std::vector<double> *replyToEvent);
    bool command(const QString &line, int timeoutMs = 5000);
    void report();

    // Latencies in microseconds, gathered over all rounds. main appends the floors itself and
    // passes the other three to the sample methods.
    std::vector<double> write, writeFloor, setEvent, replyEvent, eventFloor;

private:
    void simEvent(const QJsonObject &o);
    void hostLine(const QJsonObject &o);

    const Options &m_options;
    Program m_sim, m_host, m_module;
    bool m_listening = false, m_unlocked = false;
    // The distance sensor's component number, learnt in setUp. Host events are matched by it, and
    // so is the counter field of ev3-sim's replies.
    int m_sensorId = -1;

    // The command under way and what has come back for it.
    QString m_command;
    // In this and the other stamps -1 means "not seen yet"; each sample sets its own back to -1
    // before sending.
    qint64 m_commandAt = -1;
    bool m_commandDone = false, m_commandOk = false;
    QJsonObject m_result;

    // Write sample.
    int m_power = 0;
    qint64 m_powerAt = -1;

    // Event sample.
    float m_value = 0;
    qint64 m_setAt = -1, m_replyAt = -1, m_eventAt = -1;
};

// The order matters: the host must report that it listens before the module starts, and the
// components can be created only once the module is there. Returns false at the first step that
// fails.
bool Run::setUp()
{
    const std::vector<int> &cpus = m_options.cpus;
    if (!m_sim.start(m_options.sim,
                     {QStringLiteral("--clock"), QStringLiteral("--beacon-to"),
                      QStringLiteral("127.0.0.1"), QStringLiteral("--beacon-interval"),
                      QStringLiteral("200")},
                     cpus[0])
        || !m_host.start(m_options.host, {QStringLiteral("--json"), QStringLiteral("--clock")},
                         cpus[2]))
        return false;
    if (!waitUntil([this] { return m_listening; }, 5000)) {
        std::fprintf(stderr, "bench_e2e: ev3-host does not listen\n");
        return false;
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The offscreen platform lets a module program with a window start without a display; the
    // logging rule drops debug messages.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.debug=false"));
    QStringList arguments;
    if (!m_options.plugin.isEmpty())
        arguments << m_options.plugin;
    if (!m_module.start(m_options.module, arguments, cpus[1], environment))
        return false;
    // The 12 s limit is longer than the 10 s given to wait-module, so the host can report its own
    // timeout before this side gives up. "set d timeout -1" has to stay last, because the sensor's
    // number is read from its result. It also keeps the sensor from polling until the first event
    // block.
    if (!command(QStringLiteral("wait-module 10s"), 12000)
        || !command(QStringLiteral("create Ev3MotorControl as m"))
        || !command(QStringLiteral("create Ev3DistanceSensor as d"))
        || !command(QStringLiteral("set d timeout -1")))
        return false;
    // A result without a component number leaves -1 here, which the check at the end of setUp
    // turns into a failure.
    m_sensorId = m_result.value(QLatin1String("component")).toInt(-1);
    // The unlock may already have come while the commands ran; simEvent keeps it in a flag, so it
    // is not missed.
    if (!waitUntil([this] { return m_unlocked; }, 15000)) {
        std::fprintf(stderr, "bench_e2e: the module did not connect to ev3-sim\n");
        return false;
    }
    return m_sensorId > 0;
}

// Sends one line to ev3-host and waits for the result that quotes it. Only one command can be
// under way, since there is a single set of fields for the answer.
bool Run::command(const QString &line, int timeoutMs)
{
    // Set before the send, because hostLine recognises the answer by comparing its text with this
    // one.
    m_command = line;
    m_commandAt = -1;
    m_commandDone = false;
    m_host.send(line.toUtf8());
    if (!waitUntil([this] { return m_commandDone; }, timeoutMs) || !m_commandOk) {
        std::fprintf(stderr, "bench_e2e: '%s' failed: %s\n", qPrintable(line),
                     qPrintable(QString::fromUtf8(QJsonDocument(m_result).toJson())));
        return false;
    }
    return true;
}

// Sorts ev3-host's output into the fields of the step under way. Lines of other types are ignored.
void Run::hostLine(const QJsonObject &o)
{
    const QString type = o.value(QLatin1String("type")).toString();
    // JSON numbers arrive as doubles, which hold whole microseconds exactly up to 2^53, about 285
    // years.
    const qint64 mono = qint64(o.value(QLatin1String("mono_us")).toDouble());
    if (type == QLatin1String("listening")) {
        m_listening = true;
    } else if (type == QLatin1String("command")) {
        if (o.value(QLatin1String("command")).toString() == m_command)
            m_commandAt = mono;
    } else if (type == QLatin1String("result")) {
        // The text must match exactly, so a result for some other command cannot end the wait.
        if (o.value(QLatin1String("command")).toString() == m_command) {
            m_commandDone = true;
            m_commandOk = o.value(QLatin1String("ok")).toBool();
            m_result = o;
        }
    } else if (type == QLatin1String("event")) {
        // Takes the first matching event only, and only while m_setAt is set, that is, within an
        // event sample. Comparing floats with == works because the values sent are whole numbers
        // that a float holds exactly.
        if (m_eventAt < 0 && m_setAt >= 0
            && o.value(QLatin1String("component")).toInt() == m_sensorId
            && o.value(QLatin1String("object")).toString() == QLatin1String("distance")
            && float(o.value(QLatin1String("value")).toDouble()) == m_value)
            m_eventAt = mono;
    }
}

// The counterpart of hostLine for ev3-sim's output. Apart from the unlock state, which follows the
// latest unlock event, each stamp keeps its first match until the next sample clears it.
void Run::simEvent(const QJsonObject &o)
{
    const QString event = o.value(QLatin1String("event")).toString();
    const qint64 mono = qint64(o.value(QLatin1String("mono_us")).toDouble());
    if (event == QLatin1String("unlock")) {
        m_unlocked = o.value(QLatin1String("result")).toString() == QLatin1String("accepted");
    } else if (event == QLatin1String("command")) {
        // Matching on the power ties the frame to the current sample. Before the first one m_power
        // is 0, so a power of 0 sent during setUp may leave a stamp, which writeSample then
        // clears.
        if (o.value(QLatin1String("op")).toString() == QLatin1String("OUTPUT_POWER")
            && o.value(QLatin1String("power")).toInt() == m_power && m_powerAt < 0)
            m_powerAt = mono;
    } else if (event == QLatin1String("control")) {
        // The value is not compared: eventSample sends one such line at a time and clears the
        // stamp first.
        if (o.value(QLatin1String("line")).toString().startsWith(QLatin1String("sensor 1 "))
            && m_setAt < 0)
            m_setAt = mono;
    } else if (event == QLatin1String("reply")) {
        // The sensor keeps polling, so several replies can carry the same value; the first one
        // after the control event counts.
        if (m_setAt >= 0 && m_replyAt < 0 && o.value(QLatin1String("counter")).toInt() == m_sensorId
            && replyFloat(o.value(QLatin1String("hex")).toString()) == m_value)
            m_replyAt = mono;
    }
}

// Powers run from 1 to 99 and start over: 0 gives 1, 98 gives 99, and 99 gives 99 % 99 + 1 = 1.
// Two samples in a row therefore always differ, and 0 is never sent.
bool Run::writeSample(std::vector<double> *into)
{
    // A new power every time: the motor sends only a change.
    m_power = m_power % 99 + 1;
    m_powerAt = -1;
    m_command = QStringLiteral("set m inValue %1").arg(m_power);
    m_commandAt = -1;
    m_commandDone = false;
    m_host.send(m_command.toUtf8());
    // The result and the power frame are reported by different processes and may be read in either
    // order, so both are awaited. Waiting for the result also means that it is no longer
    // outstanding when the next command goes out.
    if (!waitUntil([this] { return m_commandDone && m_powerAt >= 0; }, 3000) || m_commandAt < 0) {
        std::fprintf(stderr, "bench_e2e: power %d never reached ev3-sim\n", m_power);
        return false;
    }
    into->push_back(double(m_powerAt - m_commandAt));
    return true;
}

// One new sensor value followed from ev3-sim to the host. Needs polling switched on, which main
// does before each event block; with the timeout at -1 the wait would run out.
bool Run::eventSample(std::vector<double> *setToEvent, std::vector<double> *replyToEvent)
{
    // Static, so the count goes on across rounds: values run from 1000 to 100999 before one
    // repeats, and a late event of an earlier sample does not match the current value.
    static int next = 0;
    // Whole numbers from 1000, exact in a float; ev3-host gives them back exactly.
    m_value = float(1000 + next++ % 100000);
    m_setAt = m_replyAt = m_eventAt = -1;
    m_sim.send(QStringLiteral("sensor 1 %1").arg(double(m_value), 0, 'f', 0).toUtf8());
    if (!waitUntil([this] { return m_eventAt >= 0; }, 3000) || m_setAt < 0 || m_replyAt < 0) {
        std::fprintf(stderr, "bench_e2e: value %g never reached ev3-host\n", double(m_value));
        return false;
    }
    // With the value set at 1000, the reply at 4200 and the event at 4500, the two figures are
    // 3500 and 300; the 3200 between them include the wait for the next poll.
    setToEvent->push_back(double(m_eventAt - m_setAt));
    replyToEvent->push_back(double(m_eventAt - m_replyAt));
    // Ends the sample for both handlers: further replies and events with this value are ignored
    // until the next control event.
    m_setAt = -1;
    return true;
}

// Prints one table line. A median of 300 over a floor median of 50 gives 300 / (2 x 50) = 3.00;
// the floor rows pass 0 and show "-" instead of a ratio.
void row(const char *name, const std::vector<double> &samples, double floorMedian)
{
    const double median = percentile(samples, 0.5);
    const QByteArray ratio
        = floorMedian > 0 ? QByteArray::number(median / (2 * floorMedian), 'f', 2) : "-";
    std::printf("| %s | %zu | %.0f | %.0f | %.0f | %s |\n", name, samples.size(), median,
                percentile(samples, 0.9), percentile(samples, 0.99), ratio.constData());
}

void Run::report()
{
    const double writeFloorMedian = percentile(writeFloor, 0.5);
    const double eventFloorMedian = percentile(eventFloor, 0.5);
    std::printf("\n| Path | Samples | Median µs | p90 µs | p99 µs | Median / (2 x floor median) |\n"
                "|---|---|---|---|---|---|\n");
    // The sizes in the two floor labels repeat those given to the PingPong objects in main and
    // must change with them.
    row("floor 27 B / 21 B", writeFloor, 0);
    row("host write to frame decoded by ev3-sim", write, writeFloorMedian);
    row("floor 9 B / 20 B", eventFloor, 0);
    row("sensor value set in ev3-sim to host event", setEvent, eventFloorMedian);
    row("reply sent by ev3-sim to host event", replyEvent, eventFloorMedian);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    CommandLine commandLine(QStringLiteral(
        "End-to-end latency through ev3-host, the module and ev3-sim, against a bare floor."));
    commandLine.addLoopOptions(CommandLine::ModuleProgram::PluginHost);
    const QCommandLineOption samples(QStringLiteral("samples"),
                                     QStringLiteral("Samples per figure and round (200)."),
                                     QStringLiteral("N"), QStringLiteral("200"));
    const QCommandLineOption rounds(QStringLiteral("rounds"), QStringLiteral("Rounds (5)."),
                                    QStringLiteral("N"), QStringLiteral("5"));
    const QCommandLineOption pace(QStringLiteral("pace"),
                                  QStringLiteral("Idle ms before each sample (10)."),
                                  QStringLiteral("MS"), QStringLiteral("10"));
    const QCommandLineOption poll(QStringLiteral("poll"),
                                  QStringLiteral("The sensor's timeout in ms for events (5)."),
                                  QStringLiteral("MS"), QStringLiteral("5"));
    commandLine.addOptions({samples, rounds, pace, poll});
    // The floor's server runs on the module's CPU, its client on the host's.
    commandLine.process(app);

    Options options;
    static_cast<LoopPrograms &>(options) = commandLine.programs();
    options.samples = commandLine.number(samples);
    options.rounds = commandLine.number(rounds);
    options.paceMs = commandLine.number(pace);
    options.pollMs = commandLine.number(poll);

    Run run(options);
    if (!run.setUp())
        return 1;
    std::printf("module: %s; %d rounds of %d samples per figure, %d ms idle before each, "
                "sensor timeout %d ms\n",
                qPrintable(QFileInfo(options.module).fileName()), options.rounds, options.samples,
                options.paceMs, options.pollMs);
    QRandomGenerator random(1);
    PingPong writeFloor(27, 21, options.cpus[2], options.cpus[1]);
    PingPong eventFloor(9, 20, options.cpus[0], options.cpus[1]);
    for (int round = 0; round < options.rounds; ++round) {
        for (double us : writeFloor.run(options.samples, options.paceMs))
            run.writeFloor.push_back(us);
        for (int i = 0; i < options.samples; ++i) {
            pause(options.paceMs);
            if (!run.writeSample(&run.write))
                return 1;
        }
        for (double us : eventFloor.run(options.samples, options.paceMs))
            run.eventFloor.push_back(us);
        if (!run.command(QStringLiteral("set d timeout %1").arg(options.pollMs)))
            return 1;
        for (int i = 0; i < options.samples; ++i) {
            // Set at a random point of the sensor's period, not locked to it.
            pause(options.paceMs + int(random.bounded(quint32(qMax(1, options.pollMs)))));
            if (!run.eventSample(&run.setEvent, &run.replyEvent))
                return 1;
        }
        if (!run.command(QStringLiteral("set d timeout -1")))
            return 1;
        std::fprintf(stderr,
                     "round %d: write %.0f µs (floor %.0f), reply to event %.0f µs (floor %.0f)\n",
                     round + 1, percentile(run.write, 0.5), percentile(run.writeFloor, 0.5),
                     percentile(run.replyEvent, 0.5), percentile(run.eventFloor, 0.5));
    }
    run.report();
    return 0;
}
