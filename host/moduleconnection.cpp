/*
 * Turns the byte stream of a module's socket into packet signals and writes framed requests back.
 * Bytes go from the socket through readPackets() into the packet reader, which keeps an incomplete
 * packet until more arrives. Closing has two ways in, close() and socketClosed(); both cut the
 * socket's signals and meet in finish(), which sets the closed state before it tells the owner.
 * Receivers connect first, then start() is called.
 */
#include "moduleconnection.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>

ModuleConnection::ModuleConnection(QTcpSocket *socket, QObject *parent)
    : QObject(parent)
    , m_socket(socket)
{
    m_socket->setParent(this);
    m_peer = QStringLiteral("%1:%2").arg(socket->peerAddress().toString()).arg(socket->peerPort());
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket->setReadBufferSize(MaxHeldBytes);
    connect(socket, &QTcpSocket::readyRead, this, &ModuleConnection::readPackets);
    connect(socket, &QTcpSocket::disconnected, this, &ModuleConnection::socketClosed);
    m_helloDeadline.setSingleShot(true);
    m_helloDeadline.setInterval(HelloDeadline);
    connect(&m_helloDeadline, &QTimer::timeout, this, [this] {
        close(QStringLiteral("it sent no Hello within %1 s").arg(HelloDeadline / 1000));
    });
}

ModuleConnection::~ModuleConnection()
{
    // A socket being destroyed still says it disconnected: not to us.
    m_socket->disconnect(this);
}

bool ModuleConnection::isOpen() const
{
    return !m_closed && m_socket->state() == QAbstractSocket::ConnectedState;
}

bool ModuleConnection::send(const QByteArray &frame)
{
    if (!isOpen())
        return false;
    // write() only queues the bytes, so true means that the socket took the whole frame, not that
    // the module has it.
    return m_socket->write(frame) == frame.size();
}

void ModuleConnection::close(const QString &reason)
{
    if (m_closed)
        return;
    // abort() makes the socket say it disconnected, which would run socketClosed() and report the
    // wrong reason; so its signals are cut first.
    m_socket->disconnect(this);
    m_socket->abort();
    finish(reason);
}

void ModuleConnection::start()
{
    // The deadline runs before the first read, because a Hello that already waits there can lead
    // to setIntroduced(), which must find the timer running to stop it.
    if (!m_introduced)
        m_helloDeadline.start();
    if (!m_closed && m_socket->bytesAvailable() > 0)
        readPackets();
}

void ModuleConnection::setIntroduced()
{
    m_introduced = true;
    m_helloDeadline.stop();
}

void ModuleConnection::setHeld(bool held)
{
    if (held == m_held)
        return;
    m_held = held;
    // The call is queued so that no packet is handed on inside the caller. It is needed even when
    // the module sends nothing more: packets left in the reader raise no readyRead.
    if (!held)
        QMetaObject::invokeMethod(this, &ModuleConnection::readPackets, Qt::QueuedConnection);
}

void ModuleConnection::readPackets()
{
    if (m_closed || m_held)
        return;
    m_reader.append(m_socket->readAll());
    HostWire::Packet packet;
    // A receiver may close the connection, hold it, or delete it later,
    // inside any of these signals.
    QPointer<ModuleConnection> self(this);
    while (self && !m_closed && !m_held) {
        switch (m_reader.next(&packet)) {
        case HostWire::PacketReader::NeedMore:
            return;
        case HostWire::PacketReader::GotPacket:
            Q_EMIT packetReceived(packet);
            break;
        case HostWire::PacketReader::EmptyPacket:
            Q_EMIT streamFault(QStringLiteral("empty packet (length 0) from the module; ignored"));
            break;
        case HostWire::PacketReader::TooLarge:
            Q_EMIT streamFault(QStringLiteral("packet of length %1 from the module is above the "
                                              "limit of %2; the stream cannot be followed")
                                   .arg(m_reader.badLength())
                                   .arg(HostWire::MaxPacketSize));
            close(QStringLiteral("it sent a packet above the size limit"));
            return;
        }
    }
}

void ModuleConnection::socketClosed()
{
    if (m_closed)
        return;
    // What the module sent just before it closed is still to be read.
    if (m_socket->bytesAvailable() > 0) {
        QPointer<ModuleConnection> self(this);
        readPackets();
        if (!self || m_closed)
            return;
    }
    m_socket->disconnect(this);
    finish(QStringLiteral("the module closed the connection"));
}

void ModuleConnection::finish(const QString &reason)
{
    m_closed = true;
    m_helloDeadline.stop();
    m_reader.clear();
    Q_EMIT closed(reason);
}
