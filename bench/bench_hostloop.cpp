// Host loop latency: the whole module on the main thread's event loop, between
// a fake host (TCP server on 127.0.0.1:8080 speaking the host protocol) and a
// fake brick (beacon, unlock, direct commands on 5555), both driven from one
// second thread with plain sockets. Two figures, each against a bare floor
// measured in the same run:
//   write: host sends Write of a motor's inValue -> brick has read the power frame
//   event: brick sends a sensor reply -> host has read the Event with that value
// The floor is a ping-pong of the same sizes between two threads on loopback
// (no Qt): the same two hops with a relay that costs nothing, paced as the
// figure is (back to back for writes, started by the relay's own timer for
// sensor replies).
//
// It binds the brick's and the host's fixed ports, so run it in a private network:
//   tests/netns-run build/bench/bench_hostloop [--samples N] [--rounds R] [--poll MS]

#include "benchsetup.h"
#include "ev3legomodule.h"
#include "hostprotocol.h"
#include "modulebaseappvrk.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QtEndian>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Samples = std::vector<double>; // microseconds

double micros(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

const char beacon[] = "Serial-Number: 0016533f0c1e\r\nPort: 5555\r\nName: EV3\r\nProtocol: EV3\r\n";
constexpr quint16 hostPort = 8080;
constexpr quint16 brickPort = 5555;
constexpr quint16 discoveryPort = 3015;
constexpr quint8 opOutputPower = 0xA4;

sockaddr_in loopback(quint16 port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void setNoDelay(int fd)
{
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A socket of the given type bound to 127.0.0.1:port (0: any free port).
int boundSocket(int type, quint16 port)
{
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = loopback(port);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "cannot bind port %u: %s\n", port, std::strerror(errno));
        close(fd);
        return -1;
    }
    if (type == SOCK_STREAM && listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

quint16 localPort(int fd)
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    return ntohs(address.sin_port);
}

bool sendAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 1000);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        size -= size_t(sent);
    }
    return true;
}

bool sendAll(int fd, const QByteArray &bytes)
{
    return sendAll(fd, bytes.constData(), size_t(bytes.size()));
}

bool recvAll(int fd, char *data, size_t size)
{
    while (size > 0) {
        const ssize_t got = recv(fd, data, size, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        data += got;
        size -= size_t(got);
    }
    return true;
}

// Appends what the non-blocking socket holds; false once the peer has gone.
bool readAvailable(int fd, QByteArray &buffer)
{
    char chunk[4096];
    for (;;) {
        const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
        if (got > 0) {
            buffer.append(chunk, int(got));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

float floatFrom(const char *bytes)
{
    const quint32 bits = qFromLittleEndian<quint32>(bytes);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

QByteArray floatBytes(float value)
{
    quint32 bits;
    std::memcpy(&bits, &value, sizeof bits);
    QByteArray bytes(4, '\0');
    qToLittleEndian(bits, bytes.data());
    return bytes;
}

QByteArray intBytes(qint32 value)
{
    QByteArray bytes(4, '\0');
    qToLittleEndian(value, bytes.data());
    return bytes;
}

// The power parameter of the first opOUTPUT_POWER in a frame's byte code, or
// false. Walks the output opcodes the motor sends; stops at anything else.
bool powerOf(const QByteArray &frame, int &power)
{
    constexpr int header = 7;
    const auto *bytes = reinterpret_cast<const quint8 *>(frame.constData());
    const int size = frame.size();
    int at = header;
    while (at < size) {
        const quint8 op = bytes[at++];
        int parameters = 0;
        switch (op) {
        case 0xA3: // opOUTPUT_STOP: layer, ports, brake
        case 0xA4: // opOUTPUT_POWER: layer, ports, power
        case 0xA5: // opOUTPUT_SPEED
        case 0xA7: // opOUTPUT_POLARITY
            parameters = 3;
            break;
        case 0xA6: // opOUTPUT_START: layer, ports
            parameters = 2;
            break;
        default:
            return false;
        }
        int value = 0;
        for (int i = 0; i < parameters; ++i) {
            if (at >= size)
                return false;
            const quint8 lead = bytes[at];
            if (!(lead & 0x80)) { // LC0: six bits, signed
                value = (lead & 0x20) ? int(lead & 0x3F) - 64 : int(lead & 0x3F);
                at += 1;
            } else if (lead == 0x81 && at + 1 < size) {
                value = qint8(bytes[at + 1]);
                at += 2;
            } else if (lead == 0x82 && at + 2 < size) {
                value = qFromLittleEndian<qint16>(bytes + at + 1);
                at += 3;
            } else if (lead == 0x83 && at + 4 < size) {
                value = qFromLittleEndian<qint32>(bytes + at + 1);
                at += 5;
            } else {
                return false;
            }
        }
        if (op == opOutputPower) {
            power = value;
            return true;
        }
    }
    return false;
}

// Both ends of a TCP connection over loopback, low delay, blocking.
void connectedPair(int &near, int &far)
{
    const int listener = boundSocket(SOCK_STREAM, 0);
    near = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(localPort(listener));
    ::connect(near, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    far = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    setNoDelay(near);
    setNoDelay(far);
}

// The bare floor of the write figure: a request and a reply of fixed sizes
// between this thread and an echo thread, back to back, blocking calls, no Qt.
class PingPong
{
public:
    PingPong(int requestSize, int replySize)
        : m_request(size_t(requestSize), 'q')
        , m_reply(size_t(replySize), 'r')
    {
        int peer = -1;
        connectedPair(m_fd, peer);
        m_echo = std::thread([this, peer] {
            std::vector<char> in(m_request.size());
            while (recvAll(peer, in.data(), in.size())
                   && sendAll(peer, m_reply.data(), m_reply.size())) { }
            close(peer);
        });
    }

    ~PingPong()
    {
        shutdown(m_fd, SHUT_RDWR);
        m_echo.join();
        close(m_fd);
    }

    double roundTrip()
    {
        std::vector<char> in(m_reply.size());
        const Clock::time_point start = Clock::now();
        sendAll(m_fd, m_request.data(), m_request.size());
        recvAll(m_fd, in.data(), in.size());
        return micros(Clock::now() - start);
    }

private:
    std::string m_request;
    std::string m_reply;
    int m_fd = -1;
    std::thread m_echo;
};

// The bare floor of the event figure, paced as the sensor is: the relay
// thread sleeps one poll period and sends a poll request; this thread answers
// it with the reply and times the relay's answer. The pacing matters: the same
// exchange with both ends idle for 5 ms costs about four times the back-to-back
// one, while here, as with the module, the relay woke a moment before.
class PolledPingPong
{
public:
    PolledPingPong(int pollSize, int replySize, int answerSize, int periodMs)
        : m_poll(size_t(pollSize), 'p')
        , m_reply(size_t(replySize), 'r')
        , m_answer(size_t(answerSize), 'a')
        , m_period(periodMs)
    {
        int peer = -1;
        connectedPair(m_fd, peer);
        m_relay = std::thread([this, peer] { relay(peer); });
    }

    ~PolledPingPong()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_quit = true;
        }
        m_wake.notify_one();
        shutdown(m_fd, SHUT_RDWR);
        m_relay.join();
        close(m_fd);
    }

    void run(int count, Samples &into)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_pending = count;
        }
        m_wake.notify_one();
        std::vector<char> poll(m_poll.size()), answer(m_answer.size());
        for (int i = 0; i < count; ++i) {
            if (!recvAll(m_fd, poll.data(), poll.size()))
                return;
            const Clock::time_point start = Clock::now();
            sendAll(m_fd, m_reply.data(), m_reply.size());
            recvAll(m_fd, answer.data(), answer.size());
            into.push_back(micros(Clock::now() - start));
        }
    }

private:
    void relay(int peer)
    {
        std::vector<char> reply(m_reply.size());
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait(lock, [this] { return m_quit || m_pending > 0; });
                if (m_quit)
                    break;
                --m_pending;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(m_period));
            if (!sendAll(peer, m_poll.data(), m_poll.size())
                || !recvAll(peer, reply.data(), reply.size())
                || !sendAll(peer, m_answer.data(), m_answer.size()))
                break;
        }
        close(peer);
    }

    std::string m_poll, m_reply, m_answer;
    const int m_period;
    int m_fd = -1;
    std::thread m_relay;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    int m_pending = 0;
    bool m_quit = false;
};

struct Results
{
    Samples write, writeFloor, event, eventFloor, eventFloorBackToBack;
    int writeSize = 0, frameSize = 0, pollSize = 0, replySize = 9, eventSize = 0;
    int repliesSent = 0, eventsMatched = 0, eventsCoalesced = 0, eventsLost = 0;
    bool ok = false;
};

// Both fakes, driven from one thread: the host side runs the script of the
// benchmark, the brick side answers whatever arrives while the script waits.
class Fakes
{
public:
    Fakes(int samples, int rounds, int pollMs, std::atomic<bool> &stop)
        : m_samples(samples)
        , m_rounds(rounds)
        , m_pollMs(pollMs)
        , m_stop(stop)
    {
        m_hostListener = boundSocket(SOCK_STREAM, hostPort);
        m_brickListener = boundSocket(SOCK_STREAM, brickPort);
        m_brickUdp = boundSocket(SOCK_DGRAM, brickPort);
    }

    ~Fakes()
    {
        for (int fd : {m_hostListener, m_brickListener, m_brickUdp, m_host, m_brick}) {
            if (fd >= 0)
                close(fd);
        }
    }

    bool listening() const
    {
        return m_hostListener >= 0 && m_brickListener >= 0 && m_brickUdp >= 0;
    }

    Results run()
    {
        m_results.ok = script();
        return m_results;
    }

private:
    bool fail(const char *what)
    {
        std::fprintf(stderr, "bench_hostloop: %s\n", what);
        return false;
    }

    bool script();
    bool writeSample(double *latency);
    bool eventBlock(int count, Samples *into);
    bool request(quint8 type, const QByteArray &body, VRKPacket *answer = nullptr);
    bool writeObject(quint16 id, const char *name, const QByteArray &value);
    bool waitUntil(const std::function<bool()> &done, int timeoutMs);
    void pump(int timeoutMs);
    void brickReadable(Clock::time_point now);
    void brickFrame(const QByteArray &frame, Clock::time_point now);
    void hostReadable(Clock::time_point now);
    void hostPacket(const VRKPacket &packet, Clock::time_point now);

    const int m_samples;
    const int m_rounds;
    const int m_pollMs;
    std::atomic<bool> &m_stop;
    Results m_results;

    int m_hostListener = -1, m_brickListener = -1, m_brickUdp = -1;
    int m_host = -1, m_brick = -1;
    bool m_brickLost = false, m_hostLost = false;

    // Brick side.
    bool m_unlocked = false;
    QByteArray m_brickIn;
    Clock::time_point m_nextBeacon;
    int m_powerFrames = 0;
    int m_lastPower = 0;
    Clock::time_point m_lastPowerAt;
    quint32 m_nextReading = 1;
    std::unordered_map<quint32, Clock::time_point> m_replyAt;

    // Host side.
    HostProtocol::PacketReader m_reader;
    QByteArray m_hello;
    quint32 m_nextTag = 1;
    std::unordered_map<quint32, VRKPacket> m_answers;
    quint16 m_motorId = 0;
    quint16 m_sensorId = 0;
    float m_lastWritten = 0;
    // Set during an event block: replies are stamped until it holds m_eventTarget samples.
    Samples *m_eventSamples = nullptr;
    size_t m_eventTarget = 0;
};

bool Fakes::waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (m_stop || m_hostLost || m_brickLost || Clock::now() >= deadline)
            return false;
        pump(50);
    }
    return true;
}

void Fakes::pump(int timeoutMs)
{
    pollfd fds[5];
    int count = 0;
    // The brick first: in a pass where both sides have data, its stamp is the
    // one that matters for the write figure.
    for (int fd : {m_brick, m_host, m_brickUdp, m_brickListener, m_hostListener}) {
        if (fd >= 0)
            fds[count++] = {fd, POLLIN, 0};
    }
    if (!m_unlocked) {
        const Clock::time_point now = Clock::now();
        if (now >= m_nextBeacon) {
            const sockaddr_in to = loopback(discoveryPort);
            sendto(m_brickUdp, beacon, sizeof beacon - 1, 0,
                   reinterpret_cast<const sockaddr *>(&to), sizeof to);
            m_nextBeacon = now + std::chrono::milliseconds(100);
        }
        timeoutMs = std::min(timeoutMs, 100);
    }
    if (poll(fds, nfds_t(count), timeoutMs) <= 0)
        return;
    // One stamp for everything this pass found: the moment it was seen.
    const Clock::time_point now = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (!fds[i].revents)
            continue;
        const int fd = fds[i].fd;
        if (fd == m_brick) {
            brickReadable(now);
        } else if (fd == m_host) {
            hostReadable(now);
        } else if (fd == m_brickUdp) {
            char answer[64];
            recv(m_brickUdp, answer, sizeof answer, MSG_DONTWAIT); // the module's "1"
        } else if (fd == m_brickListener && m_brick < 0) {
            m_brick = accept4(m_brickListener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (m_brick >= 0)
                setNoDelay(m_brick);
        } else if (fd == m_hostListener && m_host < 0) {
            m_host = accept4(m_hostListener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (m_host >= 0)
                setNoDelay(m_host);
        }
    }
}

void Fakes::brickReadable(Clock::time_point now)
{
    if (!readAvailable(m_brick, m_brickIn))
        m_brickLost = true;
    if (!m_unlocked) {
        // Nothing follows the unlock request before its answer: all of it is the request.
        if (!m_brickIn.startsWith("GET /target?sn="))
            return;
        m_brickIn.clear();
        sendAll(m_brick, QByteArray("Accept:EV340\r\n\r\n"));
        m_unlocked = true;
        return;
    }
    int at = 0;
    while (m_brickIn.size() - at >= 2) {
        const int length = qFromLittleEndian<quint16>(m_brickIn.constData() + at);
        if (m_brickIn.size() - at - 2 < length)
            break;
        brickFrame(m_brickIn.mid(at, 2 + length), now);
        at += 2 + length;
    }
    m_brickIn.remove(0, at);
}

void Fakes::brickFrame(const QByteArray &frame, Clock::time_point now)
{
    if (frame.size() < 7)
        return;
    const quint8 type = quint8(frame.at(4));
    if (type == 0x00) {
        m_results.pollSize = frame.size();
        // A read request: answer at once with a fresh reading, echoing the counter.
        const quint32 reading = m_nextReading++;
        QByteArray reply(2, '\0');
        qToLittleEndian<quint16>(7, reply.data());
        reply.append(frame.mid(2, 2));
        reply.append(char(0x02));
        reply.append(floatBytes(float(reading)));
        m_results.replySize = reply.size();
        const Clock::time_point sent = Clock::now();
        sendAll(m_brick, reply);
        if (m_eventSamples && m_eventSamples->size() < m_eventTarget) {
            m_replyAt[reading] = sent;
            ++m_results.repliesSent;
        }
        return;
    }
    int power = 0;
    if (powerOf(frame, power)) {
        ++m_powerFrames;
        m_lastPower = power;
        m_lastPowerAt = now;
        m_results.frameSize = frame.size();
    }
}

void Fakes::hostReadable(Clock::time_point now)
{
    QByteArray bytes;
    if (!readAvailable(m_host, bytes))
        m_hostLost = true;
    m_reader.append(bytes);
    VRKPacket packet;
    for (;;) {
        const HostProtocol::PacketReader::Result result = m_reader.next(packet);
        if (result == HostProtocol::PacketReader::Packet)
            hostPacket(packet, now);
        else if (result != HostProtocol::PacketReader::EmptyPacket)
            break;
    }
}

void Fakes::hostPacket(const VRKPacket &packet, Clock::time_point now)
{
    HostProtocol::PayloadReader in(packet.payload);
    switch (packet.type) {
    case HostProtocol::Hello:
        in.u16();
        m_hello = in.rest();
        break;
    case HostProtocol::Event: {
        const quint16 id = in.u16();
        const QString name = in.name();
        const QByteArray value = in.rest();
        if (!m_eventSamples || id != m_sensorId || name != QLatin1String("distance")
            || value.size() != 4)
            break;
        m_results.eventSize = HostProtocol::LengthSize + 1 + packet.payload.size();
        // The distance sensor publishes the reply's float unchanged.
        const float distance = floatFrom(value.constData());
        // Readings are whole numbers from 1, exact in a float up to 2^24.
        if (!(distance >= 1.0f && distance <= 16777216.0f))
            break;
        const auto reading = quint32(distance);
        const auto sent = m_replyAt.find(reading);
        if (sent == m_replyAt.end())
            break;
        m_eventSamples->push_back(micros(now - sent->second));
        ++m_results.eventsMatched;
        m_replyAt.erase(sent);
        // Events come in order: an earlier reply still waiting was sent in
        // one pass with this one, which reports only the last value.
        for (auto it = m_replyAt.begin(); it != m_replyAt.end();) {
            if (it->first < reading) {
                ++m_results.eventsCoalesced;
                it = m_replyAt.erase(it);
            } else {
                ++it;
            }
        }
        break;
    }
    case HostProtocol::Ok:
    case HostProtocol::Created:
    case HostProtocol::Value:
    case HostProtocol::Error:
        m_answers[in.u32()] = packet;
        break;
    default:
        break;
    }
}

bool Fakes::request(quint8 type, const QByteArray &body, VRKPacket *answer)
{
    const quint32 tag = m_nextTag++;
    QByteArray payload;
    HostProtocol::PayloadWriter(payload).u32(tag).bytes(body);
    if (!sendAll(m_host, HostProtocol::frame({type, payload})))
        return false;
    if (!waitUntil([&] { return m_answers.count(tag) > 0; }, 5000))
        return false;
    const VRKPacket got = m_answers[tag];
    m_answers.erase(tag);
    if (answer)
        *answer = got;
    return got.type != HostProtocol::Error;
}

bool Fakes::writeObject(quint16 id, const char *name, const QByteArray &value)
{
    QByteArray body;
    HostProtocol::PayloadWriter(body).u16(id).u32(0).name(QLatin1String(name)).bytes(value);
    return request(HostProtocol::Write, body);
}

// One host write of the motor's power, alternating 10 and 20 so that each is
// a change; the latency runs from just before the send to the pass that saw
// the power frame at the brick.
bool Fakes::writeSample(double *latency)
{
    const float value = m_lastWritten == 10.0f ? 20.0f : 10.0f;
    m_lastWritten = value;
    const quint32 tag = m_nextTag++;
    QByteArray body;
    HostProtocol::PayloadWriter(body)
        .u32(tag)
        .u16(m_motorId)
        .u32(0)
        .name(QStringLiteral("inValue"))
        .bytes(floatBytes(value));
    const QByteArray packet = HostProtocol::frame({HostProtocol::Write, body});
    m_results.writeSize = packet.size();
    const int seen = m_powerFrames;
    const Clock::time_point start = Clock::now();
    if (!sendAll(m_host, packet))
        return false;
    const bool done = waitUntil(
        [&] {
            return m_answers.count(tag) > 0 && m_powerFrames > seen && m_lastPower == int(value);
        },
        2000);
    m_answers.erase(tag);
    if (done && latency)
        *latency = micros(m_lastPowerAt - start);
    return done;
}

// Lets the sensor poll until count replies have come back as events.
bool Fakes::eventBlock(int count, Samples *into)
{
    Samples local;
    Samples &samples = into ? *into : local;
    m_eventTarget = samples.size() + size_t(count);
    m_eventSamples = &samples;
    m_replyAt.clear();
    bool ok = writeObject(m_sensorId, "timeout", intBytes(m_pollMs))
        && waitUntil([&] { return samples.size() >= m_eventTarget; }, 10000 + count * m_pollMs * 4);
    ok = writeObject(m_sensorId, "timeout", intBytes(-1)) && ok;
    // The events of replies still in flight are read; replies whose event
    // never came are counted as lost.
    waitUntil([] { return false; }, 20);
    if (into)
        m_results.eventsLost += int(m_replyAt.size());
    m_eventSamples = nullptr;
    return ok;
}

bool Fakes::script()
{
    if (!waitUntil([&] { return !m_hello.isEmpty(); }, 10000))
        return fail("no Hello from the module");
    quint32 motorClass = 0, sensorClass = 0;
    const QJsonArray classes
        = QJsonDocument::fromJson(m_hello).object().value(QLatin1String("components")).toArray();
    for (const QJsonValue &entry : classes) {
        const QString name = entry.toObject().value(QLatin1String("name")).toString();
        const auto id = quint32(entry.toObject().value(QLatin1String("classId")).toDouble());
        if (name == QLatin1String("Ev3MotorControl"))
            motorClass = id;
        else if (name == QLatin1String("Ev3DistanceSensor"))
            sensorClass = id;
    }
    if (!motorClass || !sensorClass)
        return fail("the catalogue lacks the motor or the distance sensor");

    VRKPacket created;
    QByteArray body;
    HostProtocol::PayloadWriter(body).u32(motorClass);
    if (!request(HostProtocol::Create, body, &created))
        return fail("cannot create the motor");
    HostProtocol::PayloadReader motorAnswer(created.payload);
    motorAnswer.u32();
    m_motorId = motorAnswer.u16();
    body.clear();
    HostProtocol::PayloadWriter(body).u32(sensorClass);
    if (!request(HostProtocol::Create, body, &created))
        return fail("cannot create the distance sensor");
    HostProtocol::PayloadReader sensorAnswer(created.payload);
    sensorAnswer.u32();
    m_sensorId = sensorAnswer.u16();
    // No polling outside the event blocks (a new sensor polls at every pass of
    // the module's loop: its timeout starts at 0). Input port 1 is the port
    // object's default; it counts from 1, and 0 would make the sensor ask nothing.
    if (!writeObject(m_sensorId, "timeout", intBytes(-1))
        || !writeObject(m_sensorId, "port", intBytes(1)))
        return fail("cannot set up the sensor");

    if (!waitUntil([&] { return m_unlocked; }, 10000))
        return fail("the module never connected to the brick");
    // The link is up once a write reaches the brick.
    bool linked = false;
    for (int i = 0; i < 50 && !linked; ++i)
        linked = writeSample(nullptr);
    if (!linked)
        return fail("motor writes do not reach the brick");

    // Warm up every path before measuring.
    for (int i = 0; i < 200; ++i) {
        if (!writeSample(nullptr))
            return fail("a motor write was lost during warm-up");
    }
    if (!eventBlock(50, nullptr))
        return fail("sensor replies do not come back as events");
    PingPong writeFloor(m_results.writeSize, m_results.frameSize);
    PingPong eventFloorBackToBack(m_results.replySize, m_results.eventSize);
    PolledPingPong eventFloor(m_results.pollSize, m_results.replySize, m_results.eventSize,
                              m_pollMs);
    Samples warmUp;
    for (int i = 0; i < 200; ++i) {
        writeFloor.roundTrip();
        eventFloorBackToBack.roundTrip();
    }
    eventFloor.run(50, warmUp);

    // Side by side: each round measures every figure and its floor in turn.
    m_results.repliesSent = m_results.eventsMatched = m_results.eventsCoalesced = 0;
    m_results.eventsLost = 0;
    const int perRound = std::max(1, m_samples / m_rounds);
    for (int round = 0; round < m_rounds && !m_stop; ++round) {
        for (int i = 0; i < perRound; ++i)
            m_results.writeFloor.push_back(writeFloor.roundTrip());
        for (int i = 0; i < perRound; ++i) {
            double latency = 0;
            if (!writeSample(&latency))
                return fail("a motor write did not reach the brick");
            m_results.write.push_back(latency);
        }
        for (int i = 0; i < perRound; ++i)
            m_results.eventFloorBackToBack.push_back(eventFloorBackToBack.roundTrip());
        eventFloor.run(perRound, m_results.eventFloor);
        if (!eventBlock(perRound, &m_results.event))
            return fail("sensor events stopped");
        std::fprintf(stderr, "round %d of %d done\n", round + 1, m_rounds);
    }
    return !m_stop;
}

double percentile(Samples values, double p)
{
    std::sort(values.begin(), values.end());
    const size_t rank = size_t(std::ceil(p * double(values.size())));
    return values.at(std::min(values.size() - 1, rank > 0 ? rank - 1 : 0));
}

void printRow(const char *what, const Samples &figure, const Samples &floor)
{
    const double median = percentile(figure, 0.5);
    const double floorMedian = percentile(floor, 0.5);
    std::printf("%-27s %8.1f %8.1f %12.1f %10.1f %8.1f %7.2f\n", what, median,
                percentile(figure, 0.99), floorMedian, percentile(floor, 0.99),
                median - floorMedian, median / floorMedian);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    bench::keepLog(bench::Log::Warnings);

    bench::CommandLine parser(
        QStringLiteral("Latency of the module between a host and a brick, against a bare "
                       "loopback ping-pong. Run it inside tests/netns-run."));
    const QCommandLineOption samplesOption(QStringLiteral("samples"),
                                           QStringLiteral("Samples per figure."),
                                           QStringLiteral("N"), QStringLiteral("4000"));
    const QCommandLineOption roundsOption(QStringLiteral("rounds"),
                                          QStringLiteral("Rounds the samples are spread over."),
                                          QStringLiteral("R"), QStringLiteral("8"));
    const QCommandLineOption pollOption(QStringLiteral("poll"),
                                        QStringLiteral("The sensor's timeout (poll period) in ms."),
                                        QStringLiteral("MS"), QStringLiteral("5"));
    parser.addOptions({samplesOption, roundsOption, pollOption});
    parser.process(app);
    const int samples = std::max(10, parser.value(samplesOption).toInt());
    const int rounds = std::clamp(parser.value(roundsOption).toInt(), 1, samples);
    const int pollMs = std::max(1, parser.value(pollOption).toInt());

    std::atomic<bool> stop{false};
    Fakes fakes(samples, rounds, pollMs, stop);
    if (!fakes.listening())
        return 1;

    Results results;
    std::thread fakeThread([&] {
        results = fakes.run();
        QMetaObject::invokeMethod(
            &app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });

    int rc = 0;
    {
        Ev3LegoModule module(QStringLiteral("127.0.0.1"), QStringLiteral("8080"));
        module.tryConnect();
        QTimer::singleShot(120000 + samples * pollMs * 2, &app, [&] {
            std::fprintf(stderr, "bench_hostloop: timed out\n");
            stop = true;
        });
        rc = app.exec();
        fakeThread.join();
    }
    if (rc != 0 || !results.ok)
        return 1;

    std::printf("host loop: %zu write and %zu event samples in %d rounds, sensor polled every "
                "%d ms\n\n",
                results.write.size(), results.event.size(), rounds, pollMs);
    std::printf("%-27s %8s %8s %12s %10s %8s %7s\n", "latency (us)", "median", "p99",
                "floor median", "floor p99", "added", "ratio");
    printRow("host write -> brick frame", results.write, results.writeFloor);
    printRow("brick reply -> host event", results.event, results.eventFloor);
    std::printf("\nfloors, two threads over loopback TCP, no Qt:\n"
                "  write: %d B request, %d B reply, back to back\n"
                "  event: %d B poll after a %d ms sleep, %d B reply timed to the %d B answer\n"
                "         (the same exchange back to back: median %.1f us, p99 %.1f us)\n",
                results.writeSize, results.frameSize, results.pollSize, pollMs, results.replySize,
                results.eventSize, percentile(results.eventFloorBackToBack, 0.5),
                percentile(results.eventFloorBackToBack, 0.99));
    std::printf("events: %d of %d timed replies came back as their own event; %d shared a pass "
                "with a later reply (only the last value is sent); %d never came\n",
                results.eventsMatched, results.repliesSent, results.eventsCoalesced,
                results.eventsLost);
    return 0;
}
