// The demo of the whole loop: the brick simulator with a robot in a room, a
// host program and the standalone module, each a program of its own, as a
// user would run them. The host (python/examples/stop_at_wall.py through
// zuhost, or ev3-host running a script) drives the robot toward the wall
// and stops it 20 cm from it by its distance sensor, through the module, at
// a brick's pace. This driver prints what the host said, the module's log
// and what the simulator decoded and where its robot went, and ends with a
// verdict: where the robot stopped. The simulator writes the trail's picture.
//
//   ev3-demo [--sim PATH] [--module PATH] [--python PATH] [--example FILE]
//            [--host PATH --script FILE] [--picture FILE.png] [--verbose]
//
// Run it in a private network (scripts/demo does): the programs use the fixed
// ports 3015, 5555 and 8080 on loopback.

#include "jsonlineprocess.h"
#include "signalwatcher.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QTimer>

#include <cmath>
#include <csignal>
#include <cstdio>

namespace {

// Where the host is to stop the robot, and how near is good.
constexpr double StopAt = 20;
constexpr double Tolerance = 2;

void print(const char *who, const QString &text)
{
    std::printf("%-6s| %s\n", who, qPrintable(text));
    std::fflush(stdout);
}

QString number(const QJsonValue &value)
{
    return QString::number(value.toDouble());
}

// Centimetres and degrees as the transcript shows them: one decimal.
QString tenths(const QJsonValue &value)
{
    return QString::number(value.toDouble(), 'f', 1);
}

// What Qt's platform says on standard error, not the program: only with
// --verbose.
bool platformChatter(const QString &line)
{
    return line.startsWith(QLatin1String("QStandardPaths"))
        || line.contains(QLatin1String("propagateSizeHints"));
}

class Demo : public QObject
{
public:
    Demo(const QCommandLineParser &options);
    bool start();
    void finish(int code, const QString &why);

private:
    bool startHost();
    void showSimLine(const QByteArray &line);
    void showModuleLine(const QByteArray &line);
    void showSimEvent(const QJsonObject &event);
    void showCommand(const QJsonObject &event);
    void showPose(const QJsonObject &event);
    void showHostText(const QByteArray &line);
    void showHostLine(const QJsonObject &line);
    void hostEnded(int code, QProcess::ExitStatus status);
    void judgeOnceAtRest();
    bool startProgram(JsonLineProcess &program, const QString &path, const QStringList &arguments);

    QString m_simPath;
    QString m_modulePath;
    QString m_hostPath;
    QString m_script; // ev3-host's script; empty: the Python example
    QString m_python;
    QString m_example;
    QString m_picture;
    QString m_source; // the source tree, for zuhost
    bool m_verbose = false;

    JsonLineProcess m_sim;
    QByteArray m_simErrors; // its standard error, a partial line
    JsonLineProcess m_host;
    JsonLineProcess m_module;
    QDateTime m_started;
    bool m_finished = false;
    bool m_hostDone = false; // it ended with exit code 0

    // What the simulator decoded and where its robot is.
    int m_sensorReads = 0;
    int m_powerCommands = 0;
    int m_lastPrintedPower = 0;
    bool m_running = false;
    bool m_stopped = false; // an OUTPUT_STOP came after the robot ran
    bool m_moving = false;
    bool m_askedPose = false;
};

Demo::Demo(const QCommandLineParser &options)
    : m_verbose(options.isSet(QStringLiteral("verbose")))
{
    // Next to each other in the build tree unless told otherwise; the build
    // tree is in the source tree.
    const QDir here(QCoreApplication::applicationDirPath());
    const auto pick = [&options](const char *option, const QString &fallback) {
        const QString given = options.value(QLatin1String(option));
        return given.isEmpty() ? QDir::cleanPath(fallback) : given;
    };
    m_simPath = pick("sim", here.filePath(QStringLiteral("../sim/ev3-sim")));
    m_modulePath = pick("module", here.filePath(QStringLiteral("../module/ev3-module")));
    m_hostPath = pick("host", here.filePath(QStringLiteral("../host/ev3-host")));
    m_script = options.value(QStringLiteral("script"));
    m_python = pick("python", QStringLiteral("python3"));
    m_example
        = pick("example", here.filePath(QStringLiteral("../../python/examples/stop_at_wall.py")));
    m_source = QFileInfo(m_example).absoluteDir().filePath(QStringLiteral("../.."));
    m_picture = pick("picture", here.filePath(QStringLiteral("../demo-trail.png")));
}

bool Demo::startProgram(JsonLineProcess &program, const QString &path, const QStringList &arguments)
{
    // Ended with SIGTERM when the demo dies, so that they close in order.
    program.setDeathSignal(SIGTERM);
    if (!program.start(path, arguments)) {
        print("demo", QStringLiteral("cannot start %1: %2").arg(path, program.errorString()));
        return false;
    }
    return true;
}

bool Demo::start()
{
    m_started = QDateTime::currentDateTime();
    print("demo", QStringLiteral("simulator %1, the robot in the arena").arg(m_simPath));
    connect(&m_sim, &JsonLineProcess::lineRead, this, &Demo::showSimLine);
    connect(&m_sim, &JsonLineProcess::jsonLineRead, this, &Demo::showSimEvent);
    // Its standard error apart from its events: a fault is shown, Qt's
    // platform chatter is not.
    m_sim.process().setProcessChannelMode(QProcess::SeparateChannels);
    connect(&m_sim.process(), &QProcess::readyReadStandardError, this, [this] {
        m_simErrors.append(m_sim.process().readAllStandardError());
        int end;
        while ((end = m_simErrors.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(m_simErrors.left(end));
            m_simErrors.remove(0, end + 1);
            if (m_verbose || !platformChatter(line))
                print("sim", line);
        }
    });
    if (!startProgram(m_sim, m_simPath,
                      {QStringLiteral("--beacon-to"), QStringLiteral("127.0.0.1"),
                       QStringLiteral("--beacon-interval"), QStringLiteral("300"),
                       QStringLiteral("--name"), QStringLiteral("DemoBrick"),
                       // One command at a time, a few milliseconds each, as a
                       // brick over WiFi serves.
                       QStringLiteral("--service"), QStringLiteral("5:1"),
                       QStringLiteral("--world"), QStringLiteral("arena"),
                       QStringLiteral("--pose-interval"), QStringLiteral("250"),
                       QStringLiteral("--snapshot"), m_picture}))
        return false;

    if (!startHost())
        return false;

    // The module runs offscreen where there is no display to show its window.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!environment.contains(QStringLiteral("DISPLAY"))
        && !environment.contains(QStringLiteral("WAYLAND_DISPLAY")))
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    m_module.setEnvironment(environment);
    // Its log tells how it found the host and the brick.
    m_module.process().setProcessChannelMode(QProcess::MergedChannels);
    connect(&m_module, &JsonLineProcess::lineRead, this, &Demo::showModuleLine);
    print("demo", QStringLiteral("module %1").arg(m_modulePath));
    if (!startProgram(m_module, m_modulePath, {}))
        return false;
    connect(&m_module, &JsonLineProcess::finished, this,
            [this] { finish(1, QStringLiteral("the module ended before the demo did")); });

    QTimer::singleShot(45000, this, [this] { finish(1, QStringLiteral("timed out after 45 s")); });
    return true;
}

bool Demo::startHost()
{
    connect(&m_host, &JsonLineProcess::finished, this, &Demo::hostEnded);
    m_host.process().setProcessChannelMode(QProcess::MergedChannels);
    if (!m_script.isEmpty()) {
        print("demo", QStringLiteral("host %1 --script %2").arg(m_hostPath, m_script));
        connect(&m_host, &JsonLineProcess::jsonLineRead, this, &Demo::showHostLine);
        return startProgram(m_host, m_hostPath,
                            {QStringLiteral("--json"), QStringLiteral("--script"), m_script});
    }
    print("demo", QStringLiteral("host %1 %2 (zuhost)").arg(m_python, m_example));
    // zuhost from the source tree, ahead of an installed one.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString path = environment.value(QStringLiteral("PYTHONPATH"));
    const QString library = QDir::cleanPath(m_source + QStringLiteral("/python"));
    environment.insert(QStringLiteral("PYTHONPATH"),
                       path.isEmpty() ? library : library + QLatin1Char(':') + path);
    environment.insert(QStringLiteral("PYTHONDONTWRITEBYTECODE"), QStringLiteral("1"));
    environment.insert(QStringLiteral("PYTHONUNBUFFERED"), QStringLiteral("1"));
    m_host.setEnvironment(environment);
    connect(&m_host, &JsonLineProcess::lineRead, this, &Demo::showHostText);
    return startProgram(m_host, m_python,
                        {m_example, QStringLiteral("--stop-at"), QString::number(StopAt),
                         QStringLiteral("--tolerance"), QString::number(Tolerance)});
}

void Demo::showSimLine(const QByteArray &line)
{
    if (m_verbose)
        print("sim", QString::fromUtf8(line));
}

void Demo::hostEnded(int code, QProcess::ExitStatus status)
{
    const int exit = status == QProcess::NormalExit ? code : -1;
    // The module only notices that its host has gone.
    m_module.disconnect(this);
    if (exit != 0) {
        finish(1, QStringLiteral("the host failed (exit %1)").arg(exit));
        return;
    }
    m_hostDone = true;
    judgeOnceAtRest();
    // The last frames may still be on their way to the simulator, and the
    // robot may roll a little: the verdict comes once it is at rest.
    QTimer::singleShot(5000, this, [this] {
        finish(1, QStringLiteral("the robot did not come to rest after the host stopped it"));
    });
}

void Demo::judgeOnceAtRest()
{
    if (!m_hostDone || !m_stopped || m_moving || m_askedPose)
        return;
    // Its pose now, with what its sensors read, comes back as a pose event.
    m_askedPose = true;
    m_sim.writeLine(QByteArrayLiteral("pose"));
}

void Demo::showSimEvent(const QJsonObject &event)
{
    const QString name = event.value(QLatin1String("event")).toString();
    if (name == QLatin1String("connect")) {
        print("sim",
              QStringLiteral("module connected from %1").arg(event.value("from").toString()));
    } else if (name == QLatin1String("unlock")) {
        print("sim", QStringLiteral("unlock %1").arg(event.value("result").toString()));
    } else if (name == QLatin1String("command")) {
        showCommand(event);
    } else if (name == QLatin1String("pose")) {
        showPose(event);
    } else if (name == QLatin1String("collision")) {
        print("sim",
              QStringLiteral("the robot ran into something at %1, %2 cm")
                  .arg(number(event.value("x")), number(event.value("y"))));
    } else if (name == QLatin1String("fault")) {
        print("sim", QStringLiteral("fault: %1").arg(event.value("reason").toString()));
    }
}

void Demo::showCommand(const QJsonObject &event)
{
    const QString op = event.value(QLatin1String("op")).toString();
    if (op == QLatin1String("INPUT_DEVICE")) {
        // Summed up at the end: they come every few ms. The module's own
        // look at the ports (GET_TYPEMODE) is no sensor's read.
        if (event.value(QLatin1String("sub")) != QLatin1String("GET_TYPEMODE"))
            ++m_sensorReads;
    } else if (op == QLatin1String("OUTPUT_POLARITY")) {
        // Sent with every power; the power line says what matters.
    } else if (op == QLatin1String("OUTPUT_POWER") || op == QLatin1String("OUTPUT_SPEED")) {
        ++m_powerCommands;
        const bool power = op == QLatin1String("OUTPUT_POWER");
        const int value
            = event.value(power ? QLatin1String("power") : QLatin1String("speed")).toInt();
        // The controller changes the power at every reading near the wall;
        // the transcript shows steps of 10 and the last.
        if (std::abs(value - m_lastPrintedPower) >= 10 || value == 0 || !m_running) {
            m_lastPrintedPower = value;
            print("sim",
                  QStringLiteral("decoded %1: ports %2, %3 %4")
                      .arg(op, event.value("ports").toString(),
                           power ? QStringLiteral("power") : QStringLiteral("speed"))
                      .arg(value));
        }
    } else if (op == QLatin1String("OUTPUT_START")) {
        m_running = true;
        print(
            "sim",
            QStringLiteral("decoded OUTPUT_START: ports %1").arg(event.value("ports").toString()));
    } else if (op == QLatin1String("OUTPUT_STOP")) {
        print("sim",
              QStringLiteral("decoded OUTPUT_STOP: ports %1, brake %2 (%3 power commands "
                             "so far)")
                  .arg(event.value("ports").toString(), number(event.value("brake")))
                  .arg(m_powerCommands));
        if (m_running)
            m_stopped = true;
        m_running = false;
        judgeOnceAtRest();
    } else {
        print("sim", QStringLiteral("decoded %1").arg(op));
    }
}

void Demo::showPose(const QJsonObject &event)
{
    m_moving = event.value(QLatin1String("moving")).toBool();
    const QJsonValue distance = event.value(QLatin1String("sensors")).toObject().value("1");
    const QString reading = distance.isUndefined()
        ? QString()
        : QStringLiteral(", distance sensor %1 cm").arg(tenths(distance));
    print("sim",
          QStringLiteral("robot at %1, %2 cm, heading %3\u00b0, %4 cm/s%5")
              .arg(tenths(event.value("x")), tenths(event.value("y")),
                   tenths(event.value("heading")), tenths(event.value("speed")), reading));
    if (m_askedPose) {
        const double cm = distance.toDouble(-1);
        const QString where = QStringLiteral("at %1, %2 cm")
                                  .arg(tenths(event.value("x")), tenths(event.value("y")));
        if (cm >= 0 && std::abs(cm - StopAt) <= Tolerance)
            finish(0,
                   QStringLiteral("the host drove the robot through the module and stopped it "
                                  "%1 cm from the wall (%2)")
                       .arg(cm, 0, 'f', 1)
                       .arg(where));
        else
            finish(1,
                   QStringLiteral("the robot stopped %1 cm from the wall (%2), not within %3 cm "
                                  "of %4")
                       .arg(cm, 0, 'f', 1)
                       .arg(where)
                       .arg(Tolerance)
                       .arg(StopAt));
        return;
    }
    judgeOnceAtRest();
}

void Demo::showModuleLine(const QByteArray &bytes)
{
    const QString line = QString::fromUtf8(bytes);
    if (m_verbose || !platformChatter(line))
        print("module", line);
}

void Demo::showHostText(const QByteArray &line)
{
    print("host", QString::fromUtf8(line));
}

void Demo::showHostLine(const QJsonObject &line)
{
    const QString type = line.value(QLatin1String("type")).toString();
    if (type == QLatin1String("command")) {
        print("host", QStringLiteral("> %1").arg(line.value("command").toString()));
    } else if (type == QLatin1String("hello")) {
        print("host",
              QStringLiteral("< hello from %1, protocol %2, %3 classes")
                  .arg(line.value("module").toString(), number(line.value("version")))
                  .arg(line.value("catalogue").toObject().value("components").toArray().size()));
    } else if (type == QLatin1String("created")) {
        print("host",
              QStringLiteral("< created component %1").arg(number(line.value("component"))));
    } else if (type == QLatin1String("result")) {
        const QString command = line.value("command").toString();
        if (!line.value("ok").toBool())
            print("host", QStringLiteral("  failed: %1").arg(line.value("error").toString()));
        else if (command.startsWith(QLatin1String("wait ")) // what ended the wait
                 || command.startsWith(QLatin1String("wait-value ")))
            print("host",
                  QStringLiteral("< %1 = %2")
                      .arg(line.value("object").toString(),
                           line.value("value").isDouble()
                               // a 32-bit float, to its own precision
                               ? QString::number(line.value("value").toDouble(), 'g', 7)
                               : line.value("value").toVariant().toString()));
    } else if (type == QLatin1String("error")) {
        print("host",
              QStringLiteral("< error %1: %2")
                  .arg(number(line.value("code")), line.value("text").toString()));
    } else if (type == QLatin1String("disconnected")) {
        print("host",
              QStringLiteral("module disconnected: %1").arg(line.value("reason").toString()));
    } else if (type == QLatin1String("warning")) {
        print("host", QStringLiteral("warning: %1").arg(line.value("message").toString()));
    }
}

void Demo::finish(int code, const QString &why)
{
    if (m_finished)
        return;
    m_finished = true;
    print("sim", QStringLiteral("answered %1 sensor reads").arg(m_sensorReads));
    // The simulator last: it writes the trail's picture as it stops.
    for (JsonLineProcess *program : {&m_module, &m_host, &m_sim}) {
        program->disconnect(this);
        program->stop(3000);
    }
    const QFileInfo picture(m_picture);
    if (picture.exists() && picture.lastModified() >= m_started.addSecs(-1))
        print("demo", QStringLiteral("the robot's trail: %1").arg(picture.absoluteFilePath()));
    print("demo",
          QStringLiteral("%1: %2").arg(code == 0 ? QStringLiteral("PASS") : QStringLiteral("FAIL"),
                                       why));
    QCoreApplication::exit(code);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser options;
    options.setApplicationDescription(QStringLiteral(
        "Runs the brick simulator with a robot in the arena, a host program and the standalone\n"
        "module together: the host stops the robot 20 cm from the wall."));
    options.addHelpOption();
    options.addOptions({
        {QStringLiteral("sim"), QStringLiteral("The ev3-sim program."), QStringLiteral("path")},
        {QStringLiteral("module"), QStringLiteral("The ev3-module program."),
         QStringLiteral("path")},
        {QStringLiteral("python"), QStringLiteral("The Python 3 to run the example with."),
         QStringLiteral("path")},
        {QStringLiteral("example"), QStringLiteral("The host: a zuhost program."),
         QStringLiteral("file")},
        {QStringLiteral("host"), QStringLiteral("The ev3-host program, for --script."),
         QStringLiteral("path")},
        {QStringLiteral("script"),
         QStringLiteral("Let ev3-host run this script as the host instead of the example."),
         QStringLiteral("file")},
        {QStringLiteral("picture"),
         QStringLiteral("Where the simulator writes the trail's picture."),
         QStringLiteral("file.png")},
        {QStringLiteral("verbose"),
         QStringLiteral("Also print the simulator's event lines and the module's log.")},
    });
    options.process(app);

    // SIGINT and SIGTERM end the demo through the event loop, so every
    // program is stopped on the way out.
    Demo demo(options);
    SignalWatcher watcher;
    watcher.install();
    QObject::connect(&watcher, &SignalWatcher::received, &demo,
                     [&demo] { demo.finish(130, QStringLiteral("interrupted")); });
    if (!demo.start())
        return 1;
    return app.exec();
}
