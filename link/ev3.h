#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>

#include <deque>

#include "ev3replyreader.h"

class QTcpSocket;
class QUdpSocket;

// The link to one EV3 brick on the local network: discovery by the brick's UDP
// beacon, a TCP connection on port 5555, the unlock handshake, and direct
// commands and replies on that connection.
class Ev3 : public QObject
{
    Q_OBJECT
    Q_PROPERTY(ConnectionState state READ connectionState NOTIFY connectionStateChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)

public:
    // The numbers matter: a search starts only from values up to Disconnected,
    // and a module retries only below Searching.
    enum ConnectionState {
        Unknown = 0,
        Disconnected = 1,
        Disconnecting = 2,
        Searching = 3,
        Connected = 4,
        Connecting = 5,
    };
    Q_ENUM(ConnectionState)

    static constexpr quint16 DiscoveryPort = 3015;
    static constexpr quint16 BrickPort = 5555;
    static constexpr int UnlockTimeout = 1000; // ms
    // Unsent bytes above which a sensor poll asks nothing: a brick that reads
    // slower than we poll must not make polls pile up in the module.
    static constexpr qint64 PollBacklogLimit = 256;
    // Bytes the kernel may hold for the brick (Linux doubles the figure).
    static constexpr int SendBufferSize = 4096;

    Ev3();
    ~Ev3() override;

    ConnectionState connectionState() const { return m_state; }
    QString error() const { return m_error; }

    // Frames payload with the seven-byte header (counter 0, no variables) and
    // writes it, only while Connected.
    void sendCommand(const QByteArray &payload, bool noReply);
    // Writes a frame built whole by the caller, in any state.
    void sendDirectCommand(const QByteArray &frame);
    QByteArray readResponse();

    // True while a request with this message counter, sent on the current
    // connection, waits for its reply.
    bool awaitsReply(quint16 counter) const;

    // The brick's battery as last read: volts (NaN until read) and percent
    // (-1 until read); the smoothed round trip of a request, in ms (-1 until
    // measured). All reset when a new connection starts.
    float batteryVoltage() const;
    int batteryPercent() const;
    int roundTrip() const;

    // Bytes handed to the link that the socket has not yet passed to the
    // kernel; they wait in the socket's buffer for the brick to read on.
    qint64 unsentBytes() const;
    // The position, in everything ever written to the brick, just after the
    // last byte written so far. A caller keeps it to ask later whether what
    // it wrote has left the module.
    quint64 writePosition() const { return m_written; }
    // True when every byte up to position has been passed to the kernel.
    bool hasSent(quint64 position) const;

Q_SIGNALS:
    void connectionStateChanged();
    void errorChanged();
    void readyRead(ushort id, float value);
    // A request that wanted a reply has its answer: a reply (after its
    // readyRead) or a failed reply (type 0x04).
    void requestSettled(ushort id);
    // The battery figures or the round trip changed.
    void healthChanged();

public Q_SLOTS:
    void searchAndConnect();
    void disconnect();

private Q_SLOTS:
    void updateState(QAbstractSocket::SocketState state);
    void updateError(QAbstractSocket::SocketError error);
    void processBroadcastDatagram();

private:
    bool unlockEv3();
    void setState(ConnectionState state);
    void clearError();
    void handleReplies();
    // Hands bytes to the kernel within the call where the socket allows it,
    // to the socket's buffer otherwise.
    void writeToBrick(const char *data, qint64 size);
    // Changes the state and announces it; no handshake, no-op for the current state.
    void changeState(ConnectionState state);
    // Notes a frame just handed to the socket that wants a reply.
    void noteRequest(const char *frame, qint64 size);
    // The oldest request with this counter has its answer: forgets it and
    // times the exchange. False when no request with the counter waits.
    bool settleRequest(quint16 counter);
    void forgetRequests();

    struct Request
    {
        qint64 sentAt; // ms on m_clock
        quint16 counter;
    };

    QString serialNumber;
    ConnectionState m_state = Disconnected;
    QString m_error;
    QUdpSocket *udpSocket = nullptr;
    QTcpSocket *tcpSocket = nullptr;
    Ev3ReplyReader m_replies; // reply bytes not yet complete; used only while Connected
    bool m_unlocking = false;
    bool m_readingResponse = false;
    quint64 m_written = 0; // bytes ever handed to tcpSocket
    QElapsedTimer m_clock;
    std::deque<Request> m_requests; // awaiting a reply, oldest first
    QHash<quint16, int> m_awaiting; // requests in m_requests by counter
    double m_srtt = -1; // smoothed round trip in ms, -1 until measured
};
