// The demo of the whole loop: the brick simulator, the host stand-in and the
// standalone module, each a program of its own, as a user would run them. The
// host runs a script from the repository; this driver feeds the simulator the
// sensor values the script expects, and prints what the host sent, what came
// back to it, and what the simulator decoded, ending with a verdict.
//
//   ev3-demo [--sim PATH] [--host PATH] [--module PATH] [--script FILE] [--verbose]
//
// Run it in a private network (scripts/demo does): the programs use the fixed
// ports 3015, 5555 and 8080 on loopback.

#include "jsonlineprocess.h"
#include "signalwatcher.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QTimer>

#include <csignal>
#include <cstdio>

namespace {

void print(const char *who, const QString &text)
{
    std::printf("%-6s| %s\n", who, qPrintable(text));
    std::fflush(stdout);
}

QString number(const QJsonValue &value)
{
    return QString::number(value.toDouble());
}

class Demo : public QObject
{
public:
    Demo(const QCommandLineParser &options);
    bool start();
    void finish(int code, const QString &why);

private:
    void showSimLine(const QByteArray &line);
    void showModuleLine(const QByteArray &line);
    void showSimEvent(const QJsonObject &event);
    void showHostLine(const QJsonObject &line);
    void hostEnded(int code, QProcess::ExitStatus status);
    void judgeOnceDecoded();
    bool startProgram(JsonLineProcess &program, const QString &path, const QStringList &arguments);

    QString m_simPath;
    QString m_hostPath;
    QString m_modulePath;
    QString m_script;
    bool m_verbose = false;

    JsonLineProcess m_sim;
    JsonLineProcess m_host;
    JsonLineProcess m_module;
    bool m_finished = false;
    bool m_hostDone = false; // its script ran to the end

    // What the simulator decoded, for the verdict.
    bool m_sawPower = false;
    bool m_sawTone = false;
    bool m_sawStop = false;
    int m_sensorReads = 0;
    int m_hostExit = -1;
    QHash<QString, QString> m_lastValues;
};

Demo::Demo(const QCommandLineParser &options)
    : m_verbose(options.isSet(QStringLiteral("verbose")))
{
    // Next to each other in the build tree unless told otherwise.
    const QDir here(QCoreApplication::applicationDirPath());
    const auto pick = [&options](const char *option, const QString &fallback) {
        const QString given = options.value(QLatin1String(option));
        return given.isEmpty() ? QDir::cleanPath(fallback) : given;
    };
    m_simPath = pick("sim", here.filePath(QStringLiteral("../sim/ev3-sim")));
    m_hostPath = pick("host", here.filePath(QStringLiteral("../host/ev3-host")));
    m_modulePath = pick("module", here.filePath(QStringLiteral("../module/ev3-module")));
    m_script = pick("script", here.filePath(QStringLiteral("../../scripts/demo.ev3host")));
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
    print("demo", QStringLiteral("simulator %1").arg(m_simPath));
    connect(&m_sim, &JsonLineProcess::lineRead, this, &Demo::showSimLine);
    connect(&m_sim, &JsonLineProcess::jsonLineRead, this, &Demo::showSimEvent);
    if (!startProgram(m_sim, m_simPath,
                      {QStringLiteral("--beacon-to"), QStringLiteral("127.0.0.1"),
                       QStringLiteral("--beacon-interval"), QStringLiteral("300"),
                       QStringLiteral("--name"), QStringLiteral("DemoBrick"),
                       // One command at a time, a few milliseconds each, as a
                       // brick over WiFi serves.
                       QStringLiteral("--service"), QStringLiteral("5:1")}))
        return false;
    // What the brick's sensors measure before anyone asks.
    m_sim.writeLine(QByteArrayLiteral("sensor 1 42.5 ultrasonic"));
    m_sim.writeLine(QByteArrayLiteral("sensor 2 3 color"));

    print("demo", QStringLiteral("host %1 --script %2").arg(m_hostPath, m_script));
    connect(&m_host, &JsonLineProcess::jsonLineRead, this, &Demo::showHostLine);
    connect(&m_host, &JsonLineProcess::finished, this, &Demo::hostEnded);
    if (!startProgram(m_host, m_hostPath,
                      {QStringLiteral("--json"), QStringLiteral("--script"), m_script}))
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

void Demo::showSimLine(const QByteArray &line)
{
    if (m_verbose)
        print("sim", QString::fromUtf8(line));
}

void Demo::hostEnded(int code, QProcess::ExitStatus status)
{
    m_hostExit = status == QProcess::NormalExit ? code : -1;
    // The module only notices that its host has gone.
    m_module.disconnect(this);
    if (m_hostExit != 0) {
        finish(1, QStringLiteral("the host's script failed (exit %1)").arg(code));
        return;
    }
    m_hostDone = true;
    judgeOnceDecoded();
    // The last frames may still be on their way to the simulator: the verdict
    // comes as soon as it has decoded them, or after this much.
    QTimer::singleShot(3000, this, [this] {
        finish(1, QStringLiteral("the simulator did not decode every command"));
    });
}

void Demo::judgeOnceDecoded()
{
    if (m_hostDone && m_sawPower && m_sawTone && m_sawStop)
        finish(0,
               QStringLiteral("the host drove a motor, read a distance and a colour sensor and "
                              "played a tone through the module"));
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
        const QString op = event.value(QLatin1String("op")).toString();
        if (op == QLatin1String("INPUT_DEVICE")) {
            // Summed up at the end: they come every few ms. The module's own
            // look at the ports (GET_TYPEMODE) is no sensor's read.
            if (event.value(QLatin1String("sub")) != QLatin1String("GET_TYPEMODE"))
                ++m_sensorReads;
        } else if (op == QLatin1String("OUTPUT_POWER") || op == QLatin1String("OUTPUT_SPEED")) {
            print("sim",
                  QStringLiteral("decoded %1: ports %2, %3 %4")
                      .arg(op, event.value("ports").toString(),
                           op == QLatin1String("OUTPUT_POWER") ? QStringLiteral("power")
                                                               : QStringLiteral("speed"),
                           number(event.value(op == QLatin1String("OUTPUT_POWER")
                                                  ? QLatin1String("power")
                                                  : QLatin1String("speed")))));
            if (op == QLatin1String("OUTPUT_POWER") && event.value("power").toDouble() == 50)
                m_sawPower = true;
        } else if (op == QLatin1String("OUTPUT_STOP")) {
            print("sim",
                  QStringLiteral("decoded OUTPUT_STOP: ports %1, brake %2")
                      .arg(event.value("ports").toString(), number(event.value("brake"))));
            if (m_sawPower)
                m_sawStop = true;
        } else if (op == QLatin1String("SOUND")) {
            print("sim",
                  QStringLiteral("decoded SOUND TONE: %1 Hz, volume %2, %3 ms")
                      .arg(number(event.value("frequency")), number(event.value("volume")),
                           number(event.value("duration"))));
            if (event.value("frequency").toDouble() == 440)
                m_sawTone = true;
        } else {
            print("sim", QStringLiteral("decoded %1").arg(op));
        }
    } else if (name == QLatin1String("fault")) {
        print("sim", QStringLiteral("fault: %1").arg(event.value("reason").toString()));
    }
    judgeOnceDecoded();
}

void Demo::showModuleLine(const QByteArray &bytes)
{
    const QString line = QString::fromUtf8(bytes);
    // The platform's own chatter only with --verbose.
    const bool platform = line.startsWith(QLatin1String("QStandardPaths"))
        || line.contains(QLatin1String("propagateSizeHints"));
    if (m_verbose || !platform)
        print("module", line);
}

void Demo::showHostLine(const QJsonObject &line)
{
    const QString type = line.value(QLatin1String("type")).toString();
    if (type == QLatin1String("command")) {
        const QString command = line.value("command").toString();
        print("host", QStringLiteral("> %1").arg(command));
        // The script's cues for the simulator: what the brick measures next.
        if (command.startsWith(QLatin1String("echo the obstacle comes closer")))
            m_sim.writeLine(QByteArrayLiteral("sensor 1 17 ultrasonic"));
        else if (command.startsWith(QLatin1String("echo a red brick")))
            m_sim.writeLine(QByteArrayLiteral("sensor 2 5 color"));
    } else if (type == QLatin1String("hello")) {
        print("host",
              QStringLiteral("< hello from %1, protocol %2, %3 classes")
                  .arg(line.value("module").toString(), number(line.value("version")))
                  .arg(line.value("catalogue").toObject().value("components").toArray().size()));
    } else if (type == QLatin1String("created")) {
        print("host",
              QStringLiteral("< created component %1").arg(number(line.value("component"))));
    } else if (type == QLatin1String("event")) {
        // Sensors report every reading; the transcript shows the changes.
        const QString alias = line.value("alias").toString();
        const QString object
            = QStringLiteral("%1.%2").arg(alias.isEmpty() ? number(line.value("component")) : alias,
                                          line.value("object").toString());
        const QString value = line.value("value").toVariant().toString();
        if (m_lastValues.value(object) != value) {
            m_lastValues.insert(object, value);
            print("host", QStringLiteral("< event %1 = %2").arg(object, value));
        }
    } else if (type == QLatin1String("value")) {
        print(
            "host",
            QStringLiteral("< value %1 = %2")
                .arg(line.value("object").toString(), line.value("value").toVariant().toString()));
    } else if (type == QLatin1String("error")) {
        print("host",
              QStringLiteral("< error %1: %2")
                  .arg(number(line.value("code")), line.value("text").toString()));
    } else if (type == QLatin1String("result")) {
        if (!line.value("ok").toBool())
            print("host", QStringLiteral("  failed: %1").arg(line.value("error").toString()));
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
    for (JsonLineProcess *program : {&m_module, &m_host, &m_sim}) {
        program->disconnect(this);
        program->stop(3000);
    }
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
        "Runs the brick simulator, the host stand-in and the standalone module together."));
    options.addHelpOption();
    options.addOptions({
        {QStringLiteral("sim"), QStringLiteral("The ev3-sim program."), QStringLiteral("path")},
        {QStringLiteral("host"), QStringLiteral("The ev3-host program."), QStringLiteral("path")},
        {QStringLiteral("module"), QStringLiteral("The ev3-module program."),
         QStringLiteral("path")},
        {QStringLiteral("script"), QStringLiteral("The host's script."), QStringLiteral("file")},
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
