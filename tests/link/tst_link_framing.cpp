#include "ev3devices.h"
#include "linktestutil.h"
#include "replyframe.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTimer>
#include <QtEndian>

#include <algorithm>
#include <cstring>

using namespace linktest;

Q_DECLARE_METATYPE(Ev3::ConnectionState)

namespace {
struct Reading
{
    ushort id;
    float value;
};

QList<Reading> readings(const QSignalSpy &spy)
{
    QList<Reading> result;
    for (const QList<QVariant> &args : spy)
        result.append({args.at(0).value<ushort>(), args.at(1).toFloat()});
    return result;
}

// A sensor's read request with the given counter: reply wanted, 4 global bytes.
QByteArray readRequest(quint16 counter)
{
    QByteArray frame = QByteArray::fromHex("0d000000000400991d000000000160");
    qToLittleEndian<quint16>(counter, frame.data() + 2);
    return frame;
}

// The brick's answer to the link's ports read: type and mode of input ports
// 1-4, then output ports A-D.
QByteArray portsReply(const QVector<int> &types)
{
    QByteArray reply = QByteArray::fromHex("1300000002");
    for (int type : types)
        reply.append(char(type)).append('\0');
    return reply;
}

// The brick's answer to the link's battery read: volts, then percent.
QByteArray batteryReply(float volts, qint8 percent)
{
    return QByteArray::fromHex("0800000002") + floatBytes(volts) + QByteArray(1, char(percent));
}

QString describe(const QList<Reading> &list)
{
    QStringList parts;
    for (const Reading &r : list)
        parts << QStringLiteral("%1:%2").arg(r.id).arg(double(r.value));
    return parts.join(QLatin1Char(' '));
}
} // namespace

// Direct-command frames and the reply stream on a connected link.
class TestFraming : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void sendCommandFrames_data();
    void sendCommandFrames();
    void sendCommandTooLong();
    void sendCommandOutsideConnected_data();
    void sendCommandOutsideConnected();
    void sendDirectCommandUnchanged_data();
    void sendDirectCommandUnchanged();
    void sendDirectCommandWhileConnecting();
    void frameLeavesWithinTheCall_data();
    void frameLeavesWithinTheCall();
    void readRightAfterNoReplyCommand();
    void nothingQueuedWhileConnecting();

    void replyStream_data();
    void replyStream();
    void streamLost_data();
    void streamLost();
    void replySplitAcrossReads_data();
    void replySplitAcrossReads();
    void failedReplyLogged();
    void replyOutOfOrder_data();
    void replyOutOfOrder();
    void bytesBeforeConnected_data();
    void bytesBeforeConnected();
    void bufferClearedOnReconnect();
    void readResponse();

    void requestsSettle_data();
    void requestsSettle();
    void requestsForgottenWithTheConnection();

private:
    bool connectLink();
    // Connected, the link's first reads answered and nothing waiting: the
    // brick answers only the link's own reads from here on.
    bool connectIdle();
    // Asks for replies with these counters, in this order.
    void askFor(const QList<quint16> &counters);
    // Runs send once the link has asked its socket to connect and is waiting
    // for it (the first event-loop turn after the link became Connecting).
    void sendWhileSocketConnects(std::function<void()> send);

    bool sentWhileConnecting = false;

    FakeBrick *brick = nullptr;
    Ev3 *link = nullptr;
    QSignalSpy *spy = nullptr;
};

void TestFraming::initTestCase()
{
    qRegisterMetaType<QAbstractSocket::SocketError>();
    qRegisterMetaType<QAbstractSocket::SocketState>();
}

void TestFraming::init()
{
    brick = new FakeBrick;
    QVERIFY(brick->start());
    link = new Ev3;
    spy = new QSignalSpy(link, &Ev3::readyRead);
    sentWhileConnecting = false;
}

void TestFraming::cleanup()
{
    delete spy;
    delete link;
    delete brick;
}

bool TestFraming::connectLink()
{
    return bringUp(*link, *brick);
}

bool TestFraming::connectIdle()
{
    if (!connectLink())
        return false;
    return QTest::qWaitFor([this] { return brick->portsReads() >= 1 && link->unansweredFor() < 0; },
                           10000);
}

void TestFraming::askFor(const QList<quint16> &counters)
{
    QByteArray request = QByteArray::fromHex("0d000000000800991d000000000160");
    for (quint16 counter : counters) {
        qToLittleEndian<quint16>(counter, request.data() + 2);
        link->sendDirectCommand(request);
    }
}

void TestFraming::sendWhileSocketConnects(std::function<void()> send)
{
    sentWhileConnecting = false;
    onState(link, Ev3::Connecting, [this, send] {
        QTimer::singleShot(0, link, [this, send] {
            if (link->connectionState() != Ev3::Connecting)
                return;
            send();
            sentWhileConnecting = true;
        });
    });
}

void TestFraming::sendCommandFrames_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("noReply");
    QTest::addColumn<QByteArray>("frame");

    QTest::newRow("worked example") << QByteArray::fromHex("a681008101") << true
                                    << QByteArray::fromHex("0a000000800000a681008101");
    QTest::newRow("empty, no reply")
        << QByteArray() << true << QByteArray::fromHex("05000000800000");
    QTest::newRow("empty, reply") << QByteArray() << false << QByteArray::fromHex("05000000000000");
    QTest::newRow("reply wanted") << QByteArray::fromHex("a681008101") << false
                                  << QByteArray::fromHex("0a000000000000a681008101");
    const QByteArray full(250, char(0xA5));
    QTest::newRow("250 bytes") << full << true << QByteArray::fromHex("ff000000800000") + full;
}

void TestFraming::sendCommandFrames()
{
    QFETCH(QByteArray, payload);
    QFETCH(bool, noReply);
    QFETCH(QByteArray, frame);
    QVERIFY(connectLink());
    link->sendCommand(payload, noReply);
    QTRY_COMPARE(brick->received().size(), frame.size());
    QCOMPARE(brick->received().toHex(' '), frame.toHex(' '));
}

void TestFraming::sendCommandTooLong()
{
    QVERIFY(connectLink());
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("251 bytes"));
    link->sendCommand(QByteArray(251, char(0xA5)), true);
    // A marker command after it shows that nothing went out before.
    const QByteArray marker = QByteArray::fromHex("a3");
    link->sendCommand(marker, true);
    QTRY_COMPARE(brick->received(), QByteArray::fromHex("06000000800000a3"));
}

void TestFraming::sendCommandOutsideConnected_data()
{
    QTest::addColumn<Ev3::ConnectionState>("state");
    QTest::newRow("Searching") << Ev3::Searching;
    QTest::newRow("Connecting") << Ev3::Connecting;
    QTest::newRow("Disconnected") << Ev3::Disconnected;
}

void TestFraming::sendCommandOutsideConnected()
{
    QFETCH(Ev3::ConnectionState, state);
    const QByteArray command = QByteArray::fromHex("a3");
    // A socket still connecting would queue the bytes and send them once
    // connected, ahead of the unlock request; the link must not hand them over.
    if (state == Ev3::Disconnected)
        link->sendCommand(command, true);
    else if (state == Ev3::Connecting)
        sendWhileSocketConnects([&] { link->sendCommand(command, true); });
    else
        onState(link, state, [&] { link->sendCommand(command, true); });
    QVERIFY(connectLink());
    if (state == Ev3::Connecting)
        QVERIFY(sentWhileConnecting);
    link->sendCommand(QByteArray::fromHex("a6"), true);
    QTRY_COMPARE(brick->received(), QByteArray::fromHex("06000000800000a6"));
    QCOMPARE(brick->unlockRequest(), unlockRequestFor("0016535D7E2D"));
}

void TestFraming::sendDirectCommandUnchanged_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::newRow("sensor read request")
        << QByteArray::fromHex("0d002a000004000099 1d 00 00 00 00 01 60");
    QTest::newRow("one byte") << QByteArray::fromHex("ff");
    QTest::newRow("not a frame at all") << QByteArray("hello brick");
}

void TestFraming::sendDirectCommandUnchanged()
{
    QFETCH(QByteArray, frame);
    QVERIFY(connectLink());
    link->sendDirectCommand(frame);
    // The link's own reads may follow it.
    QTRY_VERIFY(brick->received().size() >= frame.size());
    QCOMPARE(brick->received().left(frame.size()), frame);
}

void TestFraming::sendDirectCommandWhileConnecting()
{
    // While the socket connects a frame has nowhere to go: kept, it would
    // reach the brick ahead of the unlock request. The brick sees the unlock
    // request first and alone, and the frame never.
    const QByteArray frame = QByteArray::fromHex("0d002a00000400991d000000000160");
    QCOMPARE(frame.size(), 15);
    sendWhileSocketConnects([&] { link->sendDirectCommand(frame); });
    QVERIFY(connectLink());
    QVERIFY(sentWhileConnecting);
    QTRY_COMPARE(brick->unlockRequest(), unlockRequestFor("0016535D7E2D"));
    const QByteArray marker = QByteArray::fromHex("0500000080000001");
    link->sendDirectCommand(marker);
    // The link's own reads may follow it.
    QTRY_VERIFY(brick->received().size() >= marker.size());
    QCOMPARE(brick->received().left(marker.size()), marker);
}

void TestFraming::frameLeavesWithinTheCall_data()
{
    QTest::addColumn<bool>("direct");
    QTest::newRow("sendCommand") << false;
    QTest::newRow("sendDirectCommand") << true;
}

void TestFraming::frameLeavesWithinTheCall()
{
    QFETCH(bool, direct);
    QVERIFY(connectLink());
    const quint64 before = link->writePosition();
    const QByteArray payload = QByteArray::fromHex("991d000000000160");
    // sendCommand frames carry counter 0 and no variables.
    const QByteArray frame
        = QByteArray::fromHex(direct ? "0d002a00000400" : "0d000000000000") + payload;
    if (direct)
        link->sendDirectCommand(frame);
    else
        link->sendCommand(payload, false);
    QCOMPARE(link->writePosition(), before + quint64(frame.size()));
    QCOMPARE(link->unsentBytes(), qint64(0));
    QVERIFY(link->hasSent(link->writePosition()));
    // The brick gets it while this thread's event loop never runs again.
    QVERIFY(brick->waitForReceived(frame.size()));
    QCOMPARE(brick->received(), frame);
}

void TestFraming::readRightAfterNoReplyCommand()
{
    brick->setAnswerReads(true);
    QVERIFY(connectLink());
    const QByteArray power = QByteArray::fromHex("a4810081018132");
    const QByteArray read = QByteArray::fromHex("0d002a00000400991d000000000160");
    const int powerFrameSize = 7 + power.size();
    QList<qint64> elapsed;
    for (int i = 0; i < 15; ++i) {
        brick->clearReceived();
        link->sendCommand(power, true);
        // On the wire, and unanswered: the brick acknowledges it only after its
        // delayed-ACK time, which Nagle's algorithm would make the read wait for.
        QVERIFY(brick->waitForReceived(powerFrameSize));
        QElapsedTimer clock;
        clock.start();
        link->sendDirectCommand(read);
        QVERIFY(spy->wait(1000));
        elapsed << clock.elapsed();
        QCOMPARE(spy->takeFirst().at(0).value<ushort>(), ushort(42));
    }
    std::sort(elapsed.begin(), elapsed.end());
    // Some 40 ms each behind a delayed acknowledgement; well under a
    // millisecond each on loopback without one.
    QVERIFY2(elapsed.at(elapsed.size() / 2) < 20,
             qPrintable(QStringLiteral("median %1 ms").arg(elapsed.at(elapsed.size() / 2))));
}

void TestFraming::nothingQueuedWhileConnecting()
{
    // Before the socket connects, a frame is not kept for later: nothing is
    // written, nothing waits unsent, and nothing is counted as awaiting a
    // reply.
    const QByteArray frame = QByteArray::fromHex("0d002a00000400991d000000000160");
    quint64 position = 1;
    qint64 unsent = -1;
    bool awaited = true;
    sendWhileSocketConnects([&] {
        link->sendDirectCommand(frame);
        position = link->writePosition();
        unsent = link->unsentBytes();
        awaited = link->awaitsReply(42);
    });
    QVERIFY(connectLink());
    QVERIFY(sentWhileConnecting);
    QCOMPARE(position, quint64(0));
    QCOMPARE(unsent, qint64(0));
    QVERIFY(!awaited);
}

void TestFraming::replyStream_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("expected"); // "id:value ...", before the marker

    QTest::newRow("one reply") << QByteArray::fromHex("07002a00020000803f") << "42:1";
    QTest::newRow("two in one read") << reply(42, 1.0f) + reply(43, -2.5f) << "42:1 43:-2.5";
    QTest::newRow("many in one read") << reply(1, 1) + reply(2, 2) + reply(3, 3) + reply(4, 4)
            + reply(5, 5) << "1:1 2:2 3:3 4:4 5:5";
    QTest::newRow("counter above 32767") << reply(0xFFFF, 0.5f) << "65535:0.5";
    QTest::newRow("failed reply dropped") << reply(7, 99, 0x04) + reply(8, 3) << "8:3";
    QTest::newRow("longer reply: value from bytes 5-8")
        << QByteArray::fromHex("0b0009000200002041aabbccdd") + reply(10, 1) << "9:10 10:1";
    // Too short for a value, though whole replies: nothing to read.
    QTest::newRow("length 6 skipped")
        << QByteArray::fromHex("0600090002000000") + reply(8, 3) << "8:3";
    QTest::newRow("length 3 skipped") << QByteArray::fromHex("0300010002") + reply(8, 3) << "8:3";
}

void TestFraming::replyStream()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, expected);
    // The brick answers the link's own reads, and the test every other one.
    QVERIFY(connectLink());
    QTRY_VERIFY(brick->portsReads() >= 1 && link->unansweredFor() < 0);
    // A request with 8 global bytes for each reply, in the replies' order:
    // its replies may be 11 bytes long.
    QByteArray request = QByteArray::fromHex("0d000000000800991d000000000160");
    for (int at = 0; at + 4 <= bytes.size();
         at += 2 + qFromLittleEndian<quint16>(bytes.constData() + at)) {
        std::memcpy(request.data() + 2, bytes.constData() + at + 2, 2);
        link->sendDirectCommand(request);
    }
    qToLittleEndian<quint16>(999, request.data() + 2);
    link->sendDirectCommand(request);
    // The marker reply tells us when everything before it has been handled.
    brick->sendToClient(bytes + reply(999, 9));
    QTRY_VERIFY(!spy->isEmpty() && spy->last().at(0).value<ushort>() == 999);
    QString all = describe(readings(*spy));
    QCOMPARE(all, (expected.isEmpty() ? QString() : expected + ' ') + "999:9");
    QCOMPARE(link->connectionState(), Ev3::Connected);
}

void TestFraming::streamLost_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("warning"); // what the log says was seen
    QTest::addColumn<QString>("before"); // readings from ahead of the bad header

    QTest::newRow("length 0") << QByteArray::fromHex("0000") << "length 0"
                              << "";
    QTest::newRow("length 1") << QByteArray::fromHex("0100ff") << "length 1"
                              << "";
    QTest::newRow("length 2") << QByteArray::fromHex("0200aaaa") << "length 2"
                              << "";
    // Judged by its header: the link does not wait for 64 KiB that never come.
    QTest::newRow("length 0xFFFF, nothing more") << QByteArray::fromHex("ffff") << "length 65535"
                                                 << "";
    QByteArray huge(2 + 0xFFFF, '\0');
    huge.replace(0, 5, QByteArray::fromHex("ffff2a0002"));
    QTest::newRow("a 65,535-byte reply") << huge << "length 65535"
                                         << "";
    // The longest reply asked for here is the ports read's: 3 + 16 bytes.
    QTest::newRow("longer than asked") << reply(42, 1, 0x02, 13) << "length 20"
                                       << "";
    QTest::newRow("type 0x03") << reply(7, 99, 0x03) << "type 0x03"
                               << "";
    QTest::newRow("type 0x00") << reply(7, 99, 0x00) << "type 0x00"
                               << "";
    QTest::newRow("after a good reply") << reply(41, 1) + reply(7, 99, 0x03) << "type 0x03"
                                        << "41:1";
}

void TestFraming::streamLost()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, warning);
    QFETCH(QString, before);
    QVERIFY(connectIdle());
    if (!before.isEmpty())
        askFor({41});
    askFor({999});
    Recorder recorder(link);
    DebugCapture capture;
    // A good reply after the bad header never reaches anyone: nothing after
    // it can be trusted.
    brick->sendToClient(bytes + reply(999, 9));
    QTRY_COMPARE_WITH_TIMEOUT(link->connectionState(), Ev3::Disconnected, 1000);

    const QString text = QStringLiteral("The EV3's replies could not be read.");
    QCOMPARE(link->error(), text);
    QCOMPARE(recorder.events,
             (QStringList{"error Connected '" + text + "'", "state Disconnected '" + text + "'"}));
    const QStringList lost = capture.warningsMatching("EV3 reply stream lost");
    QCOMPARE(lost.size(), 1);
    QVERIFY2(lost.first().contains(warning), qPrintable(lost.first()));
    QCOMPARE(capture.warningsMatching("EV3 link down"), QStringList{"EV3 link down: " + text});
    QCOMPARE(describe(readings(*spy)), before);
    QTRY_VERIFY(!brick->clientConnected());

    // The next connection starts a clean stream.
    QVERIFY(connectIdle());
    askFor({43});
    brick->sendToClient(reply(43, 2));
    QTRY_COMPARE(describe(readings(*spy)), before.isEmpty() ? "43:2" : before + " 43:2");
}

void TestFraming::replySplitAcrossReads_data()
{
    QTest::addColumn<int>("cut");
    for (int cut = 1; cut < 9; ++cut)
        QTest::newRow(qPrintable(QStringLiteral("after byte %1").arg(cut))) << cut;
}

void TestFraming::replySplitAcrossReads()
{
    QFETCH(int, cut);
    QVERIFY(connectIdle());
    askFor({42, 43});
    const QByteArray second = reply(43, 7.25f);
    // The link reads the whole first write before it reports reply 42, so
    // the head of 43 is in its buffer when the tail is sent.
    brick->sendToClient(reply(42, 1) + second.left(cut));
    QTRY_COMPARE(spy->count(), 1);
    brick->sendToClient(second.mid(cut));
    QTRY_COMPARE(spy->count(), 2);
    QCOMPARE(describe(readings(*spy)), QStringLiteral("42:1 43:7.25"));
}

void TestFraming::failedReplyLogged()
{
    QVERIFY(connectIdle());
    askFor({7, 8});
    DebugCapture capture;
    brick->sendToClient(reply(7, 99, 0x04) + reply(8, 3));
    QTRY_COMPARE(spy->count(), 1);
    QCOMPARE(capture.matching("Direct command failed"),
             QStringList{"Direct command failed, message counter 7"});
}

void TestFraming::bytesBeforeConnected_data()
{
    QTest::addColumn<QByteArray>("early"); // in one segment with the unlock answer
    QTest::addColumn<QByteArray>("later");
    QTest::addColumn<bool>("portsAtOnce"); // the early bytes hold the whole ports reply

    // The link's first request on a new connection is its read of the
    // ports; a brick quick enough answers it in the segment of its unlock
    // answer.
    const QByteArray ports = portsReply({29, 30, 126, 126, 7, 8, 126, 126});
    QTest::newRow("the ports reply whole") << ports << QByteArray() << true;
    QTest::newRow("the head of the ports reply") << ports.left(4) << ports.mid(4) << false;
    QTest::newRow("the ports reply all but its last byte")
        << ports.left(ports.size() - 1) << ports.right(1) << false;
    // The battery is read once the ports are: its reply follows later.
    QTest::newRow("the ports reply, then the battery's") << ports << batteryReply(7.5f, 61) << true;
}

void TestFraming::bytesBeforeConnected()
{
    QFETCH(QByteArray, early);
    QFETCH(QByteArray, later);
    QFETCH(bool, portsAtOnce);
    // Sent in one segment with the unlock answer, so they arrive while the
    // link is still unlocking; they are not lost, come first, and what is
    // whole of them is read at once.
    const QByteArray accept = "Accept:EV340\r\n\r\n";
    QCOMPARE(accept.size(), 16);
    brick->setUnlockAnswer(accept + early);
    brick->setStalled(true); // only the test's bytes come back
    DebugCapture capture;
    QVERIFY(connectLink());
    // Read within the call that connected, once the ports read was out.
    QCOMPARE(link->portType(0), portsAtOnce ? int(Ev3Device::Color) : int(Ev3Device::NotRead));
    QTRY_COMPARE(brick->portsReads(), 1);
    if (!later.isEmpty())
        brick->sendToClient(later);
    QTRY_COMPARE(link->portType(0), int(Ev3Device::Color));
    QCOMPARE(link->portType(1), int(Ev3Device::Ultrasonic));
    QCOMPARE(link->portType(4), int(Ev3Device::LargeMotor));
    QCOMPARE(link->portType(5), int(Ev3Device::MediumMotor));
    QCOMPARE(link->portType(7), int(Ev3Device::None));
    if (later.startsWith(batteryReply(7.5f, 61).left(5))) {
        QTRY_COMPARE(link->batteryPercent(), 61);
        QCOMPARE(link->batteryVoltage(), 7.5f);
    }
    QVERIFY(capture.warningsMatching("EV3 reply stream lost").isEmpty());
    QCOMPARE(link->connectionState(), Ev3::Connected);
    QVERIFY(spy->isEmpty()); // nothing of it was a sensor's
}

void TestFraming::replyOutOfOrder_data()
{
    QTest::addColumn<QList<quint16>>("asked"); // in flight, in this order
    QTest::addColumn<bool>("batched"); // asked as sensors' reads, in one command
    QTest::addColumn<QByteArray>("answers");
    QTest::addColumn<QString>("before"); // readings ahead of the impossible reply
    QTest::addColumn<QString>("why"); // what the log says of it

    using Ids = QList<quint16>;
    QTest::newRow("another waiting request's counter")
        << Ids{41, 42} << false << reply(42, 2) + reply(41, 1) << ""
        << "a reply with message counter 42, where the oldest request waiting has 41";
    QTest::newRow("a counter nobody used")
        << Ids{41, 42} << false << reply(9, 9) + reply(41, 1) << ""
        << "a reply with message counter 9, where the oldest request waiting has 41";
    QTest::newRow("the same counter twice")
        << Ids{41, 42} << false << reply(41, 1) + reply(41, 1) + reply(42, 2) << "41:1"
        << "a reply with message counter 41, where the oldest request waiting has 42";
    QTest::newRow("a reply when no request waits")
        << Ids{41} << false << reply(41, 1) + reply(43, 3) << "41:1"
        << "a reply with message counter 43, where no request waits";
    // A batch carries its first read's counter, and its reply too.
    QTest::newRow("a batch answered with its second read's counter")
        << Ids{41, 42} << true << reply(42, 2, 0x02, 4) << ""
        << "a reply with message counter 42, where the oldest request waiting has 41";
}

void TestFraming::replyOutOfOrder()
{
    QFETCH(QList<quint16>, asked);
    QFETCH(bool, batched);
    QFETCH(QByteArray, answers);
    QFETCH(QString, before);
    QFETCH(QString, why);
    QVERIFY(connectIdle());
    QSignalSpy settled(link, &Ev3::requestSettled);
    if (batched) {
        for (quint16 counter : asked)
            link->queueRead(readRequest(counter));
        // One command for all, on the brick's next turn: its header, then
        // each read's byte code, its value into four global bytes of its own.
        QTRY_COMPARE(brick->received().size(), 7 + 8 * asked.size());
        QCOMPARE(brick->received().mid(5, 2), QByteArray::fromHex("0800"));
    } else {
        askFor(asked);
    }
    for (quint16 counter : asked)
        QVERIFY(link->awaitsReply(counter));

    Recorder recorder(link);
    DebugCapture capture;
    // A good reply after the impossible one never reaches anyone: the
    // stream cannot be placed from there on.
    brick->sendToClient(answers);
    QTRY_COMPARE(link->connectionState(), Ev3::Disconnected);

    const QString text = QStringLiteral("The EV3's replies could not be read.");
    QCOMPARE(capture.warningsMatching("EV3 reply stream lost"),
             QStringList{"EV3 reply stream lost: " + why});
    QCOMPARE(capture.warningsMatching("EV3 link down"), QStringList{"EV3 link down: " + text});
    QCOMPARE(recorder.events,
             (QStringList{"error Connected '" + text + "'", "state Disconnected '" + text + "'"}));
    QCOMPARE(describe(readings(*spy)), before);
    QCOMPARE(settled.count(), before.isEmpty() ? 0 : 1);
    for (quint16 counter : asked)
        QVERIFY(!link->awaitsReply(counter));
    QTRY_VERIFY(!brick->clientConnected());

    // Connected again, the link reads as before.
    QVERIFY(connectIdle());
    QVERIFY(link->error().isEmpty());
    askFor({44});
    brick->sendToClient(reply(44, 4));
    QTRY_COMPARE(describe(readings(*spy)), before.isEmpty() ? "44:4" : before + " 44:4");
    QCOMPARE(link->connectionState(), Ev3::Connected);
}

void TestFraming::bufferClearedOnReconnect()
{
    QVERIFY(connectIdle());
    askFor({41, 42});
    // Reply 41 shows that the head of 42 that came with it has been read.
    brick->sendToClient(reply(41, 1) + reply(42, 1).left(5));
    QTRY_COMPARE(spy->count(), 1);
    brick->abortClient();
    QVERIFY(waitForState(*link, Ev3::Disconnected));
    spy->clear();

    QVERIFY(connectIdle());
    askFor({43});
    brick->sendToClient(reply(43, 2));
    QTRY_COMPARE(spy->count(), 1);
    QCOMPARE(describe(readings(*spy)), QStringLiteral("43:2"));
}

void TestFraming::readResponse()
{
    QVERIFY(link->readResponse().isNull()); // not connected: at once, nothing
    QVERIFY(connectIdle());
    // 42 is read here, past the link's reply handler: only 43 is asked of it.
    askFor({43});
    brick->sendToClient(reply(42, 1));
    QByteArray bytes = link->readResponse();
    while (bytes.size() < 9) {
        const QByteArray more = link->readResponse();
        QVERIFY(!more.isEmpty());
        bytes += more;
    }
    QCOMPARE(bytes, reply(42, 1));
    QVERIFY(spy->isEmpty()); // the reply handler never saw them
    // and the stream goes on afterwards
    brick->sendToClient(reply(43, 2));
    QTRY_COMPARE(spy->count(), 1);
}

void TestFraming::requestsSettle_data()
{
    QTest::addColumn<QList<quint16>>("sent");
    QTest::addColumn<QByteArray>("answers");
    QTest::addColumn<QString>("expected"); // readyRead, in order
    QTest::addColumn<QList<quint16>>("settled"); // requestSettled, in order
    QTest::addColumn<QList<quint16>>("stillAwaiting");
    QTest::addColumn<QList<quint16>>("notAwaiting");

    using Ids = QList<quint16>;
    QTest::newRow("reply") << Ids{42} << reply(42, 1.5f) << "42:1.5" << Ids{42} << Ids{} << Ids{42};
    QTest::newRow("failed reply settles without a reading")
        << Ids{42} << reply(42, 1.5f, 0x04) << "" << Ids{42} << Ids{} << Ids{42};
    QTest::newRow("two of one counter, both answered")
        << Ids{42, 42} << reply(42, 1) + reply(42, 2, 0x04) << "42:1" << Ids{42, 42} << Ids{}
        << Ids{42};
}

void TestFraming::requestsSettle()
{
    QFETCH(QList<quint16>, sent);
    QFETCH(QByteArray, answers);
    QFETCH(QString, expected);
    QFETCH(QList<quint16>, settled);
    QFETCH(QList<quint16>, stillAwaiting);
    QFETCH(QList<quint16>, notAwaiting);
    QVERIFY(connectIdle());
    QSignalSpy settledSpy(link, &Ev3::requestSettled);
    QVERIFY(!link->awaitsReply(sent.first()));
    for (quint16 counter : sent)
        link->sendDirectCommand(readRequest(counter));
    for (quint16 counter : sent)
        QVERIFY(link->awaitsReply(counter));
    // A frame that wants no reply waits for none.
    QByteArray noReply = readRequest(77);
    noReply[4] = char(0x80);
    link->sendDirectCommand(noReply);
    QVERIFY(!link->awaitsReply(77));
    QVERIFY(brick->waitForReceived(15 * sent.size() + 15));

    // The marker request shows when everything before it has been handled.
    link->sendDirectCommand(readRequest(999));
    brick->sendToClient(answers + reply(999, 9));
    QTRY_VERIFY(!settledSpy.isEmpty() && settledSpy.last().at(0).value<ushort>() == 999);
    QCOMPARE(describe(readings(*spy)), (expected.isEmpty() ? QString() : expected + ' ') + "999:9");
    QList<quint16> settledIds;
    for (const QList<QVariant> &args : settledSpy)
        settledIds << args.at(0).value<ushort>();
    QCOMPARE(settledIds, settled + QList<quint16>{999});
    for (quint16 counter : stillAwaiting)
        QVERIFY2(link->awaitsReply(counter), qPrintable(QString::number(counter)));
    for (quint16 counter : notAwaiting)
        QVERIFY2(!link->awaitsReply(counter), qPrintable(QString::number(counter)));
    QVERIFY(!link->awaitsReply(999));
    QVERIFY(link->roundTrip() >= 0);
}

void TestFraming::requestsForgottenWithTheConnection()
{
    brick->setStalled(true);
    QVERIFY(connectLink());
    link->sendDirectCommand(readRequest(42));
    QVERIFY(link->awaitsReply(42));
    brick->abortClient();
    QVERIFY(waitForState(*link, Ev3::Disconnected));
    QVERIFY(!link->awaitsReply(42));

    // A late answer on the next connection was asked by nobody: the stream
    // is dropped, and it reaches no one.
    brick->setStalled(false);
    QVERIFY(connectIdle());
    QSignalSpy settledSpy(link, &Ev3::requestSettled);
    DebugCapture capture;
    brick->sendToClient(reply(42, 1));
    QTRY_COMPARE(link->connectionState(), Ev3::Disconnected);
    QCOMPARE(capture.warningsMatching("EV3 reply stream lost"),
             QStringList{"EV3 reply stream lost: a reply with message counter 42, where no "
                         "request waits"});
    QVERIFY(spy->isEmpty());
    QVERIFY(settledSpy.isEmpty());
}

QTEST_GUILESS_MAIN(TestFraming)
#include "tst_link_framing.moc"
