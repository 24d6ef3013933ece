#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QQueue>
#include <QTimer>

class EventLog;
class QTcpSocket;

// How replies go out; set by control lines, shared by all connections.
struct ReplyShaping
{
    int splitBytes = 0; // 0: whole replies
    int splitGapMs = 10;
    int coalesce = 0; // 0 or 1: every reply on its own
    int delayMs = 0;
};

// Writes one connection's replies, shaped: delayed, held back and written
// several at once, or cut into pieces with a pause between them.
class ReplyWriter : public QObject
{
    Q_OBJECT
public:
    ReplyWriter(QTcpSocket *socket, int connection, EventLog *log, QObject *parent = nullptr);

    void setShaping(const ReplyShaping &shaping);
    void send(const QByteArray &reply);
    void flushHeld();
    bool isIdle() const;

Q_SIGNALS:
    void drained();

private:
    void release(const QByteArray &reply);
    void queue(const QByteArray &bytes);
    void pump();
    void checkDrained();

    QTcpSocket *m_socket;
    int m_connection;
    EventLog *m_log;
    ReplyShaping m_shaping;
    int m_delayed = 0;
    QList<QByteArray> m_held;
    QQueue<QByteArray> m_pieces;
    QTimer m_gap;
};
