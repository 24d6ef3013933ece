#include "frameservice.h"

#include "bricksession.h"
#include "bytecode.h"

FrameService::FrameService(QObject *parent)
    : QObject(parent)
    , m_random(QRandomGenerator::securelySeeded())
{
    connect(&m_deadline, &Deadline::reached, this, &FrameService::serve);
}

void FrameService::setServiceTime(const ServiceTime &time)
{
    m_time = time;
    // The frame in service takes the new time, counted from where it started.
    m_headServiceUs = -1;
    m_deadline.stop();
    schedule();
}

void FrameService::stall()
{
    m_stalled = true;
    m_deadline.stop();
}

void FrameService::resume()
{
    if (!m_stalled)
        return;
    m_stalled = false;
    schedule();
}

bool FrameService::takesAtOnce() const
{
    return m_time.isImmediate() && !m_stalled && m_queue.isEmpty();
}

void FrameService::enqueue(BrickSession *session, const QByteArray &frame)
{
    m_queue.enqueue({session, frame, Deadline::now()});
    schedule();
}

int FrameService::forget(const BrickSession *session)
{
    int forgotten = 0;
    for (int i = m_queue.size() - 1; i >= 0; --i) {
        const BrickSession *owner = m_queue.at(i).session;
        if (owner == session || !owner) {
            if (i == 0)
                m_headServiceUs = -1;
            m_queue.removeAt(i);
            ++forgotten;
        }
    }
    if (forgotten > 0) {
        m_deadline.stop();
        schedule();
    }
    return forgotten;
}

qint64 FrameService::draw(const QByteArray &frame)
{
    qint64 us = qint64(m_time.ms) * 1000;
    if (m_time.jitterMs > 0) {
        const qint64 spread = qint64(m_time.jitterMs) * 1000;
        us += qint64(m_random.bounded(double(2 * spread + 1))) - spread; // [0, 2 spread]
    }
    us = qMax<qint64>(0, us);
    // The opcodes the brick would run: those that decode, up to a fault.
    if (m_time.perOpcodeUs > 0)
        us += qint64(m_time.perOpcodeUs) * ByteCodeDecoder::decode(frame).instructions.size();
    return us;
}

void FrameService::schedule()
{
    // From within serve(), serve() goes on by itself.
    if (!m_serving && !m_deadline.isActive())
        serve();
}

// Executes every frame that is due, then waits for the next one's time.
void FrameService::serve()
{
    m_serving = true;
    int served = 0;
    while (!m_stalled && !m_queue.isEmpty()) {
        // A long run of frames due at once (no service time, a resume) lets
        // the event loop in now and then: control lines, other connections.
        if (++served > MaxPerPass) {
            m_deadline.start(Deadline::now());
            break;
        }
        if (m_headServiceUs < 0)
            m_headServiceUs = draw(m_queue.head().frame);
        const qint64 now = Deadline::now();
        const qint64 due = qMax(m_queue.head().arrivedUs, m_lastExecutedUs) + m_headServiceUs;
        if (due > now) {
            m_deadline.start(due);
            break;
        }
        const Pending next = m_queue.dequeue();
        m_headServiceUs = -1;
        if (next.session)
            next.session->execute(next.frame, int(m_queue.size()));
        m_lastExecutedUs = Deadline::now();
    }
    m_serving = false;
}
