/*
 * Joins a module to its host by owning a connection and a request handler and wiring the two
 * together. Arriving bytes pass through receiveData() back into the connection, whose packet
 * callback leads to the handler; the handler answers through sendPacket(), which writes to the
 * same connection. Once connected, the handler introduces the module, using the JSON catalogue
 * built here from the prototypes. The host state mirrors the connection's and decides whether
 * component events are queued at all. The handler refers to the connection, so it is created after
 * it and destroyed before it.
 */
#include "modulebaseappvrk.h"

#include "hostconnection.h"
#include "hostrequesthandler.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

using namespace HostProtocol;

namespace {

// Indexed by the numeric MetaValue, so the order must follow that enum; a selector added before
// List without an entry here would shift the keys or read past the end.
const char *const selectorKeys[] = {"value", "min",   "max",   "default", "aux", "text1",
                                    "text2", "text3", "text4", "number",  "list"};

// The meta values of an object that a host may read, for the catalogue.
QJsonObject metaValues(ObjectBase *object)
{
    QJsonObject meta;
    for (quint32 selector = ObjectBase::Min; selector <= ObjectBase::List; ++selector) {
        const auto which = ObjectBase::MetaValue(selector);
        // An item the object does not hold gets no key at all, so a missing key means "not set"
        // rather than zero or empty.
        if (!object->testExtFlag(which))
            continue;
        QByteArray bytes;
        object->readMeta(bytes, which);
        const QLatin1String key(selectorKeys[selector]);
        switch (which) {
        case ObjectBase::Min:
        case ObjectBase::Max:
        case ObjectBase::Default:
        case ObjectBase::Aux:
            // These are raw value bytes, not text, so they travel as hex in the order readMeta()
            // gives them: the bytes 0x2C 0x01 become "2c01".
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

ModuleBaseAppVRK::HostState hostStateOf(HostConnection::State state)
{
    switch (state) {
    case HostConnection::Connecting:
        return ModuleBaseAppVRK::HostConnecting;
    case HostConnection::Connected:
        return ModuleBaseAppVRK::HostConnected;
    case HostConnection::Disconnected:
        // Leaves the switch instead of using a default label, so a compiler can still warn when a
        // new connection state is not mapped.
        break;
    }
    return ModuleBaseAppVRK::HostDisconnected;
}

} // namespace

// The public constants repeat those of HostConnection; the build stops if either side is changed
// alone.
static_assert(ModuleBaseAppVRK::MaxUnsentToHost == HostConnection::MaxUnsent, "one limit");
static_assert(ModuleBaseAppVRK::FirstRetryDelay == HostConnection::FirstRetryDelay, "one delay");
static_assert(ModuleBaseAppVRK::MaxRetryDelay == HostConnection::MaxRetryDelay, "one delay");

ModuleBaseAppVRK::ModuleBaseAppVRK(const QString &moduleName, const QString &host,
                                   const QString &port, QObject *parent)
    : ModuleBaseVRK(moduleName, parent)
    , m_host(host)
    , m_port(port)
    , m_connection(new HostConnection(host, port))
{
    m_handler.reset(new HostRequestHandler(*this, *m_connection));

    HostConnection *connection = m_connection.get();
    HostRequestHandler *handler = m_handler.get();
    connect(connection, &HostConnection::stateChanged, this, [this](HostConnection::State state) {
        const HostState next = hostStateOf(state);
        if (next == m_hostState)
            return;
        // Must be taken before m_hostState is overwritten. Only leaving HostConnected counts as a
        // loss: a failed attempt, HostConnecting to HostDisconnected, emits hostStateChanged() but
        // not hostLost().
        const bool lost = m_hostState == HostConnected;
        m_hostState = next;
        Q_EMIT hostStateChanged();
        if (lost)
            Q_EMIT hostLost();
    });
    connect(connection, &HostConnection::connected, this, &ModuleBaseAppVRK::introduce);
    connect(connection, &HostConnection::lost, handler, &HostRequestHandler::forgetEvents);
    connect(connection, &HostConnection::bytesArrived, this, &ModuleBaseAppVRK::receiveData);
    // The callback holds a bare pointer to the handler, so the destructor unsets it before
    // deleting the handler.
    connection->setPacketHandler(
        [handler](const VRKPacket &packet) { handler->handlePacket(packet); });
    connect(connection, &HostConnection::emptyPacketReceived, handler,
            &HostRequestHandler::handleEmptyPacket);
    connect(connection, &HostConnection::oversizedPacketReceived, handler,
            &HostRequestHandler::handleOversizedPacket);
}

ModuleBaseAppVRK::~ModuleBaseAppVRK()
{
    // The base destroys the components after this part is gone: the handler
    // lets go of them first, then the connection closes.
    m_connection->setPacketHandler(nullptr);
    m_handler.reset();
    m_connection.reset();
}

void ModuleBaseAppVRK::setStatusText(const QString &text)
{
    setStatus(text, m_statusTone);
}

void ModuleBaseAppVRK::setStatusTone(StatusTone tone)
{
    setStatus(m_statusText, tone);
}

void ModuleBaseAppVRK::setStatus(const QString &text, StatusTone tone)
{
    // Text and tone share one signal, so changing both in one call notifies once, and repeating
    // the current pair notifies nobody.
    if (text == m_statusText && tone == m_statusTone)
        return;
    m_statusText = text;
    m_statusTone = tone;
    Q_EMIT statusTextChanged();
}

void ModuleBaseAppVRK::tryConnect()
{
    m_connection->open();
}

void ModuleBaseAppVRK::start()
{
    tryConnect();
}

bool ModuleBaseAppVRK::isActive()
{
    return m_hostState == HostConnected;
}

void ModuleBaseAppVRK::work()
{
    // Reached from the handler's zero-interval timer; a direct call sends the pending events at
    // once, and sendEvents() stops the timer itself.
    m_handler->sendEvents();
}

QString ModuleBaseAppVRK::getJsonConfig() const
{
    QJsonArray components;
    QSet<quint32> listed;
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
        // The class id goes in as a double, which holds each quint32 exactly; as an int, ids above
        // 2147483647 would turn negative.
        components.append(QJsonObject{
            {QStringLiteral("classId"), double(classId)},
            {QStringLiteral("name"), prototype->name()},
            {QStringLiteral("description"), prototype->descriptionObject.value()},
            {QStringLiteral("objects"), objects},
        });
    }
    // The Component packets that follow Hello: the module's own, then one per
    // live component.
    int live = 1;
    // Skips null entries just as the introduction does, so the count matches its packets: three
    // entries, one of them null, give 1 + 2 = 3.
    for (const ComponentBase *component : componentMap) {
        if (component)
            ++live;
    }
    const QJsonObject root{
        {QStringLiteral("module"), moduleName()},
        {QStringLiteral("protocol"), int(Version)},
        {QStringLiteral("instance"), m_instanceId.toString(QUuid::WithoutBraces)},
        {QStringLiteral("live"), live},
        {QStringLiteral("components"), components},
    };
    return QString::fromUtf8(QJsonDocument(root).toJson(QJsonDocument::Compact));
}

void ModuleBaseAppVRK::sendPacket(const VRKPacket &packet)
{
    m_connection->send(packet);
}

void ModuleBaseAppVRK::receiveData(const QByteArray &data)
{
    m_connection->receive(data);
}

void ModuleBaseAppVRK::introduce()
{
    m_handler->introduce();
}
