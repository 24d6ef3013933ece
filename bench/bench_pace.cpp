// The module against a brick that serves at a brick's pace: ev3-sim --service
// executes one frame at a time, each taking its time, as a real EV3 over WiFi
// does. ev3-host, the module and ev3-sim run as processes of their own (each
// pinned to a CPU of its own with --pin), started afresh for every case.
//
// Cases: each service time (--services, 5 and 20 ms) under two loads: one
// distance sensor polling at timeout 0, and four sensors (distance, colour,
// button, click counter on ports 1-4) at timeout 10 and at timeout 0. In each, after a warm-up,
// ev3-host writes a new power to a motor every --interval ms ("set m inValue
// <p>", --writes of them, every power a new one, 0 among them). Figures:
//
//   motor latency: from ev3-host running the write (its "command" line) to
//     ev3-sim executing the frame with that power (its OUTPUT_POWER "command"
//     event, stamped at execution); median, p99 and max over every write, a
//     write that never arrived within --cutoff ms counting as beyond it; and
//     how many never arrived;
//   sensor rate: per sensor, the reads ev3-sim executed per second and the
//     events ev3-host received per second, over the writes' window;
//   brick: the frames ev3-sim executed per second, and the frames waiting
//     behind each it executed (median, max);
//   connections: unlocks ev3-sim accepted during the case (more than one: the
//     module dropped the brick and found it again).
//
// Every stamp is "mono_us" (CLOCK_MONOTONIC, shared by all processes on the
// machine) from ev3-sim --clock and ev3-host --json --clock.
//
// It binds the fixed ports, so run it in a private network:
//   tests/netns-run build/bench/bench_pace --pin 4,5,6,7
//   scripts/bench-pace [options]

#include "benchprograms.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QRandomGenerator>

#include <limits>
#include <map>

using namespace bench;

namespace {

struct Options : LoopPrograms
{
    std::vector<int> services{5, 20};
    int writes = 100;
    int intervalMs = 100;
    int cutoffMs = 5000;
    int warmUpMs = 1000;
};

struct Sensor
{
    const char *className;
    const char *alias;
    const char *object; // the output that gets an event per reading
    int port; // 1-4, as on the brick's case
    const char *simValue; // what ev3-sim's port reads: "<value> [kind]"
};

const Sensor allSensors[] = {
    {"Ev3DistanceSensor", "dist", "distance", 1, "42.5 ultrasonic"},
    {"Ev3ColorSensor", "colour", "colorBlack", 2, "0 color"},
    {"Ev3ButtonSensor", "button", "onPressButton", 3, "1 touch"},
    {"Ev3ClickCounterSensor", "count", "countClick", 4, "7 touch"},
};

struct Load
{
    const char *name;
    int sensors; // the first n of allSensors
    int timeoutMs;
};

const Load loads[] = {{"1 distance sensor, timeout 0", 1, 0},
                      {"4 sensors, timeout 10", 4, 10},
                      {"4 sensors, timeout 0", 4, 0}};

struct Result
{
    int serviceMs = 0;
    const Load *load = nullptr;
    std::vector<double> latencyMs; // every write; infinity: not arrived
    std::vector<double> arrivedMs; // the writes that arrived within the cut-off
    int notArrived = 0;
    std::vector<double> waiting; // frames queued behind each one ev3-sim executed
    double framesPerS = 0; // all frames ev3-sim executed
    int connections = 0;
    std::vector<double> simReadsPerS, hostEventsPerS; // per sensor
    bool ok = false;
};

// Unique powers, so that each frame at ev3-sim names its write; 0 among them
// (a stop), never first (the motor starts at 0 and sends only a change).
std::vector<int> powerStream(int count)
{
    std::vector<int> powers;
    for (int p = -100; p <= 100; ++p)
        powers.push_back(p);
    QRandomGenerator random(1);
    std::shuffle(powers.begin(), powers.end(), random);
    powers.resize(size_t(qBound(2, count, 200)));
    const auto zero = std::find(powers.begin(), powers.end(), 0);
    const size_t middle = powers.size() / 2;
    if (zero == powers.end())
        powers[middle] = 0;
    else if (zero == powers.begin())
        std::swap(powers[0], powers[middle]);
    return powers;
}

class Case
{
public:
    Case(const Options &options, int serviceMs, const Load &load)
        : m_options(options)
        , m_sim(QStringLiteral("ev3-sim"))
        , m_host(QStringLiteral("ev3-host"))
        , m_module(QStringLiteral("module"))
    {
        m_result.serviceMs = serviceMs;
        m_result.load = &load;
        m_sim.onJson = [this](const QJsonObject &o) {
            simEvent(o);
        };
        m_host.onJson = [this](const QJsonObject &o) {
            hostLine(o);
        };
    }

    Result run();

private:
    bool setUp();
    bool command(const QString &line, int timeoutMs = 5000);
    void simEvent(const QJsonObject &o);
    void hostLine(const QJsonObject &o);

    const Options &m_options;
    Program m_sim, m_host, m_module;
    Result m_result;
    bool m_listening = false;
    int m_unlocks = 0;

    QString m_command;
    bool m_commandDone = false, m_commandOk = false;
    QJsonObject m_lastResult;

    std::vector<int> m_componentIds; // per sensor
    bool m_counting = false;
    std::map<int, qint64> m_reads; // wire port (0-3) -> reads ev3-sim executed
    std::map<int, qint64> m_events; // sensor index -> events at ev3-host
    std::map<QString, qint64> m_writtenAt; // "set m inValue <p>" -> host stamp
    std::map<int, qint64> m_executedAt; // power -> first execution at ev3-sim
};

bool Case::command(const QString &line, int timeoutMs)
{
    m_command = line;
    m_commandDone = false;
    m_host.send(line.toUtf8());
    if (!waitUntil([this] { return m_commandDone; }, timeoutMs) || !m_commandOk) {
        std::fprintf(stderr, "bench_pace: '%s' failed: %s\n", qPrintable(line),
                     qPrintable(QString::fromUtf8(QJsonDocument(m_lastResult).toJson())));
        return false;
    }
    return true;
}

void Case::hostLine(const QJsonObject &o)
{
    const QString type = o.value(QLatin1String("type")).toString();
    const qint64 mono = qint64(o.value(QLatin1String("mono_us")).toDouble());
    if (type == QLatin1String("listening")) {
        m_listening = true;
    } else if (type == QLatin1String("command")) {
        const QString line = o.value(QLatin1String("command")).toString();
        if (line.startsWith(QLatin1String("set m inValue ")))
            m_writtenAt.emplace(line, mono);
    } else if (type == QLatin1String("result")) {
        if (o.value(QLatin1String("command")).toString() == m_command) {
            m_commandDone = true;
            m_commandOk = o.value(QLatin1String("ok")).toBool();
            m_lastResult = o;
        }
    } else if (type == QLatin1String("event") && m_counting) {
        const int id = o.value(QLatin1String("component")).toInt();
        const QString object = o.value(QLatin1String("object")).toString();
        for (size_t i = 0; i < m_componentIds.size(); ++i) {
            if (m_componentIds[i] == id && object == QLatin1String(allSensors[i].object))
                ++m_events[int(i)];
        }
    }
}

void Case::simEvent(const QJsonObject &o)
{
    const QString event = o.value(QLatin1String("event")).toString();
    if (event == QLatin1String("unlock")) {
        if (o.value(QLatin1String("result")).toString() == QLatin1String("accepted"))
            ++m_unlocks;
        return;
    }
    if (event == QLatin1String("frame")) {
        if (m_counting)
            m_result.waiting.push_back(o.value(QLatin1String("waiting")).toDouble());
        return;
    }
    if (event != QLatin1String("command"))
        return;
    const QString op = o.value(QLatin1String("op")).toString();
    if (op == QLatin1String("OUTPUT_POWER")) {
        const int power = o.value(QLatin1String("power")).toInt();
        m_executedAt.emplace(power, qint64(o.value(QLatin1String("mono_us")).toDouble()));
    } else if (m_counting && op.startsWith(QLatin1String("INPUT"))
               && o.contains(QLatin1String("port"))) {
        ++m_reads[o.value(QLatin1String("port")).toInt()];
    }
}

bool Case::setUp()
{
    const std::vector<int> &cpus = m_options.cpus;
    if (!m_sim.start(m_options.sim,
                     {QStringLiteral("--clock"), QStringLiteral("--beacon-to"),
                      QStringLiteral("127.0.0.1"), QStringLiteral("--beacon-interval"),
                      QStringLiteral("200"), QStringLiteral("--service"),
                      QString::number(m_result.serviceMs)},
                     cpus[0])
        || !m_host.start(m_options.host, {QStringLiteral("--json"), QStringLiteral("--clock")},
                         cpus[2]))
        return false;
    if (!waitUntil([this] { return m_listening; }, 5000)) {
        std::fprintf(stderr, "bench_pace: ev3-host does not listen\n");
        return false;
    }
    for (int i = 0; i < m_result.load->sensors; ++i)
        m_sim.send(QByteArray("sensor ") + QByteArray::number(allSensors[i].port) + ' '
                   + allSensors[i].simValue);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.debug=false"));
    QStringList arguments;
    if (!m_options.plugin.isEmpty())
        arguments << m_options.plugin;
    if (!m_module.start(m_options.module, arguments, cpus[1], environment)
        || !command(QStringLiteral("wait-module 10s"), 12000)
        || !command(QStringLiteral("create Ev3MotorControl as m")))
        return false;
    for (int i = 0; i < m_result.load->sensors; ++i) {
        const Sensor &sensor = allSensors[i];
        if (!command(QStringLiteral("create %1 as %2")
                         .arg(QLatin1String(sensor.className), QLatin1String(sensor.alias))))
            return false;
        m_componentIds.push_back(m_lastResult.value(QLatin1String("component")).toInt(-1));
        if (!command(
                QStringLiteral("set %1 port %2").arg(QLatin1String(sensor.alias)).arg(sensor.port))
            || !command(QStringLiteral("set %1 timeout %2")
                            .arg(QLatin1String(sensor.alias))
                            .arg(m_result.load->timeoutMs)))
            return false;
    }
    if (!waitUntil([this] { return m_unlocks > 0; }, 15000)) {
        std::fprintf(stderr, "bench_pace: the module did not connect to ev3-sim\n");
        return false;
    }
    return true;
}

Result Case::run()
{
    if (!setUp())
        return m_result;
    // The sensors poll for a while before the motor moves, as in any session.
    pause(m_options.warmUpMs);

    const std::vector<int> powers = powerStream(m_options.writes);
    std::vector<QString> lines;
    for (int power : powers)
        lines.push_back(QStringLiteral("set m inValue %1").arg(power));
    m_counting = true;
    const qint64 windowStart = monoMicros();
    QElapsedTimer clock;
    clock.start();
    for (size_t i = 0; i < lines.size(); ++i) {
        // On a fixed schedule, whatever the answers: a host does not wait.
        const qint64 due = qint64(i) * m_options.intervalMs;
        if (clock.elapsed() < due)
            pause(int(due - clock.elapsed()));
        m_host.send(lines[i].toUtf8());
    }
    const double windowS = double(monoMicros() - windowStart) / 1e6;
    m_counting = false;
    // The last writes get their cut-off too; stop early once all are in.
    waitUntil([&] { return m_executedAt.size() >= powers.size(); }, m_options.cutoffMs);

    for (size_t i = 0; i < powers.size(); ++i) {
        const auto written = m_writtenAt.find(lines[i]);
        const auto executed = m_executedAt.find(powers[i]);
        double ms = std::numeric_limits<double>::infinity();
        if (written != m_writtenAt.end() && executed != m_executedAt.end()
            && executed->second >= written->second)
            ms = double(executed->second - written->second) / 1000.0;
        if (ms > m_options.cutoffMs) {
            ms = std::numeric_limits<double>::infinity();
            ++m_result.notArrived;
        } else {
            m_result.arrivedMs.push_back(ms);
        }
        m_result.latencyMs.push_back(ms);
    }
    for (int i = 0; i < m_result.load->sensors; ++i) {
        m_result.simReadsPerS.push_back(double(m_reads[allSensors[i].port - 1]) / windowS);
        m_result.hostEventsPerS.push_back(double(m_events[i]) / windowS);
    }
    m_result.framesPerS = double(m_result.waiting.size()) / windowS;
    m_result.connections = m_unlocks;
    m_result.ok = true;
    return m_result;
}

QByteArray figure(double ms, int cutoffMs)
{
    if (std::isinf(ms))
        return "> " + QByteArray::number(cutoffMs);
    return QByteArray::number(ms, 'f', ms < 10 ? 2 : 0);
}

QByteArray rates(const std::vector<double> &perSensor)
{
    QByteArray text;
    for (double rate : perSensor) {
        if (!text.isEmpty())
            text += " / ";
        text += QByteArray::number(rate, 'f', 0);
    }
    return text;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    CommandLine commandLine(
        QStringLiteral("Motor-command latency and sensor rates through ev3-host, the module and "
                       "an ev3-sim that serves one frame at a time."));
    commandLine.addLoopOptions(CommandLine::ModuleProgram::Standalone);
    const QCommandLineOption services(QStringLiteral("services"),
                                      QStringLiteral("ev3-sim service times in ms (5,20)."),
                                      QStringLiteral("MS,..."), QStringLiteral("5,20"));
    const QCommandLineOption writes(QStringLiteral("writes"),
                                    QStringLiteral("Motor writes per case (100, at most 200)."),
                                    QStringLiteral("N"), QStringLiteral("100"));
    const QCommandLineOption interval(QStringLiteral("interval"),
                                      QStringLiteral("ms between motor writes (100)."),
                                      QStringLiteral("MS"), QStringLiteral("100"));
    const QCommandLineOption cutoff(QStringLiteral("cutoff"),
                                    QStringLiteral("ms after which a write counts as never "
                                                   "arrived (5000)."),
                                    QStringLiteral("MS"), QStringLiteral("5000"));
    const QCommandLineOption warmUp(QStringLiteral("warm-up"),
                                    QStringLiteral("ms the sensors poll before the first write "
                                                   "(1000)."),
                                    QStringLiteral("MS"), QStringLiteral("1000"));
    commandLine.addOptions({services, writes, interval, cutoff, warmUp});
    commandLine.process(app);

    Options options;
    static_cast<LoopPrograms &>(options) = commandLine.programs();
    options.services.clear();
    for (const QString &ms :
         commandLine.value(services).split(QLatin1Char(','), Qt::SkipEmptyParts))
        options.services.push_back(ms.toInt());
    options.writes = qBound(2, commandLine.number(writes), 200);
    options.intervalMs = commandLine.number(interval);
    options.cutoffMs = commandLine.number(cutoff);
    options.warmUpMs = commandLine.number(warmUp);

    std::vector<Result> results;
    for (const Load &load : loads) {
        for (int serviceMs : options.services) {
            std::fprintf(stderr, "bench_pace: service %d ms, %s\n", serviceMs, load.name);
            Case run(options, serviceMs, load);
            results.push_back(run.run());
        }
    }

    std::printf("\nmodule: %s; %d motor writes per case, one every %d ms; cut-off %d ms; "
                "sensors polled %d ms before the first write\n\n",
                qPrintable(QFileInfo(options.module).fileName()), options.writes,
                options.intervalMs, options.cutoffMs, options.warmUpMs);
    std::printf("| Service | Load | Motor latency median ms | p99 ms | max ms | Not arrived | "
                "Median of those arrived ms | Reads/s at ev3-sim | Events/s at ev3-host | "
                "Frames/s at ev3-sim | Frames queued at ev3-sim, median (max) | Connections |\n"
                "|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    bool allOk = true;
    for (const Result &r : results) {
        if (!r.ok) {
            std::printf("| %d ms | %s | (failed to set up) | | | | | | | | | |\n", r.serviceMs,
                        r.load->name);
            allOk = false;
            continue;
        }
        const QByteArray arrived = r.arrivedMs.empty()
            ? QByteArray("-")
            : figure(percentile(r.arrivedMs, 0.5), options.cutoffMs);
        std::printf(
            "| %d ms | %s | %s | %s | %s | %d of %zu | %s | %s | %s | %.0f | %.0f (%.0f) | %d |\n",
            r.serviceMs, r.load->name,
            figure(percentile(r.latencyMs, 0.5), options.cutoffMs).constData(),
            figure(percentile(r.latencyMs, 0.99), options.cutoffMs).constData(),
            figure(percentile(r.latencyMs, 1.0), options.cutoffMs).constData(), r.notArrived,
            r.latencyMs.size(), arrived.constData(), rates(r.simReadsPerS).constData(),
            rates(r.hostEventsPerS).constData(), r.framesPerS,
            r.waiting.empty() ? 0.0 : percentile(r.waiting, 0.5),
            r.waiting.empty() ? 0.0 : percentile(r.waiting, 1.0), r.connections);
    }
    std::printf("\nReads and events per second per sensor: distance / colour / button / click "
                "counter.\n");
    return allOk ? 0 : 1;
}
