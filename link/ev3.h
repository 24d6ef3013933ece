#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include "ev3lograte.h"
#include "ev3replyreader.h"
#include "ev3requests.h"

class QHostAddress;
class QTcpSocket;
class QTimer;
class Ev3Discovery;

// The link to one EV3 brick on the local network: a TCP connection on port
// 5555 to the brick that Ev3Discovery found, the unlock handshake, and direct
// commands and replies on that connection. It watches the brick's health: a
// brick that leaves a request unanswered for ReplyTimeout is dropped, and while
// nothing else is asked the link reads the battery, so silence is noticed even
// where only motors are driven. Among those reads it asks the brick which
// device it sees on each port.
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

    // Why the last attempt to reach a brick failed, as far as the link can
    // tell; NoTrouble while it goes well.
    enum Trouble {
        NoTrouble = 0,
        // UDP port 3015 could not be bound: no beacon can be heard.
        DiscoveryUnavailable,
        // The brick closed the connection before it answered the unlock: it
        // serves one client, and another holds it.
        BrickBusy,
        // The brick answered the unlock with something other than "Accept".
        UnlockRefused,
        // No answer to the unlock within UnlockTimeout.
        UnlockUnanswered,
    };
    Q_ENUM(Trouble)

    static constexpr quint16 DiscoveryPort = 3015;
    static constexpr quint16 BrickPort = 5555;
    static constexpr int UnlockTimeout = 1000; // ms
    // A request unanswered for this long means the brick is gone.
    static constexpr int ReplyTimeout = 3000; // ms
    // With nothing asked for this long, the link reads the battery.
    static constexpr int QuietInterval = 1000; // ms
    // The battery is read at least this often while others ask too.
    static constexpr int BatteryInterval = 10000; // ms
    // The devices on the ports are read when the link connects and then at
    // most this often: a small request now and then among the others.
    static constexpr int PortsInterval = 2000; // ms
    // Input ports 1-4, then output ports A-D.
    static constexpr int PortCount = 8;
    // Bytes the kernel may hold for the brick (Linux doubles the figure).
    static constexpr int SendBufferSize = 4096;

    explicit Ev3(QObject *parent = nullptr);
    ~Ev3() override;

    ConnectionState connectionState() const { return m_state; }
    // The beacon side: which brick to take, and the bricks heard.
    Ev3Discovery *discovery() const { return m_discovery; }
    QString error() const { return m_error; }
    Trouble trouble() const { return m_trouble; }
    // What went wrong, as a person reads it in the log and the status line:
    // the trouble in words that name the brick, or else the error text. The
    // `error` property keeps its fixed sentences.
    QString troubleText() const;
    // A link error text as a person reads it: "EV3", never "Ev3".
    static QString readableError(const QString &error);

    // Frames payload with the seven-byte header (counter 0, no variables) and
    // writes it, only while Connected.
    void sendCommand(const QByteArray &payload, bool noReply);
    // Writes a frame built whole by the caller, in any state.
    void sendDirectCommand(const QByteArray &frame);
    QByteArray readResponse();

    // True while a request with this message counter, sent on the current
    // connection, waits for its reply.
    bool awaitsReply(quint16 counter) const;
    // How long the oldest request on the current connection has waited for
    // its reply, in ms; -1 while none waits. The brick is dropped when it
    // reaches ReplyTimeout.
    qint64 unansweredFor() const;

    // The brick's battery as last read: volts (NaN until read) and percent
    // (-1 until read); the smoothed round trip of a request, in ms (-1 until
    // measured). All reset when a new connection starts.
    float batteryVoltage() const { return m_batteryVoltage; }
    int batteryPercent() const { return m_batteryPercent; }
    int roundTrip() const { return m_requests.roundTrip(); }

    // The device type (Ev3Device::Type) that the brick last reported on a
    // port: index 0-3 for input ports 1-4, 4-7 for output ports A-D.
    // Ev3Device::NotRead outside that range and until the brick has answered
    // on the current connection.
    int portType(int index) const;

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
    // A port's device type changed, or all became unread with the connection.
    void portTypesChanged();

public Q_SLOTS:
    void searchAndConnect();
    void disconnect();

private Q_SLOTS:
    void updateState(QAbstractSocket::SocketState state);
    void updateError(QAbstractSocket::SocketError error);

private:
    // The one place the state changes. Leaving Connected ends the session
    // (requests, replies, health timers); entering it starts one. A fall to
    // Disconnected from a connection is logged with reason.
    void setState(ConnectionState state, const QString &reason = QString());
    void setError(const QString &text);
    void clearError();

    // Discovery found a brick: connect to it.
    void connectToBrick(const QHostAddress &address, const QString &serial);
    // The socket has connected: unlock the brick, then the link is Connected.
    void unlockConnection();
    // Sends the unlock request and reads the answer up to its blank line;
    // true when the brick accepts. Bytes after the blank line go to rest.
    bool unlock(QByteArray *rest);
    // Waits (at most until deadline) for more bytes of the unlock answer.
    bool waitForUnlockAnswer(qint64 deadline);
    // Ends the connection at once for reason: whatever is still queued for the
    // brick is dropped, never replayed on a later connection.
    void dropConnection(const QString &reason);
    // Why the socket reports the connection gone, in words.
    QString lossReason() const;
    // An attempt that has not reached Connected ends with this socket error:
    // tells a busy brick from the rest, before anybody hears of the error.
    void noteAttemptError(QAbstractSocket::SocketError error);
    void setTrouble(Trouble trouble);

    void handleReplies();
    // Takes the figures from a reply to the link's battery read; true when
    // they differ from those held.
    bool takeBatteryFigures(const Ev3ReplyReader::Reply &reply);
    // Hands bytes to the kernel within the call where the socket allows it,
    // to the socket's buffer otherwise.
    void writeToBrick(const char *data, qint64 size);
    // Notes a frame just handed over that wants a reply.
    void noteRequest(const char *frame, qint64 size);
    void readBattery();
    // Asks for the device type of all eight ports in one command.
    void readPorts();
    // Takes the types from a reply to the link's ports read; true when any
    // differs from those held.
    bool takePortTypes(const Ev3ReplyReader::Reply &reply);
    // The connection ended: nothing is known of its ports. True when
    // anything was.
    bool forgetPortTypes();
    void resetHealth();
    // Arms the reply deadline of the oldest request, or the quiet timer when
    // none waits.
    void watchRequests();
    void replyDeadlinePassed();

    QString m_serialNumber;
    ConnectionState m_state = Disconnected;
    QString m_error;
    Trouble m_trouble = NoTrouble;
    Ev3LogRate m_bindFailureLog; // UDP 3015 taken: once, then once a minute
    bool m_unlocking = false; // the unlock request is out, its answer awaited
    bool m_unlockHeard = false; // some of the answer has come
    bool m_unlockRefused = false; // the answer is not "Accept"
    Ev3Discovery *m_discovery;
    QTcpSocket *m_socket;
    QTimer *m_replyDeadline; // the oldest request's answer is due
    QTimer *m_quiet; // nothing asked for QuietInterval
    Ev3ReplyReader m_replies; // reply bytes not yet complete; used only while Connected
    Ev3Requests m_requests;
    QElapsedTimer m_clock;
    qint64 m_deadlineFor = -1; // send time of the request m_replyDeadline watches
    qint64 m_batteryReadAt = -1; // last battery read on this connection
    qint64 m_portsReadAt = -1; // last ports read on this connection
    int m_portTypes[PortCount];
    float m_batteryVoltage;
    int m_batteryPercent = -1;
    bool m_readingResponse = false;
    quint64 m_written = 0; // bytes ever handed to m_socket
};
