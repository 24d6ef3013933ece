// ev3-windowshow: the module window as a person sees it, made of the real
// programs: ev3-module (the standalone program and its window), ev3-host
// playing the host (so that the window's host line is true) and ev3-sim for
// the bricks. It starts them, has the host create a motor, four sensors
// (distance on port 1, touch on 2, press counter on 3, colour on 4) and the
// loudspeaker, and keeps the simulated readings moving, so that the values
// and plots have something to show. Run it in a private network
// (tests/netns-run), under a display:
//
//   tests/netns-run build/tests/windows/ev3-windowshow --build build --scene outage
//
// Scenes (--scene):
//   connected  one brick, Lab3, at work (the default)
//   outage     Lab3 goes silent twice, as a brick whose WiFi drops does, and
//              is back each time: the plots' gaps and the losses kept
//   away       as outage, but the second time it stays away
//   searching  no brick at all: the module searches
//   bricks     three bricks, Lab3, Lab7 and Table2: the picker open
//   wrongport  Lab3 with a colour sensor in port 1, where the host's distance
//              sensor reads: the component's warning
// Options: --size WIDTHxHEIGHT (the module window's), --quit-after MS (0: run
// on), --poll MS (the sensors' period). tests/windows/screenshot runs it.

#include "jsonlineprocess.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTimer>
#include <QVector>

#include <cmath>
#include <memory>
#include <vector>

namespace {

struct Brick
{
    const char *name;
    const char *serial;
    const char *address;
};

// What a scene does to the bricks: from when (ms after the start) to when
// they are silent; -1: to the end.
struct Silence
{
    qint64 from;
    qint64 to;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Shows the EV3 module window at work, against ev3-sim and ev3-host."));
    parser.addHelpOption();
    const QCommandLineOption buildOption(QStringLiteral("build"),
                                         QStringLiteral("The build folder (default: build)."),
                                         QStringLiteral("DIR"), QStringLiteral("build"));
    const QCommandLineOption sceneOption(QStringLiteral("scene"),
                                         QStringLiteral("connected, outage, away, searching, "
                                                        "bricks or wrongport (default "
                                                        "connected)."),
                                         QStringLiteral("NAME"), QStringLiteral("connected"));
    const QCommandLineOption pollOption(QStringLiteral("poll"),
                                        QStringLiteral("Sensor period in ms."),
                                        QStringLiteral("MS"), QStringLiteral("50"));
    const QCommandLineOption quitOption(QStringLiteral("quit-after"),
                                        QStringLiteral("Quit after MS ms (0: never)."),
                                        QStringLiteral("MS"), QStringLiteral("0"));
    const QCommandLineOption sizeOption(QStringLiteral("size"),
                                        QStringLiteral("Module window size, WIDTHxHEIGHT."),
                                        QStringLiteral("SIZE"));
    parser.addOptions({buildOption, sceneOption, pollOption, quitOption, sizeOption});
    parser.process(app);

    const QDir build(parser.value(buildOption));
    const QString scene = parser.value(sceneOption);
    const int poll = parser.value(pollOption).toInt();

    QVector<Brick> bricks;
    QVector<Silence> silences;
    // The kind of sensor in each input port, as the simulator takes it.
    QStringList kinds{QStringLiteral("ultrasonic 0"), QStringLiteral("touch 0"),
                      QStringLiteral("touch 1"), QStringLiteral("color 2")};
    if (scene == QLatin1String("connected")) {
        bricks = {{"Lab3", "00165300B012", "127.0.0.1"}};
    } else if (scene == QLatin1String("outage")) {
        bricks = {{"Lab3", "00165300B012", "127.0.0.1"}};
        silences = {{8000, 15000}, {20000, 25000}};
    } else if (scene == QLatin1String("away")) {
        bricks = {{"Lab3", "00165300B012", "127.0.0.1"}};
        silences = {{8000, 15000}, {22000, -1}};
    } else if (scene == QLatin1String("searching")) {
    } else if (scene == QLatin1String("bricks")) {
        bricks = {{"Lab3", "00165300B012", "127.0.0.1"},
                  {"Lab7", "00165300A007", "127.0.0.2"},
                  {"Table2", "0016530C0DE2", "127.0.0.3"}};
    } else if (scene == QLatin1String("wrongport")) {
        bricks = {{"Lab3", "00165300B012", "127.0.0.1"}};
        kinds[0] = QStringLiteral("color 2");
    } else {
        qWarning("ev3-windowshow: no scene %s", qPrintable(scene));
        return 2;
    }

    // The bricks, beaconing every second to the module's machine.
    std::vector<std::unique_ptr<JsonLineProcess>> sims;
    for (const Brick &brick : bricks) {
        auto sim = std::make_unique<JsonLineProcess>();
        sim->setQuitLine("quit");
        const QStringList arguments{QStringLiteral("--name"),
                                    QLatin1String(brick.name),
                                    QStringLiteral("--serial"),
                                    QLatin1String(brick.serial),
                                    QStringLiteral("--listen"),
                                    QLatin1String(brick.address),
                                    QStringLiteral("--beacon-to"),
                                    QStringLiteral("127.0.0.1"),
                                    QStringLiteral("--beacon-interval"),
                                    QStringLiteral("1000"),
                                    QStringLiteral("--events"),
                                    QStringLiteral("none")};
        if (!sim->start(build.filePath(QStringLiteral("sim/ev3-sim")), arguments)) {
            qWarning("ev3-windowshow: cannot start ev3-sim: %s", qPrintable(sim->errorString()));
            return 1;
        }
        sims.push_back(std::move(sim));
    }

    // The host, then the module that connects to it.
    JsonLineProcess host;
    if (!host.start(build.filePath(QStringLiteral("host/ev3-host")), {QStringLiteral("--json")})) {
        qWarning("ev3-windowshow: cannot start ev3-host: %s", qPrintable(host.errorString()));
        return 1;
    }
    const QString timeout = QString::number(poll);
    for (const QString &command :
         {QStringLiteral("wait-module 30000"), QStringLiteral("create Ev3MotorControl as drive"),
          QStringLiteral("create Ev3DistanceSensor as front"), QStringLiteral("set front port 1"),
          QStringLiteral("set front timeout ") + timeout,
          QStringLiteral("create Ev3ButtonSensor as bumper"), QStringLiteral("set bumper port 2"),
          QStringLiteral("set bumper timeout ") + timeout,
          QStringLiteral("create Ev3ClickCounterSensor as presses name \"\""),
          QStringLiteral("set presses port 3"), QStringLiteral("set presses timeout ") + timeout,
          QStringLiteral("create Ev3ColorSensor as colour name \"\""),
          QStringLiteral("set colour port 4"), QStringLiteral("set colour timeout ") + timeout,
          QStringLiteral("create Ev3Sound as speaker name \"\""),
          QStringLiteral("set drive inValue 40")})
        host.writeLine(command);

    ChildProcess module;
    QStringList moduleArguments;
    if (parser.isSet(sizeOption))
        moduleArguments << QStringLiteral("-geometry") << parser.value(sizeOption);
    module.setProcessChannelMode(QProcess::ForwardedChannels);
    module.start(build.filePath(QStringLiteral("module/ev3-module")), moduleArguments);
    if (!module.waitForStarted(5000)) {
        qWarning("ev3-windowshow: cannot start ev3-module: %s", qPrintable(module.errorString()));
        return 1;
    }
    QObject::connect(&module, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), &app,
                     [&app](int code) { app.exit(code); });

    // Readings that move: a distance that swings, a bumper pressed now and
    // then, presses that add up, a colour that changes.
    QTimer readings;
    int tick = 0;
    QObject::connect(&readings, &QTimer::timeout, [&] {
        ++tick;
        const double distance = 60.0 + 35.0 * std::sin(tick / 12.0) + 8.0 * std::sin(tick / 2.7);
        const QString values[]
            = {QString::number(distance, 'f', 1), QString::number(tick % 25 < 4 ? 1 : 0),
               QString::number(tick / 15), QString::number(1 + (tick / 20) % 7)};
        for (const auto &sim : sims) {
            for (int port = 0; port < 4; ++port)
                sim->writeLine(QStringLiteral("sensor %1 %2 %3")
                                   .arg(port + 1)
                                   .arg(values[port], kinds.at(port)));
        }
    });
    readings.start(100);

    // Silences: the brick stops answering and beaconing with its
    // connection open, as one whose WiFi drops; the module notices, lets
    // it go after a while and finds it again once it is back.
    for (const Silence &silence : silences) {
        QTimer::singleShot(int(silence.from), &app,
                           [&sims] { sims.front()->writeLine(QByteArrayLiteral("stall")); });
        if (silence.to >= 0)
            QTimer::singleShot(int(silence.to), &app,
                               [&sims] { sims.front()->writeLine(QByteArrayLiteral("resume")); });
    }

    const int quitAfter = parser.value(quitOption).toInt();
    if (quitAfter > 0)
        QTimer::singleShot(quitAfter, &app, &QCoreApplication::quit);
    const int code = app.exec();
    module.terminate();
    if (!module.waitForFinished(3000))
        module.kill();
    host.stop(3000);
    for (const auto &sim : sims)
        sim->stop(3000);
    return code;
}
