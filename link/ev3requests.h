#pragma once

#include <QByteArray>
#include <QVector>

#include <deque>

// The requests on one connection that wait for their reply, oldest first. The
// brick executes direct commands one at a time and answers them in the order it
// got them, so a reply is always for the oldest request still waiting; one that
// is not cannot be placed at all. Times are milliseconds on the caller's clock.
class Ev3Requests
{
public:
    enum Kind {
        Other, // a frame wanting a reply that the link did not make itself
        SensorRead, // one sensor's read, its frame as the sensor built it
        BatchRead, // several sensors' reads in one command
        BatteryRead, // the link's own read of the battery
        PortsRead, // the link's own read of the ports' devices
    };

    // One sensor's read: its component id and the frame it built.
    struct Read
    {
        quint16 counter = 0;
        QByteArray frame;
    };

    struct Request
    {
        qint64 sentAt = 0;
        quint16 counter = 0;
        Kind kind = Other;
        // SensorRead: the one read.
        Read read;
        // BatchRead: the reads in the order of their global bytes.
        QVector<Read> batch;

        bool isRead() const { return kind != Other; }
    };

    void add(Request request) { m_requests.push_back(std::move(request)); }
    // Takes the oldest request out; the caller has checked that one waits.
    Request takeOldest();
    // The connection ended: nothing asked on it will be answered.
    void clear() { m_requests.clear(); }

    // True while a request with this counter (a read of a batch included)
    // waits.
    bool awaits(quint16 counter) const;
    bool isEmpty() const { return m_requests.empty(); }
    const Request &oldest() const { return m_requests.front(); }

private:
    std::deque<Request> m_requests;
};

// The round trip of the brick's replies, smoothed over about TimeConstant ms
// of samples however many come in that time.
class Ev3RoundTrip
{
public:
    static constexpr double TimeConstant = 2000; // ms

    void add(double sample, qint64 now);
    void reset() { m_value = -1; }
    // Whole ms, -1 until measured.
    int value() const;

private:
    double m_value = -1;
    qint64 m_at = 0;
};
