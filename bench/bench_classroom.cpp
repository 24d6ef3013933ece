// A classroom on one machine: --bricks (24) ev3-sim bricks on a virtual LAN,
// one module process for each and one ev3-host that drives them all.
//
// The LAN is a veth pair in this private network namespace: room0 holds one
// address per brick (10.42.0.1, 10.42.0.2, ...), room1 the modules' side
// (10.42.0.200). Each brick listens on its own address and beacons by
// broadcast to 10.42.0.255 every --beacon-interval ms, serving one frame at a
// time (--service); every module hears every beacon on UDP 3015.
//
// ev3-host (--json --clock, fed on its standard input) waits for all the
// modules, then for each module in turn writes its component 0 `brick` with
// the serial of the brick it is given (module k the brick after the k-th, so
// that no module's choice is the brick that happens to beacon first), creates a
// motor and a distance sensor (at --sensor-timeout), and once every module
// holds its brick drives every motor and sets a new distance at every brick,
// --readings times, evenly spread over each --round ms.
//
// Figures, per module program (--modules, both by default: ev3-module, the
// standalone program with its window, offscreen; bench_modulehost, the plugin
// in a bare host process):
//   - time from the start of the processes until ev3-host had all modules;
//     until every brick had unlocked its module's connection (ev3-sim's
//     `unlock` event), from the start and from the brick writes; per module,
//     from its own brick write to its unlock (median, max);
//   - which module holds which brick, seen from the kernel: every brick's
//     unlocked connection is traced, by its port, to the process that owns the
//     socket (/proc/net/tcp and /proc/<pid>/fd); it must be the module that
//     was given that brick, one connection per brick. And component 0 says
//     so too: `brick` reads back as written, `brickState` is "Connected";
//   - per module: CPU (utime + stime from /proc/<pid>/stat) from start until
//     all were connected, and its share of a CPU while the readings ran;
//     resident memory (VmRSS) at the end; median and max over the modules;
//   - a reading from brick to host: from ev3-sim applying the `sensor` line
//     (its `control` event) to ev3-host printing the module's `distance`
//     event with that value, both stamped mono_us; median, p99, max, and the
//     readings that never arrived within --cutoff ms;
//   - the motors: each module's motor is given a power of its own (its
//     brick's number) before the readings; every brick's port A must run at
//     it (ev3-sim's `state`).
//
// It binds the fixed ports and builds a network, so it refuses to run
// outside a private network namespace:
//   tests/netns-run build/bench/bench_classroom
//   scripts/bench-classroom [options]

#include "benchprograms.h"
#include "benchsetup.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/stat.h>

#include <limits>
#include <map>
#include <memory>
#include <set>

using namespace bench;

namespace {

constexpr int ModulesSideHost = 200; // 10.42.0.200
const QString Subnet = QStringLiteral("10.42.0.");

struct Options
{
    QString sim, host;
    QStringList modules;
    QString plugin;
    int bricks = 24;
    int beaconIntervalMs = 1000;
    QString service = QStringLiteral("5:1");
    int sensorTimeoutMs = 0;
    int readings = 40;
    int roundMs = 250;
    int cutoffMs = 5000;
    int connectTimeoutMs = 60000;
};

QString brickAddress(int index)
{
    return Subnet + QString::number(index);
}

QString brickSerial(int index)
{
    return QStringLiteral("0016533C%1").arg(index, 4, 16, QLatin1Char('0')).toUpper();
}

QString brickName(int index)
{
    return QStringLiteral("Desk%1").arg(index, 2, 10, QLatin1Char('0'));
}

bool runIp(const QStringList &arguments)
{
    QProcess ip;
    ip.setProcessChannelMode(QProcess::ForwardedChannels);
    ip.start(QStringLiteral("ip"), arguments);
    if (!ip.waitForFinished(5000) || ip.exitStatus() != QProcess::NormalExit
        || ip.exitCode() != 0) {
        std::fprintf(stderr, "bench_classroom: ip %s failed\n", qPrintable(arguments.join(' ')));
        return false;
    }
    return true;
}

// The interfaces of this process's network namespace.
QStringList interfaces()
{
    QFile dev(QStringLiteral("/proc/self/net/dev"));
    QStringList names;
    if (!dev.open(QIODevice::ReadOnly))
        return names;
    for (const QByteArray &line : dev.readAll().split('\n')) {
        const int colon = line.indexOf(':');
        if (colon > 0)
            names << QString::fromLatin1(line.left(colon).trimmed());
    }
    return names;
}

// Builds the LAN, only in a namespace of our own: one that is not the first
// process's (where that can be seen) and has nothing but loopback (or the
// pair from an earlier case).
bool setUpLan(int bricks)
{
    struct stat self
    {
    }, init{};
    if (::stat("/proc/self/ns/net", &self) != 0
        || (::stat("/proc/1/ns/net", &init) == 0 && self.st_ino == init.st_ino)) {
        std::fprintf(stderr,
                     "bench_classroom: run me in a private network namespace "
                     "(tests/netns-run)\n");
        return false;
    }
    QStringList present = interfaces();
    present.removeAll(QStringLiteral("lo"));
    present.sort();
    if (present == QStringList{QStringLiteral("room0"), QStringLiteral("room1")})
        return true;
    if (!present.isEmpty()) {
        std::fprintf(stderr, "bench_classroom: this namespace has interfaces of its own (%s)\n",
                     qPrintable(present.join(' ')));
        return false;
    }
    if (!runIp({"link", "add", "room0", "type", "veth", "peer", "name", "room1"})
        || !runIp({"link", "set", "room0", "up"}) || !runIp({"link", "set", "room1", "up"}))
        return false;
    for (int i = 1; i <= bricks; ++i) {
        if (!runIp({"addr", "add", brickAddress(i) + "/24", "brd", "+", "dev", "room0"}))
            return false;
    }
    return runIp(
        {"addr", "add", brickAddress(ModulesSideHost) + "/24", "brd", "+", "dev", "room1"});
}

// Established TCP connections of this namespace: local port and remote
// address:port to the socket's inode.
struct TcpSocket
{
    QString local, remote; // "a.b.c.d:port"
    qint64 inode = 0;
};

QString decodeAddress(const QByteArray &hex)
{
    // "0100007F:1F90" (IPv4, the address in host byte order) or the IPv6 form,
    // whose last word is an IPv4-mapped address's.
    const int colon = hex.indexOf(':');
    const QByteArray host = hex.left(colon);
    const int port = hex.mid(colon + 1).toInt(nullptr, 16);
    const QByteArray v4 = host.right(8);
    const quint32 raw = v4.toUInt(nullptr, 16);
    return QStringLiteral("%1.%2.%3.%4:%5")
        .arg(raw & 0xff)
        .arg((raw >> 8) & 0xff)
        .arg((raw >> 16) & 0xff)
        .arg(raw >> 24)
        .arg(port);
}

std::vector<TcpSocket> tcpSockets()
{
    std::vector<TcpSocket> sockets;
    for (const char *path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(path));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = file.readAll().split('\n');
        for (int i = 1; i < lines.size(); ++i) {
            const QList<QByteArray> fields = lines.at(i).simplified().split(' ');
            if (fields.size() < 10 || fields.at(3) != "01") // ESTABLISHED
                continue;
            sockets.push_back({decodeAddress(fields.at(1)), decodeAddress(fields.at(2)),
                               fields.at(9).toLongLong()});
        }
    }
    return sockets;
}

std::set<qint64> socketInodes(qint64 pid)
{
    std::set<qint64> inodes;
    const QString fds = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString &fd : QDir(fds).entryList(QDir::Files | QDir::System)) {
        const QString target = QFile::symLinkTarget(fds + QLatin1Char('/') + fd);
        if (target.contains(QLatin1String("socket:["))) {
            const int open = target.indexOf(QLatin1Char('['));
            inodes.insert(target.mid(open + 1, target.size() - open - 2).toLongLong());
        }
    }
    return inodes;
}

struct Brick
{
    int index = 0;
    std::unique_ptr<Program> sim;
    std::map<int, QString> peer; // connection -> its peer, "address:port"
    std::set<int> unlocked; // connections unlocked and still open
    int unlocks = 0;
    qint64 firstUnlockUs = 0;
    std::vector<qint64> beaconsUs; // when ev3-sim sent each beacon
    std::map<QString, qint64> appliedUs; // control line -> when ev3-sim applied it
    QJsonObject state;
    bool stateSeen = false;
};

struct Module
{
    std::unique_ptr<Program> process;
    qint64 pid = 0;
    QString name; // ev3-host's name for it
    int brick = 0; // the brick it is given
    qint64 brickWrittenUs = 0;
    QString brickState; // component 0's, as last heard
    std::map<QString, qint64> distanceUs; // value -> when ev3-host printed its event
    ProcFigures connected, readingsStart, end;
};

struct Result
{
    QString program;
    bool ok = false;
    QString failure;
    double hostHadAllS = 0;
    double allUnlockedFromStartS = 0, allUnlockedFromWritesS = 0;
    std::vector<double> perModuleConnectS;
    std::vector<double> beaconToUnlockMs; // from the beacon a module took to its unlock
    int rightBrick = 0, strayConnections = 0, statesConnected = 0, bricksReadBack = 0;
    std::vector<double> cpuStartS, cpuShare, rssMiB;
    double hostCpuShare = 0, hostRssMiB = 0;
    std::vector<double> readingMs; // every reading; infinity: not arrived
    int notArrived = 0;
    int motorsRunning = 0;
};

class Classroom
{
public:
    Classroom(const Options &options, QString program)
        : m_options(options)
        , m_program(std::move(program))
        , m_host(QStringLiteral("ev3-host"))
    {
        m_result.program = QFileInfo(m_program).fileName();
        m_host.onJson = [this](const QJsonObject &o) {
            hostLine(o);
        };
    }

    // The programs stop before what their lines are written into goes.
    ~Classroom()
    {
        for (Module &module : m_modules) {
            if (module.process)
                module.process->stop();
        }
        for (Brick &brick : m_bricks) {
            if (!brick.sim)
                continue;
            brick.sim->onJson = nullptr;
            brick.sim->stop();
        }
        m_host.onJson = nullptr;
        m_host.stop();
    }

    Result run();

private:
    bool start();
    bool introduce();
    bool verify();
    void readings();
    void motors();
    bool fail(const QString &why)
    {
        m_result.failure = why;
        std::fprintf(stderr, "bench_classroom: %s\n", qPrintable(why));
        return false;
    }

    // Sends a command and waits for its result.
    bool command(const QString &line, int timeoutMs = 10000);
    void hostLine(const QJsonObject &o);
    void simEvent(Brick &brick, const QJsonObject &o);
    Module *moduleNamed(const QString &name);
    bool allUnlocked() const;

    const Options &m_options;
    QString m_program;
    QTemporaryDir m_runtime;
    Program m_host;
    std::vector<Brick> m_bricks; // index 0 is brick 1
    std::vector<Module> m_modules;
    Result m_result;
    qint64 m_startUs = 0;
    bool m_listening = false;

    QString m_command;
    bool m_commandDone = false, m_commandOk = false;
    QJsonObject m_lastResult;
    QEventLoop *m_commandLoop = nullptr;
    std::map<QString, QString> m_peerToName; // "127.0.0.1:port" -> module name
    std::map<QString, QString> m_sensorAlias; // module name -> its sensor's alias
};

bool Classroom::command(const QString &line, int timeoutMs)
{
    m_command = line;
    m_commandDone = false;
    m_host.send(line.toUtf8());
    // Woken by the result line itself: the commands run back to back, as a
    // script of a host's runs them, not at the pace of a poll.
    QEventLoop loop;
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    m_commandLoop = &loop;
    if (!m_commandDone)
        loop.exec();
    m_commandLoop = nullptr;
    if (!m_commandDone || !m_commandOk)
        return fail(QStringLiteral("'%1' failed: %2")
                        .arg(line,
                             QString::fromUtf8(
                                 QJsonDocument(m_lastResult).toJson(QJsonDocument::Compact))));
    return true;
}

Module *Classroom::moduleNamed(const QString &name)
{
    for (Module &module : m_modules) {
        if (module.name == name)
            return &module;
    }
    return nullptr;
}

void Classroom::hostLine(const QJsonObject &o)
{
    const QString type = o.value(QLatin1String("type")).toString();
    const qint64 mono = qint64(o.value(QLatin1String("mono_us")).toDouble());
    const QString moduleName = o.value(QLatin1String("module")).toString();
    if (type == QLatin1String("listening")) {
        m_listening = true;
    } else if (type == QLatin1String("result")) {
        if (o.value(QLatin1String("command")).toString() == m_command) {
            m_commandDone = true;
            m_commandOk = o.value(QLatin1String("ok")).toBool();
            m_lastResult = o;
            if (m_commandLoop)
                m_commandLoop->quit();
        }
    } else if (type == QLatin1String("event")) {
        Module *module = moduleNamed(moduleName);
        if (!module)
            return;
        const QString object = o.value(QLatin1String("object")).toString();
        const int component = o.value(QLatin1String("component")).toInt(-1);
        if (component == 0 && object == QLatin1String("brickState"))
            module->brickState = o.value(QLatin1String("value")).toString();
        else if (object == QLatin1String("distance"))
            module->distanceUs.emplace(QString::number(o.value(QLatin1String("value")).toDouble()),
                                       mono);
    }
}

void Classroom::simEvent(Brick &brick, const QJsonObject &o)
{
    const QString event = o.value(QLatin1String("event")).toString();
    const int conn = o.value(QLatin1String("conn")).toInt(-1);
    if (event == QLatin1String("connect")) {
        brick.peer[conn] = QStringLiteral("%1:%2")
                               .arg(o.value(QLatin1String("from")).toString())
                               .arg(o.value(QLatin1String("port")).toInt());
    } else if (event == QLatin1String("unlock")) {
        if (o.value(QLatin1String("result")).toString() != QLatin1String("accepted"))
            return;
        ++brick.unlocks;
        brick.unlocked.insert(conn);
        if (brick.firstUnlockUs == 0)
            brick.firstUnlockUs = qint64(o.value(QLatin1String("mono_us")).toDouble());
    } else if (event == QLatin1String("beacon")) {
        brick.beaconsUs.push_back(qint64(o.value(QLatin1String("mono_us")).toDouble()));
    } else if (event == QLatin1String("disconnect")) {
        brick.unlocked.erase(conn);
        brick.peer.erase(conn);
    } else if (event == QLatin1String("control")) {
        brick.appliedUs.emplace(o.value(QLatin1String("line")).toString(),
                                qint64(o.value(QLatin1String("mono_us")).toDouble()));
    } else if (event == QLatin1String("state")) {
        brick.state = o;
        brick.stateSeen = true;
    }
}

bool Classroom::allUnlocked() const
{
    for (const Brick &brick : m_bricks) {
        if (brick.firstUnlockUs == 0)
            return false;
    }
    return true;
}

bool Classroom::start()
{
    m_startUs = monoMicros();
    if (!m_host.start(m_options.host, {QStringLiteral("--json"), QStringLiteral("--clock")}, -1))
        return fail(QStringLiteral("ev3-host does not start"));
    if (!waitUntil([this] { return m_listening; }, 5000))
        return fail(QStringLiteral("ev3-host does not listen"));

    m_bricks.resize(size_t(m_options.bricks));
    for (int i = 0; i < m_options.bricks; ++i) {
        Brick &brick = m_bricks[size_t(i)];
        brick.index = i + 1;
        brick.sim = std::make_unique<Program>(QStringLiteral("ev3-sim"));
        brick.sim->onJson = [this, &brick](const QJsonObject &o) {
            simEvent(brick, o);
        };
        const QStringList arguments{QStringLiteral("--clock"),
                                    QStringLiteral("--events"),
                                    QStringLiteral("summary"),
                                    QStringLiteral("--listen"),
                                    brickAddress(brick.index),
                                    QStringLiteral("--serial"),
                                    brickSerial(brick.index),
                                    QStringLiteral("--name"),
                                    brickName(brick.index),
                                    QStringLiteral("--beacon-to"),
                                    Subnet + QStringLiteral("255"),
                                    QStringLiteral("--beacon-interval"),
                                    QString::number(m_options.beaconIntervalMs),
                                    QStringLiteral("--service"),
                                    m_options.service};
        if (!brick.sim->start(m_options.sim, arguments, -1))
            return fail(QStringLiteral("ev3-sim %1 does not start").arg(brick.index));
        brick.sim->send("sensor 1 1 ultrasonic");
    }

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // A runtime folder of their own (Qt wants one, mode 0700), so that 24
    // windows do not each complain of its absence.
    if (m_runtime.isValid())
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
    // Warnings stay: they are what a teacher would need to see.
    environment.insert(QStringLiteral("QT_LOGGING_RULES"),
                       QStringLiteral("*.debug=false;*.info=false"));
    QStringList arguments;
    if (!m_options.plugin.isEmpty() && m_result.program == QLatin1String("bench_modulehost"))
        arguments << m_options.plugin;
    m_modules.resize(size_t(m_options.bricks));
    for (Module &module : m_modules) {
        module.process = std::make_unique<Program>(QStringLiteral("module"));
        if (!module.process->start(m_program, arguments, -1, environment))
            return fail(QStringLiteral("%1 does not start").arg(m_program));
        module.pid = module.process->pid();
    }
    if (!command(QStringLiteral("wait-modules %1 30s").arg(m_options.bricks), 35000))
        return false;
    m_result.hostHadAllS = double(monoMicros() - m_startUs) / 1e6;
    return true;
}

// Which process owns the connection between these two ends.
qint64 ownerOf(const std::vector<TcpSocket> &sockets, const QString &local, const QString &remote,
               const std::vector<Module> &modules)
{
    for (const TcpSocket &socket : sockets) {
        if (socket.local != local || socket.remote != remote)
            continue;
        for (const Module &module : modules) {
            if (socketInodes(module.pid).count(socket.inode))
                return module.pid;
        }
    }
    return 0;
}

bool Classroom::introduce()
{
    // ev3-host names the modules in the order they arrived; tie each name to
    // its process by the port of its host connection.
    if (!command(QStringLiteral("modules")))
        return false;
    for (const QJsonValue &entry : m_lastResult.value(QLatin1String("modules")).toArray()) {
        const QJsonObject module = entry.toObject();
        m_peerToName[module.value(QLatin1String("peer")).toString()]
            = module.value(QLatin1String("name")).toString();
    }
    const std::vector<TcpSocket> sockets = tcpSockets();
    for (const auto &[peer, name] : m_peerToName) {
        const qint64 pid = ownerOf(sockets, peer, QStringLiteral("127.0.0.1:8080"), m_modules);
        for (Module &module : m_modules) {
            if (module.pid == pid)
                module.name = name;
        }
    }
    for (size_t i = 0; i < m_modules.size(); ++i) {
        if (m_modules[i].name.isEmpty())
            return fail(
                QStringLiteral("no name at ev3-host for module process %1").arg(m_modules[i].pid));
    }

    for (Module &module : m_modules) {
        const int number = module.name.mid(1).toInt();
        // Module k takes the brick after brick k: never the k-th brick, which
        // is as likely as any to be the first beacon a module hears.
        module.brick = number % m_options.bricks + 1;
    }
    // All the brick writes first, so that the time from them is one figure;
    // then the components that start each module's search.
    m_result.statesConnected = 0;
    for (Module &module : m_modules) {
        const QString line
            = QStringLiteral("set %1.0 brick %2").arg(module.name, brickSerial(module.brick));
        if (!command(line))
            return false;
        module.brickWrittenUs = qint64(m_lastResult.value(QLatin1String("mono_us")).toDouble());
    }
    const qint64 writesUs = m_modules.front().brickWrittenUs;
    for (Module &module : m_modules) {
        const QString sensor = module.name + QStringLiteral(".d");
        if (!command(QStringLiteral("use %1").arg(module.name))
            || !command(QStringLiteral("create Ev3MotorControl as m"))
            || !command(QStringLiteral("create Ev3DistanceSensor as d"))
            || !command(QStringLiteral("set d timeout %1").arg(m_options.sensorTimeoutMs)))
            return false;
        m_sensorAlias[module.name] = sensor;
    }
    if (!waitUntil([this] { return allUnlocked(); }, m_options.connectTimeoutMs))
        return fail(QStringLiteral("not every brick unlocked a module within %1 ms")
                        .arg(m_options.connectTimeoutMs));
    qint64 lastUnlock = 0;
    for (const Module &module : m_modules) {
        const qint64 unlock = m_bricks[size_t(module.brick - 1)].firstUnlockUs;
        lastUnlock = std::max(lastUnlock, unlock);
        m_result.perModuleConnectS.push_back(double(unlock - module.brickWrittenUs) / 1e6);
        // The beacon it took: the brick's last one before the unlock.
        const std::vector<qint64> &beacons = m_bricks[size_t(module.brick - 1)].beaconsUs;
        const auto after = std::upper_bound(beacons.begin(), beacons.end(), unlock);
        if (after != beacons.begin())
            m_result.beaconToUnlockMs.push_back(double(unlock - *(after - 1)) / 1000.0);
    }
    m_result.allUnlockedFromStartS = double(lastUnlock - m_startUs) / 1e6;
    m_result.allUnlockedFromWritesS = double(lastUnlock - writesUs) / 1e6;
    for (Module &module : m_modules)
        module.connected = procFigures(module.pid);
    return true;
}

bool Classroom::verify()
{
    // Component 0 of every module says Connected once its link is.
    waitUntil(
        [this] {
            for (const Module &module : m_modules) {
                if (!module.brickState.startsWith(QLatin1String("Connected")))
                    return false;
            }
            return true;
        },
        5000);
    const std::vector<TcpSocket> sockets = tcpSockets();
    // A brick is held rightly when its one unlocked connection belongs to
    // the module given it; every other unlocked connection is a stray: a
    // second client, another module, or a socket no module owns.
    int unlocked = 0;
    for (Brick &brick : m_bricks) {
        for (int conn : brick.unlocked) {
            ++unlocked;
            const qint64 pid
                = ownerOf(sockets, brick.peer[conn],
                          brickAddress(brick.index) + QStringLiteral(":5555"), m_modules);
            for (const Module &module : m_modules) {
                if (module.pid == pid && module.brick == brick.index && brick.unlocked.size() == 1)
                    ++m_result.rightBrick;
            }
        }
    }
    m_result.strayConnections = unlocked - m_result.rightBrick;
    for (const Module &module : m_modules) {
        if (module.brickState.startsWith(QLatin1String("Connected")))
            ++m_result.statesConnected;
        if (!command(QStringLiteral("get %1.0 brick").arg(module.name)))
            return false;
        if (m_lastResult.value(QLatin1String("value"))
                .toString()
                .compare(brickSerial(module.brick), Qt::CaseInsensitive)
            == 0)
            ++m_result.bricksReadBack;
    }
    return true;
}

void Classroom::readings()
{
    for (Module &module : m_modules)
        module.readingsStart = procFigures(module.pid);
    const ProcFigures hostStart = procFigures(m_host.pid());
    const qint64 windowStart = monoMicros();

    // Reading r at every brick: a value no brick had before. Spread over the
    // round, so that the bricks speak as independently as in a room.
    QElapsedTimer clock;
    clock.start();
    const int spread = m_options.bricks;
    struct Sent
    {
        int brick;
        QString line, value;
    };
    std::vector<Sent> sent;
    for (int r = 0; r < m_options.readings; ++r) {
        for (int b = 0; b < spread; ++b) {
            const qint64 due
                = qint64(r) * m_options.roundMs + qint64(b) * m_options.roundMs / spread;
            if (clock.elapsed() < due)
                pause(int(due - clock.elapsed()));
            // Exact in a float and in six digits: what arrives names its brick.
            const QString value = QString::number((b + 1) * 1000 + r + 0.5);
            const QString line = QStringLiteral("sensor 1 %1 ultrasonic").arg(value);
            m_bricks[size_t(b)].sim->send(line.toUtf8());
            sent.push_back({b + 1, line, value});
        }
    }
    // Every reading gets its cut-off; stop early once all are in.
    auto arrivedCount = [&] {
        size_t n = 0;
        for (const Sent &s : sent) {
            for (const Module &module : m_modules) {
                if (module.brick == s.brick && module.distanceUs.count(s.value))
                    ++n;
            }
        }
        return n;
    };
    waitUntil([&] { return arrivedCount() >= sent.size(); }, m_options.cutoffMs);
    const double windowS = double(monoMicros() - windowStart) / 1e6;
    const double ticksPerS = double(sysconf(_SC_CLK_TCK));
    for (Module &module : m_modules) {
        module.end = procFigures(module.pid);
        m_result.cpuShare.push_back(double(module.end.cpuTicks - module.readingsStart.cpuTicks)
                                    / ticksPerS / windowS);
    }
    const ProcFigures hostEnd = procFigures(m_host.pid());
    m_result.hostCpuShare = double(hostEnd.cpuTicks - hostStart.cpuTicks) / ticksPerS / windowS;
    m_result.hostRssMiB = double(hostEnd.rssKiB) / 1024.0;

    for (const Sent &s : sent) {
        const Brick &brick = m_bricks[size_t(s.brick - 1)];
        double ms = std::numeric_limits<double>::infinity();
        const auto applied = brick.appliedUs.find(s.line);
        for (const Module &module : m_modules) {
            if (module.brick != s.brick)
                continue;
            const auto arrived = module.distanceUs.find(s.value);
            if (applied != brick.appliedUs.end() && arrived != module.distanceUs.end()
                && arrived->second >= applied->second)
                ms = double(arrived->second - applied->second) / 1000.0;
        }
        if (ms > m_options.cutoffMs) {
            ms = std::numeric_limits<double>::infinity();
            ++m_result.notArrived;
        }
        m_result.readingMs.push_back(ms);
    }
}

void Classroom::motors()
{
    // Each module's motor at a power of its own; each brick must run it.
    for (const Module &module : m_modules) {
        if (!command(QStringLiteral("set %1.m inValue %2").arg(module.name).arg(module.brick)))
            return;
    }
    for (Brick &brick : m_bricks) {
        // Each brick serves its frames in turn; ask until the power is there.
        waitUntil(
            [&] {
                brick.stateSeen = false;
                brick.sim->send("state");
                if (!waitUntil([&] { return brick.stateSeen; }, 2000))
                    return false;
                const QJsonArray outputs = brick.state.value(QLatin1String("outputs")).toArray();
                if (outputs.isEmpty())
                    return false;
                const QJsonObject a = outputs.at(0).toObject();
                return a.value(QLatin1String("running")).toBool()
                    && a.value(QLatin1String("value")).toInt() == brick.index;
            },
            5000);
        const QJsonObject a
            = brick.state.value(QLatin1String("outputs")).toArray().at(0).toObject();
        if (a.value(QLatin1String("running")).toBool()
            && a.value(QLatin1String("value")).toInt() == brick.index)
            ++m_result.motorsRunning;
    }
}

Result Classroom::run()
{
    if (!start() || !introduce() || !verify())
        return m_result;
    for (const Module &module : m_modules) {
        m_result.cpuStartS.push_back(double(module.connected.cpuTicks)
                                     / double(sysconf(_SC_CLK_TCK)));
    }
    motors();
    readings();
    for (const Module &module : m_modules)
        m_result.rssMiB.push_back(double(module.end.rssKiB) / 1024.0);
    m_result.ok = true;
    return m_result;
}

QByteArray ms(double value)
{
    if (std::isinf(value))
        return "never";
    return QByteArray::number(value, 'f', value < 10 ? 1 : 0);
}

QByteArray medianMax(const std::vector<double> &values, int decimals, double scale = 1)
{
    if (values.empty())
        return "-";
    return QByteArray::number(percentile(values, 0.5) * scale, 'f', decimals) + " ("
        + QByteArray::number(percentile(values, 1.0) * scale, 'f', decimals) + ")";
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    CommandLine commandLine(
        QStringLiteral("A classroom on one machine: many ev3-sim bricks on a virtual LAN, one "
                       "module for each, one ev3-host driving them all."));
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/..");
    const QCommandLineOption sim(QStringLiteral("sim"), QStringLiteral("ev3-sim to run."),
                                 QStringLiteral("PATH"), dir + QStringLiteral("/sim/ev3-sim"));
    const QCommandLineOption host(QStringLiteral("host"), QStringLiteral("ev3-host to run."),
                                  QStringLiteral("PATH"), dir + QStringLiteral("/host/ev3-host"));
    const QCommandLineOption modules(
        QStringLiteral("modules"),
        QStringLiteral("The module programs to measure, one classroom each, comma-separated: "
                       "ev3-module (the standalone program with its window, offscreen) and "
                       "bench_modulehost (the plugin in a bare host); both by default."),
        QStringLiteral("PATH,..."),
        dir + QStringLiteral("/module/ev3-module,") + dir
            + QStringLiteral("/bench/bench_modulehost"));
    const QCommandLineOption plugin(QStringLiteral("plugin"),
                                    QStringLiteral("Plugin for bench_modulehost."),
                                    QStringLiteral("PATH"));
    const QCommandLineOption bricks(QStringLiteral("bricks"),
                                    QStringLiteral("Bricks, and modules (24, at most 150)."),
                                    QStringLiteral("N"), QStringLiteral("24"));
    const QCommandLineOption beacon(QStringLiteral("beacon-interval"),
                                    QStringLiteral("ms between a brick's beacons (1000)."),
                                    QStringLiteral("MS"), QStringLiteral("1000"));
    const QCommandLineOption service(QStringLiteral("service"),
                                     QStringLiteral("ev3-sim's service time (5:1)."),
                                     QStringLiteral("MS[:JITTER]"), QStringLiteral("5:1"));
    const QCommandLineOption sensorTimeout(
        QStringLiteral("sensor-timeout"),
        QStringLiteral("The distance sensors' timeout, ms between reads (0: as fast as the "
                       "brick answers)."),
        QStringLiteral("MS"), QStringLiteral("0"));
    const QCommandLineOption readings(QStringLiteral("readings"),
                                      QStringLiteral("Readings set at every brick (40)."),
                                      QStringLiteral("N"), QStringLiteral("40"));
    const QCommandLineOption round(QStringLiteral("round"),
                                   QStringLiteral("ms over which one reading at every brick is "
                                                  "spread (250)."),
                                   QStringLiteral("MS"), QStringLiteral("250"));
    const QCommandLineOption cutoff(QStringLiteral("cutoff"),
                                    QStringLiteral("ms after which a reading counts as never "
                                                   "arrived (5000)."),
                                    QStringLiteral("MS"), QStringLiteral("5000"));
    commandLine.addOptions({sim, host, modules, plugin, bricks, beacon, service, sensorTimeout,
                            readings, round, cutoff});
    commandLine.process(app);

    Options options;
    options.sim = commandLine.value(sim);
    options.host = commandLine.value(host);
    options.modules = commandLine.value(modules).split(QLatin1Char(','), Qt::SkipEmptyParts);
    options.plugin = commandLine.value(plugin);
    options.bricks = qBound(1, commandLine.value(bricks).toInt(), 150);
    options.beaconIntervalMs = commandLine.value(beacon).toInt();
    options.service = commandLine.value(service);
    options.sensorTimeoutMs = commandLine.value(sensorTimeout).toInt();
    options.readings = qMax(1, commandLine.value(readings).toInt());
    options.roundMs = qMax(10, commandLine.value(round).toInt());
    options.cutoffMs = commandLine.value(cutoff).toInt();

    if (!setUpLan(options.bricks))
        return 2;

    std::vector<Result> results;
    for (const QString &program : options.modules) {
        std::fprintf(stderr, "bench_classroom: %d bricks, %s\n", options.bricks,
                     qPrintable(QFileInfo(program).fileName()));
        Classroom room(options, program);
        results.push_back(room.run());
    }

    std::printf("\n%d bricks (ev3-sim --service %s, a beacon every %d ms by broadcast), one "
                "module each, one ev3-host; distance sensors at timeout %d; %d readings per "
                "brick, one every %d ms\n\n",
                options.bricks, qPrintable(options.service), options.beaconIntervalMs,
                options.sensorTimeoutMs, options.readings, options.roundMs);
    // One column per module program, one row per figure.
    const int n = options.bricks;
    bool allOk = true;
    QByteArray header = "| Figure |", rule = "|---|";
    for (const Result &r : results) {
        header += ' ' + r.program.toUtf8() + " |";
        rule += "---|";
        if (!r.ok) {
            std::fprintf(stderr, "bench_classroom: %s failed: %s\n", qPrintable(r.program),
                         qPrintable(r.failure));
            allOk = false;
            continue;
        }
        allOk = allOk && r.rightBrick == n && r.strayConnections == 0 && r.statesConnected == n
            && r.bricksReadBack == n && r.notArrived == 0 && r.motorsRunning == n;
    }
    using Figure = std::function<QByteArray(const Result &)>;
    const auto number = [](double value, int decimals) {
        return QByteArray::number(value, 'f', decimals);
    };
    const auto count = [n](int value) {
        return QByteArray::number(value) + " of " + QByteArray::number(n);
    };
    const std::vector<std::pair<const char *, Figure>> rows = {
        {"ev3-host has every module, s from start",
         [&](const Result &r) {
             return number(r.hostHadAllS, 2);
         }},
        {"every brick unlocked its module, s from start",
         [&](const Result &r) {
             return number(r.allUnlockedFromStartS, 2);
         }},
        {"the same, s from the first brick write",
         [&](const Result &r) {
             return number(r.allUnlockedFromWritesS, 2);
         }},
        {"per module, its brick write to its unlock, s, median (max)",
         [&](const Result &r) {
             return medianMax(r.perModuleConnectS, 2);
         }},
        {"per module, the beacon it took to its unlock, ms, median (max)",
         [&](const Result &r) {
             return medianMax(r.beaconToUnlockMs, 1);
         }},
        {"bricks held by the module given them (kernel's sockets)",
         [&](const Result &r) {
             return count(r.rightBrick);
         }},
        {"other unlocked brick connections (a second client, another module's)",
         [&](const Result &r) {
             return QByteArray::number(r.strayConnections);
         }},
        {"component 0: brickState Connected",
         [&](const Result &r) {
             return count(r.statesConnected);
         }},
        {"component 0: brick reads back as written",
         [&](const Result &r) {
             return count(r.bricksReadBack);
         }},
        {"module CPU from start to connected, s, median (max)",
         [&](const Result &r) {
             return medianMax(r.cpuStartS, 2);
         }},
        {"module CPU while reading, % of a core, median (max)",
         [&](const Result &r) {
             return medianMax(r.cpuShare, 1, 100);
         }},
        {"module VmRSS, MiB, median (max)",
         [&](const Result &r) {
             return medianMax(r.rssMiB, 1);
         }},
        {"ev3-host CPU while reading, % of a core",
         [&](const Result &r) {
             return number(r.hostCpuShare * 100, 1);
         }},
        {"ev3-host VmRSS, MiB",
         [&](const Result &r) {
             return number(r.hostRssMiB, 1);
         }},
        {"reading, brick to host, ms, median / p99 / max",
         [&](const Result &r) {
             return ms(percentile(r.readingMs, 0.5)) + " / " + ms(percentile(r.readingMs, 0.99))
                 + " / " + ms(percentile(r.readingMs, 1.0));
         }},
        {"readings not arrived within the cut-off",
         [&](const Result &r) {
             return QByteArray::number(r.notArrived) + " of "
                 + QByteArray::number(qulonglong(r.readingMs.size()));
         }},
        {"motors running at their power",
         [&](const Result &r) {
             return count(r.motorsRunning);
         }},
    };
    std::printf("%s\n%s\n", header.constData(), rule.constData());
    for (const auto &[label, figure] : rows) {
        QByteArray line = QByteArray("| ") + label + " |";
        for (const Result &r : results)
            line += ' ' + (r.ok ? figure(r) : QByteArray("failed")) + " |";
        std::printf("%s\n", line.constData());
    }
    return allOk ? 0 : 1;
}
