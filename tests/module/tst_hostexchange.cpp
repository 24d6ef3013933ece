// The EV3 module against a host on its fixed port, byte for byte as the host
// protocol's document shows the exchange.

#include "ev3legomodule.h"
#include "testbytes.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

namespace { } // namespace

// Plays the host: the test listens, the module connects to it, and both run on one thread, so each
// wait has to run the event loop.
class tst_HostExchange : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void workedExchange();

private:
    // Reads one whole packet (length field included) from the module.
    QByteArray nextPacket();
    QByteArray nextPacketOfType(quint8 type);

    // Owned by the server inside workedExchange(), so it is valid only during that test.
    QTcpSocket *m_peer = nullptr;
    // Bytes read but not yet returned. One read may bring several packets or part of one; the rest
    // waits here for the next call.
    QByteArray m_buffer;
};

// Returns an empty array if no whole packet comes within 5 s.
QByteArray tst_HostExchange::nextPacket()
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 5000) {
        if (m_buffer.size() >= 4) {
            // The length leaves out its own four bytes: 0d 00 00 00 means 13 more, 17 in all.
            const quint32 length = qFromLittleEndian<quint32>(m_buffer.constData());
            if (m_buffer.size() >= int(4 + length)) {
                const QByteArray packet = m_buffer.left(int(4 + length));
                m_buffer.remove(0, int(4 + length));
                return packet;
            }
        }
        // The module runs on this thread too: the event loop runs until the
        // next bytes come.
        if (m_peer->bytesAvailable() == 0) {
            QSignalSpy readyRead(m_peer, &QIODevice::readyRead);
            readyRead.wait(int(qMax<qint64>(1, 5000 - timer.elapsed())));
        }
        m_buffer.append(m_peer->readAll());
    }
    return QByteArray();
}

// Packets of other types on the way are dropped. The 5 s limit starts anew with each packet.
QByteArray tst_HostExchange::nextPacketOfType(quint8 type)
{
    for (QByteArray packet = nextPacket(); !packet.isEmpty(); packet = nextPacket()) {
        if (quint8(packet.at(4)) == type)
            return packet;
    }
    return QByteArray();
}

void tst_HostExchange::workedExchange()
{
    QTcpServer host;
    // The port is fixed, so it must be free on this machine.
    QVERIFY(host.listen(QHostAddress::LocalHost, 8080));
    Ev3LegoModule module;
    module.tryConnect();
    QTRY_VERIFY(host.hasPendingConnections());
    m_peer = host.nextPendingConnection();
    QTRY_COMPARE(module.hostState(), ModuleBaseAppVRK::HostConnected);
    QCOMPARE(nextPacket().mid(4, 3), hex("01 02 00")); // Hello, version 2
    // The module's own objects: component 0, class 0.
    QCOMPARE(nextPacket().mid(4, 7), hex("02  00 00  00 00 00 00"));

    m_peer->write(hex("0d 00 00 00  10  01 00 00 00  b2 6b 00 ce  6c 65 66 74"));
    // The reply repeats the request's 01 00 00 00; later requests count up, and their replies
    // match likewise.
    QCOMPARE(nextPacket(), hex("0b 00 00 00  81  01 00 00 00  01 00  b2 6b 00 ce"));
    const QByteArray listing = nextPacket();
    QCOMPARE(listing.mid(4, 9), hex("02  01 00  b2 6b 00 ce  0a 00"));

    m_peer->write(hex("17 00 00 00  12  02 00 00 00  01 00  00 00 00 00"
                      "  07 69 6e 56 61 6c 75 65  00 00 48 42"));
    // Other packets may come before the answer, so it is picked by type.
    QCOMPARE(nextPacketOfType(0x80), hex("05 00 00 00  80  02 00 00 00"));

    m_peer->write(hex("11 00 00 00  13  03 00 00 00  01 00  00 00 00 00  05 70 6f 72 74 41"));
    QCOMPARE(nextPacketOfType(0x82),
             hex("13 00 00 00  82  03 00 00 00  01 00  00 00 00 00  01  05 70 6f 72 74 41  01"));

    // Must be set before the write that causes the warning; the test also fails if the warning
    // never comes.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("unknown component 9")));
    m_peer->write(hex("07 00 00 00  11  04 00 00 00  09 00"));
    QCOMPARE(nextPacketOfType(0xff),
             hex("1b 00 00 00  ff  04 00 00 00  04 00  55 6e 6b 6e 6f 77 6e 20 63 6f 6d 70 6f 6e"
                 " 65 6e 74 20 39 2e"));
}

QTEST_MAIN(tst_HostExchange)
#include "tst_hostexchange.moc"
