#pragma once

#include <QtGlobal>

// Lets a message about a trouble that recurs (a retry every second that fails
// the same way) through the first time, then at most once per interval, and
// counts the ones held back in between, so that the next one can say how
// many there were. Times are milliseconds on the caller's clock.
class Ev3LogRate
{
public:
    static constexpr qint64 DefaultInterval = 60000; // ms

    explicit Ev3LogRate(qint64 intervalMs = DefaultInterval)
        : m_interval(intervalMs)
    { }

    // The trouble came again at now. True when this time is to be logged;
    // heldBack then holds how many were not logged since the last one.
    bool admit(qint64 now, int *heldBack);
    // The trouble is over: the next time it comes is logged at once.
    void reset();

private:
    qint64 m_interval;
    qint64 m_loggedAt = 0;
    int m_heldBack = 0;
    bool m_logged = false;
};
