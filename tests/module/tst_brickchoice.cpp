#include "brickfixture.h"
#include "objectbase.h"

#include <QHash>
#include <QSignalSpy>
#include <QtTest>

#include <cstring>

using namespace bricktest;

namespace {
// Collects log messages of one kind while alive, passing everything on.
class InfoCapture
{
public:
    InfoCapture()
    {
        s_current = this;
        m_previous = qInstallMessageHandler(&InfoCapture::handler);
    }
    ~InfoCapture()
    {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }
    QStringList matching(const QString &prefix) const
    {
        QStringList result;
        for (const QString &message : m_infos) {
            if (message.startsWith(prefix))
                result << message;
        }
        return result;
    }

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (s_current && type == QtInfoMsg)
            s_current->m_infos << message;
        if (s_current && s_current->m_previous)
            s_current->m_previous(type, context, message);
    }
    static inline InfoCapture *s_current = nullptr;
    QtMessageHandler m_previous = nullptr;
    QStringList m_infos;
};

// Every event of component 0, with the object's value bytes as they were
// when it was raised.
class EventLog : public QObject
{
public:
    explicit EventLog(Ev3LegoModule *module)
        : m_module(module)
    {
        connect(module->moduleComponent(), &ComponentBase::objectEvent, this,
                [this](const QString &name) {
                    QByteArray bytes;
                    m_module->readObject(0, name, bytes);
                    events.append({name, bytes});
                });
    }
    QList<QPair<QString, QByteArray>> events;

    QList<QByteArray> valuesOf(const QString &name) const
    {
        QList<QByteArray> values;
        for (const auto &event : events) {
            if (event.first == name)
                values << event.second;
        }
        return values;
    }

private:
    Ev3LegoModule *m_module;
};
} // namespace

// The module's own objects on component 0 and the choice of a brick, against
// the in-test brick and beacons from other addresses.
class tst_BrickChoice : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void objectsOnComponentZero();
    void brickStateIsTheStatusLinesState();
    void healthFiguresWhileConnected();
    void eventsOnlyOnChange();
    void bricksListsEveryBrickHeard();
    void beaconsOfListedBricksWaitForTheRefresh();
    void writeWhileConnected_data();
    void writeWhileConnected();
    void writeWhileConnecting();
    void keepsToItsBrickAfterADrop();
    void anyWriteLetsGoOfTheKeptBrick();
    void chooseBrickActsAsAHostWrite();
    void brickInUseNamesTheBrickConnected();
    void toldBusyBrickShownAndTakenOnceFree();
    void anyBrickPassesOverABusyOne();
    void movedSerialShownAndNotTaken();

private:
    FakeBrick *brick = nullptr;
};

void tst_BrickChoice::init()
{
    brick = new FakeBrick;
    QVERIFY(brick->start());
}

void tst_BrickChoice::cleanup()
{
    delete brick;
    brick = nullptr;
}

void tst_BrickChoice::objectsOnComponentZero()
{
    ModuleUnderTest m;
    struct Expected
    {
        const char *name;
        quint8 kind;
        quint8 flags;
    };
    const Expected expected[] = {
        {"brick", ObjectBase::KindText, FlagReadable | FlagWritable | FlagSetting},
        {"bricks", ObjectBase::KindText, FlagReadable},
        {"brickInUse", ObjectBase::KindText, FlagReadable},
        {"brickState", ObjectBase::KindText, FlagReadable},
        {"battery", ObjectBase::KindFloat, FlagReadable},
        {"batteryLevel", ObjectBase::KindFloat, FlagReadable},
        {"roundTrip", ObjectBase::KindFloat, FlagReadable},
        {"ports", ObjectBase::KindText, FlagReadable},
    };
    const QList<ObjectBase *> bound = m.module->moduleComponent()->objects();
    QCOMPARE(bound.size(), int(std::size(expected)));
    for (int i = 0; i < bound.size(); ++i) {
        QCOMPARE(bound.at(i)->name, QLatin1String(expected[i].name));
        QCOMPARE(bound.at(i)->valueKind, expected[i].kind);
        QCOMPARE(bound.at(i)->flags, expected[i].flags);
        QVERIFY(m.module->findObject(quint16(0), bound.at(i)->name) == bound.at(i));
    }
    QCOMPARE(m.text("brick"), QString());
    QCOMPARE(m.text("bricks"), QString());
    QCOMPARE(m.text("brickInUse"), QString());
    QCOMPARE(m.text("brickState"), QStringLiteral("Disconnected"));
    // No brick: not read.
    for (const char *figure : {"battery", "batteryLevel", "roundTrip"})
        QVERIFY2(qIsNaN(m.number(figure)), figure);
    QVERIFY(m.writeBrick(QStringLiteral("00165300000B")));
    QCOMPARE(m.text("brick"), QStringLiteral("00165300000B"));
    QCOMPARE(m.module->chosenBrick(), QStringLiteral("00165300000B"));
}

void tst_BrickChoice::brickStateIsTheStatusLinesState()
{
    ModuleUnderTest m;
    QCOMPARE(m.text("brickState"), QStringLiteral("Disconnected"));
    QCOMPARE(
        m.module->statusText(),
        QStringLiteral("Not searching yet: the search starts when the host creates a component"));
    m.createComponent();
    QCOMPARE(m.text("brickState"), QStringLiteral("Searching"));
    QCOMPARE(m.module->statusText(), QStringLiteral("Brick: Searching"));

    brick->sendBeacon();
    QVERIFY(m.waitForState(Ev3::Connected));
    QTRY_VERIFY(
        m.module->statusText().startsWith(QStringLiteral("Brick: Connected to EV3 \u2014 7.9 V")));
    QCOMPARE(m.text("brickState"), QStringLiteral("Connected"));

    // A refused unlock: the error with its time, in both, until mended.
    brick->setUnlockMode(FakeBrick::Refuse);
    brick->abortClient();
    QVERIFY(m.waitForState(Ev3::Searching));
    brick->sendBeacon();
    QTRY_VERIFY(m.module->statusText().contains(QStringLiteral("EV3 \"EV3\" refused the unlock.")));
    QTRY_COMPARE(m.link->connectionState(), Ev3::Searching);
    const QString state = m.text("brickState");
    QVERIFY2(QRegularExpression(QStringLiteral("^Searching \u2014 \\d\\d:\\d\\d:\\d\\d EV3 \"EV3\" "
                                               "refused the unlock\\.$"))
                 .match(state)
                 .hasMatch(),
             qPrintable(state));
    QCOMPARE(m.module->statusText(), QStringLiteral("Brick: ") + state);

    brick->setUnlockMode(FakeBrick::Accept);
    brick->sendBeacon();
    QVERIFY(m.waitForState(Ev3::Connected));
    QTRY_COMPARE(m.text("brickState"), QStringLiteral("Connected"));
}

void tst_BrickChoice::healthFiguresWhileConnected()
{
    ModuleUnderTest m;
    brick->setBattery(7.5f, 64);
    m.createComponent();
    brick->sendBeacon();
    QVERIFY(m.waitForState(Ev3::Connected));
    QTRY_COMPARE(m.number("battery"), 7.5f);
    QCOMPARE(m.number("batteryLevel"), 64.0f);
    QCOMPARE(m.number("roundTrip"), float(qMax(m.link->roundTrip(), 0)));

    brick->setBattery(6.25f, 9);
    QTRY_COMPARE_WITH_TIMEOUT(m.number("battery"), 6.25f, 4000);
    QCOMPARE(m.number("batteryLevel"), 9.0f);

    // Gone: no figures are known of a brick that is not there; NaN, not a
    // battery at 0 V.
    brick->abortClient();
    QVERIFY(m.waitForState(Ev3::Disconnected));
    for (const char *figure : {"battery", "batteryLevel", "roundTrip"})
        QVERIFY2(qIsNaN(m.number(figure)), figure);
}

void tst_BrickChoice::eventsOnlyOnChange()
{
    ModuleUnderTest m;
    EventLog log(m.module);
    const Beaconer other("00165300000B", "Bravo", "127.0.0.2");
    m.createComponent();
    brick->sendBeacon();
    QVERIFY(m.waitForState(Ev3::Connected));
    // Several battery reads answered with the same figures, beacons that
    // change nothing listed, and the bricks' ages going up.
    QTRY_VERIFY_WITH_TIMEOUT(brick->batteryReads() >= 3, 6000);
    QVERIFY(other.sendAndWait(*m.module));
    QVERIFY(other.sendAndWait(*m.module));
    QTRY_VERIFY_WITH_TIMEOUT(m.text("bricks").contains(QLatin1String("\t1")), 3000);
    brick->setBattery(7.0f, 50);
    QTRY_COMPARE_WITH_TIMEOUT(m.number("battery"), 7.0f, 3000);

    for (const char *name : {"brickState", "battery", "batteryLevel", "bricks"}) {
        const QList<QByteArray> values = log.valuesOf(QLatin1String(name));
        QVERIFY2(!values.isEmpty(), name);
        for (int i = 1; i < values.size(); ++i)
            QVERIFY2(values.at(i) != values.at(i - 1), name);
    }
    // One event per figure the battery took: 7.9 V, then 7.0 V.
    QCOMPARE(log.valuesOf(QStringLiteral("battery")).size(), 2);
    QCOMPARE(log.valuesOf(QStringLiteral("batteryLevel")).size(), 2);
    // Searching, Connecting, Connected.
    QCOMPARE(log.valuesOf(QStringLiteral("brickState")).size(), 3);
}

void tst_BrickChoice::bricksListsEveryBrickHeard()
{
    ModuleUnderTest m;
    const Beaconer other("00165300000B",
                         "Bra\tvo\x1b"
                         "!",
                         "127.0.0.2");
    m.createComponent();
    brick->sendBeacon();
    QVERIFY(m.waitForState(Ev3::Connected));
    QVERIFY(other.sendAndWait(*m.module));
    // By name; a TAB or other control character from the network never splits
    // a field or a line.
    QCOMPARE(
        m.text("bricks"),
        QStringLiteral("Bra vo !\t00165300000B\t127.0.0.2\t0\nEV3\t0016535D7E2D\t127.0.0.1\t0"));
    QCOMPARE(m.module->recentBricks().size(), 2);
    QCOMPARE(m.module->brickInUse(), QStringLiteral("0016535D7E2D"));
    // The ages go up by themselves.
    QTRY_COMPARE_WITH_TIMEOUT(
        m.text("bricks").split(QLatin1Char('\n')).constFirst().section(QLatin1Char('\t'), 3),
        QStringLiteral("1"), 3000);
}

void tst_BrickChoice::beaconsOfListedBricksWaitForTheRefresh()
{
    ModuleUnderTest m;
    const Beaconer other("00165300000B", "Bravo", "127.0.0.2");
    const Beaconer third("00165300000C", "Charlie", "127.0.0.3");
    m.createComponent();
    brick->sendBeacon();
    QVERIFY(m.waitForState(Ev3::Connected));
    QVERIFY(other.sendAndWait(*m.module));
    const auto ageOfBravo = [&m] {
        return m.text("bricks").split(QLatin1Char('\n')).constFirst().section(QLatin1Char('\t'), 3);
    };
    // Just after a refresh has made Bravo's age 1, so that the next one is a
    // second away.
    QTRY_COMPARE_WITH_TIMEOUT(ageOfBravo(), QStringLiteral("1"), 3000);

    // A room of bricks beacons all the time: a beacon of a listed brick
    // changes nothing at once, neither the list nor the window's picker.
    QSignalSpy changed(m.module->brickNotifier(), &BrickNotifier::bricksChanged);
    QVERIFY(other.sendAndWait(*m.module));
    QCOMPARE(changed.count(), 0);
    QCOMPARE(ageOfBravo(), QStringLiteral("1"));
    // A brick not listed yet is shown at once.
    QVERIFY(third.sendAndWait(*m.module));
    QCOMPARE(changed.count(), 1);
    QVERIFY(m.text("bricks").contains(QLatin1String("00165300000C")));
    // And the next refresh shows Bravo's beacon.
    QTRY_COMPARE_WITH_TIMEOUT(ageOfBravo(), QStringLiteral("0"), 3000);
}

void tst_BrickChoice::writeWhileConnected_data()
{
    QTest::addColumn<QString>("brick");
    QTest::addColumn<QByteArray>("takenSerial"); // empty: the connection stays

    QTest::newRow("other's serial") << "00165300000B" << QByteArray("00165300000B");
    QTest::newRow("other's serial, lower case") << "00165300000b" << QByteArray("00165300000B");
    QTest::newRow("other's name") << "Bravo" << QByteArray("00165300000B");
    QTest::newRow("other's address") << "127.0.0.2" << QByteArray("00165300000B");
    QTest::newRow("own serial") << "0016535d7e2d" << QByteArray();
    QTest::newRow("own name") << "EV3" << QByteArray();
    QTest::newRow("own address") << "127.0.0.1" << QByteArray();
}

void tst_BrickChoice::writeWhileConnected()
{
    QFETCH(QString, brick);
    QFETCH(QByteArray, takenSerial);
    ModuleUnderTest m;
    const Beaconer other("00165300000B", "Bravo", "127.0.0.2");
    m.createComponent();
    this->brick->sendBeacon();
    QVERIFY(m.waitForState(Ev3::Connected));
    QVERIFY(other.sendAndWait(*m.module));
    QCOMPARE(this->brick->unlockRequest(), unlockRequestFor("0016535D7E2D"));

    QVERIFY(m.writeBrick(brick));
    if (takenSerial.isEmpty()) {
        // A match keeps the connection, through the beacons that follow.
        QCOMPARE(m.link->connectionState(), Ev3::Connected);
        QVERIFY(other.sendAndWait(*m.module));
        this->brick->sendBeacon();
        QVERIFY(other.sendAndWait(*m.module));
        QCOMPARE(m.link->connectionState(), Ev3::Connected);
        QCOMPARE(this->brick->connectionCount(), 1);
        return;
    }
    // Dropped, then a new search takes the chosen brick, not the one it had.
    QVERIFY(m.waitForState(Ev3::Disconnected));
    QVERIFY(m.waitForState(Ev3::Searching));
    this->brick->sendBeacon();
    QVERIFY(other.sendAndWait(*m.module));
    QVERIFY(m.waitForState(Ev3::Connected));
    QTRY_COMPARE(this->brick->unlockRequest(), unlockRequestFor(takenSerial));
    QCOMPARE(this->brick->connectionCount(), 2);
    QCOMPARE(m.module->brickInUse(), QString::fromLatin1(takenSerial));
}

void tst_BrickChoice::writeWhileConnecting()
{
    ModuleUnderTest m;
    const Beaconer other("00165300000B", "Bravo", "127.0.0.2");
    bool written = false;
    QObject::connect(m.link, &Ev3::connectionStateChanged, m.module, [&] {
        if (!written && m.link->connectionState() == Ev3::Connecting) {
            written = true;
            m.writeBrick(QStringLiteral("Bravo"));
        }
    });
    m.createComponent();
    brick->sendBeacon();
    // The connection under way ends as it would, then goes for the chosen one.
    QVERIFY(m.waitForState(Ev3::Disconnected));
    QVERIFY(written);
    QCOMPARE(m.module->keptSerial(), QString());
    QVERIFY(m.waitForState(Ev3::Searching));
    brick->sendBeacon();
    QVERIFY(other.sendAndWait(*m.module));
    QVERIFY(m.waitForState(Ev3::Connected));
    QTRY_COMPARE(brick->unlockRequest(), unlockRequestFor("00165300000B"));
    QCOMPARE(m.module->keptSerial(), QStringLiteral("00165300000B"));
}

void tst_BrickChoice::keepsToItsBrickAfterADrop()
{
    ModuleUnderTest m;
    const Beaconer impostor("00165300000B", "EV3", "127.0.0.2");
    m.createComponent();
    brick->sendBeacon();
    QVERIFY(m.waitForState(Ev3::Connected));
    QCOMPARE(m.module->keptSerial(), QStringLiteral("0016535D7E2D"));

    InfoCapture capture;
    brick->abortClient();
    QVERIFY(m.waitForState(Ev3::Searching));
    // Another brick beacons at once, twice: ignored, and said so once.
    QVERIFY(impostor.sendAndWait(*m.module));
    QVERIFY(impostor.sendAndWait(*m.module));
    QCOMPARE(m.link->connectionState(), Ev3::Searching);
    QCOMPARE(brick->connectionCount(), 1);
    QCOMPARE(capture.matching(QStringLiteral("Ignoring the EV3")),
             QStringList{"Ignoring the EV3 \"EV3\" with serial \"00165300000B\" at \"127.0.0.2\" "
                         "- this module looks for \"0016535D7E2D\""});
    QCOMPARE(m.text("brick"), QString()); // the host's choice is its own

    // The brick it had gets the link back.
    brick->sendBeacon();
    QVERIFY(m.waitForState(Ev3::Connected));
    QCOMPARE(brick->connectionCount(), 2);
    QCOMPARE(brick->unlockRequest(), unlockRequestFor("0016535D7E2D"));
}

void tst_BrickChoice::anyWriteLetsGoOfTheKeptBrick()
{
    ModuleUnderTest m;
    const Beaconer other("00165300000B", "Bravo", "127.0.0.2");
    m.createComponent();
    brick->sendBeacon();
    QVERIFY(m.waitForState(Ev3::Connected));

    // Empty again, the value it has: first beacon once more. The connection
    // stays, since any brick matches.
    QVERIFY(m.writeBrick(QString()));
    QCOMPARE(m.module->keptSerial(), QString());
    QCOMPARE(m.link->connectionState(), Ev3::Connected);

    brick->abortClient();
    QVERIFY(m.waitForState(Ev3::Searching));
    QVERIFY(other.sendAndWait(*m.module));
    QVERIFY(m.waitForState(Ev3::Connected));
    QTRY_COMPARE(brick->unlockRequest(), unlockRequestFor("00165300000B"));
    // Now kept to that one.
    QCOMPARE(m.module->keptSerial(), QStringLiteral("00165300000B"));
}

void tst_BrickChoice::chooseBrickActsAsAHostWrite()
{
    ModuleUnderTest m;
    const Beaconer other("00165300000B", "Bravo", "127.0.0.2");
    QSignalSpy events(m.module->moduleComponent(), &ComponentBase::objectEvent);
    m.createComponent();
    brick->sendBeacon();
    QVERIFY(m.waitForState(Ev3::Connected));
    events.clear();

    m.module->chooseBrick(QStringLiteral("Bravo"));
    QCOMPARE(m.text("brick"), QStringLiteral("Bravo"));
    // The host hears of it as of any change, ...
    QVERIFY(events.contains(QList<QVariant>{QStringLiteral("brick")}));
    // ... and the module acts on it as on a host's write.
    QVERIFY(m.waitForState(Ev3::Disconnected));
    QVERIFY(m.waitForState(Ev3::Searching));
    brick->sendBeacon();
    QVERIFY(other.sendAndWait(*m.module));
    QVERIFY(m.waitForState(Ev3::Connected));
    QTRY_COMPARE(brick->unlockRequest(), unlockRequestFor("00165300000B"));
}

void tst_BrickChoice::brickInUseNamesTheBrickConnected()
{
    ModuleUnderTest m;
    EventLog log(m.module);
    const Beaconer other("00165300000B", "Bra\tvo", "127.0.0.2");
    m.createComponent();
    brick->sendBeacon();
    QVERIFY(m.waitForState(Ev3::Connected));
    QCOMPARE(m.text("brickInUse"), QStringLiteral("EV3\t0016535D7E2D\t127.0.0.1"));

    // Gone: empty at once, while the module searches.
    brick->abortClient();
    QVERIFY(m.waitForState(Ev3::Disconnected));
    QCOMPARE(m.text("brickInUse"), QString());

    // Another brick, whose name holds a TAB: the fields stay three.
    QVERIFY(m.writeBrick(QStringLiteral("00165300000B")));
    QVERIFY(m.waitForState(Ev3::Searching));
    QVERIFY(other.sendAndWait(*m.module));
    QVERIFY(m.waitForState(Ev3::Connected));
    QCOMPARE(m.text("brickInUse"), QStringLiteral("Bra vo\t00165300000B\t127.0.0.2"));
    QCOMPARE(
        log.valuesOf(QStringLiteral("brickInUse")),
        (QList<QByteArray>{"EV3\t0016535D7E2D\t127.0.0.1", "", "Bra vo\t00165300000B\t127.0.0.2"}));
}

void tst_BrickChoice::toldBusyBrickShownAndTakenOnceFree()
{
    ModuleUnderTest m;
    QVERIFY(m.writeBrick(QStringLiteral("0016535D7E2D")));
    // Another program holds the brick: it closes each connection unanswered.
    brick->setUnlockMode(FakeBrick::Close);
    m.createComponent();
    const QString busy = QStringLiteral("EV3 \"EV3\" is busy: probably held by another program.");
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            if (m.link->connectionState() == Ev3::Searching)
                brick->sendBeacon();
            return m.text("brickState").contains(busy);
        }(),
        10000);
    QVERIFY(m.module->statusText().contains(busy));
    QCOMPARE(m.text("brickInUse"), QString());
    // It keeps trying the brick it was told, at every beacon.
    const int attempts = brick->connectionCount();
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            if (m.link->connectionState() == Ev3::Searching)
                brick->sendBeacon();
            return brick->connectionCount() > attempts;
        }(),
        10000);
    QVERIFY(m.text("brickState").contains(QLatin1String("held by another program")));

    // Free again: taken, and the words go with the connection.
    brick->setUnlockMode(FakeBrick::Accept);
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            if (m.link->connectionState() == Ev3::Searching)
                brick->sendBeacon();
            return m.link->connectionState() == Ev3::Connected;
        }(),
        10000);
    QTRY_COMPARE(m.text("brickState"), QStringLiteral("Connected"));
    QCOMPARE(m.text("brickInUse"), QStringLiteral("EV3\t0016535D7E2D\t127.0.0.1"));
}

void tst_BrickChoice::anyBrickPassesOverABusyOne()
{
    ModuleUnderTest m;
    const Beaconer other("00165300000B", "Bravo", "127.0.0.2");
    m.createComponent();
    brick->sendBeacon();
    QVERIFY(m.waitForState(Ev3::Connected));
    QCOMPARE(m.module->keptSerial(), QStringLiteral("0016535D7E2D"));

    // Lost, and held by another program when the module comes back: the
    // module lets go of the brick it kept and takes the next one heard.
    InfoCapture capture;
    brick->setUnlockMode(FakeBrick::Close);
    brick->abortClient();
    QVERIFY(m.waitForState(Ev3::Searching));
    brick->sendBeacon();
    QVERIFY(m.waitForState(Ev3::Disconnected));
    QCOMPARE(m.link->trouble(), Ev3::BrickBusy);
    QCOMPARE(capture.matching(QStringLiteral("EV3 \"EV3\" is busy")),
             QStringList{"EV3 \"EV3\" is busy, probably held by another program: taking the "
                         "next EV3 heard that accepts this module"});
    QCOMPARE(m.module->keptSerial(), QString());
    QCOMPARE(m.text("brick"), QString());

    // Its beacons are passed over for a while, said once, even when it
    // would accept now; the other brick is taken.
    brick->setUnlockMode(FakeBrick::Accept);
    QVERIFY(m.waitForState(Ev3::Searching));
    const int attempts = brick->connectionCount();
    for (int i = 0; i < 2; ++i) {
        bool heard = false;
        const QMetaObject::Connection connection = QObject::connect(
            m.link->discovery(), &Ev3Discovery::bricksHeard, [&heard] { heard = true; });
        brick->sendBeacon();
        QTRY_VERIFY(heard);
        QObject::disconnect(connection);
    }
    QCOMPARE(capture.matching(QStringLiteral("Passing over EV3 \"EV3\"")).size(), 1);
    QCOMPARE(m.link->connectionState(), Ev3::Searching);
    QCOMPARE(brick->connectionCount(), attempts);
    QVERIFY(other.sendAndWait(*m.module));
    QVERIFY(m.waitForState(Ev3::Connected));
    QCOMPARE(brick->connectionCount(), attempts + 1);
    QTRY_COMPARE(brick->unlockRequest(), unlockRequestFor("00165300000B"));
    QCOMPARE(m.text("brickInUse"), QStringLiteral("Bravo\t00165300000B\t127.0.0.2"));
    QCOMPARE(capture.matching(QStringLiteral("Passing over")).size(), 1);
}

// Another address beacons the serial of the module's brick: it is listed,
// logged with both addresses and shown in brickState and the status line,
// and after each drop the module goes back to its brick, which still beacons.
void tst_BrickChoice::movedSerialShownAndNotTaken()
{
    ModuleUnderTest m;
    const Beaconer impostor("0016535D7E2D", "EV3", "127.0.0.2");
    const QHostAddress own(QHostAddress::LocalHost);
    m.createComponent();
    brick->sendBeacon();
    QVERIFY(m.waitForState(Ev3::Connected));

    QVERIFY(impostor.sendAndWait(*m.module));
    const QString claim
        = QStringLiteral(" \u2014 another brick claims serial 0016535D7E2D from 127.0.0.2");
    QCOMPARE(m.text("brickState"), QStringLiteral("Connected") + claim);
    QVERIFY2(m.module->statusText().endsWith(claim), qPrintable(m.module->statusText()));
    QTRY_COMPARE(m.text("bricks").split(QLatin1Char('\n')).size(), 2);
    QCOMPARE(m.link->connectionState(), Ev3::Connected);

    for (int drop = 1; drop <= 3; ++drop) {
        brick->abortClient();
        QVERIFY(m.waitForState(Ev3::Searching));
        // The impostor beacons first, and again: not taken.
        QVERIFY(impostor.sendAndWait(*m.module));
        QVERIFY(impostor.sendAndWait(*m.module));
        QCOMPARE(m.link->connectionState(), Ev3::Searching);
        QVERIFY2(m.text("brickState").contains(claim), qPrintable(m.text("brickState")));
        // The brick it had beacons: the module goes back to it.
        brick->sendBeacon();
        QVERIFY(m.waitForState(Ev3::Connected));
        QCOMPARE(m.link->discovery()->foundBrick().address, own);
        QCOMPARE(brick->connectionCount(), drop + 1);
    }
}

QTEST_GUILESS_MAIN(tst_BrickChoice)
#include "tst_brickchoice.moc"
