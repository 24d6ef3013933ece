// What one component costs as more are live: the EV3 module (the plugin's and
// the standalone program's code) creating its components in process, once
// with the standalone program's module window shown (offscreen) and once
// without a window, as inside a host.
//
// For each count N (--counts) it reports, as medians over --rounds runs, each
// run a fresh process:
//   create at N: the time to create one more component while N are live and
//                see its window settle (the posted events handled), the
//                median of --samples creates, each destroyed again;
//   fill:        the mean time per create while going up to N;
//   memory:      resident memory per live component at N, over the process's
//                resident memory before the first of them;
// then, with all of them destroyed, the memory given back, and --cycles
// rounds of creating and destroying --cycle-size components: the resident
// memory after the first and after the last cycle.
//
// The module's link listens for bricks once a component exists, so run it in
// a private network:
//   tests/netns-run build/bench/bench_components [--rounds 5] [--counts 1,250,1000,10000]
// --compare PATH runs another build's bench_components as well, round by
// round alternating with this one, and prints the two side by side.

#include "ev3legomodule.h"
#include "zuwindow.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTimer>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace {

// The values come in as a copy, so sorting leaves the caller's round order alone. An odd count
// gives the middle value: {3, 1, 2} sorts to {1, 2, 3} and yields 2. An even count gives the mean
// of the two middle ones: {4, 1, 3, 2} yields (2 + 3) / 2 = 2.5. An empty list yields 0, so
// printTable tests for emptiness first to tell "no figure" from a real zero.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

// The second field of statm is the resident set in pages, so it is scaled by the page size: with
// 4096-byte pages, 25000 pages become 25000 * 4 = 100000 KiB. An unreadable or short file gives 0.
qint64 residentKiB()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields.at(1).toLongLong() * (sysconf(_SC_PAGESIZE) / 1024) : 0;
}

// What malloc holds for the program (freed memory it keeps is not counted).
qint64 heapInUseKiB()
{
    // Both fields are needed: uordblks counts blocks in use inside the arenas, while hblkhd counts
    // large blocks that malloc maps on their own.
    const struct mallinfo2 info = mallinfo2();
    return qint64((info.uordblks + info.hblkhd) / 1024);
}

// What the event loop would do next: layouts, paints, deferred deletes.
void settle()
{
    // No event loop is running when this is called, so the plain call leaves deferred deletes
    // queued; the second call asks for them by type. Without it, objects released with deleteLater
    // would pile up and be counted as live memory. processEvents then handles what the window
    // system and expired timers have to deliver, without waiting for more.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

// Settings of one child run, filled in by main from the command line that the parent process
// built.
struct ChildOptions
{
    bool window = false;
    // Positive and ascending, as parseCounts leaves them. runChild relies on the order, because it
    // only adds components between levels: a count of 250 after 1000 would be measured with 1000
    // live.
    std::vector<int> counts;
    int samples = 31;
    int cycles = 5;
    int cycleSize = 1000;
};

// One run in this process: prints its figures as one JSON line.
int runChild(const ChildOptions &options)
{
    auto *module = new Ev3LegoModule(QStringLiteral("127.0.0.1"), QStringLiteral("8080"));
    std::unique_ptr<zuWindow> window;
    // The window is built and shown before the base line is read, so its own memory is not charged
    // to the components.
    if (options.window) {
        window = std::make_unique<zuWindow>(module);
        window->show();
    }
    const QList<quint32> classes = module->prototypeIds;
    int next = 0;
    std::vector<quint16> live;
    // Goes round the module's prototypes in turn, so a level holds a mix of component types. The
    // counter is shared by warm-up, fill, samples and cycles: each carries on at the type where
    // the last one stopped. The id is returned rather than the pointer because destroyComponent
    // takes an id.
    const auto create = [&]() -> quint16 {
        ComponentBase *component = module->createComponent(classes.at(next++ % classes.size()));
        return component ? component->componentId : 0;
    };

    // One-time costs (the first chart, the link's sockets, fonts) before the
    // base line.
    for (int i = 0; i < 3; ++i) {
        const quint16 id = create();
        settle();
        module->destroyComponent(id);
        settle();
    }
    // Both base lines are read with no component live, after the warm-up ones were destroyed and
    // settled. Later per-component figures are differences from these two values.
    const qint64 baseline = residentKiB();
    const qint64 heapBaseline = heapInUseKiB();

    QJsonArray levels;
    QElapsedTimer clock;
    for (const int count : options.counts) {
        // Components of the previous level stay live, so only the difference is created here.
        // Going from 250 to 1000 makes 750 components, and the fill time is divided by 750, not by
        // 1000.
        const int from = int(live.size());
        clock.start();
        while (int(live.size()) < count) {
            live.push_back(create());
            // Settling after each create keeps the window's work for a component inside the timed
            // span, and stops events from gathering into one large batch that would be cheaper or
            // dearer than single creates.
            settle();
        }
        const double fillMs
            = count > from ? double(clock.nsecsElapsed()) / 1e6 / (count - from) : 0.0;
        // Memory is read before the samples below, so their creates and destroys cannot disturb
        // this level's figure.
        const qint64 resident = residentKiB();
        const qint64 heap = heapInUseKiB();

        std::vector<double> creates, destroys;
        // Each sample creates one component on top of the level and destroys it again, so every
        // sample starts from the same number live. The clock is restarted between the two halves
        // to time create and destroy apart, each with its settling.
        for (int i = 0; i < options.samples; ++i) {
            clock.start();
            const quint16 id = create();
            settle();
            creates.push_back(double(clock.nsecsElapsed()) / 1e6);
            clock.start();
            module->destroyComponent(id);
            settle();
            destroys.push_back(double(clock.nsecsElapsed()) / 1e6);
        }
        QJsonObject level;
        level[QStringLiteral("count")] = count;
        // The median keeps a few slow samples, such as one hit by a scheduler pause, from moving
        // the figure; fillMs is a plain mean and does include them.
        level[QStringLiteral("createMs")] = median(creates);
        level[QStringLiteral("destroyMs")] = median(destroys);
        level[QStringLiteral("fillMs")] = fillMs;
        level[QStringLiteral("residentKiB")] = double(resident);
        // Divided by all components live, not just those added at this level. With a base line of
        // 60000 KiB and 85000 KiB at 250 live, the result is 25000 / 250 = 100 KiB. Resident
        // memory moves in whole pages, so the figure is coarse at very small counts.
        level[QStringLiteral("perComponentKiB")]
            = count > 0 ? double(resident - baseline) / count : 0.0;
        level[QStringLiteral("heapPerComponentKiB")]
            = count > 0 ? double(heap - heapBaseline) / count : 0.0;
        levels.append(level);
    }

    clock.start();
    const int destroyed = int(live.size());
    // Destroys in order of creation, oldest first, settling after each as in the samples. The time
    // is reported per component: 25000 ms for 10000 of them gives 2.5 ms.
    for (const quint16 id : live) {
        module->destroyComponent(id);
        settle();
    }
    live.clear();
    const double destroyAllMs = destroyed ? double(clock.nsecsElapsed()) / 1e6 / destroyed : 0.0;
    // Read at once, before the wait below, so that memory given back straight away and memory
    // given back later show up as separate figures.
    const qint64 afterDestroy = residentKiB();
    // The window hands freed memory back a moment after the last destroy.
    {
        // A real event loop is needed here, since settle() does not wait and a timer still pending
        // would not fire in it. The wait of 1500 ms is the "1.5 s" named in a row label of
        // printTable; the two must change together.
        QEventLoop idle;
        QTimer::singleShot(1500, &idle, &QEventLoop::quit);
        idle.exec();
    }
    const qint64 afterRelease = residentKiB();
    // What a trim costs on this heap, and what it gives back here.
    clock.start();
    // Asks glibc to return free heap pages to the system. It must come after afterRelease is read,
    // or that figure would include what the trim gave back.
    malloc_trim(0);
    const double trimMs = double(clock.nsecsElapsed()) / 1e6;
    const qint64 afterTrim = residentKiB();
    // The trim does not change this figure, because it counts blocks still allocated and not free
    // memory that malloc holds.
    const qint64 heapAfterDestroy = heapInUseKiB();

    QJsonArray cycles, heapCycles;
    // Each cycle starts and ends with nothing live, so the readings are comparable: a rise from
    // the first to the last shows memory that repeated use does not give back. With no cycles both
    // arrays stay empty.
    for (int cycle = 0; cycle < options.cycles; ++cycle) {
        for (int i = 0; i < options.cycleSize; ++i) {
            live.push_back(create());
            settle();
        }
        for (const quint16 id : live) {
            module->destroyComponent(id);
            settle();
        }
        // Without this the next cycle would pass the ids of this one to destroyComponent again.
        live.clear();
        cycles.append(double(residentKiB()));
        heapCycles.append(double(heapInUseKiB()));
    }

    QJsonObject result;
    result[QStringLiteral("window")] = options.window;
    result[QStringLiteral("baselineKiB")] = double(baseline);
    result[QStringLiteral("levels")] = levels;
    result[QStringLiteral("destroyAllMs")] = destroyAllMs;
    result[QStringLiteral("afterDestroyKiB")] = double(afterDestroy);
    result[QStringLiteral("afterReleaseKiB")] = double(afterRelease);
    result[QStringLiteral("afterTrimKiB")] = double(afterTrim);
    result[QStringLiteral("trimMs")] = trimMs;
    result[QStringLiteral("heapBaselineKiB")] = double(heapBaseline);
    result[QStringLiteral("heapAfterDestroyKiB")] = double(heapAfterDestroy);
    result[QStringLiteral("cycles")] = cycles;
    result[QStringLiteral("heapCycles")] = heapCycles;
    // The compact form has no line breaks, which runOnce needs: it splits the output at newlines
    // and parses each line by itself.
    std::printf("%s\n", QJsonDocument(result).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
    // The module is left to the process's end, as the standalone program does.
    window.reset();
    return 0;
}

// Figures of one build and one case (window or not) over the rounds.
struct Series
{
    // Keyed by the live count; each vector gets one entry per round, and printTable takes the
    // median over them.
    std::map<int, std::vector<double>> createMs, destroyMs, fillMs, perComponentKiB, residentKiB,
        heapPerComponentKiB;
    // One entry per round as well, except where a run did not report the figure. An empty vector
    // is printed as "-".
    std::vector<double> afterReleaseKiB, afterTrimKiB, trimMs, heapLastCycleKiB;
    std::vector<double> baselineKiB, afterDestroyKiB, destroyAllMs, firstCycleKiB, lastCycleKiB,
        heapBaselineKiB, heapAfterDestroyKiB;

    // Called once for each successful child run. The keys must match those written by runChild.
    void add(const QJsonObject &o)
    {
        baselineKiB.push_back(o.value(QStringLiteral("baselineKiB")).toDouble());
        afterDestroyKiB.push_back(o.value(QStringLiteral("afterDestroyKiB")).toDouble());
        // Figures an older build may not have.
        for (const auto &[key, into] :
             {std::pair<const char *, std::vector<double> *>{"afterReleaseKiB", &afterReleaseKiB},
              {"afterTrimKiB", &afterTrimKiB},
              {"heapBaselineKiB", &heapBaselineKiB},
              {"heapAfterDestroyKiB", &heapAfterDestroyKiB},
              {"trimMs", &trimMs}}) {
            if (o.contains(QLatin1String(key)))
                into->push_back(o.value(QLatin1String(key)).toDouble());
        }
        destroyAllMs.push_back(o.value(QStringLiteral("destroyAllMs")).toDouble());
        const QJsonArray cycles = o.value(QStringLiteral("cycles")).toArray();
        // Runs with --cycles 0 report an empty array and add nothing here. With a single cycle,
        // first and last are the same reading.
        if (!cycles.isEmpty()) {
            firstCycleKiB.push_back(cycles.first().toDouble());
            lastCycleKiB.push_back(cycles.last().toDouble());
        }
        const QJsonArray heapCycles = o.value(QStringLiteral("heapCycles")).toArray();
        if (!heapCycles.isEmpty())
            heapLastCycleKiB.push_back(heapCycles.last().toDouble());
        for (const QJsonValue &value : o.value(QStringLiteral("levels")).toArray()) {
            const QJsonObject level = value.toObject();
            const int count = level.value(QStringLiteral("count")).toInt();
            createMs[count].push_back(level.value(QStringLiteral("createMs")).toDouble());
            destroyMs[count].push_back(level.value(QStringLiteral("destroyMs")).toDouble());
            fillMs[count].push_back(level.value(QStringLiteral("fillMs")).toDouble());
            perComponentKiB[count].push_back(
                level.value(QStringLiteral("perComponentKiB")).toDouble());
            residentKiB[count].push_back(level.value(QStringLiteral("residentKiB")).toDouble());
            // Same rule as for the optional figures above: an absent key must not turn into a
            // zero.
            if (level.contains(QLatin1String("heapPerComponentKiB")))
                heapPerComponentKiB[count].push_back(
                    level.value(QStringLiteral("heapPerComponentKiB")).toDouble());
        }
    }
};

// Runs one child to its end and adds its figures to the series. It returns true only once figures
// were added; on a failed run or output without a JSON object it prints a message, leaves the
// series as it was and returns false.
bool runOnce(const QString &program, const QStringList &arguments, Series &into)
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Set only when the caller has not chosen a platform, so a run can still be pointed at a real
    // display from outside.
    if (!environment.contains(QStringLiteral("QT_QPA_PLATFORM")))
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Replaces any logging rules from the caller's environment, so that debug output does not add
    // to the measured times.
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.debug=false"));
    child.setProcessEnvironment(environment);
    // The child's error output goes straight to this process's, while its standard output stays
    // captured for the figures.
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(program, arguments);
    // -1 waits without a time limit, as large counts can take far longer than the default timeout.
    // The call also returns false when the program could not be started.
    if (!child.waitForFinished(-1) || child.exitCode() != 0) {
        std::fprintf(stderr, "bench_components: %s failed\n", qPrintable(program));
        return false;
    }
    // Lines that do not parse as a JSON object are skipped, so other output from the module does
    // no harm. The first object found is taken.
    for (const QByteArray &line : child.readAllStandardOutput().split('\n')) {
        const QJsonDocument document = QJsonDocument::fromJson(line);
        if (document.isObject()) {
            into.add(document.object());
            return true;
        }
    }
    std::fprintf(stderr, "bench_components: no figures from %s\n", qPrintable(program));
    return false;
}

using Figure = std::function<double(Series &)>;

// Prints one column per series and one row per figure. The series are taken as non-const pointers
// because looking up a count in their maps may insert an empty entry.
void printTable(const std::vector<int> &counts,
                const std::vector<std::pair<QString, Series *>> &columns)
{
    std::printf("%-40s", "");
    for (const auto &column : columns)
        std::printf(" %14s", qPrintable(column.first));
    std::printf("\n");
    // NaN marks a figure that no run reported and prints as "-". The formats passed in must take
    // exactly one double and be as wide as the headings, a space and 14 characters, or the columns
    // drift apart.
    const auto row = [&](const QString &label, const char *format, const Figure &figure) {
        std::printf("%-40s", qPrintable(label));
        for (const auto &column : columns) {
            const double value = figure(*column.second);
            if (std::isnan(value))
                std::printf(" %14s", "-");
            else
                std::printf(format, value);
        }
        std::printf("\n");
    };
    // One row per count: label holds %1 for it.
    using Levels = std::map<int, std::vector<double>> Series::*;
    // The pointer to member picks the map, so one lambda serves every figure kept per count. For
    // count 250 the label "create at %1 live, ms" becomes "create at 250 live, ms". The median is
    // divided by scale: 204800 KiB with scale 1024 prints as 200.0 MiB.
    const auto rows = [&](const char *label, const char *format, Levels levels, double scale) {
        for (const int count : counts) {
            row(QString::fromLatin1(label).arg(count), format, [&](Series &s) {
                const std::vector<double> &figures = (s.*levels)[count];
                return figures.empty() ? std::nan("") : median(figures) / scale;
            });
        }
    };
    using Figures = std::vector<double> Series::*;
    // The same for figures that exist once per run; the label is used as it stands.
    const auto single = [&](const char *label, const char *format, Figures figures, double scale) {
        row(QString::fromLatin1(label), format, [&](Series &s) {
            return (s.*figures).empty() ? std::nan("") : median(s.*figures) / scale;
        });
    };
    // The rows follow the order of the steps in runChild only roughly, but some labels lean on the
    // row above: "resident after it" means after the malloc_trim row.
    rows("create at %1 live, ms", " %14.3f", &Series::createMs, 1.0);
    rows("destroy at %1 live, ms", " %14.3f", &Series::destroyMs, 1.0);
    rows("fill up to %1, ms per create", " %14.3f", &Series::fillMs, 1.0);
    single("resident before, MiB", " %14.1f", &Series::baselineKiB, 1024.0);
    rows("resident at %1 live, MiB", " %14.1f", &Series::residentKiB, 1024.0);
    rows("resident per component at %1, KiB", " %14.1f", &Series::perComponentKiB, 1.0);
    rows("heap in use per component at %1, KiB", " %14.1f", &Series::heapPerComponentKiB, 1.0);
    single("destroy all, ms each", " %14.3f", &Series::destroyAllMs, 1.0);
    single("resident after destroy all, MiB", " %14.1f", &Series::afterDestroyKiB, 1024.0);
    single("resident 1.5 s after destroy all, MiB", " %14.1f", &Series::afterReleaseKiB, 1024.0);
    single("malloc_trim(0) then, ms", " %14.3f", &Series::trimMs, 1.0);
    single("resident after it, MiB", " %14.1f", &Series::afterTrimKiB, 1024.0);
    single("heap in use before, MiB", " %14.1f", &Series::heapBaselineKiB, 1024.0);
    single("heap in use after destroy all, MiB", " %14.1f", &Series::heapAfterDestroyKiB, 1024.0);
    single("resident after first cycle, MiB", " %14.1f", &Series::firstCycleKiB, 1024.0);
    single("resident after last cycle, MiB", " %14.1f", &Series::lastCycleKiB, 1024.0);
    single("heap in use after last cycle, MiB", " %14.1f", &Series::heapLastCycleKiB, 1024.0);
}

// Entries that are not whole numbers above zero are dropped without a message: "1000,x,0,250"
// becomes {250, 1000}. The sorting is what lets runChild reach each level by adding components
// only.
std::vector<int> parseCounts(const QString &text)
{
    std::vector<int> counts;
    for (const QString &part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        bool ok = false;
        const int count = part.toInt(&ok);
        if (ok && count > 0)
            counts.push_back(count);
    }
    std::sort(counts.begin(), counts.end());
    return counts;
}

} // namespace

// The program has two roles. Started normally it runs itself, and the other build if given, as
// child processes and prints the table; started with --child it does one measurement and prints
// JSON.
int main(int argc, char *argv[])
{
    bool child = false, window = false;
    // The arguments are scanned by hand because the type of application object depends on them,
    // and the parser can only process them once that object exists.
    for (int i = 1; i < argc; ++i) {
        child = child || qstrcmp(argv[i], "--child") == 0;
        window = window || qstrcmp(argv[i], "--window") == 0;
    }
    // A child with a window needs widgets; one without is a host's process.
    std::unique_ptr<QCoreApplication> app;
    if (child && window)
        app = std::make_unique<QApplication>(argc, argv);
    else
        app = std::make_unique<QCoreApplication>(argc, argv);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Component cost against the number live."));
    parser.addHelpOption();
    const QCommandLineOption childOption(QStringLiteral("child"),
                                         QStringLiteral("One run (internal)."));
    const QCommandLineOption windowOption(QStringLiteral("window"),
                                          QStringLiteral("With the module window (with --child)."));
    const QCommandLineOption countsOption(QStringLiteral("counts"), QStringLiteral("Live counts."),
                                          QStringLiteral("list"),
                                          QStringLiteral("1,250,1000,10000"));
    const QCommandLineOption samplesOption(QStringLiteral("samples"),
                                           QStringLiteral("Creates timed at each count."),
                                           QStringLiteral("n"), QStringLiteral("31"));
    const QCommandLineOption cyclesOption(QStringLiteral("cycles"),
                                          QStringLiteral("Create and destroy cycles."),
                                          QStringLiteral("n"), QStringLiteral("5"));
    const QCommandLineOption cycleSizeOption(QStringLiteral("cycle-size"),
                                             QStringLiteral("Components per cycle."),
                                             QStringLiteral("n"), QStringLiteral("1000"));
    const QCommandLineOption roundsOption(QStringLiteral("rounds"),
                                          QStringLiteral("Runs per case (medians over them)."),
                                          QStringLiteral("n"), QStringLiteral("5"));
    const QCommandLineOption compareOption(QStringLiteral("compare"),
                                           QStringLiteral("Another build's bench_components."),
                                           QStringLiteral("path"));
    const QCommandLineOption casesOption(QStringLiteral("cases"),
                                         QStringLiteral("window, none or both."),
                                         QStringLiteral("which"), QStringLiteral("both"));
    parser.addOptions({childOption, windowOption, countsOption, samplesOption, cyclesOption,
                       cycleSizeOption, roundsOption, compareOption, casesOption});
    parser.process(*app);

    ChildOptions options;
    options.window = parser.isSet(windowOption);
    options.counts = parseCounts(parser.value(countsOption));
    // Text that is not a number converts to 0, so the lower bounds also catch bad input: samples
    // and cycle size become 1, and cycles become 0, which skips that part.
    options.samples = qMax(1, parser.value(samplesOption).toInt());
    options.cycles = qMax(0, parser.value(cyclesOption).toInt());
    options.cycleSize = qMax(1, parser.value(cycleSizeOption).toInt());
    // A child must leave here, before the code below that starts further processes.
    if (parser.isSet(childOption))
        return runChild(options);

    const QString self = QCoreApplication::applicationFilePath();
    const QString other = parser.value(compareOption);
    const QString cases = parser.value(casesOption);
    // The arguments every child gets, whichever build it belongs to, so that the runs compared do
    // the same work. The counts go on as text and are parsed again by the child; the numbers are
    // passed after their lower bounds were applied.
    const QStringList common{QStringLiteral("--child"),         QStringLiteral("--counts"),
                             parser.value(countsOption),        QStringLiteral("--samples"),
                             QString::number(options.samples),  QStringLiteral("--cycles"),
                             QString::number(options.cycles),   QStringLiteral("--cycle-size"),
                             QString::number(options.cycleSize)};
    struct Case
    {
        QString label, program;
        bool window;
        Series series;
    };
    std::vector<Case> runs;
    // Only "none" and "window" leave a case out; any other value of --cases runs both.
    for (const bool withWindow : {true, false}) {
        if ((withWindow && cases == QLatin1String("none"))
            || (!withWindow && cases == QLatin1String("window")))
            continue;
        const QString what = withWindow ? QStringLiteral("window") : QStringLiteral("no window");
        // The other build is placed just before this one for the same case, so the two run one
        // after the other and stand in neighbouring columns: "before, window", "after, window",
        // then the same pair for "no window".
        if (!other.isEmpty())
            runs.push_back({QStringLiteral("before, ") + what, other, withWindow, {}});
        runs.push_back({(other.isEmpty() ? QString() : QStringLiteral("after, ")) + what,
                        self,
                        withWindow,
                        {}});
    }
    const int rounds = qMax(1, parser.value(roundsOption).toInt());
    for (int round = 0; round < rounds; ++round) {
        // Rounds are the outer loop, so each case runs once per round. Slow changes in the
        // machine's speed then fall on all cases alike instead of on the one that happened to run
        // last.
        for (Case &run : runs) {
            QStringList arguments = common;
            if (run.window)
                arguments << QStringLiteral("--window");
            // Progress goes to the error stream so that standard output carries the table alone.
            std::fprintf(stderr, "round %d: %s\n", round + 1, qPrintable(run.label));
            // One failed run ends the program without a table, so the printed medians cover the
            // full number of rounds.
            if (!runOnce(run.program, arguments, run.series))
                return 1;
        }
    }
    // The columns point into the elements of runs, so nothing may be added to that vector from
    // here on: growing it could move the series.
    std::vector<std::pair<QString, Series *>> columns;
    for (Case &run : runs)
        columns.emplace_back(run.label, &run.series);
    std::printf("bench_components: medians of %d runs; %d creates timed at each count; "
                "%d cycles of %d\n",
                rounds, options.samples, options.cycles, options.cycleSize);
    printTable(options.counts, columns);
    return 0;
}
