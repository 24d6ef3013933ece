#include "Ev3Sound.h"
#include "ev3.h"
#include "ev3discovery.h"
#include "ev3legomodule.h"
#include "simprocess.h"

#include <QtTest>

namespace {
struct Module
{
    Ev3LegoModule *module = new Ev3LegoModule;
    Ev3 *link = module->link();
    quint16 sound = 0;

    ~Module()
    {
        delete module; // and its link
    }
    void start()
    {
        ComponentBase *component
            = module->createComponent(ComponentBase::classIdFor(Ev3Sound::staticMetaObject));
        sound = component ? component->componentId : 0;
    }
    QString text(const char *name) const
    {
        QByteArray bytes;
        module->readObject(0, QLatin1String(name), bytes);
        return QString::fromUtf8(bytes);
    }
    bool writeBrick(const QString &brick)
    {
        return module->writeObject(0, QStringLiteral("brick"), brick.toUtf8());
    }
    bool waitForState(Ev3::ConnectionState state, int timeout = 5000)
    {
        return QTest::qWaitFor([this, state] { return link->connectionState() == state; }, timeout);
    }
    // Returns once the discovery has read count more beacons.
    bool hearBeacons(int count)
    {
        int heard = 0;
        const QMetaObject::Connection connection = QObject::connect(
            link->discovery(), &Ev3Discovery::bricksHeard, [&heard] { ++heard; });
        const bool ok = QTest::qWaitFor([&heard, count] { return heard >= count; }, 5000);
        QObject::disconnect(connection);
        return ok;
    }
};

SimProcess::Predicate command(const QString &op)
{
    return SimProcess::matches(QStringLiteral("command"), {{QStringLiteral("op"), op}});
}
} // namespace

// Two modules in one process against the real simulator, which broadcasts its
// beacon and serves at a brick's pace: both hear it on the shared port, each
// takes only the brick it is told to.
class tst_BrickChoiceSim : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void twoModulesHearOneBrick();
};

void tst_BrickChoiceSim::twoModulesHearOneBrick()
{
    SimProcess sim;
    QVERIFY(sim.start({QStringLiteral("--beacon-to"), QStringLiteral("127.255.255.255"),
                       QStringLiteral("--beacon-interval"), QStringLiteral("200"),
                       QStringLiteral("--serial"), QStringLiteral("0016530000AA"),
                       QStringLiteral("--name"), QStringLiteral("Rover"),
                       QStringLiteral("--service"), QStringLiteral("5")}));
    Module rover;
    Module other;
    QVERIFY(rover.writeBrick(QStringLiteral("Rover")));
    QVERIFY(other.writeBrick(QStringLiteral("0016530000ff")));
    rover.start();
    other.start();

    QVERIFY(rover.waitForState(Ev3::Connected));
    QCOMPARE(rover.text("brickState"), QStringLiteral("Connected"));
    QVERIFY(sim.waitForEvent(QStringLiteral("unlock"))
                .value(QLatin1String("text"))
                .toString()
                .contains(QLatin1String("sn=0016530000AA ")));
    QVERIFY(rover.module->writeObject(rover.sound, QStringLiteral("frequency"),
                                      QByteArray::fromHex("00002544"))); // 660 Hz
    QCOMPARE(
        sim.waitFor(command(QStringLiteral("SOUND"))).value(QLatin1String("frequency")).toInt(),
        660);

    // The other module hears the same beacons and takes nothing.
    QVERIFY(other.hearBeacons(3));
    QCOMPARE(other.link->connectionState(), Ev3::Searching);
    QCOMPARE(other.text("brickState"), QStringLiteral("Searching"));
    QVERIFY(other.text("bricks").startsWith(QLatin1String("Rover\t0016530000AA\t127.0.0.1\t")));
    // The connected module goes on hearing it too.
    QVERIFY(rover.hearBeacons(2));
    QVERIFY(rover.text("bricks").startsWith(QLatin1String("Rover\t0016530000AA\t127.0.0.1\t")));

    // Told to take another brick, the connected module lets this one go and
    // waits for that one; told its address, it comes back.
    QVERIFY(rover.writeBrick(QStringLiteral("0016530000ff")));
    QVERIFY(rover.waitForState(Ev3::Disconnected));
    QVERIFY(rover.waitForState(Ev3::Searching));
    QVERIFY(rover.hearBeacons(3));
    QCOMPARE(rover.link->connectionState(), Ev3::Searching);
    QVERIFY(rover.writeBrick(QStringLiteral("127.0.0.1")));
    QVERIFY(rover.waitForState(Ev3::Connected));
}

QTEST_GUILESS_MAIN(tst_BrickChoiceSim)
#include "tst_brickchoice_sim.moc"
