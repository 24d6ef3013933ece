// A beacon storm against a module that drives a brick: valid EV3 beacons
// from --serials (1000) made-up bricks, sent to UDP 3015 at each --rates
// rate (0 for none, "max" for as fast as a thread can send), while ev3-host
// has a distance sensor polling every 10 ms and the bench gives the brick a
// new distance every 50 ms. Then the same module is told to take a brick
// that is not there (its `brick` written with an absent serial), and the
// storm comes again while it searches.
//
// Figures per rate, medians over --rounds, for the module of this tree and,
// with --compare, another build's module (ev3-sim and ev3-host are this
// tree's for both; the two modules alternate, round by round, each in fresh
// processes):
//   - the module's CPU share (utime + stime from /proc/<pid>/stat);
//   - the datagrams the kernel delivered to the port and those it dropped
//     because the socket was full (the namespace's Udp InDatagrams and
//     RcvbufErrors, /proc/net/snmp);
//   - the module's CPU per datagram delivered, over its CPU with no storm:
//     what parsing a beacon and updating the list of bricks costs, with all
//     that follows from it in the module;
//   - the distances set at the brick that reached the host as events;
//   - the lines the module logged (its standard error) and its resident
//     size at the end of the phase.
//
// It binds the fixed ports, so run it in a private network:
//   tests/netns-run build/bench/bench_beacons [--compare OTHER/module/ev3-module]
//       [--rounds 3] [--seconds 5] [--rates 0,100,1000,10000,100000,max]

#include "benchprograms.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>

using namespace bench;

namespace {

const QString BrickSerial = QStringLiteral("0016535D7E2D");
const QString AbsentSerial = QStringLiteral("001600000001");
constexpr int MaxRate = -1;

struct Options
{
    QString sim, host;
    QStringList modules;
    int rounds = 3;
    int phaseMs = 5000;
    std::vector<int> rates{0, 100, 1000, 10000, 100000, MaxRate};
    int serials = 1000;
};

QString rateName(int rate)
{
    return rate == MaxRate ? QStringLiteral("max") : QString::number(rate);
}

// The namespace's UDP counters: datagrams delivered, and dropped for a
// full socket.
struct UdpCounters
{
    qint64 delivered = 0;
    qint64 dropped = 0;
};

UdpCounters udpCounters()
{
    UdpCounters counters;
    QFile snmp(QStringLiteral("/proc/net/snmp"));
    if (!snmp.open(QIODevice::ReadOnly))
        return counters;
    QList<QByteArray> names;
    for (const QByteArray &line : snmp.readAll().split('\n')) {
        if (!line.startsWith("Udp: "))
            continue;
        const QList<QByteArray> fields = line.mid(5).split(' ');
        if (names.isEmpty()) {
            names = fields;
            continue;
        }
        for (int i = 0; i < fields.size() && i < names.size(); ++i) {
            if (names.at(i) == "InDatagrams")
                counters.delivered = fields.at(i).toLongLong();
            else if (names.at(i) == "RcvbufErrors")
                counters.dropped = fields.at(i).toLongLong();
        }
        break;
    }
    return counters;
}

// Sends beacons of many bricks to 127.0.0.1:3015 on a thread of its own,
// at a rate, until stopped.
class Storm
{
public:
    Storm(int rate, int serials)
    {
        for (int i = 0; i < serials; ++i)
            m_beacons.push_back(
                QStringLiteral("Serial-Number: 0016AA%1\r\nPort: 5555\r\nName: "
                               "Storm%2\r\nProtocol: EV3\r\n")
                    .arg(QStringLiteral("%1").arg(i, 6, 16, QLatin1Char('0')).toUpper())
                    .arg(i)
                    .toLatin1());
        if (rate == 0)
            return;
        m_thread = std::thread([this, rate] { run(rate); });
    }
    ~Storm()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    qint64 sent() const { return m_sent; }

private:
    void run(int rate)
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(3015);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const qint64 start = monoMicros();
        qint64 i = 0;
        while (!m_stop) {
            if (rate != MaxRate) {
                // On schedule: the i-th datagram is due at i / rate seconds.
                const qint64 due = start + i * 1000000 / rate;
                const qint64 now = monoMicros();
                if (due > now) {
                    std::this_thread::sleep_for(
                        std::chrono::microseconds(qMin<qint64>(due - now, 2000)));
                    continue;
                }
            }
            const QByteArray &beacon = m_beacons[size_t(i % qint64(m_beacons.size()))];
            if (::sendto(fd, beacon.constData(), size_t(beacon.size()), 0,
                         reinterpret_cast<const sockaddr *>(&to), sizeof to)
                > 0)
                ++m_sent;
            ++i;
        }
        ::close(fd);
    }

    std::vector<QByteArray> m_beacons;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_sent{0};
};

struct Phase
{
    QString name;
    double cpuShare = 0; // of one CPU
    qint64 sent = 0;
    qint64 delivered = 0;
    qint64 dropped = 0;
    int valuesSet = 0;
    int valuesReached = 0;
    qint64 logLines = 0;
    qint64 rssKiB = 0;
    double cpuSeconds = 0;
    double seconds = 0;
};

// One module program, started afresh with a brick and a host, through every
// phase.
class Case
{
public:
    Case(const Options &options, const QString &module)
        : m_options(options)
        , m_moduleProgram(module)
        , m_sim(QStringLiteral("ev3-sim"))
        , m_host(QStringLiteral("ev3-host"))
    {
        m_sim.onJson = [this](const QJsonObject &o) {
            if (o.value(QLatin1String("event")) == QLatin1String("unlock")
                && o.value(QLatin1String("result")) == QLatin1String("accepted"))
                ++m_unlocks;
        };
        m_host.onJson = [this](const QJsonObject &o) {
            hostLine(o);
        };
    }

    bool run(std::vector<Phase> *phases)
    {
        if (!setUp())
            return false;
        pause(1000);
        for (const int rate : m_options.rates)
            phases->push_back(phase(QStringLiteral("connected, %1/s").arg(rateName(rate)), rate));
        // Told to take a brick that is not there: it drops its own and
        // searches, hearing every beacon of the storm.
        if (!command(QStringLiteral("set module brick %1").arg(AbsentSerial)))
            return false;
        pause(1500);
        for (const int rate : {0, 1000, MaxRate})
            phases->push_back(phase(QStringLiteral("searching, %1/s").arg(rateName(rate)), rate));
        m_module.stop(3000);
        return true;
    }

private:
    bool setUp()
    {
        if (!m_sim.start(m_options.sim,
                         {QStringLiteral("--serial"), BrickSerial, QStringLiteral("--beacon-to"),
                          QStringLiteral("127.0.0.1"), QStringLiteral("--beacon-interval"),
                          QStringLiteral("1000")},
                         -1)
            || !m_host.start(m_options.host, {QStringLiteral("--json")}, -1))
            return false;
        if (!waitUntil([this] { return m_listening; }, 5000)) {
            std::fprintf(stderr, "bench_beacons: ev3-host does not listen\n");
            return false;
        }
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.path());
        m_module.setEnvironment(environment);
        m_module.process().setProcessChannelMode(QProcess::SeparateChannels);
        m_module.process().setStandardErrorFile(m_dir.filePath(QStringLiteral("module.log")));
        if (!m_module.start(m_moduleProgram, QStringList())) {
            std::fprintf(stderr, "bench_beacons: cannot start %s\n", qPrintable(m_moduleProgram));
            return false;
        }
        if (!command(QStringLiteral("wait-module 10s"), 12000)
            || !command(QStringLiteral("create Ev3DistanceSensor as s"))
            || !command(QStringLiteral("set s port 1"))
            || !command(QStringLiteral("set s timeout 10")))
            return false;
        if (!waitUntil([this] { return m_unlocks > 0; }, 15000)) {
            std::fprintf(stderr, "bench_beacons: the module did not connect to ev3-sim\n");
            return false;
        }
        return true;
    }

    void hostLine(const QJsonObject &o)
    {
        const QString type = o.value(QLatin1String("type")).toString();
        if (type == QLatin1String("listening")) {
            m_listening = true;
        } else if (type == QLatin1String("result") && m_waiting) {
            m_waiting = false;
            m_lastOk = o.value(QLatin1String("ok")).toBool();
            if (!m_lastOk)
                std::fprintf(stderr, "bench_beacons: %s: %s\n",
                             qPrintable(o.value(QLatin1String("command")).toString()),
                             qPrintable(o.value(QLatin1String("error")).toString()));
        } else if (type == QLatin1String("event")
                   && o.value(QLatin1String("object")) == QLatin1String("distance")) {
            const int value = int(o.value(QLatin1String("value")).toDouble());
            if (m_set.count(value))
                m_reached.insert(value);
        }
    }

    bool command(const QString &line, int timeoutMs = 5000)
    {
        m_waiting = true;
        m_host.send(line.toUtf8());
        return waitUntil([this] { return !m_waiting; }, timeoutMs) && m_lastOk;
    }

    qint64 logLines() const
    {
        QFile log(m_dir.filePath(QStringLiteral("module.log")));
        if (!log.open(QIODevice::ReadOnly))
            return 0;
        return log.readAll().count('\n');
    }

    Phase phase(const QString &name, int rate)
    {
        Phase p;
        p.name = name;
        m_set.clear();
        m_reached.clear();
        const qint64 pid = m_module.processId();
        const ProcFigures before = procFigures(pid);
        const UdpCounters udpBefore = udpCounters();
        const qint64 linesBefore = logLines();
        const qint64 start = monoMicros();
        {
            Storm storm(rate, m_options.serials);
            // A new distance every 50 ms, each one of its own.
            for (qint64 t = 0; t < m_options.phaseMs; t += 50) {
                const int value = 100 + m_nextValue++ % 30000;
                m_set.insert(value);
                m_sim.send(QByteArray("sensor 1 ") + QByteArray::number(value) + " ultrasonic");
                pause(50);
            }
            p.sent = storm.sent();
        }
        // The last distances get a moment to arrive.
        pause(300);
        const qint64 end = monoMicros();
        const ProcFigures after = procFigures(pid);
        const UdpCounters udpAfter = udpCounters();
        p.seconds = double(end - start) / 1e6;
        p.cpuSeconds = double(after.cpuTicks - before.cpuTicks) / double(sysconf(_SC_CLK_TCK));
        p.cpuShare = p.cpuSeconds / p.seconds;
        p.delivered = udpAfter.delivered - udpBefore.delivered;
        p.dropped = udpAfter.dropped - udpBefore.dropped;
        p.valuesSet = int(m_set.size());
        p.valuesReached = int(m_reached.size());
        p.logLines = logLines() - linesBefore;
        p.rssKiB = after.rssKiB;
        return p;
    }

    const Options &m_options;
    QString m_moduleProgram;
    QTemporaryDir m_dir;
    Program m_sim;
    Program m_host;
    JsonLineProcess m_module;
    bool m_listening = false;
    bool m_waiting = false;
    bool m_lastOk = false;
    int m_unlocks = 0;
    int m_nextValue = 0;
    std::set<int> m_set;
    std::set<int> m_reached;
};

double median(std::vector<double> values)
{
    return percentile(std::move(values), 0.5);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    CommandLine commandLine(QStringLiteral("A beacon storm against a module that drives a brick."));
    commandLine.addLoopOptions(CommandLine::ModuleProgram::Standalone);
    const QCommandLineOption compare(QStringLiteral("compare"),
                                     QStringLiteral("Another build's module, run alternately."),
                                     QStringLiteral("PATH"));
    const QCommandLineOption rounds(QStringLiteral("rounds"), QStringLiteral("Rounds (3)."),
                                    QStringLiteral("N"), QStringLiteral("3"));
    const QCommandLineOption seconds(QStringLiteral("seconds"),
                                     QStringLiteral("Seconds per phase (5)."), QStringLiteral("N"),
                                     QStringLiteral("5"));
    const QCommandLineOption rates(
        QStringLiteral("rates"), QStringLiteral("Beacons per second, or max."),
        QStringLiteral("LIST"), QStringLiteral("0,100,1000,10000,100000,max"));
    const QCommandLineOption serials(QStringLiteral("serials"),
                                     QStringLiteral("Bricks the storm makes up (1000)."),
                                     QStringLiteral("N"), QStringLiteral("1000"));
    commandLine.addOptions({compare, rounds, seconds, rates, serials});
    commandLine.process(app);

    Options options;
    options.sim = commandLine.programs().sim;
    options.host = commandLine.programs().host;
    options.modules << commandLine.programs().module;
    if (commandLine.isSet(compare))
        options.modules.prepend(commandLine.value(compare));
    options.rounds = qMax(1, commandLine.number(rounds));
    options.phaseMs = qMax(1, commandLine.number(seconds)) * 1000;
    options.serials = qMax(1, commandLine.number(serials));
    options.rates.clear();
    for (const QString &rate : commandLine.value(rates).split(QLatin1Char(','))) {
        if (rate == QLatin1String("max"))
            options.rates.push_back(MaxRate);
        else
            options.rates.push_back(rate.toInt());
    }

    // [module][phase] -> figures of each round
    std::vector<std::vector<std::vector<Phase>>> results(size_t(options.modules.size()));
    for (int round = 0; round < options.rounds; ++round) {
        for (int m = 0; m < options.modules.size(); ++m) {
            std::vector<Phase> phases;
            Case run(options, options.modules.at(m));
            if (!run.run(&phases)) {
                std::fprintf(stderr, "bench_beacons: round %d of %s failed\n", round + 1,
                             qPrintable(options.modules.at(m)));
                return 1;
            }
            auto &byPhase = results[size_t(m)];
            byPhase.resize(phases.size());
            for (size_t i = 0; i < phases.size(); ++i)
                byPhase[i].push_back(phases[i]);
        }
    }

    std::printf("bench_beacons: medians of %d rounds, %d s a phase, beacons of %d bricks\n",
                options.rounds, options.phaseMs / 1000, options.serials);
    for (int m = 0; m < options.modules.size(); ++m) {
        std::printf("\nmodule %s\n",
                    qPrintable(QFileInfo(options.modules.at(m)).absoluteFilePath()));
        std::printf("%-22s %10s %10s %9s %7s %11s %11s %9s %9s\n", "phase", "sent/s", "delivered/s",
                    "dropped/s", "CPU %", "us/datagram", "distances", "log/s", "RSS MiB");
        const auto &byPhase = results[size_t(m)];
        // The CPU with no storm, of the same state (connected or searching).
        double quietConnected = 0, quietSearching = 0;
        for (const auto &rounds : byPhase) {
            std::vector<double> cpu;
            for (const Phase &p : rounds)
                cpu.push_back(p.cpuSeconds / p.seconds);
            if (rounds.front().name == QLatin1String("connected, 0/s"))
                quietConnected = median(cpu);
            if (rounds.front().name == QLatin1String("searching, 0/s"))
                quietSearching = median(cpu);
        }
        for (const auto &rounds : byPhase) {
            std::vector<double> sent, delivered, dropped, cpu, perDatagram, reached, set, log, rss;
            const bool searching = rounds.front().name.startsWith(QLatin1String("searching"));
            const double quiet = searching ? quietSearching : quietConnected;
            for (const Phase &p : rounds) {
                sent.push_back(double(p.sent) / p.seconds);
                delivered.push_back(double(p.delivered) / p.seconds);
                dropped.push_back(double(p.dropped) / p.seconds);
                cpu.push_back(100.0 * p.cpuShare);
                if (p.delivered > 100)
                    perDatagram.push_back((p.cpuShare - quiet) * p.seconds / double(p.delivered)
                                          * 1e6);
                reached.push_back(p.valuesReached);
                set.push_back(p.valuesSet);
                log.push_back(double(p.logLines) / p.seconds);
                rss.push_back(double(p.rssKiB) / 1024.0);
            }
            const QByteArray cost = perDatagram.empty()
                ? QByteArray("-")
                : QByteArray::number(qMax(0.0, median(perDatagram)), 'f', 1);
            const QByteArray distances = QByteArray::number(median(reached), 'f', 0) + " of "
                + QByteArray::number(median(set), 'f', 0);
            std::printf("%-22s %10.0f %10.0f %9.0f %7.1f %11s %11s %9.0f %9.1f\n",
                        qPrintable(rounds.front().name), median(sent), median(delivered),
                        median(dropped), median(cpu), cost.constData(), distances.constData(),
                        median(log), median(rss));
        }
    }
    return 0;
}
