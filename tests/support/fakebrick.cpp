/*
 * Plays a brick's end of the link with real sockets on a worker thread. Public calls that set or
 * read shared state lock m_mutex; those that touch a socket run a lambda on the worker through
 * runOn() and wait for it, and do nothing while there is no worker. Client bytes reach
 * handleBytes() from readClient() or from the slow timer: the first chunk is taken as the unlock
 * request, later ones go through cutFrames(), which produces the replies. Do not hold m_mutex
 * across runOn(): the worker may need it before it gets to the lambda.
 */
#include "fakebrick.h"

#include "beaconer.h"
#include "testbytes.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QMutexLocker>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>
#include <QtEndian>

// Lives on FakeBrick's thread and owns every socket; all its functions run there.
class FakeBrickWorker : public QObject
{
public:
    explicit FakeBrickWorker(FakeBrick *brick)
        : m_brick(brick)
        , m_slowTimer(new QTimer(this)) // a child, so it moves to the thread with us
    {
        // With 64 bytes per tick and a tick every 20 ms, a slow connection is drained at about
        // 3200 bytes a second.
        m_slowTimer->setInterval(FakeBrick::SlowReadIntervalMs);
        connect(m_slowTimer, &QTimer::timeout, this, [this] {
            if (m_client && !m_paused)
                handleBytes(m_client, m_client->read(FakeBrick::SlowReadBytes));
        });
    }

    bool start()
    {
        m_server = new QTcpServer(this);
        connect(m_server, &QTcpServer::newConnection, this, [this] { acceptConnections(); });
        if (!listen())
            return false;
        // Opened here, not at the first beacon, so that beaconPort() has its value as soon as
        // start() returns.
        QUdpSocket *beacon = udpSocket(0);
        if (!beacon)
            return false;
        QMutexLocker lock(&m_brick->m_mutex);
        m_brick->m_beaconPort = beacon->localPort();
        return true;
    }

    void stop()
    {
        // abort() can run the disconnected handler, which locks m_mutex itself, so the lock below
        // is taken only once the sockets are gone.
        if (m_client) {
            m_client->abort();
            delete m_client;
        }
        qDeleteAll(m_udpSockets);
        m_udpSockets.clear();
        delete m_server;
        m_server = nullptr;
        QMutexLocker lock(&m_brick->m_mutex);
        m_brick->m_clientConnected = false;
    }

    bool listen()
    {
        // QTcpServer::listen() fails on a server that already listens, so that case is answered
        // first; setRefuseConnections(false) may then be called at any time after start().
        return m_server->isListening() || m_server->listen(QHostAddress::Any, FakeBrick::TcpPort);
    }

    void setRefuseConnections(bool refuse)
    {
        if (refuse)
            m_server->close();
        else
            listen();
    }

    void sendDatagram(const QByteArray &datagram, quint16 fromPort)
    {
        if (QUdpSocket *socket = udpSocket(fromPort))
            socket->writeDatagram(datagram, QHostAddress::LocalHost, FakeBrick::DiscoveryPort);
    }

    void sendToClient(const QByteArray &bytes)
    {
        if (m_client) {
            m_client->write(bytes);
            m_client->flush();
        }
    }

    void closeClient()
    {
        if (m_client)
            m_client->disconnectFromHost();
    }

    void abortClient()
    {
        if (m_client)
            m_client->abort();
    }

    void setSlowReading(bool slow)
    {
        m_slow = slow;
        if (slow) {
            m_slowTimer->start();
        } else {
            m_slowTimer->stop();
        }
        if (m_client)
            applyReading(m_client);
    }

    void setReading(bool reading)
    {
        m_paused = !reading;
        if (m_client)
            applyReading(m_client);
    }

private:
    QUdpSocket *udpSocket(quint16 port)
    {
        // Sockets are kept under the port that was asked for, so repeated sends from one port
        // share a socket. Key 0 is the ephemeral one: it is bound once, and later sends with port
        // 0 keep the port beaconPort() reports.
        if (QUdpSocket *socket = m_udpSockets.value(port))
            return socket;
        auto *socket = new QUdpSocket(this);
        if (!socket->bind(QHostAddress::Any, port)) {
            delete socket;
            return nullptr;
        }
        connect(socket, &QUdpSocket::readyRead, this, [this, socket, port] {
            while (socket->hasPendingDatagrams()) {
                FakeBrick::Answer answer;
                answer.data.resize(int(qMax<qint64>(socket->pendingDatagramSize(), 0)));
                socket->readDatagram(answer.data.data(), answer.data.size(), &answer.sender,
                                     &answer.senderPort);
                // Key 0 says nothing about the real port, so the system's choice is reported for
                // it.
                answer.localPort = port ? port : socket->localPort();
                QMutexLocker lock(&m_brick->m_mutex);
                m_brick->m_answers.append(answer);
            }
        });
        m_udpSockets.insert(port, socket);
        return socket;
    }

    void acceptConnections()
    {
        while (QTcpSocket *socket = m_server->nextPendingConnection()) {
            // The old socket is cut off from our handlers before abort(), so that nothing it
            // reports on its way out is taken for news of the new connection.
            if (m_client) {
                m_client->disconnect(this);
                m_client->abort();
                m_client->deleteLater();
            }
            m_client = socket;
            m_unlocked = false;
            m_frames.clear();
            // Each write its own segment: an answer in pieces arrives in pieces.
            socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            applyReading(socket);
            {
                QMutexLocker lock(&m_brick->m_mutex);
                ++m_brick->m_connectionCount;
                m_brick->m_clientConnected = true;
                m_brick->m_unlockRequest.clear();
                m_brick->m_received.clear();
                m_brick->m_batteryReads = 0;
                m_brick->m_portsReads = 0;
                m_brick->m_unlockAnswered = false;
            }
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readClient(socket); });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                if (socket != m_client)
                    return;
                QMutexLocker lock(&m_brick->m_mutex);
                m_brick->m_clientConnected = false;
            });
            // A client may have gone before the disconnected handler was connected. That signal
            // will not come again, so the state is checked once by hand.
            if (socket->state() != QAbstractSocket::ConnectedState) {
                QMutexLocker lock(&m_brick->m_mutex);
                m_brick->m_clientConnected = false;
            }
        }
    }

    void applyReading(QTcpSocket *socket)
    {
        // A pause takes hold only after the unlock; until then the request is read as usual, and
        // handleBytes() calls back here once it has it.
        if (m_paused && m_unlocked) {
            // Nothing leaves the kernel's buffers: once they are full, the
            // client's own output backs up.
            socket->setReadBufferSize(1);
        } else if (m_slow) {
            // Little waits in Qt's buffer on our side; once the kernel's
            // buffers are full, the client's own output backs up.
            socket->setReadBufferSize(FakeBrick::SlowReadBytes);
        } else {
            // Size 0 means no limit. Bytes already in Qt's buffer from a slow or paused spell
            // raise no new readyRead of their own, so they are read here; without that they could
            // wait until the client sends more.
            socket->setReadBufferSize(0);
            readClient(socket);
        }
    }

    void readClient(QTcpSocket *socket)
    {
        if ((m_slow || m_paused) && m_unlocked)
            return; // the timer reads, or nobody does
        handleBytes(socket, socket->readAll());
    }

    void handleBytes(QTcpSocket *socket, const QByteArray &bytes)
    {
        // The slow timer also ticks when nothing has arrived. An empty chunk must not pass for the
        // unlock request.
        if (bytes.isEmpty())
            return;
        if (m_unlocked) {
            QByteArray replies;
            {
                // Appending the bytes and taking the link's own reads out again happen under one
                // lock, so received() never shows a battery or ports read that arrived whole in
                // this chunk.
                QMutexLocker lock(&m_brick->m_mutex);
                m_brick->m_received += bytes;
                m_frames += bytes;
                replies = cutFrames();
            }
            m_brick->m_receivedMore.wakeAll();
            if (!replies.isEmpty()) {
                socket->write(replies);
                socket->flush();
            }
            return;
        }
        // Set before applyReading(), which ignores a pause until the unlock has been read. From
        // here on further bytes count as commands, even while pieces of the unlock answer are
        // still to be written.
        m_unlocked = true;
        if (m_paused)
            applyReading(socket);
        QList<QByteArray> pieces;
        int gapMs = 0;
        bool close = false;
        {
            QMutexLocker lock(&m_brick->m_mutex);
            m_brick->m_unlockRequest = bytes;
            // Decided under the lock but carried out after it: disconnectFromHost() can emit
            // disconnected at once, and that handler locks m_mutex too.
            close = m_brick->m_mode == FakeBrick::Close && m_brick->m_unlockPieces.isEmpty()
                && m_brick->m_unlockAnswer.isEmpty();
            gapMs = m_brick->m_unlockGapMs;
            // Pieces win over a single answer, and that over the mode. In Silent mode the list
            // stays empty.
            if (!m_brick->m_unlockPieces.isEmpty())
                pieces = m_brick->m_unlockPieces;
            else if (!m_brick->m_unlockAnswer.isEmpty())
                pieces << m_brick->m_unlockAnswer;
            else if (m_brick->m_mode == FakeBrick::Accept)
                pieces << "Accept:EV340\r\n\r\n";
            else if (m_brick->m_mode == FakeBrick::Refuse)
                pieces << "Reject\r\n\r\n";
        }
        if (close) {
            socket->disconnectFromHost();
            return;
        }
        writePieces(socket, pieces, gapMs);
    }

    void writePieces(QTcpSocket *socket, QList<QByteArray> pieces, int gapMs)
    {
        // Writes the first piece now and leaves the rest to a timer that calls back with the
        // shortened list. Three pieces with a gap of 50 ms go out at about 0, 50 and 100 ms, and
        // m_unlockAnswered is set with the third. An empty list sets it at once.
        if (!pieces.isEmpty()) {
            socket->write(pieces.takeFirst());
            socket->flush();
        }
        if (pieces.isEmpty()) {
            QMutexLocker lock(&m_brick->m_mutex);
            m_brick->m_unlockAnswered = true;
            return;
        }
        QPointer<QTcpSocket> alive(socket);
        QTimer::singleShot(gapMs, this, [this, alive, pieces, gapMs] {
            // The socket may have been deleted or replaced during the gap. The chain then ends,
            // and the new connection's m_unlockAnswered is left alone.
            if (alive && alive == m_client)
                writePieces(alive, pieces, gapMs);
        });
    }

    // Cuts the commands into frames, takes the link's battery and ports reads
    // out of received() and answers what wants an answer. Runs with the mutex
    // held.
    QByteArray cutFrames()
    {
        static const QByteArray battery = FakeBrick::batteryRead();
        static const QByteArray ports = FakeBrick::portsRead();
        const auto isFrame = [this](int at, int size, const QByteArray &frame) {
            return size == frame.size()
                && std::memcmp(m_frames.constData() + at, frame.constData(), size_t(size)) == 0;
        };
        // Finds the frame in received() by counting from the end, which stays right after earlier
        // removals in the same pass. With 40 bytes received, 23 in m_frames and a frame at 10, the
        // offset is 40 - (23 - 10) = 27. A negative offset means the frame's start is no longer
        // there.
        const auto takeOut = [this](int at, int size) {
            // received() ends with what m_frames holds, unless the test
            // cleared it meanwhile.
            const int offset = m_brick->m_received.size() - (m_frames.size() - at);
            if (offset >= 0)
                m_brick->m_received.remove(offset, size);
        };
        int at = 0;
        QByteArray replies;
        // Five bytes are the length (2), the counter (2) and the type (1), so the type at offset 4
        // can be read below whatever the length field says.
        while (m_frames.size() - at >= 5) {
            const int length = qFromLittleEndian<quint16>(m_frames.constData() + at);
            // The length does not count its own two bytes. If 8 bytes of a 13-byte battery read
            // have come, the length is 11 and 8 - 2 = 6 is too few, so they wait in m_frames; with
            // the other 5 the frame is complete.
            if (m_frames.size() - at - 2 < length)
                break;
            const int size = 2 + length;
            if (isFrame(at, size, battery)) {
                // Counted and taken out even while stalled; a stall holds back just the reply.
                ++m_brick->m_batteryReads;
                takeOut(at, size);
                if (!m_brick->m_stalled)
                    replies += batteryReply();
            } else if (isFrame(at, size, ports)) {
                ++m_brick->m_portsReads;
                takeOut(at, size);
                if (!m_brick->m_stalled)
                    replies += portsReply();
            } else if (m_brick->m_answerReads && !m_brick->m_stalled
                       && m_frames.at(at + 4) == 0x00) {
                QByteArray reply = QByteArray::fromHex("070000000200 00803f");
                // The counter is copied as raw bytes, in the order it came, so that the client can
                // match the reply to its request.
                reply[2] = m_frames.at(at + 2);
                reply[3] = m_frames.at(at + 3);
                replies += reply;
            }
            at += size;
        }
        m_frames.remove(0, at);
        return replies;
    }

    QByteArray portsReply() const
    {
        // Length 19, counter 0, reply 0x02, type and mode of each port.
        QByteArray reply = QByteArray::fromHex("1300000002");
        // The mode is 0 for each port. Eight pairs after the 5-byte head make 21 bytes, which is
        // the fixed length 19 plus its own two.
        for (int type : m_brick->m_portTypes)
            reply.append(char(type)).append('\0');
        return reply;
    }

    QByteArray batteryReply() const
    {
        // Length 8, counter 0, reply 0x02, the volts as a float, the percent.
        QByteArray reply = QByteArray::fromHex("0800000002");
        // The length in the head is fixed: counter 2, reply type 1, volts 4 and percent 1 make 8.
        // It has to change with anything added here.
        reply.append(floatBytes(m_brick->m_batteryVolts));
        reply.append(char(m_brick->m_batteryPercent));
        return reply;
    }

    FakeBrick *m_brick;
    QTcpServer *m_server = nullptr;
    QPointer<QTcpSocket> m_client;
    // This flag and the members below are used on the worker's thread alone and need no lock. It
    // is reset for each connection.
    bool m_unlocked = false;
    bool m_slow = false;
    bool m_paused = false; // reads nothing after the unlock
    QTimer *m_slowTimer;
    QByteArray m_frames; // commands not yet cut into frames
    QHash<quint16, QUdpSocket *> m_udpSockets; // by requested port, 0 = ephemeral
};

namespace {
template<typename F>
void runOn(QObject *worker, F &&f)
{
    // Waits until the worker's event loop has run f, so lambdas may capture the caller's locals by
    // reference. The call must come from another thread, and with the worker's thread running, or
    // it would never return.
    QMetaObject::invokeMethod(worker, std::forward<F>(f), Qt::BlockingQueuedConnection);
}
} // namespace

FakeBrick::FakeBrick()
{
    m_thread.setObjectName(QStringLiteral("FakeBrick"));
}

FakeBrick::~FakeBrick()
{
    stop();
}

bool FakeBrick::start()
{
    if (m_worker)
        return true;
    m_worker = new FakeBrickWorker(this);
    m_worker->moveToThread(&m_thread);
    // The worker has to be deleted on its own thread. Deferred deletions are still carried out
    // when a QThread finishes, so it is gone by the time wait() in stop() returns.
    QObject::connect(&m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread.start();
    bool ok = false;
    runOn(m_worker, [&] { ok = m_worker->start(); });
    return ok;
}

void FakeBrick::stop()
{
    if (!m_worker)
        return;
    // The sockets are closed on the thread they live on, while its event loop still runs to take
    // the call.
    runOn(m_worker, [this] { m_worker->stop(); });
    m_thread.quit();
    m_thread.wait();
    m_worker = nullptr; // deleted by the thread's finished signal
}

void FakeBrick::setSerial(const QByteArray &serial)
{
    QMutexLocker lock(&m_mutex);
    m_serial = serial;
}

QByteArray FakeBrick::serial() const
{
    QMutexLocker lock(&m_mutex);
    return m_serial;
}

void FakeBrick::setUnlockMode(UnlockMode mode)
{
    QMutexLocker lock(&m_mutex);
    m_mode = mode;
}

void FakeBrick::setUnlockAnswer(const QByteArray &answer)
{
    QMutexLocker lock(&m_mutex);
    m_unlockAnswer = answer;
}

QByteArray FakeBrick::beaconText(const QByteArray &serial)
{
    return support::beacon(serial, "EV3");
}

void FakeBrick::sendBeacon(quint16 fromPort)
{
    // serial() has released the mutex again before the worker is asked to send.
    sendDatagram(beaconText(serial()), fromPort);
}

void FakeBrick::sendDatagram(const QByteArray &datagram, quint16 fromPort)
{
    if (m_worker)
        runOn(m_worker, [&] { m_worker->sendDatagram(datagram, fromPort); });
}

quint16 FakeBrick::beaconPort() const
{
    QMutexLocker lock(&m_mutex);
    return m_beaconPort;
}

QList<FakeBrick::Answer> FakeBrick::answers() const
{
    QMutexLocker lock(&m_mutex);
    return m_answers;
}

int FakeBrick::connectionCount() const
{
    QMutexLocker lock(&m_mutex);
    return m_connectionCount;
}

bool FakeBrick::clientConnected() const
{
    QMutexLocker lock(&m_mutex);
    return m_clientConnected;
}

QByteArray FakeBrick::unlockRequest() const
{
    QMutexLocker lock(&m_mutex);
    return m_unlockRequest;
}

QByteArray FakeBrick::received() const
{
    QMutexLocker lock(&m_mutex);
    return m_received;
}

void FakeBrick::clearReceived()
{
    QMutexLocker lock(&m_mutex);
    m_received.clear();
}

bool FakeBrick::waitForReceived(int size, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    QMutexLocker lock(&m_mutex);
    while (m_received.size() < size) {
        // wait() gives up the mutex while it sleeps, so the worker can add bytes. After a timeout
        // the size is checked once more, as bytes may have come in before the mutex was taken
        // back. A wake-up with too few bytes goes round again with the same deadline, so the
        // timeout covers the whole wait.
        if (!m_receivedMore.wait(&m_mutex, deadline))
            return m_received.size() >= size;
    }
    return true;
}

void FakeBrick::setUnlockAnswerPieces(const QList<QByteArray> &pieces, int gapMs)
{
    QMutexLocker lock(&m_mutex);
    m_unlockPieces = pieces;
    m_unlockGapMs = gapMs;
}

void FakeBrick::setAnswerReads(bool answer)
{
    QMutexLocker lock(&m_mutex);
    m_answerReads = answer;
}

void FakeBrick::setStalled(bool stalled)
{
    QMutexLocker lock(&m_mutex);
    m_stalled = stalled;
}

void FakeBrick::setBattery(float volts, qint8 percent)
{
    QMutexLocker lock(&m_mutex);
    m_batteryVolts = volts;
    m_batteryPercent = percent;
}

QByteArray FakeBrick::batteryRead()
{
    // fromHex() skips the spaces. The length 0x0b is 11, so the frame has 13 bytes, and
    // cutFrames() recognises it only if all of them match.
    return QByteArray::fromHex("0b00 0000 00 0500 810160 811264");
}

bool FakeBrick::unlockAnswered() const
{
    QMutexLocker lock(&m_mutex);
    return m_unlockAnswered;
}

int FakeBrick::batteryReads() const
{
    QMutexLocker lock(&m_mutex);
    return m_batteryReads;
}

void FakeBrick::setPortTypes(const QVector<int> &types)
{
    QMutexLocker lock(&m_mutex);
    m_portTypes = types;
    // portsReply() has a fixed length for eight ports. A longer list is cut, and a shorter one is
    // filled up with type 0, not with the default 126.
    m_portTypes.resize(8);
}

QByteArray FakeBrick::portsRead()
{
    // The length 0x35 is 53: 5 bytes of counter, type and reply size, then eight groups of 6. The
    // whole frame is 55 bytes.
    return QByteArray::fromHex("3500 0000 00 1000"
                               "99 05 00 00 60 61  99 05 00 01 62 63"
                               "99 05 00 02 64 65  99 05 00 03 66 67"
                               "99 05 00 10 68 69  99 05 00 11 6a 6b"
                               "99 05 00 12 6c 6d  99 05 00 13 6e 6f");
}

int FakeBrick::portsReads() const
{
    QMutexLocker lock(&m_mutex);
    return m_portsReads;
}

void FakeBrick::setSlowReading(bool slow)
{
    if (m_worker)
        runOn(m_worker, [&] { m_worker->setSlowReading(slow); });
}

void FakeBrick::setReading(bool reading)
{
    if (m_worker)
        runOn(m_worker, [&] { m_worker->setReading(reading); });
}

void FakeBrick::sendToClient(const QByteArray &bytes)
{
    if (m_worker)
        runOn(m_worker, [&] { m_worker->sendToClient(bytes); });
}

void FakeBrick::closeClient()
{
    if (m_worker)
        runOn(m_worker, [this] { m_worker->closeClient(); });
}

void FakeBrick::abortClient()
{
    if (m_worker)
        runOn(m_worker, [this] { m_worker->abortClient(); });
}

void FakeBrick::setRefuseConnections(bool refuse)
{
    if (m_worker)
        runOn(m_worker, [&] { m_worker->setRefuseConnections(refuse); });
}
