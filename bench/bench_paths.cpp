// The module's two hot paths in one process, on a real link in Connected state
// and, where the case says so, a real host connection:
//
//   motor:  a host write of a motor's inValue (ModuleBaseAppVRK::receiveData
//           of a Write packet, or ModuleBaseVRK::writeObject) up to the power
//           frame handed to the brick socket;
//   sensor: a reply's bytes up to the output objects' events, and with a host
//           connected the Event packets that those events become.
//
// A thread of its own plays the brick (beacon from UDP 5555, TCP 5555, unlock,
// then it drains what arrives and, on request, writes replies) and the host
// (a TCP server on a free port that drains what arrives). The module, its
// components and the link run on the main thread, as in a host.
//
// "absorbed" cases measure what the module itself costs: this program
// interposes send() and write(), and while a case absorbs, a call on the
// link's brick socket or on the module's host socket returns at once, as if
// the kernel had taken the bytes. "socket" cases let the bytes reach the
// kernel; "floor" cases are a bare send() of the same bytes on the same
// socket, the kernel's share. The CPU column is the main thread's CPU time.
//
// It binds the brick's fixed ports, so run it in a private network:
//   tests/netns-run build/bench/bench_paths --benchmark_repetitions=5
//   scripts/bench-paths [--pin CPU,CPU] [benchmark options]

#include "Ev3Sensor.h"
#include "benchsetup.h"
#include "ev3.h"
#include "ev3legomodule.h"
#include "ev3motor.h"
#include "ev3replyreader.h"
#include "hostprotocol.h"
#include "zuvaluebytes.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QtEndian>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// ---- the kernel left out ---------------------------------------------------

namespace absorb {
std::atomic<bool> on{false};
std::atomic<int> brickFd{-1}; // the link's end of the brick connection
std::atomic<int> hostFd{-1}; // the module's end of the host connection

bool takes(int fd)
{
    return on.load(std::memory_order_relaxed)
        && (fd == brickFd.load(std::memory_order_relaxed)
            || fd == hostFd.load(std::memory_order_relaxed));
}
} // namespace absorb

extern "C" ssize_t send(int fd, const void *data, size_t size, int flags)
{
    if (absorb::takes(fd))
        return ssize_t(size);
    using Send = ssize_t (*)(int, const void *, size_t, int);
    static const auto real = reinterpret_cast<Send>(dlsym(RTLD_NEXT, "send"));
    return real(fd, data, size, flags);
}

extern "C" ssize_t write(int fd, const void *data, size_t size)
{
    if (absorb::takes(fd))
        return ssize_t(size);
    using Write = ssize_t (*)(int, const void *, size_t);
    static const auto real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
    return real(fd, data, size);
}

namespace {

constexpr quint16 brickPort = 5555;
constexpr quint16 discoveryPort = 3015;
const char beacon[] = "Serial-Number: 0016533f0c1e\r\nPort: 5555\r\nName: EV3\r\nProtocol: EV3\r\n";

sockaddr_in loopback(quint16 port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int boundSocket(int type, quint16 port)
{
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = loopback(port);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "bench_paths: cannot bind port %u: %s\n", port, std::strerror(errno));
        close(fd);
        return -1;
    }
    if (type == SOCK_STREAM)
        listen(fd, 4);
    return fd;
}

quint16 localPort(int fd)
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    return ntohs(address.sin_port);
}

int peerPort(int fd)
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0
        || address.sin_family != AF_INET)
        return -1;
    return ntohs(address.sin_port);
}

// The descriptor of this process whose peer is 127.0.0.1:port.
int socketTo(quint16 port)
{
    int found = -1;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (dirent *entry = readdir(dir)) {
            const int fd = std::atoi(entry->d_name);
            if (fd > 2 && peerPort(fd) == port)
                found = fd;
        }
        closedir(dir);
    }
    return found;
}

void sendAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 100);
            continue;
        }
        if (sent <= 0)
            return;
        data += sent;
        size -= size_t(sent);
    }
}

// The brick and the host on one thread of plain sockets.
class Peers
{
public:
    explicit Peers(int cpu)
        : m_cpu(cpu)
    {
        m_udp = boundSocket(SOCK_DGRAM, brickPort);
        m_brickListener = boundSocket(SOCK_STREAM, brickPort);
        m_hostListener = boundSocket(SOCK_STREAM, 0);
        m_hostPort = localPort(m_hostListener);
        m_ok = m_udp >= 0 && m_brickListener >= 0 && m_hostListener >= 0;
        m_thread = std::thread([this] { run(); });
    }

    ~Peers()
    {
        m_quit = true;
        m_thread.join();
        for (int fd : {m_udp, m_brickListener, m_hostListener, m_brick, m_host}) {
            if (fd >= 0)
                close(fd);
        }
    }

    bool ok() const { return m_ok; }
    quint16 hostPort() const { return m_hostPort; }
    bool unlocked() const { return m_unlocked; }
    bool hostAccepted() const { return m_hostAccepted; }

    // The host goes away (and refuses connections) or comes back.
    void setHostPresent(bool present)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_wantHost = present;
    }

    // Replies the brick writes, one batch per request, while streaming: the
    // thread then spins instead of sleeping in poll(), so that a request is
    // served at once without a wake-up call on the module's thread.
    void startStreaming(const QByteArray &batch)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_batch = batch;
        }
        m_served = m_requested.load();
        m_streaming = true;
    }
    void stopStreaming() { m_streaming = false; }
    void requestBatch() { m_requested.fetch_add(1, std::memory_order_release); }

private:
    void run()
    {
        if (m_cpu >= 0)
            bench::pinThread(m_cpu);
        std::vector<char> scratch(256 * 1024);
        QElapsedTimer sinceBeacon;
        while (!m_quit) {
            if (!m_unlocked && (!sinceBeacon.isValid() || sinceBeacon.elapsed() >= 50)) {
                const sockaddr_in to = loopback(discoveryPort);
                sendto(m_udp, beacon, sizeof beacon - 1, 0, reinterpret_cast<const sockaddr *>(&to),
                       sizeof to);
                sinceBeacon.start();
            }
            updateHost();
            if (m_streaming) {
                serveBatches();
                drain(scratch);
                continue;
            }
            pollfd fds[5];
            nfds_t count = 0;
            for (int fd : {m_udp, m_brickListener, m_brick, m_hostListener, m_host}) {
                if (fd >= 0)
                    fds[count++] = {fd, POLLIN, 0};
            }
            poll(fds, count, 1);
            drain(scratch);
        }
    }

    void updateHost()
    {
        bool want;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            want = m_wantHost;
        }
        if (!want && m_hostListener >= 0) {
            close(m_hostListener);
            m_hostListener = -1;
            if (m_host >= 0)
                close(m_host);
            m_host = -1;
            m_hostAccepted = false;
        } else if (want && m_hostListener < 0) {
            m_hostListener = boundSocket(SOCK_STREAM, m_hostPort);
        }
    }

    void serveBatches()
    {
        const long requested = m_requested.load(std::memory_order_acquire);
        if (requested == m_served || m_brick < 0)
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        for (; m_served < requested; ++m_served)
            sendAll(m_brick, m_batch.constData(), size_t(m_batch.size()));
    }

    void drain(std::vector<char> &scratch)
    {
        char datagram[64];
        while (recv(m_udp, datagram, sizeof datagram, MSG_DONTWAIT) > 0) { }
        if (m_brick < 0) {
            m_brick = accept4(m_brickListener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (m_brick >= 0) {
                const int on = 1;
                setsockopt(m_brick, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            }
        }
        if (m_host < 0 && m_hostListener >= 0) {
            m_host = accept4(m_hostListener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            m_hostAccepted = m_host >= 0;
        }
        if (m_brick >= 0) {
            ssize_t got;
            while ((got = recv(m_brick, scratch.data(), scratch.size(), MSG_DONTWAIT)) > 0) {
                if (!m_unlocked) {
                    m_unlockRequest.append(scratch.data(), size_t(got));
                    if (m_unlockRequest.find("Protocol: EV3") != std::string::npos) {
                        sendAll(m_brick, "Accept:EV340\r\n\r\n", 16);
                        m_unlocked = true;
                    }
                } else {
                    answerBatteryReads(scratch.data(), size_t(got));
                }
            }
        }
        if (m_host >= 0) {
            while (recv(m_host, scratch.data(), scratch.size(), MSG_DONTWAIT) > 0) { }
        }
    }

    // The link drops a brick that leaves its battery read (counter 0, reply
    // wanted) unanswered; the commands themselves are only cut into frames.
    void answerBatteryReads(const char *bytes, size_t size)
    {
        m_brickIn.append(bytes, size);
        size_t at = 0;
        while (m_brickIn.size() - at >= 5) {
            const size_t length = qFromLittleEndian<quint16>(m_brickIn.data() + at);
            if (m_brickIn.size() - at - 2 < length)
                break;
            if (m_brickIn[at + 4] == 0x00) {
                // 7.9 V, 82 %, counter echoed.
                char reply[]
                    = {0x08, 0x00, 0, 0, 0x02, char(0xCD), char(0xCC), char(0xFC), 0x40, 82};
                std::memcpy(reply + 2, m_brickIn.data() + at + 2, 2);
                sendAll(m_brick, reply, sizeof reply);
            }
            at += 2 + length;
        }
        m_brickIn.erase(0, at);
    }

    const int m_cpu;
    int m_udp = -1, m_brickListener = -1, m_hostListener = -1, m_brick = -1, m_host = -1;
    quint16 m_hostPort = 0;
    bool m_ok = false;
    std::string m_unlockRequest;
    std::string m_brickIn; // commands not yet cut into frames
    std::atomic<bool> m_unlocked{false};
    std::atomic<bool> m_hostAccepted{false};
    std::atomic<bool> m_quit{false};
    std::atomic<bool> m_streaming{false};
    std::atomic<long> m_requested{0};
    long m_served = 0;
    std::mutex m_mutex;
    bool m_wantHost = false;
    QByteArray m_batch;
    std::thread m_thread;
};

QByteArray replyBytes(quint16 counter, float value)
{
    QByteArray frame(9, '\0');
    qToLittleEndian<quint16>(7, frame.data());
    qToLittleEndian<quint16>(counter, frame.data() + 2);
    frame[4] = 0x02;
    quint32 bits;
    std::memcpy(&bits, &value, sizeof bits);
    qToLittleEndian<quint32>(bits, frame.data() + 5);
    return frame;
}

QByteArray writePacket(quint16 id, const char *object, float value)
{
    QByteArray payload;
    HostProtocol::PayloadWriter(payload)
        .u32(7)
        .u16(id)
        .u32(0)
        .name(QLatin1String(object))
        .bytes(zuValueBytes(value));
    return HostProtocol::frame(VRKPacket{HostProtocol::Write, payload});
}

bool waitFor(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// The module with a motor and one sensor of each kind, its link connected.
class Rig
{
public:
    explicit Rig(int peersCpu)
        : peers(peersCpu)
        , module(QStringLiteral("127.0.0.1"), QString::number(peers.hostPort()))
    {
        peers.setHostPresent(false);
    }

    bool setUp()
    {
        if (!peers.ok()) {
            std::fprintf(stderr, "bench_paths: the brick and the host cannot listen\n");
            return false;
        }
        motor = static_cast<Ev3Motor *>(create(Ev3Motor::staticMetaObject));
        sensors[Ev3Sensor::SensorDistance] = createSensor(Ev3SensorDistance::staticMetaObject);
        sensors[Ev3Sensor::SensorColor] = createSensor(Ev3SensorColor::staticMetaObject);
        sensors[Ev3Sensor::SensorButton] = createSensor(Ev3SensorButton::staticMetaObject);
        sensors[Ev3Sensor::SensorClickCounter]
            = createSensor(Ev3SensorClickCounter::staticMetaObject);
        sensors[Ev3Sensor::SensorRemote] = createSensor(Ev3SensorRemote::staticMetaObject);
        bool created = motor != nullptr;
        for (Ev3Sensor *sensor : sensors)
            created = created && sensor;
        if (!created) {
            std::fprintf(stderr, "bench_paths: the components could not be created\n");
            return false;
        }
        if (!waitFor([this] { return module.link()->connectionState() == Ev3::Connected; },
                     10000)) {
            std::fprintf(stderr, "bench_paths: the link did not connect\n");
            return false;
        }
        absorb::brickFd = socketTo(brickPort);
        if (absorb::brickFd < 0) {
            std::fprintf(stderr, "bench_paths: no socket to the brick\n");
            return false;
        }
        return true;
    }

    // Connects or drops the host; false if that did not happen in time.
    bool setHost(bool connected)
    {
        if (connected == (module.hostState() == ModuleBaseAppVRK::HostConnected))
            return true;
        absorb::hostFd = -1;
        peers.setHostPresent(connected);
        if (connected) {
            waitFor([this] { return false; }, 20); // the listener is back
            module.tryConnect();
            if (!waitFor(
                    [this] {
                        return module.hostState() == ModuleBaseAppVRK::HostConnected
                            && peers.hostAccepted();
                    },
                    5000))
                return false;
            absorb::hostFd = socketTo(peers.hostPort());
            return absorb::hostFd >= 0;
        }
        return waitFor([this] { return module.hostState() != ModuleBaseAppVRK::HostConnected; },
                       5000);
    }

    Peers peers;
    Ev3LegoModule module;
    Ev3Motor *motor = nullptr;
    Ev3Sensor *sensors[5] = {};

private:
    ComponentBase *create(const QMetaObject &meta)
    {
        return module.createComponent(ComponentBase::classIdFor(meta));
    }

    Ev3Sensor *createSensor(const QMetaObject &meta)
    {
        auto *sensor = static_cast<Ev3Sensor *>(create(meta));
        // Replies come unasked in these cases: no polling.
        if (sensor)
            module.writeObject(sensor->componentId, QStringLiteral("timeout"), zuValueBytes(-1));
        return sensor;
    }
};

Rig *rig = nullptr;

// Counters that show a case did what it says.
void report(benchmark::State &state, quint64 events, quint64 replies)
{
    state.counters["events/reply"] = replies ? double(events) / double(replies) : 0.0;
    state.counters["unsent"] = double(rig->module.link()->unsentBytes());
    state.SetItemsProcessed(int64_t(replies));
}

struct Absorbing
{
    explicit Absorbing(bool on) { absorb::on = on; }
    ~Absorbing() { absorb::on = false; }
};

// ---- motor -----------------------------------------------------------------

void motorWriteObject(benchmark::State &state, bool absorbed)
{
    if (!rig->setHost(false)) {
        state.SkipWithError("host still connected");
        return;
    }
    const quint16 id = rig->motor->componentId;
    const QString name = QStringLiteral("inValue");
    const QByteArray ten = zuValueBytes(10.0f);
    const QByteArray twenty = zuValueBytes(20.0f);
    const quint64 before = rig->module.link()->writePosition();
    {
        Absorbing scope(absorbed);
        for (auto _ : state) {
            rig->module.writeObject(id, name, ten);
            rig->module.writeObject(id, name, twenty);
        }
    }
    state.SetItemsProcessed(2 * state.iterations());
    state.counters["bytes/write"]
        = double(rig->module.link()->writePosition() - before) / double(2 * state.iterations());
    state.counters["unsent"] = double(rig->module.link()->unsentBytes());
    QCoreApplication::processEvents();
}

void motorReceiveData(benchmark::State &state, bool host, bool absorbed)
{
    if (!rig->setHost(host)) {
        state.SkipWithError("cannot set the host connection");
        return;
    }
    const QByteArray ten = writePacket(rig->motor->componentId, "inValue", 10.0f);
    const QByteArray twenty = writePacket(rig->motor->componentId, "inValue", 20.0f);
    const quint64 before = rig->module.link()->writePosition();
    {
        Absorbing scope(absorbed);
        for (auto _ : state) {
            rig->module.receiveData(ten);
            rig->module.receiveData(twenty);
        }
    }
    state.SetItemsProcessed(2 * state.iterations());
    state.counters["bytes/write"]
        = double(rig->module.link()->writePosition() - before) / double(2 * state.iterations());
    state.counters["unsent"] = double(rig->module.link()->unsentBytes());
    QCoreApplication::processEvents();
}

// The kernel's share: the motor's frame (21 bytes) on the brick socket, and
// the Ok (9 bytes) on the host socket, sent bare.
void floorSend(benchmark::State &state, bool toHost)
{
    if (!rig->setHost(toHost)) {
        state.SkipWithError("cannot set the host connection");
        return;
    }
    const int fd = toHost ? absorb::hostFd.load() : absorb::brickFd.load();
    const std::string bytes(toHost ? 9 : 21, '\x01');
    for (auto _ : state)
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    state.SetItemsProcessed(state.iterations());
}

// ---- sensor ----------------------------------------------------------------

// What each reply holds, so that every reply raises an event: distance and
// counter readings that change, a colour that moves on, a button pressed and
// released, a remote's button 1 pressed and released.
float replyValue(Ev3Sensor::type_sensor kind, quint64 i)
{
    switch (kind) {
    case Ev3Sensor::SensorColor:
        return float(1 + i % 7);
    case Ev3Sensor::SensorButton:
        return float(i & 1);
    case Ev3Sensor::SensorRemote:
        return (i & 1) ? 262.0f : 287.0f;
    default:
        return float(i % 1000);
    }
}

quint64 eventsOf(Ev3Sensor *sensor)
{
    quint64 events = 0;
    for (ObjectBase *object : sensor->objects())
        events += object->eventCount();
    return events;
}

// A reply's bytes as the link's reply handler takes them after its socket
// read: into the reply cutter, cut and decoded in place, then readyRead,
// which the module routes to the sensor by the counter. With the host
// connected, work() (whose zero-time timer would run it in the next pass)
// then turns the events of the pass into Event packets.
void sensorReply(benchmark::State &state, Ev3Sensor::type_sensor kind, bool host, bool absorbed)
{
    if (!rig->setHost(host)) {
        state.SkipWithError("cannot set the host connection");
        return;
    }
    Ev3Sensor *sensor = rig->sensors[kind];
    Ev3 *link = rig->module.link();
    QByteArray replies[16];
    for (int i = 0; i < 16; ++i)
        replies[i] = replyBytes(sensor->componentId, replyValue(kind, quint64(i)));
    Ev3ReplyReader reader;
    const quint64 eventsBefore = eventsOf(sensor);
    quint64 i = 0;
    {
        Absorbing scope(absorbed);
        for (auto _ : state) {
            const QByteArray &bytes = replies[i++ & 15];
            std::memcpy(reader.beginAppend(bytes.size()), bytes.constData(), size_t(bytes.size()));
            reader.endAppend(bytes.size());
            Ev3ReplyReader::Reply reply;
            while (reader.next(&reply))
                Q_EMIT link->readyRead(reply.id, reply.value);
            if (host)
                rig->module.work();
        }
    }
    report(state, eventsOf(sensor) - eventsBefore, quint64(state.iterations()));
}

// The same through the link's socket: the brick writes a batch of replies,
// the module's event loop reads them (QTcpSocket, the link's reply handler),
// routes and decodes them; with a host, work() sends the events.
void sensorSocket(benchmark::State &state, int batch, bool host)
{
    if (!rig->setHost(host)) {
        state.SkipWithError("cannot set the host connection");
        return;
    }
    Ev3Sensor *sensor = rig->sensors[Ev3Sensor::SensorDistance];
    QByteArray bytes;
    for (int i = 0; i < batch; ++i)
        bytes += replyBytes(sensor->componentId, float(i));
    rig->peers.startStreaming(bytes);
    const quint64 eventsBefore = sensor->measurement.eventCount();
    quint64 target = eventsBefore;
    bool stalled = false;
    for (auto _ : state) {
        target += quint64(batch);
        rig->peers.requestBatch();
        QElapsedTimer patience;
        patience.start();
        while (sensor->measurement.eventCount() < target) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            if (patience.elapsed() > 2000) {
                stalled = true;
                break;
            }
        }
        if (stalled)
            break;
        if (host)
            rig->module.work();
    }
    rig->peers.stopStreaming();
    if (stalled)
        state.SkipWithError("replies stopped arriving");
    report(state, sensor->measurement.eventCount() - eventsBefore,
           quint64(state.iterations()) * quint64(batch));
}

const char *kindName(Ev3Sensor::type_sensor kind)
{
    switch (kind) {
    case Ev3Sensor::SensorDistance:
        return "distance";
    case Ev3Sensor::SensorColor:
        return "colour";
    case Ev3Sensor::SensorButton:
        return "touch";
    case Ev3Sensor::SensorClickCounter:
        return "counter";
    case Ev3Sensor::SensorRemote:
        return "remote";
    }
    return "?";
}

void registerAll()
{
    using benchmark::RegisterBenchmark;
    // Without a host first, then with one: one change of the host connection.
    RegisterBenchmark("motor/writeObject/absorbed", motorWriteObject, true);
    RegisterBenchmark("motor/writeObject/socket", motorWriteObject, false);
    RegisterBenchmark("motor/receiveData/nohost/absorbed", motorReceiveData, false, true);
    RegisterBenchmark("motor/receiveData/nohost/socket", motorReceiveData, false, false);
    RegisterBenchmark("floor/send/brick21", floorSend, false);
    const Ev3Sensor::type_sensor kinds[]
        = {Ev3Sensor::SensorDistance, Ev3Sensor::SensorColor, Ev3Sensor::SensorButton,
           Ev3Sensor::SensorClickCounter, Ev3Sensor::SensorRemote};
    for (Ev3Sensor::type_sensor kind : kinds)
        RegisterBenchmark((std::string("sensor/reply/nohost/") + kindName(kind)).c_str(),
                          sensorReply, kind, false, false);
    RegisterBenchmark("sensor/socket/nohost/batch1", sensorSocket, 1, false);
    RegisterBenchmark("sensor/socket/nohost/batch64", sensorSocket, 64, false);

    RegisterBenchmark("motor/receiveData/host/absorbed", motorReceiveData, true, true);
    RegisterBenchmark("motor/receiveData/host/socket", motorReceiveData, true, false);
    RegisterBenchmark("floor/send/host9", floorSend, true);
    for (Ev3Sensor::type_sensor kind : kinds)
        RegisterBenchmark((std::string("sensor/reply/host/absorbed/") + kindName(kind)).c_str(),
                          sensorReply, kind, true, true);
    for (Ev3Sensor::type_sensor kind : kinds)
        RegisterBenchmark((std::string("sensor/reply/host/socket/") + kindName(kind)).c_str(),
                          sensorReply, kind, true, false);
    RegisterBenchmark("sensor/socket/host/batch1", sensorSocket, 1, true);
    RegisterBenchmark("sensor/socket/host/batch64", sensorSocket, 64, true);
}

} // namespace

int main(int argc, char **argv)
{
    // --pin MODULE,PEERS: the module's thread and the peers' thread on those CPUs.
    int moduleCpu = -1, peersCpu = -1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--pin") == 0 && i + 1 < argc) {
            std::sscanf(argv[i + 1], "%d,%d", &moduleCpu, &peersCpu);
            for (int j = i; j + 2 <= argc; ++j)
                argv[j] = argv[j + 2];
            argc -= 2;
            break;
        }
    }
    if (!bench::pinThread(moduleCpu))
        std::fprintf(stderr, "bench_paths: cannot pin to CPU %d\n", moduleCpu);

    QCoreApplication app(argc, argv);
    bench::keepLog(bench::Log::Nothing);
    benchmark::Initialize(&argc, argv);

    Rig theRig(peersCpu);
    rig = &theRig;
    if (!theRig.setUp())
        return 1;
    registerAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rig = nullptr;
    return 0;
}
