#include "ev3.h"

#include <QDebug>
#include <QHostAddress>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QtEndian>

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

QString serialFromBeacon(const QByteArray &datagram)
{
    if (datagram.size() <= SerialOffset)
        return QString();
    QByteArray serial = datagram.mid(SerialOffset, SerialLength);
    const int nul = serial.indexOf('\0');
    if (nul >= 0)
        serial.truncate(nul);
    return QString::fromUtf8(serial);
}
} // namespace

Ev3::Ev3()
    : QObject(nullptr)
{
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
    udpSocket->bind(QHostAddress::Any, DiscoveryPort);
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
    // A notification with nothing to read would otherwise answer and connect to
    // a null address.
    if (!udpSocket->hasPendingDatagrams())
        return;

    clearError();
    QHostAddress sender;
    quint16 senderPort = 65535;
    while (udpSocket->hasPendingDatagrams()) {
        QByteArray datagram(int(qMax<qint64>(udpSocket->pendingDatagramSize(), 0)),
                            Qt::Uninitialized);
        udpSocket->readDatagram(datagram.data(), datagram.size(), &sender, &senderPort);
        // The socket listens on both protocols, so an IPv4 brick shows up as a
        // mapped IPv6 address; use (and print) its plain IPv4 form.
        bool isIPv4 = false;
        const quint32 ipv4 = sender.toIPv4Address(&isIPv4);
        if (isIPv4)
            sender = QHostAddress(ipv4);
        qDebug() << "Broadcast from" << sender.toString() << "on port" << senderPort;
        serialNumber = serialFromBeacon(datagram);
    }

    udpSocket->writeDatagram(QByteArray("1"), sender, senderPort);
    udpSocket->close();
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
    if (m_state == Connected)
        m_replies.clear(); // a new connection starts a new stream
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
    QString text;
    switch (error) {
    case QAbstractSocket::UnknownSocketError:
        text = QStringLiteral("Unknown error.");
        break;
    case QAbstractSocket::ConnectionRefusedError:
        text = QStringLiteral("Connection refused.");
        break;
    case QAbstractSocket::RemoteHostClosedError:
        text = QStringLiteral("Ev3 closed the connection.");
        break;
    case QAbstractSocket::HostNotFoundError:
        text = QStringLiteral("Host not found.");
        break;
    case QAbstractSocket::SocketAccessError:
        text = QStringLiteral("Socket access error.");
        break;
    case QAbstractSocket::SocketResourceError:
        text = QStringLiteral("Socket resource error.");
        break;
    case QAbstractSocket::SocketTimeoutError:
        text = QStringLiteral("Socket operation timed out.");
        break;
    case QAbstractSocket::DatagramTooLargeError:
        text = QStringLiteral("Datagram too large.");
        break;
    case QAbstractSocket::NetworkError:
        text = QStringLiteral("Network error.");
        break;
    case QAbstractSocket::AddressInUseError:
        text = QStringLiteral("Address already in use.");
        break;
    case QAbstractSocket::SocketAddressNotAvailableError:
        text = QStringLiteral("Address not available.");
        break;
    case QAbstractSocket::UnsupportedSocketOperationError:
        text = QStringLiteral("Unsupported socket operation.");
        break;
    case QAbstractSocket::UnfinishedSocketOperationError:
        text = QStringLiteral("Unfinished socket operation.");
        break;
    case QAbstractSocket::OperationError:
        text = QStringLiteral("Operation error.");
        break;
    case QAbstractSocket::TemporaryError:
        text = QStringLiteral("Temporary error.");
        break;
    default:
        return; // proxy and TLS errors have no text of their own
    }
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
    QByteArray frame(CommandHeaderSize, '\0');
    qToLittleEndian<quint16>(quint16(payload.size() + CommandHeaderSize - 2), frame.data());
    frame[4] = noReply ? DirectCommandNoReply : DirectCommandReply;
    frame.append(payload);
    tcpSocket->write(frame);
}

void Ev3::sendDirectCommand(const QByteArray &frame)
{
    tcpSocket->write(frame);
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
    m_replies.append(tcpSocket->readAll());
    while (m_state == Connected) {
        const QByteArray frame = m_replies.nextFrame();
        if (frame.isNull())
            break;
        const Ev3ReplyReader::Reply reply = Ev3ReplyReader::decode(frame);
        if (reply.type == Ev3ReplyReader::ReplyOk) {
            Q_EMIT readyRead(reply.id, reply.value);
        } else if (reply.type == Ev3ReplyReader::ReplyError) {
            qDebug() << "Direct command failed, message counter" << reply.id;
        }
    }
}
