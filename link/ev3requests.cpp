#include "ev3requests.h"

#include <QtGlobal>

#include <cmath>

Ev3Requests::Request Ev3Requests::takeOldest()
{
    Request request = std::move(m_requests.front());
    m_requests.pop_front();
    return request;
}

bool Ev3Requests::awaits(quint16 counter) const
{
    for (const Request &request : m_requests) {
        if (request.kind == BatchRead) {
            for (const Read &read : request.batch) {
                if (read.counter == counter)
                    return true;
            }
        } else if (request.counter == counter) {
            return true;
        }
    }
    return false;
}

void Ev3RoundTrip::add(double sample, qint64 now)
{
    if (m_value < 0) {
        m_value = sample;
    } else {
        // Each sample weighs by the time since the last: a brick answering
        // 200 times a second moves the figure no faster than one answering
        // twice.
        const double weight = 1.0 - std::exp(-double(qMax<qint64>(now - m_at, 0)) / TimeConstant);
        m_value += (sample - m_value) * weight;
    }
    m_at = now;
}

int Ev3RoundTrip::value() const
{
    return m_value < 0 ? -1 : qRound(m_value);
}
