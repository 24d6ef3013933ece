#pragma once

#include <QHostAddress>
#include <QObject>
#include <QTcpServer>

class ModuleConnection;

// Listens for modules: every module that connects gets a connection of its
// own, however many there are.
class ModuleServer : public QObject
{
    Q_OBJECT
public:
    explicit ModuleServer(QObject *parent = nullptr);

    bool listen(const QHostAddress &address, quint16 port, QString *error);
    QHostAddress address() const { return m_server.serverAddress(); }
    quint16 port() const { return m_server.serverPort(); }

Q_SIGNALS:
    // The server owns the connection; the receiver connects to it and then
    // calls its start(). Once it has closed, the server deletes it later.
    void connectionOpened(ModuleConnection *connection);

private:
    void acceptConnections();

    QTcpServer m_server;
};
