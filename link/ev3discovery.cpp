#include "ev3discovery.h"

#include <QDebug>
#include <QRegularExpression>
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

// The text of the "Name: " line, cut at a NUL; empty without one.
QString nameField(const QByteArray &datagram)
{
    static const QByteArray nameStart = QByteArrayLiteral("Name: ");
    for (QByteArray line : datagram.split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (!line.startsWith(nameStart))
            continue;
        line.remove(0, nameStart.size());
        const int nul = line.indexOf('\0');
        if (nul >= 0)
            line.truncate(nul);
        return QString::fromUtf8(line);
    }
    return QString();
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
    m_clock.start();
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
    // A socket still bound from the last search (it goes on hearing beacons)
    // listens already; binding it again would fail. The port is shared with
    // every other module on the machine, so that each hears every broadcast;
    // a program that holds it without sharing still makes the bind fail.
    if (!isListening()
        && !m_socket->bind(QHostAddress::Any, Port,
                           QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint)) {
        m_socket->close();
        m_silenceHint->stop();
        m_searching = false;
        return false;
    }
    m_searching = true;
    m_silenceHint->start();
    return true;
}

void Ev3Discovery::stop()
{
    m_searching = false;
    m_socket->close();
    m_silenceHint->stop();
}

bool Ev3Discovery::isListening() const
{
    return m_socket->state() == QAbstractSocket::BoundState;
}

void Ev3Discovery::setWanted(const QString &wanted)
{
    if (wanted == m_wanted)
        return;
    m_wanted = wanted;
    m_ignoredSaid.clear();
}

bool Ev3Discovery::matches(const Brick &brick, const QString &wanted)
{
    if (wanted.isEmpty() || brick.name == wanted)
        return true;
    const QString trimmed = wanted.trimmed();
    if (trimmed.isEmpty())
        return false;
    if (brick.serial.compare(trimmed, Qt::CaseInsensitive) == 0)
        return true;
    // Only a full dotted quad names an address; QHostAddress would also take
    // short forms such as "10.1", which read as something else to a person.
    static const QRegularExpression dottedQuad(
        QStringLiteral("^[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}$"));
    if (!dottedQuad.match(trimmed).hasMatch())
        return false;
    const QHostAddress address(trimmed);
    return address.protocol() == QAbstractSocket::IPv4Protocol && address == brick.address;
}

QAbstractSocket::SocketError Ev3Discovery::error() const
{
    return m_socket->error();
}

QString Ev3Discovery::errorString() const
{
    return m_socket->errorString();
}

bool Ev3Discovery::note(const Brick &brick)
{
    const qint64 now = brick.heardAt;
    for (int i = m_heard.size() - 1; i >= 0; --i) {
        const Brick &known = m_heard.at(i);
        if (known.serial.compare(brick.serial, Qt::CaseInsensitive) == 0
            || now - known.heardAt > ForgetAfter)
            m_heard.removeAt(i);
    }
    if (m_heard.size() >= MaxHeard)
        m_heard.removeFirst();
    m_heard.append(brick);

    if (matches(brick, m_wanted))
        return true;
    if (m_searching) {
        const QString key = brick.serial.toUpper();
        if (!m_ignoredSaid.contains(key)) {
            if (m_ignoredSaid.size() >= MaxHeard)
                m_ignoredSaid.removeFirst();
            m_ignoredSaid.append(key);
            qInfo() << "Ignoring the EV3" << brick.name << "with serial" << brick.serial << "at"
                    << brick.address.toString() << "- this module looks for" << m_wanted;
        }
    }
    return false;
}

void Ev3Discovery::readDatagrams()
{
    bool heard = false;
    bool taken = false;
    Brick brick;
    quint16 brickPort = 0;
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
            if (m_searching)
                qDebug() << "Ignoring a datagram that is no EV3 beacon from" << from.toString()
                         << "on port" << fromPort;
            continue;
        }
        heard = true;
        Brick beacon;
        beacon.name = nameField(datagram);
        beacon.serial = QString::fromUtf8(serialField(datagram));
        beacon.address = from;
        beacon.heardAt = m_clock.elapsed();
        if (m_searching)
            qDebug() << "Broadcast from" << from.toString() << "on port" << fromPort;
        if (note(beacon) && m_searching) {
            taken = true;
            brick = beacon;
            brickPort = fromPort;
        }
    }
    if (heard)
        Q_EMIT bricksHeard();
    // Nothing but strays, other bricks, or no search: keep listening.
    if (!taken || !m_searching)
        return;

    m_socket->writeDatagram(QByteArray("1"), brick.address, brickPort);
    m_searching = false;
    m_silenceHint->stop();
    m_found = brick;
    Q_EMIT brickFound(brick.address, brick.serial);
}
