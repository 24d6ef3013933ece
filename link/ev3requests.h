#pragma once

#include <QHash>

#include <deque>

// The requests on one connection that wait for their reply, oldest first, and
// the round trip they take. Times are milliseconds on the caller's clock.
class Ev3Requests
{
public:
    struct Request
    {
        qint64 sentAt = 0;
        quint16 counter = 0;
        bool battery = false; // the link's own read of the battery
        bool ports = false; // the link's own read of the ports' devices
    };

    void add(const Request &request);
    // The oldest request with this counter has its answer, at now: taken out
    // and timed into the round trip. False when none with the counter waits.
    bool settle(quint16 counter, qint64 now, Request *settled);
    // The connection ended: nothing asked on it will be answered.
    void clear();

    bool awaits(quint16 counter) const { return m_byCounter.contains(counter); }
    bool awaitsBattery() const { return m_batteryReads > 0; }
    bool awaitsPorts() const { return m_portsReads > 0; }
    bool isEmpty() const { return m_requests.empty(); }
    const Request &oldest() const { return m_requests.front(); }

    // The smoothed round trip in whole ms, -1 until measured.
    int roundTrip() const;
    void resetRoundTrip() { m_srtt = -1; }

private:
    std::deque<Request> m_requests;
    QHash<quint16, int> m_byCounter; // requests in m_requests by counter
    int m_batteryReads = 0;
    int m_portsReads = 0;
    double m_srtt = -1; // ms
};
