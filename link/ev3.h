#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include "ev3lograte.h"
#include "ev3replyreader.h"
#include "ev3requests.h"

#include <deque>

class QHostAddress;
class QTcpSocket;
class QTimer;
class Ev3Discovery;

// The link to one EV3 brick on the local network: a TCP connection on port
// 5555 to the brick that Ev3Discovery found, the unlock handshake, and direct
// commands and replies on that connection.
//
// One state machine, every wait a timer: searching, connecting, unlocking
// (shown as Connecting), connected, then lost and a new search. The unlock
// answer is read as it arrives, and counts once it is whole, up to its blank
// line.
//
// The link paces itself by the brick, which executes one direct command at a
// time and answers in order: at most one read command is in flight, and the
// sensors' reads that fall due meanwhile go out together as one command on the
// brick's next turn. Motor and sound frames go out at once; while the brick is
// slow or silent they wait in the link, the newest for each slot replacing an
// older one. A reply that is not for the oldest request waiting breaks the
// stream. A brick silent for StaleAfter is stale; silent for DropAfter, it is
// dropped. While nothing else is asked the link reads the battery, and now and
// then it asks which device the brick sees on each port.
class Ev3 : public QObject
{
    Q_OBJECT
    Q_PROPERTY(ConnectionState state READ connectionState NOTIFY connectionStateChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)

public:
    // The numbers are those the host knows; nothing compares them.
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
        // Busy within OwnConnectionGrace of a drop for silence: the brick may
        // not have seen that connection end (a WiFi outage longer than
        // DropAfter), so it is taken for that one, not for another program.
        BrickHoldsOldConnection,
    };
    Q_ENUM(Trouble)

    static constexpr quint16 DiscoveryPort = 3015;
    static constexpr quint16 BrickPort = 5555;
    static constexpr int UnlockTimeout = 1000; // ms
    // A request waiting this long holds motor and sound frames back in the
    // link, where a newer one can still replace them.
    static constexpr int HoldAfter = 250; // ms
    // Values are stale once a request has waited this long.
    static constexpr int StaleAfter = 1000; // ms
    // A request unanswered for this long means the brick is gone. Chosen
    // between two measured figures (docs/performance.md): after a WiFi blip of
    // 2.5 s TCP's resend brings the reply at about 3.2 s on a LAN's timers, and
    // a brick that hangs must be dropped within 5 s, which takes at most
    // DropAfter + QuietInterval here.
    static constexpr int DropAfter = 4000; // ms
    // After such a drop the brick may hold the dropped connection until its
    // next resend meets the reset, which comes later the longer the outage.
    static constexpr int OwnConnectionGrace = 30000; // ms
    // The round trip is told at most this often, and only on a change of at
    // least RoundTripStep ms.
    static constexpr int RoundTripInterval = 1000; // ms
    static constexpr int RoundTripStep = 1; // ms
    // Reads batched into one command at most: the GV0 encoding addresses
    // global bytes 0 to 31.
    static constexpr int MaxBatch = 8;
    // With nothing asked for this long, the link reads the battery: a brick
    // that hangs while only motors are driven is dropped within
    // QuietInterval + DropAfter.
    static constexpr int QuietInterval = 500; // ms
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
    // A frame that sets a state on the brick (a motor's power, a tone), sent
    // without reply only while Connected. While the brick is slow or silent it
    // waits in the link, and a newer frame for the same slot (non-zero) takes
    // its place. Frame: whole (header included) when framed is true, else a
    // payload that gets the header of sendCommand().
    void sendState(const QByteArray &bytes, quint32 slot, bool framed = false);
    // A sensor's read of one value (its frame as the sensor builds it, its
    // component id the counter): sent on the brick's next turn, with the
    // others due then. Its readyRead and requestSettled follow as ever. A frame
    // of any other shape is sent as sendDirectCommand() sends it.
    void queueRead(const QByteArray &frame);
    QByteArray readResponse();

    // True while a request with this message counter, sent on the current
    // connection or queued for it, waits for its reply.
    bool awaitsReply(quint16 counter) const;
    // True while Connected and a request has waited StaleAfter or longer:
    // the values read are no longer current.
    bool isStale() const { return m_stale; }
    // Motor and sound frames waiting in the link.
    int heldFrames() const { return int(m_held.size()); }
    // True while sensors' reads wait in the link for the brick's next turn.
    bool hasReadsWaiting() const { return !m_dueReads.isEmpty() || !m_singleReads.isEmpty(); }
    // How long the oldest request on the current connection has waited for
    // its reply, in ms; -1 while none waits. The brick is dropped when it
    // reaches DropAfter.
    qint64 unansweredFor() const;

    // The brick's battery as last read: volts (NaN until read) and percent
    // (-1 until read); the round trip of a request as last told, in ms (-1
    // until measured). All reset when a new connection starts.
    float batteryVoltage() const { return m_batteryVoltage; }
    int batteryPercent() const { return m_batteryPercent; }
    int roundTrip() const { return m_toldRoundTrip; }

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
    // isStale() changed.
    void staleChanged();

public Q_SLOTS:
    void searchAndConnect();
    void disconnect();

private Q_SLOTS:
    void updateState(QAbstractSocket::SocketState state);
    void updateError(QAbstractSocket::SocketError error);

private:
    // Where the link is; the public state follows from it.
    enum class Phase {
        Idle, // Disconnected
        Searching,
        Connecting,
        Unlocking, // shown as Connecting
        Connected,
        Closing, // Disconnecting
        Odd, // Unknown: a socket state the link does not map
    };

    // A motor or sound frame waiting for the brick.
    struct HeldFrame
    {
        quint32 slot = 0;
        QByteArray frame;
    };

    static ConnectionState publicState(Phase phase);
    // The one place the phase changes. Leaving Connected ends the session
    // (requests, replies, held frames, timers); entering it starts one. A fall
    // to Disconnected from a connection is logged with reason.
    void setPhase(Phase phase, const QString &reason = QString());
    void setError(const QString &text);
    void clearError();

    // Discovery found a brick: connect to it.
    void connectToBrick(const QHostAddress &address, const QString &serial);
    // The socket has connected: send the unlock request and await the answer.
    void beginUnlock();
    // Bytes of the unlock answer arrived.
    void readUnlockAnswer();
    void unlockTimedOut();
    void unlockFailed(bool refused);
    // Ends the connection at once for reason: whatever is still queued for the
    // brick is dropped, never replayed on a later connection.
    void dropConnection(const QString &reason);
    // Why the socket reports the connection gone, in words.
    QString lossReason() const;
    // An attempt that has not reached Connected ends with this socket error:
    // tells a busy brick from the rest, before anybody hears of the error.
    void noteAttemptError(QAbstractSocket::SocketError error);
    void setTrouble(Trouble trouble);

    void handleReadyRead();
    void handleReplies();
    void settle(Ev3Requests::Request request, const Ev3ReplyReader::Reply &reply);
    void replyStreamBroken(const QString &why);
    // Takes the figures from a reply to the link's battery read; true when
    // they differ from those held.
    bool takeBatteryFigures(const Ev3ReplyReader::Reply &reply);
    // Hands bytes to the kernel within the call where the socket allows it,
    // to the socket's buffer otherwise.
    void writeToBrick(const char *data, qint64 size);
    // Notes a frame just handed over that wants a reply.
    void noteRequest(const char *frame, qint64 size, Ev3Requests::Request request);
    // Sends the next read command if none is in flight: the ports or the
    // battery when due, else the sensors' reads that wait.
    void pumpReads();
    void sendReads();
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
    // True while motor and sound frames must wait in the link.
    bool holdsFrames() const;
    // Sends the frames held, as far as the brick takes them now.
    void releaseFrames();
    // Arms the watchdog for the oldest request, or the quiet timer when none
    // waits.
    void watchRequests();
    void watchdogFired();
    // Nothing asked for QuietInterval, or a request came meanwhile.
    void quietFired();
    void setStale(bool stale);
    void noteRoundTrip(double sample);
    void tellRoundTrip();

    QString m_serialNumber;
    Phase m_phase = Phase::Idle;
    ConnectionState m_state = Disconnected;
    QString m_error;
    Trouble m_trouble = NoTrouble;
    // The brick this link last dropped for silence, and when.
    QString m_silentSerial;
    qint64 m_silentDroppedAt = -1;
    Ev3LogRate m_bindFailureLog; // UDP 3015 taken: once, then once a minute
    QByteArray m_unlockAnswer; // the unlock answer as far as it has come
    bool m_unlockHeard = false; // some of the answer has come
    bool m_unlocking = false; // the unlock request is out, no verdict yet
    Ev3Discovery *m_discovery;
    QTcpSocket *m_socket;
    QTimer *m_unlockTimer; // the unlock answer is due
    QTimer *m_watchdog; // the oldest request has waited HoldAfter, StaleAfter or DropAfter
    QTimer *m_quiet; // nothing asked for QuietInterval
    qint64 m_watchdogDue = 0; // when m_watchdog fires, while it is active
    qint64 m_idleSince = -1; // since when no request waits; -1 while one does
    QTimer *m_roundTripTimer; // a change of the round trip may be told
    Ev3ReplyReader m_replies; // reply bytes not yet complete; used only while Connected
    Ev3Requests m_requests;
    // Sensors' reads waiting for the brick's next turn, in the order they came.
    QVector<Ev3Requests::Read> m_dueReads;
    // Reads of a batch that failed, to be asked one at a time.
    QVector<Ev3Requests::Read> m_singleReads;
    std::deque<HeldFrame> m_held;
    bool m_readInFlight = false;
    bool m_pumpQueued = false; // a look at the reads due waits in the event queue
    bool m_lagging = false; // a request has waited HoldAfter
    bool m_stale = false;
    Ev3RoundTrip m_roundTrip;
    int m_toldRoundTrip = -1;
    qint64 m_roundTripToldAt = -1;
    QElapsedTimer m_clock;
    qint64 m_batteryReadAt = -1; // last battery read on this connection
    bool m_batteryDue = false; // nothing asked for QuietInterval
    qint64 m_portsReadAt = -1; // last ports read on this connection
    int m_portTypes[PortCount];
    float m_batteryVoltage;
    int m_batteryPercent = -1;
    bool m_readingResponse = false;
    quint64 m_written = 0; // bytes ever handed to m_socket
};
