// ev3-manyshow: the module window with many components, for a person to
// look at. A module of its own (no brick, no network beyond its host
// connection) with objects of its own and a widget for its section, and
// --count sensor-like components whose readings move; after --wait ms it
// saves what the window shows (QWidget::grab) at the top and scrolled to the
// middle of the list, then quits. With --host it starts ev3-host as the
// module's host first (run it in a private network then: it listens on
// 8080), so that the window's host line is true. Run it under Xvfb to see
// the real platform:
//
//   tests/netns-run xvfb-run -s "-screen 0 1280x1024x24"
//       build/tests/windows/ev3-manyshow --host build/host/ev3-host --out build/screenshots
//
// (or with QT_QPA_PLATFORM=offscreen).

#include "childprocess.h"
#include "componentbase.h"
#include "modulebaseappvrk.h"
#include "zucomponentview.h"
#include "zuwindow.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QLabel>
#include <QTimer>

#include <cmath>
#include <cstdio>

namespace {

class ShowSensor : public ComponentBase
{
    Q_OBJECT

public:
    ShowSensor()
    {
        setName(QStringLiteral("ShowDistanceSensor"));
        *descriptionObject.valuePointer
            = QStringLiteral("A distance sensor that makes its readings up");
        bindObject(distance, QStringLiteral("distance"), FlagInOut | FlagReadable);
        bindObject(near, QStringLiteral("near"), FlagInOut | FlagReadable);
        bindObject(port, QStringLiteral("port"), FlagReadable | FlagWritable | FlagSetting);
        bindObject(timeout, QStringLiteral("timeout"), FlagReadable | FlagWritable | FlagSetting);
    }

    zuObject<float> distance{0.0f};
    zuObject<bool> near{false};
    zuObject<int> port{1};
    zuObject<int> timeout{100};
};

class ShowModule : public ModuleBaseAppVRK
{
    Q_OBJECT

public:
    ShowModule()
        : ModuleBaseAppVRK(QStringLiteral("ShowModule"), QStringLiteral("127.0.0.1"),
                           QStringLiteral("8080"))
    {
        *brick.valuePointer = QStringLiteral("0016533f0c1e");
        *state.valuePointer = QStringLiteral("Connected");
        moduleComponent()->bindObject(brick, QStringLiteral("brick"),
                                      FlagReadable | FlagWritable | FlagSetting);
        moduleComponent()->bindObject(state, QStringLiteral("brickState"),
                                      FlagInOut | FlagReadable);
        moduleComponent()->bindObject(battery, QStringLiteral("battery"), FlagInOut | FlagReadable);
        declareComponent(new ShowSensor);
    }

    QWidget *createModuleWidget(QWidget *parent) override
    {
        auto *label
            = new QLabel(tr("A module's own widget goes here (a brick picker, say)."), parent);
        label->setObjectName(QStringLiteral("showModuleWidget"));
        return label;
    }

    StringObject brick;
    StringObject state;
    zuObject<float> battery{7.9f};
};

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption countOption(QStringLiteral("count"), QStringLiteral("Components."),
                                         QStringLiteral("n"), QStringLiteral("1000"));
    const QCommandLineOption waitOption(QStringLiteral("wait"),
                                        QStringLiteral("ms before the pictures."),
                                        QStringLiteral("ms"), QStringLiteral("3000"));
    const QCommandLineOption outOption(QStringLiteral("out"), QStringLiteral("Folder for them."),
                                       QStringLiteral("dir"), QStringLiteral("."));
    const QCommandLineOption hostOption(QStringLiteral("host"),
                                        QStringLiteral("ev3-host, to start as the host."),
                                        QStringLiteral("path"));
    const QCommandLineOption sizeOption(QStringLiteral("size"),
                                        QStringLiteral("Window size, WIDTHxHEIGHT (960x720)."),
                                        QStringLiteral("size"), QStringLiteral("960x720"));
    parser.addOptions({countOption, waitOption, outOption, hostOption, sizeOption});
    parser.process(app);

    // The host goes with the show.
    ChildProcess host;
    if (parser.isSet(hostOption)) {
        host.setStandardOutputFile(QProcess::nullDevice());
        host.start(parser.value(hostOption), {QStringLiteral("--json")});
        if (!host.waitForStarted(5000)) {
            std::fprintf(stderr, "ev3-manyshow: cannot start %s\n",
                         qPrintable(parser.value(hostOption)));
            return 1;
        }
    }

    ShowModule module;
    zuWindow window(&module);
    const QStringList size = parser.value(sizeOption).split(QLatin1Char('x'));
    if (size.size() == 2)
        window.resize(size.at(0).toInt(), size.at(1).toInt());
    window.show();
    QList<ShowSensor *> sensors;
    const int count = qMax(1, parser.value(countOption).toInt());
    for (int i = 0; i < count; ++i)
        sensors.append(
            static_cast<ShowSensor *>(module.createComponent(module.prototypeIds.first())));

    // Readings that move: a slow wave, a different phase for each sensor.
    QElapsedTimer clock;
    clock.start();
    QTimer readings;
    QObject::connect(&readings, &QTimer::timeout, [&] {
        const double t = double(clock.elapsed()) / 1000.0;
        for (int i = 0; i < sensors.size(); ++i) {
            ShowSensor *sensor = sensors.at(i);
            *sensor->distance.valuePointer = float(40.0 + 30.0 * std::sin(t * 1.5 + i * 0.4));
            sensor->distance.setEvent();
            const bool near = *sensor->distance.valuePointer < 25.0f;
            if (near != *sensor->near.valuePointer) {
                *sensor->near.valuePointer = near;
                sensor->near.setEvent();
            }
        }
        *module.battery.valuePointer = float(7.9 - t * 0.01);
        module.battery.setEvent();
    });
    readings.start(50);

    const QDir out(parser.value(outOption));
    const int wait = qMax(0, parser.value(waitOption).toInt());
    QTimer::singleShot(wait, [&] {
        window.grab().save(out.filePath(QStringLiteral("many-top.png")));
        window.showComponent(sensors.at(sensors.size() / 2)->componentId);
    });
    QTimer::singleShot(wait + 1500, [&] {
        window.grab().save(out.filePath(QStringLiteral("many-middle.png")));
        std::printf("ev3-manyshow: %d components, %d views built; pictures in %s\n", count,
                    int(window.componentViews().size()), qPrintable(out.absolutePath()));
        app.quit();
    });
    const int code = app.exec();
    if (host.state() != QProcess::NotRunning) {
        host.terminate();
        if (!host.waitForFinished(3000))
            host.kill();
    }
    return code;
}

#include "manyshow.moc"
