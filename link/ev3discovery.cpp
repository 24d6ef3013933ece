#include "ev3discovery.h"

#include <QDebug>
#include <QTimer>
#include <QUdpSocket>

namespace {
// The beacon starts with "Serial-Number: "; the twelve characters after it are
// the brick's serial number.
constexpr int SerialOffset = 15;
constexpr int SerialLength = 12;

// A brick's beacon: "Serial-Number: <serial>\r\nPort: 5555\r\nName: <name>\r\n
// Protocol: EV3\r\n". Only a datagram that starts with the serial's line and
// carries the protocol line is one; any other datagram on the port is not an
// invitation to connect to its sender.
const QByteArray beaconStart = QByteArrayLiteral("Serial-Number: ");
const QByteArray protocolLine = QByteArrayLiteral("Protocol: EV3");

// The serial: the twelve bytes after "Serial-Number: ", cut at a NUL or at the
// end of its line.
QByteArray serialField(const QByteArray &datagram)
{
    QByteArray serial = datagram.mid(SerialOffset, SerialLength);
    for (const char end : {'\0', '\r', '\n'}) {
        const int at = serial.indexOf(end);
        if (at >= 0)
            serial.truncate(at);
    }
    return serial;
}

bool isBeacon(const QByteArray &datagram)
{
    if (!datagram.startsWith(beaconStart) || serialField(datagram).isEmpty())
        return false;
    for (const QByteArray &line : datagram.split('\n')) {
        if (line.trimmed() == protocolLine)
            return true;
    }
    return false;
}
} // namespace

Ev3Discovery::Ev3Discovery(QObject *parent)
    : QObject(parent)
    , m_socket(new QUdpSocket(this))
    , m_silenceHint(new QTimer(this))
{
    connect(m_socket, &QUdpSocket::readyRead, this, &Ev3Discovery::readDatagrams);
    m_silenceHint->setSingleShot(true);
    // A coarse timer may fire up to 5 % early; the hint says 15 s.
    m_silenceHint->setTimerType(Qt::PreciseTimer);
    m_silenceHint->setInterval(SilenceHintDelay);
    connect(m_silenceHint, &QTimer::timeout, this, [] {
        qWarning("No EV3 beacon heard for 15 s: is the brick's WiFi on, is it in this subnet, "
                 "and does the firewall let UDP port 3015 through?");
    });
}

bool Ev3Discovery::start()
{
    qInfo("Searching for an EV3 on UDP port %d", int(Port));
    // A socket left bound by a search that never ended still listens; binding
    // it again would fail.
    if (!isListening() && !m_socket->bind(QHostAddress::Any, Port)) {
        m_socket->close();
        m_silenceHint->stop();
        return false;
    }
    m_silenceHint->start();
    return true;
}

void Ev3Discovery::stop()
{
    m_socket->close();
    m_silenceHint->stop();
}

bool Ev3Discovery::isListening() const
{
    return m_socket->state() == QAbstractSocket::BoundState;
}

QAbstractSocket::SocketError Ev3Discovery::error() const
{
    return m_socket->error();
}

QString Ev3Discovery::errorString() const
{
    return m_socket->errorString();
}

void Ev3Discovery::readDatagrams()
{
    bool beaconSeen = false;
    QHostAddress brick;
    quint16 brickPort = 0;
    QString serialNumber;
    while (m_socket->hasPendingDatagrams()) {
        QByteArray datagram(int(qMax<qint64>(m_socket->pendingDatagramSize(), 0)),
                            Qt::Uninitialized);
        QHostAddress from;
        quint16 fromPort = 0;
        m_socket->readDatagram(datagram.data(), datagram.size(), &from, &fromPort);
        // The socket listens on both protocols, so an IPv4 brick shows up as a
        // mapped IPv6 address; use (and print) its plain IPv4 form.
        bool isIPv4 = false;
        const quint32 ipv4 = from.toIPv4Address(&isIPv4);
        if (isIPv4)
            from = QHostAddress(ipv4);
        if (!isBeacon(datagram)) {
            qDebug() << "Ignoring a datagram that is no EV3 beacon from" << from.toString()
                     << "on port" << fromPort;
            continue;
        }
        beaconSeen = true;
        brick = from;
        brickPort = fromPort;
        qDebug() << "Broadcast from" << brick.toString() << "on port" << brickPort;
        serialNumber = QString::fromUtf8(serialField(datagram));
    }
    // Nothing but strays (or nothing at all): keep listening.
    if (!beaconSeen)
        return;

    m_socket->writeDatagram(QByteArray("1"), brick, brickPort);
    stop();
    Q_EMIT brickFound(brick, serialNumber);
}
