#include "beaconer.h"
#include "ev3discovery.h"
#include "linktestutil.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QUdpSocket>

#include <memory>

Q_DECLARE_METATYPE(QHostAddress)

using namespace linktest;

using support::beacon;
using support::Beaconer;

namespace {

// The found brick's serial per spy entry.
QStringList foundSerials(const QSignalSpy &spy)
{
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
    void stormIsReadInPasses();
    void linesOfAStormAreBounded();
    void movedSerialWaitsForTheBricksSilence();
};

void TestDiscovery::choice_data()
{
    QTest::addColumn<QString>("wanted");
    QTest::addColumn<QString>("taken"); // serial, or empty for none

    // Three bricks beacon at once: A (127.0.0.2), B (127.0.0.3), C (127.0.0.4).
    QTest::newRow("empty: the last beacon of the read") << QString() << "00165300000C";
    QTest::newRow("serial") << "00165300000A"
                            << "00165300000A";
    QTest::newRow("serial, lower case") << "00165300000b"
                                        << "00165300000B";
    QTest::newRow("serial with spaces around") << " 00165300000A "
                                               << "00165300000A";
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
    const Beaconer a("00165300000A", "Alpha", "127.0.0.2");
    const Beaconer b("00165300000B", "Bravo", "127.0.0.3");
    const Beaconer c("00165300000C", "EV3 Charlie", "127.0.0.4");

    Ev3Discovery discovery;
    discovery.setWanted(wanted);
    QSignalSpy found(&discovery, &Ev3Discovery::brickFound);
    QVERIFY(discovery.start());
    a.send();
    b.send();
    c.send();
    // Every one is heard, whichever is taken.
    QTRY_COMPARE(discovery.heardBricks().size(), 3);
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
    discovery.setWanted(QStringLiteral("Charlie"));
    DebugCapture capture;
    QSignalSpy heard(&discovery, &Ev3Discovery::bricksHeard);
    QVERIFY(discovery.start());
    // Each beacon in a read of its own.
    for (int round = 0; round < 3; ++round) {
        for (const Beaconer *brick : {&a, &b}) {
            const int before = heard.count();
            brick->send();
            QTRY_VERIFY(heard.count() > before);
        }
    }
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
    QCOMPARE(again.size(), 3);
    QVERIFY(again.last().endsWith(QLatin1String("looks for \"Delta\"")));
}

void TestDiscovery::heardList()
{
    const Beaconer a("00165300000A", "Alpha", "127.0.0.2");
    // The serial of the first, in other case, from another address.
    const Beaconer aMoved("00165300000a", "Alpha", "127.0.0.5");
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
    const quint64 revision = discovery.listRevision();
    aMoved.send();
    QTRY_COMPARE(discovery.heardBricks().constLast().address, aMoved.address);

    // Both addresses are listed: one serial heard from two is worth seeing.
    const QList<Ev3Discovery::Brick> bricks = discovery.heardBricks();
    QCOMPARE(bricks.size(), 3);
    QCOMPARE(bricks.at(0).serial, QStringLiteral("00165300000A"));
    QCOMPARE(bricks.at(0).address, a.address);
    QCOMPARE(bricks.at(1).serial, QStringLiteral("00165300000B"));
    QCOMPARE(bricks.at(1).name, QStringLiteral("Bravo"));
    QCOMPARE(bricks.at(1).address, b.address);
    QCOMPARE(bricks.at(2).serial, QStringLiteral("00165300000a"));
    QVERIFY(bricks.at(2).heardAt >= first);
    QVERIFY(bricks.at(2).heardAt <= discovery.clock());
    QVERIFY(discovery.listRevision() > revision);
    QCOMPARE(foundSerials(QSignalSpy(&discovery, &Ev3Discovery::brickFound)), QStringList());
    QCOMPARE(discovery.claim(),
             QStringLiteral("another brick claims serial 00165300000a from 127.0.0.5"));

    // A beacon that only makes an entry newer changes nothing in the list.
    const quint64 settled = discovery.listRevision();
    const int heardBefore = heard.count();
    b.send();
    QTRY_VERIFY(heard.count() > heardBefore);
    QCOMPARE(discovery.listRevision(), settled);
    QCOMPARE(discovery.heardBricks().constLast().address, b.address);

    // Stopped: nothing is heard any more.
    discovery.stop();
    QVERIFY(!discovery.isListening());
}

void TestDiscovery::heardListBounded()
{
    Ev3Discovery discovery;
    discovery.setWanted(QStringLiteral("nobody"));
    QVERIFY(discovery.start());
    QUdpSocket sender;
    const int sent = Ev3Discovery::MaxHeard + 10;
    QByteArray lastSerial;
    for (int i = 0; i < sent; ++i) {
        lastSerial = QByteArray::number(0x001653000000LL + i, 16).rightJustified(12, '0');
        sender.writeDatagram(beacon(lastSerial, "Flood"), QHostAddress::LocalHost,
                             Ev3Discovery::Port);
    }
    const auto lastHeard = [&discovery] {
        const QList<Ev3Discovery::Brick> bricks = discovery.heardBricks();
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
    QTest::newRow("no name line") << QByteArray(
        "Serial-Number: 00165300000A\r\nPort: 5555\r\nProtocol: EV3\r\n")
                                  << "";
    QTest::newRow("empty name") << beacon("00165300000A", "") << "";
    QTest::newRow("cut at a NUL") << beacon("00165300000A", QByteArray("Ro\0bot", 6)) << "Ro";
    QTest::newRow("UTF-8") << beacon("00165300000A",
                                     "K\xc3\xa4"
                                     "fer")
                           << "K\u00e4fer";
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
    QVERIFY2(second.start(), qPrintable(second.errorString()));
    QSignalSpy firstFound(&first, &Ev3Discovery::brickFound);
    QSignalSpy secondFound(&second, &Ev3Discovery::brickFound);

    // A brick broadcasts its beacon; loopback's broadcast address stands in
    // for the LAN's.
    const Beaconer brick("00165300000A", "Alpha", "127.0.0.2");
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
    QTRY_VERIFY(third.hasPendingDatagrams());
    QTRY_COMPARE(first.heardBricks().size(), 1);
}

void TestDiscovery::portHeldWithoutSharingStillFails()
{
    QUdpSocket holder;
    QVERIFY(holder.bind(QHostAddress::AnyIPv4, Ev3Discovery::Port, QUdpSocket::DontShareAddress));
    Ev3Discovery discovery;
    QTest::ignoreMessage(QtInfoMsg, "Searching for an EV3 on UDP port 3015");
    QVERIFY(!discovery.start());
    QCOMPARE(discovery.error(), QAbstractSocket::AddressInUseError);
    QVERIFY(!discovery.isListening());
    QVERIFY(!discovery.isSearching());
}

// Datagrams that are there at once are read a bounded number per pass of
// the event loop, so that a storm of them leaves the rest of the loop its
// turn; none is lost for it.
void TestDiscovery::stormIsReadInPasses()
{
    Ev3Discovery discovery;
    discovery.setWanted(QStringLiteral("nobody"));
    QVERIFY(discovery.start());
    QSignalSpy heard(&discovery, &Ev3Discovery::bricksHeard);
    QUdpSocket sender;
    // All queued before the loop looks at the socket (and within its buffer).
    const int sent = 2 * Ev3Discovery::MaxDatagramsPerPass + 20;
    QByteArray lastSerial;
    for (int i = 0; i < sent; ++i) {
        lastSerial = QByteArray::number(0x001654000000LL + i, 16).rightJustified(12, '0');
        sender.writeDatagram(beacon(lastSerial, "Storm"), QHostAddress::LocalHost,
                             Ev3Discovery::Port);
    }
    QTRY_VERIFY(!discovery.heardBricks().isEmpty()
                && discovery.heardBricks().constLast().serial == QString::fromLatin1(lastSerial));
    QCOMPARE(heard.count(), 3);
}

// Under a storm of made-up bricks a search says each brick it passes over
// once, however many there are, then counts the rest and says the count once
// per interval; datagrams that are no beacon are said once per sender.
void TestDiscovery::linesOfAStormAreBounded()
{
    Ev3Discovery discovery;
    discovery.setWanted(QStringLiteral("nobody"));
    discovery.setLogSummaryInterval(300);
    DebugCapture capture;
    QVERIFY(discovery.start());
    QUdpSocket sender;
    const auto serial = [](int i) {
        return QString::fromLatin1(
            QByteArray::number(0x001655000000LL + i, 16).rightJustified(12, '0'));
    };
    const auto lastHeard = [&discovery] {
        const QList<Ev3Discovery::Brick> bricks = discovery.heardBricks();
        return bricks.isEmpty() ? QString() : bricks.constLast().serial;
    };
    const auto send = [&sender, &serial](int i) {
        sender.writeDatagram(beacon(serial(i).toLatin1(), "Storm"), QHostAddress::LocalHost,
                             Ev3Discovery::Port);
    };
    // More bricks than the list keeps, each beaconing three times; each round
    // is read before the next is sent, so that none is lost.
    const int bricks = Ev3Discovery::MaxHeard + 36;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < bricks; ++i)
            send(i);
        QTRY_COMPARE(lastHeard(), serial(bricks - 1));
    }
    for (int i = 0; i < 40; ++i)
        sender.writeDatagram("hello", QHostAddress::LocalHost, Ev3Discovery::Port);
    QTRY_COMPARE_WITH_TIMEOUT(
        capture.infos().filter(QStringLiteral("Ignored ")),
        QStringList{QStringLiteral("Ignored %1 more beacons of other EV3s in the last 0.3 s - "
                                   "this module looks for \"nobody\"")
                        .arg(2 * bricks)},
        5000);
    QCOMPARE(capture.infos().filter(QStringLiteral("Ignoring the EV3")).size(), bricks);
    QTRY_COMPARE(capture.matching(QStringLiteral("Ignored ")),
                 QStringList{"Ignored 39 more datagrams that are no EV3 beacon in the last 0.3 s"});
    QCOMPARE(capture.matching(QStringLiteral("Ignoring a datagram")).size(), 1);
    QVERIFY(capture.matching(QStringLiteral("Broadcast from")).isEmpty());

    // The names said are bounded too: past MaxSaid, bricks are only counted.
    for (int i = bricks; i < Ev3Discovery::MaxSaid + 10; ++i) {
        send(i);
        if (i % 50 == 0)
            QTRY_COMPARE(lastHeard(), serial(i));
    }
    QTRY_COMPARE(lastHeard(), serial(Ev3Discovery::MaxSaid + 9));
    QCOMPARE(capture.infos().filter(QStringLiteral("Ignoring the EV3")).size(),
             int(Ev3Discovery::MaxSaid));
    QTRY_COMPARE(capture.infos().filter(QStringLiteral("Ignored ")).size(), 2);
    QCOMPARE(capture.infos().filter(QStringLiteral("Ignored ")).constLast(),
             QStringLiteral("Ignored 10 more beacons of other EV3s in the last 0.3 s - this "
                            "module looks for \"nobody\""));
}

// A beacon with the serial of the brick the discovery had, from another
// address, is said with both addresses and shown, and a search does not take
// it while the brick it had beacons; only once that one has been silent.
void TestDiscovery::movedSerialWaitsForTheBricksSilence()
{
    const Beaconer brick("00165300000A", "Alpha", "127.0.0.2");
    const Beaconer claimant("00165300000A", "Alpha", "127.0.0.5");
    Ev3Discovery discovery;
    QSignalSpy heard(&discovery, &Ev3Discovery::bricksHeard);
    QSignalSpy found(&discovery, &Ev3Discovery::brickFound);
    QSignalSpy claimChanged(&discovery, &Ev3Discovery::claimChanged);
    const auto sendAndWait = [&heard](const Beaconer &from) {
        const int before = heard.count();
        from.send();
        return QTest::qWaitFor([&] { return heard.count() > before; }, 5000);
    };
    QVERIFY(discovery.start());
    QVERIFY(sendAndWait(brick));
    QCOMPARE(found.count(), 1);

    // Kept to its serial after a drop, as the module keeps it, and searching.
    DebugCapture capture;
    discovery.setWanted(QStringLiteral("00165300000A"));
    QVERIFY(discovery.start());
    for (int i = 0; i < 3; ++i)
        QVERIFY(sendAndWait(claimant));
    QVERIFY(discovery.isSearching());
    QCOMPARE(found.count(), 1);
    QCOMPARE(capture.warningsMatching(QStringLiteral("Another brick claims")),
             QStringList{"Another brick claims serial \"00165300000A\" from \"127.0.0.5\" - the "
                         "brick this module had is at \"127.0.0.2\""});
    QCOMPARE(discovery.claim(),
             QStringLiteral("another brick claims serial 00165300000A from 127.0.0.5"));
    QCOMPARE(claimChanged.count(), 1);
    // Both are listed.
    QCOMPARE(discovery.heardBricks().size(), 2);

    // The brick it had beacons: that one is taken.
    QVERIFY(sendAndWait(brick));
    QCOMPARE(found.count(), 2);
    QCOMPARE(discovery.foundBrick().address, brick.address);

    // Once the brick it had has been silent for a while, the other is taken:
    // counted from the start of the search, since a brick held by a client
    // may send no beacon (its last one here is long past).
    discovery.setMovedSerialSilence(400);
    QTest::qWait(500);
    QElapsedTimer sinceSearch;
    sinceSearch.start();
    QVERIFY(discovery.start());
    QVERIFY(sendAndWait(claimant));
    QVERIFY(discovery.isSearching());
    QVERIFY(QTest::qWaitFor(
        [&] {
            claimant.send();
            return found.count() == 3;
        },
        5000));
    QVERIFY2(sinceSearch.elapsed() >= 400, qPrintable(QString::number(sinceSearch.elapsed())));
    QCOMPARE(discovery.foundBrick().address, claimant.address);
    QCOMPARE(capture
                 .warningsMatching(QStringLiteral("The EV3 with serial 00165300000A at "
                                                  "127.0.0.2 has been silent for"))
                 .size(),
             1);
    // Now the other way round: the first address claims the serial.
    QVERIFY(sendAndWait(brick));
    QCOMPARE(discovery.claim(),
             QStringLiteral("another brick claims serial 00165300000A from 127.0.0.2"));

    // A brick chosen by its address is taken at once, claim or not.
    discovery.setWanted(QStringLiteral("127.0.0.2"));
    QVERIFY(discovery.start());
    QVERIFY(sendAndWait(claimant));
    QVERIFY(sendAndWait(brick));
    QCOMPARE(found.count(), 4);
    QCOMPARE(discovery.foundBrick().address, brick.address);
}

QTEST_GUILESS_MAIN(TestDiscovery)
#include "tst_link_discovery.moc"
