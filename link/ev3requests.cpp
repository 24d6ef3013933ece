#include "ev3requests.h"

#include <QtGlobal>

void Ev3Requests::add(const Request &request)
{
    m_requests.push_back(request);
    ++m_byCounter[request.counter];
    if (request.battery)
        ++m_batteryReads;
    if (request.ports)
        ++m_portsReads;
}

bool Ev3Requests::settle(quint16 counter, qint64 now, Request *settled)
{
    const auto waiting = m_byCounter.find(counter);
    if (waiting == m_byCounter.end())
        return false;
    if (--*waiting == 0)
        m_byCounter.erase(waiting);
    // The brick answers in order, so this is nearly always the front.
    auto request = m_requests.begin();
    while (request->counter != counter)
        ++request;
    *settled = *request;
    m_requests.erase(request);
    if (settled->battery)
        --m_batteryReads;
    if (settled->ports)
        --m_portsReads;

    // As TCP smooths its round trip: the first sample as it is, then an
    // eighth of each difference.
    const double sample = double(now - settled->sentAt);
    if (m_srtt < 0)
        m_srtt = sample;
    else
        m_srtt += (sample - m_srtt) / 8;
    return true;
}

void Ev3Requests::clear()
{
    m_requests.clear();
    m_byCounter.clear();
    m_batteryReads = 0;
    m_portsReads = 0;
}

int Ev3Requests::roundTrip() const
{
    return m_srtt < 0 ? -1 : qRound(m_srtt);
}
