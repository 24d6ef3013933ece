/*
 * Keeps the list of objects a component publishes, derives its class id and turns changes of its
 * state into signals. Binding attaches an object to the component, then appends it to the list
 * that object() searches; the constructor stops at attaching for the built-in three. The hooks do
 * nothing by default, except that objectChangeEvent() emits objectChanged().
 */
#include "componentbase.h"

#include <QCryptographicHash>
#include <QMetaObject>
#include <QtEndian>

ComponentBase::ComponentBase(QObject *parent)
    : QObject(parent)
{
    // The built-in objects belong to the component and are always there for
    // the host, but they are not among the bound objects.
    nameObject.name = QStringLiteral("name");
    descriptionObject.name = QStringLiteral("description");
    flagObject.name = QStringLiteral("flag");
    for (ObjectBase *object :
         {static_cast<ObjectBase *>(&nameObject), static_cast<ObjectBase *>(&descriptionObject),
          static_cast<ObjectBase *>(&flagObject)}) {
        object->flags = FlagReadable | FlagWritable;
        attachObject(*object);
    }
}

ComponentBase::~ComponentBase() = default;

void ComponentBase::setName(const QString &name)
{
    m_name = name;
}

void ComponentBase::bindObject(ObjectBase &object)
{
    attachObject(object);
    // The list holds a bare pointer and takes no ownership, and a second bind of the same object
    // adds a second entry.
    m_objects.append(&object);
}

void ComponentBase::bindObject(ObjectBase &object, const QString &name, quint8 flags)
{
    object.name = name;
    object.flags |= flags;
    bindObject(object);
}

// The first match in binding order wins; an unknown name, or that of a built-in object, gives
// null.
ObjectBase *ComponentBase::object(const QString &name) const
{
    for (ObjectBase *object : m_objects) {
        if (object->name == name)
            return object;
    }
    return nullptr;
}

quint32 ComponentBase::classId() const
{
    // Computed on first use: during construction metaObject() is still the
    // base class's.
    if (m_classId == 0)
        m_classId = classIdFor(*metaObject());
    return m_classId;
}

quint32 ComponentBase::classIdFor(const QMetaObject &metaObject)
{
    const QByteArray digest
        = QCryptographicHash::hash(QByteArray(metaObject.className()), QCryptographicHash::Sha1);
    // The first four digest bytes, read big-endian on any machine: 12 34 56 78 gives 0x12345678.
    // Never returning 0 also lets classId() use 0 for "not computed yet".
    const quint32 id = qFromBigEndian<quint32>(digest.constData());
    // 0 means "no class".
    return id == 0 ? 1 : id;
}

void ComponentBase::onCreate() { }

void ComponentBase::onDestroy() { }

void ComponentBase::objectRequestEvent(QString name)
{
    Q_UNUSED(name)
}

void ComponentBase::objectReceiveEvent(QString name)
{
    Q_UNUSED(name)
}

void ComponentBase::objectChangeEvent(QString name)
{
    // An override that does not call this one keeps objectChanged() from being emitted here.
    Q_EMIT objectChanged(name);
}

void ComponentBase::attachObject(ObjectBase &object)
{
    object.m_component = this;
    // The host reads every object of a component through Value.
    object.setExtFlag(ObjectBase::Value);
}

void ComponentBase::announceEvent(const ObjectBase &object)
{
    Q_EMIT objectEvent(object.name);
}

void ComponentBase::setLive(bool live)
{
    if (live == m_live)
        return;
    // Stored before the signal, so that a slot calling isLive() reads the new value.
    m_live = live;
    Q_EMIT liveChanged();
}

void ComponentBase::setAwaitingReading(bool awaiting)
{
    if (awaiting == m_awaitingReading)
        return;
    m_awaitingReading = awaiting;
    Q_EMIT awaitingReadingChanged();
}

void ComponentBase::setWarning(const QString &text)
{
    if (text == m_warning)
        return;
    m_warning = text;
    Q_EMIT warningChanged();
}
