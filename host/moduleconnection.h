#pragma once

#include "hostwire.h"

#include <QObject>
#include <QString>
#include <QTimer>

class QTcpSocket;

// One module's TCP connection: cuts what the module sends into packets and
// writes the host's requests. It says once that it closed, whoever closed
// it; after that it sends nothing and its owner may delete it.
class ModuleConnection : public QObject
{
    Q_OBJECT
public:
    // A module says Hello as soon as it is connected; a connection that has
    // not within this time is closed, so idle connections cannot pile up.
    static constexpr int HelloDeadline = 5000; // ms
    // What the socket buffers from the module while its packets are held.
    static constexpr qint64 MaxHeldBytes = 1024 * 1024;

    // Takes the socket over.
    explicit ModuleConnection(QTcpSocket *socket, QObject *parent = nullptr);
    ~ModuleConnection() override;

    // "127.0.0.1:59858"
    const QString &peer() const { return m_peer; }
    bool isOpen() const;
    // Writes one framed packet; false when the connection is closed.
    bool send(const QByteArray &frame);
    // Drops the connection; closed() follows at once with the reason.
    void close(const QString &reason);
    // Reads what came with the connection, once the receivers are connected,
    // and starts the Hello deadline.
    void start();

    // The module's Hello was taken: the deadline is off.
    void setIntroduced();
    bool isIntroduced() const { return m_introduced; }

    // While held, no packet is handed on: the rest waits (in the socket up
    // to MaxHeldBytes, then in the kernel). Released, it comes from the
    // event loop, in order.
    void setHeld(bool held);

Q_SIGNALS:
    void packetReceived(const HostWire::Packet &packet);
    // Something in the stream that is no packet: logged by the receiver.
    void streamFault(const QString &message);
    void closed(const QString &reason);

private:
    void readPackets();
    void socketClosed();
    void finish(const QString &reason);

    QTcpSocket *m_socket;
    HostWire::PacketReader m_reader;
    QString m_peer;
    QTimer m_helloDeadline;
    bool m_closed = false;
    bool m_introduced = false;
    bool m_held = false;
};
