#pragma once

#include "brickstate.h"
#include "replywriter.h"
#include "unlockparser.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QObject>
#include <QTimer>

#include <functional>

class EventLog;
class FrameService;
class QTcpSocket;

// One-shot overrides of the next unlock answer, set by control lines.
struct UnlockOverrides
{
    bool refuseNext = false;
    bool ignoreNext = false;
};

// One TCP connection from a client: it waits for the client's answer to the
// beacon, then for the unlock request, then reads direct-command frames,
// runs them on the brick state (at once, or in their turn on the brick's
// frame service) and sends the replies. It holds at most QueueLimit bytes of
// the client's that are not executed yet; beyond that they wait in the
// kernel, and a client that keeps sending backs up on its side, as it would
// against a brick.
class BrickSession : public QObject
{
    Q_OBJECT
public:
    struct Context
    {
        EventLog *log = nullptr;
        BrickState *state = nullptr;
        UnlockOverrides *overrides = nullptr;
        FrameService *service = nullptr;
        UnlockParser unlock{QString(), false};
        int answerGraceMs = 2000;
        // False while as many clients as the brick serves hold an unlocked
        // connection: an unlock request that comes then is turned away.
        std::function<bool()> mayUnlock;
    };

    BrickSession(int id, QTcpSocket *socket, const Context &context, QObject *parent = nullptr);

    int id() const { return m_id; }
    QHostAddress peer() const { return m_peer; }
    bool isWaitingForAnswer() const { return m_phase == Phase::AwaitingAnswer; }
    bool isUnlocked() const { return m_phase == Phase::Unlocked; }
    ReplyWriter *writer() { return m_writer; }
    int queuedFrames() const { return m_queuedFrames; }
    int queuedBytes() const { return m_queuedBytes; }

    void allow(); // the peer has answered the beacon
    void drop();
    void closeWhenIdle(const QString &reason);
    // Another client holds the brick: closes the connection at once, with
    // nothing answered, as the brick serves one client at a time.
    void turnAway();
    // Executes a frame whose turn has come on the frame service; waiting:
    // frames still waiting behind it.
    void execute(const QByteArray &frame, int waiting);
    // Goes on with what waited while the brick was stalled.
    void wake();

    static constexpr int MaxFrameLength = 1024;
    static constexpr int QueueLimit = 64 * 1024;
    static constexpr int SettleMs = 50;
    static constexpr int UnlockTimeoutMs = 3000;

Q_SIGNALS:
    void frameHandled(BrickSession *session);
    void finished(BrickSession *session);

private:
    enum class Phase { AwaitingAnswer, Locked, Unlocked, Closing, Closed };

    void readSocket();
    void process();
    void judgeUnlock(bool settled);
    void readFrames();
    void handleFrame(const QByteArray &frame, int waiting = -1);
    // reads: what each input read of the command put where (logged only).
    void reply(quint16 counter, quint8 type, const QByteArray &body,
               const QJsonArray &reads = QJsonArray());
    void finish(const QString &reason);
    QJsonObject fields(QJsonObject more = QJsonObject()) const;

    int m_id;
    QTcpSocket *m_socket;
    Context m_context;
    ReplyWriter *m_writer;
    QHostAddress m_peer;
    quint16 m_peerPort;
    Phase m_phase = Phase::AwaitingAnswer;
    QByteArray m_buffer;
    QString m_closeReason;
    int m_frames = 0; // frames handled on this connection
    int m_queuedFrames = 0; // on the frame service, not executed yet
    int m_queuedBytes = 0;
    QTimer m_graceTimer;
    QTimer m_settleTimer;
    QTimer m_unlockTimer;
};
