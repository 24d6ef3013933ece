/*
 * Accepts module connections and turns the bytes of the current one into packet signals. Data runs
 * from acceptConnections through readyRead to readPackets, which feeds the packet reader and emits
 * one signal per result. A connection ends in closeConnection or socketClosed; both empty m_socket
 * and clear the reader before they announce it, so half a packet from one module is never joined
 * to the bytes of the next. Receivers may call back into this class from the signals, so m_socket
 * is compared again after each one that is followed by more work.
 */
#include "moduleserver.h"

#include <QTcpSocket>

ModuleServer::ModuleServer(QObject *parent)
    : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &ModuleServer::acceptConnections);
}

ModuleServer::~ModuleServer()
{
    // A socket being destroyed still says it disconnected: not to us.
    if (m_socket) {
        m_socket->disconnect(this);
        delete m_socket;
    }
}

bool ModuleServer::listen(const QHostAddress &address, quint16 port, QString *error)
{
    if (m_server.listen(address, port))
        return true;
    if (error)
        *error = m_server.errorString();
    return false;
}

bool ModuleServer::isConnected() const
{
    return m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

// True means that the socket took the whole frame into its buffer, not that the module has
// received it.
bool ModuleServer::send(const QByteArray &frame)
{
    if (!isConnected())
        return false;
    return m_socket->write(frame) == frame.size();
}

// The order matters. The signals are cut before abort(), which emits disconnected at once and
// would otherwise run socketClosed for the same connection. The socket is deleted later because
// this may run inside one of its own signals, as when readPackets calls it. The announcement comes
// last, so a receiver already finds isConnected() false.
void ModuleServer::closeConnection(const QString &reason)
{
    if (!m_socket)
        return;
    QTcpSocket *socket = m_socket;
    m_socket = nullptr;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    m_reader.clear();
    emit moduleDisconnected(reason);
}

void ModuleServer::acceptConnections()
{
    // One newConnection signal may stand for several waiting sockets. Each takes the place of the
    // one before, so the last one stays, and receivers hear the old module's disconnect before the
    // new one's connect.
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        if (m_socket)
            closeConnection(QStringLiteral("a new module connection takes its place"));
        m_socket = socket;
        m_peer
            = QStringLiteral("%1:%2").arg(socket->peerAddress().toString()).arg(socket->peerPort());
        // Sends small requests at once instead of letting the system gather them into larger
        // segments.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(socket, &QTcpSocket::readyRead, this, &ModuleServer::readPackets);
        connect(socket, &QTcpSocket::disconnected, this, &ModuleServer::socketClosed);
        emit moduleConnected(m_peer);
        // Bytes that came with the connection.
        if (m_socket == socket && socket->bytesAvailable() > 0)
            readPackets();
    }
}

void ModuleServer::readPackets()
{
    // A guarded copy of the socket this pass began with. The loop stops when that socket is
    // deleted or when m_socket has moved on to another, so packets of one connection are not
    // reported under the next.
    QPointer<QTcpSocket> socket = m_socket;
    if (!socket)
        return;
    m_reader.append(socket->readAll());
    HostProtocol::Packet packet;
    // A receiver may close the connection inside any of these signals.
    while (socket == m_socket && socket) {
        // One read may hold several packets or only part of one. NeedMore ends the pass and the
        // next readyRead adds to the same reader. An empty packet is reported and skipped, but
        // after an oversized one the next boundary is unknown, so the connection is dropped.
        switch (m_reader.next(&packet)) {
        case HostProtocol::PacketReader::NeedMore:
            return;
        case HostProtocol::PacketReader::GotPacket:
            emit packetReceived(packet);
            break;
        case HostProtocol::PacketReader::EmptyPacket:
            emit streamFault(QStringLiteral("empty packet (length 0) from the module; ignored"));
            break;
        case HostProtocol::PacketReader::TooLarge:
            emit streamFault(QStringLiteral("packet of length %1 from the module is above the "
                                            "limit of %2; the stream cannot be followed")
                                 .arg(m_reader.badLength())
                                 .arg(HostProtocol::MaxPacketSize));
            closeConnection(QStringLiteral("it sent a packet above the size limit"));
            return;
        }
    }
}

void ModuleServer::socketClosed()
{
    if (!m_socket || sender() != m_socket)
        return;
    // What the module sent just before it closed is still to be read.
    if (m_socket->bytesAvailable() > 0) {
        readPackets();
        // Reading emitted signals, and a receiver may have closed or replaced the connection
        // meanwhile. That path has announced the disconnect already, so it must not be announced
        // twice.
        if (!m_socket || sender() != m_socket)
            return;
    }
    QTcpSocket *socket = m_socket;
    m_socket = nullptr;
    socket->disconnect(this);
    socket->deleteLater();
    m_reader.clear();
    emit moduleDisconnected(QStringLiteral("the module closed the connection"));
}
