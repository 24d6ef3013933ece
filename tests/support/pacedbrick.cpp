/*
 * Plays a brick that needs a fixed time for each command, so that tests can see how commands pile
 * up. On the worker's thread, read() cuts the input into frames and queues them, and the
 * single-shot m_service timer has finishFrame() take one from the head, record it with its time
 * and answer it if a reply is wanted. Beacons go out while no client is connected. Results and
 * settings are shared with the test under m_mutex, while calls that touch sockets or timers block
 * until the worker has run them. start() must succeed before a client can connect.
 */
#include "pacedbrick.h"

#include "beaconer.h"
#include "testbytes.h"

#include <QHostAddress>
#include <QMutexLocker>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>
#include <QtEndian>

namespace {
constexpr int BeaconIntervalMs = 100;
// The type byte, at offset 4 of a frame and of a reply alike.
constexpr char ReplyWanted = 0x00;
constexpr char ReplyOk = 0x02;
constexpr char ReplyFailed = 0x04;
} // namespace

// Lives on PacedBrick's thread and owns every socket and timer there.
class PacedBrickWorker : public QObject
{
public:
    explicit PacedBrickWorker(PacedBrick *brick)
        : m_brick(brick)
    { }

    bool start()
    {
        m_server = new QTcpServer(this);
        connect(m_server, &QTcpServer::newConnection, this, [this] { accept(); });
        if (!m_server->listen(QHostAddress::Any, PacedBrick::TcpPort))
            return false;
        m_beacon = new QUdpSocket(this);
        m_beaconTimer = new QTimer(this);
        connect(m_beaconTimer, &QTimer::timeout, this, [this] {
            m_beacon->writeDatagram(support::beacon("0016535D7E2D", "paced"),
                                    QHostAddress::LocalHost, PacedBrick::DiscoveryPort);
        });
        // The first beacon goes out one interval after start(), not at once.
        m_beaconTimer->start(BeaconIntervalMs);
        m_service = new QTimer(this);
        m_service->setSingleShot(true);
        // Qt's default coarse timer may be off by some percent, and over a long queue that error
        // would add up.
        m_service->setTimerType(Qt::PreciseTimer);
        m_service->setInterval(m_brick->m_serviceMs);
        connect(m_service, &QTimer::timeout, this, [this] { finishFrame(); });
        return true;
    }

    void stop()
    {
        // Nothing a socket reports while it goes may reach us.
        if (m_client)
            m_client->disconnect(this);
        delete m_client;
        delete m_server;
        delete m_beacon;
        delete m_beaconTimer;
        delete m_service;
    }

    void closeClient()
    {
        if (m_client)
            m_client->disconnectFromHost();
    }

    // Call after a successful start(), which creates m_service. A stall stops the clock on the
    // frame at the head but leaves it queued, so it gets its full service time afresh afterwards.
    // Input is still read and queued meanwhile, and the outstanding counts go on rising.
    void setStalled(bool stalled)
    {
        m_stalled = stalled;
        if (stalled)
            m_service->stop();
        else if (!m_service->isActive() && !m_queue.isEmpty())
            m_service->start();
    }

private:
    void accept()
    {
        while (QTcpSocket *socket = m_server->nextPendingConnection()) {
            if (m_client) {
                m_client->disconnect(this);
                m_client->abort();
                m_client->deleteLater();
            }
            m_client = socket;
            m_unlocked = false;
            m_input.clear();
            m_queue.clear();
            // Otherwise the time started for the old client's frame would run out on a frame of
            // the new one.
            m_service->stop();
            m_beaconTimer->stop();
            {
                QMutexLocker lock(&m_brick->m_mutex);
                m_brick->m_connected = true;
                ++m_brick->m_connections;
                m_brick->m_executed.clear();
                // m_mostOutstanding is not cleared with these, so its peaks carry over from one
                // connection to the next.
                m_brick->m_outstanding.clear();
            }
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                if (socket != m_client)
                    return;
                // Commands still waiting are dropped and never show up in executed(); what was
                // executed stays readable until the next connection.
                m_queue.clear();
                m_service->stop();
                m_beaconTimer->start();
                QMutexLocker lock(&m_brick->m_mutex);
                m_brick->m_connected = false;
            });
        }
    }

    void read(QTcpSocket *socket)
    {
        m_input += socket->readAll();
        if (!m_unlocked) {
            // The first read is the unlock request, whatever it says.
            m_unlocked = true;
            m_input.clear();
            socket->write("Accept:EV340\r\n\r\n");
            return;
        }
        // Cut into frames by their length field; a partial tail waits.
        int at = 0;
        while (m_input.size() - at >= 2) {
            const int length = qFromLittleEndian<quint16>(m_input.constData() + at);
            if (m_input.size() - at - 2 < length)
                break;
            const QByteArray frame = m_input.mid(at, 2 + length);
            at += 2 + length;
            m_queue.append(frame);
            // Seven bytes reach to the end of the reply size at offset 5, which replyTo() reads.
            // finishFrame() uses the same condition, so each count added here is matched there.
            if (frame.size() >= 7 && frame.at(4) == ReplyWanted) {
                const quint16 counter = qFromLittleEndian<quint16>(frame.constData() + 2);
                QMutexLocker lock(&m_brick->m_mutex);
                // If three frames with counter 7 arrive before the first is finished, the count
                // and the peak are both 3. When one is done and another comes, the count goes to 2
                // and back to 3, and the peak stays.
                const int waiting = ++m_brick->m_outstanding[counter];
                int &most = m_brick->m_mostOutstanding[counter];
                most = qMax(most, waiting);
            }
        }
        m_input.remove(0, at);
        // Starting a running timer would begin its interval again, and a client that sends
        // steadily could then keep the head frame from ever finishing.
        if (!m_stalled && !m_service->isActive() && !m_queue.isEmpty())
            m_service->start();
    }

    // The frame at the head of the queue has had its service time.
    void finishFrame()
    {
        if (m_queue.isEmpty() || !m_client)
            return;
        const QByteArray frame = m_queue.takeFirst();
        const auto now = PacedBrick::Clock::now();
        QByteArray reply;
        // replyTo() locks m_mutex itself, so it is called before the lock below.
        if (frame.size() >= 7 && frame.at(4) == ReplyWanted)
            reply = replyTo(frame);
        {
            QMutexLocker lock(&m_brick->m_mutex);
            m_brick->m_executed.append({frame, now});
            // A reply has at least 5 bytes, so an empty one means that none was wanted and nothing
            // was counted.
            if (!reply.isEmpty())
                --m_brick->m_outstanding[qFromLittleEndian<quint16>(frame.constData() + 2)];
        }
        // Written after the record is made, so a client that has seen the reply will find the
        // frame in executed().
        if (!reply.isEmpty())
            m_client->write(reply);
        if (!m_stalled && !m_queue.isEmpty())
            m_service->start();
    }

    QByteArray replyTo(const QByteArray &frame) const
    {
        const quint16 counter = qFromLittleEndian<quint16>(frame.constData() + 2);
        QMutexLocker lock(&m_brick->m_mutex);
        // The low ten bits give the number of result bytes asked for: 0x0410 asks for 16. That
        // also keeps a reply to 5 + 1023 bytes.
        const int globals = qFromLittleEndian<quint16>(frame.constData() + 5) & 0x3FF;
        bool failed = false;
        // One failing port fails the whole reply. It keeps its size, with zeros for results.
        for (int port : PacedBrick::sensorPorts(frame))
            failed = failed || m_brick->m_failingPorts.value(port);
        QByteArray reply(5 + globals, '\0');
        // The length leaves out its own two bytes: for 16 result bytes it is 19, in a reply of 21.
        qToLittleEndian<quint16>(quint16(3 + globals), reply.data());
        qToLittleEndian<quint16>(counter, reply.data() + 2);
        reply[4] = failed ? ReplyFailed : ReplyOk;
        if (failed || globals < 4)
            return reply;
        // The link's ports read: opINPUT_DEVICE GET_TYPEMODE, type and mode
        // of each port in turn; nothing is plugged in here.
        if (counter == 0 && frame.size() > 8 && quint8(frame.at(7)) == 0x99
            && frame.at(8) == 0x05) {
            // For 16 result bytes this fills offsets 5, 7 and so on up to 19; the mode bytes
            // between them stay 0.
            for (int i = 0; 2 * i < globals; ++i)
                reply[5 + 2 * i] = char(126);
            return reply;
        }
        // Counter 0 asks for the battery (volts, then percent); the rest read
        // a sensor.
        reply.replace(5, 4, floatBytes(counter == 0 ? m_brick->m_volts : 1.0f));
        // The volts take offsets 5 to 8, so offset 9 exists only from five result bytes on.
        if (counter == 0 && globals >= 5)
            reply[9] = char(m_brick->m_percent);
        return reply;
    }

    PacedBrick *m_brick;
    QTcpServer *m_server = nullptr;
    QUdpSocket *m_beacon = nullptr;
    QTimer *m_beaconTimer = nullptr;
    QTimer *m_service = nullptr;
    QPointer<QTcpSocket> m_client;
    bool m_unlocked = false;
    bool m_stalled = false;
    QByteArray m_input;
    // Whole frames in order of arrival; the head is the one being served and leaves only when its
    // time is up.
    QList<QByteArray> m_queue;
};

PacedBrick::PacedBrick(int serviceMs)
    : m_serviceMs(serviceMs)
{
    // The thread runs from here on, as start() and the destructor both wait for the worker's event
    // loop to take their calls.
    m_thread.start();
    m_worker = new PacedBrickWorker(this);
    m_worker->moveToThread(&m_thread);
}

PacedBrick::~PacedBrick()
{
    QMetaObject::invokeMethod(
        m_worker, [this] { m_worker->stop(); }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
    // The thread has ended, so the worker can be deleted from this one; stop() has already deleted
    // its sockets and timers on theirs.
    delete m_worker;
}

bool PacedBrick::start()
{
    bool started = false;
    QMetaObject::invokeMethod(
        m_worker, [this, &started] { started = m_worker->start(); }, Qt::BlockingQueuedConnection);
    return started;
}

void PacedBrick::setFailingPort(int port, bool fail)
{
    // Ports count from 1, as in sensorPorts(). The setting is looked up when a frame's service
    // ends, so it also affects frames already queued.
    QMutexLocker lock(&m_mutex);
    m_failingPorts.insert(port, fail);
}

void PacedBrick::setStalled(bool stalled)
{
    QMetaObject::invokeMethod(
        m_worker, [this, stalled] { m_worker->setStalled(stalled); }, Qt::BlockingQueuedConnection);
}

QList<int> PacedBrick::sensorPorts(const QByteArray &frame)
{
    // A parameter's size from its first byte: one byte in the short form
    // (LC0, LV0, GV0), else that byte and 1, 2 or 4 more.
    const auto parameterSize = [](quint8 first) {
        if (!(first & 0x80))
            return 1;
        switch (first & 0x07) {
        case 1:
            return 2;
        case 2:
            return 3;
        case 3:
            return 5;
        default:
            return 1;
        }
    };
    QList<int> ports;
    // Skips length (2), counter (2), type (1) and reply size (2). If 99 1D 00 02 00 00 01 60
    // follows, the port constant is 2 and the count 1, the single result 60 takes one byte, and
    // port 3 is listed.
    int at = 7;
    // opINPUT_DEVICE READY_SI: layer, port, type, mode, count, then one
    // result per value. Anything else ends the walk.
    while (at + 2 <= frame.size() && quint8(frame.at(at)) == 0x99 && frame.at(at + 1) == 0x1D) {
        at += 2;
        int port = -1;
        int count = 0;
        for (int i = 0; i < 5 && at < frame.size(); ++i) {
            const quint8 first = quint8(frame.at(at));
            // Port and count are short constants in every frame we get.
            if (i == 1 && !(first & 0xC0))
                port = first & 0x3F;
            if (i == 4 && !(first & 0xC0))
                count = first & 0x3F;
            at += parameterSize(first);
        }
        for (int i = 0; i < count && at < frame.size(); ++i)
            at += parameterSize(quint8(frame.at(at)));
        // Without a readable port, or with a parameter that runs past the end of the frame, the
        // walk stops and keeps the ports found so far.
        if (port < 0 || at > frame.size())
            break;
        ports.append(port + 1);
    }
    return ports;
}

void PacedBrick::setBattery(float volts, qint8 percent)
{
    QMutexLocker lock(&m_mutex);
    m_volts = volts;
    m_percent = percent;
}

void PacedBrick::closeClient()
{
    QMetaObject::invokeMethod(
        m_worker, [this] { m_worker->closeClient(); }, Qt::BlockingQueuedConnection);
}

bool PacedBrick::clientConnected() const
{
    QMutexLocker lock(&m_mutex);
    return m_connected;
}

QList<PacedBrick::Frame> PacedBrick::executed() const
{
    QMutexLocker lock(&m_mutex);
    return m_executed;
}

int PacedBrick::mostOutstanding(quint16 counter) const
{
    QMutexLocker lock(&m_mutex);
    // A counter that was never seen gives 0.
    return m_mostOutstanding.value(counter);
}

int PacedBrick::connectionCount() const
{
    QMutexLocker lock(&m_mutex);
    return m_connections;
}
