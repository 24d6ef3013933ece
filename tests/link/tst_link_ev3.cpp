#include "ev3discovery.h"
#include "linktestutil.h"
#include "replyframe.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTimer>

#include <memory>

using namespace linktest;

// Lets connection states travel through the data columns and QFETCH.
Q_DECLARE_METATYPE(Ev3::ConnectionState)

// Discovery, connection, unlock, states and error texts, through real sockets
// against the in-test brick.
class TestEv3 : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QtTest finds these three by name: initTestCase runs once before all tests, init and cleanup
    // run around each test and each data row.
    void initTestCase();
    void init();
    void cleanup();

    void searchBindsAndAnnounces();
    void searchFromUnknown();
    void searchIgnoredWhileBusy_data();
    void searchIgnoredWhileBusy();
    void serialNumberFromBeacon_data();
    void serialNumberFromBeacon();
    void twoPendingBeacons();
    void strayDatagramIgnored_data();
    void strayDatagramIgnored();
    void strayBesideBeacon_data();
    void strayBesideBeacon();
    void bindFailureReported();
    void answerDatagram_data();
    void answerDatagram();
    void emptyNotificationDoesNothing();
    void unlock_data();
    void unlock();
    void unlockInPieces_data();
    void unlockInPieces();
    void unlockNeverStallsTheLoop_data();
    void unlockNeverStallsTheLoop();
    void refusedUnlockLogged_data();
    void refusedUnlockLogged();
    void retryAfterRefusedUnlock();
    void connectionRefused();
    void connectionClosedByBrick();
    void updateErrorTexts_data();
    void updateErrorTexts();
    void sameErrorTwice();
    void updateStateMapping_data();
    void updateStateMapping();
    void disconnectWhenIdle_data();
    void disconnectWhenIdle();
    void disconnectWhileSearching();
    void disconnectWhileConnecting();
    void disconnectWhenConnected();
    void destroyWhileConnected();
    void destroyWhileSearching();
    void linkDownLogged_data();
    void linkDownLogged();
    void searchLogged();
    void silenceHintOnce();

private:
    // Owned by the fixture: made in init, deleted in cleanup, so it is valid only while a test
    // runs.
    FakeBrick *brick = nullptr;
};

void TestEv3::initTestCase()
{
    // Makes the socket enums known to Qt by name at run time, which queued delivery of signal
    // arguments relies on.
    qRegisterMetaType<QAbstractSocket::SocketError>();
    qRegisterMetaType<QAbstractSocket::SocketState>();
}

void TestEv3::init()
{
    // A new brick for each row keeps unlock modes, connection counts and recorded answers of one
    // row out of the next.
    brick = new FakeBrick;
    QVERIFY(brick->start());
}

void TestEv3::cleanup()
{
    // Links that are local to a test have left scope by now, so the brick outlives them.
    delete brick;
    brick = nullptr;
}

void TestEv3::searchBindsAndAnnounces()
{
    Ev3 link;
    QCOMPARE(link.connectionState(), Ev3::Disconnected);
    QVERIFY(link.error().isNull());
    QVERIFY(discoveryPortFree()); // the constructor binds nothing
    Recorder recorder(&link);

    link.searchAndConnect();
    QCOMPARE(link.connectionState(), Ev3::Searching);
    QCOMPARE(recorder.events, QStringList{"state Searching ''"});
    QVERIFY(!discoveryPortFree());
    link.searchAndConnect(); // already searching: nothing
    QCOMPARE(recorder.events, QStringList{"state Searching ''"});
    QCOMPARE(link.property("state").value<Ev3::ConnectionState>(), Ev3::Searching);

    brick->sendBeacon();
    QVERIFY(waitForState(link, Ev3::Connected));
    QCOMPARE(recorder.events,
             (QStringList{"state Searching ''", "state Connecting ''", "state Connected ''"}));

    // The search is over, but the port stays bound: later beacons are heard
    // (for the list of bricks), and none of them is answered or taken.
    QVERIFY(!discoveryPortFree());
    QTRY_COMPARE(brick->answers().size(), 1);
    QSignalSpy heard(link.discovery(), &Ev3Discovery::bricksHeard);
    brick->sendBeacon();
    QVERIFY(heard.wait());
    QCOMPARE(link.discovery()->heardBricks().size(), 1);
    QCOMPARE(brick->answers().size(), 1);
    QCOMPARE(brick->connectionCount(), 1);
    QCOMPARE(recorder.events.size(), 3);
}

void TestEv3::searchFromUnknown()
{
    // Unknown is reached by handing updateState a socket state that a client link has no use for.
    // Calling it by name through the meta-object needs no real socket in that state. A search must
    // start from Unknown just as it does from Disconnected.
    Ev3 link;
    QVERIFY(QMetaObject::invokeMethod(
        &link, "updateState",
        Q_ARG(QAbstractSocket::SocketState, QAbstractSocket::ListeningState)));
    QCOMPARE(link.connectionState(), Ev3::Unknown);
    link.searchAndConnect();
    QCOMPARE(link.connectionState(), Ev3::Searching);
    brick->sendBeacon();
    QVERIFY(waitForState(link, Ev3::Connected));
}

void TestEv3::searchIgnoredWhileBusy_data()
{
    QTest::addColumn<Ev3::ConnectionState>("busyState");
    QTest::newRow("Searching") << Ev3::Searching;
    QTest::newRow("Connecting") << Ev3::Connecting;
    QTest::newRow("Connected") << Ev3::Connected;
    QTest::newRow("Disconnecting") << Ev3::Disconnecting;
}

void TestEv3::searchIgnoredWhileBusy()
{
    QFETCH(Ev3::ConnectionState, busyState);
    Ev3 link;
    QSignalSpy stateSpy(&link, &Ev3::connectionStateChanged);
    bool reached = false;
    int signalsDuringCall = -1;
    Ev3::ConnectionState stateAfterCall = Ev3::Unknown;
    bool portFreeAfterCall = false;
    // Act inside the notification: Connecting and Disconnecting last only
    // that long against a brick on loopback.
    onState(&link, busyState, [&] {
        reached = true;
        const int before = stateSpy.count();
        link.searchAndConnect();
        signalsDuringCall = stateSpy.count() - before;
        stateAfterCall = link.connectionState();
        portFreeAfterCall = discoveryPortFree();
    });

    QVERIFY(bringUp(link, *brick));
    brick->closeClient();
    QVERIFY(waitForState(link, Ev3::Disconnected));

    QVERIFY(reached);
    QCOMPARE(signalsDuringCall, 0);
    QCOMPARE(stateAfterCall, busyState);
    // The call binds nothing: inside the search's own notification the port
    // is not bound yet; from the connection on it is held by the one socket
    // that goes on hearing beacons.
    QCOMPARE(portFreeAfterCall, busyState == Ev3::Searching);
    // The serial number survived: it went out in the unlock request.
    QCOMPARE(brick->unlockRequest(), unlockRequestFor("0016535D7E2D"));
}

void TestEv3::serialNumberFromBeacon_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<QByteArray>("serialInRequest");

    const QByteArray prefix = "Serial-Number: ";
    // The serial starts at offset 15. The row with a NUL at offset 20 builds on this number: 15
    // bytes of prefix and 5 characters of serial.
    QCOMPARE(prefix.size(), 15);
    const QByteArray protocol = "\r\nProtocol: EV3\r\n";
    QTest::newRow("real beacon") << FakeBrick::beaconText("0016535D7E2D")
                                 << QByteArray("0016535D7E2D");
    // The text runs on past twelve characters without a line end; the serial is cut after the
    // twelfth.
    QTest::newRow("twelve characters, anything after")
        << prefix + "ABCDEF012345" + "6789\0xyz" + protocol << QByteArray("ABCDEF012345");
    // The explicit length of 20 keeps the NUL and the 14 bytes after it, where a plain C string
    // would end at the NUL. The literal is split after \0 because the digits 3 and 5 would
    // otherwise join the escape and make it \035. The serial ends at the NUL, so 00165 remains.
    QTest::newRow("NUL at offset 20") << prefix
            + QByteArray("00165\0"
                         "35D7E2D\r\nPort: 5555",
                         20)
            + protocol << QByteArray("00165");
    QTest::newRow("one character") << prefix + "7" + protocol << QByteArray("7");
    QTest::newRow("five characters") << prefix + "00165" + protocol << QByteArray("00165");
    QTest::newRow("eleven characters")
        << prefix + "0016535D7E2" + protocol << QByteArray("0016535D7E2");
    // Neither a carriage return nor a final line end is required: the protocol line may be the
    // last bytes of the datagram.
    QTest::newRow("LF line ends, no last line end")
        << prefix + "0016535D7E2D\nName: EV3\nProtocol: EV3" << QByteArray("0016535D7E2D");
    // UTF-8 in the beacon, Latin-1 on the wire.
    QTest::newRow("UTF-8") << prefix
            + "\xc3\x84"
              "BC"
            + protocol
                           << QByteArray("\xc4"
                                         "BC");
}

void TestEv3::serialNumberFromBeacon()
{
    QFETCH(QByteArray, datagram);
    QFETCH(QByteArray, serialInRequest);
    Ev3 link;
    link.searchAndConnect();
    brick->sendDatagram(datagram);
    QVERIFY(waitForState(link, Ev3::Connected));
    // The unlock request is where the serial number leaves the link, so its bytes show what was
    // taken from the beacon.
    QCOMPARE(brick->unlockRequest(), unlockRequestFor(serialInRequest));
}

// When several beacons wait in the socket, each is logged but only the last one counts: its serial
// goes into the single connection attempt, and only its sender gets an answer.
void TestEv3::twoPendingBeacons()
{
    Ev3 link;
    DebugCapture capture;
    link.searchAndConnect();
    // Both are queued before the link's event loop looks at the socket.
    brick->sendDatagram(FakeBrick::beaconText("111111111111"), 40001);
    brick->sendDatagram(FakeBrick::beaconText("222222222222"), 40002);
    QVERIFY(waitForState(link, Ev3::Connected));

    // An IPv4 sender shows in its plain form, not as a mapped IPv6 address.
    const QString brickAddress = QStringLiteral("127.0.0.1");
    QCOMPARE(capture.matching("Broadcast from"),
             (QStringList{"Broadcast from \"" + brickAddress + "\" on port 40001",
                          "Broadcast from \"" + brickAddress + "\" on port 40002"}));
    QCOMPARE(
        capture.matching("Connecting to"),
        QStringList{"Connecting to \"" + brickAddress + "\" (SN= \"222222222222\" ) on port 5555"});
    QCOMPARE(brick->unlockRequest(), unlockRequestFor("222222222222"));
    // The answer travels over UDP, apart from the TCP connection, so being Connected does not mean
    // that the brick has read it yet.
    QTRY_COMPARE(brick->answers().size(), 1);
    QCOMPARE(brick->answers().first().localPort, quint16(40002));
    QCOMPARE(brick->answers().first().data, QByteArray("1"));
}

// Taken together the rows give the rule for a beacon: it starts with the exact words
// "Serial-Number: ", has at least one character of serial, and contains a line that is exactly
// "Protocol: EV3". Each row breaks one part of it, or the whole.
void TestEv3::strayDatagramIgnored_data()
{
    QTest::addColumn<QByteArray>("datagram");
    const QByteArray beacon = FakeBrick::beaconText("0016535D7E2D");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("one byte") << QByteArray("1");
    QTest::newRow("14 bytes") << QByteArray("Serial-Number:");
    QTest::newRow("the first words only") << QByteArray("Serial-Number: ");
    QTest::newRow("no serial") << QByteArray("Serial-Number: \r\nProtocol: EV3\r\n");
    // The length counts the NUL: 15 bytes of prefix, 1 NUL, 12 of serial, 2 of line end, 13 of
    // protocol and 2 of line end make 45.
    QTest::newRow("NUL for a serial") << QByteArray("Serial-Number: \0"
                                                    "0016535D7E2D\r\nProtocol: EV3\r\n",
                                                    45);
    QTest::newRow("wrong text") << QByteArray("hello brick, here is a host that wants you");
    QTest::newRow("lower case") << beacon.toLower();
    QTest::newRow("something in front") << "x" + beacon;
    QTest::newRow("no protocol line")
        << QByteArray("Serial-Number: 0016535D7E2D\r\nPort: 5555\r\nName: EV3\r\n");
    // replace works in place, so it is given a copy and the shared beacon stays as it is for the
    // rows below.
    QTest::newRow("another protocol")
        << QByteArray(beacon).replace("Protocol: EV3", "Protocol: NXT");
    // The protocol text has to start its line; found in the middle of another line it does not
    // count.
    QTest::newRow("protocol in another line")
        << QByteArray("Serial-Number: 0016535D7E2D\r\nName: Protocol: EV3\r\n");
    // The line is compared as a whole, so a longer value that merely begins with EV3 is refused.
    QTest::newRow("protocol line longer")
        << QByteArray(beacon).replace("Protocol: EV3", "Protocol: EV31");
}

void TestEv3::strayDatagramIgnored()
{
    QFETCH(QByteArray, datagram);
    Ev3 link;
    Recorder recorder(&link);
    DebugCapture capture;
    link.searchAndConnect();
    brick->sendDatagram(datagram, 40001);
    // The log line is the sign that the datagram has been read. Without this wait the checks below
    // would pass simply because nothing had happened yet.
    QTRY_COMPARE(capture.matching("Ignoring").size(), 1);
    QCOMPARE(
        capture.matching("Ignoring"),
        QStringList{"Ignoring a datagram that is no EV3 beacon from \"127.0.0.1\" on port 40001"});
    QVERIFY(capture.matching("Broadcast from").isEmpty());
    QCOMPARE(link.connectionState(), Ev3::Searching);
    QCOMPARE(recorder.events, QStringList{"state Searching ''"});
    QVERIFY(!discoveryPortFree()); // still listening

    // Still searching: a beacon that follows connects, and the only answer
    // went to the beacon's sender.
    brick->sendBeacon();
    QVERIFY(waitForState(link, Ev3::Connected));
    QTRY_COMPARE(brick->answers().size(), 1);
    // The stray came from port 40001. An answer to it would show up here as another port or as a
    // second answer.
    QCOMPARE(brick->answers().first().localPort, brick->beaconPort());
    QCOMPARE(brick->connectionCount(), 1);
}

void TestEv3::strayBesideBeacon_data()
{
    QTest::addColumn<bool>("strayFirst");
    QTest::newRow("stray, then beacon") << true;
    QTest::newRow("beacon, then stray") << false;
}

// The stray has a well-formed serial number but the wrong protocol. Unlike a second beacon, it
// must not replace the serial of the real one even when it is read last, so both orders give the
// same connection.
void TestEv3::strayBesideBeacon()
{
    QFETCH(bool, strayFirst);
    Ev3 link;
    DebugCapture capture;
    link.searchAndConnect();
    // Both are queued before the link's event loop looks at the socket.
    const QByteArray stray = "Serial-Number: 999999999999\r\nProtocol: XYZ\r\n";
    if (strayFirst)
        brick->sendDatagram(stray, 40001);
    brick->sendDatagram(FakeBrick::beaconText("222222222222"), 40002);
    if (!strayFirst)
        brick->sendDatagram(stray, 40001);
    QVERIFY(waitForState(link, Ev3::Connected));

    QCOMPARE(capture.matching("Broadcast from"),
             QStringList{"Broadcast from \"127.0.0.1\" on port 40002"});
    // The stray is reported once in either order, so a beacon does not stop the link from reading
    // what else is queued.
    QCOMPARE(capture.matching("Ignoring").size(), 1);
    QCOMPARE(brick->unlockRequest(), unlockRequestFor("222222222222"));
    QTRY_COMPARE(brick->answers().size(), 1);
    QCOMPARE(brick->answers().first().localPort, quint16(40002));
}

void TestEv3::bindFailureReported()
{
    // Another program on this machine holds the discovery port.
    auto holder = std::make_unique<QUdpSocket>();
    QVERIFY(holder->bind(QHostAddress::Any, Ev3::DiscoveryPort));
    Ev3 link;
    Recorder recorder(&link);
    const QString warning
        = QStringLiteral("Cannot listen for EV3 beacons on UDP port 3015: Address already in use.");
    {
        DebugCapture capture;
        for (int attempt = 0; attempt < 2; ++attempt)
            link.searchAndConnect();
        // Said once, not at every retry (Ev3LogRate's test covers the minute).
        QCOMPARE(capture.warnings(), QStringList{warning});
        QCOMPARE(link.trouble(), Ev3::DiscoveryUnavailable);
        QCOMPARE(link.troubleText(), warning);
    }
    // Each attempt says why and falls back below Searching, where the
    // module's retry starts the next one.
    const QStringList expected{"state Searching ''",
                               "error Searching 'Address already in use.'",
                               "state Disconnected 'Address already in use.'",
                               "state Searching 'Address already in use.'",
                               "error Searching 'Address already in use.'",
                               "state Disconnected 'Address already in use.'"};
    QCOMPARE(recorder.events, expected);
    QCOMPARE(link.connectionState(), Ev3::Disconnected);

    // Once the port is free the next attempt listens, and the error goes with
    // the first beacon.
    holder.reset();
    recorder.events.clear();
    link.searchAndConnect();
    QCOMPARE(link.connectionState(), Ev3::Searching);
    QVERIFY(!discoveryPortFree());
    brick->sendBeacon();
    QVERIFY(waitForState(link, Ev3::Connected));
    QCOMPARE(recorder.events,
             (QStringList{"state Searching 'Address already in use.'", "error Searching ''",
                          "state Connecting ''", "state Connected ''"}));

    // Free once, the port taken anew is said again at once.
    link.disconnect();
    QVERIFY(waitForState(link, Ev3::Disconnected));
    holder = std::make_unique<QUdpSocket>();
    QVERIFY(holder->bind(QHostAddress::Any, Ev3::DiscoveryPort));
    DebugCapture capture;
    link.searchAndConnect();
    QCOMPARE(capture.warnings(), QStringList{warning});
}

// Port 0 lets the system choose the sender's port; the other row fixes it.
void TestEv3::answerDatagram_data()
{
    QTest::addColumn<quint16>("fromPort");
    QTest::newRow("ephemeral port") << quint16(0);
    QTest::newRow("port 5555, as a brick sends") << quint16(5555);
}

void TestEv3::answerDatagram()
{
    QFETCH(quint16, fromPort);
    Ev3 link;
    link.searchAndConnect();
    brick->sendBeacon(fromPort);
    QVERIFY(waitForState(link, Ev3::Connected));
    QTRY_COMPARE(brick->answers().size(), 1);
    const FakeBrick::Answer answer = brick->answers().first();
    QCOMPARE(answer.data, QByteArray("1"));
    // The answer has to come back to the port the beacon was sent from. In the row with port 0 the
    // number is known only to the brick, which is asked for it.
    QCOMPARE(answer.localPort, fromPort ? fromPort : brick->beaconPort());
    // The answer leaves from the discovery port itself, so it has to be sent before the search
    // socket is closed.
    QCOMPARE(answer.senderPort, Ev3::DiscoveryPort);
    // Comparing the numeric IPv4 form makes a plain address and its IPv6-mapped form equal.
    QCOMPARE(answer.sender.toIPv4Address(), QHostAddress(QHostAddress::LocalHost).toIPv4Address());
}

void TestEv3::emptyNotificationDoesNothing()
{
    Ev3 link;
    Recorder recorder(&link);
    link.searchAndConnect();
    // The discovery object is a child of the link, which makes it reachable without an accessor.
    auto *discovery = link.findChild<Ev3Discovery *>();
    QVERIFY(discovery);
    // Nothing has been sent, so the slot runs with an empty socket. It must take this neither for
    // a beacon nor for the end of the search.
    QVERIFY(QMetaObject::invokeMethod(discovery, "readDatagrams"));
    QCOMPARE(link.connectionState(), Ev3::Searching);
    QCOMPARE(recorder.events, QStringList{"state Searching ''"});
    QVERIFY(!discoveryPortFree()); // still listening
    // and a real beacon is still handled
    brick->sendBeacon();
    QVERIFY(waitForState(link, Ev3::Connected));
    QTRY_COMPARE(brick->answers().size(), 1);
}

void TestEv3::unlock_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("brick's answer") << int(FakeBrick::Accept) << QByteArray() << true;
    QTest::newRow("Accept and more than 16 bytes")
        << int(FakeBrick::Accept) << QByteArray("Accept, whatever follows here\r\n\r\n") << true;
    // An answer counts once it is whole, up to its blank line.
    QTest::newRow("bare Accept") << int(FakeBrick::Accept) << QByteArray("Accept") << false;
    QTest::newRow("Accept without its blank line")
        << int(FakeBrick::Accept) << QByteArray("Accept:EV340\r\n") << false;
    QTest::newRow("Reject") << int(FakeBrick::Refuse) << QByteArray() << false;
    QTest::newRow("lower case") << int(FakeBrick::Accept) << QByteArray("accept:EV340\r\n\r\n")
                                << false;
    QTest::newRow("not from the first byte")
        << int(FakeBrick::Accept) << QByteArray(" Accept:EV340\r\n\r\n") << false;
    QTest::newRow("truncated word") << int(FakeBrick::Accept) << QByteArray("Accep") << false;
    QTest::newRow("silence") << int(FakeBrick::Silent) << QByteArray() << false;
}

void TestEv3::unlock()
{
    QFETCH(int, mode);
    QFETCH(QByteArray, answer);
    QFETCH(bool, accepted);
    brick->setUnlockMode(FakeBrick::UnlockMode(mode));
    brick->setUnlockAnswer(answer);

    Ev3 link;
    Recorder recorder(&link);
    DebugCapture capture;
    link.searchAndConnect();
    brick->sendBeacon();
    QTRY_VERIFY_WITH_TIMEOUT(recorder.events.size() >= (accepted ? 3 : 5)
                                 && recorder.events.last()
                                     != "error Disconnected 'Could not unlock EV3.'",
                             5000);

    QCOMPARE(brick->unlockRequest(), unlockRequestFor("0016535D7E2D"));
    QCOMPARE(brick->unlockRequest().size(), 49);
    const QStringList progress = capture.debugMessages().filter(
        QRegularExpression("^(Sending unlock message|Connection confirmed|Unlock failed)$"));
    if (accepted) {
        QCOMPARE(recorder.events,
                 (QStringList{"state Searching ''", "state Connecting ''", "state Connected ''"}));
        QCOMPARE(progress, (QStringList{"Sending unlock message", "Connection confirmed"}));
        QVERIFY(brick->clientConnected());
    } else {
        // The failed handshake drops the connection; the brick sees it go.
        QTRY_VERIFY(!brick->clientConnected());
        const QStringList expected{
            "state Searching ''", "state Connecting ''", "state Disconnected ''",
            "error Disconnected 'Could not unlock EV3.'", "error Disconnected ''"};
        QCOMPARE(recorder.events, expected);
        QCOMPARE(progress, (QStringList{"Sending unlock message", "Unlock failed"}));
    }
}

void TestEv3::unlockInPieces_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<int>("gapMs");
    QTest::addColumn<bool>("accepted");

    using Pieces = QList<QByteArray>;
    QTest::newRow("two segments") << Pieces{"Accept:EV", "340\r\n\r\n"} << 200 << true;
    QTest::newRow("the word itself split") << Pieces{"Acc", "ept:EV340\r\n\r\n"} << 200 << true;
    Pieces bytes;
    for (char c : QByteArray("Accept:EV340\r\n\r\n"))
        bytes << QByteArray(1, c);
    QTest::newRow("one byte at a time") << bytes << 20 << true;
    QTest::newRow("bare line feeds") << Pieces{"Accept:EV340\n", "\n"} << 100 << true;
    // Byte by byte up to the second: 17 pieces, 16 gaps of 55 ms.
    QTest::newRow("one byte at a time, 880 ms") << bytes << 55 << true;
    QTest::newRow("blank line late") << Pieces{"Accept:EV340\r\n", "\r\n"} << 850 << true;
    // The rest comes after the one-second wait: no answer is no acceptance,
    // however it begins.
    QTest::newRow("too late") << Pieces{"Acc", "ept:EV340\r\n\r\n"} << 1500 << false;
    QTest::newRow("blank line too late") << Pieces{"Accept:EV340\r\n", "\r\n"} << 1100 << false;
    QTest::newRow("one byte at a time, 1.3 s") << bytes << 80 << false;
}

void TestEv3::unlockInPieces()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(int, gapMs);
    QFETCH(bool, accepted);
    brick->setUnlockAnswerPieces(pieces, gapMs);
    brick->setStalled(true); // only the test's reply comes back
    Ev3 link;
    Recorder recorder(&link);
    DebugCapture capture;
    link.searchAndConnect();
    brick->sendBeacon();
    QTRY_VERIFY_WITH_TIMEOUT(recorder.events.size() >= (accepted ? 3 : 5), 5000);

    const QStringList progress = capture.debugMessages().filter(
        QRegularExpression("^(Sending unlock message|Connection confirmed|Unlock failed)$"));
    if (!accepted) {
        // Cleanly: the connection is given up, for a new search to start
        // afresh, and what comes late is never taken for replies.
        QCOMPARE(progress, (QStringList{"Sending unlock message", "Unlock failed"}));
        QCOMPARE(link.connectionState(), Ev3::Disconnected);
        QCOMPARE(link.trouble(), Ev3::UnlockUnanswered);
        QTRY_VERIFY(!brick->clientConnected());
        QVERIFY(capture.warnings().filter("stream lost").isEmpty());
        return;
    }
    QCOMPARE(recorder.events,
             (QStringList{"state Searching ''", "state Connecting ''", "state Connected ''"}));
    QCOMPARE(progress, (QStringList{"Sending unlock message", "Connection confirmed"}));
    // Nothing of the answer is left for the reply handler: the stream that
    // follows is read as replies, from its first byte.
    QTRY_VERIFY(brick->unlockAnswered());
    // The link's first request is its read of the ports: its answer comes
    // whole, from the first byte after the blank line.
    QByteArray ports = QByteArray::fromHex("1300000002");
    for (int i = 0; i < Ev3::PortCount; ++i)
        ports += QByteArray::fromHex(i == 0 ? "1d00" : "7e00");
    QSignalSpy portTypes(&link, &Ev3::portTypesChanged);
    brick->sendToClient(ports);
    QVERIFY(portTypes.wait(2000));
    QCOMPARE(link.portType(0), 29);
    QVERIFY(capture.warnings().filter("stream lost").isEmpty());
    QCOMPARE(link.connectionState(), Ev3::Connected);
}

void TestEv3::unlockNeverStallsTheLoop_data()
{
    QTest::addColumn<QList<QByteArray>>("answer"); // empty: none at all
    QTest::newRow("no answer") << QList<QByteArray>{};
    // The start of "Accept", then nothing: it could still become an answer.
    QTest::newRow("one byte, then silence") << QList<QByteArray>{"A"};
}

void TestEv3::unlockNeverStallsTheLoop()
{
    // The brick accepts the connection and leaves the unlock unanswered. The
    // link is a guest in its host's event loop: while it waits out the
    // unlock, again and again, that loop keeps turning.
    QFETCH(QList<QByteArray>, answer);
    if (answer.isEmpty())
        brick->setUnlockMode(FakeBrick::Silent);
    else
        brick->setUnlockAnswerPieces(answer, 0);
    Ev3 link;

    // Searching again a moment after each failure, as the module does, and
    // a beacon now and then, as a brick sends it.
    int failures = 0;
    QList<int> troubles;
    connect(&link, &Ev3::connectionStateChanged, this, [&] {
        if (link.connectionState() != Ev3::Disconnected)
            return;
        ++failures;
        troubles << int(link.trouble());
        QTimer::singleShot(100, &link, &Ev3::searchAndConnect);
    });
    QTimer beacon;
    connect(&beacon, &QTimer::timeout, this, [&] {
        if (link.connectionState() == Ev3::Searching)
            brick->sendBeacon();
    });
    beacon.start(100);

    // A 10 ms heartbeat on the test's own loop, which runs as an
    // application's does (QTest::qWait would sleep between its passes).
    QElapsedTimer clock;
    qint64 last = -1;
    qint64 worstGap = 0;
    int ticks = 0;
    QTimer heartbeat;
    heartbeat.setTimerType(Qt::PreciseTimer);
    connect(&heartbeat, &QTimer::timeout, this, [&] {
        const qint64 now = clock.elapsed();
        if (last >= 0)
            worstGap = qMax(worstGap, now - last);
        last = now;
        ++ticks;
    });
    QEventLoop loop;
    QTimer check;
    connect(&check, &QTimer::timeout, &loop, [&] {
        // Two unlocks waited out, and the third connection under way.
        if ((failures >= 2 && brick->connectionCount() >= 3) || clock.elapsed() > 15000)
            loop.quit();
    });
    clock.start();
    heartbeat.start(10);
    check.start(20);
    link.searchAndConnect();
    loop.exec();
    heartbeat.stop();

    QVERIFY2(failures >= 2, qPrintable(QStringLiteral("%1 failures").arg(failures)));
    QVERIFY(brick->connectionCount() >= 3);
    for (int trouble : troubles)
        QCOMPARE(trouble, int(Ev3::UnlockUnanswered));
    QVERIFY2(clock.elapsed() >= 2 * Ev3::UnlockTimeout,
             qPrintable(QString::number(clock.elapsed())));
    QVERIFY(ticks > 0);
    QVERIFY2(worstGap <= 50,
             qPrintable(QStringLiteral("the event loop stood still for %1 ms").arg(worstGap)));
}

void TestEv3::refusedUnlockLogged_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("trouble");
    QTest::addColumn<QString>("words");
    QTest::newRow("refused") << int(FakeBrick::Refuse) << int(Ev3::UnlockRefused)
                             << "EV3 \"EV3\" refused the unlock.";
    // No answer within the second: the reason is the unanswered unlock.
    QTest::newRow("silence") << int(FakeBrick::Silent) << int(Ev3::UnlockUnanswered)
                             << "EV3 \"EV3\" did not answer the unlock within 1 s.";
    QTest::newRow("closed unanswered: held") << int(FakeBrick::Close) << int(Ev3::BrickBusy)
                                             << "EV3 \"EV3\" is busy: probably held by another "
                                                "program.";
}

void TestEv3::refusedUnlockLogged()
{
    QFETCH(int, mode);
    QFETCH(int, trouble);
    QFETCH(QString, words);
    brick->setUnlockMode(FakeBrick::UnlockMode(mode));
    Ev3 link;
    DebugCapture capture;
    QStringList errors;
    connect(&link, &Ev3::errorChanged, this, [&] {
        if (!link.error().isEmpty())
            errors << link.error() + " / " + link.troubleText();
    });
    link.searchAndConnect();
    brick->sendBeacon();
    QTRY_VERIFY(brick->connectionCount() == 1 && !brick->clientConnected());
    QTRY_COMPARE(link.connectionState(), Ev3::Disconnected);
    QCOMPARE(capture.warningsMatching("EV3 link down"), QStringList{"EV3 link down: " + words});
    QCOMPARE(int(link.trouble()), trouble);
    QCOMPARE(link.troubleText(), words);
    // The error property keeps its fixed sentence; whoever shows it in words
    // reads the trouble beside it.
    QVERIFY2(errors.contains("Could not unlock EV3. / " + words), qPrintable(errors.join('|')));
}

void TestEv3::retryAfterRefusedUnlock()
{
    brick->setUnlockMode(FakeBrick::Refuse);
    Ev3 link;
    link.searchAndConnect();
    brick->sendBeacon();
    // Waits on the brick's side for the same reason as above: the link's state alone cannot tell a
    // finished attempt from one not yet begun.
    QTRY_VERIFY(brick->connectionCount() == 1 && !brick->clientConnected());
    QCOMPARE(link.connectionState(), Ev3::Disconnected);

    brick->setUnlockMode(FakeBrick::Accept);
    // Attached only now, which keeps the events of the refused attempt out of the list.
    Recorder recorder(&link);
    QVERIFY(bringUp(link, *brick));
    // The brick counts over its whole life: the refused connection and this one.
    QCOMPARE(brick->connectionCount(), 2);
    QCOMPARE(brick->unlockRequest(), unlockRequestFor("0016535D7E2D"));
    // Searching starts with an empty text because the failed unlock has already emptied its own
    // error.
    QCOMPARE(recorder.events,
             (QStringList{"state Searching ''", "state Connecting ''", "state Connected ''"}));
}

void TestEv3::connectionRefused()
{
    brick->setRefuseConnections(true);
    Ev3 link;
    Recorder recorder(&link);
    link.searchAndConnect();
    brick->sendBeacon();
    // The error is the last notification of a refused attempt, so once it is here the recorded
    // list is complete. The state would be a poor thing to wait for first, as the link also starts
    // out Disconnected.
    QTRY_COMPARE(link.error(), QStringLiteral("Connection refused."));
    QVERIFY(waitForState(link, Ev3::Disconnected));
    // Here the state falls before the error is set. When the brick closes a standing connection,
    // it is the other way round.
    QCOMPARE(recorder.events,
             (QStringList{"state Searching ''", "state Connecting ''", "state Disconnected ''",
                          "error Disconnected 'Connection refused.'"}));

    // A successful connection afterwards empties the text, announced once.
    brick->setRefuseConnections(false);
    QSignalSpy errorSpy(&link, &Ev3::errorChanged);
    QVERIFY(bringUp(link, *brick));
    QVERIFY(link.error().isEmpty());
    // The text is emptied when the beacon comes in, and the steps after that do not announce it
    // again.
    QCOMPARE(errorSpy.count(), 1);
}

void TestEv3::connectionClosedByBrick()
{
    Ev3 link;
    QVERIFY(bringUp(link, *brick));
    // Attached after the connection stands, so only the fall is recorded.
    Recorder recorder(&link);
    brick->closeClient();
    QVERIFY(waitForState(link, Ev3::Disconnected));
    QCOMPARE(link.error(), QStringLiteral("Ev3 closed the connection."));
    // The error comes while the state is still Connected, so a listener already knows the reason
    // when Disconnecting and Disconnected are announced.
    QCOMPARE(recorder.events,
             (QStringList{"error Connected 'Ev3 closed the connection.'",
                          "state Disconnecting 'Ev3 closed the connection.'",
                          "state Disconnected 'Ev3 closed the connection.'"}));
}

// The numbers are those of QAbstractSocket::SocketError, written out so that each text is tied to
// a value and not to a name. With -1 and 22 among its values the enum can hold -32 to 31, which is
// why the unmapped values stop at 31.
void TestEv3::updateErrorTexts_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("text"); // null: no change

    QTest::newRow("-1") << -1 << "Unknown error.";
    QTest::newRow("0") << 0 << "Connection refused.";
    QTest::newRow("1") << 1 << "Ev3 closed the connection.";
    QTest::newRow("2") << 2 << "Host not found.";
    QTest::newRow("3") << 3 << "Socket access error.";
    QTest::newRow("4") << 4 << "Socket resource error.";
    QTest::newRow("5") << 5 << "Socket operation timed out.";
    QTest::newRow("6") << 6 << "Datagram too large.";
    QTest::newRow("7") << 7 << "Network error.";
    QTest::newRow("8") << 8 << "Address already in use.";
    QTest::newRow("9") << 9 << "Address not available.";
    QTest::newRow("10") << 10 << "Unsupported socket operation.";
    QTest::newRow("11") << 11 << "Unfinished socket operation.";
    QTest::newRow("19") << 19 << "Operation error.";
    QTest::newRow("22") << 22 << "Temporary error.";
    // Values beyond the enum's range would be undefined behaviour to pass in.
    for (int unmapped : {12, 13, 14, 15, 16, 17, 18, 20, 21, 23, -2, 31})
        QTest::newRow(qPrintable(QString::number(unmapped))) << unmapped << QString();
}

void TestEv3::updateErrorTexts()
{
    QFETCH(int, error);
    QFETCH(QString, text);
    Ev3 link;
    // Start from a text the table does not produce twice in a row here.
    QVERIFY(QMetaObject::invokeMethod(
        &link, "updateError", Q_ARG(QAbstractSocket::SocketError, QAbstractSocket::NetworkError)));
    // Created after the first error, so that the spy counts only the one under test.
    QSignalSpy spy(&link, &Ev3::errorChanged);
    QVERIFY(QMetaObject::invokeMethod(
        &link, "updateError",
        Q_ARG(QAbstractSocket::SocketError, QAbstractSocket::SocketError(error))));
    // A null text marks a value without a mapping: it must neither signal nor touch the text that
    // was there before.
    if (text.isNull()) {
        QCOMPARE(spy.count(), 0);
        QCOMPARE(link.error(), QStringLiteral("Network error."));
    } else {
        QCOMPARE(spy.count(), 1);
        QCOMPARE(link.error(), text);
    }
    // An error report changes only the text; the state moves through updateState.
    QCOMPARE(link.connectionState(), Ev3::Disconnected);
}

// Errors are announced on every report, even when the text stays the same, so a listener can count
// failures. updateState behaves differently and drops a repeated state.
void TestEv3::sameErrorTwice()
{
    Ev3 link;
    QSignalSpy spy(&link, &Ev3::errorChanged);
    for (int i = 0; i < 2; ++i) {
        QVERIFY(QMetaObject::invokeMethod(
            &link, "updateError",
            Q_ARG(QAbstractSocket::SocketError, QAbstractSocket::ConnectionRefusedError)));
    }
    QCOMPARE(spy.count(), 2);
    QCOMPARE(link.error(), QStringLiteral("Connection refused."));
}

// Several socket states share one link state: host lookup and connecting are both Connecting.
// Whatever has no counterpart becomes Unknown.
void TestEv3::updateStateMapping_data()
{
    QTest::addColumn<int>("socketState");
    QTest::addColumn<Ev3::ConnectionState>("linkState");
    QTest::addColumn<QStringList>("events");

    // A new link is already Disconnected, so this report brings no notification.
    QTest::newRow("unconnected: already Disconnected")
        << int(QAbstractSocket::UnconnectedState) << Ev3::Disconnected << QStringList();
    QTest::newRow("host lookup") << int(QAbstractSocket::HostLookupState) << Ev3::Connecting
                                 << QStringList{"state Connecting ''"};
    QTest::newRow("connecting") << int(QAbstractSocket::ConnectingState) << Ev3::Connecting
                                << QStringList{"state Connecting ''"};
    QTest::newRow("closing") << int(QAbstractSocket::ClosingState) << Ev3::Disconnecting
                             << QStringList{"state Disconnecting ''"};
    QTest::newRow("listening") << int(QAbstractSocket::ListeningState) << Ev3::Unknown
                               << QStringList{"state Unknown ''"};
    // The socket states run from 0 to 6, so 7 is the first value without a meaning.
    QTest::newRow("out of range") << 7 << Ev3::Unknown << QStringList{"state Unknown ''"};
    // Connected only through the handshake, which fails on an idle socket.
    QTest::newRow("connected without a brick")
        << int(QAbstractSocket::ConnectedState) << Ev3::Disconnected
        << QStringList{"error Disconnected 'Could not unlock EV3.'", "error Disconnected ''"};
    // A bound socket is treated like a connected one: both go through the handshake.
    QTest::newRow("bound without a brick")
        << int(QAbstractSocket::BoundState) << Ev3::Disconnected
        << QStringList{"error Disconnected 'Could not unlock EV3.'", "error Disconnected ''"};
}

void TestEv3::updateStateMapping()
{
    QFETCH(int, socketState);
    QFETCH(Ev3::ConnectionState, linkState);
    QFETCH(QStringList, events);
    Ev3 link;
    Recorder recorder(&link);
    QVERIFY(QMetaObject::invokeMethod(
        &link, "updateState",
        Q_ARG(QAbstractSocket::SocketState, QAbstractSocket::SocketState(socketState))));
    QCOMPARE(link.connectionState(), linkState);
    QCOMPARE(recorder.events, events);
    // The same report again changes nothing.
    if (socketState != QAbstractSocket::ConnectedState
        && socketState != QAbstractSocket::BoundState) {
        // The connected and bound rows are left out because their report would run the failing
        // handshake again and announce its errors again.
        QVERIFY(QMetaObject::invokeMethod(
            &link, "updateState",
            Q_ARG(QAbstractSocket::SocketState, QAbstractSocket::SocketState(socketState))));
        QCOMPARE(recorder.events, events);
    }
}

// The three states in which disconnect() has nothing to do. -1 is no socket state and means that
// updateState is not called.
void TestEv3::disconnectWhenIdle_data()
{
    QTest::addColumn<int>("socketState"); // -1: fresh link
    QTest::addColumn<Ev3::ConnectionState>("linkState");
    QTest::newRow("Disconnected") << -1 << Ev3::Disconnected;
    QTest::newRow("Unknown") << int(QAbstractSocket::ListeningState) << Ev3::Unknown;
    QTest::newRow("Disconnecting") << int(QAbstractSocket::ClosingState) << Ev3::Disconnecting;
}

void TestEv3::disconnectWhenIdle()
{
    QFETCH(int, socketState);
    QFETCH(Ev3::ConnectionState, linkState);
    Ev3 link;
    if (socketState >= 0) {
        QVERIFY(QMetaObject::invokeMethod(
            &link, "updateState",
            Q_ARG(QAbstractSocket::SocketState, QAbstractSocket::SocketState(socketState))));
    }
    QCOMPARE(link.connectionState(), linkState);
    // Attached after the state has been set up, so an empty list means that disconnect() itself
    // was silent.
    Recorder recorder(&link);
    link.disconnect();
    QCOMPARE(link.connectionState(), linkState);
    QVERIFY(recorder.events.isEmpty());
}

void TestEv3::disconnectWhileSearching()
{
    Ev3 link;
    link.searchAndConnect();
    Recorder recorder(&link);
    link.disconnect();
    // There is no connection to close yet, so the link goes straight to Disconnected, without
    // Disconnecting and before disconnect() returns.
    QCOMPARE(recorder.events, QStringList{"state Disconnected ''"});
    QVERIFY(discoveryPortFree());
    // A new search works on the same socket.
    QVERIFY(bringUp(link, *brick));
}

void TestEv3::disconnectWhileConnecting()
{
    Ev3 link;
    Recorder recorder(&link);
    // Connecting is too short on loopback to be caught from outside, so the call is made inside
    // its notification.
    onState(&link, Ev3::Connecting, [&] { link.disconnect(); });
    link.searchAndConnect();
    brick->sendBeacon();
    // The attempt goes on, with the serial number gone.
    QVERIFY(waitForState(link, Ev3::Connected));
    // With an empty serial the request reads "sn=" followed directly by the space before the
    // version.
    QCOMPARE(brick->unlockRequest(), unlockRequestFor(""));
    QCOMPARE(recorder.events,
             (QStringList{"state Searching ''", "state Connecting ''", "state Connected ''"}));
}

void TestEv3::disconnectWhenConnected()
{
    Ev3 link;
    QVERIFY(bringUp(link, *brick));
    Recorder recorder(&link);
    link.disconnect();
    QVERIFY(waitForState(link, Ev3::Disconnected));
    // An orderly close that was asked for sets no error text.
    QCOMPARE(recorder.events, (QStringList{"state Disconnecting ''", "state Disconnected ''"}));
    // The brick learns of the close through its own socket, which may be after the link has
    // reported Disconnected.
    QTRY_VERIFY(!brick->clientConnected());
    // The serial number went with it: a new connection attempt without a new
    // beacon would carry none. A new search gets it from the next beacon.
    QVERIFY(bringUp(link, *brick));
    QCOMPARE(brick->unlockRequest(), unlockRequestFor("0016535D7E2D"));
}

void TestEv3::destroyWhileConnected()
{
    auto *link = new Ev3;
    QVERIFY(bringUp(*link, *brick));
    int notifications = 0;
    // Connected without a context object: the counter lives in this test and keeps counting while
    // the destructor runs. Attached after bringUp, it sees only the notifications of the
    // destruction.
    QObject::connect(link, &Ev3::connectionStateChanged, [&] { ++notifications; });
    delete link;
    // The sockets go on the event loop; the brick sees the connection end and
    // nothing reaches the deleted link meanwhile.
    brick->sendToClient(QByteArray::fromHex("07002a00020000803f"));
    // The frame just sent is a well-formed reply with length 7, counter 42, type 2 and the value
    // 1.0, so a handler still attached to the deleted link would have had something to deliver.
    QTRY_VERIFY(!brick->clientConnected());
    // The destructor closes the connection in order, announced while the link still exists.
    QCOMPARE(notifications, 2);
}

void TestEv3::destroyWhileSearching()
{
    auto *link = new Ev3;
    link->searchAndConnect();
    QVERIFY(!discoveryPortFree());
    delete link;
    // The search ends in the destructor, not only when the socket is deleted.
    QVERIFY(discoveryPortFree());
}

void TestEv3::linkDownLogged_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("message");
    QTest::newRow("refused") << "refuse" << int(QtWarningMsg)
                             << "EV3 link down: Connection refused.";
    // The error property says "Ev3"; a text a person reads says "EV3".
    QTest::newRow("closed by the brick")
        << "close" << int(QtWarningMsg) << "EV3 link down: EV3 closed the connection.";
    QTest::newRow("reset by the brick")
        << "abort" << int(QtWarningMsg) << "EV3 link down: EV3 closed the connection.";
    // Asked for, so no warning.
    QTest::newRow("disconnect()") << "disconnect" << int(QtInfoMsg)
                                  << "EV3 link down: the connection was closed.";
}

void TestEv3::linkDownLogged()
{
    QFETCH(QString, how);
    QFETCH(int, type);
    QFETCH(QString, message);
    Ev3 link;
    DebugCapture capture;
    if (how == "refuse") {
        brick->setRefuseConnections(true);
        link.searchAndConnect();
        brick->sendBeacon();
    } else {
        QVERIFY(bringUp(link, *brick));
        if (how == "close")
            brick->closeClient();
        else if (how == "abort")
            brick->abortClient();
        else
            link.disconnect();
    }
    // In the refused row the link is Searching by now, so this wait cannot end on the Disconnected
    // it started with.
    QVERIFY(waitForState(link, Ev3::Disconnected));
    const QStringList down = (type == QtWarningMsg ? capture.warnings() : capture.infos())
                                 .filter(QRegularExpression("^EV3 link down"));
    // Looks only at the list that belongs to the expected type, so a line logged at the wrong
    // level is missed here and fails the test.
    QCOMPARE(down, QStringList{message});
    // Once per fall, and no warning beside the info of an orderly close.
    QCOMPARE(capture.warnings().filter(QRegularExpression("^EV3 link down")).size()
                 + capture.infos().filter(QRegularExpression("^EV3 link down")).size(),
             1);
}

void TestEv3::searchLogged()
{
    Ev3 link;
    DebugCapture capture;
    const QString line = QStringLiteral("Searching for an EV3 on UDP port 3015");
    link.searchAndConnect();
    link.searchAndConnect(); // already searching: no new search
    QCOMPARE(capture.infos(), QStringList{line});
    link.disconnect();
    link.searchAndConnect();
    // The whole list of infos is compared, so ending a search must not log a fall of the link:
    // none was up.
    QCOMPARE(capture.infos(), (QStringList{line, line}));
}

void TestEv3::silenceHintOnce()
{
    Ev3 link;
    DebugCapture capture;
    const QString hint = QStringLiteral(
        "No EV3 beacon heard for 15 s: is the brick's WiFi on, is it in this subnet, and does the "
        "firewall let UDP port 3015 through?");
    QElapsedTimer clock;
    // Started before the search, so the measured time cannot come out shorter than the link's own
    // wait.
    clock.start();
    link.searchAndConnect();
    // A stray datagram is no beacon: the hint still comes.
    brick->sendDatagram("hello", 40001);
    // The hint is due after 15 s; the limit leaves two more for a slow machine.
    QTRY_VERIFY_WITH_TIMEOUT(!capture.warningsMatching("No EV3 beacon").isEmpty(), 17000);
    // Guards the other side: a hint that comes too early would also have ended the wait above.
    QVERIFY2(clock.elapsed() >= Ev3Discovery::SilenceHintDelay,
             qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(capture.warningsMatching("No EV3 beacon"), QStringList{hint});
    // The search goes on, without saying it again every second. Nothing marks
    // a hint that is not logged: 2.5 s of searching covers two of the seconds
    // in which a repeated one would come.
    QTest::qWait(2500);
    QCOMPARE(capture.warningsMatching("No EV3 beacon").size(), 1);
    QCOMPARE(link.connectionState(), Ev3::Searching);
    // The hint is only advice: a beacon that comes after it still connects.
    brick->sendBeacon();
    QVERIFY(waitForState(link, Ev3::Connected));
}

// Sockets and timers need an event loop, which a core application provides without a display.
QTEST_GUILESS_MAIN(TestEv3)
#include "tst_link_ev3.moc"
