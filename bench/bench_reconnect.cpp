// Reconnection time: how long the module takes from a dropped brick connection
// to Connected again, against the lower bound the protocol allows (the one
// second retry delay plus the wait for the brick's next beacon).
//
// Runs the real module against ev3-sim; it binds the brick's fixed ports, so
// run it in a private network:
//   tests/netns-run build/bench/bench_reconnect --sim build/sim/ev3-sim [--runs N] [--beacon MS]

#include "benchsetup.h"
#include "childprocess.h"
#include "ev3.h"
#include "ev3legomodule.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace {

struct Run
{
    qint64 dropped = -1; // link fell to Disconnected
    qint64 searching = -1; // retry started the search
    qint64 connecting = -1; // a beacon was answered
    qint64 connected = -1; // unlocked again
};

double median(QVector<double> values)
{
    std::sort(values.begin(), values.end());
    const int n = values.size();
    return n % 2 ? values.at(n / 2) : (values.at(n / 2 - 1) + values.at(n / 2)) / 2.0;
}

double percentile(QVector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return values.at(qBound(0, int(p * (values.size() - 1) + 0.5), values.size() - 1));
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    bench::keepLog(bench::Log::Warnings);

    bench::CommandLine parser(QStringLiteral("Reconnection time against the simulator."));
    const QCommandLineOption simOption(QStringLiteral("sim"), QStringLiteral("Path of ev3-sim."),
                                       QStringLiteral("PATH"));
    const QCommandLineOption runsOption(QStringLiteral("runs"), QStringLiteral("Drops to time."),
                                        QStringLiteral("N"), QStringLiteral("20"));
    const QCommandLineOption beaconOption(QStringLiteral("beacon"),
                                          QStringLiteral("Beacon interval of the brick in ms."),
                                          QStringLiteral("MS"), QStringLiteral("1000"));
    parser.addOptions({simOption, runsOption, beaconOption});
    parser.process(app);
    const int runs = qMax(1, parser.value(runsOption).toInt());
    const int beacon = qMax(10, parser.value(beaconOption).toInt());

    ChildProcess sim; // never outlives the bench
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.setStandardOutputFile(QProcess::nullDevice());
    sim.start(parser.value(simOption),
              {QStringLiteral("--beacon-to"), QStringLiteral("127.0.0.1"),
               QStringLiteral("--beacon-interval"), QString::number(beacon)});
    if (!sim.waitForStarted(5000)) {
        std::fprintf(stderr, "cannot start ev3-sim: %s\n", qPrintable(sim.errorString()));
        return 1;
    }

    Ev3LegoModule module;
    Ev3 *link = module.link();
    QElapsedTimer clock;
    clock.start();
    QVector<Run> done;
    Run current;
    bool measuring = false;

    QObject::connect(link, &Ev3::connectionStateChanged, &app, [&] {
        const qint64 now = clock.elapsed();
        switch (link->connectionState()) {
        case Ev3::Disconnected:
            if (measuring && current.dropped < 0)
                current.dropped = now;
            break;
        case Ev3::Searching:
            if (measuring && current.dropped >= 0 && current.searching < 0)
                current.searching = now;
            break;
        case Ev3::Connecting:
            if (measuring && current.searching >= 0 && current.connecting < 0)
                current.connecting = now;
            break;
        case Ev3::Connected:
            if (measuring && current.connecting >= 0) {
                current.connected = now;
                done.append(current);
                std::fprintf(stderr, "run %d: %lld ms\n", done.size(),
                             current.connected - current.dropped);
            }
            measuring = false;
            if (done.size() >= runs) {
                QCoreApplication::quit();
                break;
            }
            // Drop the brick a little later, at a random point of its beacon cycle.
            QTimer::singleShot(50 + int(QRandomGenerator::global()->bounded(beacon)), &app, [&] {
                current = Run();
                measuring = true;
                sim.write("drop\n");
            });
            break;
        default:
            break;
        }
    });
    QTimer::singleShot(runs * (beacon + 3000) + 10000, &app, [] {
        std::fprintf(stderr, "timed out\n");
        QCoreApplication::exit(1);
    });

    // A component makes the module search; a sound component does not poll.
    module.createComponent(module.prototypeIds.last());
    const int rc = app.exec();
    sim.write("quit\n");
    sim.waitForFinished(3000);
    if (rc != 0 || done.isEmpty())
        return 1;

    QVector<double> total, bound, overhead;
    for (const Run &r : qAsConst(done)) {
        const double t = r.connected - r.dropped;
        // What the protocol allows at best: the retry delay, then waiting for
        // the next beacon once the search is on.
        const double b = 1000.0 + (r.connecting - r.searching);
        total.append(t);
        bound.append(b);
        overhead.append(t - b);
    }
    std::printf("reconnection after a drop, %d runs, beacon every %d ms\n", done.size(), beacon);
    std::printf("  drop to Connected:   median %.0f ms (p10 %.0f, p90 %.0f)\n", median(total),
                percentile(total, 0.1), percentile(total, 0.9));
    std::printf("  protocol lower bound: median %.0f ms (1000 ms retry + wait for the beacon)\n",
                median(bound));
    std::printf("  above the bound:     median %.1f ms (p90 %.1f); ratio %.3f\n", median(overhead),
                percentile(overhead, 0.9), median(total) / median(bound));
    return 0;
}
