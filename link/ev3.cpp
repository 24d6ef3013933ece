#include "ev3.h"

#include <QDebug>
#include <QHostAddress>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QtEndian>
#include <QtNumeric>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/types.h>

namespace {
// The beacon starts with "Serial-Number: "; the twelve characters after it are
// the brick's serial number.
constexpr int SerialOffset = 15;
constexpr int SerialLength = 12;
// The frame's length is one byte wide in our header: 250 payload bytes + 5.
constexpr int MaxPayload = 250;
constexpr int CommandHeaderSize = 7;
constexpr char DirectCommandNoReply = char(0x80);
constexpr char DirectCommandReply = 0x00;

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

// The fixed sentence for a socket error; null for the errors that have none
// (proxy and TLS errors).
QString socketErrorText(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::UnknownSocketError:
        return QStringLiteral("Unknown error.");
    case QAbstractSocket::ConnectionRefusedError:
        return QStringLiteral("Connection refused.");
    case QAbstractSocket::RemoteHostClosedError:
        return QStringLiteral("Ev3 closed the connection.");
    case QAbstractSocket::HostNotFoundError:
        return QStringLiteral("Host not found.");
    case QAbstractSocket::SocketAccessError:
        return QStringLiteral("Socket access error.");
    case QAbstractSocket::SocketResourceError:
        return QStringLiteral("Socket resource error.");
    case QAbstractSocket::SocketTimeoutError:
        return QStringLiteral("Socket operation timed out.");
    case QAbstractSocket::DatagramTooLargeError:
        return QStringLiteral("Datagram too large.");
    case QAbstractSocket::NetworkError:
        return QStringLiteral("Network error.");
    case QAbstractSocket::AddressInUseError:
        return QStringLiteral("Address already in use.");
    case QAbstractSocket::SocketAddressNotAvailableError:
        return QStringLiteral("Address not available.");
    case QAbstractSocket::UnsupportedSocketOperationError:
        return QStringLiteral("Unsupported socket operation.");
    case QAbstractSocket::UnfinishedSocketOperationError:
        return QStringLiteral("Unfinished socket operation.");
    case QAbstractSocket::OperationError:
        return QStringLiteral("Operation error.");
    case QAbstractSocket::TemporaryError:
        return QStringLiteral("Temporary error.");
    default:
        return QString();
    }
}
} // namespace

Ev3::Ev3()
    : QObject(nullptr)
{
    m_clock.start();
    udpSocket = new QUdpSocket;
    connect(udpSocket, &QUdpSocket::readyRead, this, &Ev3::processBroadcastDatagram);

    tcpSocket = new QTcpSocket;
    connect(tcpSocket, &QTcpSocket::stateChanged, this, &Ev3::updateState);
    connect(tcpSocket, &QTcpSocket::readyRead, this, &Ev3::handleReplies, Qt::DirectConnection);
    connect(tcpSocket, &QTcpSocket::errorOccurred, this, &Ev3::updateError);
}

Ev3::~Ev3()
{
    disconnect();
    // The sockets outlive us until the event loop deletes them; nothing they
    // report from now on may reach this object.
    tcpSocket->QObject::disconnect(this);
    udpSocket->QObject::disconnect(this);
    tcpSocket->deleteLater();
    udpSocket->deleteLater();
}

void Ev3::searchAndConnect()
{
    if (m_state > Disconnected)
        return;
    setState(Searching);
    serialNumber = QString();
    // A socket left bound (the TCP socket reported a drop during a search)
    // still listens; binding it again would fail.
    if (udpSocket->state() == QAbstractSocket::BoundState)
        return;
    if (udpSocket->bind(QHostAddress::Any, DiscoveryPort))
        return;
    // Nobody would ever hear a beacon: say why, and fall back below Searching
    // so that the module's retry tries again until the port is free.
    const QString text = socketErrorText(udpSocket->error());
    if (!text.isNull()) {
        m_error = text;
        Q_EMIT errorChanged();
    }
    qWarning() << "Ev3: cannot listen for beacons on UDP port" << DiscoveryPort << "-"
               << udpSocket->errorString();
    udpSocket->close();
    setState(Disconnected);
}

void Ev3::disconnect()
{
    serialNumber = QString();
    switch (m_state) {
    case Searching:
        udpSocket->close();
        setState(Disconnected);
        break;
    case Connected:
        // The socket's closing and unconnected states carry us on from here.
        tcpSocket->disconnectFromHost();
        break;
    default:
        break;
    }
}

void Ev3::processBroadcastDatagram()
{
    bool beaconSeen = false;
    QHostAddress sender;
    quint16 senderPort = 65535;
    while (udpSocket->hasPendingDatagrams()) {
        QByteArray datagram(int(qMax<qint64>(udpSocket->pendingDatagramSize(), 0)),
                            Qt::Uninitialized);
        QHostAddress from;
        quint16 fromPort = 0;
        udpSocket->readDatagram(datagram.data(), datagram.size(), &from, &fromPort);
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
        if (!beaconSeen)
            clearError();
        beaconSeen = true;
        sender = from;
        senderPort = fromPort;
        qDebug() << "Broadcast from" << sender.toString() << "on port" << senderPort;
        serialNumber = QString::fromUtf8(serialField(datagram));
    }
    // Nothing but strays (or nothing at all): keep listening.
    if (!beaconSeen)
        return;

    udpSocket->writeDatagram(QByteArray("1"), sender, senderPort);
    udpSocket->close();
    if (m_srtt >= 0) {
        m_srtt = -1; // a new connection has a round trip of its own
        Q_EMIT healthChanged();
    }
    setState(Connecting);
    qDebug() << "Connecting to" << sender.toString() << "(SN=" << serialNumber << ") on port 5555";
    tcpSocket->connectToHost(sender, BrickPort, QIODevice::ReadWrite);
}

bool Ev3::unlockEv3()
{
    qDebug() << "Sending unlock message";
    const QByteArray request
        = QStringLiteral("GET /target?sn=%1 VMTP1.0\nProtocol: EV3").arg(serialNumber).toLatin1();
    tcpSocket->write(request);

    // The state is still Connecting here, so the reply handler leaves the
    // answer in the socket for us.
    if (tcpSocket->bytesAvailable() > 0 || tcpSocket->waitForReadyRead(UnlockTimeout)) {
        const QByteArray answer = tcpSocket->read(16);
        if (answer.startsWith("Accept")) {
            qDebug() << "Connection confirmed";
            return true;
        }
    }
    qDebug() << "Unlock failed";
    return false;
}

void Ev3::setState(ConnectionState state)
{
    if (state == m_state)
        return;
    if (state != Connected) {
        changeState(state);
        return;
    }

    // The handshake blocks inside the socket's connected notification and may
    // see the socket report again (a drop during the wait); never nest it.
    if (m_unlocking)
        return;
    m_unlocking = true;
    const bool unlocked = unlockEv3();
    m_unlocking = false;

    if (unlocked) {
        changeState(Connected);
        return;
    }
    // A drop during the wait has already made us Disconnected; then this is a no-op.
    changeState(Disconnected);
    m_error = QStringLiteral("Could not unlock EV3.");
    Q_EMIT errorChanged();
    // Leave no half-open connection behind: the next search must start from a
    // clean socket rather than ask a connected one to connect again. The abort
    // reports UnconnectedState, which maps to the Disconnected we already hold.
    tcpSocket->abort();
}

void Ev3::changeState(ConnectionState state)
{
    if (state == m_state)
        return;
    if (m_state == Connected) {
        // A new connection starts a new stream; nothing asked on this one
        // will ever be answered.
        m_replies.clear();
        forgetRequests();
    }
    m_state = state;
    Q_EMIT connectionStateChanged();
}

void Ev3::clearError()
{
    if (m_error.isEmpty())
        return;
    m_error = QString();
    Q_EMIT errorChanged();
}

void Ev3::updateState(QAbstractSocket::SocketState state)
{
    switch (state) {
    case QAbstractSocket::UnconnectedState:
        setState(Disconnected);
        break;
    case QAbstractSocket::HostLookupState:
    case QAbstractSocket::ConnectingState:
        setState(Connecting);
        break;
    case QAbstractSocket::ConnectedState:
    case QAbstractSocket::BoundState:
        // A command that wants no reply is not acknowledged at once by the
        // brick; Nagle's algorithm would hold the next small frame back until
        // the delayed acknowledgement arrives, some 40 ms later.
        tcpSocket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // A small kernel send buffer: polls that a slow brick has not read yet
        // then wait in the module, where they are counted and held back,
        // instead of piling up by the thousand in the kernel ahead of the
        // next motor command.
        tcpSocket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, SendBufferSize);
        setState(Connected);
        clearError();
        break;
    case QAbstractSocket::ClosingState:
        setState(Disconnecting);
        break;
    case QAbstractSocket::ListeningState:
    default:
        setState(Unknown);
        break;
    }
}

void Ev3::updateError(QAbstractSocket::SocketError error)
{
    const QString text = socketErrorText(error);
    if (text.isNull())
        return; // proxy and TLS errors have no text of their own
    m_error = text;
    Q_EMIT errorChanged();
}

void Ev3::sendCommand(const QByteArray &payload, bool noReply)
{
    if (m_state != Connected)
        return;
    if (payload.size() > MaxPayload) {
        qWarning() << "Ev3: dropping a command of" << payload.size()
                   << "bytes; a frame holds at most" << MaxPayload;
        return;
    }
    // Built on the stack: a command costs no allocation on its way out.
    char frame[CommandHeaderSize + MaxPayload] = {};
    qToLittleEndian<quint16>(quint16(payload.size() + CommandHeaderSize - 2), frame);
    frame[4] = noReply ? DirectCommandNoReply : DirectCommandReply;
    std::memcpy(frame + CommandHeaderSize, payload.constData(), size_t(payload.size()));
    writeToBrick(frame, CommandHeaderSize + payload.size());
    if (!noReply)
        noteRequest(frame, CommandHeaderSize + payload.size());
}

void Ev3::sendDirectCommand(const QByteArray &frame)
{
    writeToBrick(frame.constData(), frame.size());
    noteRequest(frame.constData(), frame.size());
}

void Ev3::noteRequest(const char *frame, qint64 size)
{
    // Only what went out on a live connection can be answered.
    if (m_state != Connected || tcpSocket->state() != QAbstractSocket::ConnectedState)
        return;
    if (size < CommandHeaderSize || frame[4] != DirectCommandReply)
        return;
    const quint16 counter = qFromLittleEndian<quint16>(frame + 2);
    m_requests.push_back({m_clock.elapsed(), counter});
    ++m_awaiting[counter];
}

bool Ev3::settleRequest(quint16 counter)
{
    const auto waiting = m_awaiting.find(counter);
    if (waiting == m_awaiting.end())
        return false;
    if (--*waiting == 0)
        m_awaiting.erase(waiting);
    // The brick answers in order, so this is nearly always the front.
    auto request = m_requests.begin();
    while (request->counter != counter)
        ++request;
    const double sample = double(m_clock.elapsed() - request->sentAt);
    m_requests.erase(request);

    const int before = roundTrip();
    // As TCP smooths its round trip: the first sample as it is, then an
    // eighth of each difference.
    if (m_srtt < 0)
        m_srtt = sample;
    else
        m_srtt += (sample - m_srtt) / 8;
    if (roundTrip() != before)
        Q_EMIT healthChanged();
    return true;
}

void Ev3::forgetRequests()
{
    m_requests.clear();
    m_awaiting.clear();
}

void Ev3::writeToBrick(const char *data, qint64 size)
{
    // QTcpSocket would keep the bytes until the next pass of the event loop
    // and only then write them. Once connected, and with nothing of ours still
    // queued ahead of them, give them to the kernel now; whatever it does not
    // take goes to the socket's buffer, which keeps the order from there on.
    if (size > 0 && tcpSocket->state() == QAbstractSocket::ConnectedState
        && tcpSocket->bytesToWrite() == 0) {
        const qintptr fd = tcpSocket->socketDescriptor();
        if (fd >= 0) {
            ssize_t sent;
            do {
                sent = ::send(int(fd), data, size_t(size), MSG_NOSIGNAL | MSG_DONTWAIT);
            } while (sent < 0 && errno == EINTR);
            // On any other error the socket finds it again on its own write
            // and reports it as it always does.
            if (sent > 0) {
                m_written += quint64(sent);
                data += sent;
                size -= sent;
            }
        }
    }
    if (size <= 0)
        return;
    const qint64 queued = tcpSocket->write(data, size);
    if (queued > 0)
        m_written += quint64(queued);
}

qint64 Ev3::unsentBytes() const
{
    return tcpSocket->bytesToWrite();
}

bool Ev3::hasSent(quint64 position) const
{
    return position + quint64(unsentBytes()) <= m_written;
}

QByteArray Ev3::readResponse()
{
    if (m_state != Connected)
        return QByteArray();
    // What we read here bypasses the reply handler, including the bytes it has
    // buffered but not yet cut into a reply.
    QByteArray bytes = m_replies.takePending();
    if (bytes.isEmpty() && tcpSocket->bytesAvailable() == 0) {
        m_readingResponse = true;
        tcpSocket->waitForReadyRead(UnlockTimeout);
        m_readingResponse = false;
    }
    bytes.append(tcpSocket->readAll());
    return bytes;
}

void Ev3::handleReplies()
{
    // Outside Connected the bytes stay in the socket: the handshake reads the
    // unlock answer from there.
    if (m_state != Connected || m_readingResponse)
        return;
    // Straight into the reader's buffer, which keeps its capacity: no new
    // array per read.
    for (qint64 available = tcpSocket->bytesAvailable(); available > 0;
         available = tcpSocket->bytesAvailable()) {
        const int chunk = int(qMin<qint64>(available, 64 * 1024));
        char *tail = m_replies.beginAppend(chunk);
        const qint64 got = tcpSocket->read(tail, chunk);
        m_replies.endAppend(int(qMax<qint64>(got, 0)));
        if (got <= 0)
            break;
    }
    Ev3ReplyReader::Reply reply;
    while (m_state == Connected && m_replies.next(&reply)) {
        if (reply.type != Ev3ReplyReader::ReplyOk && reply.type != Ev3ReplyReader::ReplyError)
            continue;
        const bool settled = settleRequest(reply.id);
        if (reply.type == Ev3ReplyReader::ReplyOk)
            Q_EMIT readyRead(reply.id, reply.value);
        else
            qDebug() << "Direct command failed, message counter" << reply.id;
        if (settled)
            Q_EMIT requestSettled(reply.id);
    }
}

bool Ev3::awaitsReply(quint16 counter) const
{
    return m_awaiting.contains(counter);
}

float Ev3::batteryVoltage() const
{
    return qQNaN();
}

int Ev3::batteryPercent() const
{
    return -1;
}

int Ev3::roundTrip() const
{
    return m_srtt < 0 ? -1 : qRound(m_srtt);
}
