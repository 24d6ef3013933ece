#include "hostrequesthandler.h"

#include "componentbase.h"
#include "hostconnection.h"
#include "modulebaseappvrk.h"
#include "zulogging.h"
#include "zuobjectvalue.h"

#include <QDebug>
#include <QtEndian>

#include <cstring>

using namespace HostProtocol;

namespace {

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
// quietly, or cut, is refused with an answer instead.
bool sizeFits(const ObjectBase *object, ObjectBase::MetaValue selector, int size)
{
    switch (selector) {
    case ObjectBase::Value:
    case ObjectBase::Min:
    case ObjectBase::Max:
    case ObjectBase::Default:
    case ObjectBase::Aux:
        if (takesAnySize(object))
            return true;
        // An integer is extended from fewer bytes, but never cut from more:
        // the host would read back another number than it wrote.
        if (extendsSize(object))
            return size > 0 && size <= int(object->valueSize);
        return size == object->valueSize;
    case ObjectBase::Number:
        return size == 4;
    default:
        return true;
    }
}

} // namespace

HostRequestHandler::HostRequestHandler(ModuleBaseAppVRK &module, HostConnection &connection,
                                       QObject *parent)
    : QObject(parent)
    , m_module(module)
    , m_connection(connection)
{
    // Events of one pass go out together, once per object.
    m_eventTimer.setSingleShot(true);
    m_eventTimer.setInterval(0);
    connect(&m_eventTimer, &QTimer::timeout, &m_module, &ModuleBaseAppVRK::work);

    connect(&m_module, &ModuleBaseVRK::componentCreated, this, &HostRequestHandler::watchComponent);
    connect(&m_module, &ModuleBaseVRK::componentDestroyed, this,
            [this](quint16 id) { m_told.remove(id); });
    watchComponent(0);

    // Reserved, so that resize(0) keeps their room.
    m_eventValue.reserve(64);
    m_eventPayload.reserve(64);
}

HostRequestHandler::~HostRequestHandler()
{
    // The module destroys its components after this part is gone: nothing they
    // report may reach it any more.
    for (ComponentBase *component : qAsConst(m_module.componentMap)) {
        if (component)
            QObject::disconnect(component, nullptr, this, nullptr);
    }
    QObject::disconnect(m_module.moduleComponent(), nullptr, this, nullptr);
}

void HostRequestHandler::introduce()
{
    m_connection.beginBatch();
    m_told.clear();
    QByteArray hello;
    PayloadWriter(hello).u16(Version).bytes(m_module.getJsonConfig().toUtf8());
    m_module.sendPacket({Hello, hello});
    sendComponent(0);
    for (auto it = m_module.componentMap.cbegin(); it != m_module.componentMap.cend(); ++it) {
        if (it.value())
            sendComponent(it.key());
    }
    m_connection.endBatch();
}

void HostRequestHandler::watchComponent(quint16 id)
{
    ComponentBase *component = m_module.component(id);
    if (!component)
        return;
    connect(component, &ComponentBase::objectEvent, this,
            [this, id](const QString &name) { queueEvent(id, name); });
}

void HostRequestHandler::queueEvent(quint16 id, const QString &objectName)
{
    if (!m_module.isActive())
        return; // the next introduction carries the value
    for (const PendingEvent &event : qAsConst(m_pendingEvents)) {
        if (event.componentId == id && event.objectName == objectName)
            return;
    }
    m_pendingEvents.append({id, objectName});
    if (!m_eventTimer.isActive())
        m_eventTimer.start();
}

void HostRequestHandler::forgetEvents()
{
    m_pendingEvents.clear();
    m_eventTimer.stop();
}

void HostRequestHandler::sendEvents()
{
    m_eventTimer.stop();
    // Taken first: a value read below may raise new events for the next pass.
    QVector<PendingEvent> events;
    events.swap(m_pendingEvents);
    m_connection.beginBatch();
    for (const PendingEvent &event : qAsConst(events)) {
        ObjectBase *object = m_module.findObject(event.componentId, event.objectName);
        if (!object)
            continue; // destroyed meanwhile
        // An output of a component that awaits its first reading holds no
        // reading (its setting changed since this event was raised): there is
        // nothing to tell until the reading comes.
        if (object->component() && object->component()->isAwaitingReading()
            && zuObjectValue::isOutput(*object))
            continue;
        // Kept buffers: a steady stream of events allocates nothing here.
        m_eventValue.resize(0);
        object->readMeta(m_eventValue, ObjectBase::Value);
        // The host knows every value it was told: a value raised again
        // unchanged tells it nothing, unless it is a first reading.
        const bool forced = object->isEventForced();
        object->clearForcedEvent();
        ToldValues &told = m_told[event.componentId];
        const auto known = told.find(object);
        if (known != told.end()) {
            if (*known == m_eventValue && !forced)
                continue;
            // Copied into the kept bytes, which stay this hash's own.
            known->resize(m_eventValue.size());
            std::memcpy(known->data(), m_eventValue.constData(), size_t(m_eventValue.size()));
        } else {
            told.insert(object, QByteArray(m_eventValue.constData(), m_eventValue.size()));
        }
        m_eventPayload.resize(0);
        PayloadWriter(m_eventPayload)
            .u16(event.componentId)
            .name(event.objectName)
            .bytes(m_eventValue);
        m_module.sendPacket({Event, m_eventPayload});
    }
    m_connection.endBatch();
    // The list's room serves the next pass, unless that one has begun already.
    if (m_pendingEvents.isEmpty()) {
        events.clear(); // keeps its capacity
        m_pendingEvents.swap(events);
    }
}

void HostRequestHandler::handleEmptyPacket()
{
    sendError(0, MalformedPacket, QStringLiteral("Malformed packet: empty packet."),
              QStringLiteral("Host sent an empty packet"));
}

void HostRequestHandler::handleOversizedPacket()
{
    sendError(0, PacketTooLarge,
              QStringLiteral("Packet too large: the limit is %1 bytes.").arg(MaxPacketSize),
              QStringLiteral("Host sent a packet above %1 bytes").arg(MaxPacketSize));
}

void HostRequestHandler::handlePacket(const VRKPacket &packet)
{
    PayloadReader in(packet.payload);
    const quint32 tag = in.u32();
    const bool known = packet.type == Create || packet.type == Destroy || packet.type == Write
        || packet.type == Read || packet.type == Ping;
    if (!known) {
        sendError(
            in.ok() ? tag : 0, UnknownPacketType,
            QStringLiteral("Unknown packet type 0x%1.").arg(packet.type, 2, 16, QLatin1Char('0')),
            QStringLiteral("Host sent an unknown packet type %1").arg(packet.type));
        return;
    }
    if (!in.ok()) {
        sendError(
            0, MalformedPacket, QStringLiteral("Malformed packet: no tag."),
            QStringLiteral("Host sent a packet too short for its tag, type %1").arg(packet.type));
        return;
    }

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

void HostRequestHandler::handleCreate(PayloadReader &in, quint32 tag)
{
    const quint32 classId = in.u32();
    const QString name = QString::fromUtf8(in.rest());
    if (!in.ok()) {
        sendError(tag, MalformedPacket,
                  QStringLiteral("Malformed packet: Create needs a class id."),
                  QStringLiteral("Host sent a Create packet without a class id"));
        return;
    }
    if (!m_module.factories.value(classId)) {
        sendError(tag, UnknownClass, QStringLiteral("Unknown class %1.").arg(classId),
                  QStringLiteral("Host asked for unknown class %1").arg(classId));
        return;
    }
    ComponentBase *component = m_module.createComponent(classId, name);
    if (!component) {
        sendError(tag, NoFreeComponentId, QStringLiteral("No free component id."),
                  QStringLiteral("Host asked for a component, but no component id is free"));
        return;
    }
    QByteArray payload;
    PayloadWriter(payload).u32(tag).u16(component->componentId).u32(classId);
    m_module.sendPacket({Created, payload});
    sendComponent(component->componentId);
}

void HostRequestHandler::handleDestroy(PayloadReader &in, quint32 tag)
{
    const quint16 id = in.u16();
    if (!in.ok()) {
        sendError(tag, MalformedPacket,
                  QStringLiteral("Malformed packet: Destroy needs a component id."),
                  QStringLiteral("Host sent a Destroy packet without a component id"));
        return;
    }
    if (id == 0) {
        sendError(tag, UnknownComponent,
                  QStringLiteral("Unknown component 0: the module's own objects stay."),
                  QStringLiteral("Host asked to destroy component 0, the module's own objects"));
        return;
    }
    if (!m_module.destroyComponent(id)) {
        sendError(tag, UnknownComponent, QStringLiteral("Unknown component %1.").arg(id),
                  QStringLiteral("Host asked to destroy unknown component %1").arg(id));
        return;
    }
    sendOk(tag);
}

// The object a Write or Read names, or null once the error that says why not
// has been answered.
ObjectBase *HostRequestHandler::addressedObject(quint32 tag, const char *verb, quint16 id,
                                                QLatin1String rawName, quint32 selector,
                                                ComponentBase **component, QString *objectName)
{
    *component = m_module.component(id);
    if (!*component) {
        sendError(tag, UnknownComponent, QStringLiteral("Unknown component %1.").arg(id),
                  QStringLiteral("Host %1 unknown component %2").arg(QLatin1String(verb)).arg(id));
        return nullptr;
    }
    ObjectBase *object
        = ModuleBaseAppVRK::findObjectUtf8(*component, rawName.data(), rawName.size());
    // The object's own name is the one asked for: no text to decode.
    *objectName = object ? object->name : QString::fromUtf8(rawName.data(), rawName.size());
    if (!object) {
        sendError(tag, UnknownObject,
                  QStringLiteral("Unknown object \"%1\" of component %2.")
                      .arg(*objectName, QString::number(id)),
                  QStringLiteral("Host %1 unknown object \"%2\" of component %3")
                      .arg(QLatin1String(verb), *objectName, QString::number(id)));
        return nullptr;
    }
    if (selector > ObjectBase::List) {
        sendError(
            tag, UnknownSelector, QStringLiteral("Unknown selector %1.").arg(selector),
            QStringLiteral("Host %1 unknown selector %2").arg(QLatin1String(verb)).arg(selector));
        return nullptr;
    }
    return object;
}

void HostRequestHandler::handleWrite(PayloadReader &in, quint32 tag)
{
    const quint16 id = in.u16();
    const quint32 selector = in.u32();
    const QLatin1String rawName = in.rawName();
    const QByteArray bytes = in.rest();
    if (!in.ok()) {
        sendError(tag, MalformedPacket, QStringLiteral("Malformed packet: Write is truncated."),
                  QStringLiteral("Host sent a truncated Write packet"));
        return;
    }
    ComponentBase *component = nullptr;
    QString objectName;
    ObjectBase *object
        = addressedObject(tag, "wrote to", id, rawName, selector, &component, &objectName);
    if (!object)
        return;
    const auto which = ObjectBase::MetaValue(selector);
    if (which == ObjectBase::Value && !(object->flags & FlagWritable)) {
        sendError(tag, NotWritable,
                  QStringLiteral("Object is not writable: \"%1\" of component %2.")
                      .arg(objectName, QString::number(id)),
                  QStringLiteral("Host wrote to read-only object \"%1\" of component %2")
                      .arg(objectName, QString::number(id)));
        return;
    }
    if (!sizeFits(object, which, bytes.size())) {
        const QString takes = which == ObjectBase::Number ? QStringLiteral("4")
            : extendsSize(object) ? QStringLiteral("1 to %1").arg(object->valueSize)
                                  : QString::number(object->valueSize);
        sendError(tag, WrongValueSize,
                  QStringLiteral("Wrong value size: %1 bytes for \"%2\" of component %3, which "
                                 "takes %4.")
                      .arg(QString::number(bytes.size()), objectName, QString::number(id), takes),
                  QStringLiteral("Host wrote %1 bytes to \"%2\" of component %3")
                      .arg(QString::number(bytes.size()), objectName, QString::number(id)));
        return;
    }
    ModuleBaseAppVRK::storeAndNotify(component, object, objectName, bytes, which);
    sendOk(tag);
}

void HostRequestHandler::handleRead(PayloadReader &in, quint32 tag)
{
    const quint16 id = in.u16();
    const quint32 selector = in.u32();
    const QLatin1String rawName = in.rawName();
    if (!in.ok()) {
        sendError(tag, MalformedPacket, QStringLiteral("Malformed packet: Read is truncated."),
                  QStringLiteral("Host sent a truncated Read packet"));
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
    m_module.sendPacket({Value, payload});
}

void HostRequestHandler::sendOk(quint32 tag)
{
    QByteArray payload(4, Qt::Uninitialized);
    qToLittleEndian<quint32>(tag, payload.data());
    m_module.sendPacket({Ok, payload});
}

void HostRequestHandler::sendError(quint32 tag, ErrorCode code, const QString &text,
                                   const QString &warning)
{
    // A host that repeats a bad request would flood the log: one warning per
    // code and interval, with the count of those left out.
    ErrorWarnings &warnings = m_errorWarnings[code];
    if (!warnings.lastLogged.isValid() || warnings.lastLogged.elapsed() >= ErrorWarningInterval) {
        QString line = warning;
        if (warnings.notLogged > 0)
            line += QStringLiteral(" (%1 more like it not logged)").arg(warnings.notLogged);
        qCWarning(lcZuHost).noquote() << line;
        warnings.lastLogged.start();
        warnings.notLogged = 0;
    } else {
        ++warnings.notLogged;
    }

    QByteArray payload;
    PayloadWriter(payload).u32(tag).u16(code).bytes(text.toUtf8());
    m_module.sendPacket({Error, payload});
}

void HostRequestHandler::sendComponent(quint16 id)
{
    ComponentBase *component = m_module.component(id);
    if (!component)
        return;
    const QList<ObjectBase *> objects = ModuleBaseVRK::hostObjects(component);
    ToldValues &told = m_told[id];
    told.clear();
    QByteArray payload;
    PayloadWriter out(payload);
    // The module's own objects are of no class of the catalogue.
    out.u16(id).u32(id == 0 ? 0 : component->classId()).u16(quint16(objects.size()));
    for (ObjectBase *object : objects) {
        QByteArray value;
        object->readMeta(value, ObjectBase::Value);
        told.insert(object, value);
        // Told here: a first reading raised before needs no event of its own.
        object->clearForcedEvent();
        // The length field has 16 bits; no object of a component holds more.
        if (value.size() > 0xFFFF)
            value.truncate(0xFFFF);
        out.name(object->name).u8(object->valueKind).u8(object->flags).u16(quint16(value.size()));
        out.bytes(value);
    }
    m_module.sendPacket({Component, payload});
}
