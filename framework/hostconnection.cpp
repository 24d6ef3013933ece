#include "hostconnection.h"

#include "zulogging.h"

#include <QDebug>
#include <QTcpSocket>

#include <cerrno>
#include <sys/socket.h>
#include <sys/types.h>

using namespace HostProtocol;

HostConnection::HostConnection(const QString &host, const QString &port, QObject *parent)
    : QObject(parent)
    , m_host(host)
    , m_port(port)
    , m_socket(new QTcpSocket)
{
    connect(m_socket.get(), &QTcpSocket::connected, this, &HostConnection::onSocketConnected);
    // Both a failed connect and a lost connection end in UnconnectedState.
    connect(m_socket.get(), &QAbstractSocket::stateChanged, this,
            [this](QAbstractSocket::SocketState state) {
                if (state == QAbstractSocket::UnconnectedState && !m_replacingSocket)
                    onSocketDisconnected();
            });
    connect(m_socket.get(), &QTcpSocket::readyRead, this,
            [this] { Q_EMIT bytesArrived(m_socket->readAll()); });

    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &HostConnection::openSocket);
}

HostConnection::~HostConnection()
{
    m_socket->disconnect(this);
    m_socket->abort();
}

void HostConnection::open()
{
    qCDebug(lcZuHost) << "Connecting to host" << m_host << "on port" << m_port;
    m_retryDelay = FirstRetryDelay;
    m_reportedUnreachable = false;
    openSocket();
}

void HostConnection::openSocket()
{
    m_retryTimer.stop();
    bool portOk = false;
    const uint port = m_port.toUInt(&portOk);
    if (!portOk || port == 0 || port > 65535) {
        qCWarning(lcZuHost) << "Host port" << m_port << "is not a port number; not connecting";
        abortSocket();
        setState(Disconnected);
        return;
    }

    // Whatever was connected or under way is replaced.
    abortSocket();
    setState(Connecting);
    m_socket->connectToHost(m_host, quint16(port));
}

void HostConnection::onSocketConnected()
{
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    m_retryDelay = FirstRetryDelay;
    m_reportedUnreachable = false;
    qCDebug(lcZuHost) << "Host connected:" << m_host << "on port" << m_port;
    setState(Connected);
    Q_EMIT connected();
}

void HostConnection::onSocketDisconnected()
{
    const bool wasConnected = m_state == Connected;
    if (wasConnected)
        qCDebug(lcZuHost) << "Host connection lost; reconnecting";
    else if (!m_reportedUnreachable)
        qCDebug(lcZuHost) << "Host" << m_host << "on port" << m_port
                          << "not reachable:" << m_socket->errorString() << "- retrying";
    m_reportedUnreachable = true;
    Q_EMIT lost();
    setState(Connecting);
    scheduleRetry();
    if (!wasConnected)
        Q_EMIT attemptFailed();
}

void HostConnection::scheduleRetry()
{
    if (m_retryTimer.isActive())
        return;
    m_retryTimer.start(m_retryDelay);
    m_retryDelay = qMin(m_retryDelay * 2, int(MaxRetryDelay));
}

void HostConnection::drop(const QString &reason)
{
    qCWarning(lcZuHost).noquote() << "Host connection closed:" << reason;
    m_streamLost = true;
    // The answer that explains the drop goes out first.
    writeOutgoing();
    m_socket->flush();
    abortSocket();
    // Reopened from the event loop, never from inside the socket's own signal.
    m_retryDelay = FirstRetryDelay;
    setState(Connecting);
    m_retryTimer.start(0);
}

void HostConnection::abortSocket()
{
    // An abort on purpose is not a lost connection: no retry from it.
    m_replacingSocket = true;
    m_socket->abort();
    m_replacingSocket = false;
    m_reader.clear();
    m_outgoing.clear();
    Q_EMIT lost();
}

void HostConnection::setState(State state)
{
    if (state == m_state)
        return;
    m_state = state;
    Q_EMIT stateChanged(state);
}

void HostConnection::send(const VRKPacket &packet)
{
    if (m_state != Connected)
        return;
    if (m_socket->bytesToWrite() + m_outgoing.size() > MaxUnsent) {
        drop(QStringLiteral("the host does not read what the module sends"));
        return;
    }
    appendFrame(m_outgoing, packet);
    // Straight to the kernel, unless a batch of answers or events is being
    // written: that one goes out in one go at its end.
    if (m_batchDepth == 0)
        writeOutgoing();
}

void HostConnection::endBatch()
{
    if (--m_batchDepth == 0 && m_state == Connected)
        writeOutgoing();
}

void HostConnection::writeOutgoing()
{
    const char *data = m_outgoing.constData();
    qint64 size = m_outgoing.size();
    // QTcpSocket would switch its write notifier on for the bytes and off
    // again once they are flushed: two wake-ups of the event loop per packet.
    // With nothing of ours still in its buffer, the bytes go to the kernel
    // here; what the kernel does not take goes to the socket's buffer, which
    // keeps the order from there on.
    if (size > 0 && m_socket->bytesToWrite() == 0
        && m_socket->state() == QAbstractSocket::ConnectedState) {
        const qintptr fd = m_socket->socketDescriptor();
        if (fd >= 0) {
            ssize_t sent;
            do {
                sent = ::send(int(fd), data, size_t(size), MSG_NOSIGNAL | MSG_DONTWAIT);
            } while (sent < 0 && errno == EINTR);
            // On any other error the socket meets it again on its own write
            // and reports it as it always does.
            if (sent > 0) {
                data += sent;
                size -= sent;
            }
        }
    }
    if (size <= 0) {
        m_outgoing.resize(0); // keeps its capacity for the next packet
        return;
    }
    // The socket may report a lost connection from inside write(), and with
    // it reach send() again: hand it a copy.
    const QByteArray rest(data, int(size));
    m_outgoing.resize(0);
    m_socket->write(rest);
    m_socket->flush();
}

void HostConnection::receive(const QByteArray &bytes)
{
    m_reader.append(bytes);
    m_streamLost = false;
    beginBatch();
    VRKPacket packet;
    while (!m_streamLost) {
        switch (m_reader.next(packet)) {
        case PacketReader::NeedMore:
            endBatch();
            return;
        case PacketReader::Packet:
            if (m_packetHandler)
                m_packetHandler(packet);
            break;
        case PacketReader::EmptyPacket:
            Q_EMIT emptyPacketReceived();
            break;
        case PacketReader::TooLarge:
            Q_EMIT oversizedPacketReceived();
            m_reader.clear();
            endBatch();
            if (m_state == Connected)
                drop(QStringLiteral("the stream from the host cannot be resynchronised"));
            return;
        }
    }
    endBatch();
}
