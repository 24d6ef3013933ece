// A demo of the whole loop on the brick simulator: it starts ev3-sim, builds the
// module, and plays the host through the framework's in-process API: a motor
// runs, a distance sensor reads what the simulator measures, the loudspeaker
// plays a tone, the motor stops. Everything both sides do is printed.
//
//   ev3-demo [--sim PATH]

#include "ev3.h"
#include "ev3legomodule.h"
#include "zuvaluebytes.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaEnum>
#include <QProcess>
#include <QTimer>

#include <cstdio>
#include <functional>

namespace {

// Pads the tag to five columns, so "sim", "host" and "demo" line up. The flush sends each line out
// at once even when stdout is a pipe, which would otherwise hold the lines back in a block buffer.
void print(const char *who, const QString &text)
{
    std::printf("%-5s| %s\n", who, qPrintable(text));
    std::fflush(stdout);
}

// Installed as Qt's message handler, so it must not log through Qt itself. Severity and context
// are dropped.
void logToStdout(QtMsgType, const QMessageLogContext &, const QString &message)
{
    print("log", message);
}

class Demo : public QObject
{
public:
    explicit Demo(const QString &simPath)
        : m_simPath(simPath)
    { }

    bool start();

private:
    // The action runs once, when the step begins. After that, done is asked for each line of the
    // simulator and at each tick of the poll timer, which passes an empty object.
    struct Step
    {
        QString what;
        std::function<void()> action;
        std::function<bool(const QJsonObject &simEvent)> done;
    };

    quint32 classNamed(const QString &name) const;
    quint16 create(const QString &className);
    void readSimulator();
    void showLinkState();
    void beginStep();
    void checkStep(const QJsonObject &simEvent);
    void finish(int code, const QString &why);
    static bool isCommand(const QJsonObject &event, const char *op);

    QString m_simPath;
    QProcess m_sim;
    Ev3LegoModule *m_module = nullptr;
    QList<Step> m_steps;
    // Negative until the link first connects, then the index into m_steps; equal to its size once
    // every step is done.
    int m_step = -1;
    // Component ids, 0 while not created.
    quint16 m_motor = 0;
    quint16 m_distance = 0;
    quint16 m_sound = 0;
    QTimer m_poll;
};

// A missing key reads as an empty string, so the empty object of a poll never matches.
bool Demo::isCommand(const QJsonObject &event, const char *op)
{
    return event.value(QLatin1String("event")).toString() == QLatin1String("command")
        && event.value(QLatin1String("op")).toString() == QLatin1String(op);
}

// Searches the prototypes the module declared by their name; 0 when none has it.
quint32 Demo::classNamed(const QString &name) const
{
    for (quint32 id : qAsConst(m_module->prototypeIds)) {
        if (m_module->prototypes.value(id)->name() == name)
            return id;
    }
    return 0;
}

quint16 Demo::create(const QString &className)
{
    ComponentBase *component = m_module->createComponent(classNamed(className));
    if (!component) {
        finish(1, QStringLiteral("the catalogue has no %1").arg(className));
        return 0;
    }
    print("host",
          QStringLiteral("created %1 as component %2").arg(className).arg(component->componentId));
    return component->componentId;
}

bool Demo::start()
{
    m_sim.setProgram(m_simPath);
    m_sim.setArguments({QStringLiteral("--beacon-to"), QStringLiteral("127.0.0.1"),
                        QStringLiteral("--beacon-interval"), QStringLiteral("1000"),
                        QStringLiteral("--name"), QStringLiteral("DemoBrick")});
    // Stderr goes straight through, which leaves only stdout to be read as events.
    m_sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    connect(&m_sim, &QProcess::readyReadStandardOutput, this, &Demo::readSimulator);
    m_sim.start();
    if (!m_sim.waitForStarted(5000)) {
        print("demo", QStringLiteral("cannot start %1: %2").arg(m_simPath, m_sim.errorString()));
        return false;
    }

    m_module = new Ev3LegoModule(QStringLiteral("127.0.0.1"), QStringLiteral("8080"));
    Ev3 *link = m_module->link();
    // Connected before any component exists, because creating one starts the search whose states
    // drive the demo.
    connect(link, &Ev3::connectionStateChanged, this, &Demo::showLinkState);
    connect(link, &Ev3::errorChanged, this,
            [link] { print("link", QStringLiteral("error \"%1\"").arg(link->error())); });

    // The lambdas read the component ids when they run, not when this list is built, so m_motor
    // may still be 0 here.
    m_steps = {
        {QStringLiteral("motor on port A to power 50"),
         [this] { m_module->writeObject(m_motor, QStringLiteral("inValue"), zuValueBytes(50.0f)); },
         [](const QJsonObject &e) {
             return isCommand(e, "OUTPUT_START");
         }},
        {QStringLiteral("distance sensor on port 1 reads what the brick measures (42.5 cm)"),
         [this] {
             m_distance = create(QStringLiteral("Ev3DistanceSensor"));
             m_module->writeObject(m_distance, QStringLiteral("timeout"),
                                   zuValueBytes(qint32(100)));
             m_sim.write("sensor 1 42.5 ultrasonic 0\n");
         },
         [this](const QJsonObject &) {
             // No simulator event is needed here: the value is read back as a host would read it,
             // and the poll repeats that until it matches. 42.5 is exact in binary, so comparing
             // with == works.
             QByteArray bytes;
             m_module->readObject(m_distance, QStringLiteral("distance"), bytes);
             return zuValueFromBytes<float>(bytes) == 42.5f;
         }},
        {QStringLiteral("tone of 440 Hz, volume 50, 30 ms"),
         [this] {
             m_sound = create(QStringLiteral("Ev3Sound"));
             m_module->writeObject(m_sound, QStringLiteral("frequency"), zuValueBytes(440.0f));
         },
         [](const QJsonObject &e) {
             return e.value(QLatin1String("op")).toString() == QLatin1String("SOUND");
         }},
        {QStringLiteral("motor to rest"),
         [this] { m_module->writeObject(m_motor, QStringLiteral("inValue"), zuValueBytes(0.0f)); },
         [](const QJsonObject &e) {
             return isCommand(e, "OUTPUT_STOP");
         }},
    };

    // Creating the first component makes the link search for the brick.
    m_motor = create(QStringLiteral("Ev3MotorControl"));

    // Only set up here; beginStep starts it.
    m_poll.setInterval(50);
    connect(&m_poll, &QTimer::timeout, this, [this] { checkStep(QJsonObject()); });
    // One limit for the whole run, not for each step.
    QTimer::singleShot(30000, this, [this] { finish(1, QStringLiteral("timed out")); });
    // The event loop is not running yet, so the exit code given to finish has no effect here;
    // returning false makes main return 1.
    return m_motor != 0;
}

void Demo::showLinkState()
{
    const Ev3::ConnectionState state = m_module->link()->connectionState();
    print("link",
          QStringLiteral("state %1")
              .arg(QLatin1String(QMetaEnum::fromType<Ev3::ConnectionState>().valueToKey(state))));
    // Only the first connection starts the steps; after a drop and a reconnect m_step is no longer
    // negative.
    if (state == Ev3::Connected && m_step < 0) {
        print("demo", QStringLiteral("brick unlocked"));
        m_step = 0;
        beginStep();
    }
}

void Demo::readSimulator()
{
    // One signal may bring several lines or part of one; an unfinished line stays buffered until
    // its end arrives.
    while (m_sim.canReadLine()) {
        const QByteArray line = m_sim.readLine().trimmed();
        print("sim", QString::fromUtf8(line));
        // A line that is not a JSON object gives an empty object, which counts like a poll.
        checkStep(QJsonDocument::fromJson(line).object());
    }
}

void Demo::beginStep()
{
    if (m_step >= m_steps.size()) {
        finish(0, QStringLiteral("every step done"));
        return;
    }
    print("demo", QStringLiteral("step %1: %2").arg(m_step + 1).arg(m_steps.at(m_step).what));
    m_poll.start();
    m_steps.at(m_step).action();
}

void Demo::checkStep(const QJsonObject &simEvent)
{
    // Ignores events before the first connection and after the last step.
    if (m_step < 0 || m_step >= m_steps.size())
        return;
    if (!m_steps.at(m_step).done(simEvent))
        return;
    print("demo", QStringLiteral("step %1 done").arg(m_step + 1));
    // After the last of the four steps this gives 4, the size of the list, and beginStep then
    // finishes with code 0.
    ++m_step;
    // Let the current event finish before the next step acts.
    QTimer::singleShot(0, this, [this] { beginStep(); });
}

void Demo::finish(int code, const QString &why)
{
    print("demo", why);
    m_poll.stop();
    // Asks the simulator to end by itself, blocks for up to three seconds, and kills it only if it
    // is still running.
    m_sim.write("quit\n");
    if (!m_sim.waitForFinished(3000))
        m_sim.kill();
    QCoreApplication::exit(code);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(logToStdout);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Runs the EV3 module against ev3-sim."));
    parser.addHelpOption();
    // The default is relative to the executable, so the demo can be started from any working
    // directory.
    const QCommandLineOption sim(
        QStringLiteral("sim"), QStringLiteral("Path of ev3-sim."), QStringLiteral("PATH"),
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../sim/ev3-sim")));
    parser.addOption(sim);
    // Ends the process itself after --help or an unknown option.
    parser.process(app);

    Demo demo(QFileInfo(parser.value(sim)).absoluteFilePath());
    if (!demo.start())
        return 1;
    return app.exec();
}
