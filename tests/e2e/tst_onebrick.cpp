// One brick, one module: two ev3-sim bricks on a virtual LAN in this private
// network namespace (a veth pair, 10.43.0.1 and .2 for the bricks, .200 the
// modules' side), each serving one client at a time at a brick's pace
// (--service 5:1), two ev3-module processes whose `brick` is empty, and one
// ev3-host. The beacons go out in a fixed order, brick 1 first, so both
// modules try brick 1 first: the one that finds it held must take brick 2.
// Then a module told a brick that the other one holds says so in brickState
// and keeps trying, and takes it once it is free.

#include "childprocess.h"
#include "hostprocess.h"
#include "privatelan.h"
#include "simprocess.h"

#include <QJsonArray>
#include <QSet>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

constexpr int Bricks = 2;
const QString Subnet = QStringLiteral("10.43.0.");

QString brickAddress(int brick)
{
    return Subnet + QString::number(brick);
}

QString brickSerial(int brick)
{
    return QStringLiteral("0016534B%1").arg(brick, 4, 16, QLatin1Char('0')).toUpper();
}

QString brickName(int brick)
{
    return QStringLiteral("Lab%1").arg(brick);
}

// What a module's brickInUse says while it holds the brick.
QString inUse(int brick)
{
    return QStringLiteral("%1\t%2\t%3")
        .arg(brickName(brick), brickSerial(brick), brickAddress(brick));
}

} // namespace

class tst_OneBrick : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void eachModuleEndsOnItsOwnBrick();
    void busyBrickShownAndTakenOnceFree();

private:
    bool run(const QString &command, int timeoutMs = 5000);
    QString text(const QString &module, const QString &object);
    // The brick a module holds, by brickInUse: 0 for none.
    int brickOf(const QString &module);
    void beaconRound();
    void dumpModuleLogs() const;

    std::vector<std::unique_ptr<SimProcess>> m_sims; // brick n at n - 1
    HostProcess *m_host = nullptr;
    std::vector<std::unique_ptr<ChildProcess>> m_modules;
    QStringList m_moduleLogs;
    QTimer m_beacons;
    QJsonObject m_lastResult;
};

bool tst_OneBrick::run(const QString &command, int timeoutMs)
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

QString tst_OneBrick::text(const QString &module, const QString &object)
{
    if (!run(QStringLiteral("get %1.0 %2").arg(module, object)))
        return QStringLiteral("(no answer)");
    return m_lastResult.value(QStringLiteral("value")).toString();
}

int tst_OneBrick::brickOf(const QString &module)
{
    const QString held = text(module, QStringLiteral("brickInUse"));
    for (int brick = 1; brick <= Bricks; ++brick) {
        if (held == inUse(brick))
            return brick;
    }
    return 0;
}

void tst_OneBrick::beaconRound()
{
    // Brick n's beacon goes out n * 40 ms into the round.
    for (size_t i = 0; i < m_sims.size(); ++i) {
        SimProcess *sim = m_sims[i].get();
        QTimer::singleShot(int(i) * 40, this, [sim] { sim->process().write("beacon\n"); });
    }
}

void tst_OneBrick::dumpModuleLogs() const
{
    for (int i = 0; i < m_moduleLogs.size(); ++i) {
        const QStringList lines = m_moduleLogs.at(i).split(QLatin1Char('\n'));
        for (const QString &line : lines.mid(qMax(0, lines.size() - 25)))
            qWarning().noquote() << "module" << i << "|" << line;
    }
}

void tst_OneBrick::initTestCase()
{
    const QString whyNot = privatelan::whyNot();
    if (!whyNot.isEmpty())
        QSKIP(qPrintable(whyNot));
    QVERIFY(privatelan::build({brickAddress(1), brickAddress(2)}, brickAddress(200)));

    // Beacons only on request, so that their order is the test's. One client
    // each, as a brick: no --clients.
    for (int brick = 1; brick <= Bricks; ++brick) {
        auto sim = std::make_unique<SimProcess>();
        QVERIFY(sim->start(
            {QStringLiteral("--listen"), brickAddress(brick), QStringLiteral("--serial"),
             brickSerial(brick), QStringLiteral("--name"), brickName(brick),
             QStringLiteral("--beacon-to"), Subnet + QStringLiteral("255"),
             QStringLiteral("--beacon-interval"), QStringLiteral("0"), QStringLiteral("--service"),
             QStringLiteral("5:1"), QStringLiteral("--events"), QStringLiteral("summary")}));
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
    // `brick` stays empty: any brick will do for either. A component each
    // starts the search, before the first beacon goes out.
    for (int i = 1; i <= Bricks; ++i) {
        QVERIFY(run(QStringLiteral("use m%1").arg(i)));
        QVERIFY(run(QStringLiteral("create Ev3MotorControl as motor")));
        QCOMPARE(text(QStringLiteral("m%1").arg(i), QStringLiteral("brick")), QString());
    }
    connect(&m_beacons, &QTimer::timeout, this, &tst_OneBrick::beaconRound);
    m_beacons.start(300);
    beaconRound();
}

void tst_OneBrick::cleanup()
{
    if (QTest::currentTestFailed())
        dumpModuleLogs();
}

void tst_OneBrick::cleanupTestCase()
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

void tst_OneBrick::eachModuleEndsOnItsOwnBrick()
{
    for (const QString &module : {QStringLiteral("m1"), QStringLiteral("m2")})
        QVERIFY2(
            run(QStringLiteral("wait-value %1.0 brickState == Connected 20s").arg(module), 20000),
            qPrintable(module));
    const int first = brickOf(QStringLiteral("m1"));
    const int second = brickOf(QStringLiteral("m2"));
    QVERIFY2(first > 0 && second > 0 && first != second,
             qPrintable(QStringLiteral("m1 on %1, m2 on %2").arg(first).arg(second)));
    // Brick 1 beaconed first: one module found it held and said why it took
    // the next one.
    int passedOver = 0;
    for (const QString &log : qAsConst(m_moduleLogs)) {
        if (log.contains(QStringLiteral("EV3 \"%1\" is busy, probably held by another program: "
                                        "taking the next EV3 heard")
                             .arg(brickName(1))))
            ++passedOver;
    }
    QVERIFY2(passedOver >= 1, qPrintable(QString::number(passedOver)));
    // Each brick serves exactly its one client.
    for (int brick = 1; brick <= Bricks; ++brick) {
        const QJsonArray connections
            = m_sims[size_t(brick - 1)]->state().value(QStringLiteral("connections")).toArray();
        QCOMPARE(connections.size(), 1);
        QVERIFY(connections.at(0).toObject().value(QStringLiteral("unlocked")).toBool());
    }
}

void tst_OneBrick::busyBrickShownAndTakenOnceFree()
{
    QString holder, other;
    int held = brickOf(QStringLiteral("m1"));
    if (held > 0) {
        holder = QStringLiteral("m1");
        other = QStringLiteral("m2");
    } else {
        holder = QStringLiteral("m2");
        other = QStringLiteral("m1");
        held = brickOf(holder);
    }
    QVERIFY(held > 0);
    const int free = held == 1 ? 2 : 1;

    // The other module is told the held brick: it lets its own go and says,
    // while it keeps trying, who holds the one it wants.
    const int from = m_host->cursor();
    QVERIFY(run(QStringLiteral("set %1.0 brick %2").arg(other, brickName(held))));
    m_host->rewind(from);
    const QJsonObject shown = m_host->waitFor(
        [&other](const QJsonObject &line) {
            return line.value(QStringLiteral("type")) == QLatin1String("event")
                && line.value(QStringLiteral("module")) == other
                && line.value(QStringLiteral("object")) == QLatin1String("brickState")
                && line.value(QStringLiteral("value"))
                       .toString()
                       .contains(QLatin1String("held by another program"));
        },
        15000);
    QVERIFY2(!shown.isEmpty(), qPrintable(text(other, QStringLiteral("brickState"))));
    QCOMPARE(text(other, QStringLiteral("brickInUse")), QString());
    QCOMPARE(brickOf(holder), held);
    // It tries again at the beacons that follow, turned away each time.
    SimProcess *heldSim = m_sims[size_t(held - 1)].get();
    const int simFrom = heldSim->cursor();
    for (int attempt = 0; attempt < 2; ++attempt)
        QVERIFY(
            !heldSim
                 ->waitForEvent(QStringLiteral("connect"), {{QStringLiteral("busy"), true}}, 10000)
                 .isEmpty());
    heldSim->rewind(simFrom);

    // The holder is told the free brick: both end on the brick they were told.
    QVERIFY(run(QStringLiteral("set %1.0 brick %2").arg(holder, brickSerial(free))));
    for (const QString &module : {holder, other})
        QVERIFY2(
            run(QStringLiteral("wait-value %1.0 brickState == Connected 20s").arg(module), 20000),
            qPrintable(module));
    QTRY_COMPARE_WITH_TIMEOUT(brickOf(other), held, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(brickOf(holder), free, 10000);
}

QTEST_GUILESS_MAIN(tst_OneBrick)
#include "tst_onebrick.moc"
