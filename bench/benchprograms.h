#pragma once

// What the benches that run the real programs (ev3-sim, ev3-host, the module)
// share: starting a program pinned to a CPU, taking its JSON lines as they
// come (the programs' own JsonLineProcess), its figures from /proc, a bare
// loopback ping-pong for the floor, and the statistics.

#include "benchsetup.h"
#include "jsonlineprocess.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace bench {

inline qint64 monoMicros()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Runs the event loop for up to ms milliseconds, asleep while nothing
// happens. processEvents(flags, ms) would not do: it drops WaitForMoreEvents
// and so spins, and the bench's own CPU would be taken from the programs.
inline void runEventLoopFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(qMax(0, ms), &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop until done() holds, looking every 20 ms at most;
// false after timeoutMs.
inline bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        const qint64 left = timeoutMs - timer.elapsed();
        if (left < 0)
            return false;
        runEventLoopFor(int(qMin<qint64>(left + 1, 20)));
    }
    return true;
}

// Runs the event loop for ms milliseconds.
inline void pause(int ms)
{
    runEventLoopFor(ms);
}

// One program, started through taskset when it has a CPU of its own. Each
// line it prints that is a JSON object goes to onJson.
class Program
{
public:
    explicit Program(QString name)
        : m_name(std::move(name))
    {
        QObject::connect(&m_process, &JsonLineProcess::jsonLineRead,
                         [this](const QJsonObject &object) {
                             if (onJson)
                                 onJson(object);
                         });
    }
    ~Program() { stop(); }

    std::function<void(const QJsonObject &)> onJson;

    bool start(const QString &path, const QStringList &arguments, int cpu,
               const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
    {
        m_process.setEnvironment(environment);
        const bool started = cpu >= 0
            ? m_process.start(QStringLiteral("taskset"),
                              QStringList{QStringLiteral("-c"), QString::number(cpu), path}
                                  + arguments)
            : m_process.start(path, arguments);
        if (!started) {
            std::fprintf(stderr, "%s: cannot start %s\n", qPrintable(m_name), qPrintable(path));
            return false;
        }
        return true;
    }

    // taskset execs the program: the pid is the program's.
    qint64 pid() const { return m_process.processId(); }
    bool running() const { return m_process.isRunning(); }

    void send(const QByteArray &line) { m_process.writeLine(line); }
    void stop() { m_process.stop(3000); }

private:
    QString m_name;
    JsonLineProcess m_process;
};

// What /proc says of a process.
struct ProcFigures
{
    qint64 cpuTicks = -1; // utime + stime, in clock ticks
    qint64 runNs = -1; // time on a CPU (schedstat), nanoseconds
    qint64 voluntary = -1; // context switches: waits it went into
    qint64 involuntary = -1; // and preemptions
    qint64 rssKiB = -1;
};

inline ProcFigures procFigures(qint64 pid)
{
    ProcFigures figures;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.open(QIODevice::ReadOnly)) {
        const QByteArray line = stat.readAll();
        // The fields after the command name, which may hold blanks.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        // Fields 14 and 15 of the line (utime, stime) are 11 and 12 here.
        if (fields.size() > 12)
            figures.cpuTicks = fields.at(11).toLongLong() + fields.at(12).toLongLong();
    }
    QFile schedstat(QStringLiteral("/proc/%1/schedstat").arg(pid));
    if (schedstat.open(QIODevice::ReadOnly))
        figures.runNs = schedstat.readAll().split(' ').value(0).toLongLong();
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            const QList<QByteArray> parts = line.simplified().split(' ');
            if (parts.size() < 2)
                continue;
            if (parts.at(0) == "VmRSS:")
                figures.rssKiB = parts.at(1).toLongLong();
            else if (parts.at(0) == "voluntary_ctxt_switches:")
                figures.voluntary = parts.at(1).toLongLong();
            else if (parts.at(0) == "nonvoluntary_ctxt_switches:")
                figures.involuntary = parts.at(1).toLongLong();
        }
    }
    return figures;
}

// The same summed over every thread of the process: the process's own
// status counts only its main thread's switches.
inline ProcFigures threadFigures(qint64 pid)
{
    ProcFigures total;
    total.voluntary = total.involuntary = 0;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile status(tasks + QLatin1Char('/') + tid + QStringLiteral("/status"));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : status.readAll().split('\n')) {
            const QList<QByteArray> parts = line.simplified().split(' ');
            if (parts.size() < 2)
                continue;
            if (parts.at(0) == "voluntary_ctxt_switches:")
                total.voluntary += parts.at(1).toLongLong();
            else if (parts.at(0) == "nonvoluntary_ctxt_switches:")
                total.involuntary += parts.at(1).toLongLong();
        }
    }
    return total;
}

inline double percentile(std::vector<double> samples, double p)
{
    if (samples.empty())
        return std::nan("");
    std::sort(samples.begin(), samples.end());
    const size_t rank = size_t(std::ceil(p * double(samples.size())));
    return samples.at(std::min(samples.size() - 1, rank > 0 ? rank - 1 : 0));
}

// The floor: a request and a reply of fixed sizes between two threads over
// loopback TCP (TCP_NODELAY, blocking calls, no Qt), each thread on its CPU.
// Exchanges are paced as the figure's samples are, so that both ends wake
// from the same idle as the programs do.
class PingPong
{
public:
    PingPong(int requestSize, int replySize, int clientCpu, int serverCpu)
        : m_request(size_t(requestSize), 'q')
        , m_reply(size_t(replySize), 'r')
        , m_clientCpu(clientCpu)
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size);
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        const int on = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        m_echo = std::thread([this, peer, serverCpu] {
            pinThread(serverCpu);
            std::vector<char> in(m_request.size());
            while (exactly(peer, in.data(), in.size(), false)
                   && exactly(peer, const_cast<char *>(m_reply.data()), m_reply.size(), true)) { }
            ::close(peer);
        });
    }

    ~PingPong()
    {
        ::shutdown(m_fd, SHUT_RDWR);
        m_echo.join();
        ::close(m_fd);
    }

    // count exchanges, paceMs apart, on a thread pinned like the client.
    std::vector<double> run(int count, int paceMs)
    {
        std::vector<double> samples;
        std::thread client([&] {
            pinThread(m_clientCpu);
            std::vector<char> in(m_reply.size());
            for (int i = 0; i < count; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(paceMs));
                const qint64 start = monoMicros();
                if (!exactly(m_fd, const_cast<char *>(m_request.data()), m_request.size(), true)
                    || !exactly(m_fd, in.data(), in.size(), false))
                    return;
                samples.push_back(double(monoMicros() - start));
            }
        });
        client.join();
        return samples;
    }

private:
    static bool exactly(int fd, char *data, size_t size, bool sending)
    {
        while (size > 0) {
            const ssize_t n
                = sending ? ::send(fd, data, size, MSG_NOSIGNAL) : ::recv(fd, data, size, 0);
            if (n <= 0)
                return false;
            data += n;
            size -= size_t(n);
        }
        return true;
    }

    std::string m_request;
    std::string m_reply;
    int m_clientCpu;
    int m_fd = -1;
    std::thread m_echo;
};

} // namespace bench
