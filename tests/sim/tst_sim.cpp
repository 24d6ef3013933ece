/*
 * Drives a simulated EV3 brick the way a network client does and checks its answers, its events
 * and its timing. A typical test starts a simulator on the loopback address, sends it a UDP
 * datagram so that it serves clients, unlocks a TCP connection and exchanges binary frames. The
 * results are seen from three sides: the bytes on the socket, the JSON event lines and the state
 * printed on request. Event waits move one shared cursor forward, so their order matters, and a
 * test that needs an earlier event rewinds it. The ports are fixed, so one simulator has to be
 * gone before the next one starts.
 */
#include "brickframes.h"
#include "simprocess.h"
#include "testbytes.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkDatagram>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QUdpSocket>
#include <QtEndian>

#include <csignal>
#include <ctime>
#include <memory>

namespace {

// The same digits are written out in moduleUnlock and in the expected beacon texts, so a change
// here has to be made there too.
const QString serial = QStringLiteral("0016535D7E2D");
const QHostAddress localhost(QHostAddress::LocalHost);
// 12 characters and two line ends make 16 bytes, the count that many tests pass to readBytes() as
// a plain number.
const QByteArray acceptAnswer("Accept:EV340\r\n\r\n");
const QByteArray rejectAnswer("Reject\r\n\r\n");
// 49 bytes with a bare LF in the middle and no line end at the close. The simulator therefore has
// to recognise the end of this request from its content, not from an empty line.
const QByteArray moduleUnlock("GET /target?sn=0016535D7E2D VMTP1.0\nProtocol: EV3");

// The extra arguments come after the common ones. Tests use this to override a default by naming
// the option again: with a second --name, "Lab 3", the beacon is expected to say Lab 3 and not
// Brickle. The short beacon interval of 200 ms keeps the tests that wait for beacons quick.
QStringList simArguments(const QStringList &more = QStringList())
{
    return QStringList{QStringLiteral("--serial"),
                       serial,
                       QStringLiteral("--name"),
                       QStringLiteral("Brickle"),
                       QStringLiteral("--beacon-to"),
                       QStringLiteral("127.0.0.1"),
                       QStringLiteral("--beacon-interval"),
                       QStringLiteral("200")}
    + more;
}

// True means that the one byte was handed to the network, not that the simulator has read it.
// Tests that depend on the order wait for the "answer" event before they connect.
bool sendAnswer(quint16 port = 5555)
{
    QUdpSocket udp;
    return udp.writeDatagram(QByteArray("1"), localhost, port) == 1;
}

// The state is looked at first because waitForDisconnected() returns false on a socket that is
// already unconnected, and a connection closed early would then look like one that was still open.
bool waitForClosed(QTcpSocket &socket, int timeoutMs = 3000)
{
    if (socket.state() == QAbstractSocket::UnconnectedState)
        return true;
    return socket.waitForDisconnected(timeoutMs);
}

// Ports count from 0, so 0 to 3 stand for A to D. An index outside the array gives an empty
// object, which fails a comparison by contains() as soon as one field is expected.
QJsonObject outputState(const QJsonObject &state, int port)
{
    return state.value(QStringLiteral("outputs")).toArray().at(port).toObject();
}

// A subset test: fields that the expectation leaves out may have any value. A key missing from the
// object reads as Undefined, which differs from the expected value, so absence counts as a
// mismatch. An empty expectation matches any object.
bool contains(const QJsonObject &object, const QJsonObject &fields)
{
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it) {
        if (object.value(it.key()) != it.value())
            return false;
    }
    return true;
}

// Type 0x00 asks for a reply, while the frames of type 0x80 in these tests get none. The frame is
// 8 bytes long: 7 of header and the one opcode, with 6 in its length field. The counter is what
// ties the reply to the request.
QByteArray nopWithReply(quint16 counter)
{
    return directFrame(counter, 0x00, 0, hex("01"));
}

// The length 3 covers the counter and the type byte 02, as there are no global bytes. The counter
// goes in at bytes 2 and 3, low byte first: 0x0102 gives 03 00 02 01 02.
QByteArray nopReply(quint16 counter)
{
    QByteArray reply = hex("03 00 00 00 02");
    qToLittleEndian<quint16>(counter, reply.data() + 2);
    return reply;
}

// Microseconds of the same clock that the simulator stamps its events with under --clock, so that
// a reading taken here can be subtracted from a stamp taken in the other process.
qint64 monoMicros()
{
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return qint64(time.tv_sec) * 1000000 + time.tv_nsec / 1000;
}

// JSON numbers arrive as doubles, which hold whole numbers exactly up to 2^53, or some 285 years
// in microseconds, so the conversion loses nothing. An event without the field gives 0, so the
// caller has to start the simulator with --clock.
qint64 stamp(const QJsonObject &event)
{
    return qint64(event.value(QStringLiteral("mono_us")).toDouble());
}

// Looks at the first entry of the list, which is the test's own connection where just one is open.
// With no connection the result is an empty object, whose numbers all read as 0.
QJsonObject connectionState(const QJsonObject &state)
{
    return state.value(QStringLiteral("connections")).toArray().at(0).toObject();
}

// The client's unsent bytes once they stop going anywhere. Nothing signals
// that a peer has stopped reading: the count is taken again every 300 ms
// until it holds still for one such window, which is what is claimed.
qint64 settledBytesToWrite(QTcpSocket &socket, int timeoutMs = 20000)
{
    // Bounds the whole wait, not one window. If the count is still moving when it runs out, the
    // latest reading is returned as it is.
    QElapsedTimer clock;
    clock.start();
    // No real count is negative, so the first reading cannot pass as settled by comparison. At
    // least two windows are needed, unless the count is already 0.
    qint64 last = -1;
    while (clock.elapsed() < timeoutMs) {
        // qWait() runs the event loop, and that is what lets the socket go on writing. A plain
        // sleep would make the count hold still by itself.
        QTest::qWait(300);
        const qint64 now = socket.bytesToWrite();
        if (now == last || now == 0)
            return now;
        last = now;
    }
    return last;
}

} // namespace

// Qt Test runs the private slots as tests, in the order of their declaration, and calls a test
// once for each row that its _data slot adds. The rows share nothing but the two members below,
// which cleanup() empties again. The helpers return a value instead of using QVERIFY, because that
// macro leaves the function with a plain return and so fits void functions alone.
class TestSim : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cleanup();

    void beaconText_data();
    void beaconText();
    void beaconOnRequest();
    void answerPorts_data();
    void answerPorts();
    void answerRequirement_data();
    void answerRequirement();
    void connectBeforeAnswer();
    void unlock_data();
    void unlock();
    void unlockOverrides_data();
    void unlockOverrides();
    void oneClientAtATime_data();
    void oneClientAtATime();
    void unlockWhileAnotherHoldsTheBrick();
    void motorFrames_data();
    void motorFrames();
    void timedRunEndsByItself();
    void soundFrame();
    void readRequests_data();
    void readRequests();
    void replyNamesEachRead_data();
    void replyNamesEachRead();
    void sensorValueFollowsControl();
    void portTypes_data();
    void portTypes();
    void plugEvents();
    void rejectedFrames_data();
    void rejectedFrames();
    void rejectedFrameIsNotExecuted();
    void framesInPieces();
    void splitReplies_data();
    void splitReplies();
    void coalesceReplies();
    void delayReplies();
    void dropConnection();
    void closeAfterFrames();
    void controlLines_data();
    void controlLines();
    void survivesWithoutStdin_data();
    void survivesWithoutStdin();
    void stops_data();
    void stops();
    void eventLevels_data();
    void eventLevels();
    void noEvents();
    void monotonicStamps_data();
    void monotonicStamps();
    void servicePace_data();
    void servicePace();
    void servicePerOpcode_data();
    void servicePerOpcode();
    void serviceDelaysEffects();
    void serviceLineChangesPace();
    void closeDiscardsQueuedFrames();
    void stallAndResume();
    void stalledBrickBacksUpClient();
    void resumeDrainsFullBuffers();
    void battery_data();
    void battery();
    void help();

private:
    // Starts the simulator and opens an unlocked connection to it.
    bool startUnlocked(const QStringList &more = QStringList());
    // Sends one frame and returns the next "command" event, or an empty object if none comes in
    // time.
    QJsonObject command(const QByteArray &frame);

    // Stays null in tests that run the program through a QProcess of their own. It is declared
    // before m_client, so on destruction the client goes first and the simulator after it.
    std::unique_ptr<SimProcess> m_sim;
    // Set by startUnlocked() and by nothing else. Tests that open their own sockets leave it null.
    std::unique_ptr<QTcpSocket> m_client;
};

// Called after each row, whether it passed or not, so that the fixed ports are free for the next
// one. A simulator that does not stop properly fails the row even when its own checks passed. One
// that has already ended, as after stops(), counts as stopped.
void TestSim::cleanup()
{
    m_client.reset();
    if (m_sim)
        QVERIFY(m_sim->stop());
    m_sim.reset();
}

// The order matters: the simulator has to be running before the datagram is sent, and the datagram
// has to be taken in before the connection is made, or the connection would count as unanswered.
// On success the cursor stands just after the "answer" event, so the events of this connection and
// its unlock are still ahead for the caller to wait for.
bool TestSim::startUnlocked(const QStringList &more)
{
    m_sim = std::make_unique<SimProcess>();
    if (!m_sim->start(simArguments(more)) || !sendAnswer())
        return false;
    // UDP and TCP give no order between each other, so the event is what proves that the datagram
    // arrived before the connection below.
    if (m_sim->waitForEvent(QStringLiteral("answer")).isEmpty())
        return false;
    m_client = std::make_unique<QTcpSocket>();
    m_client->connectToHost(localhost, 5555);
    if (!m_client->waitForConnected(3000))
        return false;
    // write() may do no more than fill the socket's buffer. The waits inside readBytes() send the
    // buffered bytes as well as receive, so no flush is needed here.
    m_client->write(moduleUnlock);
    return readBytes(*m_client, acceptAnswer.size()) == acceptAnswer;
}

// The expected text is compared whole, so a row also pins the order of the lines, their CR LF ends
// and the absence of an empty line at the close.
void TestSim::beaconText_data()
{
    QTest::addColumn<QStringList>("more");
    QTest::addColumn<quint16>("fromPort");
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("defaults of a real brick")
        << QStringList() << quint16(5555)
        << QByteArray("Serial-Number: 0016535D7E2D\r\nPort: 5555\r\nName: Brickle\r\n"
                      "Protocol: EV3\r\n");
    QTest::newRow("other source port, other name")
        << QStringList{QStringLiteral("--beacon-from-port"), QStringLiteral("5600"),
                       QStringLiteral("--name"), QStringLiteral("Lab 3")}
        << quint16(5600)
        << QByteArray("Serial-Number: 0016535D7E2D\r\nPort: 5555\r\nName: Lab 3\r\n"
                      "Protocol: EV3\r\n");
    // The advertised port and the port the datagram leaves from are independent: --port changes
    // the text to 6000, while the source port stays 5555.
    QTest::newRow("other TCP port is advertised")
        << QStringList{QStringLiteral("--port"), QStringLiteral("6000")} << quint16(5555)
        << QByteArray("Serial-Number: 0016535D7E2D\r\nPort: 6000\r\nName: Brickle\r\n"
                      "Protocol: EV3\r\n");
}

void TestSim::beaconText()
{
    QFETCH(QStringList, more);
    QFETCH(quint16, fromPort);
    QFETCH(QByteArray, text);

    QUdpSocket listener;
    // Bound before the simulator starts, since a datagram sent to a port that nobody listens on is
    // lost, and the first beacon may follow the start at once.
    QVERIFY(listener.bind(localhost, 3015));
    m_sim = std::make_unique<SimProcess>();
    QVERIFY(m_sim->start(simArguments(more)));

    // Started after the first datagram has been read, so that it measures the gap between two
    // beacons and not the time the program took to start.
    QElapsedTimer clock;
    for (int i = 0; i < 2; ++i) {
        QTRY_VERIFY(listener.hasPendingDatagrams());
        const QNetworkDatagram datagram = listener.receiveDatagram();
        QCOMPARE(datagram.data(), text);
        // senderPort() is an int and QCOMPARE wants both sides of the same type, hence the cast.
        QCOMPARE(datagram.senderPort(), int(fromPort));
        if (i == 0)
            clock.start();
    }
    // The second one waited for the interval (200 ms), not sent at once; the
    // margin covers the polling of QTRY_VERIFY.
    QVERIFY2(clock.elapsed() >= 100, qPrintable(QString::number(clock.elapsed())));
}

// The interval 0 follows the common 200 on the command line and replaces it. The first beacon is
// taken off the socket before the request, so that the second one can be put down to the control
// line.
void TestSim::beaconOnRequest()
{
    QUdpSocket listener;
    QVERIFY(listener.bind(localhost, 3015));
    m_sim = std::make_unique<SimProcess>();
    QVERIFY(m_sim->start(simArguments({QStringLiteral("--beacon-interval"), QStringLiteral("0")})));
    QTRY_VERIFY(listener.hasPendingDatagrams());
    listener.receiveDatagram();

    QCOMPARE(m_sim->control(QStringLiteral("beacon")).value(QStringLiteral("ok")),
             QJsonValue(true));
    QTRY_VERIFY(listener.hasPendingDatagrams());
    QVERIFY(listener.receiveDatagram().data().startsWith("Serial-Number: 0016535D7E2D\r\n"));
}

// The beacon text names port 5555, but the datagram may leave from another port. A client can
// answer to either, so with source port 5600 there is a row for each of the two.
void TestSim::answerPorts_data()
{
    QTest::addColumn<quint16>("fromPort");
    QTest::addColumn<quint16>("answerTo");

    QTest::newRow("source port is the advertised port") << quint16(5555) << quint16(5555);
    QTest::newRow("answer to the source port") << quint16(5600) << quint16(5600);
    QTest::newRow("answer to the advertised port") << quint16(5600) << quint16(5555);
}

// Follows one answer datagram from its arrival to the unlock it makes possible, so that a port
// which is heard but does not count as an answer would also be caught.
void TestSim::answerPorts()
{
    QFETCH(quint16, fromPort);
    QFETCH(quint16, answerTo);

    m_sim = std::make_unique<SimProcess>();
    QVERIFY(m_sim->start(
        simArguments({QStringLiteral("--beacon-from-port"), QString::number(fromPort)})));
    QVERIFY(sendAnswer(answerTo));
    const QJsonObject answer = m_sim->waitForEvent(QStringLiteral("answer"));
    QCOMPARE(answer.value(QStringLiteral("on_port")).toInt(), int(answerTo));
    QCOMPARE(answer.value(QStringLiteral("from")).toString(), QStringLiteral("127.0.0.1"));
    // 31 is the character "1" that sendAnswer() puts in its datagram.
    QCOMPARE(answer.value(QStringLiteral("hex")).toString(), QStringLiteral("31"));

    QTcpSocket client;
    client.connectToHost(localhost, 5555);
    QVERIFY(client.waitForConnected(3000));
    // The "answer" event has been seen by now, so the connection has to be reported as answered
    // from the start.
    QCOMPARE(m_sim->waitForEvent(QStringLiteral("connect")).value(QStringLiteral("answered")),
             QJsonValue(true));
    client.write(moduleUnlock);
    QCOMPARE(readBytes(client, 16), acceptAnswer);
}

// The grace time of 300 ms is shorter than the 3 seconds waitForClosed() allows, so the closing is
// seen within its limit.
void TestSim::answerRequirement_data()
{
    QTest::addColumn<QStringList>("more");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("no answer: closed after the grace time")
        << QStringList{QStringLiteral("--answer-grace"), QStringLiteral("300")} << false;
    QTest::newRow("no answer needed") << QStringList{QStringLiteral("--no-answer-needed")} << true;
}

void TestSim::answerRequirement()
{
    QFETCH(QStringList, more);
    QFETCH(bool, accepted);

    m_sim = std::make_unique<SimProcess>();
    QVERIFY(m_sim->start(simArguments(more)));
    QTcpSocket client;
    client.connectToHost(localhost, 5555);
    QVERIFY(client.waitForConnected(3000));
    // Sent in both rows, so that a refusal is due to the missing datagram and not to a client that
    // stayed silent.
    client.write(moduleUnlock);
    if (accepted) {
        QCOMPARE(readBytes(client, 16), acceptAnswer);
        return;
    }
    // Three things make up the refusal: the connection is closed, not a byte was sent on it, and
    // no unlock was logged. The timeout of 0 below keeps the test from lingering for an event that
    // should not exist.
    QVERIFY(waitForClosed(client));
    QCOMPARE(client.readAll(), QByteArray());
    QVERIFY(m_sim->waitForEvent(QStringLiteral("unlock"), {}, 0).isEmpty());
    // A predicate is used because waitForEvent() compares whole fields, and here just the
    // beginning of the reason is fixed.
    QVERIFY(!m_sim
                 ->waitFor([](const QJsonObject &o) {
                     return o.value(QStringLiteral("event")) == QStringLiteral("fault")
                         && o.value(QStringLiteral("reason"))
                                .toString()
                                .startsWith(QStringLiteral("no answer datagram"));
                 })
                 .isEmpty());
}

void TestSim::connectBeforeAnswer()
{
    m_sim = std::make_unique<SimProcess>();
    QVERIFY(m_sim->start(simArguments()));
    QTcpSocket client;
    client.connectToHost(localhost, 5555);
    QVERIFY(client.waitForConnected(3000));
    client.write(moduleUnlock);
    // Sends the request out before the datagram, so that the simulator has an unlock to hold back
    // and does not simply receive it after the answer.
    QVERIFY(client.waitForBytesWritten(1000));
    QCOMPARE(m_sim->waitForEvent(QStringLiteral("connect")).value(QStringLiteral("answered")),
             QJsonValue(false));

    // The unlock is held back until the answer arrives, then served.
    QVERIFY(sendAnswer());
    QVERIFY(!m_sim->waitForEvent(QStringLiteral("answer")).isEmpty());
    QCOMPARE(m_sim->waitForEvent(QStringLiteral("unlock")).value(QStringLiteral("result")),
             QJsonValue(QStringLiteral("accepted")));
    QCOMPARE(readBytes(client, 16), acceptAnswer);
}

// A row gives the request in the pieces it is sent in, the answer, and the number of command
// frames that travel with it. Lenient rows accept several spellings of the request, while strict
// rows accept the module's own bytes and nothing that differs in serial or line ends.
void TestSim::unlock_data()
{
    QTest::addColumn<bool>("strict");
    QTest::addColumn<QByteArrayList>("pieces");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("frames"); // sent with the request

    const QByteArray crlf("GET /target?sn=0016535D7E2D VMTP1.0\r\nProtocol: EV3\r\n\r\n");

    QTest::newRow("lenient: the module's 49 bytes")
        << false << QByteArrayList{moduleUnlock} << acceptAnswer << 0;
    QTest::newRow("lenient: CR LF and an empty line")
        << false << QByteArrayList{crlf} << acceptAnswer << 0;
    QTest::newRow("lenient: CR LF in pieces")
        << false
        << QByteArrayList{"GET /tar", "get?sn=0016535D7E2D VMTP1.0\r\nProto", "col: EV3\r\n",
                          "\r\n"}
        << acceptAnswer << 0;
    // The cuts fall after bytes 20 and 47, so the last piece is just the "V3" of "EV3". Up to then
    // the request is incomplete and must not be answered either way.
    QTest::newRow("lenient: module form in pieces")
        << false
        << QByteArrayList{moduleUnlock.left(20), moduleUnlock.mid(20, 27), moduleUnlock.mid(47)}
        << acceptAnswer << 0;
    QTest::newRow("lenient: another serial")
        << false << QByteArrayList{"GET /target?sn=001653FFFFFF VMTP1.0\nProtocol: EV3"}
        << acceptAnswer << 0;
    QTest::newRow("lenient: no serial, lower-case protocol")
        << false << QByteArrayList{"GET /target?sn= VMTP1.0\r\nprotocol: ev3\r\n\r\n"}
        << acceptAnswer << 0;
    QTest::newRow("lenient: extra header line")
        << false
        << QByteArrayList{"GET /target?sn=0016535D7E2D VMTP1.0\r\nHost: x\r\nProtocol: "
                          "EV3\r\n\r\n"}
        << acceptAnswer << 0;
    // The request has no line end at its close, so the first byte of the frame follows directly on
    // "EV3". The simulator has to stop at the right byte and keep the rest. The frame is of type
    // 0x80, so no reply mixes with the unlock answer.
    QTest::newRow("lenient: first command in the same write")
        << false << QByteArrayList{moduleUnlock + directFrame(0, 0x80, 0, hex("01"))}
        << acceptAnswer << 1;
    QTest::newRow("lenient: CR LF, then a command in the same write")
        << false << QByteArrayList{crlf + directFrame(0, 0x80, 0, hex("01"))} << acceptAnswer << 1;
    QTest::newRow("lenient: not an unlock request")
        << false << QByteArrayList{"HELLO\r\n\r\n"} << rejectAnswer << 0;
    QTest::newRow("lenient: another protocol")
        << false << QByteArrayList{"GET /target?sn=0016535D7E2D VMTP1.0\r\nProtocol: NXT\r\n\r\n"}
        << rejectAnswer << 0;
    // Differs from "not an unlock request" in that the first line is right. The empty line ends
    // the request, so the missing protocol is final and not something to wait for.
    QTest::newRow("lenient: no protocol line")
        << false << QByteArrayList{"GET /target?sn=0016535D7E2D VMTP1.0\r\n\r\n"} << rejectAnswer
        << 0;
    QTest::newRow("strict: the module's 49 bytes")
        << true << QByteArrayList{moduleUnlock} << acceptAnswer << 0;
    // The cut after byte 30 falls inside "VMTP1.0", so strict mode too has to wait for the rest
    // before it compares.
    QTest::newRow("strict: in pieces")
        << true << QByteArrayList{moduleUnlock.left(30), moduleUnlock.mid(30)} << acceptAnswer << 0;
    // The serial differs in its last digit alone, E for D, which a comparison of length or prefix
    // would let through.
    QTest::newRow("strict: wrong serial")
        << true << QByteArrayList{"GET /target?sn=0016535D7E2E VMTP1.0\nProtocol: EV3"}
        << rejectAnswer << 0;
    // The same bytes are accepted in the lenient rows, so this row shows what the option changes.
    QTest::newRow("strict: CR LF line ends") << true << QByteArrayList{crlf} << rejectAnswer << 0;
    QTest::newRow("strict: empty serial")
        << true << QByteArrayList{"GET /target?sn= VMTP1.0\nProtocol: EV3"} << rejectAnswer << 0;
}

// Checks an unlock three times over: by the bytes answered, by the logged result and, when it was
// accepted, by a command afterwards that must be understood from its first byte.
void TestSim::unlock()
{
    QFETCH(bool, strict);
    QFETCH(QByteArrayList, pieces);
    QFETCH(QByteArray, answer);
    QFETCH(int, frames);

    m_sim = std::make_unique<SimProcess>();
    QVERIFY(m_sim->start(strict ? simArguments({QStringLiteral("--strict")}) : simArguments()));
    QVERIFY(sendAnswer());
    QVERIFY(!m_sim->waitForEvent(QStringLiteral("answer")).isEmpty());
    QTcpSocket client;
    client.connectToHost(localhost, 5555);
    QVERIFY(client.waitForConnected(3000));
    for (const QByteArray &piece : pieces) {
        client.write(piece);
        // Hands each piece to the system by itself. Without it the pieces could gather in the
        // socket's buffer and leave as one.
        client.flush();
        // Pieces are meant to arrive apart; the gap only makes separate reads
        // likely, nothing waits on it: the answer must be the same either way.
        if (pieces.size() > 1)
            QTest::qWait(20);
    }
    QCOMPARE(readBytes(client, answer.size()), answer);

    const QJsonObject event = m_sim->waitForEvent(QStringLiteral("unlock"));
    const bool accepted = answer == acceptAnswer;
    QCOMPARE(event.value(QStringLiteral("result")).toString(),
             accepted ? QStringLiteral("accepted") : QStringLiteral("rejected"));
    // A rejected client has no command to send, so the rest applies to accepted rows.
    if (!accepted)
        return;
    // Line ends after the request are not taken as a frame: a command right
    // after the unlock is answered as it should be.
    client.write(nopWithReply(0x0102));
    QCOMPARE(readBytes(client, 5), nopReply(0x0102));
    // Waited for so that the event is in the list before the count below. The counter 0x0102 tells
    // this frame from the one some rows send along, which has counter 0.
    QVERIFY(!m_sim->waitForEvent(QStringLiteral("frame"), {{QStringLiteral("counter"), 0x0102}})
                 .isEmpty());
    // Goes through all events and not just those after the cursor, because a frame sent with the
    // request was logged earlier. Each comparison adds 0 or 1. A row with one such frame has to
    // reach 2, and leftover line ends taken as a frame would show up as a wrong count.
    int decoded = 0;
    for (const QJsonObject &e : m_sim->events())
        decoded += e.value(QStringLiteral("event")) == QStringLiteral("frame");
    QCOMPARE(decoded, frames + 1);
}

// Neither line is followed by a bad request: the test sends the correct one under --strict, so the
// result has to come from the control line.
void TestSim::unlockOverrides_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("result");

    QTest::newRow("refuse-unlock")
        << QStringLiteral("refuse-unlock") << rejectAnswer << QStringLiteral("refused");
    QTest::newRow("ignore-unlock")
        << QStringLiteral("ignore-unlock") << QByteArray() << QStringLiteral("ignored");
}

// The control line is given before the client connects, so the override has to last until an
// unlock request arrives.
void TestSim::unlockOverrides()
{
    QFETCH(QString, line);
    QFETCH(QByteArray, answer);
    QFETCH(QString, result);

    m_sim = std::make_unique<SimProcess>();
    QVERIFY(m_sim->start(simArguments({QStringLiteral("--strict")})));
    QCOMPARE(m_sim->control(line).value(QStringLiteral("ok")), QJsonValue(true));
    QVERIFY(sendAnswer());
    QVERIFY(!m_sim->waitForEvent(QStringLiteral("answer")).isEmpty());
    QTcpSocket client;
    client.connectToHost(localhost, 5555);
    QVERIFY(client.waitForConnected(3000));

    client.write(moduleUnlock);
    QCOMPARE(m_sim->waitForEvent(QStringLiteral("unlock")).value(QStringLiteral("result")),
             QJsonValue(result));
    // For ignore-unlock the expected size is 0 and readBytes() returns at once. That nothing was
    // sent is proved further down, where a stray byte would come ahead of the 16 of the
    // acceptance.
    QCOMPARE(readBytes(client, answer.size()), answer);

    // Only the next unlock is affected: a second try is accepted, and it is
    // the first thing after the refusal (nothing came for an ignored one).
    client.write(moduleUnlock);
    QCOMPARE(m_sim->waitForEvent(QStringLiteral("unlock")).value(QStringLiteral("result")),
             QJsonValue(QStringLiteral("accepted")));
    QCOMPARE(readBytes(client, 16), acceptAnswer);
}

// Returns the first command logged after the cursor. If the frame holds more than one, the others
// stay ahead of the cursor for later waits.
QJsonObject TestSim::command(const QByteArray &frame)
{
    m_client->write(frame);
    return m_sim->waitForEvent(QStringLiteral("command"));
}

// The column "clients" is the number of places. The first two rows expect the same, which pins the
// default to one place.
void TestSim::oneClientAtATime_data()
{
    QTest::addColumn<QStringList>("more");
    QTest::addColumn<int>("clients");
    QTest::newRow("as a brick: one") << QStringList() << 1;
    QTest::newRow("--clients 1") << QStringList{"--clients", "1"} << 1;
    QTest::newRow("--clients 3") << QStringList{"--clients", "3"} << 3;
}

void TestSim::oneClientAtATime()
{
    QFETCH(QStringList, more);
    QFETCH(int, clients);
    QVERIFY(startUnlocked(more));
    // This is the event of the connection startUnlocked() made, still ahead of the cursor.
    // Undefined means that the field is absent, not that it is false.
    QCOMPARE(m_sim->waitForEvent(QStringLiteral("connect")).value(QStringLiteral("busy")),
             QJsonValue(QJsonValue::Undefined));
    // Keeps the sockets alive until the test ends. Without it each would close at the end of its
    // turn in the loop and give its place back.
    std::vector<std::unique_ptr<QTcpSocket>> held;
    // Counts from 1 because m_client already holds a place: with three places, two more clients
    // are added.
    for (int i = 1; i < clients; ++i) {
        auto client = std::make_unique<QTcpSocket>();
        client->connectToHost(localhost, 5555);
        QVERIFY(client->waitForConnected(3000));
        client->write(moduleUnlock);
        QCOMPARE(readBytes(*client, 16), acceptAnswer);
        held.push_back(std::move(client));
    }

    // One more, while every place is held: closed at once, not one byte
    // answered, and the clients that hold the brick go on.
    QTcpSocket extra;
    extra.connectToHost(localhost, 5555);
    QVERIFY(extra.waitForConnected(3000));
    extra.write(moduleUnlock);
    QVERIFY(waitForClosed(extra));
    QCOMPARE(extra.readAll(), QByteArray());
    const QJsonObject turnedAway
        = m_sim->waitForEvent(QStringLiteral("connect"), {{QStringLiteral("busy"), true}});
    QVERIFY(!turnedAway.isEmpty());
    // The connection's number ties the "disconnect" event to the client that was turned away, so
    // that the end of another connection could not pass for it.
    const QJsonValue conn = turnedAway.value(QStringLiteral("conn"));
    QCOMPARE(m_sim->waitForEvent(QStringLiteral("disconnect"), {{QStringLiteral("conn"), conn}})
                 .value(QStringLiteral("reason"))
                 .toString(),
             QStringLiteral("busy"));
    m_client->write(nopWithReply(5));
    QCOMPARE(readBytes(*m_client, 5), nopReply(5));
    // The client that was turned away must not be left in the list, so the size equals the number
    // of places.
    QCOMPARE(m_sim->state().value(QStringLiteral("connections")).toArray().size(), clients);

    // Once a holder has gone, the next client is served.
    m_client->disconnectFromHost();
    // The place is free once the simulator has noticed the closing, not when the client asks for
    // it. Connecting without this wait could find the brick still taken.
    QVERIFY(
        !m_sim
             ->waitForEvent(QStringLiteral("disconnect"),
                            {{QStringLiteral("reason"), QStringLiteral("closed by the client")}})
             .isEmpty());
    QTcpSocket next;
    next.connectToHost(localhost, 5555);
    QVERIFY(next.waitForConnected(3000));
    next.write(moduleUnlock);
    QCOMPARE(readBytes(next, 16), acceptAnswer);
    next.write(nopWithReply(6));
    QCOMPARE(readBytes(next, 5), nopReply(6));
}

// Covers the case that oneClientAtATime() does not: the place is still free when the second client
// connects, so it is turned away at its unlock and not at its connection.
void TestSim::unlockWhileAnotherHoldsTheBrick()
{
    // Both connect before either unlocks; the first to unlock holds the brick.
    m_sim = std::make_unique<SimProcess>();
    QVERIFY(m_sim->start(simArguments()));
    QVERIFY(sendAnswer());
    QVERIFY(!m_sim->waitForEvent(QStringLiteral("answer")).isEmpty());
    QTcpSocket first, second;
    for (QTcpSocket *client : {&first, &second}) {
        client->connectToHost(localhost, 5555);
        QVERIFY(client->waitForConnected(3000));
    }
    // waitForConnected() reports the TCP handshake, which the system can complete before the
    // simulator takes the connection. The two events show that it knows both clients before either
    // one unlocks.
    for (int i = 0; i < 2; ++i)
        QVERIFY(
            !m_sim->waitForEvent(QStringLiteral("connect"), {{QStringLiteral("answered"), true}})
                 .isEmpty());
    first.write(moduleUnlock);
    QCOMPARE(readBytes(first, 16), acceptAnswer);
    second.write(moduleUnlock);
    QVERIFY(waitForClosed(second));
    QCOMPARE(second.readAll(), QByteArray());
    // The field "answer" has to be absent from the event, which agrees with the empty read above:
    // a busy brick closes without a word.
    QCOMPARE(m_sim->waitForEvent(QStringLiteral("unlock"), {{QStringLiteral("result"), "busy"}})
                 .value(QStringLiteral("answer")),
             QJsonValue(QJsonValue::Undefined));
    QCOMPARE(m_sim->waitForEvent(QStringLiteral("disconnect"))
                 .value(QStringLiteral("reason"))
                 .toString(),
             QStringLiteral("busy"));
    // The client that came first must not suffer from the second one's attempt.
    first.write(nopWithReply(9));
    QCOMPARE(readBytes(first, 5), nopReply(9));
}

// "commands" lists the expected command events in order, and "outputs" the four ports afterwards.
// Both are compared by contains(), so a row names just the fields it is about.
void TestSim::motorFrames_data()
{
    QTest::addColumn<QByteArrayList>("frames");
    QTest::addColumn<QList<QJsonObject>>("commands");
    QTest::addColumn<QList<QJsonObject>>("outputs"); // A to D

    const QString op = QStringLiteral("op");
    const QString ports = QStringLiteral("ports");
    const QString mask = QStringLiteral("mask");
    const QString layer = QStringLiteral("layer");
    // A port as the simulator starts it. Rows use it for the ports that a command must leave
    // alone.
    const QJsonObject untouched{{QStringLiteral("regulation"), QStringLiteral("power")},
                                {QStringLiteral("value"), 0},
                                {QStringLiteral("polarity"), 1},
                                {QStringLiteral("running"), false}};

    // The length 0x13 is the 19 bytes that follow it. In the code an 81 announces a one-byte
    // signed constant, so 81 FF is polarity -1 and 81 32 is power 50, while the ports 81 01 mean
    // A. At the end the power is 0, but the polarity is still -1: stopping does not reset it.
    QTest::newRow("power 50, start, power 0, stop on A")
        << QByteArrayList{hex("13 00 00 00 80 00 00 A7 81 00 81 01 81 FF A4 81 00 81 01 81 32"),
                          hex("0A 00 00 00 80 00 00 A6 81 00 81 01"),
                          hex("13 00 00 00 80 00 00 A7 81 00 81 01 81 FF A4 81 00 81 01 81 00"),
                          hex("0C 00 00 00 80 00 00 A3 81 00 81 01 81 01")}
        << QList<QJsonObject>{{{op, "OUTPUT_POLARITY"},
                               {layer, 0},
                               {ports, "A"},
                               {mask, 1},
                               {QStringLiteral("polarity"), -1}},
                              {{op, "OUTPUT_POWER"},
                               {layer, 0},
                               {ports, "A"},
                               {mask, 1},
                               {QStringLiteral("power"), 50}},
                              {{op, "OUTPUT_START"}, {layer, 0}, {ports, "A"}, {mask, 1}},
                              {{op, "OUTPUT_POLARITY"},
                               {ports, "A"},
                               {QStringLiteral("polarity"), -1}},
                              {{op, "OUTPUT_POWER"}, {ports, "A"}, {QStringLiteral("power"), 0}},
                              {{op, "OUTPUT_STOP"},
                               {layer, 0},
                               {ports, "A"},
                               {mask, 1},
                               {QStringLiteral("brake"), 1}}}
        << QList<QJsonObject>{{{QStringLiteral("regulation"), QStringLiteral("power")},
                               {QStringLiteral("value"), 0},
                               {QStringLiteral("polarity"), -1},
                               {QStringLiteral("running"), false},
                               {QStringLiteral("brake"), true}},
                              untouched,
                              untouched,
                              untouched};

    // 0A is binary 1010, the bits for B and D, and 9C is -100 as a signed byte. The outputs show
    // both ports changed alike and the ones between them untouched.
    QTest::newRow("speed -100 forward on B and D, started")
        << QByteArrayList{directFrame(0, 0x80, 0, hex("A7 81 00 81 0A 81 01 A5 81 00 81 0A 81 9C")),
                          directFrame(0, 0x80, 0, hex("A6 81 00 81 0A"))}
        << QList<QJsonObject>{{{op, "OUTPUT_POLARITY"},
                               {ports, "BD"},
                               {mask, 10},
                               {QStringLiteral("polarity"), 1}},
                              {{op, "OUTPUT_SPEED"},
                               {ports, "BD"},
                               {QStringLiteral("speed"), -100}},
                              {{op, "OUTPUT_START"}, {ports, "BD"}}}
        << QList<QJsonObject>{untouched,
                              {{QStringLiteral("regulation"), QStringLiteral("speed")},
                               {QStringLiteral("value"), -100},
                               {QStringLiteral("polarity"), 1},
                               {QStringLiteral("running"), true}},
                              untouched,
                              {{QStringLiteral("regulation"), QStringLiteral("speed")},
                               {QStringLiteral("value"), -100},
                               {QStringLiteral("running"), true}}};

    // Short constants (LC0), also negative, and the 2- and 4-byte forms.
    QTest::newRow("LC0, LC2 and LC4 parameters")
        << QByteArrayList{directFrame(0, 0x80, 0,
                                      hex("A4 00 02 1F") + hex("A4 00 01 3F")
                                          + hex("A4 82 00 00 82 04 00 83 E8 FF FF FF"))}
        << QList<QJsonObject>{{{op, "OUTPUT_POWER"}, {ports, "B"}, {QStringLiteral("power"), 31}},
                              {{op, "OUTPUT_POWER"}, {ports, "A"}, {QStringLiteral("power"), -1}},
                              {{op, "OUTPUT_POWER"}, {ports, "C"}, {QStringLiteral("power"), -24}}}
        << QList<QJsonObject>{{{QStringLiteral("value"), -1}},
                              {{QStringLiteral("value"), 31}},
                              {{QStringLiteral("value"), -24}},
                              untouched};

    // 82 announces two bytes, low byte first: E8 03 is 0x03E8, or 1000. The event keeps the 1000
    // as it was sent, while the port ends at 100. Polarity 0 reverses the current one, so the
    // starting 1 becomes -1.
    QTest::newRow("power beyond 100 is clamped; polarity 0 turns round")
        << QByteArrayList{directFrame(0, 0x80, 0,
                                      hex("A4 81 00 81 01 82 E8 03") + hex("A7 81 00 81 01 81 00"))}
        << QList<QJsonObject>{{{op, "OUTPUT_POWER"}, {QStringLiteral("power"), 1000}},
                              {{op, "OUTPUT_POLARITY"}, {QStringLiteral("polarity"), 0}}}
        << QList<QJsonObject>{{{QStringLiteral("value"), 100}, {QStringLiteral("polarity"), -1}},
                              untouched,
                              untouched,
                              untouched};

    // The first parameter is the layer. The command is still decoded and logged, with 0F for all
    // four ports, but no output of this brick may change.
    QTest::newRow("layer 1 is ignored")
        << QByteArrayList{directFrame(0, 0x80, 0, hex("A4 81 01 81 0F 81 32"))}
        << QList<QJsonObject>{{{op, "OUTPUT_POWER"}, {layer, 1}, {ports, "ABCD"}}}
        << QList<QJsonObject>{untouched, untouched, untouched, untouched};
}

// The frames are written one after another without waiting, as none of them asks for a reply. The
// wait for the events below takes the place of one.
void TestSim::motorFrames()
{
    QFETCH(QByteArrayList, frames);
    QFETCH(QList<QJsonObject>, commands);
    QFETCH(QList<QJsonObject>, outputs);

    QVERIFY(startUnlocked());
    for (const QByteArray &frame : frames)
        m_client->write(frame);
    // Each wait takes the next "command" event and moves past it, so the list has to match in
    // order and without gaps. The state is asked for after the last one, when the commands have
    // run.
    for (const QJsonObject &expected : commands) {
        const QJsonObject got = m_sim->waitForEvent(QStringLiteral("command"));
        QVERIFY2(contains(got, expected),
                 qPrintable(QJsonDocument(got).toJson(QJsonDocument::Compact)));
    }
    const QJsonObject state = m_sim->state();
    for (int port = 0; port < 4; ++port) {
        const QJsonObject got = outputState(state, port);
        QVERIFY2(contains(got, outputs.at(port)),
                 qPrintable(QJsonDocument(got).toJson(QJsonDocument::Compact)));
    }
}

void TestSim::timedRunEndsByItself()
{
    QVERIFY(startUnlocked());
    // OUTPUT_TIME_POWER on A: power 40, 0 + 300 + 0 ms, then brake; then
    // OUTPUT_TEST, whose busy flag a client polls until the run is over.
    const QByteArray run = hex("AD 81 00 81 01 81 28 81 00 82 2C 01 81 00 81 01");
    // The final 60 is global byte 0, where the busy flag goes. That is why the frames ask for one
    // global byte and the replies are 6 bytes long.
    const QByteArray test = hex("A9 81 00 81 01 60");
    m_client->write(directFrame(1, 0x00, 1, run + test));
    // The last byte is 1: the test runs in the same frame as the start, so the port is already
    // busy.
    QCOMPARE(readBytes(*m_client, 6), hex("04 00 01 00 02 01"));

    QElapsedTimer clock;
    clock.start();
    QVERIFY(
        !m_sim->waitForEvent(QStringLiteral("output-done"), {{QStringLiteral("port"), "A"}}, 3000)
             .isEmpty());
    // The run lasts 300 ms, but the clock starts after the reply has come back, so a little less
    // is measured. 200 allows for that and still rules out a run that ended at once.
    QVERIFY(clock.elapsed() >= 200);
    // The same question as before, now with the answer 0. A client that polls learns of the end
    // this way, without the event.
    m_client->write(directFrame(2, 0x00, 1, test));
    QCOMPARE(readBytes(*m_client, 6), hex("04 00 02 00 02 00"));
    // The end of the run stops the port and brakes it but leaves its power at 40, so "value" alone
    // does not say whether a motor turns.
    const QJsonObject state = m_sim->state();
    QVERIFY(contains(outputState(state, 0),
                     {{QStringLiteral("running"), false},
                      {QStringLiteral("brake"), true},
                      {QStringLiteral("value"), 40}}));
}

// Checks that a tone is decoded into its parameters and kept in the state, and that a break is
// logged without being kept as a tone.
void TestSim::soundFrame()
{
    QVERIFY(startUnlocked());
    // Written out by hand to pin the header as well: counter 3, type 80, no globals. 81 32 is
    // volume 50, 82 B8 01 is 0x01B8 or 440, and 82 1E 00 is duration 30.
    const QJsonObject tone = command(hex("0F 00 03 00 80 00 00 94 01 81 32 82 B8 01 82 1E 00"));
    QVERIFY(contains(tone,
                     {{QStringLiteral("op"), "SOUND"},
                      {QStringLiteral("sub"), "TONE"},
                      {QStringLiteral("counter"), 3},
                      {QStringLiteral("volume"), 50},
                      {QStringLiteral("frequency"), 440},
                      {QStringLiteral("duration"), 30}}));
    QVERIFY(contains(command(directFrame(4, 0x80, 0, hex("94 00"))),
                     {{QStringLiteral("op"), "SOUND"}, {QStringLiteral("sub"), "BREAK"}}));
    const QJsonObject state = m_sim->state();
    // The arrays are compared whole, so the break has neither added an entry nor removed the tone
    // before it.
    QCOMPARE(state.value(QStringLiteral("tones")).toArray(),
             QJsonArray({QJsonObject{{QStringLiteral("volume"), 50},
                                     {QStringLiteral("frequency"), 440},
                                     {QStringLiteral("duration"), 30}}}));
}

// A row sets one sensor by a control line, sends a request and gives the whole reply: length,
// counter, type 02, then the global bytes. The length is 3 plus the globals. Floats travel low
// byte first: 12.5 is 0x41480000 and appears as 00 00 48 41.
void TestSim::readRequests_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply");

    QTest::newRow("READY_SI port 1, the module's request")
        << QStringLiteral("sensor 1 12.5") << hex("0D 00 2A 00 00 04 00 99 1D 00 00 00 00 01 60")
        << hex("07 00 2A 00 02 00 00 48 41");
    // The request counts ports from 0, so 03 is the port that the control line calls 4. The
    // counter 0x1234 has two different bytes and would show them swapped in the reply.
    QTest::newRow("READY_SI port 4, mode 2, counter 0x1234")
        << QStringLiteral("sensor 4 -3 color 2")
        << hex("0D 00 34 12 00 04 00 99 1D 00 03 00 02 01 60") << hex("07 00 34 12 02 00 00 40 C0");
    // The line sets port 1, while the request asks for 01, which is port 2. A port that has no
    // value reads as 0.0 and not as an error.
    QTest::newRow("READY_SI of a port without a value")
        << QStringLiteral("sensor 1 5") << hex("0D 00 01 00 00 04 00 99 1D 00 01 00 00 01 60")
        << hex("07 00 01 00 02 00 00 00 00");
    QTest::newRow("INPUT_READSI as other clients use it")
        << QStringLiteral("sensor 3 1.5") << directFrame(7, 0x00, 4, hex("9D 00 02 00 00 60"))
        << hex("07 00 07 00 02 00 00 C0 3F");
    // E1 04 names global byte 4 with the index in a byte of its own, instead of within the code as
    // in 64. The value 2.0 therefore lands in bytes 4 to 7, and the four before it stay zero: 3 +
    // 8 = 0x0B.
    QTest::newRow("READY_SI to GV4 with the long form GV1")
        << QStringLiteral("sensor 2 2")
        << directFrame(8, 0x00, 8, hex("99 1D 00 01 00 00 01 E1 04"))
        << hex("0B 00 08 00 02 00 00 00 00 00 00 00 40");
    // 60 and 61 are neighbouring bytes, since a percent takes one byte. Both hold 0x64, or 100,
    // although the sensor was set to 150.
    QTest::newRow("READY_PCT, two values, clamped")
        << QStringLiteral("sensor 2 150")
        << directFrame(9, 0x00, 2, hex("99 1B 00 01 00 00 02 60 61"))
        << hex("05 00 09 00 02 64 64");
    // -7.9 becomes -7, which is F9 FF FF FF. Rounding to the nearest number would give -8, or F8.
    QTest::newRow("READY_RAW truncates toward zero")
        << QStringLiteral("sensor 1 -7.9")
        << directFrame(10, 0x00, 4, hex("99 1C 00 00 00 00 01 60"))
        << hex("07 00 0A 00 02 F9 FF FF FF");
    // 42.7 becomes 42, or 2A: the fraction is cut off here too.
    QTest::newRow("INPUT_READ percent")
        << QStringLiteral("sensor 1 42.7") << directFrame(11, 0x00, 1, hex("9A 00 00 00 00 60"))
        << hex("04 00 0B 00 02 2A");
    QTest::newRow("GET_TYPEMODE") << QStringLiteral("sensor 2 0 ultrasonic 1")
                                  << directFrame(12, 0x00, 2, hex("99 05 00 01 60 61"))
                                  << hex("05 00 0C 00 02 1E 01");
    // Not a number has no value as a whole number, so the one-byte form has to settle on
    // something, and 0 is what is expected.
    QTest::newRow("NaN reads as NaN, as percent 0")
        << QStringLiteral("sensor 1 nan") << directFrame(13, 0x00, 1, hex("9A 00 00 00 00 60"))
        << hex("04 00 0D 00 02 00");
    // 81 08 gives the room for the text, 8 bytes. "Brickle" has 7 characters, and the length of 8
    // takes in the zero that ends the literal.
    QTest::newRow("COM_GET GET_BRICKNAME")
        << QStringLiteral("sensor 1 1") << directFrame(14, 0x00, 8, hex("D3 0D 81 08 60"))
        << hex("0B 00 0E 00 02") + QByteArray("Brickle", 8);
    // The text has 6 characters. The written zero and the one that ends the literal fill it up to
    // the 8 bytes asked for.
    QTest::newRow("UI_READ GET_FW_VERS")
        << QStringLiteral("sensor 1 1") << directFrame(15, 0x00, 8, hex("81 0A 81 08 60"))
        << hex("0B 00 0F 00 02") + QByteArray("V1.10E\0", 8);
    // No battery option is given, so this is the default of 8 volts: 8.0 is 0x41000000.
    QTest::newRow("UI_READ GET_VBATT")
        << QStringLiteral("sensor 1 1") << directFrame(16, 0x00, 4, hex("81 01 60"))
        << hex("07 00 10 00 02 00 00 00 41");
    QTest::newRow("reply wanted, no globals")
        << QStringLiteral("sensor 1 1") << nopWithReply(5) << hex("03 00 05 00 02");
}

// The control line is answered before the request is sent, so the value is in place by the time it
// is read.
void TestSim::readRequests()
{
    QFETCH(QString, line);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);

    QVERIFY(startUnlocked());
    QCOMPARE(m_sim->control(line).value(QStringLiteral("ok")), QJsonValue(true));
    m_client->write(request);
    QCOMPARE(readBytes(*m_client, reply.size()), reply);
    // The event has to carry the very bytes that the client received, header included, so that a
    // log can stand in for the connection.
    const QJsonObject event = m_sim->waitForEvent(QStringLiteral("reply"));
    QCOMPARE(event.value(QStringLiteral("type")).toInt(), 2);
    QCOMPARE(QByteArray::fromHex(event.value(QStringLiteral("hex")).toString().toLatin1()), reply);
}

// The list in a reply event says which port each value came from and at which global byte it lies.
// The rows vary what could confuse it: order, several values, other layers and results that do not
// go into the reply.
void TestSim::replyNamesEachRead_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QJsonArray>("reads"); // empty: the reply has no list

    // Builds one expected entry. The port counts from 0, as in the request, and "global" is an
    // offset into the global bytes, not into the whole frame.
    const auto read = [](int port, int global, double value) {
        return QJsonObject{{QStringLiteral("port"), port},
                           {QStringLiteral("global"), global},
                           {QStringLiteral("value"), value}};
    };
    // Ports 1, 3 and 4 hold 1.5, 2.5 and 3.5, port 2 holds 150.
    QTest::newRow("three reads in one command, each to its own 4 bytes")
        << directFrame(7, 0x00, 12,
                       hex("99 1D 00 00 00 00 01 60  99 1D 00 02 00 00 01 64"
                           "  99 1D 00 03 00 00 01 68"))
        << QJsonArray{read(0, 0, 1.5), read(2, 4, 2.5), read(3, 8, 3.5)};
    // The list follows the order of the reads in the command and not the port numbers: port 3 goes
    // to byte 0 and port 0 to byte 4.
    QTest::newRow("the same ports in another order")
        << directFrame(8, 0x00, 8, hex("99 1D 00 03 00 00 01 60  99 1D 00 00 00 00 01 64"))
        << QJsonArray{read(3, 0, 3.5), read(0, 4, 1.5)};
    QTest::newRow("a lone read") << hex("0D 00 2A 00 00 04 00 99 1D 00 02 00 00 01 60")
                                 << QJsonArray{read(2, 0, 2.5)};
    QTest::newRow("INPUT_READSI") << directFrame(9, 0x00, 4, hex("9D 00 03 00 00 60"))
                                  << QJsonArray{read(3, 0, 3.5)};
    // One read with two results gives two entries for the same port, at bytes 0 and 1. Port 2
    // holds 150, so both say 100, the value that was sent and not the one that was set.
    QTest::newRow("READY_PCT, two values")
        << directFrame(10, 0x00, 2, hex("99 1B 00 01 00 00 02 60 61"))
        << QJsonArray{read(1, 0, 100), read(1, 1, 100)};
    // The byte after 1D is the layer, 1 in the first read. That read is left out, and the second
    // keeps its offset of 4.
    QTest::newRow("another layer's read is not this brick's")
        << directFrame(11, 0x00, 8, hex("99 1D 01 00 00 00 01 60  99 1D 00 02 00 00 01 64"))
        << QJsonArray{read(2, 4, 2.5)};
    // The header field holds the global bytes in its low ten bits and the local ones above them,
    // so 4 | (4 << 10) asks for four of each. 40 is local byte 0, whose content stays in the
    // brick.
    QTest::newRow("a read into a local variable is not in the reply")
        << directFrame(12, 0x00, 4 | (4 << 10),
                       hex("99 1D 00 00 00 00 01 40  99 1D 00 03 00 00 01 60"))
        << QJsonArray{read(3, 0, 3.5)};
    // Types, modes and the battery fill 6 bytes of the reply, so a reply with data need not have a
    // list of reads.
    QTest::newRow("types and modes, the battery: no reads")
        << directFrame(13, 0x00, 6, hex("99 05 00 01 60 61  81 01 62")) << QJsonArray();
}

void TestSim::replyNamesEachRead()
{
    QFETCH(QByteArray, request);
    QFETCH(QJsonArray, reads);

    QVERIFY(startUnlocked());
    // The four values are all different, so a read of the wrong port cannot pass unnoticed.
    for (const char *line : {"sensor 1 1.5", "sensor 2 150", "sensor 3 2.5", "sensor 4 3.5"})
        QCOMPARE(m_sim->control(QLatin1String(line)).value(QStringLiteral("ok")), QJsonValue(true));
    m_client->write(request);
    const QJsonObject event = m_sim->waitForEvent(QStringLiteral("reply"));
    QCOMPARE(event.value(QStringLiteral("type")).toInt(), 2);
    QVERIFY(event.contains(QStringLiteral("hex")));
    // The field has to be missing altogether. An empty list would not do.
    if (reads.isEmpty()) {
        QVERIFY(!event.contains(QStringLiteral("reads")));
        return;
    }
    QCOMPARE(event.value(QStringLiteral("reads")).toArray(), reads);
    // Each value is where the list says, in the bytes the client got.
    const QByteArray bytes
        = QByteArray::fromHex(event.value(QStringLiteral("hex")).toString().toLatin1());
    // The list is now checked against the bytes themselves, as a list that matches the expected
    // one could still point to the wrong place.
    for (const QJsonValue &item : reads) {
        const QJsonObject read = item.toObject();
        // 5 bytes come before the globals: two of length, two of counter and one of type.
        const int at = 5 + read.value(QStringLiteral("global")).toInt();
        const double value = read.value(QStringLiteral("value")).toDouble();
        // The rows use 100 for percents alone; the floats are 1.5, 2.5 and 3.5. Those three are
        // exact in a float, so they can be compared without a tolerance.
        if (value == 100) // a percent: one byte
            QCOMPARE(int(quint8(bytes.at(at))), 100);
        else
            QCOMPARE(double(qFromLittleEndian<float>(bytes.constData() + at)), value);
    }
}

// The very same request, counter included, is sent twice around a change, so a reply kept from the
// first time would be found out. 1.0 is 00 00 80 3F and 2.0 is 00 00 00 40. The second line also
// names a kind, which must not disturb the value.
void TestSim::sensorValueFollowsControl()
{
    QVERIFY(startUnlocked());
    const QByteArray request = hex("0D 00 2A 00 00 04 00 99 1D 00 02 00 00 01 60");
    m_sim->control(QStringLiteral("sensor 3 1"));
    m_client->write(request);
    QCOMPARE(readBytes(*m_client, 9), hex("07 00 2A 00 02 00 00 80 3F"));
    m_sim->control(QStringLiteral("sensor 3 2 touch"));
    m_client->write(request);
    QCOMPARE(readBytes(*m_client, 9), hex("07 00 2A 00 02 00 00 00 40"));
}

// Two bytes for each port, type then mode. 7E is 126, the type of an empty port, and 07 is the
// large motor.
void TestSim::portTypes_data()
{
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QByteArray>("types"); // type and mode of 1-4, then A-D

    // As the module asks: all eight ports in one frame, outputs as 16-19.
    QTest::newRow("as it starts: nothing in the inputs, large motors on A-D")
        << QStringList() << hex("7E00 7E00 7E00 7E00  0700 0700 0700 0700");
    // 10 is type 16, touch, in mode 0, and 21 02 is type 33, infrared, in mode 2. The ports that
    // no line mentions stay empty.
    QTest::newRow("sensor lines set the kind and mode")
        << QStringList{QStringLiteral("sensor 1 1 touch"), QStringLiteral("sensor 4 30 ir 2")}
        << hex("1000 7E00 7E00 2102  0700 0700 0700 0700");
    // Port 3 gets a gyro and later an ultrasonic sensor, and 1E, the later one, counts. Nothing
    // has to be unplugged first.
    QTest::newRow("plugged and unplugged")
        << QStringList{QStringLiteral("plug 2 colour"), QStringLiteral("plug 3 gyro"),
                       QStringLiteral("plug B medium"), QStringLiteral("unplug D"),
                       QStringLiteral("plug 3 ultrasonic")}
        << hex("7E00 1D00 1E00 7E00  0700 0800 0700 7E00");
    // A plain number sets the type directly: 127 gives 7F and 125 gives 7D. Unplugging undoes what
    // the sensor line did to port 1.
    QTest::newRow("unplugged after a sensor line, and a port error")
        << QStringList{QStringLiteral("sensor 1 1 touch"), QStringLiteral("unplug 1"),
                       QStringLiteral("plug 2 127"), QStringLiteral("plug A 125")}
        << hex("7E00 7F00 7E00 7E00  7D00 0700 0700 0700");
}

// Asks for the ports in one frame of eight commands, so the place of each result has to be worked
// out here.
void TestSim::portTypes()
{
    QFETCH(QStringList, lines);
    QFETCH(QByteArray, types);

    QVERIFY(startUnlocked());
    for (const QString &line : lines)
        QCOMPARE(m_sim->control(line).value(QStringLiteral("ok")), QJsonValue(true));
    QByteArray code;
    for (int i = 0; i < 8; ++i) {
        // The inputs are 0 to 3 and the outputs 16 to 19: for i = 4 the sum 16 + 4 - 4 is 16, port
        // A.
        const char port = char(i < 4 ? i : 16 + i - 4);
        // Port i writes its type to global byte 2i and its mode to the next. The last one, i = 7,
        // uses 14 and 15 and so fills the 16 bytes asked for. The length 3 is given because the
        // literal contains a zero byte, where a plain conversion would stop.
        code += QByteArray("\x99\x05\x00", 3) + port + char(0x60 + 2 * i) + char(0x61 + 2 * i);
    }
    m_client->write(directFrame(0, 0x00, 16, code));
    // 21 is 5 bytes of header and 16 of globals, and 0x13 is 3 + 16. Both sides are turned into
    // text so that a failure prints readable bytes.
    QCOMPARE(readBytes(*m_client, 21).toHex(' '), (hex("13 00 00 00 02") + types).toHex(' '));
}

void TestSim::plugEvents()
{
    QVERIFY(startUnlocked());
    // The event of a line comes just before its control answer.
    const auto eventOf = [this](const QString &line, const QString &event) {
        // control() moves the cursor past its answer and so past the event that came before it.
        // Going back to the position from before the line makes that event findable.
        const int before = m_sim->cursor();
        // A refused line gives an empty object, which fails the contains() check of the caller.
        if (!m_sim->control(line).value(QStringLiteral("ok")).toBool())
            return QJsonObject();
        m_sim->rewind(before);
        return m_sim->waitForEvent(event);
    };
    QVERIFY(contains(eventOf(QStringLiteral("plug 4 ultrasonic"), QStringLiteral("plug")),
                     {{QStringLiteral("port"), QStringLiteral("4")},
                      {QStringLiteral("kind"), QStringLiteral("ultrasonic")},
                      {QStringLiteral("type"), 30},
                      {QStringLiteral("was"), QStringLiteral("none")}}));
    // "was" names the kind that the line before had plugged in, so the event depends on the order
    // of these calls.
    QVERIFY(contains(eventOf(QStringLiteral("unplug 4"), QStringLiteral("unplug")),
                     {{QStringLiteral("port"), QStringLiteral("4")},
                      {QStringLiteral("was"), QStringLiteral("ultrasonic")}}));
    // The port may be written in lower case, but the event reports it as B. "large" is what the
    // output starts with.
    QVERIFY(contains(eventOf(QStringLiteral("plug b medium"), QStringLiteral("plug")),
                     {{QStringLiteral("port"), QStringLiteral("B")},
                      {QStringLiteral("kind"), QStringLiteral("medium")},
                      {QStringLiteral("type"), 8},
                      {QStringLiteral("was"), QStringLiteral("large")}}));

    // The state shows what is plugged in where.
    const QJsonObject state = m_sim->state();
    QVERIFY(contains(
        outputState(state, 1),
        {{QStringLiteral("kind"), QStringLiteral("medium")}, {QStringLiteral("type"), 8}}));
    QVERIFY(
        contains(outputState(state, 0),
                 {{QStringLiteral("kind"), QStringLiteral("large")}, {QStringLiteral("type"), 7}}));
    QVERIFY(contains(
        state.value(QStringLiteral("inputs")).toArray().at(3).toObject(),
        {{QStringLiteral("kind"), QStringLiteral("none")}, {QStringLiteral("type"), 126}}));
    // A refused line plugs nothing and logs no plug event.
    const int before = m_sim->cursor();
    // A large motor does not fit an input, so the line has to fail without side effects. After the
    // rewind the search covers what came before the answer, and the 300 ms leave room for an event
    // that comes after it.
    QVERIFY(!m_sim->control(QStringLiteral("plug 1 large")).value(QStringLiteral("ok")).toBool());
    m_sim->rewind(before);
    QVERIFY(m_sim->waitForEvent(QStringLiteral("plug"), {}, 300).isEmpty());
    QCOMPARE(m_sim->state()
                 .value(QStringLiteral("inputs"))
                 .toArray()
                 .at(0)
                 .toObject()
                 .value(QStringLiteral("kind")),
             QJsonValue(QStringLiteral("none")));
}

// A row gives a bad frame, the reply that the client gets and a part of the reason that is logged.
// An error reply to a direct command has type 04 in place of 02 and still carries as many global
// bytes as were asked for, all of them zero.
void TestSim::rejectedFrames_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QByteArray>("reply"); // empty: none
    QTest::addColumn<QString>("fault");

    QTest::newRow("unknown opcode (UI_DRAW), reply wanted")
        << directFrame(9, 0x00, 4, hex("84 01 00 00")) << hex("07 00 09 00 04 00 00 00 00")
        << QStringLiteral("unknown opcode 0x84");
    // The fault is logged as in the row above, but a frame of type 0x80 gets no reply even when it
    // fails.
    QTest::newRow("unknown opcode, no reply wanted")
        << directFrame(9, 0x80, 0, hex("84 01")) << QByteArray()
        << QStringLiteral("unknown opcode 0x84");
    // 82 promises two bytes and just one, B8, is left in the frame.
    QTest::newRow("truncated LC2 parameter")
        << directFrame(10, 0x00, 0, hex("94 01 81 32 82 B8")) << hex("03 00 0A 00 04")
        << QStringLiteral("truncated");
    // The code ends after the layer. Unlike the truncated constant above, the parameter here has
    // not even begun.
    QTest::newRow("parameter missing") << directFrame(10, 0x00, 0, hex("A4 81 00"))
                                       << hex("03 00 0A 00 04") << QStringLiteral("missing");
    QTest::newRow("unknown sub-command") << directFrame(11, 0x00, 0, hex("99 81 7F"))
                                         << hex("03 00 0B 00 04") << QStringLiteral("sub-command");
    // 62 is global byte 2. A float there would take bytes 2 to 5, but the frame has bytes 0 to 3.
    QTest::newRow("result outside the globals")
        << directFrame(12, 0x00, 4, hex("99 1D 00 00 00 00 01 62"))
        << hex("07 00 0C 00 04 00 00 00 00") << QStringLiteral("outside");
    // The index and the length add up past what an int holds.
    QTest::newRow("text result of the largest length")
        << directFrame(16, 0x00, 4, hex("D3 0D 83 FF FF FF 7F 61"))
        << hex("07 00 10 00 04 00 00 00 00") << QStringLiteral("outside");
    // The port byte is one that belongs neither to the inputs, 0 to 3, nor to the outputs, 16 to
    // 19.
    QTest::newRow("input port 7") << directFrame(13, 0x00, 4, hex("99 1D 00 07 00 00 01 60"))
                                  << hex("07 00 0D 00 04 00 00 00 00")
                                  << QStringLiteral("no input port 7");
    // Type 01 is a system command, so the answer has a form of its own: type 05, then the command
    // byte 9D again and a status.
    QTest::newRow("system command, reply wanted")
        << hex("05 00 0E 00 01 9D 00") << hex("05 00 0E 00 05 9D 0A")
        << QStringLiteral("system commands");
    // The length 3 covers the counter and the type but not the two bytes for globals. The reply
    // can still carry the counter, and the frame after this one has to be found at the right
    // place.
    QTest::newRow("frame shorter than its header")
        << hex("03 00 0F 00 00") << hex("03 00 0F 00 04") << QStringLiteral("shorter");
}

void TestSim::rejectedFrames()
{
    QFETCH(QByteArray, frame);
    QFETCH(QByteArray, reply);
    QFETCH(QString, fault);

    QVERIFY(startUnlocked());
    // A probe after the frame: its reply follows the rejection directly, so
    // nothing else was sent for a frame that wants no reply.
    m_client->write(frame + nopWithReply(0xBEEF));
    // Read in one go: a missing or an extra byte in the rejection would shift the reply of the
    // probe and fail the comparison.
    QCOMPARE(readBytes(*m_client, reply.size() + 5), reply + nopReply(0xBEEF));
    const QJsonObject event = m_sim->waitForEvent(QStringLiteral("fault"));
    QVERIFY2(event.value(QStringLiteral("reason")).toString().contains(fault),
             qPrintable(event.value(QStringLiteral("reason")).toString()));
    // The event holds the rejected frame alone. The bytes of the probe that was glued to it must
    // not be included.
    QCOMPARE(QByteArray::fromHex(event.value(QStringLiteral("hex")).toString().toLatin1()), frame);
}

void TestSim::rejectedFrameIsNotExecuted()
{
    QVERIFY(startUnlocked());
    // OUTPUT_POWER 50 on A followed by an unknown opcode in the same frame.
    m_client->write(directFrame(0, 0x00, 0, hex("A4 81 00 81 01 81 32 84")));
    // The error reply also shows that the frame has been dealt with, so the state below is the
    // final one.
    QCOMPARE(readBytes(*m_client, 5), hex("03 00 00 00 04"));
    const QJsonObject state = m_sim->state();
    // The power command is valid and stands first, yet the port is still at 0. A client can rely
    // on a rejected frame having done nothing at all.
    QCOMPARE(outputState(state, 0).value(QStringLiteral("value")).toInt(), 0);
}

// TCP keeps no borders between writes, so the simulator has to put frames together from whatever
// arrives.
void TestSim::framesInPieces()
{
    QVERIFY(startUnlocked());
    m_sim->control(QStringLiteral("sensor 1 1"));
    // Two read requests cut at odd places, and a third glued to the second.
    const QByteArray first = hex("0D 00 01 00 00 04 00 99 1D 00 00 00 00 01 60");
    const QByteArray second = hex("0D 00 02 00 00 04 00 99 1D 00 00 00 00 01 60");
    const QByteArray stream = first + second + second;
    // The stream is 45 bytes, three frames of 15. The cuts after 1, 10 and 22 split the length
    // field of the first frame, its code and the second frame, and the last piece holds the rest
    // of the second along with the whole third.
    for (const QByteArray &piece :
         {stream.left(1), stream.mid(1, 9), stream.mid(10, 12), stream.mid(22)}) {
        m_client->write(piece);
        m_client->flush();
        // A gap so that the pieces are likely read apart; the replies must be
        // the same if they are not.
        QTest::qWait(10);
    }
    // The sensor holds 1.0, or 00 00 80 3F. The two replies differ in the counter alone, which
    // shows the order in which they were sent.
    const QByteArray one = hex("07 00 01 00 02 00 00 80 3F");
    const QByteArray two = hex("07 00 02 00 02 00 00 80 3F");
    QCOMPARE(readBytes(*m_client, 27), one + two + two);
}

// The reply is 9 bytes long, so each list adds up to 9. The last piece may be short, as in 4 + 4 +
// 1, and a size beyond the reply leaves it whole.
void TestSim::splitReplies_data()
{
    QTest::addColumn<int>("pieceSize");
    QTest::addColumn<QList<int>>("writes");

    QTest::newRow("3 bytes") << 3 << QList<int>{3, 3, 3};
    QTest::newRow("4 bytes") << 4 << QList<int>{4, 4, 1};
    QTest::newRow("1 byte") << 1 << QList<int>{1, 1, 1, 1, 1, 1, 1, 1, 1};
    QTest::newRow("larger than the reply") << 20 << QList<int>{9};
}

// The bytes that arrive do not show how they were cut, since TCP may join the pieces again. The
// sizes are therefore taken from the "write" events.
void TestSim::splitReplies()
{
    QFETCH(int, pieceSize);
    QFETCH(QList<int>, writes);

    QVERIFY(startUnlocked());
    m_sim->control(QStringLiteral("sensor 1 1"));
    QCOMPARE(m_sim->control(QStringLiteral("split %1").arg(pieceSize)).value(QStringLiteral("ok")),
             QJsonValue(true));
    m_client->write(hex("0D 00 2A 00 00 04 00 99 1D 00 00 00 00 01 60"));
    QCOMPARE(readBytes(*m_client, 9), hex("07 00 2A 00 02 00 00 80 3F"));
    // The control lines above have moved the cursor past whatever was logged for the unlock, so
    // the first "write" found here belongs to this reply.
    for (int size : writes) {
        const QJsonObject write = m_sim->waitForEvent(QStringLiteral("write"));
        QCOMPARE(write.value(QStringLiteral("bytes")).toInt(), size);
    }

    // split 0 turns it off again.
    m_sim->control(QStringLiteral("split 0"));
    m_client->write(nopWithReply(1));
    QCOMPARE(readBytes(*m_client, 5), nopReply(1));
    QCOMPARE(m_sim->waitForEvent(QStringLiteral("write")).value(QStringLiteral("bytes")).toInt(),
             5);
}

// Checks that replies are held until the set number has come together and then leave in a single
// write.
void TestSim::coalesceReplies()
{
    QVERIFY(startUnlocked());
    QCOMPARE(m_sim->control(QStringLiteral("coalesce 2")).value(QStringLiteral("ok")),
             QJsonValue(true));
    m_client->write(nopWithReply(1));
    // Shows that the reply has been made and kept back. Without this wait the check that nothing
    // has arrived would prove little, as the frame might not have been read yet.
    QVERIFY(!m_sim->waitForEvent(QStringLiteral("held")).isEmpty());
    QCOMPARE(m_client->bytesAvailable(), 0);

    m_client->write(nopWithReply(2));
    QCOMPARE(readBytes(*m_client, 10), nopReply(1) + nopReply(2));
    // 10 bytes in one event: the two replies of 5 went out together and not one after the other.
    QCOMPARE(m_sim->waitForEvent(QStringLiteral("write")).value(QStringLiteral("bytes")).toInt(),
             10);

    // Turning it off writes what is held.
    m_client->write(nopWithReply(3));
    QVERIFY(!m_sim->waitForEvent(QStringLiteral("held")).isEmpty());
    m_sim->control(QStringLiteral("coalesce 0"));
    QCOMPARE(readBytes(*m_client, 5), nopReply(3));
}

// The clock starts before the request is written, so the time measured includes the way there and
// back and can only be longer than the delay. The check allows 10 ms less than the 300 for the
// coarseness of timers.
void TestSim::delayReplies()
{
    QVERIFY(startUnlocked());
    m_sim->control(QStringLiteral("delay 300"));
    QElapsedTimer clock;
    clock.start();
    m_client->write(nopWithReply(1));
    QCOMPARE(readBytes(*m_client, 5), nopReply(1));
    QVERIFY2(clock.elapsed() >= 290, qPrintable(QString::number(clock.elapsed())));
}

void TestSim::dropConnection()
{
    QVERIFY(startUnlocked());
    // The "disconnect" event may be printed before or after the answer to the control line.
    // Searching again from here finds it in either case.
    const int before = m_sim->cursor();
    QCOMPARE(m_sim->control(QStringLiteral("drop")).value(QStringLiteral("ok")), QJsonValue(true));
    // The client sees the closing on its own socket, which the event below does not prove by
    // itself.
    QVERIFY(waitForClosed(*m_client));
    m_sim->rewind(before);
    QVERIFY(!m_sim
                 ->waitForEvent(QStringLiteral("disconnect"),
                                {{QStringLiteral("reason"), QStringLiteral("dropped")}})
                 .isEmpty());

    // The brick itself goes on: a new connection is served.
    QTcpSocket again;
    again.connectToHost(localhost, 5555);
    QVERIFY(again.waitForConnected(3000));
    again.write(moduleUnlock);
    QCOMPARE(readBytes(again, 16), acceptAnswer);
}

// Three frames leave in one write while the limit is two, so the third has very likely arrived
// when the connection closes. It has to be neither answered nor run.
void TestSim::closeAfterFrames()
{
    QVERIFY(startUnlocked());
    QCOMPARE(m_sim->control(QStringLiteral("close-after 2")).value(QStringLiteral("ok")),
             QJsonValue(true));
    m_client->write(nopWithReply(1) + nopWithReply(2) + nopWithReply(3));
    QCOMPARE(readBytes(*m_client, 10), nopReply(1) + nopReply(2));
    QVERIFY(waitForClosed(*m_client));
    // Anything sent for the third frame would still be in the buffer after the closing.
    QCOMPARE(m_client->readAll(), QByteArray());
    QVERIFY(!m_sim
                 ->waitForEvent(QStringLiteral("disconnect"),
                                {{QStringLiteral("reason"), QStringLiteral("close-after")}})
                 .isEmpty());
    // Counted over all events, since the waits above have already passed the frames.
    int frames = 0;
    for (const QJsonObject &event : m_sim->events())
        frames += event.value(QStringLiteral("event")) == QStringLiteral("frame");
    QCOMPARE(frames, 2);
}

// Each row is sent to a fresh simulator, so a line is judged against the starting state. For that
// reason "resume" is refused here: nothing is stalled.
void TestSim::controlLines_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("ok");

    // The one row whose effect is checked as well; controlLines() recognises it by its text, so
    // the two have to be changed together.
    QTest::newRow("sensor with kind and mode") << QStringLiteral("sensor 4 2.5 touch 1") << true;
    QTest::newRow("sensor with a type number") << QStringLiteral("sensor 1 3 33") << true;
    QTest::newRow("sensor port 0") << QStringLiteral("sensor 0 1") << false;
    QTest::newRow("sensor port 5") << QStringLiteral("sensor 5 1") << false;
    QTest::newRow("sensor value not a number") << QStringLiteral("sensor 1 abc") << false;
    QTest::newRow("sensor of an unknown kind") << QStringLiteral("sensor 1 2 plasma") << false;
    QTest::newRow("sensor without a value") << QStringLiteral("sensor 1") << false;
    QTest::newRow("split negative") << QStringLiteral("split -1") << false;
    QTest::newRow("split with a gap") << QStringLiteral("split 2 5") << true;
    QTest::newRow("coalesce without a count") << QStringLiteral("coalesce") << false;
    QTest::newRow("delay with two numbers") << QStringLiteral("delay 10 20") << false;
    QTest::newRow("drop with an argument") << QStringLiteral("drop now") << false;
    QTest::newRow("unknown line") << QStringLiteral("frobnicate") << false;
    QTest::newRow("service with jitter") << QStringLiteral("service 5:2") << true;
    QTest::newRow("service 0") << QStringLiteral("service 0") << true;
    QTest::newRow("service negative") << QStringLiteral("service -5") << false;
    QTest::newRow("service bad jitter") << QStringLiteral("service 5:x") << false;
    QTest::newRow("service without time") << QStringLiteral("service") << false;
    // The parts are the time per command, the jitter and the time per opcode, all in milliseconds.
    // A fraction is allowed in the third.
    QTest::newRow("service per opcode") << QStringLiteral("service 5:1:0.05") << true;
    QTest::newRow("service per opcode, whole") << QStringLiteral("service 5:0:2") << true;
    QTest::newRow("service per opcode negative") << QStringLiteral("service 5:1:-0.05") << false;
    QTest::newRow("service per opcode not a number") << QStringLiteral("service 5:1:x") << false;
    QTest::newRow("service per opcode nan") << QStringLiteral("service 5:1:nan") << false;
    // Lies just past the limit of 1000 ms per opcode.
    QTest::newRow("service per opcode over a second")
        << QStringLiteral("service 5:1:1001") << false;
    QTest::newRow("service with four parts") << QStringLiteral("service 5:1:0.05:1") << false;
    QTest::newRow("stall with an argument") << QStringLiteral("stall now") << false;
    QTest::newRow("resume when running") << QStringLiteral("resume") << false;
    QTest::newRow("battery") << QStringLiteral("battery 7.2 55") << true;
    QTest::newRow("battery over 100 %") << QStringLiteral("battery 7.2 101") << false;
    QTest::newRow("battery negative volts") << QStringLiteral("battery -1 50") << false;
    QTest::newRow("battery nan volts") << QStringLiteral("battery nan 50") << false;
    QTest::newRow("battery without percent") << QStringLiteral("battery 7.2") << false;
    QTest::newRow("plug a sensor") << QStringLiteral("plug 4 ultrasonic") << true;
    QTest::newRow("plug a motor, lower case") << QStringLiteral("plug b medium") << true;
    QTest::newRow("plug a type number") << QStringLiteral("plug 2 127") << true;
    // The kind has to suit the port: motors go to the lettered outputs, sensors to the numbered
    // inputs. The next row is the reverse case.
    QTest::newRow("plug a motor into an input") << QStringLiteral("plug 1 large") << false;
    QTest::newRow("plug a sensor into an output") << QStringLiteral("plug A touch") << false;
    QTest::newRow("plug port 5") << QStringLiteral("plug 5 touch") << false;
    QTest::newRow("plug port E") << QStringLiteral("plug E large") << false;
    QTest::newRow("plug without a kind") << QStringLiteral("plug 3") << false;
    // The number after 127, which "plug a type number" accepts.
    QTest::newRow("plug type 128") << QStringLiteral("plug 3 128") << false;
    QTest::newRow("unplug") << QStringLiteral("unplug C") << true;
    QTest::newRow("unplug with a kind") << QStringLiteral("unplug 1 touch") << false;
    QTest::newRow("unplug port 0") << QStringLiteral("unplug 0") << false;
}

// No client is needed, as control lines work without one.
void TestSim::controlLines()
{
    QFETCH(QString, line);
    QFETCH(bool, ok);

    m_sim = std::make_unique<SimProcess>();
    QVERIFY(m_sim->start(simArguments()));
    const QJsonObject answer = m_sim->control(line);
    QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), ok);
    // "error" has to be there exactly when the line is refused, so that a reader of the log can go
    // by either field.
    QCOMPARE(answer.contains(QStringLiteral("error")), !ok);

    if (line == QLatin1String("sensor 4 2.5 touch 1")) {
        const QJsonObject state = m_sim->state();
        // Compared whole and not by contains(), so this also pins which fields an input has. The
        // port is counted from 1 here, although its place in the array is 3.
        QCOMPARE(state.value(QStringLiteral("inputs")).toArray().at(3).toObject(),
                 QJsonObject({{QStringLiteral("port"), 4},
                              {QStringLiteral("kind"), QStringLiteral("touch")},
                              {QStringLiteral("type"), 16},
                              {QStringLiteral("mode"), 1},
                              {QStringLiteral("value"), 2.5}}));
    }
}

void TestSim::survivesWithoutStdin_data()
{
    // The enum travels as an int, so it needs no registration as a metatype, and is cast back in
    // the test.
    QTest::addColumn<int>("input");

    QTest::newRow("stdin at its end") << int(SimProcess::Input::NullDevice);
    QTest::newRow("stdin closed") << int(SimProcess::Input::Closed);
}

// control() and state() are of no use here, since there is no pipe to write to. Everything is
// checked through events and the network.
void TestSim::survivesWithoutStdin()
{
    QFETCH(int, input);

    m_sim = std::make_unique<SimProcess>();
    QVERIFY(m_sim->start(simArguments(), SimProcess::Input(input)));
    // Both ways of losing stdin have to be noticed and logged, and neither may end the program or
    // keep it from its other work.
    QVERIFY(!m_sim->waitForEvent(QStringLiteral("stdin-closed")).isEmpty());
    // Two beacons after that event show that the timer goes on, and not just that one beacon was
    // already under way.
    for (int i = 0; i < 2; ++i)
        QVERIFY(!m_sim->waitForEvent(QStringLiteral("beacon")).isEmpty());
    QCOMPARE(m_sim->process().state(), QProcess::Running);

    // Still a working brick.
    QVERIFY(sendAnswer());
    QTcpSocket client;
    client.connectToHost(localhost, 5555);
    QVERIFY(client.waitForConnected(3000));
    client.write(moduleUnlock);
    QCOMPARE(readBytes(client, 16), acceptAnswer);
    client.write(nopWithReply(7));
    QCOMPARE(readBytes(client, 5), nopReply(7));
}

// The string is both the way to stop and the reason that the "stop" event has to give.
void TestSim::stops_data()
{
    QTest::addColumn<QString>("how");

    QTest::newRow("SIGTERM") << QStringLiteral("SIGTERM");
    QTest::newRow("SIGINT") << QStringLiteral("SIGINT");
    QTest::newRow("quit line") << QStringLiteral("quit");
}

void TestSim::stops()
{
    QFETCH(QString, how);

    QVERIFY(startUnlocked());
    // Works on the process directly because SimProcess::stop() knows one way to end it, and the
    // exit has to be looked at here.
    QProcess &process = m_sim->process();
    if (how == QLatin1String("quit"))
        process.write("quit\n");
    else
        ::kill(pid_t(process.processId()), how == QLatin1String("SIGINT") ? SIGINT : SIGTERM);
    QVERIFY(process.waitForFinished(5000));
    // A process that dies of a signal counts as a crash exit in QProcess, so NormalExit with code
    // 0 shows that the signal was caught and the program ended in order.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(m_sim->waitForEvent(QStringLiteral("stop")).value(QStringLiteral("reason")).toString(),
             how);
    // The client's connection has to end with the simulator. cleanup() then finds a process that
    // no longer runs, which it accepts.
    QVERIFY(waitForClosed(*m_client));
}

// Both levels log the life of a connection. "all" adds events for single frames, which "summary"
// leaves out.
void TestSim::eventLevels_data()
{
    QTest::addColumn<QString>("level");
    QTest::addColumn<bool>("perFrame");
    QTest::newRow("all") << QStringLiteral("all") << true;
    QTest::newRow("summary") << QStringLiteral("summary") << false;
}

void TestSim::eventLevels()
{
    QFETCH(QString, level);
    QFETCH(bool, perFrame);

    QVERIFY(startUnlocked({QStringLiteral("--events"), level}));
    // A read request and a motor start.
    m_client->write(hex("0D 00 2A 00 00 04 00 99 1D 00 02 00 00 01 60"));
    // The reply shows that the read request has been served; the motor command after it gets none.
    QCOMPARE(readBytes(*m_client, 9).size(), 9);
    m_client->write(hex("0A 00 00 00 80 00 00 A6 81 00 81 01"));
    // The socket closes after the bytes still waiting in it have been written, so the motor
    // command is not lost.
    m_client->disconnectFromHost();
    const QJsonObject disconnect = m_sim->waitForEvent(QStringLiteral("disconnect"));
    // The count comes with the closing of the connection and has to be 2 at both levels, so that
    // "summary" hides the single frames but not their number.
    QCOMPARE(disconnect.value(QStringLiteral("frames")).toInt(), 2);
    // The motor goes on running after its client has gone, and the command took effect even where
    // it was not logged.
    QVERIFY(outputState(m_sim->state(), 0).value(QStringLiteral("running")).toBool());

    QStringList names;
    for (const QJsonObject &event : m_sim->events())
        names << event.value(QStringLiteral("event")).toString();
    // Checked at both levels. Each check passes the name as its message, so a failure says which
    // event was missing.
    for (const char *name : {"start", "beacon", "answer", "connect", "unlock", "disconnect"})
        QVERIFY2(names.contains(QLatin1String(name)), name);
    // One comparison for both rows: the event has to be there for "all" and to be missing for
    // "summary".
    for (const char *name : {"frame", "command", "reply", "write"})
        QVERIFY2(names.contains(QLatin1String(name)) == perFrame, name);
}

void TestSim::monotonicStamps_data()
{
    QTest::addColumn<bool>("clock");
    QTest::newRow("--clock") << true;
    QTest::newRow("without") << false;
}

void TestSim::monotonicStamps()
{
    QFETCH(bool, clock);

    // CLOCK_MONOTONIC is the clock every process on the machine shares: the
    // stamps must fall between this test's own readings around them.
    const auto now = [] {
        timespec time{};
        clock_gettime(CLOCK_MONOTONIC, &time);
        return qint64(time.tv_sec) * 1000000 + time.tv_nsec / 1000;
    };
    // Read before the simulator starts, so it lies below the first stamp.
    const qint64 before = now();
    QVERIFY(startUnlocked(clock ? QStringList{QStringLiteral("--clock")} : QStringList()));
    m_client->write(hex("0D 00 2A 00 00 04 00 99 1D 00 02 00 00 01 60"));
    QCOMPARE(readBytes(*m_client, 9).size(), 9);
    // Read once the client has the reply. The simulator must have stamped that reply no later than
    // this.
    const qint64 replied = now();
    // The bytes and the event line come by separate ways. Without this wait the loop could run
    // before the "reply" event is in the list.
    QVERIFY(!m_sim->waitForEvent(QStringLiteral("reply")).isEmpty());

    qint64 last = before;
    for (const QJsonObject &event : m_sim->events()) {
        const QString name = event.value(QStringLiteral("event")).toString();
        // Goes through all events, so with the option each one has to carry a stamp, and without
        // it none may.
        QCOMPARE(event.contains(QStringLiteral("mono_us")), clock);
        if (!clock)
            continue;
        const auto stamp = qint64(event.value(QStringLiteral("mono_us")).toDouble());
        // Equal stamps are allowed, as two events can fall into the same microsecond, but time
        // must not run backwards from one line to the next.
        QVERIFY2(stamp >= last, qPrintable(name));
        last = stamp;
        if (name == QLatin1String("reply"))
            QVERIFY2(stamp <= replied, qPrintable(QString::number(replied - stamp)));
    }
}

// With 20:10 the second number is the jitter, which can shorten the time, so the least gap is 20 -
// 10 = 10 ms. The last row sets the pace by a control line, after the connection has been made.
void TestSim::servicePace_data()
{
    QTest::addColumn<QStringList>("more");
    QTest::addColumn<QString>("line"); // set by a control line instead, if any
    QTest::addColumn<int>("leastGapMs");

    QTest::newRow("--service 20") << QStringList{QStringLiteral("--service"), QStringLiteral("20")}
                                  << QString() << 20;
    QTest::newRow("--service 20:10")
        << QStringList{QStringLiteral("--service"), QStringLiteral("20:10")} << QString() << 10;
    QTest::newRow("service 25 line") << QStringList() << QStringLiteral("service 25") << 25;
}

// Sends eight frames at once and checks by their stamps that they are served one by one at the set
// pace. --clock is needed for that, as the arrival of the event lines would be too coarse a
// measure.
void TestSim::servicePace()
{
    QFETCH(QStringList, more);
    QFETCH(QString, line);
    QFETCH(int, leastGapMs);

    QVERIFY(startUnlocked(more << QStringLiteral("--clock")));
    if (!line.isEmpty())
        QCOMPARE(m_sim->control(line).value(QStringLiteral("ok")), QJsonValue(true));
    const int count = 8;
    QByteArray frames;
    QByteArray replies;
    for (int i = 0; i < count; ++i) {
        frames += nopWithReply(quint16(100 + i));
        replies += nopReply(quint16(100 + i));
    }
    // Taken before the write, so the time to the first frame can come out longer than the service
    // time but not shorter.
    const qint64 sent = monoMicros();
    m_client->write(frames);
    m_client->flush();
    // Replies come in the order of the frames.
    QCOMPARE(readBytes(*m_client, replies.size(), 10000), replies);

    qint64 previous = sent;
    for (int i = 0; i < count; ++i) {
        const QJsonObject frame
            = m_sim->waitForEvent(QStringLiteral("frame"), {{QStringLiteral("counter"), 100 + i}});
        QVERIFY(!frame.isEmpty());
        // All came at once: the others wait behind each.
        QCOMPARE(frame.value(QStringLiteral("waiting")).toInt(), count - 1 - i);
        const QJsonObject reply = m_sim->waitForEvent(QStringLiteral("reply"));
        // The "reply" found next has to belong to the frame just found, which shows that a frame
        // is answered before the next one is served.
        QCOMPARE(reply.value(QStringLiteral("counter")).toInt(), 100 + i);
        // One at a time, none sooner than its service time after the one
        // before (the first: after it was sent).
        const qint64 gap = stamp(frame) - previous;
        // The gaps are in microseconds, so 20 ms is compared as 20000. There is no upper limit: a
        // busy machine may be slow, but the simulator must not be early.
        QVERIFY2(gap >= leastGapMs * 1000,
                 qPrintable(QStringLiteral("frame %1 after %2 us").arg(i).arg(gap)));
        QVERIFY(stamp(reply) >= stamp(frame));
        previous = stamp(frame);
    }
}

// The third part of --service is the time per opcode; the jitter between them is 0 so that the
// expected times are exact. Without a third part it counts as 0.
void TestSim::servicePerOpcode_data()
{
    QTest::addColumn<QStringList>("more");
    QTest::addColumn<QString>("line"); // set by a control line instead, if any
    QTest::addColumn<int>("baseMs");
    QTest::addColumn<double>("perOpcodeMs");

    QTest::newRow("per command only")
        << QStringList{QStringLiteral("--service"), QStringLiteral("20")} << QString() << 20 << 0.0;
    QTest::newRow("per command and per opcode")
        << QStringList{QStringLiteral("--service"), QStringLiteral("20:0:15")} << QString() << 20
        << 15.0;
    QTest::newRow("per opcode with a fraction, by the line")
        << QStringList() << QStringLiteral("service 20:0:12.5") << 20 << 12.5;
}

// A command of eight reads costs the brick eight opcodes' time, a lone read
// one: the charge per command comes once for either.
void TestSim::servicePerOpcode()
{
    QFETCH(QStringList, more);
    QFETCH(QString, line);
    QFETCH(int, baseMs);
    QFETCH(double, perOpcodeMs);

    QVERIFY(startUnlocked(more << QStringLiteral("--clock")));
    if (!line.isEmpty())
        QCOMPARE(m_sim->control(line).value(QStringLiteral("ok")), QJsonValue(true));
    // Reads the setting back first, so that an option misread by the program shows up as that and
    // not as odd times.
    QCOMPARE(m_sim->state()
                 .value(QStringLiteral("service"))
                 .toObject()
                 .value(QStringLiteral("per_opcode_ms"))
                 .toDouble(),
             perOpcodeMs);
    m_sim->control(QStringLiteral("sensor 1 12.5"));

    // The time from the write to the frame's execution, in microseconds.
    const auto serve = [this](const QByteArray &frame, int replySize) -> qint64 {
        // The counter is taken from bytes 2 and 3 of the frame itself, so the event that is waited
        // for cannot be mistaken for the one of another frame.
        const quint16 counter = qFromLittleEndian<quint16>(frame.constData() + 2);
        const qint64 sent = monoMicros();
        m_client->write(frame);
        m_client->flush();
        // The complete reply is read first, with up to 10 seconds for it. -1 marks a failure,
        // which the caller can tell from a time because those are above 0.
        if (readBytes(*m_client, replySize, 10000).size() != replySize)
            return -1;
        const QJsonObject executed
            = m_sim->waitForEvent(QStringLiteral("frame"), {{QStringLiteral("counter"), counter}});
        return executed.isEmpty() ? -1 : stamp(executed) - sent;
    };
    const int reads = 8;
    QByteArray code;
    // Each read gets its own 4 bytes: the last one, i = 7, starts at 28 and ends at 31, which
    // fills the 4 * 8 = 32 globals asked for.
    for (int i = 0; i < reads; ++i)
        code += hex("99 1D 00 00 00 00 01") + char(0x60 + 4 * i);
    // The two run one after the other, the second when the reply to the first is in, so neither
    // waits behind the other. Their counters are 42 and 43.
    const qint64 lone = serve(hex("0D 00 2A 00 00 04 00 99 1D 00 00 00 00 01 60"), 9);
    const qint64 batch = serve(directFrame(43, 0x00, 4 * reads, code), 5 + 4 * reads);
    QVERIFY(lone > 0 && batch > 0);

    // Never sooner than charged; later only by the machine's own delays.
    const qint64 slackUs = 150000;
    // With 20 ms per command and 15 per opcode a lone read takes 35 ms and eight take 20 + 8 * 15
    // = 140. A charge per command for each read would give 280, far outside the slack of 150.
    const qint64 loneUs = qint64((baseMs + perOpcodeMs) * 1000);
    const qint64 batchUs = qint64((baseMs + reads * perOpcodeMs) * 1000);
    const QString times = QStringLiteral("lone %1 us, batch %2 us").arg(lone).arg(batch);
    // Both times go into the message, since one of them alone says little about which charge was
    // wrong.
    QVERIFY2(lone >= loneUs && lone < loneUs + slackUs, qPrintable(times));
    QVERIFY2(batch >= batchUs && batch < batchUs + slackUs, qPrintable(times));
}

// The service time of 400 ms leaves a window in which the frame has been received but not run, and
// the test looks at the state inside it.
void TestSim::serviceDelaysEffects()
{
    QVERIFY(startUnlocked({QStringLiteral("--service"), QStringLiteral("400")}));
    // OUTPUT_POWER 50 on A, no reply wanted.
    m_client->write(directFrame(0, 0x80, 0, hex("A4 81 00 81 01 81 32")));
    // Taken in, not executed: the port is as it was.
    QJsonObject state;
    // The comma stores the state anew on each try, so the checks below look at the same snapshot
    // in which the frame was found queued. A second request could find it already run.
    QTRY_VERIFY((state = m_sim->state(),
                 connectionState(state).value(QStringLiteral("queued")).toInt() == 1));
    QCOMPARE(outputState(state, 0).value(QStringLiteral("value")).toInt(), 0);
    // 7 bytes of header and 7 of code, so the count includes the header.
    QCOMPARE(connectionState(state).value(QStringLiteral("queued_bytes")).toInt(), 14);
    QVERIFY(m_sim->waitForEvent(QStringLiteral("command"), {}, 0).isEmpty());

    // The same wait as above, now with time to spare: the command comes when its service time is
    // over.
    const QJsonObject command = m_sim->waitForEvent(QStringLiteral("command"));
    QCOMPARE(command.value(QStringLiteral("power")).toInt(), 50);
    state = m_sim->state();
    QCOMPARE(outputState(state, 0).value(QStringLiteral("value")).toInt(), 50);
    // A frame that has run leaves the queue, so it does not count towards what is waiting.
    QCOMPARE(connectionState(state).value(QStringLiteral("queued")).toInt(), 0);
}

// Changes the pace twice while a client stays connected and compares a burst of frames under each
// setting.
void TestSim::serviceLineChangesPace()
{
    QVERIFY(startUnlocked({QStringLiteral("--clock")}));
    // Sends four frames with counters from "first" on in one write and checks their replies in
    // order. The bursts start at 10 and 20, so their counters do not overlap.
    const auto burst = [this](quint16 first) {
        QByteArray frames, replies;
        for (quint16 i = 0; i < 4; ++i) {
            frames += nopWithReply(first + i);
            replies += nopReply(first + i);
        }
        m_client->write(frames);
        return readBytes(*m_client, replies.size(), 10000) == replies;
    };
    // Collects the stamps from the whole list without moving the cursor. Both the name and the
    // counter are tested, because an event without a counter reads as 0 and a reply has the same
    // counter as its frame.
    const auto stamps = [this](int first) {
        QList<qint64> found;
        for (const QJsonObject &event : m_sim->events()) {
            const int counter = event.value(QStringLiteral("counter")).toInt();
            if (event.value(QStringLiteral("event")) == QStringLiteral("frame") && counter >= first
                && counter < first + 4)
                found << stamp(event);
        }
        return found;
    };

    QCOMPARE(m_sim->control(QStringLiteral("service 40")).value(QStringLiteral("ok")),
             QJsonValue(true));
    QVERIFY(burst(10));
    // 13 is the last counter of the burst 10 to 13. Once its event is in, the other three are in
    // the list as well.
    QVERIFY(
        !m_sim->waitForEvent(QStringLiteral("frame"), {{QStringLiteral("counter"), 13}}).isEmpty());
    const QList<qint64> paced = stamps(10);
    QCOMPARE(paced.size(), 4);
    // Starts with the second frame, as the first has none before it in the burst. 40 ms is 40000
    // in the unit of the stamps.
    for (int i = 1; i < paced.size(); ++i)
        QVERIFY2(paced.at(i) - paced.at(i - 1) >= 40000,
                 qPrintable(QString::number(paced.at(i) - paced.at(i - 1))));

    // Back to at once: no frame waits, nothing carries a waiting count.
    QCOMPARE(m_sim->control(QStringLiteral("service 0")).value(QStringLiteral("ok")),
             QJsonValue(true));
    QVERIFY(burst(20));
    const QJsonObject last
        = m_sim->waitForEvent(QStringLiteral("frame"), {{QStringLiteral("counter"), 23}});
    QVERIFY(!last.isEmpty());
    // The field belongs to paced service, as in servicePace(), so its absence shows that the
    // simulator has left that mode and does not merely run with a time of 0.
    QVERIFY(!last.contains(QStringLiteral("waiting")));
    QCOMPARE(stamps(20).size(), 4);
}

void TestSim::closeDiscardsQueuedFrames()
{
    QVERIFY(startUnlocked({QStringLiteral("--service"), QStringLiteral("2000")}));
    m_client->write(nopWithReply(1) + nopWithReply(2) + nopWithReply(3));
    // With 2 seconds for each command, none has run yet when the three are counted. The frame
    // being served counts as queued too.
    QTRY_VERIFY(connectionState(m_sim->state()).value(QStringLiteral("queued")).toInt() == 3);
    m_client->disconnectFromHost();
    const QJsonObject disconnect = m_sim->waitForEvent(QStringLiteral("disconnect"));
    QCOMPARE(disconnect.value(QStringLiteral("reason")).toString(),
             QStringLiteral("closed by the client"));
    // The three frames are accounted for as discarded, not as run, so the two numbers together
    // give what was received.
    QCOMPARE(disconnect.value(QStringLiteral("discarded")).toInt(), 3);
    QCOMPARE(disconnect.value(QStringLiteral("frames")).toInt(), 0);
    // This count is kept apart from the connection, which is gone by now. It has to drop to 0 as
    // well, or the frames would still take up the brick's time.
    QCOMPARE(
        m_sim->state().value(QStringLiteral("service")).toObject().value(QStringLiteral("waiting")),
        QJsonValue(0));
}

void TestSim::stallAndResume()
{
    QUdpSocket listener;
    QVERIFY(listener.bind(localhost, 3015));
    // Two clients, so that the second one's unlock is answered after the stall.
    QVERIFY(startUnlocked({QStringLiteral("--clients"), QStringLiteral("2")}));
    // The event comes just before the control line's answer.
    int before = m_sim->cursor();
    // The first of three lines that test the state itself: a stall is accepted once and refused
    // while it lasts, and a beacon cannot be asked for meanwhile.
    QCOMPARE(m_sim->control(QStringLiteral("stall")).value(QStringLiteral("ok")), QJsonValue(true));
    int after = m_sim->cursor();
    m_sim->rewind(before);
    QVERIFY(!m_sim->waitForEvent(QStringLiteral("stall")).isEmpty());
    // Puts the cursor back after the answer, so that the later searches for events that should not
    // come do not go through the time before the stall.
    m_sim->rewind(after);
    QCOMPARE(m_sim->control(QStringLiteral("stall")).value(QStringLiteral("ok")),
             QJsonValue(false));
    QCOMPARE(m_sim->control(QStringLiteral("beacon")).value(QStringLiteral("ok")),
             QJsonValue(false));
    // Beacons sent before the stall may still be waiting in this socket. They are thrown away so
    // that the check below sees new ones alone.
    while (listener.hasPendingDatagrams())
        listener.receiveDatagram();

    m_client->write(nopWithReply(1) + nopWithReply(2) + nopWithReply(3));
    // A second client connects and asks to unlock: no answer either.
    QTcpSocket second;
    second.connectToHost(localhost, 5555);
    // This is no more than the TCP handshake, which the system completes by itself; it does not
    // say that the simulator is serving anyone.
    QVERIFY(second.waitForConnected(3000));
    second.write(moduleUnlock);

    // Three beacon intervals without a beacon, a reply or an unlock answer,
    // with both connections open.
    QVERIFY(!m_client->waitForReadyRead(600));
    QVERIFY(!listener.hasPendingDatagrams());
    QCOMPARE(second.bytesAvailable(), 0);
    QCOMPARE(m_client->state(), QAbstractSocket::ConnectedState);
    QCOMPARE(second.state(), QAbstractSocket::ConnectedState);
    // Both searches use a timeout of 0, as the 600 ms before them have given such events time to
    // appear.
    QVERIFY(m_sim->waitForEvent(QStringLiteral("disconnect"), {}, 0).isEmpty());
    QVERIFY(m_sim->waitForEvent(QStringLiteral("frame"), {}, 0).isEmpty());
    // The frames have been read and are kept in order, though none has run. The stalled brick
    // still answers control lines, or the test could not ask.
    QCOMPARE(connectionState(m_sim->state()).value(QStringLiteral("queued")).toInt(), 3);

    before = m_sim->cursor();
    QCOMPARE(m_sim->control(QStringLiteral("resume")).value(QStringLiteral("ok")),
             QJsonValue(true));
    after = m_sim->cursor();
    m_sim->rewind(before);
    const QJsonObject resumed = m_sim->waitForEvent(QStringLiteral("resume"));
    // The same three frames that the queue held, reported at the moment they are set free.
    QCOMPARE(resumed.value(QStringLiteral("waiting")).toInt(), 3);
    m_sim->rewind(after);
    // What waited runs in order; the unlock is answered; beacons come again.
    QCOMPARE(readBytes(*m_client, 15), nopReply(1) + nopReply(2) + nopReply(3));
    // This client connected and asked during the stall, so its request has to have been kept as
    // well.
    QCOMPARE(readBytes(second, 16), acceptAnswer);
    QTRY_VERIFY(listener.hasPendingDatagrams());
    // A new frame after the old ones shows that the brick is back to normal and did not just work
    // off its queue.
    m_client->write(nopWithReply(4));
    QCOMPARE(readBytes(*m_client, 5), nopReply(4));
}

void TestSim::stalledBrickBacksUpClient()
{
    // "summary" is used because the flood consists of more than six million frames of 8 bytes, and
    // an event for each would swamp the output.
    QVERIFY(startUnlocked({QStringLiteral("--events"), QStringLiteral("summary")}));
    QCOMPARE(m_sim->control(QStringLiteral("stall")).value(QStringLiteral("ok")), QJsonValue(true));
    // More than the kernel can hold on both sides (4 MiB to send, at most
    // 32 MiB to receive here): the rest must stay with the client.
    const QByteArray nop = directFrame(0, 0x80, 0, hex("01"));
    m_client->write(nop.repeated(48 * 1024 * 1024 / nop.size()));
    // Bytes that stay in the client show that the simulator has stopped reading. If it went on
    // taking them into its own memory, this count would go down to 0.
    QVERIFY(settledBytesToWrite(*m_client) > 0);
    const QJsonObject connection = connectionState(m_sim->state());
    // The simulator's own queue has to stay within 64 KiB, however much the client offers.
    QVERIFY2(connection.value(QStringLiteral("queued_bytes")).toInt() <= 64 * 1024,
             qPrintable(QString::number(connection.value(QStringLiteral("queued_bytes")).toInt())));
    // Rules out the other way to stay under the limit, which would be to take in nothing at all.
    QVERIFY(connection.value(QStringLiteral("queued")).toInt() > 0);
    QCOMPARE(m_sim->process().state(), QProcess::Running);
}

// The counterpart of stalledBrickBacksUpClient(): what has backed up must also flow again, without
// a frame lost or torn on the way.
void TestSim::resumeDrainsFullBuffers()
{
    QVERIFY(startUnlocked({QStringLiteral("--events"), QStringLiteral("summary")}));
    QCOMPARE(m_sim->control(QStringLiteral("stall")).value(QStringLiteral("ok")), QJsonValue(true));
    // 256 KiB of the longest frames (1017 NOPs each), far beyond what the
    // simulator holds, then a probe.
    const QByteArray frame = directFrame(0, 0x80, 0, QByteArray(1017, '\x01'));
    // 7 bytes of header and 1017 of code. The size is checked because the amounts below are
    // reckoned in frames of 1 KiB.
    QCOMPARE(frame.size(), 1024);
    const int count = 256;
    m_client->write(frame.repeated(count) + nopWithReply(0xBEEF));
    // Waits until the queue is nearly at the 64 KiB that the test above allows, so that resuming
    // starts from a full one.
    QTRY_VERIFY(connectionState(m_sim->state()).value(QStringLiteral("queued_bytes")).toInt()
                > 60 * 1024);
    // At a pace, so that the simulator must read on as frames leave its
    // queue, not only when it wakes.
    QCOMPARE(m_sim->control(QStringLiteral("service 1")).value(QStringLiteral("ok")),
             QJsonValue(true));
    // At 1 ms for each command the 257 frames take at least a quarter of a second, which is why
    // the read below has a longer limit than usual.
    QCOMPARE(m_sim->control(QStringLiteral("resume")).value(QStringLiteral("ok")),
             QJsonValue(true));
    // Everything in between ran.
    QCOMPARE(readBytes(*m_client, 5, 30000), nopReply(0xBEEF));
    m_client->disconnectFromHost();
    const QJsonObject disconnect = m_sim->waitForEvent(QStringLiteral("disconnect"));
    // 256 long frames and the probe. The reply to the probe alone would not show that none of the
    // others had been skipped.
    QCOMPARE(disconnect.value(QStringLiteral("frames")).toInt(), count + 1);
}

// The rows cover the default, the option, a control line that overrides the option, and zero,
// which is a valid reading and not a missing one.
void TestSim::battery_data()
{
    QTest::addColumn<QStringList>("more");
    QTest::addColumn<QString>("line"); // empty: none
    QTest::addColumn<float>("volts");
    QTest::addColumn<int>("percent");

    QTest::newRow("default") << QStringList() << QString() << 8.0f << 100;
    QTest::newRow("--battery 7.4:60")
        << QStringList{QStringLiteral("--battery"), QStringLiteral("7.4:60")} << QString() << 7.4f
        << 60;
    QTest::newRow("battery line") << QStringList{QStringLiteral("--battery"),
                                                 QStringLiteral("7.4:60")}
                                  << QStringLiteral("battery 6.25 3") << 6.25f << 3;
    QTest::newRow("flat") << QStringList() << QStringLiteral("battery 0 0") << 0.0f << 0;
}

// The same pair of values is read twice, over the connection as a client gets it and from the
// state, so the two views cannot drift apart.
void TestSim::battery()
{
    QFETCH(QStringList, more);
    QFETCH(QString, line);
    QFETCH(float, volts);
    QFETCH(int, percent);

    QVERIFY(startUnlocked(more));
    if (!line.isEmpty())
        QCOMPARE(m_sim->control(line).value(QStringLiteral("ok")), QJsonValue(true));
    // GET_VBATT (a float) and GET_LBATT (one byte) in one frame.
    m_client->write(directFrame(0x33, 0x00, 5, hex("81 01 60 81 12 64")));
    // The length is 3 + 5 = 8. The volts take bytes 5 to 8 of the reply, global 0 to 3, and the
    // percent goes to byte 9, which is global 4, or 64 in the request.
    QByteArray expected = hex("08 00 33 00 02 00 00 00 00 00");
    qToLittleEndian<float>(volts, expected.data() + 5);
    expected[9] = char(percent);
    QCOMPARE(readBytes(*m_client, expected.size()), expected);
    const QJsonObject battery = m_sim->state().value(QStringLiteral("battery")).toObject();
    // Compared as floats because 7.4 has no exact form in binary: as a double it differs from
    // 7.4f, and after the cast they are equal.
    QCOMPARE(float(battery.value(QStringLiteral("volts")).toDouble()), volts);
    QCOMPARE(battery.value(QStringLiteral("percent")).toInt(), percent);
}

// Does without SimProcess, whose start() waits for a "start" event that is not printed at this
// level. --no-answer-needed is given because there would be no event to tell when an answer
// datagram had been taken in.
void TestSim::noEvents()
{
    QProcess process;
    process.start(QStringLiteral(EV3_SIM_PATH),
                  simArguments({QStringLiteral("--events"), QStringLiteral("none"),
                                QStringLiteral("--no-answer-needed")}));
    QVERIFY(process.waitForStarted(5000));
    // Nothing tells when it listens: try until it does.
    QTcpSocket client;
    QVERIFY(QTest::qWaitFor(
        [&] {
            // Ends the attempt before, since a socket that is still connecting or connected cannot
            // be told to connect again.
            client.abort();
            client.connectToHost(localhost, 5555);
            return client.waitForConnected(200);
        },
        5000));
    client.write(moduleUnlock);
    QCOMPARE(readBytes(client, 16), acceptAnswer);
    client.write(nopWithReply(7));
    QCOMPARE(readBytes(client, 5), nopReply(7));
    // "state" is a line that prints an event at the other levels, so an empty output at the end
    // also covers answers to control lines. Both lines are written at once and read in order.
    process.write("state\nquit\n");
    QVERIFY(process.waitForFinished(5000));
    QCOMPARE(process.exitCode(), 0);
    // Read after the process has ended, when the output is complete.
    QCOMPARE(process.readAllStandardOutput(), QByteArray());
}

// Starts the program several times with one QProcess, which is possible because each run is waited
// for before the next.
void TestSim::help()
{
    QProcess process;
    process.start(QStringLiteral(EV3_SIM_PATH), {QStringLiteral("--help")});
    QVERIFY(process.waitForFinished(5000));
    QCOMPARE(process.exitCode(), 0);
    const QString text = QString::fromUtf8(process.readAllStandardOutput());
    // Holds the help text to the options and control lines that these tests use. A new one has to
    // be added here to be covered.
    for (const char *word : {"--serial",
                             "--name",
                             "--beacon-to",
                             "--beacon-interval",
                             "--beacon-from-port",
                             "--strict",
                             "--port",
                             "--listen",
                             "--answer-grace",
                             "--no-answer-needed",
                             "--events",
                             "--clock",
                             "--service",
                             "--battery",
                             "--clients",
                             "sensor <port",
                             "drop",
                             "close-after",
                             "refuse-unlock",
                             "ignore-unlock",
                             "split",
                             "coalesce",
                             "delay",
                             "service <ms>",
                             "stall",
                             "resume",
                             "battery <volts>",
                             "beacon",
                             "state",
                             "quit"})
        QVERIFY2(text.contains(QLatin1String(word)), word);

    // A command line that cannot be used ends with code 2, which tells it apart from the 0 of a
    // normal end. This serial is far shorter than the 12 digits used elsewhere.
    process.start(QStringLiteral(EV3_SIM_PATH), {QStringLiteral("--serial"), QStringLiteral("12")});
    QVERIFY(process.waitForFinished(5000));
    QCOMPARE(process.exitCode(), 2);
    // Each pair is refused for its value and not for its name: an unknown level, an empty or
    // negative time, an infinite one, a part too many, a missing or too large percent, and a
    // client count that is zero or not a number.
    for (const QStringList &bad :
         {QStringList{QStringLiteral("--events"), QStringLiteral("frames")},
          QStringList{QStringLiteral("--service"), QStringLiteral("5:")},
          QStringList{QStringLiteral("--service"), QStringLiteral("-1")},
          QStringList{QStringLiteral("--service"), QStringLiteral("5:1:inf")},
          QStringList{QStringLiteral("--service"), QStringLiteral("5:1:0.05:1")},
          QStringList{QStringLiteral("--battery"), QStringLiteral("7.4")},
          QStringList{QStringLiteral("--battery"), QStringLiteral("7.4:120")},
          QStringList{QStringLiteral("--clients"), QStringLiteral("0")},
          QStringList{QStringLiteral("--clients"), QStringLiteral("two")}}) {
        process.start(QStringLiteral(EV3_SIM_PATH), bad);
        // The program has to end by itself. If it took the bad value and started as a brick, this
        // wait would run out after 5 seconds.
        QVERIFY(process.waitForFinished(5000));
        QVERIFY2(process.exitCode() == 2, qPrintable(bad.join(QLatin1Char(' '))));
    }
}

// Makes a main() with a core application and no GUI, so the tests run on a machine without a
// display and still have the event loop that sockets and processes need. The class is declared in
// this source file, so its generated code has to be included below it.
QTEST_GUILESS_MAIN(TestSim)

#include "tst_sim.moc"
