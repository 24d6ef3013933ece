#include "fakebrick.h"

#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QUdpSocket>

// The brick stand-in itself, driven by plain sockets: the link's tests lean on it.
class TestFakeBrick : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void beaconAndAnswer();
    // Qt Test runs a slot ending in _data first, then the slot it is named after once per row.
    void unlockThenCommands_data();
    void unlockThenCommands();
    void refusedConnection();
    void batteryReadAnswered_data();
    void batteryReadAnswered();
};

namespace {
// A plain client, unlocked.
bool unlocked(QTcpSocket &tcp)
{
    tcp.connectToHost(QHostAddress::LocalHost, FakeBrick::TcpPort);
    if (!tcp.waitForConnected(5000))
        return false;
    // A brick in refusing mode answers with Reject, so the result is false there as well as on a
    // timeout.
    tcp.write("GET /target?sn=1 VMTP1.0\nProtocol: EV3");
    if (!tcp.waitForReadyRead(5000))
        return false;
    return tcp.readAll().startsWith("Accept");
}
} // namespace

void TestFakeBrick::beaconAndAnswer()
{
    FakeBrick brick;
    QVERIFY(brick.start());
    QUdpSocket udp;
    // Bound before the beacon goes out, as a datagram sent to a port nobody listens on is lost.
    QVERIFY(udp.bind(QHostAddress::Any, FakeBrick::DiscoveryPort));
    brick.setSerial("ABCDEF012345");
    brick.sendBeacon();
    QTRY_VERIFY(udp.hasPendingDatagrams());
    QByteArray datagram(int(udp.pendingDatagramSize()), 0);
    QHostAddress sender;
    quint16 port = 0;
    udp.readDatagram(datagram.data(), datagram.size(), &sender, &port);
    QCOMPARE(datagram, FakeBrick::beaconText("ABCDEF012345"));
    QCOMPARE(port, brick.beaconPort());

    // The reply goes to the port the beacon came from, which is how it reaches the brick's own
    // socket.
    udp.writeDatagram("1", sender, port);
    QTRY_COMPARE(brick.answers().size(), 1);
    QCOMPARE(brick.answers().first().data, QByteArray("1"));
    QCOMPARE(brick.answers().first().senderPort, FakeBrick::DiscoveryPort);
    QCOMPARE(brick.answers().first().localPort, brick.beaconPort());

    // Only the source port differs this time, so the buffer sized for the first beacon is reused
    // and just the port is compared.
    brick.sendBeacon(5555);
    QTRY_VERIFY(udp.hasPendingDatagrams());
    udp.readDatagram(datagram.data(), datagram.size(), &sender, &port);
    QCOMPARE(port, quint16(5555));
}

void TestFakeBrick::unlockThenCommands_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QByteArray>("answer");
    QTest::newRow("accept") << int(FakeBrick::Accept) << QByteArray("Accept:EV340\r\n\r\n");
    QTest::newRow("refuse") << int(FakeBrick::Refuse) << QByteArray("Reject\r\n\r\n");
}

void TestFakeBrick::unlockThenCommands()
{
    QFETCH(int, mode);
    QFETCH(QByteArray, answer);
    FakeBrick brick;
    brick.setUnlockMode(FakeBrick::UnlockMode(mode));
    QVERIFY(brick.start());
    QTcpSocket tcp;
    tcp.connectToHost(QHostAddress::LocalHost, FakeBrick::TcpPort);
    QVERIFY(tcp.waitForConnected(5000));
    tcp.write("GET /target?sn=1 VMTP1.0\nProtocol: EV3");
    QVERIFY(tcp.waitForReadyRead(5000));
    QCOMPARE(tcp.readAll(), answer);
    QCOMPARE(brick.unlockRequest(), QByteArray("GET /target?sn=1 VMTP1.0\nProtocol: EV3"));
    QVERIFY(brick.clientConnected());
    QCOMPARE(brick.connectionCount(), 1);

    // Runs for the refuse row too: after a Reject the connection stays open and bytes are still
    // recorded. The literal holds no zero byte, which would end this write early.
    tcp.write("\x01\x02\x03");
    QTRY_COMPARE(brick.received(), QByteArray("\x01\x02\x03"));
    brick.clearReceived();
    QCOMPARE(brick.received(), QByteArray());

    brick.sendToClient("xyz");
    QVERIFY(tcp.waitForReadyRead(5000));
    QCOMPARE(tcp.readAll(), QByteArray("xyz"));

    // The spy has to exist before the close, or the signal could go unseen.
    QSignalSpy closed(&tcp, &QTcpSocket::disconnected);
    brick.closeClient();
    QVERIFY(closed.wait(5000));
    QTRY_VERIFY(!brick.clientConnected());
}

void TestFakeBrick::refusedConnection()
{
    FakeBrick brick;
    QVERIFY(brick.start());
    brick.setRefuseConnections(true);
    QTcpSocket tcp;
    tcp.connectToHost(QHostAddress::LocalHost, FakeBrick::TcpPort);
    QVERIFY(!tcp.waitForConnected(5000));
    QCOMPARE(tcp.error(), QAbstractSocket::ConnectionRefusedError);
    brick.setRefuseConnections(false);
    tcp.connectToHost(QHostAddress::LocalHost, FakeBrick::TcpPort);
    QVERIFY(tcp.waitForConnected(5000));
    // The system can complete the client's connect before the brick has taken the connection,
    // hence the polling.
    QTRY_VERIFY(brick.clientConnected());
    brick.abortClient();
    QTRY_VERIFY(!brick.clientConnected());
}

void TestFakeBrick::batteryReadAnswered_data()
{
    QTest::addColumn<bool>("stalled");
    QTest::addColumn<int>("cut"); // where the battery read is split, 0: whole
    QTest::newRow("answered") << false << 0;
    QTest::newRow("answered, read in two pieces") << false << 6;
    QTest::newRow("stalled") << true << 0;
}

void TestFakeBrick::batteryReadAnswered()
{
    QFETCH(bool, stalled);
    QFETCH(int, cut);
    FakeBrick brick;
    QVERIFY(brick.start());
    brick.setBattery(7.5f, 64);
    brick.setStalled(stalled);
    brick.setAnswerReads(true);
    QTcpSocket tcp;
    QVERIFY(unlocked(tcp));
    // Turns off the delay that merges small writes, so the pieces of a split read go out promptly.
    tcp.setSocketOption(QAbstractSocket::LowDelayOption, 1);

    // The battery read between two commands: counted, answered, and not among
    // the commands received.
    const QByteArray read = FakeBrick::batteryRead();
    // The first two bytes give the length after them, low byte first: 9 for these 11 bytes, 13 for
    // the 15 of the sensor command.
    const QByteArray motor = QByteArray::fromHex("09000000800000a6000f81");
    const QByteArray sensor = QByteArray::fromHex("0d002a00000400991d000000000160");
    if (cut) {
        tcp.write(motor + read.left(cut));
        QVERIFY(tcp.waitForBytesWritten(5000));
        // Holds the rest back until the first piece has arrived: 11 + 6 = 17 bytes for the split
        // row. Otherwise both pieces could arrive together and the split would go untested.
        QVERIFY(brick.waitForReceived(motor.size() + cut));
        tcp.write(read.mid(cut) + sensor);
    } else {
        tcp.write(motor + read + sensor);
    }
    QTRY_COMPARE(brick.batteryReads(), 1);
    QTRY_COMPARE(brick.received(), motor + sensor);
    // Answers that came while the test waited are in the socket already.
    QByteArray answers = tcp.readAll();
    if (stalled) {
        // A stalled brick still counts the read and records the commands, but sends nothing, not
        // even the sensor's answer.
        QVERIFY(answers.isEmpty());
        QVERIFY(!tcp.waitForReadyRead(300));
        return;
    }
    // 19 is 10 bytes for the battery answer plus 9 for the sensor's; the motor command gets none.
    // On a timeout the loop ends and the comparison shows what did arrive.
    while (answers.size() < 19 && tcp.waitForReadyRead(5000))
        answers += tcp.readAll();
    // The battery answer ends in 7.5 as a little-endian float, 0000f040, then 64 as 40. The second
    // answer repeats the 2a00 of the sensor command. fromHex skips the space.
    QCOMPARE(answers.toHex(' '),
             QByteArray::fromHex("08000000020000f04040 07002a000200 00803f").toHex(' '));
}

QTEST_GUILESS_MAIN(TestFakeBrick)
#include "tst_link_fakebrick.moc"
