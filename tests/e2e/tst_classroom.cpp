// Three bricks, three modules and one host on one machine, as in a classroom:
// three ev3-sim bricks on a virtual LAN in this private network namespace
// (a veth pair, 10.42.0.1 to .3 for the bricks, 10.42.0.200 the modules'
// side), each beaconing by broadcast, three ev3-module processes that all hear
// every beacon, and one ev3-host that tells each module which brick to take:
// one by serial, one by name, one by address. The beacons go out in a fixed
// order, brick 1 first, so the first beacon a module hears is the wrong brick
// for two of them. Each module must end up on its own brick, the readings of
// all three must reach the one host, a module whose host connection is cut
// must come back under the name the host gave it, and a host that is
// restarted must find all three again, each still on its brick.

#include "childprocess.h"
#include "hostprocess.h"
#include "privatelan.h"
#include "simprocess.h"

#include <QDir>
#include <QJsonArray>
#include <QSet>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

constexpr int Bricks = 3;
const QString Subnet = QStringLiteral("10.42.0.");

QString brickAddress(int brick)
{
    return Subnet + QString::number(brick);
}

QString brickSerial(int brick)
{
    return QStringLiteral("0016533D%1").arg(brick, 4, 16, QLatin1Char('0')).toUpper();
}

QString brickName(int brick)
{
    return QStringLiteral("Bench%1").arg(brick);
}

double readingOf(int brick)
{
    return 10.5 + 7 * brick;
}

} // namespace

class tst_Classroom : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void eachModuleOnTheBrickItWasTold();
    void readingsOfAllBricksReachTheHost();
    void moduleComesBackUnderItsName_data();
    void moduleComesBackUnderItsName();
    void restartedHostFindsEveryModuleOnItsBrick();

private:
    bool run(const QString &command, int timeoutMs = 5000);
    QJsonObject lastResult() const { return m_lastResult; }
    // The bricks beacon in turn, brick 1 first.
    void beaconRound();
    void dumpModuleLogs() const;

    std::vector<std::unique_ptr<SimProcess>> m_sims; // brick n at n - 1
    HostProcess *m_host = nullptr;
    std::vector<std::unique_ptr<ChildProcess>> m_modules;
    QStringList m_moduleLogs;
    QTimer m_beacons;
    QJsonObject m_lastResult;
    // Which brick each module is told to take, by its host name, and how.
    struct Choice
    {
        QString module;
        int brick;
        QString value; // what is written to its `brick`
    };
    QList<Choice> m_choices;
};

bool tst_Classroom::run(const QString &command, int timeoutMs)
{
    m_host->send(command);
    m_lastResult = m_host->result(command, timeoutMs + 1000);
    if (!m_lastResult.value(QStringLiteral("ok")).toBool()) {
        qWarning().noquote() << "host command failed:" << command
                             << QJsonDocument(m_lastResult).toJson(QJsonDocument::Compact);
        return false;
    }
    return true;
}

void tst_Classroom::beaconRound()
{
    // Written, not waited for: the round runs under the test's own waits.
    // Brick n's beacon goes out n * 40 ms into the round.
    for (size_t i = 0; i < m_sims.size(); ++i) {
        SimProcess *sim = m_sims[i].get();
        QTimer::singleShot(int(i) * 40, this, [sim] { sim->process().write("beacon\n"); });
    }
}

void tst_Classroom::dumpModuleLogs() const
{
    for (int i = 0; i < m_moduleLogs.size(); ++i) {
        const QStringList lines = m_moduleLogs.at(i).split(QLatin1Char('\n'));
        for (const QString &line : lines.mid(qMax(0, lines.size() - 25)))
            qWarning().noquote() << "module" << i << "|" << line;
    }
}

void tst_Classroom::initTestCase()
{
    const QString whyNot = privatelan::whyNot();
    if (!whyNot.isEmpty())
        QSKIP(qPrintable(whyNot));
    QStringList bricks;
    for (int brick = 1; brick <= Bricks; ++brick)
        bricks << brickAddress(brick);
    QVERIFY(privatelan::build(bricks, brickAddress(200)));

    // Beacons only on request, so that their order is the test's.
    for (int brick = 1; brick <= Bricks; ++brick) {
        auto sim = std::make_unique<SimProcess>();
        QVERIFY(sim->start(
            {QStringLiteral("--listen"), brickAddress(brick), QStringLiteral("--serial"),
             brickSerial(brick), QStringLiteral("--name"), brickName(brick),
             QStringLiteral("--beacon-to"), Subnet + QStringLiteral("255"),
             QStringLiteral("--beacon-interval"), QStringLiteral("0"), QStringLiteral("--service"),
             QStringLiteral("5"), QStringLiteral("--events"), QStringLiteral("summary")}));
        QVERIFY(sim->control(QStringLiteral("sensor 1 %1 ultrasonic").arg(readingOf(brick)))
                    .value(QStringLiteral("ok"))
                    .toBool());
        m_sims.push_back(std::move(sim));
    }

    m_host = new HostProcess;
    QVERIFY(m_host->start({QStringLiteral("--json")}));
    for (int i = 0; i < Bricks; ++i) {
        auto module = std::make_unique<ChildProcess>();
        module->setProcessChannelMode(QProcess::MergedChannels);
        m_moduleLogs << QString();
        ChildProcess *process = module.get();
        connect(process, &QProcess::readyReadStandardOutput, this, [this, process, i] {
            m_moduleLogs[i] += QString::fromUtf8(process->readAllStandardOutput());
        });
        module->start(QStringLiteral(EV3_MODULE_PATH), QStringList());
        QVERIFY(module->waitForStarted());
        m_modules.push_back(std::move(module));
    }
    QVERIFY(run(QStringLiteral("wait-modules %1 15s").arg(Bricks), 15000));

    // Module mK takes the brick after brick K, so m1 and m2 must pass over
    // brick 1's beacon, the first each round; each by another kind of name.
    m_choices = {{QStringLiteral("m1"), 2, brickSerial(2).toLower()},
                 {QStringLiteral("m2"), 3, brickName(3)},
                 {QStringLiteral("m3"), 1, brickAddress(1)}};
    for (const Choice &choice : qAsConst(m_choices)) {
        QVERIFY(run(QStringLiteral("set %1.0 brick \"%2\"").arg(choice.module, choice.value)));
        QVERIFY(run(QStringLiteral("use %1").arg(choice.module)));
        QVERIFY(run(QStringLiteral("create Ev3DistanceSensor as d")));
        QVERIFY(run(QStringLiteral("set d timeout 20")));
    }
    connect(&m_beacons, &QTimer::timeout, this, &tst_Classroom::beaconRound);
    m_beacons.start(300);
    beaconRound();
}

void tst_Classroom::cleanup()
{
    if (QTest::currentTestFailed())
        dumpModuleLogs();
}

void tst_Classroom::cleanupTestCase()
{
    m_beacons.stop();
    for (const auto &module : m_modules) {
        module->kill();
        module->waitForFinished(5000);
    }
    m_modules.clear();
    delete m_host;
    m_host = nullptr;
    for (const auto &sim : m_sims)
        sim->stop();
    m_sims.clear();
}

void tst_Classroom::eachModuleOnTheBrickItWasTold()
{
    for (const Choice &choice : qAsConst(m_choices)) {
        QVERIFY2(
            run(QStringLiteral("wait-value %1.0 brickState == Connected 15s").arg(choice.module),
                15000),
            qPrintable(choice.module));
        QVERIFY(run(QStringLiteral("get %1.0 brick").arg(choice.module)));
        QCOMPARE(m_lastResult.value(QStringLiteral("value")).toString(), choice.value);
    }
    // Brick 1's beacon came first each round: the two modules told another
    // brick heard it and passed it over.
    int passedOver = 0;
    for (const QString &log : qAsConst(m_moduleLogs)) {
        if (log.contains(QStringLiteral("Ignoring the EV3 \"%1\"").arg(brickName(1))))
            ++passedOver;
    }
    QVERIFY2(passedOver >= 2, qPrintable(QString::number(passedOver)));
    // Each brick serves exactly one client: three modules, three bricks, so
    // no brick is held twice and none is left over.
    for (int brick = 1; brick <= Bricks; ++brick) {
        const QJsonArray connections
            = m_sims[size_t(brick - 1)]->state().value(QStringLiteral("connections")).toArray();
        QCOMPARE(connections.size(), 1);
        QVERIFY(connections.at(0).toObject().value(QStringLiteral("unlocked")).toBool());
    }
}

void tst_Classroom::readingsOfAllBricksReachTheHost()
{
    // A reading that only its own brick gives: the module must read that brick.
    for (const Choice &choice : qAsConst(m_choices))
        QVERIFY2(run(QStringLiteral("wait-value %1.d distance == %2 5s")
                         .arg(choice.module)
                         .arg(readingOf(choice.brick))),
                 qPrintable(choice.module));
    // And new readings at every brick, all at once, reach the one host.
    for (int brick = 1; brick <= Bricks; ++brick)
        m_sims[size_t(brick - 1)]->control(
            QStringLiteral("sensor 1 %1 ultrasonic").arg(readingOf(brick) + 100));
    for (const Choice &choice : qAsConst(m_choices))
        QVERIFY2(run(QStringLiteral("wait-value %1.d distance == %2 5s")
                         .arg(choice.module)
                         .arg(readingOf(choice.brick) + 100)),
                 qPrintable(choice.module));
}

void tst_Classroom::moduleComesBackUnderItsName_data()
{
    QTest::addColumn<int>("index");
    QTest::newRow("m1") << 0;
    QTest::newRow("m2") << 1;
    QTest::newRow("m3") << 2;
}

void tst_Classroom::moduleComesBackUnderItsName()
{
    QFETCH(int, index);
    const Choice choice = m_choices.at(index);

    // The module's end of its host connection, as the host lists it.
    QVERIFY(run(QStringLiteral("modules")));
    QString peer;
    for (const QJsonValue &entry : m_lastResult.value(QStringLiteral("modules")).toArray()) {
        if (entry.toObject().value(QStringLiteral("name")).toString() == choice.module)
            peer = entry.toObject().value(QStringLiteral("peer")).toString();
    }
    const int colon = peer.lastIndexOf(QLatin1Char(':'));
    QVERIFY2(colon > 0, qPrintable(choice.module));
    const QString port = peer.mid(colon + 1);

    SimProcess *sim = m_sims[size_t(choice.brick - 1)].get();
    const int simFrom = sim->events().size();
    const int from = m_host->lines().size();
    m_host->rewind(from);
    // Destroy the module's socket in the kernel: the module sees its
    // connection aborted, the host a reset, as when a network fails.
    QProcess ss;
    ss.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    ss.start(QStringLiteral("ss"),
             {QStringLiteral("-K"), QStringLiteral("-t"), QStringLiteral("sport"),
              QStringLiteral("="), QStringLiteral(":%1").arg(port)});
    QVERIFY(ss.waitForFinished(5000));
    QCOMPARE(ss.exitCode(), 0);

    QVERIFY(!m_host->waitFor(QStringLiteral("disconnected"), {{"module", choice.module}}, 5000)
                 .isEmpty());
    QVERIFY(!m_host->waitFor(QStringLiteral("ready"), {{"name", choice.module}}, 10000).isEmpty());
    // It is the same module, with the same brick and its sensor, and the
    // host has no fourth.
    const double reading = readingOf(choice.brick) + 200 + index;
    sim->control(QStringLiteral("sensor 1 %1 ultrasonic").arg(reading));
    QVERIFY(
        run(QStringLiteral("wait-value %1.d distance == %2 5s").arg(choice.module).arg(reading)));
    QVERIFY(run(QStringLiteral("modules")));
    const QJsonArray listed = m_lastResult.value(QStringLiteral("modules")).toArray();
    QCOMPARE(listed.size(), Bricks);
    for (const QJsonValue &entry : listed)
        QVERIFY(entry.toObject().value(QStringLiteral("connected")).toBool());
    // Only this one left, and its brick never noticed: the module kept its
    // link while its host was away.
    const QList<QJsonObject> &lines = m_host->lines();
    for (int i = from; i < lines.size(); ++i) {
        if (lines.at(i).value(QStringLiteral("type")) == QLatin1String("disconnected"))
            QCOMPARE(lines.at(i).value(QStringLiteral("module")).toString(), choice.module);
    }
    for (int i = simFrom; i < sim->events().size(); ++i)
        QVERIFY(sim->events().at(i).value(QStringLiteral("event")) != QLatin1String("disconnect"));
}

void tst_Classroom::restartedHostFindsEveryModuleOnItsBrick()
{
    std::vector<int> simFrom;
    for (const auto &sim : m_sims)
        simFrom.push_back(sim->events().size());
    delete m_host; // killed: a host that crashes says goodbye to nobody
    m_host = new HostProcess;
    QVERIFY(m_host->start({QStringLiteral("--json")}));
    QVERIFY(run(QStringLiteral("wait-modules %1 15s").arg(Bricks), 15000));

    // The new host names them afresh, in the order they came back; each
    // module says which brick it was told, and reads that brick through the
    // sensor it had.
    QSet<int> bricksSeen;
    for (int i = 1; i <= Bricks; ++i) {
        const QString name = QStringLiteral("m%1").arg(i);
        QVERIFY(run(QStringLiteral("get %1.0 brick").arg(name)));
        const QString told = m_lastResult.value(QStringLiteral("value")).toString();
        int brick = 0;
        for (const Choice &choice : qAsConst(m_choices)) {
            if (choice.value == told)
                brick = choice.brick;
        }
        QVERIFY2(brick > 0, qPrintable(told));
        bricksSeen.insert(brick);
        const double reading = readingOf(brick) + 300;
        m_sims[size_t(brick - 1)]->control(QStringLiteral("sensor 1 %1 ultrasonic").arg(reading));
        QVERIFY(run(QStringLiteral("wait-value %1.1 distance == %2 5s").arg(name).arg(reading)));
    }
    QCOMPARE(bricksSeen.size(), Bricks);
    // No brick saw its module go while the host was away.
    for (size_t b = 0; b < m_sims.size(); ++b) {
        for (int i = simFrom[b]; i < m_sims[b]->events().size(); ++i)
            QVERIFY(m_sims[b]->events().at(i).value(QStringLiteral("event"))
                    != QLatin1String("disconnect"));
    }
}

QTEST_GUILESS_MAIN(tst_Classroom)
#include "tst_classroom.moc"
