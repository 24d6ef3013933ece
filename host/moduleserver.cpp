#include "moduleserver.h"

#include "moduleconnection.h"

#include <QTcpSocket>

ModuleServer::ModuleServer(QObject *parent)
    : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &ModuleServer::acceptConnections);
}

bool ModuleServer::listen(const QHostAddress &address, quint16 port, QString *error)
{
    if (m_server.listen(address, port))
        return true;
    if (error)
        *error = m_server.errorString();
    return false;
}

void ModuleServer::acceptConnections()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        auto *connection = new ModuleConnection(socket, this);
        // Queued, so that the receivers of closed() are done with it.
        connect(connection, &ModuleConnection::closed, connection, &QObject::deleteLater,
                Qt::QueuedConnection);
        Q_EMIT connectionOpened(connection);
        connection->start();
    }
}
