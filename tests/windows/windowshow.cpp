// ev3-windowshow: the module window as a person sees it with a brick at work.
// It starts ev3-sim, builds the module, shows it in zuWindow and plays the
// host in-process: it creates a motor, four sensors (distance on port 1,
// touch on 2, press counter on 3, colour on 4) and the loudspeaker, and keeps
// the simulated readings moving, so that the values and plots have something
// to show. Run it in a private network (tests/netns-run), as the demo:
//
//   tests/netns-run build/tests/windows/ev3-windowshow --sim build/sim/ev3-sim
//
// Options: --poll MS (the sensors' period), --quit-after MS (0: run on),
// --size WIDTHxHEIGHT, --outage START:LENGTH (ms from the start; may be
// given more than once): the brick drops the connection at START and
// refuses to unlock until LENGTH has passed, so that the window shows what
// an outage looks like (the status line's error, stale values, a gap in the
// plots). --second-brick NAME:SERIAL starts a second simulated brick (on
// 127.0.0.2) and --pick-at MS:SERIAL picks a brick in the window's brick list
// at that time, as a person would: select its row, press "Use this brick".
// --kind PORT:KIND (may be given more than once) plugs another kind of sensor
// into input port PORT than its component expects (touch, color, ultrasonic,
// gyro, ir or none), so that the window shows the component's warning;
// --show NAME scrolls the window to the component of that name.

#include "childprocess.h"
#include "ev3.h"
#include "ev3legomodule.h"
#include "zuvaluebytes.h"
#include "zuwindow.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QProcess>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>

#include <cmath>

namespace {

quint32 classNamed(const Ev3LegoModule &module, const QString &name)
{
    for (quint32 id : module.prototypeIds) {
        if (module.prototypes.value(id)->name() == name)
            return id;
    }
    return 0;
}

quint16 create(Ev3LegoModule &module, const QString &className, const QString &name, int port,
               int poll)
{
    ComponentBase *component = module.createComponent(classNamed(module, className), name);
    if (!component)
        return 0;
    const quint16 id = component->componentId;
    if (port > 0) {
        module.writeObject(id, QStringLiteral("port"), zuValueBytes(qint32(port)));
        module.writeObject(id, QStringLiteral("timeout"), zuValueBytes(qint32(poll)));
    }
    return id;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Shows the EV3 module window at work."));
    parser.addHelpOption();
    const QCommandLineOption simOption(QStringLiteral("sim"), QStringLiteral("Path of ev3-sim."),
                                       QStringLiteral("PATH"));
    const QCommandLineOption pollOption(QStringLiteral("poll"),
                                        QStringLiteral("Sensor period in ms."),
                                        QStringLiteral("MS"), QStringLiteral("50"));
    const QCommandLineOption quitOption(QStringLiteral("quit-after"),
                                        QStringLiteral("Quit after MS ms (0: never)."),
                                        QStringLiteral("MS"), QStringLiteral("0"));
    const QCommandLineOption sizeOption(QStringLiteral("size"),
                                        QStringLiteral("Window size, WIDTHxHEIGHT."),
                                        QStringLiteral("SIZE"));
    const QCommandLineOption outageOption(
        QStringLiteral("outage"),
        QStringLiteral("Drop the brick's connection at START ms and keep it down for LENGTH ms."),
        QStringLiteral("START:LENGTH"));
    const QCommandLineOption secondBrickOption(
        QStringLiteral("second-brick"),
        QStringLiteral("Start a second brick of that name and serial, on 127.0.0.2."),
        QStringLiteral("NAME:SERIAL"));
    const QCommandLineOption pickOption(
        QStringLiteral("pick-at"),
        QStringLiteral("Pick the brick of that serial in the window's list at MS ms."),
        QStringLiteral("MS:SERIAL"));
    const QCommandLineOption kindOption(
        QStringLiteral("kind"),
        QStringLiteral("Plug a sensor of KIND into input port PORT instead of the one its "
                       "component reads."),
        QStringLiteral("PORT:KIND"));
    const QCommandLineOption showOption(QStringLiteral("show"),
                                        QStringLiteral("Scroll to the component of that name."),
                                        QStringLiteral("NAME"));
    parser.addOptions({simOption, pollOption, quitOption, sizeOption, outageOption,
                       secondBrickOption, pickOption, kindOption, showOption});
    parser.process(app);
    const int poll = parser.value(pollOption).toInt();
    struct Outage
    {
        qint64 start = 0;
        qint64 end = 0;
    };
    QVector<Outage> outages;
    for (const QString &value : parser.values(outageOption)) {
        const QStringList parts = value.split(QLatin1Char(':'));
        bool startOk = false;
        bool lengthOk = false;
        const qint64 start = parts.value(0).toLongLong(&startOk);
        const qint64 length = parts.value(1).toLongLong(&lengthOk);
        if (parts.size() != 2 || !startOk || !lengthOk || start < 0 || length <= 0) {
            qWarning("--outage wants START:LENGTH in ms, not %s", qPrintable(value));
            return 2;
        }
        outages.append({start, start + length});
    }

    const QStringList secondBrick = parser.value(secondBrickOption).split(QLatin1Char(':'));
    if (parser.isSet(secondBrickOption) && secondBrick.size() != 2) {
        qWarning("--second-brick wants NAME:SERIAL");
        return 2;
    }
    // The kind of sensor in each input port, as the scene writes it.
    QStringList kinds{QStringLiteral("ultrasonic 0"), QStringLiteral("touch 0"),
                      QStringLiteral("touch 1"), QStringLiteral("color 2")};
    for (const QString &value : parser.values(kindOption)) {
        const QStringList parts = value.split(QLatin1Char(':'));
        const int port = parts.value(0).toInt();
        if (parts.size() != 2 || port < 1 || port > 4) {
            qWarning("--kind wants PORT:KIND, PORT 1 to 4, not %s", qPrintable(value));
            return 2;
        }
        kinds[port - 1] = parts.at(1);
    }
    const QStringList pick = parser.value(pickOption).split(QLatin1Char(':'));
    if (parser.isSet(pickOption) && pick.size() != 2) {
        qWarning("--pick-at wants MS:SERIAL");
        return 2;
    }

    // The bricks go with the show, also when the screenshot script ends it.
    ChildProcess sim;
    ChildProcess secondSim;
    const auto startSim = [&](QProcess &process, const QStringList &arguments) {
        process.setProgram(parser.value(simOption));
        process.setArguments(QStringList{QStringLiteral("--beacon-to"), QStringLiteral("127.0.0.1"),
                                         QStringLiteral("--beacon-interval"),
                                         QStringLiteral("1000")}
                             + arguments);
        process.setStandardOutputFile(QProcess::nullDevice());
        process.start();
        if (!process.waitForStarted(5000)) {
            qWarning("cannot start %s", qPrintable(process.program()));
            return false;
        }
        return true;
    };
    if (parser.isSet(simOption)) {
        QStringList arguments{QStringLiteral("--name"), QStringLiteral("Lab3")};
        // Two bricks on one machine need an address each.
        if (parser.isSet(secondBrickOption))
            arguments << QStringLiteral("--listen") << QStringLiteral("127.0.0.1");
        if (!startSim(sim, arguments))
            return 1;
        if (parser.isSet(secondBrickOption)
            && !startSim(secondSim,
                         {QStringLiteral("--listen"), QStringLiteral("127.0.0.2"),
                          QStringLiteral("--name"), secondBrick.at(0), QStringLiteral("--serial"),
                          secondBrick.at(1)}))
            return 1;
    }

    // Never deleted, as in the standalone program.
    auto *module = new Ev3LegoModule(QStringLiteral("127.0.0.1"), QStringLiteral("8080"));
    zuWindow window(module);
    const QStringList size = parser.value(sizeOption).split(QLatin1Char('x'));
    if (size.size() == 2)
        window.resize(size.at(0).toInt(), size.at(1).toInt());
    window.show();

    const quint16 motor
        = create(*module, QStringLiteral("Ev3MotorControl"), QStringLiteral("drive"), 0, poll);
    create(*module, QStringLiteral("Ev3DistanceSensor"), QStringLiteral("front"), 1, poll);
    create(*module, QStringLiteral("Ev3ButtonSensor"), QStringLiteral("bumper"), 2, poll);
    create(*module, QStringLiteral("Ev3ClickCounterSensor"), QString(), 3, poll);
    create(*module, QStringLiteral("Ev3ColorSensor"), QString(), 4, poll);
    create(*module, QStringLiteral("Ev3Sound"), QString(), 0, poll);
    module->writeObject(motor, QStringLiteral("inValue"), zuValueBytes(40.0f));
    if (parser.isSet(showOption)) {
        const QString shown = parser.value(showOption);
        // Again once the views in sight have been measured and the module's
        // section has grown with the brick's objects.
        for (int ms : {500, 2000, 4000}) {
            QTimer::singleShot(ms, &window, [&window, module, shown] {
                for (ComponentBase *component : qAsConst(module->componentMap)) {
                    if (component && component->nameObject.value() == shown)
                        window.showComponent(component->componentId);
                }
            });
        }
    }

    // An outage: the brick drops the connection at its start, and until its
    // end refuses the unlock of every search the link starts (the simulator
    // refuses the next unlock after each "refuse-unlock").
    QElapsedTimer clock;
    clock.start();
    const auto inOutage = [&outages, &clock] {
        const qint64 now = clock.elapsed();
        for (const Outage &outage : outages) {
            if (now >= outage.start && now < outage.end)
                return true;
        }
        return false;
    };
    QObject::connect(module->link(), &Ev3::connectionStateChanged, &sim, [&] {
        if (sim.state() == QProcess::Running && module->link()->connectionState() == Ev3::Searching
            && inOutage())
            sim.write("refuse-unlock\n");
    });
    for (const Outage &outage : outages)
        QTimer::singleShot(int(outage.start), &sim, [&sim] {
            if (sim.state() == QProcess::Running)
                sim.write("drop\n");
        });

    // Readings that move: a distance that swings, a bumper pressed now and
    // then, presses that add up, a colour that changes.
    QTimer scene;
    int tick = 0;
    QObject::connect(&scene, &QTimer::timeout, [&] {
        ++tick;
        const double distance = 60.0 + 35.0 * std::sin(tick / 12.0) + 8.0 * std::sin(tick / 2.7);
        for (QProcess *brick : {&sim, &secondSim}) {
            if (brick->state() != QProcess::Running)
                continue;
            const QString values[]
                = {QString::number(distance, 'f', 1), QString::number(tick % 25 < 4 ? 1 : 0),
                   QString::number(tick / 15), QString::number(1 + (tick / 20) % 7)};
            for (int port = 0; port < 4; ++port)
                brick->write(QStringLiteral("sensor %1 %2 %3\n")
                                 .arg(port + 1)
                                 .arg(values[port], kinds.at(port))
                                 .toLatin1());
        }
    });
    scene.start(100);

    // The pick, as a person makes it: the brick's row, then the button.
    if (parser.isSet(pickOption))
        QTimer::singleShot(pick.at(0).toInt(), &window, [&window, serial = pick.at(1)] {
            auto *table = window.findChild<QTableWidget *>(QStringLiteral("bricks"));
            auto *use = window.findChild<QPushButton *>(QStringLiteral("useBrick"));
            if (!table || !use)
                return;
            for (int row = 0; row < table->rowCount(); ++row) {
                for (int column = 0; column < table->columnCount(); ++column) {
                    const QTableWidgetItem *item = table->item(row, column);
                    if (item && item->text().compare(serial, Qt::CaseInsensitive) == 0) {
                        table->selectRow(row);
                        use->click();
                        return;
                    }
                }
            }
            qWarning("--pick-at: no brick %s in the list", qPrintable(serial));
        });

    const int quitAfter = parser.value(quitOption).toInt();
    if (quitAfter > 0)
        QTimer::singleShot(quitAfter, &app, &QApplication::quit);
    const int code = app.exec();
    for (QProcess *process : {&sim, &secondSim}) {
        if (process->state() == QProcess::Running) {
            process->write("quit\n");
            if (!process->waitForFinished(3000))
                process->kill();
        }
    }
    return code;
}
