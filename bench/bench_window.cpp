// The module window under load: four sensors reporting every 10 ms, their
// plots open, against the same load with no window. Measures how late a 5 ms
// probe timer fires (the event loop's responsiveness) and the main thread's
// CPU time, in alternating rounds so both cases see the same machine.
//
//   QT_QPA_PLATFORM=offscreen build/bench/bench_window [--rounds N] [--seconds S]
//
// (or under Xvfb with the xcb platform, to include the X server round trip).

#include "benchsetup.h"
#include "componentbase.h"
#include "modulebaseappvrk.h"
#include "zuwindow.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>

namespace {

// Synthetic sensor with no polling of its own: the timers in runRound write distance and raise its
// event. The 10 in timeout only mirrors that rate; the load is set by the interval passed to
// timer->start().
class BenchSensor : public ComponentBase
{
    Q_OBJECT

public:
    BenchSensor()
    {
        setName(QStringLiteral("BenchSensor"));
        bindObject(distance, QStringLiteral("distance"), FlagInOut | FlagReadable);
        bindObject(timeout, QStringLiteral("timeout"), FlagReadable | FlagWritable | FlagSetting);
    }
    zuObject<float> distance{0.0f};
    zuObject<int> timeout{10};
};

class BenchModule : public ModuleBaseAppVRK
{
    Q_OBJECT

public:
    BenchModule()
        : ModuleBaseAppVRK(QStringLiteral("BenchModule"), QStringLiteral("127.0.0.1"),
                           QStringLiteral("8080"))
    {
        // runRound creates its sensors from prototypeIds.first() and casts them to BenchSensor
        // without a check, so this type has to stay the first one declared.
        declareComponent(new BenchSensor);
    }
};

// Counts CPU time of the calling thread only, so both readings must be taken on the main thread. A
// single value means little; the difference of two is what counts.
double threadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

// Takes its own copy because it sorts. The index is q * n rounded down and capped at the last
// element: with 4 values, 0.5 picks index 2, the upper of the middle pair, and 1.0 would give 4
// but is capped to 3, the maximum. An empty list gives 0.
double quantile(std::vector<double> values, double q)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(q * double(values.size())));
    return values[index];
}

struct Result
{
    double lateMedian = 0.0; // ms
    double lateP99 = 0.0;
    double lateMax = 0.0;
    double cpuPerSecond = 0.0; // ms of main-thread CPU per s
    // Total over the four sensors, so at 10 ms a round can reach about 400 per second; fewer means
    // the loop fell behind.
    int events = 0;
};

// One round: the module with four sensors at 10 ms, shown in a window or not.
Result runRound(bool withWindow, int seconds)
{
    // Declared before the window, which holds a pointer to it, so that the window is destroyed
    // first.
    BenchModule module;
    std::unique_ptr<zuWindow> window;
    if (withWindow) {
        window = std::make_unique<zuWindow>(&module);
        window->show();
    }
    QList<BenchSensor *> sensors;
    for (int i = 0; i < 4; ++i)
        sensors.append(
            static_cast<BenchSensor *>(module.createComponent(module.prototypeIds.first())));

    // Let the window settle (first layout and paint) before measuring.
    QElapsedTimer settle;
    settle.start();
    // Runs for both cases, and before cpuStart is read, so start-up work stays out of the CPU
    // figure.
    while (settle.elapsed() < 500)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);

    Result result;
    QElapsedTimer clock;
    clock.start();
    QList<QTimer *> timers;
    for (int i = 0; i < sensors.size(); ++i) {
        auto *timer = new QTimer;
        timer->setTimerType(Qt::PreciseTimer);
        BenchSensor *sensor = sensors.at(i);
        // The value swings between 10 and 90. The divisor grows from 700 to 1600 with i, so one
        // cycle lasts about 4.4 s for the first sensor and 10 s for the last, and the curves drift
        // apart.
        QObject::connect(timer, &QTimer::timeout, [sensor, &clock, &result, i] {
            *sensor->distance.valuePointer
                = float(50.0 + 40.0 * std::sin(double(clock.elapsed()) / (700.0 + 300.0 * i)));
            sensor->distance.setEvent();
            ++result.events;
        });
        timer->start(10);
        timers.append(timer);
    }

    std::vector<double> late;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    qint64 expected = clock.elapsed() + 5;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        // In whole milliseconds; a timer firing early counts as 0. If 105 was expected and it
        // fires at 112, 7 is recorded and the next is due at 117, so one stall is not charged
        // again to later firings.
        late.push_back(double(std::max<qint64>(0, now - expected)));
        expected = now + 5;
    });
    probe.start(5);

    const double cpuStart = threadCpuMs();
    QTimer::singleShot(seconds * 1000, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
    const double cpu = threadCpuMs() - cpuStart;
    const double wall = double(clock.elapsed());

    // The timers have no parent, and their lambdas refer to clock, result and the sensors, so they
    // must go before this function returns.
    qDeleteAll(timers);
    result.lateMedian = quantile(late, 0.5);
    result.lateP99 = quantile(late, 0.99);
    result.lateMax = quantile(late, 1.0);
    result.cpuPerSecond = cpu / (wall / 1000.0);
    return result;
}

// The median across rounds of one field, chosen by member pointer. With the default five rounds it
// is the true middle value.
double medianOf(const std::vector<Result> &results, double Result::*field)
{
    std::vector<double> values;
    for (const Result &result : results)
        values.push_back(result.*field);
    return quantile(values, 0.5);
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // The module's log would flood the terminal.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});

    bench::CommandLine parser(
        QStringLiteral("The module window under four fast sensors, against no window."));
    const QCommandLineOption rounds(QStringLiteral("rounds"), QStringLiteral("Rounds per case."),
                                    QStringLiteral("N"), QStringLiteral("5"));
    const QCommandLineOption seconds(QStringLiteral("seconds"),
                                     QStringLiteral("Seconds per round."), QStringLiteral("S"),
                                     QStringLiteral("5"));
    parser.addOptions({rounds, seconds});
    parser.process(app);

    std::vector<Result> bare;
    std::vector<Result> shown;
    // A count of 0, or text that is not a number, runs no round and the table shows zeros.
    for (int i = 0; i < parser.value(rounds).toInt(); ++i) {
        bare.push_back(runRound(false, parser.value(seconds).toInt()));
        shown.push_back(runRound(true, parser.value(seconds).toInt()));
    }

    std::printf("platform %s, %zu rounds of %s s, 4 sensors at 10 ms, probe timer 5 ms\n",
                qPrintable(QGuiApplication::platformName()), bare.size(),
                qPrintable(parser.value(seconds)));
    std::printf("%-10s %12s %12s %12s %14s %8s\n", "case", "late med ms", "late p99 ms",
                "late max ms", "cpu ms per s", "events");
    for (const auto &[name, results] :
         {std::make_pair("no window", &bare), std::make_pair("window", &shown)}) {
        std::printf("%-10s %12.2f %12.2f %12.2f %14.1f %8.0f\n", name,
                    medianOf(*results, &Result::lateMedian), medianOf(*results, &Result::lateP99),
                    medianOf(*results, &Result::lateMax), medianOf(*results, &Result::cpuPerSecond),
                    double(quantile(
                        [&] {
                            // events is an int, which medianOf's pointer to a double member cannot
                            // select, so the values are copied out here.
                            std::vector<double> v;
                            for (const Result &r : *results)
                                v.push_back(r.events);
                            return v;
                        }(),
                        0.5)));
    }
    return 0;
}

#include "bench_window.moc"
