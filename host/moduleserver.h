#pragma once

#include "hostprotocol.h"

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTcpServer>

class QTcpSocket;

// Listens for the module and holds its one connection: cuts what it sends
// into packets and writes the host's requests. A module that connects while
// another is connected takes its place (a module that reopens its connection
// may be heard before its old one is seen to close).
class ModuleServer : public QObject
{
    Q_OBJECT
public:
    explicit ModuleServer(QObject *parent = nullptr);
    ~ModuleServer() override;

    bool listen(const QHostAddress &address, quint16 port, QString *error);
    QHostAddress address() const { return m_server.serverAddress(); }
    quint16 port() const { return m_server.serverPort(); }

    bool isConnected() const;
    QString peer() const { return m_peer; }
    // Writes one framed packet; false when no module is connected.
    bool send(const QByteArray &frame);
    void closeConnection(const QString &reason);

signals:
    void moduleConnected(const QString &peer);
    void moduleDisconnected(const QString &reason);
    void packetReceived(const HostProtocol::Packet &packet);
    // Something in the stream that is no packet: logged by the receiver.
    void streamFault(const QString &message);

private:
    void acceptConnections();
    void readPackets();
    void socketClosed();

    QTcpServer m_server;
    QPointer<QTcpSocket> m_socket;
    HostProtocol::PacketReader m_reader;
    QString m_peer;
};
