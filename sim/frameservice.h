#pragma once

#include "deadline.h"
#include "servicetime.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QQueue>
#include <QRandomGenerator>

class BrickSession;

// The brick's one command processor. A real EV3 executes direct commands one
// at a time, in the order they came, each taking its time. Frames wait here
// for their turn: a frame is executed once its service time has passed since
// the previous frame's execution or since it arrived, whichever is later. A
// frame of several opcodes may take longer than one of a single opcode.
// Stalled, it executes nothing until it is resumed. With no service time, no
// stall and nothing waiting, frames need not come here at all.
class FrameService : public QObject
{
    Q_OBJECT
public:
    explicit FrameService(QObject *parent = nullptr);

    void setServiceTime(const ServiceTime &time);
    ServiceTime serviceTime() const { return m_time; }
    void stall();
    void resume();
    bool isStalled() const { return m_stalled; }

    // Whether a frame that arrives now may be executed at once, as it comes.
    bool takesAtOnce() const;

    void enqueue(BrickSession *session, const QByteArray &frame);
    // Forgets the frames of a session that is gone; returns how many.
    int forget(const BrickSession *session);
    int waiting() const { return int(m_queue.size()); }

    static constexpr int MaxPerPass = 1024;

private:
    struct Pending
    {
        QPointer<BrickSession> session;
        QByteArray frame;
        qint64 arrivedUs;
    };

    // The service time of frame, in microseconds.
    qint64 draw(const QByteArray &frame);
    void schedule();
    void serve();

    ServiceTime m_time;
    bool m_stalled = false;
    QQueue<Pending> m_queue;
    qint64 m_headServiceUs = -1; // the head's service time, drawn once it is the head
    qint64 m_lastExecutedUs = 0;
    bool m_serving = false;
    Deadline m_deadline;
    QRandomGenerator m_random;
};
