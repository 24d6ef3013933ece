/*
 * Keeps the host's picture of one module up to date from its packets and answers questions about
 * it. introduce() clears the live components and counts how many are to follow; takeComponent()
 * fills them in and reports when the last has come. After that, events, reads and acknowledged
 * writes change the same stored object values, found through liveObject(). Lookups and error
 * messages combine these components with the catalogue and the aliases. Aliases and the ids noted
 * as created by this host outlast both a detach and a new introduction.
 */
#include "modulemirror.h"

#include "moduleconnection.h"
#include "suggest.h"

using namespace HostWire;

namespace {

// Guards the stored values: takeWritten() does not take over bytes whose length is wrong for the
// kind. Text may have any length, also none, and an unknown kind fits nothing.
bool fitsKind(quint8 kind, const QByteArray &bytes)
{
    switch (kind) {
    case KindBool:
        return bytes.size() == 1;
    case KindInt:
    case KindUInt:
    case KindFloat:
        return bytes.size() == 4;
    case KindText:
        return true;
    }
    return false;
}

} // namespace

ModuleMirror::ModuleMirror(const QString &name)
    : m_name(name)
{ }

bool ModuleMirror::isConnected() const
{
    return m_connection && m_connection->isOpen();
}

bool ModuleMirror::isReady() const
{
    return isConnected() && m_ready;
}

void ModuleMirror::attach(ModuleConnection *connection)
{
    // Only the introduction state is reset. Components and aliases stay until the next
    // introduce(), so names still resolve meanwhile.
    m_connection = connection;
    m_hello = false;
    m_ready = false;
}

void ModuleMirror::detach()
{
    m_connection = nullptr;
    m_hello = false;
    m_ready = false;
}

bool ModuleMirror::introduce(const Catalogue &catalogue, quint16 version, const QString &instance)
{
    m_catalogue = catalogue;
    m_portRules = PortRules::forModule(catalogue.module());
    m_version = version;
    m_instance = instance;
    m_hello = true;
    m_ready = false;
    // The introduction lists every live component anew.
    m_components.clear();
    m_untakenEvents.clear();
    // With 3 live components m_ready stays false until the third takeComponent(); with 0 nothing
    // is to follow and the introduction is complete at once.
    m_introductionLeft = catalogue.live();
    m_ready = m_introductionLeft == 0;
    return m_ready;
}

bool ModuleMirror::takeComponent(const ComponentPacket &component)
{
    m_components.insert(component.componentId, component);
    dropUntakenEvents(component.componentId);
    // The order of the tests matters: the count goes down only while an introduction is running.
    // With 2 left, the first component makes it 1 and returns false, the second makes it 0 and
    // completes the introduction. Later components just replace or add their entry.
    if (!m_hello || m_ready || --m_introductionLeft > 0)
        return false;
    m_ready = true;
    return true;
}

const ObjectState *ModuleMirror::takeEvent(const EventPacket &event)
{
    ObjectState *object = liveObject(event.componentId, event.object);
    if (object) {
        object->value = event.value;
        // A newer event replaces the older one under the same key, so a late wait sees only the
        // latest.
        m_untakenEvents.insert(qMakePair(event.componentId, event.object), event.value);
    }
    return object;
}

bool ModuleMirror::untakenEvent(quint16 id, const QString &object, QByteArray *value) const
{
    const auto it = m_untakenEvents.constFind(qMakePair(id, object));
    const ObjectState *state = liveObject(id, object);
    // A write or a read since then told a newer value.
    if (it == m_untakenEvents.constEnd() || !state || state->value != it.value())
        return false;
    *value = it.value();
    return true;
}

void ModuleMirror::markEventTaken(quint16 id, const QString &object)
{
    m_untakenEvents.remove(qMakePair(id, object));
}

void ModuleMirror::dropUntakenEvents(quint16 id)
{
    for (auto it = m_untakenEvents.begin(); it != m_untakenEvents.end();) {
        if (it.key().first == id)
            it = m_untakenEvents.erase(it);
        else
            ++it;
    }
}

// The tag sits in a different struct for each type; it is copied to answer->tag so that it can be
// read without looking at the type. After a failure the answer may be partly filled and must not
// be used.
bool ModuleMirror::decodeAnswer(const Packet &packet, Answer *answer, QString *error)
{
    answer->type = packet.type;
    switch (packet.type) {
    case Ok: {
        OkPacket ok;
        if (!decodeOk(packet.payload, &ok, error))
            return false;
        answer->tag = ok.tag;
        return true;
    }
    case Created:
        if (!decodeCreated(packet.payload, &answer->created, error))
            return false;
        answer->tag = answer->created.tag;
        return true;
    case Value:
        if (!decodeValue(packet.payload, &answer->value, error))
            return false;
        answer->tag = answer->value.tag;
        return true;
    case Error:
        if (!decodeError(packet.payload, &answer->error, error))
            return false;
        answer->tag = answer->error.tag;
        return true;
    }
    *error = QStringLiteral("not an answer");
    return false;
}

void ModuleMirror::takeCreated(quint16 id, const QString &alias)
{
    // The id is noted even while no Component packet has told of it; createdLive() leaves it out
    // until one does.
    noteCreated(id);
    if (!alias.isEmpty())
        setAlias(alias, id);
}

bool ModuleMirror::takeWritten(quint16 id, const QString &name, const QByteArray &bytes)
{
    ObjectState *object = liveObject(id, name);
    if (!object || !fitsKind(object->kind, bytes))
        return false;
    // Only a write that moves the component to another port makes its
    // earlier readings those of something else; a new poll period does not.
    const bool moved = object->value != bytes && m_portRules.decides(name);
    // The comparison above needed the old bytes, so they are overwritten only now. For an object
    // that decides the port, writing B over A drops the untaken events, while writing A again
    // keeps them.
    object->value = bytes;
    if (moved)
        settingWritten(id);
    return true;
}

void ModuleMirror::takeRead(const ValuePacket &value)
{
    // An answer for another selector carries something other than the current value and must not
    // overwrite it.
    if (value.selector != SelectValue)
        return;
    if (ObjectState *object = liveObject(value.componentId, value.object))
        object->value = value.bytes;
}

void ModuleMirror::forget(quint16 id)
{
    m_components.remove(id);
    // If the module gives the id out again, the new component must not pass for one this host
    // created.
    m_createdHere.remove(id);
    dropUntakenEvents(id);
    for (auto it = m_aliases.begin(); it != m_aliases.end();) {
        if (it.value() == id)
            it = m_aliases.erase(it);
        else
            ++it;
    }
}

QStringList ModuleMirror::staleAliases() const
{
    QStringList stale;
    for (auto it = m_aliases.constBegin(); it != m_aliases.constEnd(); ++it) {
        if (!m_components.contains(it.value()))
            stale << QStringLiteral("%1 (#%2)").arg(it.key()).arg(it.value());
    }
    return stale;
}

int ModuleMirror::createdCount() const
{
    int count = 0;
    for (const ComponentPacket &c : m_components) {
        if (c.componentId != ModuleComponentId)
            ++count;
    }
    return count;
}

QList<quint16> ModuleMirror::createdLive() const
{
    QList<quint16> ids;
    // Walking the components rather than the set gives the ids in ascending order, and leaves out
    // ids that were noted but are not live.
    for (auto it = m_components.cbegin(); it != m_components.cend(); ++it) {
        if (m_createdHere.contains(it.key()))
            ids << it.key();
    }
    return ids;
}

// Tries alias, "module", number and instance name in that order, and the first that fits wins: an
// alias "3" hides component 3, and an instance name "3" is never reached.
bool ModuleMirror::resolveComponent(const QString &ref, quint16 *id, QString *error) const
{
    const auto alias = m_aliases.constFind(ref);
    if (alias != m_aliases.constEnd()) {
        *id = alias.value();
        return true;
    }
    if (ref == QLatin1String("module")) {
        *id = ModuleComponentId;
        return true;
    }
    bool numeric = false;
    // "#3" and "3" both give 3. A number too large, such as 70000, is refused here rather than cut
    // down to 16 bits, which would name component 4464.
    const uint number = (ref.startsWith(QLatin1Char('#')) ? ref.mid(1) : ref).toUInt(&numeric);
    if (numeric) {
        if (number > 0xFFFF) {
            *error = QStringLiteral("component ids run from 0 to 65535, not %1").arg(number);
            return false;
        }
        *id = quint16(number);
        return true;
    }
    const QByteArray name = ref.toUtf8();
    // Instance names need not be unique, so every match is collected: one is the answer, two or
    // more are an error that lists the ids.
    QList<quint16> found;
    for (auto it = m_components.constBegin(); it != m_components.constEnd(); ++it) {
        for (const ObjectState &o : it.value().objects) {
            if (o.name == QLatin1String("name") && o.value == name)
                found << it.key();
        }
    }
    if (found.size() == 1) {
        *id = found.constFirst();
        return true;
    }
    if (found.size() > 1) {
        QStringList ids;
        for (quint16 f : qAsConst(found))
            ids << QString::number(f);
        *error = QStringLiteral("'%1' is the instance name of components %2; use an id")
                     .arg(ref, ids.join(QStringLiteral(", ")));
        return false;
    }
    *error = QStringLiteral("no component '%1': not an alias, a component id or the instance "
                            "name of a live component")
                 .arg(ref);
    QStringList names = m_aliases.keys();
    for (const ComponentPacket &c : m_components) {
        for (const ObjectState &o : c.objects) {
            if (o.name == QLatin1String("name") && !o.value.isEmpty())
                names << QString::fromUtf8(o.value);
        }
    }
    const QString hint = Suggest::didYouMean(Suggest::closest(ref, names));
    if (!hint.isEmpty())
        *error += QStringLiteral("; ") + hint;
    return false;
}

QString ModuleMirror::noClass(const QString &name) const
{
    const QStringList names = m_catalogue.classNames();
    const QString hint = Suggest::didYouMean(Suggest::closest(name, names));
    if (!hint.isEmpty())
        return QStringLiteral("no class '%1'; %2").arg(name, hint);
    if (names.isEmpty())
        return QStringLiteral("no class '%1': the catalogue of %2 is empty")
            .arg(name, m_catalogue.module());
    return QStringLiteral("no class '%1'; the classes are %2").arg(name, Suggest::joinAnd(names));
}

bool ModuleMirror::knownObject(quint16 id, const QString &object, const QString &label,
                               QString *error) const
{
    // Only a live component's objects are known; a request to another id
    // still goes out, to see the module's answer.
    const auto c = m_components.constFind(id);
    if (c == m_components.constEnd())
        return true;
    QStringList names;
    for (const ObjectState &o : c.value().objects)
        names << o.name;
    // The catalogue's objects count too, so an object that the Component packet did not list is
    // still accepted when the class has it.
    const CatalogueClass *cls = classOf(id);
    if (cls) {
        for (const QString &name : cls->objectNames()) {
            if (!names.contains(name))
                names << name;
        }
    }
    if (names.contains(object))
        return true;
    QString what;
    if (cls)
        what = cls->name;
    else if (id == ModuleComponentId && c.value().classId == 0)
        what = QStringLiteral("the module's own objects");
    else
        what = QStringLiteral("class %1").arg(c.value().classId);
    *error = QStringLiteral("no object '%1' in component %2 (%3)").arg(object, label, what);
    const QString hint = Suggest::didYouMean(Suggest::closest(object, names));
    if (!hint.isEmpty())
        *error += QStringLiteral("; ") + hint;
    return false;
}

bool ModuleMirror::objectKind(quint16 id, const QString &object, quint8 *kind) const
{
    const auto c = m_components.constFind(id);
    if (c == m_components.constEnd())
        return false;
    // The kind the live component reported goes before the one in its class.
    for (const ObjectState &o : c.value().objects) {
        if (o.name == object) {
            *kind = o.kind;
            return true;
        }
    }
    if (const CatalogueClass *cls = classOf(id)) {
        if (const CatalogueObject *o = cls->object(object)) {
            *kind = o->kind;
            return true;
        }
    }
    return false;
}

QString ModuleMirror::aliasOf(quint16 id) const
{
    // With several aliases for one id the first in key order is given.
    for (auto it = m_aliases.constBegin(); it != m_aliases.constEnd(); ++it) {
        if (it.value() == id)
            return it.key();
    }
    return QString();
}

const CatalogueClass *ModuleMirror::classOf(quint16 id) const
{
    const auto c = m_components.constFind(id);
    if (c == m_components.constEnd())
        return nullptr;
    return m_catalogue.findClass(c.value().classId);
}

ObjectState *ModuleMirror::liveObject(quint16 id, const QString &object)
{
    auto c = m_components.find(id);
    if (c == m_components.end())
        return nullptr;
    // The pointer leads into m_components, so it is good only until that component is replaced,
    // forgotten or cleared by a new introduction.
    for (ObjectState &o : c.value().objects) {
        if (o.name == object)
            return &o;
    }
    return nullptr;
}

const ObjectState *ModuleMirror::liveObject(quint16 id, const QString &object) const
{
    return const_cast<ModuleMirror *>(this)->liveObject(id, object);
}

QList<ModuleMirror::SharedPort> ModuleMirror::sharedPorts(quint16 id, const QString &object) const
{
    QList<SharedPort> shared;
    // An empty object asks for all claims of the component; an object that decides no port can
    // share none.
    if (m_portRules.isEmpty() || (!object.isEmpty() && !m_portRules.decides(object)))
        return shared;
    const auto self = m_components.constFind(id);
    if (self == m_components.constEnd())
        return shared;
    for (const PortRules::Claim &claim : m_portRules.claims(self.value().objects)) {
        if (!object.isEmpty() && claim.object != object)
            continue;
        QList<quint16> holders;
        for (auto it = m_components.constBegin(); it != m_components.constEnd(); ++it) {
            for (const PortRules::Claim &other : m_portRules.claims(it.value().objects)) {
                if (other.port == claim.port) {
                    holders << it.key();
                    // A component that claims the port twice still counts once.
                    break;
                }
            }
        }
        // The component itself is among the holders, so two means one other. If components 2 and 5
        // both claim port A, asking for 2 gives A with holders 2 and 5.
        if (holders.size() >= 2)
            shared.append({claim.port, holders});
    }
    return shared;
}
