// Feeds arbitrary bytes, cut into arbitrary pieces, to ev3-host as if a module
// sent them over a loopback connection: the real ModuleServer,
// ModuleConnection, ModuleRoster and CommandRunner, with a short session of
// commands queued once the module has introduced itself, so that the answers
// in the stream meet real requests. What ev3-host prints (its JSON lines) is
// checked against an independent reading of the same bytes:
// - every well-framed packet is accounted for by exactly one line, in stream
//   order: the packet's own (hello, component, event, ok, created, value,
//   error) or a warning that drops it, of the packet's type; a packet of the
//   module's kinds is called malformed exactly when its fields do not fit;
// - an empty packet is warned about and skipped; the connection is dropped
//   exactly at a length above 65536, and stays up otherwise until the module
//   leaves;
// - a request in flight ends when its answer (its tag, from the module it
//   went to) came or that module left, and not otherwise; an answer that no
//   request takes is warned about;
// - once the module has left, every command ends, a wait by its timeout.
//
// Input: records of [n][n bytes], each one piece of the stream as one write
// of the module hands it over; ev3-host's event loop runs between pieces.
// After ev3-host dropped the connection, the module connects again and the
// next piece starts a new stream; a record of length 0 makes it connect
// again while the old connection stays open (up to MaxConnections in all).

#include "commandrunner.h"
#include "moduleconnection.h"
#include "modulemirror.h"
#include "moduleroster.h"
#include "moduleserver.h"
#include "output.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTcpSocket>
#include <QtEndian>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

constexpr quint32 MaxPacket = 65536;
constexpr int MaxConnections = 3;
// Far above any timeout the session sets, and above what a loaded machine
// takes to pass a few bytes over loopback.
constexpr int DeadlineMs = 10000;
// EV3_FUZZ_SHOW=1 prints ev3-host's lines, to see what an input does.
const bool showLines = qEnvironmentVariableIsSet("EV3_FUZZ_SHOW");

// The session: request tags run 1, 2, ... in the order requests go out.
const char *const sessionLines[] = {
    "create 0x50726f62 as p",
    "set p level 5 as int",
    "get p level",
    "wait p reading 3ms",
    "wait-value p level == 5 as int 3ms",
    "set module brick 00165340e1f2 as text",
    "get module brick:text1",
    "ping",
    "components",
    "modules",
    "classes",
    "set p port 2 as int",
    "destroy p",
};

// The module's packet types, as the protocol page numbers them.
enum : quint8 {
    Hello = 0x01,
    Component = 0x02,
    Event = 0x03,
    Create = 0x10,
    Ok = 0x80,
    Created = 0x81,
    Value = 0x82,
    Error = 0xFF,
};

QString typeName(quint8 type)
{
    switch (type) {
    case Hello:
        return QStringLiteral("Hello");
    case Component:
        return QStringLiteral("Component");
    case Event:
        return QStringLiteral("Event");
    case Ok:
        return QStringLiteral("Ok");
    case Created:
        return QStringLiteral("Created");
    case Value:
        return QStringLiteral("Value");
    case Error:
        return QStringLiteral("Error");
    }
    return QString();
}

// Whether a payload's fields fit, read from the protocol page on its own.
class Fields
{
public:
    explicit Fields(const QByteArray &bytes)
        : m_bytes(bytes)
    { }
    bool take(int count)
    {
        m_ok = m_ok && count <= m_bytes.size() - m_pos;
        if (m_ok)
            m_pos += count;
        return m_ok;
    }
    int u8() { return take(1) ? quint8(m_bytes.at(m_pos - 1)) : 0; }
    int u16() { return take(2) ? qFromLittleEndian<quint16>(m_bytes.constData() + m_pos - 2) : 0; }
    bool name() { return take(u8()); }
    bool ok() const { return m_ok; }
    bool atEnd() const { return m_ok && m_pos == m_bytes.size(); }

private:
    const QByteArray &m_bytes;
    int m_pos = 0;
    bool m_ok = true;
};

bool wellFormed(quint8 type, const QByteArray &p)
{
    Fields f(p);
    switch (type) {
    case Component: {
        f.take(6);
        for (int count = f.u16(); count > 0 && f.ok(); --count) {
            f.name();
            f.take(2);
            f.take(f.u16());
        }
        return f.atEnd();
    }
    case Event:
        f.take(2);
        return f.name();
    case Ok:
        return p.size() == 4;
    case Created:
        return p.size() == 10;
    case Value:
        f.take(10);
        return f.u8() <= 1 && f.name();
    case Error:
        return p.size() >= 6;
    }
    return true;
}

// What a stretch of the stream is, by the framing alone.
struct Framed
{
    enum Kind { Packet, Empty, TooLarge } kind = Packet;
    quint8 type = 0;
    QByteArray payload;
    quint32 length = 0;
};

// Cuts one connection's stream by its length fields.
class Framing
{
public:
    // False once a length above the limit made the rest unreadable.
    bool append(const QByteArray &bytes, std::deque<Framed> *out)
    {
        if (m_lost)
            return false;
        m_bytes.append(bytes);
        int at = 0;
        while (m_bytes.size() - at >= 4) {
            Framed f;
            f.length = qFromLittleEndian<quint32>(m_bytes.constData() + at);
            if (f.length > MaxPacket) {
                f.kind = Framed::TooLarge;
                out->push_back(f);
                m_lost = true;
                return false;
            }
            if (f.length == 0) {
                f.kind = Framed::Empty;
            } else if (quint32(m_bytes.size() - at - 4) < f.length) {
                break;
            } else {
                f.type = quint8(m_bytes.at(at + 4));
                f.payload = m_bytes.mid(at + 5, int(f.length) - 1);
            }
            out->push_back(f);
            at += 4 + int(f.length);
        }
        m_bytes.remove(0, at);
        return true;
    }

private:
    QByteArray m_bytes;
    bool m_lost = false;
};

// Reads ev3-host's JSON lines in the order they were printed and holds them
// against the packets the framing found and the requests that went out.
class Observer
{
public:
    std::deque<Framed> packets;

    // 'keepingOld': the connection before stays open.
    void newConnection(bool keepingOld)
    {
        m_hello = false;
        m_mirror.clear();
        if (keepingOld)
            ++m_earlierOpen;
    }

    void take(QByteArray *sink)
    {
        int start = 0;
        for (int end = sink->indexOf('\n'); end >= 0; end = sink->indexOf('\n', start)) {
            const QByteArray text = sink->mid(start, end - start);
            if (showLines)
                std::fprintf(stderr, "%s\n", text.constData());
            const QJsonDocument doc = QJsonDocument::fromJson(text);
            check(doc.isObject());
            line(doc.object());
            start = end + 1;
        }
        sink->remove(0, start);
    }

    // Every packet accounted for and every owed line printed.
    void settled() const
    {
        check(packets.empty());
        check(!m_mustEnd && !m_mustWarn && !m_unexplainedEnd && !m_helloDue);
    }
    bool running() const { return m_running; }
    bool awaitingAnswer() const { return m_awaiting != Awaiting::Nothing; }
    int disconnects() const { return m_disconnects; }

private:
    enum class Awaiting { Nothing, Answer, Component };
    enum class Line { Own, Malformed, NoHello, Foreign, Empty, TooLarge };

    void line(const QJsonObject &o)
    {
        const QString type = o.value(QLatin1String("type")).toString();
        if (type == QLatin1String("command")) {
            check(!m_running && !m_mustEnd);
            m_running = true;
            m_awaiting = Awaiting::Nothing;
        } else if (type == QLatin1String("sent")) {
            check(m_running && m_awaiting == Awaiting::Nothing);
            const QByteArray frame
                = QByteArray::fromHex(o.value(QLatin1String("hex")).toString().toLatin1());
            check(frame.size() >= 9);
            m_request = quint8(frame.at(4));
            m_tag = qFromLittleEndian<quint32>(frame.constData() + 5);
            m_target = o.value(QLatin1String("module")).toString();
            m_awaiting = Awaiting::Answer;
        } else if (type == QLatin1String("result")) {
            check(m_running);
            // A request ends by its answer or the module's leaving; a Hello
            // of another module on the connection is the module leaving too,
            // and its line comes after.
            if (m_awaiting != Awaiting::Nothing && !m_mustEnd)
                m_unexplainedEnd = true;
            m_running = false;
            m_mustEnd = false;
            m_awaiting = Awaiting::Nothing;
        } else if (type == QLatin1String("disconnected")) {
            check(!m_mustEnd && !m_mustWarn && !m_unexplainedEnd && !m_helloDue);
            const QString reason = o.value(QLatin1String("reason")).toString();
            if (m_dropDue) {
                check(reason == QLatin1String("it sent a packet above the size limit"));
                m_dropDue = false;
                m_hello = false;
            } else if (reason.startsWith(QLatin1String("the module connected again"))) {
                // An earlier connection of the module whose Hello is being read.
                check(m_earlierOpen > 0);
                --m_earlierOpen;
                m_helloDue = true;
            } else {
                check(reason == QLatin1String("the module closed the connection"));
            }
            ++m_disconnects;
            // The module the request went to left: the request ends.
            m_mustEnd = m_awaiting != Awaiting::Nothing
                && o.value(QLatin1String("module")).toString() == m_target;
        } else if (type == QLatin1String("warning")) {
            warning(o.value(QLatin1String("message")).toString());
        } else if (type == QLatin1String("hello") || type == QLatin1String("component")
                   || type == QLatin1String("event") || type == QLatin1String("ok")
                   || type == QLatin1String("created") || type == QLatin1String("value")
                   || type == QLatin1String("error")) {
            primary(Line::Own, type, o);
        }
    }

    void warning(const QString &message)
    {
        if (message.contains(QLatin1String(" belongs to no waiting request; ignored"))
            && !message.startsWith(QLatin1String("malformed "))) {
            check(m_mustWarn);
            m_mustWarn = false;
            return;
        }
        const QLatin1String noHello(" packet from a module that has not said Hello; dropped");
        if (message.startsWith(QLatin1String("malformed "))) {
            primary(Line::Malformed, message.section(QLatin1Char(' '), 1, 1), {});
        } else if (message.startsWith(QLatin1String("Component") + noHello)) {
            primary(Line::NoHello, QStringLiteral("Component"), {});
        } else if (message.startsWith(QLatin1String("Event") + noHello)) {
            primary(Line::NoHello, QStringLiteral("Event"), {});
        } else if (message.startsWith(QLatin1String("packet of type "))) {
            primary(Line::Foreign, QString(), {});
        } else if (message.startsWith(QLatin1String("empty packet"))) {
            primary(Line::Empty, QString(), {});
        } else if (message.startsWith(QLatin1String("packet of length "))) {
            primary(Line::TooLarge, message.section(QLatin1Char(' '), 3, 3), {});
        }
    }

    // A line that accounts for the next piece of the stream.
    void primary(Line kind, const QString &what, const QJsonObject &o)
    {
        check(!m_mustEnd && !m_mustWarn);
        if (m_unexplainedEnd || m_helloDue) {
            check(kind == Line::Own && what == QLatin1String("hello"));
            m_unexplainedEnd = false;
            m_helloDue = false;
        }
        check(!packets.empty());
        const Framed f = packets.front();
        packets.pop_front();
        switch (f.kind) {
        case Framed::Empty:
            check(kind == Line::Empty);
            return;
        case Framed::TooLarge:
            check(kind == Line::TooLarge && what == QString::number(f.length));
            m_dropDue = true;
            return;
        case Framed::Packet:
            break;
        }
        const QString name = typeName(f.type);
        if (name.isEmpty()) {
            check(kind == Line::Foreign);
            return;
        }
        if (f.type == Hello) {
            check((kind == Line::Own && what == QLatin1String("hello") && f.payload.size() >= 2)
                  || (kind == Line::Malformed && what == name));
            if (kind == Line::Own) {
                m_hello = true;
                m_mirror = o.value(QLatin1String("name")).toString();
            }
            return;
        }
        if ((f.type == Component || f.type == Event) && !m_hello) {
            check(kind == Line::NoHello && what == name);
            return;
        }
        if (!wellFormed(f.type, f.payload)) {
            check(kind == Line::Malformed && what == name);
            return;
        }
        check(kind == Line::Own && what == name.toLower());
        if (f.type == Event)
            return;
        if (f.type == Component) {
            const int id = qFromLittleEndian<quint16>(f.payload.constData());
            check(o.value(QLatin1String("component")).toInt(-1) == id);
            if (m_awaiting == Awaiting::Component && id == m_component && m_mirror == m_target)
                m_mustEnd = true;
            return;
        }
        const quint32 tag = qFromLittleEndian<quint32>(f.payload.constData());
        check(o.value(QLatin1String("tag")).toDouble(-1) == double(tag));
        // Taken by the request only from the module it went to.
        if (m_awaiting != Awaiting::Answer || tag != m_tag || m_mirror != m_target) {
            m_mustWarn = true;
            return;
        }
        if (f.type == Created && m_request == Create) {
            m_awaiting = Awaiting::Component;
            m_component = qFromLittleEndian<quint16>(f.payload.constData() + 4);
            return;
        }
        m_mustEnd = true;
    }

    bool m_hello = false; // this connection's module said Hello
    QString m_mirror; // ev3-host's name of the module on this connection
    bool m_dropDue = false;
    int m_earlierOpen = 0;
    bool m_helloDue = false;
    QString m_target; // the module the request went to
    bool m_running = false;
    Awaiting m_awaiting = Awaiting::Nothing;
    quint8 m_request = 0;
    quint32 m_tag = 0;
    int m_component = -1;
    bool m_mustEnd = false; // the running command is to end before the next packet
    bool m_mustWarn = false; // an answer of no request is to be warned about
    bool m_unexplainedEnd = false;
    int m_disconnects = 0;
};

ssize_t sinkWrite(void *cookie, const char *bytes, size_t size)
{
    static_cast<QByteArray *>(cookie)->append(bytes, int(size));
    return ssize_t(size);
}

// ev3-host's side: the server lives across inputs, everything else is new
// for each one.
class Host : public QObject
{
public:
    Host()
    {
        check(m_server.listen(QHostAddress::LocalHost, 0, nullptr));
        connect(&m_server, &ModuleServer::connectionOpened, this, [this](ModuleConnection *c) {
            ++m_opened;
            m_current = c;
            m_closed = false;
            connect(c, &ModuleConnection::closed, this, [this, c] {
                ++m_closedCount;
                if (c == m_current)
                    m_closed = true;
            });
        });
        cookie_io_functions_t io{nullptr, sinkWrite, nullptr, nullptr};
        m_file = fopencookie(&m_sink, "w", io);
        check(m_file != nullptr);
    }

    quint16 port() const { return m_server.port(); }
    ModuleServer *server() { return &m_server; }
    FILE *file() { return m_file; }
    QByteArray *sink() { return &m_sink; }

    int opened() const { return m_opened; }
    int closedCount() const { return m_closedCount; }
    // Whether the newest connection closed.
    bool closed() const { return m_closed; }
    void reset() { m_opened = m_closedCount = 0; }

private:
    ModuleServer m_server;
    QPointer<ModuleConnection> m_current;
    bool m_closed = false;
    int m_opened = 0;
    int m_closedCount = 0;
    QByteArray m_sink;
    FILE *m_file = nullptr;
};

Host *host = nullptr;

template<typename Done>
bool runUntil(Done done)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > DeadlineMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

std::unique_ptr<QTcpSocket> connectModule()
{
    auto module = std::make_unique<QTcpSocket>();
    const int before = host->opened();
    module->connectToHost(QHostAddress::LocalHost, host->port());
    check(runUntil([&] {
        return module->state() == QAbstractSocket::ConnectedState && host->opened() > before;
    }));
    // Each piece goes out as it is written, as a module's packets do.
    module->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    return module;
}

void quiet(QtMsgType, const QMessageLogContext &, const QString &) { }

} // namespace

// Each input frees many small blocks (JSON, texts); ASan's quarantine of
// 256 MB of them costs about four times that in redzones and headers, near
// libFuzzer's limit of 2 GB. A smaller one still catches a use after free
// within the same input.
extern "C" const char *__asan_default_options()
{
    return "quarantine_size_mb=64";
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    qInstallMessageHandler(quiet);
    static Host theHost;
    host = &theHost;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Observer observer;
    {
        Output output(true, host->file());
        ModuleRoster roster(host->server(), &output);
        CommandRunner runner(&roster, &output, CommandRunner::Mode::Script);
        runner.setKeepGoing(true);
        runner.setTrace(true); // the requests' tags, for the observer
        runner.setDefaultTimeout(60000); // answers end a request, not time
        // The session once for each connection whose module introduced itself.
        bool queued = false;
        QObject::connect(&roster, &ModuleRoster::introduced, &runner, [&] {
            if (queued)
                return;
            queued = true;
            for (const char *line : sessionLines)
                runner.addLine(QLatin1String(line));
        });
        bool finished = false;
        QObject::connect(&runner, &CommandRunner::finished, [&] { finished = true; });

        host->reset();
        int connections = 1;
        std::unique_ptr<QTcpSocket> module = connectModule();
        std::vector<std::unique_ptr<QTcpSocket>> earlier; // open, and silent
        observer.newConnection(false);
        Framing framing;
        size_t at = 0;
        while (at < size) {
            const size_t piece = std::min<size_t>(data[at], size - at - 1);
            const bool again = data[at] == 0;
            ++at;
            const QByteArray bytes(reinterpret_cast<const char *>(data + at), int(piece));
            at += piece;
            if (again) {
                // The module connects anew before ev3-host saw the old
                // connection go, which stays open and says nothing more.
                if (module && connections < MaxConnections) {
                    ++connections;
                    earlier.push_back(std::move(module));
                    module = connectModule();
                    observer.newConnection(true);
                    queued = false;
                    framing = Framing();
                    QCoreApplication::processEvents();
                    observer.take(host->sink());
                }
                continue;
            }
            if (!module) {
                if (connections == MaxConnections)
                    break;
                ++connections;
                module = connectModule();
                observer.newConnection(false);
                queued = false;
                framing = Framing();
            }
            const bool followed = framing.append(bytes, &observer.packets);
            module->write(bytes);
            module->flush();
            // ev3-host has read the piece once every packet it completed is
            // accounted for; then the commands it let start run.
            check(runUntil([&] {
                observer.take(host->sink());
                return observer.packets.empty() || host->closed();
            }));
            QCoreApplication::processEvents();
            QCoreApplication::processEvents();
            module->readAll();
            observer.take(host->sink());
            if (followed) {
                check(!host->closed());
            } else {
                // The stream cannot be followed: ev3-host drops it.
                check(runUntil([&] { return host->closed(); }));
                QCoreApplication::processEvents();
                observer.take(host->sink());
                module.reset();
            }
        }
        // The module leaves; what it sent is all read first.
        if (module)
            earlier.push_back(std::move(module));
        for (const auto &socket : earlier)
            socket->disconnectFromHost();
        check(runUntil([&] { return host->closedCount() == host->opened(); }));
        earlier.clear();
        observer.take(host->sink());
        observer.settled();
        check(!observer.awaitingAnswer());
        check(host->opened() == connections && observer.disconnects() == connections);
        // What is left of the sessions ends, waits by their timeouts.
        runner.endInput();
        check(runUntil([&] { return finished; }));
        observer.take(host->sink());
        observer.settled();
        check(!observer.running());
    }
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
