#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QThread>

#include <chrono>

class PacedBrickWorker;

// A brick that works as a real EV3 does: one direct command at a time, each
// taking the service time, in the order they came. It beacons to
// 127.0.0.1:3015 until a client connects, accepts any unlock request, answers
// every frame that wants a reply with its global bytes (a value of 1.0 for a
// sensor read; for counter 0 the battery, or, when the frame asks for the
// ports' devices, 126 for each: nothing plugged in), or with a failed reply
// (type 0x04) for a command that reads a sensor on a port it is told to fail,
// as a brick fails a whole command when one of its reads cannot be done. It
// can stall with its connection open, taking frames in but executing none,
// and then go on where it stopped, as a brick behind a WiFi blip does. Its
// sockets live on a thread of its own, so it keeps its pace while the test's
// thread is busy; every public function may be called from the test's thread.
class PacedBrick
{
public:
    using Clock = std::chrono::steady_clock;

    struct Frame
    {
        QByteArray bytes;
        Clock::time_point executed; // when its service time was over
    };

    static constexpr quint16 TcpPort = 5555;
    static constexpr quint16 DiscoveryPort = 3015;

    explicit PacedBrick(int serviceMs);
    ~PacedBrick();
    PacedBrick(const PacedBrick &) = delete;
    PacedBrick &operator=(const PacedBrick &) = delete;

    bool start();

    // A command that reads the sensor on this input port (1-4), alone or
    // among others, gets the failed reply (type 0x04).
    void setFailingPort(int port, bool fail);
    // True stops executing: frames are taken in and wait; false goes on with
    // them in order, each its service time.
    void setStalled(bool stalled);
    void setBattery(float volts, qint8 percent);
    // Orderly close of the current connection; beaconing starts again.
    void closeClient();

    bool clientConnected() const;
    // Every frame executed on the current connection, in order.
    QList<Frame> executed() const;
    // The most requests of one counter that were waiting at the brick at
    // once, on any connection so far.
    int mostOutstanding(quint16 counter) const;
    int connectionCount() const;

    // The input ports (1-4) that a frame's sensor reads (opINPUT_DEVICE
    // READY_SI) address, in the order of its byte code.
    static QList<int> sensorPorts(const QByteArray &frame);

private:
    friend class PacedBrickWorker;

    mutable QMutex m_mutex;
    int m_serviceMs;
    QHash<int, bool> m_failingPorts;
    float m_volts = 7.9f;
    qint8 m_percent = 82;
    bool m_connected = false;
    int m_connections = 0;
    QList<Frame> m_executed;
    QHash<quint16, int> m_outstanding;
    QHash<quint16, int> m_mostOutstanding;

    QThread m_thread;
    PacedBrickWorker *m_worker = nullptr;
};
