// Control through the module: how well a host program steers a robot with
// the module's readings while the brick serves at its pace. ev3-sim runs a
// world (--world) and serves one frame at a time (--service), the standalone
// module connects it to a zuhost program from python/examples, each a
// process of its own, started afresh for every run.
//
// Two tasks, for each service time (--services, default 5 ms):
//
//   line: line_follower.py on the track (one colour sensor, a two-state
//     controller) for --laps laps (3). Figures per run: the lap times; the
//     colour sensor's distance from the middle of the line, mean and worst,
//     and from the edge it follows (an edge follower's ideal: half the tape's
//     width, 1.25 cm, from the middle), from the simulator's pose events
//     (every 10 ms) over the laps; the sensor's readings per second at the
//     simulator. The simulator writes the trail's
//     picture of each run into --out.
//   wall: stop_at_wall.py in the arena, --wall-runs times (5): where the robot
//     stopped (the distance its sensor reads at rest, against 20 cm), and how
//     long from the first motor start until it came to rest.
//
// Medians over the runs, with the spread, side by side per service time.
// It binds the fixed ports, so run it in a private network:
//   tests/netns-run build/bench/bench_control
//   scripts/bench-control [--services 5,20] [--runs 3] [--laps 3] [--wall-runs 5]

#include "benchprograms.h"
#include "worldfile.h"

#include <QDir>
#include <QFileInfo>
#include <QtMath>

#include <numeric>

using namespace bench;

namespace {

// One set of settings for the whole bench. The base part, copied in by main from the command line,
// supplies the programs' paths and the cpus list; start() gives entry 0 to the simulator, 1 to the
// module and 2 to the Python host.
struct Options : LoopPrograms
{
    std::vector<int> services;
    int runs = 3;
    int laps = 3;
    int wallRuns = 5;
    QString python;
    QString examples;
    QString out;
};

// Figures of one line-follower run. While ok is false, why holds the reason and main leaves the
// run out of the medians.
struct LineRun
{
    bool ok = false;
    QString why;
    // One entry per finished lap. The first lap counts from the first pose that shows the robot
    // moving, not from the start of the programs.
    std::vector<double> lapSeconds;
    double meanCm = 0; // from the line's middle
    double worstCm = 0;
    double edgeMeanCm = 0; // from the edge it follows, half the tape's width from the middle
    double edgeWorstCm = 0;
    double readsPerSecond = 0;
};

// Figures of one stop at the wall, with the same use of ok and why as LineRun.
struct WallRun
{
    bool ok = false;
    QString why;
    double stoppedCm = 0; // the distance read at rest
    double seconds = 0; // from the motors' start to rest
    double readsPerSecond = 0;
};

// Takes a copy, so the caller's vector stays as it is; the table code passes the same vector on to
// smallest and largest.
double median(std::vector<double> values)
{
    return percentile(std::move(values), 0.5);
}

// NaN stands for "no run succeeded", since dereferencing max_element's result on an empty vector
// would be undefined.
double largest(const std::vector<double> &values)
{
    return values.empty() ? std::nan("") : *std::max_element(values.begin(), values.end());
}

double smallest(const std::vector<double> &values)
{
    return values.empty() ? std::nan("") : *std::min_element(values.begin(), values.end());
}

// A read of a sensor's value; the module's look at what is plugged into a
// port (GET_TYPEMODE) is none.
bool isSensorRead(const QJsonObject &command)
{
    // Any INPUT_DEVICE command other than GET_TYPEMODE counts, including one that carries no "sub"
    // at all, because an undefined JSON value differs from the string.
    return command.value(QLatin1String("op")) == QLatin1String("INPUT_DEVICE")
        && command.value(QLatin1String("sub")) != QLatin1String("GET_TYPEMODE");
}

// The three programs of one run.
class Run : public QObject
{
public:
    // Starts nothing yet. The options are kept by reference and must outlive the Run.
    Run(const Options &options, int serviceMs)
        : m_options(options)
        , m_serviceMs(serviceMs)
        , m_sim(QStringLiteral("ev3-sim"))
        , m_module(QStringLiteral("module"))
    { }
    // Covers the early returns in runLine and runWall, which leave without calling stopAll
    // themselves. After a run that did call it, this is a second call.
    ~Run() override { stopAll(); }

    // Starts the simulator, then the Python host, then the module. True means that the programs
    // were started, not that they are connected; on false, those already started keep running
    // until stopAll.
    bool start(const QStringList &world, const QString &example, const QStringList &exampleArgs)
    {
        // Set before the simulator starts, so that its first events already find a handler.
        m_sim.onJson = [this](const QJsonObject &event) {
            simEvent(event);
        };
        if (!m_sim.start(m_options.sim,
                         QStringList{QStringLiteral("--beacon-to"), QStringLiteral("127.0.0.1"),
                                     QStringLiteral("--beacon-interval"), QStringLiteral("300"),
                                     QStringLiteral("--service"), QString::number(m_serviceMs)}
                             + world,
                         m_options.cpus[0]))
            return false;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The examples' parent directory, so that the scripts can import from it:
        // ".../python/examples" plus "/../" cleans to ".../python". This replaces any PYTHONPATH
        // inherited from the caller.
        environment.insert(QStringLiteral("PYTHONPATH"),
                           QDir::cleanPath(m_options.examples + QStringLiteral("/../")));
        // Keeps Python from leaving bytecode caches in the source tree.
        environment.insert(QStringLiteral("PYTHONDONTWRITEBYTECODE"), QStringLiteral("1"));
        m_host.setEnvironment(environment);
        m_host.setDeathSignal(SIGTERM);
        // With cpus[2] at 3 the command becomes "taskset -c 3 python3 .../line_follower.py ...";
        // with a negative value Python is started directly and unpinned. The interpreter therefore
        // moves into the arguments only when taskset is the program.
        QStringList arguments{QDir(m_options.examples).filePath(example)};
        if (m_options.cpus[2] >= 0)
            arguments.prepend(m_options.python);
        if (!m_host.start(m_options.cpus[2] >= 0 ? QStringLiteral("taskset") : m_options.python,
                          (m_options.cpus[2] >= 0 ? QStringList{QStringLiteral("-c"),
                                                                QString::number(m_options.cpus[2])}
                                                  : QStringList())
                              + arguments + exampleArgs)) {
            std::fprintf(stderr, "bench_control: cannot start %s\n", qPrintable(m_options.python));
            return false;
        }
        // The example listens first; the module tries every second anyway.
        pause(300);
        // The module is a Qt program with a user interface; the offscreen platform lets it run
        // without a display.
        QProcessEnvironment moduleEnvironment = QProcessEnvironment::systemEnvironment();
        moduleEnvironment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // Turns debug output off in every logging category, so that writing logs does not weigh on
        // the measured control loop.
        moduleEnvironment.insert(QStringLiteral("QT_LOGGING_RULES"),
                                 QStringLiteral("*.debug=false"));
        QStringList moduleArguments;
        if (!m_options.plugin.isEmpty())
            moduleArguments << m_options.plugin;
        return m_module.start(m_options.module, moduleArguments, m_options.cpus[1],
                              moduleEnvironment);
    }

    void stopAll()
    {
        // The host first: it stops the motors; the simulator last: it
        // writes its picture as it stops.
        m_host.stop(3000);
        m_module.stop();
        m_sim.stop();
    }

    // Both callbacks must be set before start() to see a run from its beginning. They are called
    // from simEvent, while the caller waits in waitUntil or start() pauses.
    std::function<void(const QJsonObject &)> onPose;
    std::function<void(const QJsonObject &)> onCommand;
    JsonLineProcess &host() { return m_host; }
    // Passes a line to the simulator's input; runWall uses it to ask for a pose.
    void send(const QByteArray &line) { m_sim.send(line); }

private:
    // Events with other names are dropped. The checks on the callbacks matter because calling an
    // empty std::function throws.
    void simEvent(const QJsonObject &event)
    {
        const QString name = event.value(QLatin1String("event")).toString();
        if (name == QLatin1String("pose") && onPose)
            onPose(event);
        else if (name == QLatin1String("command") && onCommand)
            onCommand(event);
    }

    const Options &m_options;
    int m_serviceMs;
    Program m_sim;
    Program m_module;
    JsonLineProcess m_host;
};

// Loads the same world that the simulator is told to run, to get the line's geometry and the
// sensor's mounting point. Every figure is then worked out here from the simulator's pose and
// command events, so the robot's program need not report anything.
LineRun runLine(const Options &options, int serviceMs, const QString &picture)
{
    LineRun result;
    WorldDescription track;
    QString error;
    WorldFile::load(QStringLiteral("track"), &track, &error);
    const Room &room = track.room;
    // The colour sensor's place in the robot's own frame; with several colour sensors the last one
    // counts.
    QPointF eye;
    for (const SensorMount &sensor : track.robot.sensors) {
        if (sensor.kind == SensorMount::Colour)
            eye = sensor.at;
    }
    // Laps are counted by the angle round the middle of the oval.
    QRectF oval;
    // Half the width of the widest paint in the room: tape 2.5 cm wide gives 1.25.
    double halfWidth = 0;
    for (const Room::Paint &paint : room.paint()) {
        halfWidth = qMax(halfWidth, paint.width / 2);
        // The tiny size is needed because uniting a QRectF with a null rectangle, one of zero
        // width and height, ignores it; a bare point would not widen the box.
        for (const QPointF &p : paint.points)
            oval |= QRectF(p, QSizeF(0.001, 0.001));
        // An arc adds the box of its whole circle, whatever part of it is painted.
        if (paint.shape == Room::Paint::Arc)
            oval |= QRectF(paint.centre - QPointF(paint.radius, paint.radius),
                           QSizeF(2 * paint.radius, 2 * paint.radius));
    }
    // Lap counting needs this point to lie inside the loop; seen from outside, the angles of a
    // full lap would add up to nothing.
    const QPointF middle = oval.center();

    Run run(options, serviceMs);
    bool started = false;
    double startMs = 0, lastLapMs = 0, lastAngle = 0, turned = 0;
    double sum = 0, worst = 0, edgeSum = 0, edgeWorst = 0;
    int samples = 0, reads = 0, laps = 0;
    run.onPose = [&](const QJsonObject &pose) {
        // The robot drives on until stopAll, so poses after the last lap must not enter the sums.
        if (laps >= options.laps)
            return;
        const double t = pose.value(QLatin1String("t")).toDouble();
        const QPointF at(pose.value(QLatin1String("x")).toDouble(),
                         pose.value(QLatin1String("y")).toDouble());
        const double heading = qDegreesToRadians(pose.value(QLatin1String("heading")).toDouble());
        const double angle = std::atan2(at.y() - middle.y(), at.x() - middle.x());
        if (!started) {
            // Standing still while the programs connect belongs neither to the lap time nor to the
            // distances.
            if (!pose.value(QLatin1String("moving")).toBool())
                return;
            started = true;
            startMs = lastLapMs = t;
            // Makes the first step of the turned angle zero.
            lastAngle = angle;
        }
        // The remainder takes the short way round where atan2 jumps from pi to -pi: from 3.1 to
        // -3.1 the plain difference is -6.2, but 0.083 is added. This holds as long as the robot
        // turns less than half a circle about the middle between two poses.
        turned += std::remainder(angle - lastAngle, 2 * M_PI);
        lastAngle = angle;
        // Turns the sensor's offset by the robot's heading and adds it to the robot's position: at
        // 90 degrees an offset of (6, 0) becomes (0, 6).
        const QPointF sensor = at
            + QPointF(eye.x() * std::cos(heading) - eye.y() * std::sin(heading),
                      eye.x() * std::sin(heading) + eye.y() * std::cos(heading));
        const double cm = room.distanceToLine(sensor, Room::Black);
        sum += cm;
        worst = qMax(worst, cm);
        // Both sides of the edge count alike: with a half width of 1.25, distances of 0.75 and
        // 1.75 from the middle are each 0.5 off.
        edgeSum += std::abs(cm - halfWidth);
        edgeWorst = qMax(edgeWorst, std::abs(cm - halfWidth));
        ++samples;
        // The threshold is absolute, so what a pose overshoots is not lost: the first lap ends at
        // 6.28 radians, the second at 12.57. The sum is signed, so swinging back undoes progress,
        // and only turning towards growing angles completes laps.
        if (turned >= 2 * M_PI * (laps + 1)) {
            result.lapSeconds.push_back((t - lastLapMs) / 1000);
            lastLapMs = t;
            ++laps;
        }
    };
    run.onCommand = [&](const QJsonObject &command) {
        // Counts over the span that the rate is later divided by, from the first movement to the
        // end of the last lap.
        if (started && laps < options.laps && isSensorRead(command))
            ++reads;
    };
    if (!run.start({QStringLiteral("--world"), QStringLiteral("track"),
                    QStringLiteral("--pose-interval"), QStringLiteral("10"),
                    QStringLiteral("--snapshot"), picture},
                   QStringLiteral("line_follower.py"),
                   {QStringLiteral("--seconds"), QString::number(options.laps * 90 + 30)})) {
        result.why = QStringLiteral("could not start the programs");
        return result;
    }
    // Also ends when the host exits, since no more laps can follow. For 3 laps the script is given
    // 300 s and this wait 290 s, so the wait gives up before the script's own limit.
    const bool done = waitUntil([&] { return laps >= options.laps || !run.host().isRunning(); },
                                (options.laps * 90 + 20) * 1000);
    run.stopAll();
    // A host that exits early makes the wait succeed, so the laps are checked as well as the
    // timeout.
    if (!done || laps < options.laps) {
        result.why = started
            ? QStringLiteral("%1 of %2 laps: the robot lost the line").arg(laps).arg(options.laps)
            : QStringLiteral("the robot never moved");
        return result;
    }
    // Simulator time, in ms, from the first movement to the end of the last lap, which is the sum
    // of the lap times.
    const double seconds = (lastLapMs - startMs) / 1000;
    result.ok = true;
    result.meanCm = samples ? sum / samples : 0;
    result.worstCm = worst;
    result.edgeMeanCm = samples ? edgeSum / samples : 0;
    result.edgeWorstCm = edgeWorst;
    result.readsPerSecond = seconds > 0 ? reads / seconds : 0;
    return result;
}

// Takes the start from the first motor command and the rest from the poses, waits for the host to
// end, then asks for one more pose to read the sensor at the standstill.
WallRun runWall(const Options &options, int serviceMs)
{
    WallRun result;
    Run run(options, serviceMs);
    // -1 means "not seen yet", as 0 would be a possible time.
    double startMs = -1, restMs = -1, readsUntilRest = 0;
    int reads = 0;
    bool hostDone = false, asked = false, answered = false;
    double reading = -1;
    run.onCommand = [&](const QJsonObject &command) {
        const QString op = command.value(QLatin1String("op")).toString();
        // Only the first motor start sets the time; later ones leave it alone. Sensor reads before
        // it are not counted.
        if (op == QLatin1String("OUTPUT_START") && startMs < 0)
            startMs = command.value(QLatin1String("t")).toDouble();
        else if (isSensorRead(command) && startMs >= 0 && restMs < 0)
            ++reads;
    };
    run.onPose = [&](const QJsonObject &pose) {
        const bool moving = pose.value(QLatin1String("moving")).toBool();
        // Taken once, at the first pose after the start that is not moving; the read count is
        // frozen with it so that count and duration cover the same span.
        if (startMs >= 0 && restMs < 0 && !moving) {
            restMs = pose.value(QLatin1String("t")).toDouble();
            readsUntilRest = reads;
        }
        // Any pose that arrives after asking will do, be it the requested one or one of the
        // regular ones. The reading is that of port 1, or -1 if the pose has no number there.
        if (asked) {
            reading = pose.value(QLatin1String("sensors"))[QLatin1String("1")].toDouble(-1);
            answered = true;
        }
    };
    if (!run.start({QStringLiteral("--world"), QStringLiteral("arena"),
                    QStringLiteral("--pose-interval"), QStringLiteral("50")},
                   QStringLiteral("stop_at_wall.py"),
                   {QStringLiteral("--seconds"), QStringLiteral("40")})) {
        result.why = QStringLiteral("could not start the programs");
        return result;
    }
    QObject::connect(&run.host(), &JsonLineProcess::finished, [&] { hostDone = true; });
    // Both are needed: while the host still runs it could start the motors again. The 50 s leave
    // 10 s beyond the 40 s given to the script.
    if (!waitUntil([&] { return hostDone && restMs >= 0; }, 50000)) {
        result.why = QStringLiteral("the robot did not come to rest");
        return result;
    }
    asked = true;
    run.send("pose");
    // The outcome of the wait needs no check of its own: without an answer the reading is still -1
    // and the next test reports it.
    waitUntil([&] { return answered; }, 3000);
    run.stopAll();
    if (reading < 0) {
        result.why = QStringLiteral("no reading at rest");
        return result;
    }
    result.ok = true;
    result.stoppedCm = reading;
    // Simulator times in ms: a start at 1200 and rest at 5700 give 4.5 s.
    result.seconds = (restMs - startMs) / 1000;
    result.readsPerSecond = result.seconds > 0 ? readsUntilRest / result.seconds : 0;
    return result;
}

} // namespace

// Runs everything one after another, since the programs of each run use the same fixed ports, and
// prints the tables at the end. Progress and failures go to stderr, which keeps stdout to the
// report.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    keepLog(Log::Warnings);
    CommandLine commandLine(
        QStringLiteral("Control through the module at a brick's pace: a line follower's laps and "
                       "a stop at a wall, in ev3-sim's world."));
    commandLine.addLoopOptions(CommandLine::ModuleProgram::Standalone);
    const QString tree = QCoreApplication::applicationDirPath();
    const QCommandLineOption services(QStringLiteral("services"),
                                      QStringLiteral("ev3-sim service times in ms (5)."),
                                      QStringLiteral("MS,..."), QStringLiteral("5"));
    const QCommandLineOption runs(QStringLiteral("runs"),
                                  QStringLiteral("Line-follower runs per service time (3)."),
                                  QStringLiteral("N"), QStringLiteral("3"));
    const QCommandLineOption laps(QStringLiteral("laps"), QStringLiteral("Laps per run (3)."),
                                  QStringLiteral("N"), QStringLiteral("3"));
    const QCommandLineOption wallRuns(QStringLiteral("wall-runs"),
                                      QStringLiteral("Stops at the wall per service time (5; 0: "
                                                     "none)."),
                                      QStringLiteral("N"), QStringLiteral("5"));
    const QCommandLineOption python(QStringLiteral("python"), QStringLiteral("Python 3 (python3)."),
                                    QStringLiteral("PATH"), QStringLiteral("python3"));
    const QCommandLineOption examples(
        QStringLiteral("examples"), QStringLiteral("The zuhost examples."), QStringLiteral("DIR"),
        QDir::cleanPath(tree + QStringLiteral("/../../python/examples")));
    const QCommandLineOption out(
        QStringLiteral("out"),
        QStringLiteral("Where the trails' pictures go (build/bench/control)."),
        QStringLiteral("DIR"), tree + QStringLiteral("/control"));
    commandLine.addOptions({services, runs, laps, wallRuns, python, examples, out});
    commandLine.process(app);

    Options options;
    // Assigns only the base part of the options; the bench's own fields follow one by one.
    static_cast<LoopPrograms &>(options) = commandLine.programs();
    // Empty parts are skipped, so "5,,20" gives two service times.
    for (const QString &ms :
         commandLine.value(services).split(QLatin1Char(','), Qt::SkipEmptyParts))
        options.services.push_back(ms.toInt());
    // At least one run and one lap, but zero wall runs are allowed and leave out that task and its
    // table.
    options.runs = qMax(1, commandLine.number(runs));
    options.laps = qMax(1, commandLine.number(laps));
    options.wallRuns = qMax(0, commandLine.number(wallRuns));
    options.python = commandLine.value(python);
    options.examples = commandLine.value(examples);
    options.out = commandLine.value(out);
    QDir().mkpath(options.out);

    // Failed runs are kept too, so that the tables can show how many of the attempted runs were
    // done.
    struct Row
    {
        int serviceMs;
        std::vector<LineRun> line;
        std::vector<WallRun> wall;
    };
    std::vector<Row> rows;
    bool allOk = true;
    for (int serviceMs : options.services) {
        Row row{serviceMs, {}, {}};
        for (int i = 1; i <= options.runs; ++i) {
            // The service time and the run number keep the pictures apart, as in
            // "line-service5-run2.png"; a later bench with the same output directory uses the same
            // names again.
            const QString picture
                = QDir(options.out)
                      .filePath(QStringLiteral("line-service%1-run%2.png").arg(serviceMs).arg(i));
            std::fprintf(stderr, "bench_control: service %d ms, line follower, run %d\n", serviceMs,
                         i);
            row.line.push_back(runLine(options, serviceMs, picture));
            if (!row.line.back().ok) {
                std::fprintf(stderr, "bench_control:   %s\n", qPrintable(row.line.back().why));
                // A failed run does not end the bench; it only changes the exit code.
                allOk = false;
            }
        }
        for (int i = 1; i <= options.wallRuns; ++i) {
            std::fprintf(stderr, "bench_control: service %d ms, stop at the wall, run %d\n",
                         serviceMs, i);
            row.wall.push_back(runWall(options, serviceMs));
            if (!row.wall.back().ok) {
                std::fprintf(stderr, "bench_control:   %s\n", qPrintable(row.wall.back().why));
                allOk = false;
            }
        }
        rows.push_back(row);
    }

    std::printf("\nLine follower on the track, %d laps a run, %d runs per service time "
                "(medians over the runs; in brackets the smallest and the largest):\n\n",
                options.laps, options.runs);
    std::printf("| Service | Runs done | Lap time s | From the line's middle, mean cm | Worst cm | "
                "From the edge it follows, mean cm | Worst cm | Colour readings/s |\n"
                "|---|---|---|---|---|---|---|---|\n");
    for (const Row &row : rows) {
        std::vector<double> lap, mean, worst, edgeMean, edgeWorst, rate;
        for (const LineRun &run : row.line) {
            if (!run.ok)
                continue;
            // Each run enters with its own median lap, so the bracketed spread is between runs,
            // not between single laps.
            lap.push_back(median(run.lapSeconds));
            mean.push_back(run.meanCm);
            worst.push_back(run.worstCm);
            edgeMean.push_back(run.edgeMeanCm);
            edgeWorst.push_back(run.edgeWorstCm);
            rate.push_back(run.readsPerSecond);
        }
        // Gives the median with the smallest and largest in brackets: 10, 11 and 12 with one
        // decimal become "11.0 (10.0-12.0)". The decimals are passed before each number because
        // "%.*f" takes its precision as an argument.
        const auto spread = [](const std::vector<double> &values, int decimals) {
            return QString::asprintf("%.*f (%.*f-%.*f)", decimals, median(values), decimals,
                                     smallest(values), decimals, largest(values))
                .toUtf8();
        };
        // The byte arrays from spread are temporaries that live until the end of this statement,
        // so their constData pointers hold for the whole printf call.
        std::printf("| %d ms | %zu of %zu | %s | %s | %s | %s | %s | %s |\n", row.serviceMs,
                    lap.size(), row.line.size(), spread(lap, 1).constData(),
                    spread(mean, 2).constData(), spread(worst, 2).constData(),
                    spread(edgeMean, 2).constData(), spread(edgeWorst, 2).constData(),
                    spread(rate, 0).constData());
    }
    if (options.wallRuns > 0) {
        std::printf("\nStop at 20 cm from the wall in the arena, %d runs per service time:\n\n",
                    options.wallRuns);
        std::printf("| Service | Runs done | Stopped at cm | Off by, worst cm | Start to rest s | "
                    "Distance readings/s |\n|---|---|---|---|---|---|\n");
        for (const Row &row : rows) {
            std::vector<double> at, off, seconds, rate;
            for (const WallRun &run : row.wall) {
                if (!run.ok)
                    continue;
                at.push_back(run.stoppedCm);
                // Stopping short and stopping late count alike: 18.5 and 21.5 are both 1.5 off the
                // 20 cm target.
                off.push_back(std::abs(run.stoppedCm - 20));
                seconds.push_back(run.seconds);
                rate.push_back(run.readsPerSecond);
            }
            std::printf(
                "| %d ms | %zu of %zu | %.1f (%.1f-%.1f) | %.1f | %.2f (%.2f-%.2f) | %.0f |\n",
                row.serviceMs, at.size(), row.wall.size(), median(at), smallest(at), largest(at),
                largest(off), median(seconds), smallest(seconds), largest(seconds), median(rate));
        }
    }
    std::printf("\nmodule: %s; pictures of the trails in %s\n",
                qPrintable(QFileInfo(options.module).fileName()), qPrintable(options.out));
    // A single failed run of either task makes the exit code 1, though the tables are still
    // printed from the runs that succeeded.
    return allOk ? 0 : 1;
}
