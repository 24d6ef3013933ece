#include "moduleserver.h"

#include "moduleconnection.h"

#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

namespace {
// After the system refused an accept (no file descriptor left, say), the
// server tries again after this long instead of spinning on the listener.
constexpr int AcceptRetryDelay = 200; // ms
} // namespace

ModuleServer::ModuleServer(QObject *parent)
    : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &ModuleServer::acceptConnections);
    connect(&m_server, &QTcpServer::acceptError, this, [this] {
        m_server.pauseAccepting();
        QTimer::singleShot(AcceptRetryDelay, this, [this] { m_server.resumeAccepting(); });
    });
}

bool ModuleServer::listen(const QHostAddress &address, quint16 port, QString *error)
{
    if (m_server.listen(address, port))
        return true;
    if (error)
        *error = m_server.errorString();
    return false;
}

bool ModuleServer::makeRoom()
{
    const auto idle = std::find_if(m_open.cbegin(), m_open.cend(),
                                   [](ModuleConnection *open) { return !open->isIntroduced(); });
    if (idle == m_open.cend())
        return false;
    // Its closed() takes it off the list.
    (*idle)->close(QStringLiteral("it had sent no Hello, and a new connection needed its place "
                                  "(%1 at most)")
                       .arg(MaxConnections));
    return true;
}

void ModuleServer::acceptConnections()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        if (m_open.size() >= MaxConnections && !makeRoom()) {
            const QString peer = QStringLiteral("%1:%2")
                                     .arg(socket->peerAddress().toString())
                                     .arg(socket->peerPort());
            socket->abort();
            delete socket;
            Q_EMIT connectionRefused(peer);
            continue;
        }
        auto *connection = new ModuleConnection(socket, this);
        m_open.append(connection);
        connect(connection, &ModuleConnection::closed, this,
                [this, connection] { m_open.removeOne(connection); });
        // Queued, so that the receivers of closed() are done with it.
        connect(connection, &ModuleConnection::closed, connection, &QObject::deleteLater,
                Qt::QueuedConnection);
        Q_EMIT connectionOpened(connection);
        connection->start();
    }
}
