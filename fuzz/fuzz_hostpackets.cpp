// Feeds arbitrary bytes, cut into arbitrary pieces, to a module connected to
// its host, as if they came from that host, and checks what the module sends
// back against an independent reading of the same bytes: every request gets
// exactly one answer (Ok, Created, Value or Error) with its tag, in the order
// the requests came, of a kind that fits the request; events and
// introductions may come between answers, never inside one. Each packet that
// goes out is well framed, and what the answers claim holds in the module.
//
// Input: records of [n][n bytes], each record one piece of the stream as one
// read from the socket hands it over; the module's event loop runs between
// pieces.

#include "componentbase.h"
#include "hostprotocol.h"
#include "modulebaseappvrk.h"
#include "stringobject.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>

#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

using namespace HostProtocol;

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

class Probe : public ComponentBase
{
    Q_OBJECT

public:
    Probe()
    {
        setName(QStringLiteral("Probe"));
        bindObject(m_level, QStringLiteral("level"), FlagInOut | FlagWritable);
        bindObject(m_reading, QStringLiteral("reading"), FlagInOut | FlagReadable);
        bindObject(m_enabled, QStringLiteral("enabled"), FlagReadable | FlagWritable | FlagSetting);
        bindObject(m_label, QStringLiteral("label"), FlagReadable | FlagWritable | FlagSetting);
        // Reacts to host writes the way devices do: each change raises an event.
        connect(this, &ComponentBase::objectChanged, this, [this](const QString &) {
            *m_reading.valuePointer = float(*m_level.valuePointer);
            m_reading.setEvent();
        });
    }

private:
    zuObject<int> m_level{0};
    zuObject<float> m_reading{0.0f};
    zuObject<bool> m_enabled{false};
    StringObject m_label;
};

// What the answer to one request may be.
struct Expected
{
    quint32 tag = 0;
    quint8 request = 0; // the request's packet type
    bool tooShort = false; // no room for a tag: answered with tag 0
    quint16 code = 0; // when only this error can answer it
    // Create: the class asked for; Read: what the answer repeats.
    quint32 classId = 0;
    quint16 componentId = 0;
    quint32 selector = 0;
    QByteArray objectName;
    QByteArray value; // Write: the bytes to store
};

class FuzzModule : public ModuleBaseAppVRK
{
public:
    explicit FuzzModule(quint16 port)
        : ModuleBaseAppVRK(QStringLiteral("FuzzModule"), QStringLiteral("127.0.0.1"),
                           QString::number(port))
    {
        // The module's own objects, for a host that addresses component 0.
        moduleComponent()->bindObject(m_brick, QStringLiteral("brick"),
                                      FlagReadable | FlagWritable | FlagSetting);
        declareComponent(new Probe);
        createComponent(prototypeIds.first(), QStringLiteral("first"));
        m_live = componentMap.size();
    }

    void expect(const Expected &request) { m_expected.push_back(request); }
    bool allAnswered() const { return m_expected.empty() && m_introduction == 0 && !m_createdOwes; }
    int live() const { return m_live; }
    bool introduced() const { return m_introduced; }

    void sendPacket(const VRKPacket &packet) override
    {
        checkFrame(packet);
        PayloadReader in(packet.payload);
        // The Component packets that a Created or an introduction announced
        // come right after it.
        if (m_createdOwes || m_introduction > 0) {
            check(packet.type == Component);
            checkComponent(in);
            return;
        }
        switch (packet.type) {
        case Hello:
            checkHello(in);
            return;
        case Event:
            checkEvent(in);
            return;
        case Ok:
        case Created:
        case Value:
        case Error:
            break;
        default:
            check(false); // a Component out of turn, or a type no host knows
        }

        check(!m_expected.empty());
        const Expected request = m_expected.front();
        m_expected.pop_front();
        const quint32 tag = in.u32();
        check(in.ok() && tag == (request.tooShort ? 0 : request.tag));
        if (packet.type == Error) {
            checkError(in, request);
            return;
        }
        check(request.code == 0);
        switch (packet.type) {
        case Ok:
            check(request.request == Ping || request.request == Destroy
                  || request.request == Write);
            if (request.request == Destroy) {
                check(request.componentId != 0 && !componentMap.contains(request.componentId));
                --m_live;
            }
            if (request.request == Write)
                checkStored(request);
            break;
        case Created: {
            check(request.request == Create);
            const quint16 id = in.u16();
            check(in.u32() == request.classId);
            check(in.ok() && id != 0 && component(id));
            ++m_live;
            m_createdOwes = true;
            m_createdId = id;
            break;
        }
        case Value:
            check(request.request == Read);
            checkValue(in, request);
            break;
        }
        check(in.ok() && in.remaining() == 0);
    }

private:
    // What goes out must read back as exactly one packet of the same bytes.
    static void checkFrame(const VRKPacket &packet)
    {
        const QByteArray bytes = frame(packet);
        check(bytes.size() <= LengthSize + MaxPacketSize);
        PacketReader reader;
        reader.append(bytes);
        VRKPacket back;
        check(reader.next(back) == PacketReader::Packet);
        check(back.type == packet.type && back.payload == packet.payload);
        check(reader.pendingSize() == 0);
    }

    void checkHello(PayloadReader &in)
    {
        check(in.u16() == Version && in.ok());
        const QJsonObject config = QJsonDocument::fromJson(in.rest()).object();
        check(config.value(QStringLiteral("protocol")).toInt() == Version);
        m_introduction = config.value(QStringLiteral("live")).toInt(-1);
        check(m_introduction >= 0);
        m_introducedIds.clear();
        m_introduced = true;
        if (m_introduction == 0)
            checkIntroduced();
    }

    void checkComponent(PayloadReader &in)
    {
        const quint16 id = in.u16();
        const quint32 classId = in.u32();
        const quint16 count = in.u16();
        check(in.ok());
        // Component 0 is the module itself, of class 0.
        if (id == 0) {
            check(classId == 0);
        } else {
            ComponentBase *described = componentMap.value(id);
            check(described && described->classId() == classId);
        }
        for (int i = 0; i < count; ++i) {
            in.name();
            in.u8();
            in.u8();
            for (int left = in.u16(); left > 0 && in.ok(); --left)
                in.u8();
        }
        check(in.ok() && in.remaining() == 0);
        if (m_createdOwes) {
            check(id == m_createdId);
            m_createdOwes = false;
            return;
        }
        check(!m_introducedIds.contains(id));
        m_introducedIds.append(id);
        if (--m_introduction == 0)
            checkIntroduced();
    }

    // Every component that lives was introduced.
    void checkIntroduced()
    {
        for (auto it = componentMap.cbegin(); it != componentMap.cend(); ++it)
            check(m_introducedIds.contains(it.key()));
    }

    void checkEvent(PayloadReader &in)
    {
        const quint16 id = in.u16();
        const QString name = in.name();
        const QByteArray bytes = in.rest();
        check(in.ok());
        // An event carries the value its object holds as it goes out.
        ObjectBase *object = findObject(id, name);
        check(object != nullptr);
        QByteArray now;
        object->readMeta(now, ObjectBase::Value);
        check(now == bytes);
    }

    void checkValue(PayloadReader &in, const Expected &request)
    {
        check(in.u16() == request.componentId);
        check(in.u32() == request.selector);
        const quint8 set = in.u8();
        const QLatin1String name = in.rawName();
        const QByteArray bytes = in.rest();
        check(in.ok() && set <= 1);
        check(QByteArray(name.data(), name.size()) == request.objectName);
        // The bytes are the object's, as it holds them now.
        ObjectBase *object = findObject(request.componentId, QString::fromUtf8(request.objectName));
        check(object != nullptr);
        QByteArray now;
        object->readMeta(now, ObjectBase::MetaValue(request.selector));
        check(now == bytes);
    }

    // A value write that was answered Ok holds what was written, where the
    // kind keeps it as it comes: integers in their full size, and texts, which
    // are UTF-8 up to a first zero byte. (The harness's components leave the
    // objects the host writes alone.)
    void checkStored(const Expected &request)
    {
        if (request.selector != ObjectBase::Value)
            return;
        ObjectBase *object = findObject(request.componentId, QString::fromUtf8(request.objectName));
        check(object != nullptr);
        // An object the host may not read shows nothing of its value.
        if (!(object->flags & FlagReadable))
            return;
        QByteArray expected;
        if (object->valueKind == ObjectBase::KindText) {
            const int end = request.value.indexOf('\0');
            expected = QString::fromUtf8(request.value.left(end < 0 ? request.value.size() : end))
                           .toUtf8();
        } else if ((object->valueKind == ObjectBase::KindSigned
                    || object->valueKind == ObjectBase::KindUnsigned)
                   && request.value.size() == object->valueSize) {
            expected = request.value;
        } else {
            return;
        }
        QByteArray now;
        object->readMeta(now, ObjectBase::Value);
        check(now == expected);
    }

    void checkError(PayloadReader &in, const Expected &request)
    {
        const quint16 code = in.u16();
        check(in.ok() && !in.rest().isEmpty());
        if (request.code != 0) {
            check(code == request.code);
            return;
        }
        switch (request.request) {
        case Create:
            check(code == MalformedPacket || code == UnknownClass || code == NoFreeComponentId
                  || (code == TooManyComponents && componentMap.size() >= MaxComponents));
            break;
        case Destroy:
            check(code == MalformedPacket || code == UnknownComponent);
            if (code == UnknownComponent)
                check(request.componentId == 0 || !componentMap.contains(request.componentId));
            break;
        case Write:
        case Read:
            check(code == MalformedPacket || code == UnknownComponent || code == UnknownObject
                  || code == UnknownSelector || (request.request == Write && code == NotWritable)
                  || (request.request == Write && code == WrongValueSize));
            if (code == UnknownComponent)
                check(request.componentId == 0 || !componentMap.contains(request.componentId));
            if (code == UnknownSelector)
                check(request.selector > ObjectBase::List);
            break;
        default:
            check(false); // a Ping always gets its Ok
        }
    }

    StringObject m_brick;
    std::deque<Expected> m_expected;
    int m_live = 0; // components there should be, by the answers so far
    int m_introduction = 0; // Component packets the last Hello still owes
    QVector<quint16> m_introducedIds;
    bool m_introduced = false;
    bool m_createdOwes = false; // a Created owes its Component packet
    quint16 m_createdId = 0;
};

// The requests in the stream the module reads, cut by the framing rules on
// their own; each complete one becomes what its answer may be.
class RequestStream
{
public:
    void append(const QByteArray &bytes, FuzzModule &module)
    {
        m_bytes.append(bytes);
        int at = 0;
        while (m_bytes.size() - at >= LengthSize) {
            const quint32 length = qFromLittleEndian<quint32>(m_bytes.constData() + at);
            Expected next;
            if (length > quint32(MaxPacketSize)) {
                // The stream cannot be trusted past this: all of it goes.
                next.tooShort = true;
                next.code = PacketTooLarge;
                module.expect(next);
                m_bytes.clear();
                return;
            }
            if (length == 0) {
                next.tooShort = true;
                next.code = MalformedPacket;
                module.expect(next);
                at += LengthSize;
                continue;
            }
            if (quint32(m_bytes.size() - at - LengthSize) < length)
                break;
            module.expect(expectation(m_bytes.mid(at + LengthSize, 1).at(0),
                                      m_bytes.mid(at + LengthSize + 1, int(length) - 1)));
            at += LengthSize + int(length);
        }
        m_bytes.remove(0, at);
    }

private:
    static Expected expectation(quint8 type, const QByteArray &payload)
    {
        Expected next;
        next.request = type;
        PayloadReader in(payload);
        next.tag = in.u32();
        next.tooShort = !in.ok();
        if (type < Create || type > Ping) {
            next.code = UnknownPacketType;
            return next;
        }
        if (next.tooShort) {
            next.code = MalformedPacket;
            return next;
        }
        switch (type) {
        case Create:
            next.classId = in.u32();
            break;
        case Destroy:
            next.componentId = in.u16();
            break;
        case Write:
        case Read: {
            next.componentId = in.u16();
            next.selector = in.u32();
            const QLatin1String name = in.rawName();
            next.objectName = QByteArray(name.data(), name.size());
            if (type == Write)
                next.value = in.rest();
            break;
        }
        }
        return next;
    }

    QByteArray m_bytes;
};

class Host
{
public:
    Host()
    {
        check(m_server.listen(QHostAddress::LocalHost));
        // Accepted and held open: the module's connection stays up.
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *peer = m_server.nextPendingConnection())
                m_peers.emplace_back(peer);
        });
    }

    quint16 port() const { return m_server.serverPort(); }
    void forgetPeers() { m_peers.clear(); }

private:
    QTcpServer m_server;
    std::vector<std::unique_ptr<QTcpSocket>> m_peers;
};

Host *host = nullptr;

void quiet(QtMsgType, const QMessageLogContext &, const QString &) { }

} // namespace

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
    {
        FuzzModule module(host->port());
        module.tryConnect();
        QElapsedTimer clock;
        clock.start();
        while (!module.introduced() && clock.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
        check(module.hostState() == ModuleBaseAppVRK::HostConnected);

        RequestStream requests;
        size_t at = 0;
        while (at < size) {
            const size_t piece = std::min<size_t>(data[at], size - at - 1);
            ++at;
            const QByteArray bytes(reinterpret_cast<const char *>(data + at), int(piece));
            at += piece;
            requests.append(bytes, module);
            module.receiveData(bytes);
            // Answers go out within the read that completed their requests.
            check(module.allAnswered());
            check(module.componentMap.size() == module.live());
            QCoreApplication::processEvents();
        }
        check(module.allAnswered());
    }
    host->forgetPeers();
    return 0;
}

#include "fuzz_hostpackets.moc"
