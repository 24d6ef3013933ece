// A WiFi blip against a hung brick: what the link's silence watchdog makes of
// each. The brick link (Ev3, in this process) drives ev3-sim, which serves one
// frame at a time (--service), on an address of a virtual LAN made in this
// private network namespace (tests/support/privatelan.h: the brick on
// 10.42.0.1, beaconing to 10.42.0.255). Both ends live in the one namespace,
// so the kernel carries the packets over loopback, and TCP's timers are those
// of a fast LAN: a retransmission timeout (RTO) of about 200 ms. --rto-min
// raises it on the brick's route, as a slower or jittery WiFi path does.
//
//   blackhole B   nftables drops every packet to and from the brick, TCP and
//                 UDP, for B seconds, then lets them pass again. Does the link
//                 stay Connected, how long after the blackhole ends until a
//                 reading comes again (TCP's resend decides it), how long the
//                 readings stopped, when the link marked them stale. The RTO
//                 of both sockets, as `ss` reads it just before, is shown
//                 beside.
//   hung brick    ev3-sim stalls with its connection open (TCP answers, the
//                 brick does not). How long until the link drops it? Once
//                 with a sensor reading, once with only motor commands (the
//                 link's own battery read finds the silence then).
//
// While it runs, one sensor read is asked every --poll ms whenever none is
// waiting, as a distance sensor at that timeout does, and a motor power is set
// every 100 ms. Cases are interleaved in rounds so that they share the
// machine's moods; each figure is the median and the range over --runs. Each
// run is also written to standard error as it ends. EV3_BENCH_SIM_LOG names a
// file for ev3-sim's events; EV3_BENCH_LOG_ALL=1 lets the link's whole log
// through (its categories chosen with QT_LOGGING_RULES). A link that does not
// connect fails the bench with the state of its sockets, the firewall and the
// LAN; EV3_BENCH_STUCK_WAIT=1 keeps the bench running then, for a debugger.
//
// It binds the brick's fixed ports and changes the firewall, so it runs only
// in a private network namespace (scripts/bench-blackhole does that):
//   tests/netns-run build/bench/bench_blackhole [--runs 5] [--blackholes 1,2,2.5,3,3.5]
//       [--service 5:1] [--poll 10] [--rto-min MS]

#include "benchsetup.h"
#include "childprocess.h"
#include "ev3.h"
#include "ev3discovery.h"
#include "privatelan.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMetaEnum>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>
#include <QUdpSocket>
#include <QtEndian>

#include <algorithm>
#include <cstdio>

namespace {

const QString BrickAddress = QStringLiteral("10.42.0.1");
const QString ModuleAddress = QStringLiteral("10.42.0.200");
constexpr quint16 SensorCounter = 7;

struct Case
{
    QString name;
    int blackholeMs = 0; // 0: the hung brick
    bool reads = true;
};

struct Outcome
{
    bool kept = false; // never left Connected
    qint64 actualMs = -1; // the blackhole as it was: rules in to rules out
    qint64 valuesAfterEndMs = -1; // blackhole's end to the next reading
    qint64 gapMs = -1; // last reading before to the first one after
    qint64 droppedAfterMs = -1; // start to Disconnected
    qint64 staleAfterMs = -1; // start to the link marking values stale
    int rtoModule = -1, rtoBrick = -1; // ms, just before
};

QString runTool(const QString &program, const QStringList &arguments, const QByteArray &input,
                bool *ok)
{
    QProcess process;
    process.start(program, arguments);
    *ok = process.waitForStarted(5000);
    if (!*ok)
        return process.errorString();
    process.write(input);
    process.closeWriteChannel();
    *ok = process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
    return QString::fromLocal8Bit(*ok ? process.readAllStandardOutput()
                                      : process.readAllStandardError());
}

QString nft;

bool blackholeOn()
{
    const QByteArray rules = QStringLiteral("table inet ev3blackhole {\n"
                                            "  chain input {\n"
                                            "    type filter hook input priority 0;\n"
                                            "    ip saddr %1 drop\n"
                                            "    ip daddr %1 drop\n"
                                            "  }\n"
                                            "  chain output {\n"
                                            "    type filter hook output priority 0;\n"
                                            "    ip saddr %1 drop\n"
                                            "    ip daddr %1 drop\n"
                                            "  }\n"
                                            "}\n")
                                 .arg(BrickAddress)
                                 .toLatin1();
    bool ok = false;
    const QString error = runTool(nft, {QStringLiteral("-f"), QStringLiteral("-")}, rules, &ok);
    if (!ok)
        std::fprintf(stderr, "bench_blackhole: nft: %s\n", qPrintable(error.trimmed()));
    return ok;
}

bool blackholeOff()
{
    bool ok = false;
    runTool(nft, {QStringLiteral("-f"), QStringLiteral("-")}, "delete table inet ev3blackhole\n",
            &ok);
    return ok;
}

// The retransmission timeouts of the module's socket and the brick's, in ms.
void readRto(Outcome &outcome)
{
    bool ok = false;
    const QString text
        = runTool(QStringLiteral("ss"),
                  {QStringLiteral("-tinH"), QStringLiteral("state"), QStringLiteral("established")},
                  QByteArray(), &ok);
    if (!ok)
        return;
    // Each socket: an address line, then its details on the next.
    const QStringList lines = text.split(QLatin1Char('\n'));
    static const QRegularExpression rto(QStringLiteral("\\brto:(\\d+)"));
    for (int i = 0; i + 1 < lines.size(); ++i) {
        const QStringList fields = lines.at(i).simplified().split(QLatin1Char(' '));
        if (fields.size() < 4)
            continue;
        const QRegularExpressionMatch m = rto.match(lines.at(i + 1));
        if (!m.hasMatch())
            continue;
        const int value = m.captured(1).toInt();
        if (fields.at(2).endsWith(QLatin1String(":5555")))
            outcome.rtoBrick = value;
        else if (fields.at(3).endsWith(QLatin1String(":5555")))
            outcome.rtoModule = value;
    }
}

double median(QVector<qint64> values)
{
    if (values.isEmpty())
        return -1;
    std::sort(values.begin(), values.end());
    const int n = values.size();
    return n % 2 ? double(values.at(n / 2)) : (values.at(n / 2 - 1) + values.at(n / 2)) / 2.0;
}

QString figure(const QVector<qint64> &values)
{
    if (values.isEmpty())
        return QStringLiteral("-");
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return QStringLiteral("%1 (%2-%3)").arg(median(values), 0, 'f', 0).arg(*low).arg(*high);
}

class Bench : public QObject
{
public:
    // A new connection, or a case kept, waits this long before the next
    // case. A precise timer: a coarse one, as QTimer takes for 2 s and more,
    // may come up to 5 % early.
    static constexpr int SettleMs = 2000;

    Bench(const QString &sim, const QString &service, int poll, QVector<Case> cases, int runs)
        : m_simProgram(sim)
        , m_service(service)
        , m_cases(std::move(cases))
        , m_runs(runs)
    {
        m_results.resize(m_cases.size());
        m_clock.start();
        m_read = QByteArray::fromHex("0d000000000400991d000000000160");
        qToLittleEndian<quint16>(SensorCounter, m_read.data() + 2);
        m_motor = QByteArray::fromHex("a4000181 00");

        m_poll.setInterval(poll);
        m_poll.setTimerType(Qt::PreciseTimer);
        connect(&m_poll, &QTimer::timeout, this, [this] {
            if (m_reads && m_link.connectionState() == Ev3::Connected
                && !m_link.awaitsReply(SensorCounter))
                m_link.queueRead(m_read);
        });
        m_motorTimer.setInterval(100);
        connect(&m_motorTimer, &QTimer::timeout, this, [this] {
            m_motor[4] = char(m_motorPower++ % 100);
            m_link.sendCommand(m_motor, true);
        });
        connect(&m_link, &Ev3::readyRead, this, [this](ushort id) {
            if (id == SensorCounter)
                reading();
        });
        connect(&m_link, &Ev3::staleChanged, this, [this] {
            if (m_trial && m_link.isStale() && m_outcome.staleAfterMs < 0)
                m_outcome.staleAfterMs = m_clock.elapsed() - m_start;
        });
        connect(&m_link, &Ev3::connectionStateChanged, this, [this] { stateChanged(); });
    }

    bool start()
    {
        m_sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_sim.setStandardOutputFile(
            qEnvironmentVariable("EV3_BENCH_SIM_LOG", QProcess::nullDevice()));
        m_sim.start(m_simProgram,
                    {QStringLiteral("--listen"), BrickAddress, QStringLiteral("--beacon-to"),
                     QStringLiteral("10.42.0.255"), QStringLiteral("--beacon-interval"),
                     QStringLiteral("500"), QStringLiteral("--service"), m_service,
                     QStringLiteral("--events"), QStringLiteral("summary")});
        if (!m_sim.waitForStarted(5000)) {
            std::fprintf(stderr, "bench_blackhole: cannot start ev3-sim: %s\n",
                         qPrintable(m_sim.errorString()));
            return false;
        }
        m_sim.write("sensor 1 42 ultrasonic\n");
        m_poll.start();
        m_motorTimer.start();
        search();
        return true;
    }

    void stop()
    {
        m_sim.write("quit\n");
        m_sim.waitForFinished(3000);
    }

    void print() const
    {
        std::printf("ev3-sim --service %s, a sensor read every %d ms when none waits, a motor "
                    "power every 100 ms; %d runs a case; the link drops after %d ms unanswered; "
                    "times in ms, median (min-max)\n\n",
                    qPrintable(m_service), m_poll.interval(), m_runs, Ev3::DropAfter);
        std::printf("%-28s %-6s %-16s %-18s %-18s %-16s %-16s %-10s\n", "case", "kept",
                    "blackhole as run", "values after end", "gap in values", "stale after",
                    "dropped after", "RTO mod/brick");
        for (int c = 0; c < m_cases.size(); ++c) {
            const QVector<Outcome> &runs = m_results.at(c);
            QVector<qint64> actual, after, gap, dropped, stale, rtoModule, rtoBrick;
            int kept = 0;
            for (const Outcome &o : runs) {
                kept += o.kept;
                if (o.actualMs >= 0)
                    actual << o.actualMs;
                if (o.kept && o.valuesAfterEndMs >= 0)
                    after << o.valuesAfterEndMs;
                if (o.kept && o.gapMs >= 0)
                    gap << o.gapMs;
                if (o.droppedAfterMs >= 0)
                    dropped << o.droppedAfterMs;
                if (o.staleAfterMs >= 0)
                    stale << o.staleAfterMs;
                if (o.rtoModule >= 0)
                    rtoModule << o.rtoModule;
                if (o.rtoBrick >= 0)
                    rtoBrick << o.rtoBrick;
            }
            const QString rto = QStringLiteral("%1/%2")
                                    .arg(median(rtoModule), 0, 'f', 0)
                                    .arg(median(rtoBrick), 0, 'f', 0);
            std::printf(
                "%-28s %-6s %-16s %-18s %-18s %-16s %-16s %-10s\n", qPrintable(m_cases.at(c).name),
                qPrintable(QStringLiteral("%1/%2").arg(kept).arg(runs.size())),
                qPrintable(figure(actual)), qPrintable(figure(after)), qPrintable(figure(gap)),
                qPrintable(figure(stale)), qPrintable(figure(dropped)), qPrintable(rto));
        }
    }

private:
    void reading()
    {
        const qint64 now = m_clock.elapsed();
        if (m_trial && m_end >= 0 && m_outcome.valuesAfterEndMs < 0) {
            m_outcome.valuesAfterEndMs = now - m_end;
            m_outcome.gapMs = now - m_lastReading;
            finishTrial(true);
        }
        if (!m_trial || m_end < 0)
            m_lastReading = now;
    }

    void stateChanged()
    {
        const qint64 now = m_clock.elapsed();
        switch (m_link.connectionState()) {
        case Ev3::Connected:
            m_connectedAt = now;
            // Let TCP's timers settle on the new connection before the next case.
            QTimer::singleShot(SettleMs, Qt::PreciseTimer, this, [this] { nextTrial(); });
            break;
        case Ev3::Disconnected:
            if (m_trial && m_outcome.droppedAfterMs < 0) {
                m_outcome.droppedAfterMs = now - m_start;
                m_outcome.kept = false;
                if (m_cases.at(m_caseIndex).blackholeMs == 0)
                    m_sim.write("resume\n");
                // A blackhole's end still comes on its timer; the trial ends
                // with the drop either way.
                finishTrial(false);
            }
            // As the module does: search again a second later.
            QTimer::singleShot(1000, this, [this] { search(); });
            break;
        default:
            break;
        }
    }

    // The brick beacons every 500 ms. A blackhole longer than the link's
    // DropAfter drops the connection while nothing gets through, so the brick
    // keeps it and turns the next one away as busy, and the link passes over
    // a busy brick for BusySkip. Not Connected 10 s after that is a fault of
    // the setup, not a figure.
    static constexpr int ConnectDeadlineMs = Ev3Discovery::BusySkip + 10000;

    void search()
    {
        m_link.searchAndConnect();
        QTimer::singleShot(ConnectDeadlineMs, this, [this, searches = ++m_searches] {
            if (searches != m_searches || m_link.connectionState() == Ev3::Connected)
                return;
            std::fprintf(
                stderr, "bench_blackhole: no connection to ev3-sim in %d s (the link is %s): %s\n",
                ConnectDeadlineMs / 1000,
                QMetaEnum::fromType<Ev3::ConnectionState>().valueToKey(m_link.connectionState()),
                qPrintable(m_link.troubleText()));
            dumpState();
            // EV3_BENCH_STUCK_WAIT holds the stuck bench for a debugger.
            if (qEnvironmentVariableIsSet("EV3_BENCH_STUCK_WAIT")) {
                std::fprintf(stderr, "bench_blackhole: pid %lld waits\n",
                             QCoreApplication::applicationPid());
                return;
            }
            QCoreApplication::exit(1);
        });
    }

    // What the link's discovery, the sockets, the firewall and the LAN look
    // like, for a bench that cannot connect.
    void dumpState()
    {
        Ev3Discovery *discovery = m_link.discovery();
        const auto *socket = discovery->findChild<QUdpSocket *>();
        std::fprintf(
            stderr,
            "bench_blackhole: discovery listening %d, searching %d, hint \"%s\"; its "
            "socket's state %d, error %d \"%s\", a datagram pending %d; bricks heard "
            "%d\n",
            discovery->isListening(), discovery->isSearching(), qPrintable(discovery->hint()),
            socket ? int(socket->state()) : -1, socket ? int(socket->error()) : -1,
            socket ? qPrintable(socket->errorString()) : "",
            socket ? int(socket->hasPendingDatagrams()) : -1, int(discovery->heardBricks().size()));
        for (const QStringList &command :
             {QStringList{QStringLiteral("ss"), QStringLiteral("-uanpe")},
              QStringList{QStringLiteral("ss"), QStringLiteral("-tanpe")},
              QStringList{nft, QStringLiteral("list"), QStringLiteral("ruleset")},
              QStringList{QStringLiteral("ip"), QStringLiteral("addr")}}) {
            bool ok = false;
            const QString out = runTool(command.first(), command.mid(1), QByteArray(), &ok);
            std::fprintf(stderr, "--- %s\n%s\n", qPrintable(command.join(QLatin1Char(' '))),
                         qPrintable(out));
        }
        std::fflush(stderr);
    }

    void nextTrial()
    {
        if (m_trial || m_link.connectionState() != Ev3::Connected)
            return;
        // Connected again since this was armed: the rest of the settling
        // time first. Only the Connected that comes next arms it again, so
        // returning here would leave the link connected and the bench idle.
        const qint64 settled = m_clock.elapsed() - m_connectedAt;
        if (settled < SettleMs) {
            QTimer::singleShot(int(SettleMs - settled), Qt::PreciseTimer, this,
                               [this] { nextTrial(); });
            return;
        }
        if (m_done >= m_cases.size() * m_runs) {
            QCoreApplication::quit();
            return;
        }
        m_caseIndex = m_done % m_cases.size();
        const Case &c = m_cases.at(m_caseIndex);
        m_reads = c.reads;
        m_trial = true;
        m_outcome = Outcome();
        m_end = -1;
        // Without reads, the one still waiting is let finish first.
        if (c.reads)
            begin();
        else
            QTimer::singleShot(1000, this, [this, serial = m_serial] {
                if (serial == m_serial)
                    begin();
            });
    }

    void begin()
    {
        const Case &c = m_cases.at(m_caseIndex);
        readRto(m_outcome);
        const int serial = m_serial;
        if (c.blackholeMs > 0) {
            if (!blackholeOn()) {
                QCoreApplication::exit(1);
                return;
            }
            m_start = m_clock.elapsed();
            QTimer::singleShot(c.blackholeMs, Qt::PreciseTimer, this, [this, serial] {
                if (!blackholeOff())
                    QCoreApplication::exit(1);
                if (serial != m_serial)
                    return;
                m_end = m_clock.elapsed();
                m_outcome.actualMs = m_end - m_start;
            });
        } else {
            m_sim.write("stall\n");
            m_start = m_clock.elapsed();
        }
        // Nothing in 15 s: a fault of the bench, not a figure.
        QTimer::singleShot(15000, this, [this, serial] {
            if (m_trial && serial == m_serial) {
                std::fprintf(stderr, "bench_blackhole: %s: nothing happened in 15 s\n",
                             qPrintable(m_cases.at(m_caseIndex).name));
                QCoreApplication::exit(1);
            }
        });
    }

    void finishTrial(bool kept)
    {
        m_trial = false;
        ++m_serial;
        m_outcome.kept = kept;
        if (m_outcome.actualMs < 0 && m_end >= 0)
            m_outcome.actualMs = m_end - m_start;
        const Case &c = m_cases.at(m_caseIndex);
        std::fprintf(stderr,
                     "%s: %s, values after end %lld, gap %lld, stale after %lld, dropped after "
                     "%lld, rto %d/%d\n",
                     qPrintable(c.name), kept ? "kept" : "dropped",
                     qint64(m_outcome.valuesAfterEndMs), qint64(m_outcome.gapMs),
                     qint64(m_outcome.staleAfterMs), qint64(m_outcome.droppedAfterMs),
                     m_outcome.rtoModule, m_outcome.rtoBrick);
        m_results[m_caseIndex].append(m_outcome);
        ++m_done;
        m_reads = true;
        if (kept)
            QTimer::singleShot(SettleMs, Qt::PreciseTimer, this, [this] { nextTrial(); });
        // A drop: the next trial follows the next Connected.
    }

    QString m_simProgram, m_service;
    QVector<Case> m_cases;
    int m_runs;
    QVector<QVector<Outcome>> m_results;
    ChildProcess m_sim;
    Ev3 m_link;
    QElapsedTimer m_clock;
    QTimer m_poll, m_motorTimer;
    QByteArray m_read, m_motor;
    int m_motorPower = 0;
    bool m_reads = true;
    bool m_trial = false;
    int m_serial = 0; // of the trial, so a late timer of an earlier one does nothing
    int m_searches = 0;
    int m_caseIndex = 0;
    int m_done = 0;
    qint64 m_start = -1, m_end = -1, m_lastReading = -1, m_connectedAt = -1;
    Outcome m_outcome;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    bench::keepLog(bench::Log::Warnings);
    if (qEnvironmentVariableIsSet("EV3_BENCH_LOG_ALL"))
        qInstallMessageHandler(nullptr);

    bench::CommandLine parser(
        QStringLiteral("A WiFi blip against a hung brick: the link's silence watchdog against "
                       "ev3-sim on a virtual LAN (run it in a private network namespace)."));
    const QString tree = QCoreApplication::applicationDirPath() + QStringLiteral("/..");
    const QCommandLineOption simOption(QStringLiteral("sim"), QStringLiteral("ev3-sim to run."),
                                       QStringLiteral("PATH"),
                                       tree + QStringLiteral("/sim/ev3-sim"));
    const QCommandLineOption runsOption(QStringLiteral("runs"),
                                        QStringLiteral("Runs of each case."), QStringLiteral("N"),
                                        QStringLiteral("5"));
    const QCommandLineOption blackholesOption(
        QStringLiteral("blackholes"), QStringLiteral("Blackholes to make, in seconds."),
        QStringLiteral("S,S,..."), QStringLiteral("1,2,2.5,3,3.5"));
    const QCommandLineOption serviceOption(QStringLiteral("service"),
                                           QStringLiteral("ev3-sim's --service."),
                                           QStringLiteral("MS[:JITTER]"), QStringLiteral("5:1"));
    const QCommandLineOption pollOption(QStringLiteral("poll"),
                                        QStringLiteral("The sensor's timeout in ms."),
                                        QStringLiteral("MS"), QStringLiteral("10"));
    const QCommandLineOption rtoOption(
        QStringLiteral("rto-min"),
        QStringLiteral("TCP's least retransmission timeout on the path to the brick, in ms, as a "
                       "slower WiFi's round trip raises it (default: the kernel's, 200)."),
        QStringLiteral("MS"));
    parser.addOptions(
        {simOption, runsOption, blackholesOption, serviceOption, pollOption, rtoOption});
    parser.process(app);

    const QString whyNot = privatelan::whyNot();
    if (!whyNot.isEmpty()) {
        std::fprintf(stderr,
                     "bench_blackhole: %s; run it through tests/netns-run: it changes the "
                     "firewall\n",
                     qPrintable(whyNot));
        return 2;
    }
    nft = QStandardPaths::findExecutable(QStringLiteral("nft"),
                                         {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    if (nft.isEmpty()) {
        std::fprintf(stderr, "bench_blackhole: nft is not installed (Debian package nftables)\n");
        return 1;
    }
    if (!privatelan::build({BrickAddress}, ModuleAddress)) {
        std::fprintf(stderr, "bench_blackhole: cannot build the virtual LAN\n");
        return 1;
    }
    // Both ends of the connection are in this namespace: the brick's address
    // is local, and its route in the local table is the one both sockets take.
    if (parser.isSet(rtoOption)
        && !privatelan::runIp({"route", "change", "local", BrickAddress, "dev", "room0", "table",
                               "local", "proto", "kernel", "scope", "host", "src", BrickAddress,
                               "rto_min", parser.value(rtoOption) + "ms"})) {
        std::fprintf(stderr, "bench_blackhole: cannot set the route's rto_min\n");
        return 1;
    }

    QVector<Case> cases;
    for (const QString &text :
         parser.value(blackholesOption).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const int ms = qRound(text.toDouble() * 1000);
        if (ms <= 0) {
            std::fprintf(stderr, "bench_blackhole: bad blackhole '%s'\n", qPrintable(text));
            return 2;
        }
        cases.append({QStringLiteral("blackhole %1 s").arg(ms / 1000.0, 0, 'f', 1), ms, true});
    }
    cases.append({QStringLiteral("hung brick, sensor reading"), 0, true});
    cases.append({QStringLiteral("hung brick, motors only"), 0, false});

    Bench bench(parser.value(simOption), parser.value(serviceOption),
                qMax(1, parser.number(pollOption)), cases, qMax(1, parser.number(runsOption)));
    if (!bench.start())
        return 1;
    const int rc = app.exec();
    bench.stop();
    blackholeOff();
    if (rc != 0)
        return rc;
    bench.print();
    return 0;
}
