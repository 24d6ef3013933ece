#pragma once

#include "hostprotocol.h"
#include "zutools_global.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <utility>

class QTcpSocket;

// The module's TCP connection to its host (docs/host-protocol.md): connects
// and reconnects with a back-off, cuts the bytes from the host into packets
// and frames the packets to it. It knows nothing of what the packets mean.
class ZUTOOLS_EXPORT HostConnection : public QObject
{
    Q_OBJECT

public:
    enum State {
        Disconnected, // not asked to connect yet, or the host address is unusable
        Connecting, // connecting, or waiting to retry while the host is away
        Connected,
    };
    Q_ENUM(State)

    // Unsent bytes to the host above which a host that does not read is dropped.
    static constexpr qint64 MaxUnsent = 4 * 1024 * 1024;
    // Bytes from the host the socket buffers while requests are held; beyond
    // them the kernel's window makes the host wait.
    static constexpr qint64 MaxHeldBytes = 1024 * 1024;
    static constexpr int FirstRetryDelay = 250; // ms, doubled up to MaxRetryDelay
    static constexpr int MaxRetryDelay = 1000;

    HostConnection(const QString &host, const QString &port, QObject *parent = nullptr);
    ~HostConnection() override;

    QString host() const { return m_host; }
    QString port() const { return m_port; }
    State state() const { return m_state; }

    // Opens the connection, or drops the current one and opens it again, with
    // the back-off reset.
    void open();

    // Frames the packet and hands it to the kernel, or keeps it for the end of
    // the batch under way; dropped while not connected.
    void send(const VRKPacket &packet);
    // Packets sent between these go out in one write. Batches nest.
    void beginBatch() { ++m_batchDepth; }
    void endBatch();
    // Framed bytes not yet handed to the kernel (0 while not connected).
    qint64 unsentBytes() const;

    // While held, nothing more is read from the host: what it sends waits in
    // the socket (up to MaxHeldBytes) and then in the kernel. Released, the
    // waiting bytes are read from the event loop. A new connection starts
    // released.
    void holdRequests(bool hold);
    bool requestsHeld() const { return m_holdRequests; }

    // Takes each packet cut from the stream, in order. A plain call rather
    // than a signal: it runs once per request, on the module's hot path.
    using PacketHandler = std::function<void(const VRKPacket &packet)>;
    void setPacketHandler(PacketHandler handler) { m_packetHandler = std::move(handler); }

    // Cuts bytes from the host into packets and hands each to the packet
    // handler. Stops when the stream is lost (the connection dropped meanwhile).
    void receive(const QByteArray &bytes);

    // Closes the connection with a warning and opens a new one at once; what
    // is queued to send goes out first.
    void drop(const QString &reason);

Q_SIGNALS:
    void stateChanged(HostConnection::State state);
    // The connection is up: the module introduces itself now.
    void connected();
    // The connection is gone, or replaced: what waits to be sent is void.
    void lost();
    // An attempt to connect failed; the next one follows after the back-off.
    void attemptFailed();
    // Bytes from the socket, before they are cut; the module routes them
    // through its own receiveData().
    void bytesArrived(const QByteArray &bytes);
    // Bytes that waited in the socket went to the kernel: there is room again.
    void bytesWritten();
    // A length of 0: the packet has no type; reading goes on.
    void emptyPacketReceived();
    // A length beyond MaxPacketSize: answered by the receiver of this signal,
    // then the connection is dropped, as the stream cannot be resynchronised.
    void oversizedPacketReceived();

private:
    void openSocket();
    void abortSocket();
    // Hands m_outgoing to the kernel, or what it does not take to the socket.
    void writeOutgoing();
    void scheduleRetry();
    void setState(State state);
    void onSocketConnected();
    void onSocketDisconnected();
    void readSocket();

    QString m_host;
    QString m_port;
    State m_state = Disconnected;

    std::unique_ptr<QTcpSocket> m_socket;
    QTimer m_retryTimer;
    int m_retryDelay = FirstRetryDelay;
    bool m_reportedUnreachable = false;
    bool m_replacingSocket = false;
    HostProtocol::PacketReader m_reader;
    PacketHandler m_packetHandler;
    // Set while receive() walks its packets; a lost stream ends the walk.
    bool m_streamLost = false;
    bool m_holdRequests = false;
    int m_batchDepth = 0; // > 0 while answers or events are written together
    QByteArray m_outgoing; // framed packets not yet written
};
