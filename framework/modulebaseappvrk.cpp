/*
 * Runs the module's side of the host connection over one TCP socket that is reused for each
 * attempt. A connect leads to introduce(), which sends Hello and the live components. Incoming
 * bytes pass through receiveData() and the packet reader to handlePacket(), whose handlers call
 * the base class and answer through sendPacket(). Component events are queued and sent by work()
 * from a zero timer. Answers and events share m_outgoing, which is written when the outermost
 * batch ends. Losing the connection clears the pending events and arms the retry timer, and the
 * next introduction brings the host up to date.
 */
#include "modulebaseappvrk.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTcpSocket>
#include <QtEndian>

#include <utility>

#include <cerrno>
#include <sys/socket.h>
#include <sys/types.h>

using namespace HostProtocol;

namespace {

// Indexed by the numeric ObjectBase::MetaValue, so the order here must follow that enum and a new
// selector needs its key at the same position.
const char *const selectorKeys[] = {"value", "min",   "max",   "default", "aux", "text1",
                                    "text2", "text3", "text4", "number",  "list"};

// The meta values of an object that a host may read, for the catalogue.
QJsonObject metaValues(ObjectBase *object)
{
    QJsonObject meta;
    // The loop starts at Min, so the current value is left out of the catalogue; the host gets it
    // in Component and Event packets.
    for (quint32 selector = ObjectBase::Min; selector <= ObjectBase::List; ++selector) {
        const auto which = ObjectBase::MetaValue(selector);
        if (!object->testExtFlag(which))
            continue;
        // A fresh buffer for each selector, because readMeta() appends to what it is given.
        QByteArray bytes;
        object->readMeta(bytes, which);
        const QLatin1String key(selectorKeys[selector]);
        // The first four are raw value bytes that JSON text could not carry, so they travel as
        // hex: the bytes 0A 00 become "0a00". Number and List come from the object's fields and
        // not from the bytes read above.
        switch (which) {
        case ObjectBase::Min:
        case ObjectBase::Max:
        case ObjectBase::Default:
        case ObjectBase::Aux:
            meta.insert(key, QString::fromLatin1(bytes.toHex()));
            break;
        case ObjectBase::Number:
            meta.insert(key, object->number);
            break;
        case ObjectBase::List:
            meta.insert(key, QJsonArray::fromStringList(object->list));
            break;
        default:
            meta.insert(key, QString::fromUtf8(bytes));
            break;
        }
    }
    return meta;
}

bool takesAnySize(const ObjectBase *object)
{
    return object->valueKind == ObjectBase::KindText;
}

bool extendsSize(const ObjectBase *object)
{
    return object->valueKind == ObjectBase::KindSigned
        || object->valueKind == ObjectBase::KindUnsigned;
}

// Whether the bytes fit the selected item; a write the object would refuse
// quietly is refused with an answer instead.
bool sizeFits(const ObjectBase *object, ObjectBase::MetaValue selector, int size)
{
    // A text value passes with any size, even 0; an integer needs at least one byte; other kinds
    // need exactly valueSize bytes. With a valueSize of 4, a 2-byte write passes for an integer
    // kind but not for a fixed kind. The text and list selectors end in the default branch and
    // take any size.
    switch (selector) {
    case ObjectBase::Value:
    case ObjectBase::Min:
    case ObjectBase::Max:
    case ObjectBase::Default:
    case ObjectBase::Aux:
        if (takesAnySize(object))
            return true;
        if (extendsSize(object))
            return size > 0;
        return size == object->valueSize;
    case ObjectBase::Number:
        return size == 4;
    default:
        return true;
    }
}

} // namespace

ModuleBaseAppVRK::ModuleBaseAppVRK(const QString &moduleName, const QString &host,
                                   const QString &port, QObject *parent)
    : ModuleBaseVRK(moduleName, parent)
    , m_host(host)
    , m_port(port)
    , m_socket(new QTcpSocket)
{
    // The socket object lives as long as the module and is only aborted and reconnected, so these
    // connections are made once.
    connect(m_socket.get(), &QTcpSocket::connected, this, &ModuleBaseAppVRK::onSocketConnected);
    // Both a failed connect and a lost connection end in UnconnectedState.
    connect(m_socket.get(), &QAbstractSocket::stateChanged, this,
            [this](QAbstractSocket::SocketState state) {
                if (state == QAbstractSocket::UnconnectedState && !m_replacingSocket)
                    onSocketDisconnected();
            });
    connect(m_socket.get(), &QTcpSocket::readyRead, this, &ModuleBaseAppVRK::onSocketReadyRead);

    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &ModuleBaseAppVRK::openConnection);

    // Events of one pass go out together, once per object.
    m_eventTimer.setSingleShot(true);
    // An interval of 0 fires when control returns to the event loop, so all changes made in one
    // handler are collected first.
    m_eventTimer.setInterval(0);
    connect(&m_eventTimer, &QTimer::timeout, this, &ModuleBaseAppVRK::work);

    // The base emits componentCreated before it calls onCreate(), so events raised inside
    // onCreate() are already watched.
    connect(this, &ModuleBaseVRK::componentCreated, this, &ModuleBaseAppVRK::watchComponent);

    // Reserved, so that resize(0) keeps their room.
    m_eventValue.reserve(64);
    m_eventPayload.reserve(64);
}

ModuleBaseAppVRK::~ModuleBaseAppVRK()
{
    // The base destroys the components after this part is gone: nothing they
    // or the socket report may reach it any more.
    for (ComponentBase *component : qAsConst(componentMap)) {
        if (component)
            QObject::disconnect(component, nullptr, this, nullptr);
    }
    // Disconnected before the abort: the abort moves the socket to UnconnectedState, which would
    // otherwise run onSocketDisconnected() and arm a retry during destruction.
    m_socket->disconnect(this);
    m_socket->abort();
}

void ModuleBaseAppVRK::setStatusText(const QString &text)
{
    if (text == m_statusText)
        return;
    m_statusText = text;
    Q_EMIT statusTextChanged();
}

// Resets the delay and the log marker, so a restart by hand connects at once and reports a failure
// again, even in the middle of a series of retries.
void ModuleBaseAppVRK::tryConnect()
{
    qDebug() << "Connecting to host" << m_host << "on port" << m_port;
    m_retryDelay = FirstRetryDelay;
    m_reportedUnreachable = false;
    openConnection();
}

// Reached from tryConnect() and from the retry timer. A port such as "0", "70000" or "abc" ends in
// HostDisconnected with no retry armed; another attempt then needs a new tryConnect().
void ModuleBaseAppVRK::openConnection()
{
    // A retry still waiting would fire later and replace the connection started here.
    m_retryTimer.stop();
    bool portOk = false;
    const uint port = m_port.toUInt(&portOk);
    if (!portOk || port == 0 || port > 65535) {
        qWarning() << "Host port" << m_port << "is not a port number; not connecting";
        abortSocket();
        setHostState(HostDisconnected);
        return;
    }

    // Whatever was connected or under way is replaced.
    abortSocket();
    // Set before connectToHost(), so that a result reported from inside that call is not
    // overwritten afterwards.
    setHostState(HostConnecting);
    m_socket->connectToHost(m_host, quint16(port));
}

void ModuleBaseAppVRK::onSocketConnected()
{
    // Turns off the delay by which TCP gathers small writes; the packets here are mostly short
    // answers that the host waits for.
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    m_retryDelay = FirstRetryDelay;
    m_reportedUnreachable = false;
    qDebug() << "Host connected:" << m_host << "on port" << m_port;
    // Must come before introduce(): sendPacket() discards whatever it is given while the state is
    // not HostConnected.
    setHostState(HostConnected);
    introduce();
}

// Runs for a refused connect as well as for a lost connection; the host state still holds the
// earlier phase and tells the two apart. The failure is logged once per outage, not on each retry.
void ModuleBaseAppVRK::onSocketDisconnected()
{
    if (m_hostState == HostConnected)
        qDebug() << "Host connection lost; reconnecting";
    else if (!m_reportedUnreachable)
        qDebug() << "Host" << m_host << "on port" << m_port
                 << "not reachable:" << m_socket->errorString() << "- retrying";
    m_reportedUnreachable = true;
    // Queued events can go, since the next introduction sends the current values. A half-received
    // packet and unsent bytes are cleared by abortSocket() when openConnection() runs.
    m_pendingEvents.clear();
    m_eventTimer.stop();
    setHostState(HostConnecting);
    scheduleRetry();
}

void ModuleBaseAppVRK::scheduleRetry()
{
    // A retry already waiting keeps its time, and the delay is not doubled twice for one outage.
    if (m_retryTimer.isActive())
        return;
    m_retryTimer.start(m_retryDelay);
    // Doubled after the start, so the waits run 250, 500, 1000, 1000 ms until a connect succeeds
    // or tryConnect() resets them.
    m_retryDelay = qMin(m_retryDelay * 2, int(MaxRetryDelay));
}

// Gives up a connection from this side, for a stream that cannot be followed or a host that does
// not read. It may be called deep inside a packet handler, so callers must expect the state to
// have left HostConnected on return.
void ModuleBaseAppVRK::dropConnection(const QString &reason)
{
    qWarning().noquote() << "Host connection closed:" << reason;
    // Ends the loop in receiveData() after the current packet; the reader is emptied below.
    m_streamLost = true;
    // The answer that explains the drop goes out first.
    writeOutgoing();
    // A last attempt to move buffered bytes to the kernel; the abort that follows discards the
    // rest.
    m_socket->flush();
    abortSocket();
    // Reopened from the event loop, never from inside the socket's own signal.
    m_retryDelay = FirstRetryDelay;
    // Set by hand, because abortSocket() keeps the socket's own state change from reaching
    // onSocketDisconnected().
    setHostState(HostConnecting);
    m_retryTimer.start(0);
}

// Brings the socket and all per-connection buffers back to empty, without changing the host state
// or the retry timer; the caller settles both.
void ModuleBaseAppVRK::abortSocket()
{
    // An abort on purpose is not a lost connection: no retry from it.
    m_replacingSocket = true;
    m_socket->abort();
    m_replacingSocket = false;
    // Half a packet from the old connection would otherwise be taken as the start of the new
    // stream, and every length after it would be misread.
    m_reader.clear();
    m_outgoing.clear();
    m_pendingEvents.clear();
    m_eventTimer.stop();
}

void ModuleBaseAppVRK::setHostState(HostState state)
{
    if (state == m_hostState)
        return;
    m_hostState = state;
    Q_EMIT hostStateChanged();
}

void ModuleBaseAppVRK::onSocketReadyRead()
{
    receiveData(m_socket->readAll());
}

void ModuleBaseAppVRK::start()
{
    tryConnect();
}

bool ModuleBaseAppVRK::isActive()
{
    return m_hostState == HostConnected;
}

// Each value is read here and not when the event was raised, so an object that changed three times
// in one pass goes out once, with its last value. If sendPacket() drops the connection midway, the
// remaining events are discarded by its state check.
void ModuleBaseAppVRK::work()
{
    // A direct call does the work of the waiting timer, which would otherwise fire for nothing.
    m_eventTimer.stop();
    // Taken first: a value read below may raise new events for the next pass.
    QVector<PendingEvent> events;
    events.swap(m_pendingEvents);
    // Holds the packets back in m_outgoing until endBatch(), so that one pass makes one write.
    ++m_batchDepth;
    for (const PendingEvent &event : events) {
        ObjectBase *object = findObject(event.componentId, event.objectName);
        if (!object)
            continue; // destroyed meanwhile
        // Kept buffers: a steady stream of events allocates nothing here.
        m_eventValue.resize(0);
        object->readMeta(m_eventValue, ObjectBase::Value);
        m_eventPayload.resize(0);
        PayloadWriter(m_eventPayload)
            .u16(event.componentId)
            .name(event.objectName)
            .bytes(m_eventValue);
        sendPacket({Event, m_eventPayload});
    }
    endBatch();
    // The list's room serves the next pass, unless that one has begun already.
    if (m_pendingEvents.isEmpty()) {
        events.clear(); // keeps its capacity
        m_pendingEvents.swap(events);
    }
}

QString ModuleBaseAppVRK::getJsonConfig() const
{
    QJsonArray components;
    QSet<quint32> listed;
    // Walks the id list rather than the prototypes map, so the catalogue keeps the order of that
    // list.
    for (const quint32 classId : prototypeIds) {
        // A class declared twice is still one entry of the catalogue.
        if (listed.contains(classId))
            continue;
        listed.insert(classId);
        ComponentBase *prototype = prototypes.value(classId);
        if (!prototype)
            continue;

        QJsonArray objects;
        for (ObjectBase *object : prototype->objects()) {
            objects.append(QJsonObject{
                {QStringLiteral("name"), object->name},
                {QStringLiteral("flags"), int(object->flags)},
                {QStringLiteral("kind"), int(object->valueKind)},
                {QStringLiteral("size"), int(object->valueSize)},
                {QStringLiteral("meta"), metaValues(object)},
            });
        }
        // The class id goes in as a double: JSON integers built from int are signed, and an id
        // above 2147483647 would come out negative, while a double holds all 32-bit values
        // exactly.
        components.append(QJsonObject{
            {QStringLiteral("classId"), double(classId)},
            {QStringLiteral("name"), prototype->name()},
            {QStringLiteral("description"), prototype->descriptionObject.value()},
            {QStringLiteral("objects"), objects},
        });
    }
    const QJsonObject root{
        {QStringLiteral("module"), moduleName()},
        {QStringLiteral("protocol"), int(Version)},
        {QStringLiteral("live"), componentMap.size()},
        {QStringLiteral("components"), components},
    };
    return QString::fromUtf8(QJsonDocument(root).toJson(QJsonDocument::Compact));
}

// Queues one framed packet. Outside a batch it is written before returning; inside one it waits
// for the outermost endBatch().
void ModuleBaseAppVRK::sendPacket(const VRKPacket &packet)
{
    if (m_hostState != HostConnected)
        return;
    // Counts the bytes in the socket's buffer and those not yet handed over. The test comes before
    // the append, so the total may pass 4194304 bytes by one packet before the next call drops the
    // host.
    if (m_socket->bytesToWrite() + m_outgoing.size() > MaxUnsentToHost) {
        dropConnection(QStringLiteral("the host does not read what the module sends"));
        return;
    }
    appendFrame(m_outgoing, packet);
    // Straight to the kernel, unless a batch of answers or events is being
    // written: that one goes out in one go at its end.
    if (m_batchDepth == 0)
        writeOutgoing();
}

void ModuleBaseAppVRK::endBatch()
{
    // Batches nest: work() called from within a packet handler takes the depth from 1 to 2 and
    // back, and the bytes wait for receiveData() to finish. After a drop there is no connection to
    // write to, but the depth is still counted down.
    if (--m_batchDepth == 0 && m_hostState == HostConnected)
        writeOutgoing();
}

void ModuleBaseAppVRK::writeOutgoing()
{
    const char *data = m_outgoing.constData();
    qint64 size = m_outgoing.size();
    // QTcpSocket would switch its write notifier on for the bytes and off
    // again once they are flushed: two wake-ups of the event loop per packet.
    // With nothing of ours still in its buffer, the bytes go to the kernel
    // here; what the kernel does not take goes to the socket's buffer, which
    // keeps the order from there on.
    if (size > 0 && m_socket->bytesToWrite() == 0
        && m_socket->state() == QAbstractSocket::ConnectedState) {
        // Writing past the socket is in order only because its own buffer is empty; with bytes
        // left there, new ones would overtake them.
        const qintptr fd = m_socket->socketDescriptor();
        if (fd >= 0) {
            ssize_t sent;
            do {
                // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a
                // SIGPIPE that would end the process. MSG_DONTWAIT returns at once when the
                // kernel's buffer is full. A call interrupted by a signal is repeated.
                sent = ::send(int(fd), data, size_t(size), MSG_NOSIGNAL | MSG_DONTWAIT);
            } while (sent < 0 && errno == EINTR);
            // On any other error the socket meets it again on its own write
            // and reports it as it always does.
            if (sent > 0) {
                // The kernel may take a part: of 1000 bytes with 600 sent, the last 400 go on to
                // the socket below.
                data += sent;
                size -= sent;
            }
        }
    }
    if (size <= 0) {
        m_outgoing.resize(0); // keeps its capacity for the next packet
        return;
    }
    // The socket may report a lost connection from inside write(), and with
    // it reach sendPacket() again: hand it a copy.
    const QByteArray rest(data, int(size));
    // Emptied before write(), so that a sendPacket() reached from inside it cannot queue the same
    // bytes a second time.
    m_outgoing.resize(0);
    m_socket->write(rest);
    m_socket->flush();
}

// Handles every complete packet now buffered and leaves an incomplete tail in the reader for the
// next call. All answers of one call are gathered in a batch. A bad request is answered and the
// loop goes on; a lost stream ends it.
void ModuleBaseAppVRK::receiveData(const QByteArray &data)
{
    m_reader.append(data);
    m_streamLost = false;
    ++m_batchDepth;
    VRKPacket packet;
    while (!m_streamLost) {
        switch (m_reader.next(packet)) {
        case PacketReader::NeedMore:
            endBatch();
            return;
        case PacketReader::Packet:
            handlePacket(packet);
            break;
        case PacketReader::EmptyPacket:
            qWarning() << "Host sent an empty packet";
            // Tag 0, because an empty packet has no tag to echo. The reader has skipped the length
            // field, so the next packet can still be found.
            sendError(0, MalformedPacket, QStringLiteral("Malformed packet: empty packet."));
            break;
        case PacketReader::TooLarge:
            qWarning() << "Host sent a packet above" << MaxPacketSize << "bytes";
            sendError(
                0, PacketTooLarge,
                QStringLiteral("Packet too large: the limit is %1 bytes.").arg(MaxPacketSize));
            m_reader.clear();
            // Closes the batch first, so the error answer is written before the drop. sendError()
            // may itself have dropped the connection over the unsent limit, hence the state check
            // that follows.
            endBatch();
            if (m_hostState == HostConnected)
                dropConnection(QStringLiteral("the stream from the host cannot be resynchronised"));
            return;
        }
    }
    // Reached when a handler dropped the connection; it keeps the batch depth balanced, or later
    // packets would stay queued.
    endBatch();
}

// Hello carries the version as 16 bits and then the catalogue as UTF-8 JSON up to the end of the
// packet. The Component packets follow in the same batch, in id order, and carry the current
// values.
void ModuleBaseAppVRK::introduce()
{
    ++m_batchDepth;
    QByteArray hello;
    PayloadWriter(hello).u16(Version).bytes(getJsonConfig().toUtf8());
    sendPacket({Hello, hello});
    for (auto it = componentMap.cbegin(); it != componentMap.cend(); ++it) {
        if (it.value())
            sendComponent(it.key());
    }
    endBatch();
}

void ModuleBaseAppVRK::watchComponent(quint16 id)
{
    ComponentBase *component = componentMap.value(id);
    if (!component)
        return;
    // Captures the id and not the pointer; work() looks the component up again, so an event may
    // outlive its component. Qt removes the connection when the component is deleted.
    connect(component, &ComponentBase::objectEvent, this,
            [this, id](const QString &name) { queueEvent(id, name); });
}

void ModuleBaseAppVRK::queueEvent(quint16 id, const QString &objectName)
{
    if (m_hostState != HostConnected)
        return; // the next introduction carries the value
    // One entry per object is enough, because work() reads the value when it sends.
    for (const PendingEvent &event : qAsConst(m_pendingEvents)) {
        if (event.componentId == id && event.objectName == objectName)
            return;
    }
    m_pendingEvents.append({id, objectName});
    if (!m_eventTimer.isActive())
        m_eventTimer.start();
}

void ModuleBaseAppVRK::handlePacket(const VRKPacket &packet)
{
    PayloadReader in(packet.payload);
    // Every request starts with a 4-byte tag that its answer repeats, so the host can match the
    // two. A shorter payload yields 0 and clears ok().
    const quint32 tag = in.u32();
    const bool known = packet.type == Create || packet.type == Destroy || packet.type == Write
        || packet.type == Read || packet.type == Ping;
    // Tested before the tag, so an unknown type is reported as such even when its payload is too
    // short; the answer then carries tag 0.
    if (!known) {
        qWarning() << "Host sent an unknown packet type" << packet.type;
        sendError(
            in.ok() ? tag : 0, UnknownPacketType,
            QStringLiteral("Unknown packet type 0x%1.").arg(packet.type, 2, 16, QLatin1Char('0')));
        return;
    }
    if (!in.ok()) {
        qWarning() << "Host sent a packet too short for its tag, type" << packet.type;
        sendError(0, MalformedPacket, QStringLiteral("Malformed packet: no tag."));
        return;
    }

    // Needs no default: the types outside these five have been answered above.
    switch (packet.type) {
    case Create:
        handleCreate(in, tag);
        break;
    case Destroy:
        handleDestroy(in, tag);
        break;
    case Write:
        handleWrite(in, tag);
        break;
    case Read:
        handleRead(in, tag);
        break;
    case Ping:
        sendOk(tag);
        break;
    }
}

void ModuleBaseAppVRK::handleCreate(PayloadReader &in, quint32 tag)
{
    const quint32 classId = in.u32();
    // The name has no length byte here: it takes the rest of the packet and may be empty.
    const QString name = QString::fromUtf8(in.rest());
    if (!in.ok()) {
        qWarning() << "Host sent a Create packet without a class id";
        sendError(tag, MalformedPacket,
                  QStringLiteral("Malformed packet: Create needs a class id."));
        return;
    }
    // Checked before createComponent(), so that an unknown class gets its own error code instead
    // of a bare null.
    if (!factories.value(classId)) {
        qWarning() << "Host asked for unknown class" << classId;
        sendError(tag, UnknownClass, QStringLiteral("Unknown class %1.").arg(classId));
        return;
    }
    ComponentBase *component = createComponent(classId, name);
    if (!component) {
        sendError(tag, NoFreeComponentId, QStringLiteral("No free component id."));
        return;
    }
    // Created goes first and ties the tag to the new id; the Component packet after it has no tag.
    // onCreate() has already run, so the values sent include what it set.
    QByteArray payload;
    PayloadWriter(payload).u32(tag).u16(component->componentId).u32(classId);
    sendPacket({Created, payload});
    sendComponent(component->componentId);
}

// A missing id reads as 0, so ok() has to be tested before the id is used.
void ModuleBaseAppVRK::handleDestroy(PayloadReader &in, quint32 tag)
{
    const quint16 id = in.u16();
    if (!in.ok()) {
        qWarning() << "Host sent a Destroy packet without a component id";
        sendError(tag, MalformedPacket,
                  QStringLiteral("Malformed packet: Destroy needs a component id."));
        return;
    }
    if (!destroyComponent(id)) {
        qWarning() << "Host asked to destroy unknown component" << id;
        sendError(tag, UnknownComponent, QStringLiteral("Unknown component %1.").arg(id));
        return;
    }
    sendOk(tag);
}

// The object a Write or Read names, or null once the error that says why not
// has been answered.
ObjectBase *ModuleBaseAppVRK::addressedObject(quint32 tag, const char *verb, quint16 id,
                                              QLatin1String rawName, quint32 selector,
                                              ComponentBase **component, QString *objectName)
{
    *component = componentMap.value(id);
    // Checks the component, then the object, then the selector, and answers the first failure, so
    // a caller that gets null must send nothing more. The object name is filled in once the
    // component is found.
    if (!*component) {
        qWarning() << "Host" << verb << "unknown component" << id;
        sendError(tag, UnknownComponent, QStringLiteral("Unknown component %1.").arg(id));
        return nullptr;
    }
    ObjectBase *object = findObjectUtf8(*component, rawName.data(), rawName.size());
    // The object's own name is the one asked for: no text to decode.
    *objectName = object ? object->name : QString::fromUtf8(rawName.data(), rawName.size());
    if (!object) {
        qWarning() << "Host" << verb << "unknown object" << *objectName << "of component" << id;
        sendError(
            tag, UnknownObject,
            QStringLiteral("Unknown object \"%1\" of component %2.").arg(*objectName).arg(id));
        return nullptr;
    }
    // Compared as the full 32-bit number; the callers cast it to MetaValue only after this check.
    if (selector > ObjectBase::List) {
        qWarning() << "Host" << verb << "unknown selector" << selector;
        sendError(tag, UnknownSelector, QStringLiteral("Unknown selector %1.").arg(selector));
        return nullptr;
    }
    return object;
}

// Reads all fields first and tests ok() once, which works because a failed field clears it for
// good. rawName points into the reader's payload and must not outlive it.
void ModuleBaseAppVRK::handleWrite(PayloadReader &in, quint32 tag)
{
    const quint16 id = in.u16();
    const quint32 selector = in.u32();
    const QLatin1String rawName = in.rawName();
    const QByteArray bytes = in.rest();
    if (!in.ok()) {
        qWarning() << "Host sent a truncated Write packet";
        sendError(tag, MalformedPacket, QStringLiteral("Malformed packet: Write is truncated."));
        return;
    }
    ComponentBase *component = nullptr;
    QString objectName;
    ObjectBase *object
        = addressedObject(tag, "wrote to", id, rawName, selector, &component, &objectName);
    if (!object)
        return;
    const auto which = ObjectBase::MetaValue(selector);
    // The flag guards the value itself; the other selectors are not held to it.
    if (which == ObjectBase::Value && !(object->flags & FlagWritable)) {
        qWarning() << "Host wrote to read-only object" << objectName << "of component" << id;
        sendError(tag, NotWritable,
                  QStringLiteral("Object is not writable: \"%1\" of component %2.")
                      .arg(objectName)
                      .arg(id));
        return;
    }
    if (!sizeFits(object, which, bytes.size())) {
        qWarning() << "Host wrote" << bytes.size() << "bytes to" << objectName << "of component"
                   << id;
        sendError(tag, WrongValueSize,
                  QStringLiteral("Wrong value size: %1 bytes for \"%2\", which takes %3.")
                      .arg(bytes.size())
                      .arg(objectName)
                      .arg(which == ObjectBase::Number ? 4 : int(object->valueSize)));
        return;
    }
    // The component's objectChangeEvent() runs inside this call when the value changed, so it has
    // finished before Ok is queued.
    storeAndNotify(component, object, objectName, bytes, which);
    sendOk(tag);
}

// Answers with the tag, id and selector of the request, a byte that says whether the object holds
// the item, the name, and the bytes up to the end of the packet. An item not held still gets a
// Value answer, with 0 in that byte.
void ModuleBaseAppVRK::handleRead(PayloadReader &in, quint32 tag)
{
    const quint16 id = in.u16();
    const quint32 selector = in.u32();
    const QLatin1String rawName = in.rawName();
    if (!in.ok()) {
        qWarning() << "Host sent a truncated Read packet";
        sendError(tag, MalformedPacket, QStringLiteral("Malformed packet: Read is truncated."));
        return;
    }
    ComponentBase *component = nullptr;
    QString objectName;
    ObjectBase *object
        = addressedObject(tag, "read from", id, rawName, selector, &component, &objectName);
    if (!object)
        return;
    const auto which = ObjectBase::MetaValue(selector);
    // readMeta answers false for Min..Aux although it appends their bytes, so
    // the marker, not its answer, tells whether the object holds the value.
    const bool set = object->testExtFlag(which);
    QByteArray bytes;
    object->readMeta(bytes, which);
    QByteArray payload;
    PayloadWriter(payload)
        .u32(tag)
        .u16(id)
        .u32(selector)
        .u8(set ? 1 : 0)
        .name(objectName)
        .bytes(bytes);
    sendPacket({Value, payload});
}

void ModuleBaseAppVRK::sendOk(quint32 tag)
{
    // Left uninitialised because the next line fills all four bytes; tag 1 becomes 01 00 00 00.
    QByteArray payload(4, Qt::Uninitialized);
    qToLittleEndian<quint32>(tag, payload.data());
    sendPacket({Ok, payload});
}

// The text has no length field and runs to the end of the packet. Tag 0 stands for input whose tag
// could not be read.
void ModuleBaseAppVRK::sendError(quint32 tag, ErrorCode code, const QString &text)
{
    QByteArray payload;
    PayloadWriter(payload).u32(tag).u16(code).bytes(text.toUtf8());
    sendPacket({Error, payload});
}

// Sends a full snapshot of one component: id, class id, object count, then name, kind, flags,
// value size and value for each object. The built-in objects count too, so a component with two
// bound objects announces 5.
void ModuleBaseAppVRK::sendComponent(quint16 id)
{
    ComponentBase *component = componentMap.value(id);
    if (!component)
        return;
    const QList<ObjectBase *> objects = hostObjects(component);
    QByteArray payload;
    PayloadWriter out(payload);
    out.u16(id).u32(component->classId()).u16(quint16(objects.size()));
    for (ObjectBase *object : objects) {
        QByteArray value;
        object->readMeta(value, ObjectBase::Value);
        // The length field has 16 bits; no object of a component holds more.
        if (value.size() > 0xFFFF)
            value.truncate(0xFFFF);
        // The size is taken after the cut, so it matches the bytes that follow; otherwise the host
        // would lose its place in the remaining objects.
        out.name(object->name).u8(object->valueKind).u8(object->flags).u16(quint16(value.size()));
        out.bytes(value);
    }
    sendPacket({Component, payload});
}
