#pragma once

#include <QHostAddress>
#include <QObject>
#include <QTcpServer>

class ModuleConnection;

// Listens for modules: every module that connects gets a connection of its
// own, up to MaxConnections at once. Past that, a connection that has not
// said Hello yet makes room for the new one (a module says Hello at once,
// so one that has not is the least likely to be one); with every place
// taken by a module that said Hello, the new connection is refused.
class ModuleServer : public QObject
{
    Q_OBJECT
public:
    static constexpr int MaxConnections = 64;

    explicit ModuleServer(QObject *parent = nullptr);

    bool listen(const QHostAddress &address, quint16 port, QString *error);
    QHostAddress address() const { return m_server.serverAddress(); }
    quint16 port() const { return m_server.serverPort(); }
    // Connections open now.
    int connectionCount() const { return m_open.size(); }

Q_SIGNALS:
    // The server owns the connection; the receiver connects to it and then
    // calls its start(). Once it has closed, the server deletes it later.
    void connectionOpened(ModuleConnection *connection);
    // A connection was refused, as every place was taken by a module.
    void connectionRefused(const QString &peer);

private:
    void acceptConnections();
    // Closes the oldest connection that has not said Hello; false if none.
    bool makeRoom();

    QTcpServer m_server;
    QList<ModuleConnection *> m_open; // oldest first
};
