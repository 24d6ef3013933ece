// The whole loop, each part a program of its own, in one private network:
// ev3-host plays the host, ev3-module is the standalone module, ev3-sim the
// brick. What the host writes must reach the simulator's port state; what the
// simulator measures must reach the host as events; a host that goes away and
// comes back must find its components and readings as it left them, and the
// motors it drove stopped meanwhile.

#include "childprocess.h"
#include "hostprocess.h"
#include "simprocess.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtEndian>
#include <QtTest>

namespace {

// The value a sensor reply event carries: a float after the 5-byte header.
float replyFloat(const QJsonObject &event)
{
    const QByteArray bytes
        = QByteArray::fromHex(event.value(QStringLiteral("hex")).toString().toLatin1());
    return bytes.size() == 9 ? qFromLittleEndian<float>(bytes.constData() + 5) : -1.0f;
}

} // namespace

class tst_HostLoop : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void everyClassThroughTheHost();
    void hostGoesAwayAndComesBack();

private:
    bool startHost(HostProcess &host);
    bool run(HostProcess &host, const QString &command, int timeoutMs = 5000);
    QJsonObject output(const QJsonObject &state, const QString &port) const;

    SimProcess *m_sim = nullptr;
    HostProcess *m_host = nullptr;
    ChildProcess *m_module = nullptr;
};

void tst_HostLoop::init()
{
    m_sim = new SimProcess;
    // The brick beacons only when a test says so (a "beacon" line), once its
    // sensors have their periods: a sensor polls on every pass of the event
    // loop until told its period, and a link that came up in that window
    // would flood the module and the simulator for seconds.
    QVERIFY(m_sim->start({QStringLiteral("--beacon-to"), QStringLiteral("127.0.0.1"),
                          QStringLiteral("--beacon-interval"), QStringLiteral("0")}));
    m_host = new HostProcess;
    QVERIFY(startHost(*m_host));
    m_module = new ChildProcess;
    m_module->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_module->setStandardOutputFile(QProcess::nullDevice());
    m_module->start(QStringLiteral(EV3_MODULE_PATH), QStringList());
    QVERIFY(m_module->waitForStarted());
    QVERIFY(!m_host->waitFor(QStringLiteral("ready"), {}, 10000).isEmpty());
}

void tst_HostLoop::cleanup()
{
    delete m_module; // QProcess kills what still runs
    m_module = nullptr;
    delete m_host;
    m_host = nullptr;
    if (m_sim)
        m_sim->stop();
    delete m_sim;
    m_sim = nullptr;
}

bool tst_HostLoop::startHost(HostProcess &host)
{
    return host.start({QStringLiteral("--json")});
}

bool tst_HostLoop::run(HostProcess &host, const QString &command, int timeoutMs)
{
    host.send(command);
    const QJsonObject result = host.result(command, timeoutMs);
    if (!result.value(QStringLiteral("ok")).toBool()) {
        qWarning().noquote() << "host command failed:" << command
                             << result.value(QStringLiteral("error")).toString();
        for (const QJsonObject &line : host.lines().mid(qMax(0, host.lines().size() - 30)))
            qWarning().noquote() << QJsonDocument(line).toJson(QJsonDocument::Compact);
        return false;
    }
    return true;
}

QJsonObject tst_HostLoop::output(const QJsonObject &state, const QString &port) const
{
    for (const QJsonValue &out : state.value(QStringLiteral("outputs")).toArray()) {
        if (out.toObject().value(QStringLiteral("port")).toString() == port)
            return out.toObject();
    }
    return QJsonObject();
}

void tst_HostLoop::everyClassThroughTheHost()
{
    m_sim->control(QStringLiteral("sensor 1 33 ultrasonic"));
    m_sim->control(QStringLiteral("sensor 2 4 color"));
    m_sim->control(QStringLiteral("sensor 3 1 touch"));

    const QStringList classes
        = {"Ev3MotorControl",       "Ev3DistanceSensor", "Ev3ColorSensor", "Ev3ButtonSensor",
           "Ev3ClickCounterSensor", "Ev3RemoteSensor",   "Ev3Sound"};
    const QStringList aliases
        = {"motor", "distance", "colour", "button", "counter", "remote", "speaker"};
    // Each sensor gets its period and port right after it is made; the brick
    // is found after that (init()).
    const QStringList settings = {
        "",
        "set distance timeout 20",
        "set colour port 2\nset colour timeout 20",
        "set button port 3\nset button timeout 20",
        "set counter port 3\nset counter timeout 20",
        "set remote port 4\nset remote timeout 20",
        "",
    };
    for (int i = 0; i < classes.size(); ++i) {
        QVERIFY(run(*m_host, QStringLiteral("create %1 as %2").arg(classes[i], aliases[i])));
        for (const QString &setting : settings[i].split('\n', Qt::SkipEmptyParts))
            QVERIFY(run(*m_host, setting));
    }
    m_sim->control(QStringLiteral("beacon"));
    QVERIFY(
        !m_sim->waitForEvent(QStringLiteral("unlock"), {{"result", "accepted"}}, 10000).isEmpty());

    QVERIFY(run(*m_host, QStringLiteral("wait-value distance distance == 33 5s")));
    QVERIFY(run(*m_host, QStringLiteral("wait-value colour colorYellow == true 5s")));
    QVERIFY(run(*m_host, QStringLiteral("wait-value button onPressButton == true 5s")));
    QVERIFY(run(*m_host, QStringLiteral("wait-value counter countClick == 1 5s")));
    m_sim->control(QStringLiteral("sensor 1 12.5 ultrasonic"));
    QVERIFY(run(*m_host, QStringLiteral("wait distance distance == 12.5 5s")));

    // The host's writes reach the brick.
    QVERIFY(run(*m_host, QStringLiteral("set motor portB true")));
    QVERIFY(run(*m_host, QStringLiteral("set motor inValue 60")));
    QVERIFY(!m_sim
                 ->waitFor(
                     [](const QJsonObject &e) {
                         return e.value("event") == QLatin1String("command")
                             && e.value("op") == QLatin1String("OUTPUT_START");
                     },
                     5000)
                 .isEmpty());
    const QJsonObject portB = output(m_sim->state(), QStringLiteral("B"));
    QCOMPARE(portB.value(QStringLiteral("value")).toInt(), 60);
    QVERIFY(portB.value(QStringLiteral("running")).toBool());
    QVERIFY(run(*m_host, QStringLiteral("set speaker frequency 523")));
    QTRY_COMPARE_WITH_TIMEOUT(m_sim->state()
                                  .value(QStringLiteral("tones"))
                                  .toArray()
                                  .last()
                                  .toObject()
                                  .value(QStringLiteral("frequency"))
                                  .toInt(),
                              523, 5000);

    // And the host reads back what it may.
    m_host->send(QStringLiteral("get speaker volume"));
    const QJsonObject volume = m_host->result(QStringLiteral("get speaker volume"));
    QCOMPARE(volume.value(QStringLiteral("value")).toDouble(), 50.0);
    QVERIFY(run(*m_host, QStringLiteral("destroy remote")));
    QVERIFY(run(*m_host, QStringLiteral("ping")));
    QCOMPARE(m_module->state(), QProcess::Running);
}

void tst_HostLoop::hostGoesAwayAndComesBack()
{
    m_sim->control(QStringLiteral("sensor 1 20 ultrasonic"));
    QVERIFY(run(*m_host, QStringLiteral("create Ev3MotorControl as motor")));
    QVERIFY(run(*m_host, QStringLiteral("create Ev3DistanceSensor as distance")));
    QVERIFY(run(*m_host, QStringLiteral("set distance timeout 20")));
    m_sim->control(QStringLiteral("beacon"));
    QVERIFY(
        !m_sim->waitForEvent(QStringLiteral("unlock"), {{"result", "accepted"}}, 10000).isEmpty());
    QVERIFY(run(*m_host, QStringLiteral("set motor inValue 30")));
    QVERIFY(run(*m_host, QStringLiteral("wait-value distance distance == 20 10s")));
    QVERIFY(!m_sim->state().isEmpty()); // everything the simulator printed so far is read
    const int simSeen = m_sim->events().size();

    // The host vanishes (killed: it destroys nothing); the module keeps its
    // components and the brick, and stops the motor nobody drives now.
    delete m_host;
    m_host = nullptr;
    QVERIFY(!m_sim
                 ->waitForEvent(QStringLiteral("command"),
                                {{"op", "OUTPUT_STOP"}, {"ports", "A"}, {"brake", 1}}, 5000)
                 .isEmpty());
    m_sim->control(QStringLiteral("sensor 1 27 ultrasonic"));
    // The module reads the new value while it has no host: two replies that
    // carry it, the second asked for only once the first was in (one read
    // in flight per sensor).
    const int distanceId = 2;
    for (int reply = 0; reply < 2; ++reply)
        QVERIFY(!m_sim
                     ->waitFor(
                         [&](const QJsonObject &e) {
                             return e.value("event") == QLatin1String("reply")
                                 && e.value("counter").toInt() == distanceId
                                 && replyFloat(e) == 27.0f;
                         },
                         5000)
                     .isEmpty());

    m_host = new HostProcess;
    QVERIFY(startHost(*m_host));
    const QJsonObject ready = m_host->waitFor(QStringLiteral("ready"), {}, 10000);
    QCOMPARE(ready.value(QStringLiteral("live")).toInt(), 2);
    m_host->rewind(0);
    const QJsonObject motor = m_host->waitFor([](const QJsonObject &line) {
        if (line.value("type") != QLatin1String("component"))
            return false;
        return line.value("class").toString() == QLatin1String("Ev3MotorControl");
    });
    QVERIFY(!motor.isEmpty());
    // Readings go on, to the new host, under the component's id.
    QVERIFY(run(*m_host, QStringLiteral("wait-value %1 distance == 27 5s").arg(distanceId)));

    // The brick connection was never touched.
    QVERIFY(!m_sim->state().isEmpty());
    for (const QJsonObject &event : m_sim->events().mid(simSeen)) {
        const QString name = event.value(QStringLiteral("event")).toString();
        QVERIFY2(name != QLatin1String("disconnect") && name != QLatin1String("connect"),
                 QJsonDocument(event).toJson(QJsonDocument::Compact).constData());
    }
    QJsonObject portA = output(m_sim->state(), QStringLiteral("A"));
    QCOMPARE(portA.value(QStringLiteral("value")).toInt(), 0);
    QVERIFY(!portA.value(QStringLiteral("running")).toBool());

    // The motor holds power 0: the power the old host had asked for starts
    // it again.
    QVERIFY(run(*m_host, QStringLiteral("set motor inValue 30")));
    QTRY_VERIFY_WITH_TIMEOUT(
        output(m_sim->state(), QStringLiteral("A")).value(QStringLiteral("running")).toBool(),
        5000);
    portA = output(m_sim->state(), QStringLiteral("A"));
    QCOMPARE(portA.value(QStringLiteral("value")).toInt(), 30);
}

QTEST_GUILESS_MAIN(tst_HostLoop)
#include "tst_hostloop.moc"
