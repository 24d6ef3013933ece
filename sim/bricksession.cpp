/*
 * Serves one client connection of the simulated brick, from the unlock request to the replies. A
 * session waits for allow(), then judges the unlock request, then cuts the byte stream into
 * frames, and ends through Closing or directly in Closed; m_phase decides at each step what may
 * still happen. Bytes go from the socket into m_buffer, from there as whole frames to
 * handleFrame(), at once or by way of the service's queue and execute(), and the result leaves
 * through reply() and the writer. Buffered and queued bytes share one limit, so a slow brick stops
 * reading instead of growing its memory.
 */
#include "bricksession.h"

#include "eventlog.h"
#include "frameservice.h"
#include "plainaddress.h"

#include <QJsonArray>
#include <QTcpSocket>
#include <QtEndian>

namespace {

const QByteArray acceptAnswer("Accept:EV340\r\n\r\n");
const QByteArray rejectAnswer("Reject\r\n\r\n");

// Whether an instruction reads an input port's value on this brick (not its
// type and mode, not another layer's).
bool readsInput(const Instruction &ins)
{
    const bool read = (ins.opcode == 0x99 && ins.sub != 0x05 && ins.sub != 0x0A)
        || ins.opcode == 0x9A || ins.opcode == 0x9D;
    // The size is tested first, so that index 1 and at least one parameter from index 4 on, where
    // noteReads() starts, exist.
    return read && ins.params.size() > 4 && ins.roles.at(1) == Role::InputPort && ins.value(0) == 0;
}

// The values a read put into global memory, each with its port and byte
// offset, so that a reader of the log can tell the reads of one command
// apart in its reply.
void noteReads(const Instruction &ins, const QJsonObject &outcome, QJsonArray *reads)
{
    if (!readsInput(ins))
        return;
    const QJsonArray values = outcome.value(QLatin1String("values")).toArray();
    // Counts outputs, not parameters, and moves on for an output outside global memory too, or
    // later values would be paired with the wrong place. With outputs global, local, global, the
    // log gets values 0 and 2.
    int next = 0;
    for (int i = 4; i < ins.params.size(); ++i) {
        const Role role = ins.roles.at(i);
        if (role != Role::Out8 && role != Role::Out32 && role != Role::OutFloat)
            continue;
        const Parameter &place = ins.params.at(i);
        const QJsonValue value = values.at(next++);
        if (place.kind != Parameter::Global)
            continue;
        reads->append(QJsonObject{{QStringLiteral("port"), ins.value(1)},
                                  {QStringLiteral("global"), place.value},
                                  {QStringLiteral("value"), value}});
    }
}

} // namespace

BrickSession::BrickSession(int id, QTcpSocket *socket, const Context &context, QObject *parent)
    : QObject(parent)
    , m_id(id)
    , m_socket(socket)
    , m_context(context)
    , m_writer(new ReplyWriter(socket, id, context.log, this))
    , m_peer(plainAddress(socket->peerAddress()))
    , m_peerPort(socket->peerPort())
{
    // The socket now belongs to the session and is destroyed with it.
    m_socket->setParent(this);
    // Reserved capacity stays when the buffer runs empty.
    m_buffer.reserve(4096);
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // What this session does not take stays in the kernel, where TCP's
    // window holds the client back.
    m_socket->setReadBufferSize(QueueLimit);
    connect(m_socket, &QTcpSocket::readyRead, this, &BrickSession::readSocket);
    connect(m_socket, &QTcpSocket::disconnected, this, [this] {
        // After closeWhenIdle() or turnAway() the end of the connection was asked for here, so the
        // reason they stored is logged; in any other phase the client is taken to have closed it.
        finish(m_phase == Phase::Closing ? m_closeReason : QStringLiteral("closed by the client"));
    });

    m_graceTimer.setSingleShot(true);
    connect(&m_graceTimer, &QTimer::timeout, this, [this] {
        // A stalled brick closes nothing; it judges once it runs again.
        if (m_context.service->isStalled()) {
            m_graceTimer.start(m_context.answerGraceMs);
            return;
        }
        m_context.log->write(QStringLiteral("fault"),
                             fields({{QStringLiteral("reason"),
                                      QStringLiteral("no answer datagram from %1 within %2 ms")
                                          .arg(m_peer.toString())
                                          .arg(m_context.answerGraceMs)}}));
        finish(QStringLiteral("no answer datagram"));
    });
    m_settleTimer.setSingleShot(true);
    // Both timers judge the same buffer again, now with settled true: no more bytes are being
    // waited for.
    connect(&m_settleTimer, &QTimer::timeout, this, [this] { judgeUnlock(true); });
    m_unlockTimer.setSingleShot(true);
    connect(&m_unlockTimer, &QTimer::timeout, this, [this] { judgeUnlock(true); });

    m_graceTimer.start(m_context.answerGraceMs);
}

QJsonObject BrickSession::fields(QJsonObject more) const
{
    more.insert(QStringLiteral("conn"), m_id);
    return more;
}

void BrickSession::allow()
{
    // Just the first answer counts; a repeated one must not put an unlocked or closing session
    // back to Locked.
    if (m_phase != Phase::AwaitingAnswer)
        return;
    m_graceTimer.stop();
    m_phase = Phase::Locked;
    // The client may have sent its unlock request before the answer arrived; those bytes already
    // sit in m_buffer and need not cause another readyRead.
    process();
}

void BrickSession::readSocket()
{
    // The phase is tested again on each turn, because process() can end the session. When the room
    // runs out the loop just stops; execute() and wake() call this again later.
    while (m_phase != Phase::Closed && m_socket->bytesAvailable() > 0) {
        const int room = QueueLimit - m_buffer.size() - m_queuedBytes;
        if (room <= 0)
            break;
        // Into the kept buffer: no new array per read. Asking for the whole
        // room, more than may be buffered, lets the socket read on from the
        // kernel once its own buffer had filled up.
        const int used = m_buffer.size();
        m_buffer.resize(used + room);
        const qint64 got = m_socket->read(m_buffer.data() + used, room);
        // Cuts the buffer back to the bytes really read; a failed read gives -1, which counts as 0
        // here.
        m_buffer.resize(used + int(qMax<qint64>(got, 0)));
        if (got <= 0)
            break;
        process();
    }
}

void BrickSession::process()
{
    // A successful unlock changes m_phase, so the test after this one is made on the new phase.
    if (m_phase == Phase::Locked && !m_buffer.isEmpty())
        judgeUnlock(false);
    if (m_phase == Phase::Unlocked)
        readFrames();
}

void BrickSession::wake()
{
    // Works off what is buffered first, which frees room for the read that follows. Bytes that
    // came during a stall may have no further readyRead to announce them, so they depend on this
    // call.
    process();
    readSocket();
}

// Decides on the unlock request at the start of m_buffer. Without a verdict it only arms a timer
// and returns, leaving the bytes in place for the next piece or the timeout. With one it removes
// the request, applies the overrides, logs, answers, and either unlocks, turns the client away or
// stays Locked for another try.
void BrickSession::judgeUnlock(bool settled)
{
    if (m_phase != Phase::Locked || m_context.service->isStalled())
        return;
    const UnlockParser::Verdict verdict = m_context.unlock.judge(m_buffer, settled);
    switch (verdict.kind) {
    case UnlockParser::Verdict::NeedMore:
        // Not restarted while it runs: the time counts from the first incomplete piece, and a
        // client that trickles bytes cannot push it back.
        if (!m_unlockTimer.isActive())
            m_unlockTimer.start(UnlockTimeoutMs);
        return;
    case UnlockParser::Verdict::Settle:
        if (!m_settleTimer.isActive())
            m_settleTimer.start(SettleMs);
        return;
    case UnlockParser::Verdict::Accept:
    case UnlockParser::Verdict::Reject:
        break;
    }
    m_settleTimer.stop();
    m_unlockTimer.stop();

    const QByteArray request = m_buffer.left(verdict.consumed);
    // Only the request goes; bytes after it may already be the first commands, and an accepted
    // unlock hands them to readFrames().
    m_buffer.remove(0, verdict.consumed);

    QString result;
    QByteArray answer;
    UnlockOverrides *overrides = m_context.overrides;
    // Each override is used up by one judged request, whether that would have been accepted or
    // not. With both set, the first request is ignored and the second refused.
    if (overrides->ignoreNext) {
        overrides->ignoreNext = false;
        result = QStringLiteral("ignored");
    } else if (overrides->refuseNext) {
        overrides->refuseNext = false;
        result = QStringLiteral("refused");
        answer = rejectAnswer;
    } else if (verdict.kind == UnlockParser::Verdict::Accept && m_context.mayUnlock
               && !m_context.mayUnlock()) {
        // The answer stays empty, so the client sees the connection close instead of a Reject.
        result = QStringLiteral("busy");
    } else if (verdict.kind == UnlockParser::Verdict::Accept) {
        result = QStringLiteral("accepted");
        answer = acceptAnswer;
    } else {
        result = QStringLiteral("rejected");
        answer = rejectAnswer;
    }

    QJsonObject event = fields({{QStringLiteral("hex"), EventLog::hex(request)},
                                {QStringLiteral("text"), QString::fromLatin1(request)},
                                {QStringLiteral("bytes"), int(request.size())},
                                {QStringLiteral("result"), result}});
    if (!verdict.reason.isEmpty())
        event.insert(QStringLiteral("reason"), verdict.reason);
    if (!answer.isEmpty())
        event.insert(QStringLiteral("answer"), QString::fromLatin1(answer));
    m_context.log->write(QStringLiteral("unlock"), event);

    if (!answer.isEmpty()) {
        // Written straight to the socket and before readFrames(), so that the unlock answer
        // precedes any reply the writer sends.
        m_socket->write(answer);
        m_socket->flush();
    }
    if (result == QLatin1String("accepted")) {
        m_phase = Phase::Unlocked;
        readFrames();
    } else if (result == QLatin1String("busy")) {
        turnAway();
    } else {
        // Whatever else came with a request that failed is not a command;
        // the client may try again on the same connection.
        m_buffer.clear();
    }
}

void BrickSession::readFrames()
{
    // Handling a frame can close the session through a slot on frameHandled, and the frames behind
    // it must then not run.
    while (m_phase == Phase::Unlocked) {
        // Line ends that trail an unlock request in a later piece: as a
        // length field, CR LF would claim 2573 bytes, more than any frame.
        if (m_buffer.startsWith("\r\n")) {
            m_buffer.remove(0, 2);
            continue;
        }
        if (m_buffer.size() < 2)
            return;
        // The length field does not count its own two bytes: a value of 7 means a frame of 9 bytes
        // in the buffer.
        const int length = qFromLittleEndian<quint16>(m_buffer.constData());
        if (length > MaxFrameLength) {
            m_context.log->write(
                QStringLiteral("fault"),
                fields({{QStringLiteral("reason"),
                         QStringLiteral("frame length %1 exceeds %2; %3 buffered bytes dropped")
                             .arg(length)
                             .arg(MaxFrameLength)
                             .arg(m_buffer.size())},
                        {QStringLiteral("hex"), EventLog::hex(m_buffer.left(64))}}));
            // With an unusable length the start of the next frame is unknown, so everything
            // buffered goes; the connection stays unlocked.
            m_buffer.clear();
            return;
        }
        if (m_buffer.size() < 2 + length)
            return;
        const QByteArray frame = m_buffer.left(2 + length);
        // Taken out before it is handled, so that a call back into this session cannot find the
        // same frame again.
        m_buffer.remove(0, 2 + length);
        if (m_context.service->takesAtOnce()) {
            handleFrame(frame);
            Q_EMIT frameHandled(this);
        } else {
            // These bytes have left m_buffer but still count against the room in readSocket(),
            // until execute() or finish() takes them off.
            ++m_queuedFrames;
            m_queuedBytes += frame.size();
            m_context.service->enqueue(this, frame);
        }
    }
}

void BrickSession::execute(const QByteArray &frame, int waiting)
{
    // The counts go down before the phase is tested, so they stay right for a frame that is not
    // run.
    --m_queuedFrames;
    m_queuedBytes -= frame.size();
    // Frames after a close that was asked for are not run, as they are not
    // when they come in at once.
    if (m_phase != Phase::Unlocked)
        return;
    handleFrame(frame, waiting);
    Q_EMIT frameHandled(this);
    // The frame that left the queue made room, and bytes held back in the socket may not bring a
    // new readyRead.
    readSocket();
}

// Logs the frame, decodes it, runs its instructions in order and replies if one is wanted. A frame
// that does not decode runs none of them and gets an error reply instead. A negative waiting
// leaves that field out of the log.
void BrickSession::handleFrame(const QByteArray &frame, int waiting)
{
    const DecodedFrame decoded = ByteCodeDecoder::decode(frame);
    ++m_frames;
    {
        EventLog::Line line(m_context.log, QLatin1String("frame"));
        line.add(QLatin1String("conn"), m_id)
            .add(QLatin1String("counter"), decoded.counter)
            .add(QLatin1String("type"), decoded.type)
            .add(QLatin1String("globals"), decoded.globals)
            .add(QLatin1String("locals"), decoded.locals)
            .addHex(QLatin1String("hex"), frame);
        if (waiting >= 0)
            line.add(QLatin1String("waiting"), waiting);
    }

    if (!decoded.ok()) {
        m_context.log->write(QStringLiteral("fault"),
                             fields({{QStringLiteral("counter"), decoded.counter},
                                     {QStringLiteral("reason"), decoded.fault},
                                     {QStringLiteral("hex"), EventLog::hex(frame)}}));
        // Two length bytes, two for the counter and one for the type make 5; a shorter frame has
        // no complete header to answer.
        if (!decoded.replyWanted || frame.size() < 5)
            return;
        if (decoded.system) {
            // System reply with error status: the command byte echoed, then
            // UNKNOWN_ERROR (0x0A).
            QByteArray body;
            body.append(frame.size() > 5 ? frame.at(5) : char(0));
            body.append(char(0x0A));
            reply(decoded.counter, 0x05, body);
        } else {
            // The error reply still carries as many global bytes as the frame reserved, all zero.
            reply(decoded.counter, 0x04, QByteArray(decoded.globals, '\0'));
        }
        return;
    }

    // Fresh for each frame and shared by its instructions: a later one can use what an earlier one
    // stored, nothing carries over to the next frame, and global bytes that are not written go
    // back as 0.
    BrickState::Memory memory{QByteArray(decoded.globals, '\0'), QByteArray(decoded.locals, '\0')};
    const bool traced = m_context.log->tracesFrames();
    QJsonArray reads;
    for (const Instruction &ins : decoded.instructions) {
        // Runs whether or not frames are traced; only the logging below may be skipped, and reads
        // then stays empty.
        const QJsonObject outcome = m_context.state->execute(ins, &memory);
        if (!traced)
            continue;
        noteReads(ins, outcome, &reads);
        QJsonObject event = ins.describe();
        // An outcome key replaces a key of the same name from describe().
        for (auto it = outcome.constBegin(); it != outcome.constEnd(); ++it)
            event.insert(it.key(), it.value());
        event.insert(QStringLiteral("counter"), decoded.counter);
        m_context.log->writeFrameEvent(QStringLiteral("command"), fields(event));
    }
    if (decoded.replyWanted)
        reply(decoded.counter, 0x02, memory.globals, reads);
}

// Builds the packet as length, counter, type and body, with numbers little-endian. The length
// counts the counter and type (3 bytes) and the body, but not itself: a body of 4 bytes gives
// length 7, sent as 07 00, and 9 bytes in all.
void BrickSession::reply(quint16 counter, quint8 type, const QByteArray &body,
                         const QJsonArray &reads)
{
    QByteArray bytes(5, '\0');
    qToLittleEndian<quint16>(quint16(3 + body.size()), bytes.data());
    qToLittleEndian<quint16>(counter, bytes.data() + 2);
    bytes[4] = char(type);
    bytes.append(body);
    {
        EventLog::Line line(m_context.log, QLatin1String("reply"));
        line.add(QLatin1String("conn"), m_id)
            .add(QLatin1String("counter"), counter)
            .add(QLatin1String("type"), type)
            .addHex(QLatin1String("hex"), bytes);
        if (!reads.isEmpty())
            line.add(QJsonObject{{QStringLiteral("reads"), reads}});
    }
    m_writer->send(bytes);
}

void BrickSession::drop()
{
    finish(QStringLiteral("dropped"));
}

// Lets replies already made go out before the connection closes, unlike drop(), which cuts it at
// once. Setting Closing first keeps further frames from running meanwhile.
void BrickSession::closeWhenIdle(const QString &reason)
{
    if (m_phase == Phase::Closing || m_phase == Phase::Closed)
        return;
    m_phase = Phase::Closing;
    m_closeReason = reason;
    m_context.log->write(QStringLiteral("close"), fields({{QStringLiteral("reason"), reason}}));
    // Held replies must be released before the idle test, or the wait for drained would depend on
    // them.
    m_writer->flushHeld();
    auto close = [this] {
        // The session may have finished while the writer was draining, and drained may come more
        // than once.
        if (m_phase == Phase::Closing)
            m_socket->disconnectFromHost();
    };
    if (m_writer->isIdle())
        close();
    else
        connect(m_writer, &ReplyWriter::drained, this, close);
}

void BrickSession::turnAway()
{
    if (m_phase == Phase::Closing || m_phase == Phase::Closed)
        return;
    m_phase = Phase::Closing;
    // Kept for the disconnected handler, which passes it to finish() as the reason.
    m_closeReason = QStringLiteral("busy");
    m_graceTimer.stop();
    m_settleTimer.stop();
    m_unlockTimer.stop();
    m_buffer.clear();
    // An orderly close: the client reads the end of the stream where it
    // waited for the unlock answer.
    m_socket->disconnectFromHost();
}

// The one way into Closed, for drops, timeouts and disconnects alike.
void BrickSession::finish(const QString &reason)
{
    if (m_phase == Phase::Closed)
        return;
    // Set before anything else, because abort() below can emit disconnected, whose handler calls
    // finish() again; that second call then returns at the test above.
    m_phase = Phase::Closed;
    m_graceTimer.stop();
    m_settleTimer.stop();
    m_unlockTimer.stop();
    // Frames that were still waiting for their turn go with the connection.
    const int discarded = m_context.service->forget(this);
    // The forgotten frames will not reach execute(), which would have lowered these counts.
    m_queuedFrames = 0;
    m_queuedBytes = 0;
    QJsonObject event = fields({{QStringLiteral("from"), m_peer.toString()},
                                {QStringLiteral("port"), m_peerPort},
                                {QStringLiteral("reason"), reason},
                                {QStringLiteral("frames"), m_frames}});
    if (discarded > 0)
        event.insert(QStringLiteral("discarded"), discarded);
    m_context.log->write(QStringLiteral("disconnect"), event);
    m_socket->abort();
    // Comes last, when the log entry is written and the socket is down, so a receiver finds the
    // session fully closed.
    Q_EMIT finished(this);
}
