/*
 * Sends beacons over loopback to Ev3Discovery and checks which brick it takes, what it remembers
 * and how it shares its UDP port. Beaconer objects or a plain socket send the datagrams; the QTRY
 * macros then turn the event loop so that the discovery can read them, and the results come from
 * its lists and signal spies. A discovery has to be started before anything is sent, since a
 * datagram to an unbound port is lost. The cases use the same port one after another, so each
 * relies on its sockets being closed when they go out of scope.
 */
#include "beaconer.h"
#include "ev3discovery.h"
#include "linktestutil.h"

#include <QSignalSpy>
#include <QUdpSocket>

#include <memory>

// Lets a QHostAddress be held in a QVariant, the form in which QSignalSpy stores signal arguments.
Q_DECLARE_METATYPE(QHostAddress)

using namespace linktest;

using support::beacon;
using support::Beaconer;

namespace {

// The found brick's serial per spy entry.
QStringList foundSerials(const QSignalSpy &spy)
{
    // Keeps the order of emission, so comparing with a one-entry list also proves that the signal
    // came exactly once.
    QStringList serials;
    for (const QList<QVariant> &arguments : spy)
        serials << arguments.at(1).toString();
    return serials;
}
} // namespace

// Which brick a search takes, the bricks it hears, and the port it shares,
// through real sockets.
class TestDiscovery : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs before the first test function, so the type is registered by the time a spy is created.
    void initTestCase() { qRegisterMetaType<QHostAddress>(); }
    void choice_data();
    void choice();
    void ignoredBricksSaidOncePerBrick();
    void heardList();
    void heardListBounded();
    void nameField_data();
    void nameField();
    void broadcastReachesEverySharedSocket();
    void portHeldWithoutSharingStillFails();
};

void TestDiscovery::choice_data()
{
    QTest::addColumn<QString>("wanted");
    QTest::addColumn<QString>("taken"); // serial, or empty for none

    // Three bricks beacon at once: A (127.0.0.2), B (127.0.0.3), C (127.0.0.4).
    QTest::newRow("empty: the last beacon of the read") << QString() << "00165300000C";
    QTest::newRow("serial") << "00165300000A"
                            << "00165300000A";
    // Serials match whatever their case: 00165300000b takes the brick that beacons 00165300000B.
    // Names are stricter, as the "bravo" row below shows.
    QTest::newRow("serial, lower case") << "00165300000b"
                                        << "00165300000B";
    QTest::newRow("serial with spaces around") << " 00165300000A "
                                               << "00165300000A";
    // The null QString in the second column marks a wish that no beacon fulfils.
    QTest::newRow("serial of nobody") << "0016530000FF" << QString();
    QTest::newRow("name") << "Bravo"
                          << "00165300000B";
    QTest::newRow("name, other case") << "bravo" << QString();
    QTest::newRow("name with a space") << "EV3 Charlie"
                                       << "00165300000C";
    QTest::newRow("address") << "127.0.0.2"
                             << "00165300000A";
    QTest::newRow("address of nobody") << "127.0.0.9" << QString();
    QTest::newRow("short form of an address") << "127.2" << QString();
    QTest::newRow("address with a port") << "127.0.0.3:5555" << QString();
}

void TestDiscovery::choice()
{
    QFETCH(QString, wanted);
    QFETCH(QString, taken);
    // Each brick has its own loopback address, so the address rows can tell them apart.
    const Beaconer a("00165300000A", "Alpha", "127.0.0.2");
    const Beaconer b("00165300000B", "Bravo", "127.0.0.3");
    const Beaconer c("00165300000C", "EV3 Charlie", "127.0.0.4");

    Ev3Discovery discovery;
    discovery.setWanted(wanted);
    QSignalSpy found(&discovery, &Ev3Discovery::brickFound);
    QVERIFY(discovery.start());
    // Nothing returns to the event loop between the three sends, so the datagrams queue up and can
    // be taken in one read. The row with the empty wish depends on this: it expects C, the last
    // one sent.
    a.send();
    b.send();
    c.send();
    // Every one is heard, whichever is taken.
    QTRY_COMPARE(discovery.heardBricks().size(), 3);
    // All three beacons have been handled by now, so an empty spy means they were turned down, not
    // that they are still on their way. The search has to stay open for a later brick.
    if (taken.isEmpty()) {
        QVERIFY(found.isEmpty());
        QVERIFY(discovery.isSearching());
        return;
    }
    QCOMPARE(foundSerials(found), QStringList{taken});
    QCOMPARE(discovery.foundBrick().serial, taken);
    QVERIFY(!discovery.isSearching());
}

void TestDiscovery::ignoredBricksSaidOncePerBrick()
{
    const Beaconer a("00165300000A", "Alpha", "127.0.0.2");
    const Beaconer b("00165300000B", "Bravo", "127.0.0.3");
    Ev3Discovery discovery;
    // Neither brick has this name, so the search stays open and both are ignored in each round.
    discovery.setWanted(QStringLiteral("Charlie"));
    DebugCapture capture;
    QSignalSpy heard(&discovery, &Ev3Discovery::bricksHeard);
    QVERIFY(discovery.start());
    // Each beacon in a read of its own.
    for (int round = 0; round < 3; ++round) {
        for (const Beaconer *brick : {&a, &b}) {
            // The count is taken before sending, and the wait for it to grow keeps two beacons
            // from falling into one read.
            const int before = heard.count();
            brick->send();
            QTRY_VERIFY(heard.count() > before);
        }
    }
    // Six beacons arrive, three from each brick, yet one message per brick is expected, in the
    // order in which they were first heard.
    const QStringList said{
        "Ignoring the EV3 \"Alpha\" with serial \"00165300000A\" at \"127.0.0.2\" - this module "
        "looks for \"Charlie\"",
        "Ignoring the EV3 \"Bravo\" with serial \"00165300000B\" at \"127.0.0.3\" - this module "
        "looks for \"Charlie\""};
    QCOMPARE(capture.infos().filter(QStringLiteral("Ignoring the EV3")), said);

    // A new wish: each is said once more, for it.
    discovery.setWanted(QStringLiteral("Delta"));
    const int before = heard.count();
    a.send();
    QTRY_VERIFY(heard.count() > before);
    const QStringList again = capture.infos().filter(QStringLiteral("Ignoring the EV3"));
    // Two messages for "Charlie" plus one for "Delta", as only Alpha beacons again.
    QCOMPARE(again.size(), 3);
    QVERIFY(again.last().endsWith(QLatin1String("looks for \"Delta\"")));
}

void TestDiscovery::heardList()
{
    const Beaconer a("00165300000A", "Alpha", "127.0.0.2");
    const Beaconer aMoved("00165300000a", "Alpha", "127.0.0.5"); // the same brick, a new address
    const Beaconer b("00165300000B", "Bravo", "127.0.0.3");
    Ev3Discovery discovery;
    QSignalSpy heard(&discovery, &Ev3Discovery::bricksHeard);
    QVERIFY(discovery.start());
    a.send();
    QTRY_COMPARE(discovery.heardBricks().size(), 1);
    const qint64 first = discovery.heardBricks().first().heardAt;
    // Taken: the search is over, the port still hears.
    QTRY_COMPARE(discovery.foundBrick().serial, QStringLiteral("00165300000A"));
    b.send();
    QTRY_COMPARE(discovery.heardBricks().size(), 2);
    aMoved.send();
    // Waits on the address because the size cannot show the change: the moved brick replaces its
    // old entry and the list stays at two.
    QTRY_COMPARE(discovery.heardBricks().constLast().address, aMoved.address);

    const QList<Ev3Discovery::Brick> bricks = discovery.heardBricks();
    QCOMPARE(bricks.size(), 2);
    // The order is by latest beacon: A, B, then A again leaves B first and A last. A's entry also
    // takes over the new spelling of the serial, with the small "a".
    QCOMPARE(bricks.at(0).serial, QStringLiteral("00165300000B"));
    QCOMPARE(bricks.at(0).name, QStringLiteral("Bravo"));
    QCOMPARE(bricks.at(0).address, b.address);
    QCOMPARE(bricks.at(1).serial, QStringLiteral("00165300000a"));
    QVERIFY(bricks.at(1).heardAt >= first);
    // heardAt is comparable with clock(), so the renewed time must lie between the first hearing
    // and now.
    QVERIFY(bricks.at(1).heardAt <= discovery.clock());
    QCOMPARE(foundSerials(QSignalSpy(&discovery, &Ev3Discovery::brickFound)), QStringList());

    // Stopped: nothing is heard any more.
    discovery.stop();
    // Taking a brick ended the search but left the port open; stop() is what ends the listening.
    QVERIFY(!discovery.isListening());
}

void TestDiscovery::heardListBounded()
{
    Ev3Discovery discovery;
    discovery.setWanted(QStringLiteral("nobody"));
    QVERIFY(discovery.start());
    QUdpSocket sender;
    // Ten more than the list may hold, so it has to drop entries.
    const int sent = Ev3Discovery::MaxHeard + 10;
    QByteArray lastSerial;
    for (int i = 0; i < sent; ++i) {
        // Counts up in hexadecimal and pads to twelve digits: i = 10 gives 00165300000a. The
        // serials all differ, so no beacon merely renews an entry.
        lastSerial = QByteArray::number(0x001653000000LL + i, 16).rightJustified(12, '0');
        sender.writeDatagram(beacon(lastSerial, "Flood"), QHostAddress::LocalHost,
                             Ev3Discovery::Port);
    }
    const auto lastHeard = [&discovery] {
        const QList<Ev3Discovery::Brick> bricks = discovery.heardBricks();
        // last() must not be called on an empty list, and the wait below may ask before the first
        // beacon is in.
        return bricks.isEmpty() ? QString() : bricks.last().serial;
    };
    QTRY_COMPARE(lastHeard(), QString::fromLatin1(lastSerial));
    QCOMPARE(discovery.heardBricks().size(), int(Ev3Discovery::MaxHeard));
}

void TestDiscovery::nameField_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<QString>("name");
    QTest::newRow("brick's beacon") << beacon("00165300000A", "EV3") << "EV3";
    // A beacon without a name still counts as a brick heard, with an empty name.
    QTest::newRow("no name line") << QByteArray(
        "Serial-Number: 00165300000A\r\nPort: 5555\r\nProtocol: EV3\r\n")
                                  << "";
    QTest::newRow("empty name") << beacon("00165300000A", "") << "";
    // The length is passed because a plain literal would end at the NUL; the six bytes are R, o,
    // NUL, b, o, t.
    QTest::newRow("cut at a NUL") << beacon("00165300000A", QByteArray("Ro\0bot", 6)) << "Ro";
    // The literal is split because a hex escape takes in all hex digits that follow: unsplit, \xa4
    // would swallow the "fe" of "fer".
    QTest::newRow("UTF-8") << beacon("00165300000A",
                                     "K\xc3\xa4"
                                     "fer")
                           << "K\u00e4fer";
    // Lines end without a carriage return and the last has no line end at all.
    QTest::newRow("line feeds only")
        << QByteArray("Serial-Number: 00165300000A\nName: Lf\nProtocol: EV3") << "Lf";
}

void TestDiscovery::nameField()
{
    QFETCH(QByteArray, datagram);
    QFETCH(QString, name);
    Ev3Discovery discovery;
    QVERIFY(discovery.start());
    QUdpSocket sender;
    sender.writeDatagram(datagram, QHostAddress::LocalHost, Ev3Discovery::Port);
    QTRY_COMPARE(discovery.heardBricks().size(), 1);
    QCOMPARE(discovery.heardBricks().first().name, name);
}

void TestDiscovery::broadcastReachesEverySharedSocket()
{
    // Two modules on one machine: each has its own discovery on the one port.
    Ev3Discovery first;
    Ev3Discovery second;
    QVERIFY(first.start());
    // Succeeds only if both sockets are bound as shared; the first one still holds the port here.
    QVERIFY2(second.start(), qPrintable(second.errorString()));
    QSignalSpy firstFound(&first, &Ev3Discovery::brickFound);
    QSignalSpy secondFound(&second, &Ev3Discovery::brickFound);

    // A brick broadcasts its beacon; loopback's broadcast address stands in
    // for the LAN's.
    const Beaconer brick("00165300000A", "Alpha", "127.0.0.2");
    // A broadcast is delivered to each socket sharing the port, whereas a datagram to a single
    // address may reach just one of them.
    brick.send(QHostAddress(QStringLiteral("127.255.255.255")));
    QTRY_COMPARE(firstFound.count(), 1);
    QTRY_COMPARE(secondFound.count(), 1);
    QCOMPARE(foundSerials(firstFound), QStringList{"00165300000A"});
    QCOMPARE(foundSerials(secondFound), QStringList{"00165300000A"});
    QCOMPARE(first.foundBrick().address, brick.address);

    // And a program that shares the port the same way hears it as well.
    QUdpSocket third;
    QVERIFY(third.bind(QHostAddress::AnyIPv4, Ev3Discovery::Port,
                       QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint));
    brick.send(QHostAddress(QStringLiteral("127.255.255.255")));
    // Nothing reads from this socket, so the datagram stays pending and can be seen here.
    QTRY_VERIFY(third.hasPendingDatagrams());
    // The second beacon has the same serial, so it adds no entry.
    QTRY_COMPARE(first.heardBricks().size(), 1);
}

void TestDiscovery::portHeldWithoutSharingStillFails()
{
    QUdpSocket holder;
    // Has to be bound before start() and stay alive through the checks, or the port would be free.
    QVERIFY(holder.bind(QHostAddress::AnyIPv4, Ev3Discovery::Port, QUdpSocket::DontShareAddress));
    Ev3Discovery discovery;
    // Also an expectation: the test fails if this message does not appear, so start() must
    // announce the search even when the bind fails.
    QTest::ignoreMessage(QtInfoMsg, "Searching for an EV3 on UDP port 3015");
    QVERIFY(!discovery.start());
    QCOMPARE(discovery.error(), QAbstractSocket::AddressInUseError);
    // A failed start must leave the object idle, neither listening nor searching.
    QVERIFY(!discovery.isListening());
    QVERIFY(!discovery.isSearching());
}

QTEST_GUILESS_MAIN(TestDiscovery)
#include "tst_link_discovery.moc"
