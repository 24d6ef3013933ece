/*
 * Passes one connection's replies through up to three stages: a delay, a hold until enough have
 * gathered, and a cut into pieces. send() leads to release(), then queue(), and pump() writes from
 * m_pieces, pausing while m_gap runs. drained is emitted when nothing is left in these stages, and
 * may come more than once for one reply.
 */
#include "replywriter.h"

#include "eventlog.h"

#include <QTcpSocket>

#include <cerrno>
#include <sys/socket.h>
#include <sys/types.h>

namespace {

// Straight to the kernel while nothing waits in the socket's own buffer, as
// write() followed by flush() would, without arming and disarming the
// socket's write notifier for every reply; what the kernel does not take goes
// to the socket's buffer, which keeps the order from there on.
void writeNow(QTcpSocket *socket, const QByteArray &bytes)
{
    const char *data = bytes.constData();
    qint64 size = bytes.size();
    if (size > 0 && socket->state() == QAbstractSocket::ConnectedState
        && socket->bytesToWrite() == 0 && socket->socketDescriptor() >= 0) {
        ssize_t sent;
        do {
            sent = ::send(int(socket->socketDescriptor()), data, size_t(size),
                          MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (sent < 0 && errno == EINTR);
        // A send that takes 600 of 1000 bytes leaves the last 400 for the socket's buffer; a
        // failed one leaves them all.
        if (sent > 0) {
            data += sent;
            size -= sent;
        }
    }
    if (size > 0) {
        socket->write(data, size);
        socket->flush();
    }
}

} // namespace

ReplyWriter::ReplyWriter(QTcpSocket *socket, int connection, EventLog *log, QObject *parent)
    : QObject(parent)
    , m_socket(socket)
    , m_connection(connection)
    , m_log(log)
{
    m_gap.setSingleShot(true);
    connect(&m_gap, &QTimer::timeout, this, &ReplyWriter::pump);
}

void ReplyWriter::setShaping(const ReplyShaping &shaping)
{
    // Replies already held must go out when holding ends, or later ones would overtake them in
    // release(). Pieces already queued keep their old size.
    m_shaping = shaping;
    if (m_shaping.coalesce <= 1)
        flushHeld();
}

bool ReplyWriter::isIdle() const
{
    return m_delayed == 0 && m_held.isEmpty() && m_pieces.isEmpty();
}

void ReplyWriter::send(const QByteArray &reply)
{
    if (m_shaping.delayMs <= 0) {
        release(reply);
        return;
    }
    ++m_delayed;
    // With this as context, a pending reply is dropped if the writer is destroyed first. The count
    // falls before release(), so that pump() can find the writer idle.
    QTimer::singleShot(m_shaping.delayMs, this, [this, reply] {
        --m_delayed;
        release(reply);
        checkDrained();
    });
}

void ReplyWriter::release(const QByteArray &reply)
{
    if (m_shaping.coalesce <= 1) {
        queue(reply);
        return;
    }
    m_held.append(reply);
    if (m_held.size() < m_shaping.coalesce) {
        EventLog::Line(m_log, QLatin1String("held"))
            .add(QLatin1String("conn"), m_connection)
            .add(QLatin1String("held"), int(m_held.size()));
        return;
    }
    flushHeld();
}

void ReplyWriter::flushHeld()
{
    if (m_held.isEmpty())
        return;
    const QByteArray bytes = m_held.join();
    m_held.clear();
    queue(bytes);
}

void ReplyWriter::queue(const QByteArray &bytes)
{
    // Cuts ignore where replies begin: 10 bytes with splitBytes 4 become 4, 4 and 2.
    const int piece = m_shaping.splitBytes > 0 ? m_shaping.splitBytes : bytes.size();
    for (int at = 0; at < bytes.size(); at += piece)
        m_pieces.enqueue(bytes.mid(at, piece));
    pump();
}

void ReplyWriter::pump()
{
    // While the gap runs, new pieces only join the queue, which keeps their order; the timeout
    // calls pump() again. No gap follows the last piece.
    while (!m_pieces.isEmpty() && !m_gap.isActive()) {
        const QByteArray piece = m_pieces.dequeue();
        writeNow(m_socket, piece);
        EventLog::Line(m_log, QLatin1String("write"))
            .add(QLatin1String("conn"), m_connection)
            .add(QLatin1String("bytes"), int(piece.size()))
            .addHex(QLatin1String("hex"), piece);
        // Pieces a moment apart reach the client in separate reads.
        if (m_shaping.splitBytes > 0 && m_shaping.splitGapMs > 0 && !m_pieces.isEmpty())
            m_gap.start(m_shaping.splitGapMs);
    }
    checkDrained();
}

void ReplyWriter::checkDrained()
{
    if (isIdle())
        Q_EMIT drained();
}
