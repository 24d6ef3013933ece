// Sensor-read round trips through the brick link, side by side with the floor
// that the loopback allows: a bare C client and a bare C brick exchanging the
// same 15-byte request and 9-byte reply with blocking calls. Also the same C
// client against ev3-sim, and a read right after a command that wants no
// reply (the case that Nagle's algorithm stalls behind a delayed ACK).
//
// The link binds the fixed ports 3015 and 5555, so run it in a private network:
//   tests/netns-run build/bench/bench_link --sim build/sim/ev3-sim
// scripts/bench-link builds and runs it that way.
//
// The cases run interleaved, in batches, so that a change in the machine's
// load falls on all of them alike.

#include "benchsetup.h"
#include "ev3.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QHostAddress>
#include <QProcess>
#include <QTimer>
#include <QUdpSocket>
#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The floating-point period keeps fractions of a microsecond: a duration of 1500 ns becomes 1.5,
// where a duration_cast to whole microseconds would give 1.
double microseconds(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

// A distance sensor's read request with counter 42, and the reply to it.
const unsigned char readRequest[15]
    = {0x0D, 0x00, 0x2A, 0x00, 0x00, 0x04, 0x00, 0x99, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x01, 0x60};
// Two length bytes, then the 7 that they count: two for the counter, one status byte and a
// four-byte float.
constexpr int ReplySize = 9;
// A motor power for port A, sent without reply.
const QByteArray powerPayload = QByteArray::fromHex("a4810081018132");

// 16 characters before the terminator. CBrick sends just those 16 and CClient reads just 16, so a
// change in length must be made in both places.
const char unlockAnswer[] = "Accept:EV340\r\n\r\n";
// Sent without its terminator. CBrick::serve waits for the closing "Protocol: EV3", so that text
// has to stay in step with the search there.
const char unlockRequest[] = "GET /target?sn=0016535D7E2D VMTP1.0\nProtocol: EV3";

// A tid of 0 means the calling thread. A negative cpu stands for no pinning and counts as success,
// so callers can pass the option's default of -1 straight through.
bool pinThread(pid_t tid, int cpu)
{
    if (cpu < 0)
        return true;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(tid, sizeof set, &set) == 0;
}

// Every thread of a process.
bool pinProcess(qint64 pid, int cpu)
{
    if (cpu < 0)
        return true;
    bool ok = true;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    // The kernel sets affinity per thread, and /proc lists one directory for each thread, named by
    // its id. pinThread stands left of the && so that it still runs for the remaining threads
    // after one has failed.
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        ok = pinThread(pid_t(tid.toInt()), cpu) && ok;
    return ok;
}

// With Nagle's algorithm off, a small request leaves at once, even while earlier data is still
// unacknowledged.
void setNoDelay(int fd)
{
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool writeAll(int fd, const void *data, size_t size)
{
    const char *at = static_cast<const char *>(data);
    while (size > 0) {
        // send may take only part of the data, so the loop goes on from where it stopped.
        // MSG_NOSIGNAL makes a closed connection an error return here; without it, SIGPIPE would
        // end the whole benchmark.
        const ssize_t n = ::send(fd, at, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        at += n;
        size -= size_t(n);
    }
    return true;
}

bool readExactly(int fd, void *data, size_t size)
{
    char *at = static_cast<char *>(data);
    while (size > 0) {
        // TCP keeps no message borders, so a 9-byte reply may come in pieces. Asking only for what
        // is still lacking leaves later bytes in the socket; a return of 0 means that the peer has
        // closed.
        const ssize_t n = ::recv(fd, at, size, 0);
        if (n <= 0)
            return false;
        at += n;
        size -= size_t(n);
    }
    return true;
}

// The floor's brick: blocking calls on a thread of its own. It answers every
// frame that wants a reply with 9 bytes (counter echoed, value 1.5) and
// answers nothing else, as a brick does; it does not set TCP_NODELAY.
class CBrick
{
public:
    // The socket listens before the constructor returns, so a client may connect as soon as ok()
    // is true: the kernel queues the connection until the thread calls accept.
    CBrick(quint16 port, bool unlock, int cpu)
        : m_unlock(unlock)
        , m_cpu(cpu)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        // Lets bind succeed while connections of an earlier run on the same port still linger in
        // TIME_WAIT.
        const int one = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_ok = ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
            && ::listen(m_listener, 1) == 0;
        // After a failed bind or listen no thread is started; m_thread is then not joinable, which
        // the destructor checks.
        if (m_ok)
            m_thread = std::thread([this] { serve(); });
    }
    // The order matters. The shutdowns wake a thread blocked in accept or recv, the join waits
    // until it has left serve, and only then are the descriptors closed, so that the thread cannot
    // use a number that the system has given to something else.
    ~CBrick()
    {
        ::shutdown(m_listener, SHUT_RDWR);
        if (m_client >= 0)
            ::shutdown(m_client, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listener);
        if (m_client >= 0)
            ::close(m_client);
    }
    bool ok() const { return m_ok; }

private:
    // Serves a single client, then ends with its connection. Returning closes nothing: both
    // descriptors belong to the destructor.
    void serve()
    {
        pinThread(0, m_cpu);
        m_client = ::accept(m_listener, nullptr, nullptr);
        if (m_client < 0)
            return;
        // Holds received bytes that do not yet make a whole frame, carried over from one recv to
        // the next.
        std::vector<char> buffer;
        char chunk[4096];
        if (m_unlock) {
            // The request ends with "EV3" and no line end.
            std::string request;
            // The search covers everything received so far, so a request split over several reads
            // is still found. Bytes behind it in the same read are dropped; CClient sends nothing
            // more until it has the answer.
            while (request.find("Protocol: EV3") == std::string::npos) {
                const ssize_t n = ::recv(m_client, chunk, sizeof chunk, 0);
                if (n <= 0)
                    return;
                request.append(chunk, size_t(n));
            }
            if (!writeAll(m_client, unlockAnswer, 16))
                return;
        }
        for (;;) {
            const ssize_t n = ::recv(m_client, chunk, sizeof chunk, 0);
            if (n <= 0)
                return;
            buffer.insert(buffer.end(), chunk, chunk + n);
            size_t at = 0;
            // One read may hold several frames or part of one. The two length bytes must be there
            // before they can be decoded.
            while (buffer.size() - at >= 2) {
                const size_t length = qFromLittleEndian<quint16>(buffer.data() + at);
                // The length does not count its own two bytes: readRequest starts with 0x0D, 13,
                // and is 15 bytes long. An incomplete frame stays in the buffer for the next read.
                if (buffer.size() - at < 2 + length)
                    break;
                // Bytes 2 and 3 are the counter and byte 4 the type, where 0x00 asks for a reply,
                // as in readRequest. A length of at least 3 ensures that byte 4 lies inside this
                // frame.
                if (length >= 3 && buffer[at + 4] == 0x00) {
                    // Length 7, room for the counter, status 0x02, then 1.5 as a little-endian
                    // float: 00 00 C0 3F is 0x3FC00000.
                    unsigned char reply[ReplySize]
                        = {0x07, 0x00, 0, 0, 0x02, 0x00, 0x00, 0xC0, 0x3F};
                    // The counter is copied as raw bytes, so 2A 00 comes back as 2A 00, the 42
                    // that both clients check for.
                    std::memcpy(reply + 2, buffer.data() + at + 2, 2);
                    if (!writeAll(m_client, reply, sizeof reply))
                        return;
                }
                at += 2 + length;
            }
            // Removes the frames dealt with in one go. Of 20 bytes, a 15-byte frame goes and the 5
            // that begin the next one move to the front.
            buffer.erase(buffer.begin(), buffer.begin() + long(at));
        }
    }

    int m_listener = -1;
    // Atomic because the serving thread stores it after accept while the destructor reads it from
    // another thread; -1 means that no client has been accepted.
    std::atomic<int> m_client{-1};
    bool m_unlock;
    int m_cpu;
    bool m_ok = false;
    std::thread m_thread;
};

// The bare client: blocking send and receive, TCP_NODELAY, as any small EV3
// client in C would be written.
class CClient
{
public:
    // Retries every 20 ms, since a simulator just started may not be listening yet. The deadline
    // is looked at only after a failed attempt, so at least one is made, and it limits the
    // connecting, not the unlock exchange that follows.
    bool connectTo(quint16 port, bool unlock, int timeoutMs = 5000)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
                break;
            ::close(m_fd);
            // Each attempt takes a new socket, as one whose connect failed is not portably
            // reusable. The -1 keeps the destructor from closing the old number again after a
            // timeout.
            m_fd = -1;
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        setNoDelay(m_fd);
        if (!unlock)
            return true;
        // All 16 bytes are read although only the first six are compared; any left over would be
        // taken for the start of the first reply.
        char answer[16];
        return writeAll(m_fd, unlockRequest, std::strlen(unlockRequest))
            && readExactly(m_fd, answer, sizeof answer) && std::memcmp(answer, "Accept", 6) == 0;
    }
    ~CClient()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // One read: request out, whole reply in; the time it took, or -1.
    double exchange()
    {
        unsigned char reply[ReplySize];
        const Clock::time_point start = Clock::now();
        if (!writeAll(m_fd, readRequest, sizeof readRequest)
            || !readExactly(m_fd, reply, sizeof reply))
            return -1;
        // The time is taken before the reply is checked, so the check is not part of the sample. A
        // steady clock never runs backwards, so -1 cannot be mistaken for a measured time.
        const double us = microseconds(Clock::now() - start);
        return reply[2] == 42 && reply[4] == 0x02 ? us : -1;
    }

private:
    int m_fd = -1;
};

// The link connected to a C brick on port 5555, found by a beacon sent to 3015.
class LinkCase
{
public:
    // Connects through a local event loop that ends on the Connected state or after 5 seconds. The
    // state is read again at the end because both ways out look the same to exec().
    bool start()
    {
        m_link.searchAndConnect();
        QUdpSocket beacon;
        const QByteArray text
            = "Serial-Number: 0016535D7E2D\r\nPort: 5555\r\nName: EV3\r\nProtocol: EV3\r\n";
        QEventLoop loop;
        QObject::connect(&m_link, &Ev3::connectionStateChanged, &loop, [&] {
            if (m_link.connectionState() == Ev3::Connected)
                loop.quit();
        });
        // The zero timer sends the beacon only once the loop is running. The signal is connected
        // before that, so the change of state cannot be missed, nor quit() be called before
        // exec(), where it would have no effect.
        QTimer::singleShot(0, &loop, [&] {
            beacon.writeDatagram(text, QHostAddress::LocalHost, Ev3::DiscoveryPort);
        });
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        loop.exec();
        return m_link.connectionState() == Ev3::Connected;
    }

    // count reads back to back: the next request goes out from the handler
    // of the previous reply.
    bool reads(int count, std::vector<double> *samples)
    {
        QEventLoop loop;
        Clock::time_point start;
        bool ok = true;
        int left = count;
        const QByteArray request(reinterpret_cast<const char *>(readRequest), sizeof readRequest);
        // The clock starts before the call into the link, so a sample spans the link's sending,
        // the brick's answer and the delivery of readyRead through the event loop.
        auto send = [&] {
            start = Clock::now();
            m_link.sendDirectCommand(request);
        };
        const QMetaObject::Connection c
            = QObject::connect(&m_link, &Ev3::readyRead, &loop, [&](ushort id, float) {
                  // The sample has to be stored first: send() below overwrites start. One request
                  // is under way at a time, so a single start value is enough.
                  samples->push_back(microseconds(Clock::now() - start));
                  ok = ok && id == 42;
                  if (--left > 0)
                      send();
                  else
                      loop.quit();
              });
        // One limit of 60 seconds for all the count reads together, not for each. Without it a
        // lost reply would leave the loop running for good.
        QTimer timeout;
        QObject::connect(&timeout, &QTimer::timeout, &loop, [&] {
            ok = false;
            loop.quit();
        });
        timeout.start(60000);
        send();
        loop.exec();
        // The handler refers to local variables of this call, while m_link lives on and emits
        // again in the next batch.
        QObject::disconnect(c);
        return ok && left == 0;
    }

    // Each read a moment after a motor command that wants no reply, as a
    // program that sets a motor and then reads its distance sensor does.
    bool readsAfterCommand(int count, std::vector<double> *samples)
    {
        QEventLoop loop;
        Clock::time_point start;
        bool ok = true;
        int left = count;
        const QByteArray request(reinterpret_cast<const char *>(readRequest), sizeof readRequest);
        auto command = [&] {
            m_link.sendCommand(powerPayload, true);
            // Let it reach the brick first, unanswered and so unacknowledged
            // for a while.
            QTimer::singleShot(2, &loop, [&] {
                // Set after the 2 ms pause, so neither the pause nor the sending of the motor
                // command counts in the sample.
                start = Clock::now();
                m_link.sendDirectCommand(request);
            });
        };
        // CBrick leaves a frame that wants no reply unanswered, so each readyRead belongs to the
        // sensor read and starts the next pair of command and read.
        const QMetaObject::Connection c
            = QObject::connect(&m_link, &Ev3::readyRead, &loop, [&](ushort id, float) {
                  samples->push_back(microseconds(Clock::now() - start));
                  ok = ok && id == 42;
                  if (--left > 0)
                      command();
                  else
                      loop.quit();
              });
        QTimer timeout;
        QObject::connect(&timeout, &QTimer::timeout, &loop, [&] {
            ok = false;
            loop.quit();
        });
        // Covers the whole run, which includes a pause of 2 ms per read: 200 reads spend at least
        // 400 ms waiting.
        timeout.start(120000);
        command();
        loop.exec();
        QObject::disconnect(c);
        return ok && left == 0;
    }

private:
    Ev3 m_link;
};

// ev3-sim on a TCP port of its own, with a C client connected and unlocked.
class SimCase
{
public:
    bool start(const QString &path, const QString &events, quint16 port, int cpu)
    {
        // The beacon ports are derived from the TCP port so that simulators do not collide: 5601
        // gives 5701 and 5801, and 5602 gives 5702 and 5802.
        QStringList arguments{QStringLiteral("--port"),
                              QString::number(port),
                              QStringLiteral("--beacon-to"),
                              QStringLiteral("127.0.0.1"),
                              QStringLiteral("--beacon-port"),
                              QString::number(port + 100),
                              QStringLiteral("--beacon-from-port"),
                              QString::number(port + 200),
                              QStringLiteral("--beacon-interval"),
                              QStringLiteral("0"),
                              QStringLiteral("--no-answer-needed")};
        if (events != QLatin1String("default"))
            arguments << QStringLiteral("--events") << events;
        // Standard output carries the result table, so the simulator's own is discarded, while its
        // error output still reaches the terminal.
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(path, arguments);
        // This tells only that the process was launched, not that it listens yet; connectTo
        // bridges the gap by retrying.
        if (!m_process.waitForStarted(5000))
            return false;
        if (!m_client.connectTo(port, true))
            return false;
        // Its threads all exist once it serves a connection.
        return pinProcess(m_process.processId(), cpu);
    }
    ~SimCase()
    {
        // Asks first and kills only after 5 seconds. The last wait collects a killed process, so
        // that QProcess is not destroyed while it still runs.
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }
    CClient &client() { return m_client; }

private:
    QProcess m_process;
    CClient m_client;
};

struct Stats
{
    QString name;
    std::vector<double> samples;

    // Nearest-rank percentile, without interpolation: of 250 samples, p 0.99 gives rank
    // ceil(247.5) = 248, index 247; of 4, the median is the second smallest. It needs at least one
    // sample, as at() throws on an empty list. Sorting a copy keeps the samples in the order
    // measured.
    double percentile(double p) const
    {
        std::vector<double> sorted = samples;
        std::sort(sorted.begin(), sorted.end());
        const size_t rank = size_t(std::ceil(p * double(sorted.size())));
        return sorted.at(std::min(sorted.size() - 1, rank > 0 ? rank - 1 : 0));
    }
    double median() const { return percentile(0.5); }
};

// Stops at the first failed exchange; the samples taken before it stay in the list.
bool clientReads(CClient &client, int count, std::vector<double> *samples)
{
    for (int i = 0; i < count; ++i) {
        const double us = client.exchange();
        if (us < 0)
            return false;
        samples->push_back(us);
    }
    return true;
}

// The ratios compare like with like, median to median and p99 to p99. The floor is also passed as
// its own row, which therefore shows 1.00 twice.
void printRow(const Stats &stats, const Stats &floor)
{
    std::printf("| %s | %zu | %.1f | %.1f | %.2f | %.2f |\n", qPrintable(stats.name),
                stats.samples.size(), stats.median(), stats.percentile(0.99),
                stats.median() / floor.median(), stats.percentile(0.99) / floor.percentile(0.99));
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    bench::keepLog(bench::Log::Warnings);

    bench::CommandLine parser(
        QStringLiteral("Sensor-read round trips: link and ev3-sim against a bare C floor."));
    const QCommandLineOption readsOption(QStringLiteral("reads"),
                                         QStringLiteral("Reads per case (default 5000)."),
                                         QStringLiteral("N"), QStringLiteral("5000"));
    const QCommandLineOption batchOption(
        QStringLiteral("batch"), QStringLiteral("Reads per case before the next case runs."),
        QStringLiteral("N"), QStringLiteral("250"));
    const QCommandLineOption nagleOption(
        QStringLiteral("nagle-reads"),
        QStringLiteral("Reads right after a no-reply command (default 200; 0: skip)."),
        QStringLiteral("N"), QStringLiteral("200"));
    const QCommandLineOption simOption(QStringLiteral("sim"),
                                       QStringLiteral("Path of ev3-sim; without it no sim cases."),
                                       QStringLiteral("PATH"));
    const QCommandLineOption simEventsOption(
        QStringLiteral("sim-events"),
        QStringLiteral("Comma-separated --events values for the sim cases (default none,all; "
                       "'default' passes no --events)."),
        QStringLiteral("LIST"), QStringLiteral("none,all"));
    const QCommandLineOption pinOption(
        QStringLiteral("pin"),
        QStringLiteral("CPUs for the brick side and the client side, e.g. 2,3 (default: no "
                       "pinning)."),
        QStringLiteral("B,C"));
    parser.addOptions(
        {readsOption, batchOption, nagleOption, simOption, simEventsOption, pinOption});
    parser.process(app);

    const int reads = qMax(1, parser.value(readsOption).toInt());
    // At least 1, so that the measuring loop advances, and at most reads. Text that is not a
    // number converts to 0 and so becomes 1.
    const int batch = qBound(1, parser.value(batchOption).toInt(), reads);
    const int nagleReads = qMax(0, parser.value(nagleOption).toInt());
    int brickCpu = -1;
    int clientCpu = -1;
    if (parser.isSet(pinOption)) {
        const QStringList cpus = parser.value(pinOption).split(QLatin1Char(','));
        if (cpus.size() != 2) {
            std::fprintf(stderr, "--pin needs two CPU numbers\n");
            return 2;
        }
        // The brick side comes first: "2,3" puts the bricks and simulators on CPU 2 and this
        // thread, which runs the clients and the link, on CPU 3.
        brickCpu = cpus.at(0).toInt();
        clientCpu = cpus.at(1).toInt();
    }
    // Done before any brick or simulator exists. New threads and processes inherit this affinity,
    // and the brick side then moves itself, or is moved by pinProcess, to its own CPU.
    if (!pinThread(0, clientCpu)) {
        std::fprintf(stderr, "cannot pin to CPU %d\n", clientCpu);
        return 1;
    }

    CBrick floorBrick(5600, false, brickCpu);
    CClient floorClient;
    // Must be listening before link.start() sends the beacon that points the link to port 5555.
    CBrick linkBrick(Ev3::BrickPort, true, brickCpu);
    LinkCase link;
    if (!floorBrick.ok() || !linkBrick.ok()) {
        std::fprintf(stderr, "cannot listen on 5555 or 5600 (run it in a private network)\n");
        return 1;
    }
    if (!floorClient.connectTo(5600, false) || !link.start()) {
        std::fprintf(stderr, "cannot connect the floor client or the link\n");
        return 1;
    }

    // The order is relied on below: index 0 is the floor, 1 the link, and simulator i has its
    // samples at 2 + i.
    std::vector<Stats> cases;
    cases.push_back({QStringLiteral("C client, C brick (floor)"), {}});
    cases.push_back({QStringLiteral("link, C brick"), {}});
    std::vector<std::unique_ptr<SimCase>> sims;
    if (parser.isSet(simOption)) {
        // Follows the floor's 5600 and goes up by one per simulator, so the default list none,all
        // uses 5601 and 5602.
        quint16 port = 5601;
        for (const QString &events : parser.value(simEventsOption).split(QLatin1Char(','))) {
            // Held by pointer because a SimCase contains a QProcess, which can be neither copied
            // nor moved into a vector.
            auto sim = std::make_unique<SimCase>();
            if (!sim->start(parser.value(simOption), events, port++, brickCpu)) {
                std::fprintf(stderr, "cannot start ev3-sim --events %s\n", qPrintable(events));
                return 1;
            }
            sims.push_back(std::move(sim));
            cases.push_back({QStringLiteral("C client, ev3-sim --events %1").arg(events), {}});
        }
    }

    // Warm up every path, then measure in interleaved batches.
    std::vector<double> discard;
    // 200 reads per path go to a list that is never printed, so first-use costs stay out of the
    // figures.
    bool ok = clientReads(floorClient, 200, &discard) && link.reads(200, &discard);
    for (auto &sim : sims)
        ok = ok && clientReads(sim->client(), 200, &discard);
    for (int done = 0; ok && done < reads; done += batch) {
        // The last batch may be shorter: 600 reads in batches of 250 run as 250, 250 and 100.
        const int n = qMin(batch, reads - done);
        ok = clientReads(floorClient, n, &cases[0].samples) && link.reads(n, &cases[1].samples);
        for (size_t i = 0; ok && i < sims.size(); ++i)
            ok = clientReads(sims[i]->client(), n, &cases[2 + i].samples);
    }
    Stats nagle{QStringLiteral("link, read right after a no-reply command"), {}};
    // Runs after the interleaved batches, so its pauses and motor commands do not fall between the
    // other cases.
    if (ok && nagleReads > 0)
        ok = link.readsAfterCommand(nagleReads, &nagle.samples);
    // One failure anywhere ends the run without a table, so incomplete samples are never printed
    // as a result.
    if (!ok) {
        std::fprintf(stderr, "a read failed or timed out\n");
        return 1;
    }

    std::printf("Round trip of a 15-byte read request and its 9-byte reply, microseconds%s\n\n",
                brickCpu >= 0 ? qPrintable(QStringLiteral(" (brick side on CPU %1, client side "
                                                          "on CPU %2)")
                                               .arg(brickCpu)
                                               .arg(clientCpu))
                              : "");
    std::printf("| Case | Reads | Median | p99 | Median / floor | p99 / floor |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (const Stats &stats : cases)
        printRow(stats, cases[0]);
    // The list is empty when --nagle-reads is 0. The row is set against the same floor, whose
    // reads had no command before them.
    if (!nagle.samples.empty())
        printRow(nagle, cases[0]);
    return 0;
}
