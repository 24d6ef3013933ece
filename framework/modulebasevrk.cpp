/*
 * Creates, finds and destroys a module's components, and reads and writes their objects for a
 * host. A component is addressed by id and an object by name: component() turns the id into a
 * pointer, findObject() then picks the object, and writeObject() and readObject() build on both.
 * declareComponent() must have filled the factories before createComponent() can make anything of
 * a class. componentMap holds the created components and the destructor deletes what is left in
 * it.
 */
#include "modulebasevrk.h"

#include <QDebug>
#include <QSet>

ModuleBaseVRK::ModuleBaseVRK(const QString &moduleName, QObject *parent)
    : QObject(parent)
    , m_moduleName(moduleName)
{
    m_moduleComponent.setName(moduleName);
    // The host knows the module's own objects by the module's name.
    *m_moduleComponent.nameObject.valuePointer = moduleName;
}

ComponentBase *ModuleBaseVRK::component(quint16 id) const
{
    // The cast is needed because this const method hands out a component that callers may write
    // to. For any other id without a component, value() gives null and adds nothing to the map.
    if (id == 0)
        return const_cast<ComponentBase *>(&m_moduleComponent);
    return componentMap.value(id);
}

QWidget *ModuleBaseVRK::createModuleWidget(QWidget *parent)
{
    Q_UNUSED(parent);
    return nullptr;
}

ModuleBaseVRK::~ModuleBaseVRK()
{
    // Created components go first, in id order, each told before it goes.
    while (!componentMap.isEmpty()) {
        // Taken out of the map before onDestroy(), so a lookup by this id no longer finds it. The
        // first key is read afresh each round, so no iterator has to survive the call.
        // componentDestroyed() is not emitted on this path.
        ComponentBase *component = componentMap.take(componentMap.firstKey());
        if (component) {
            component->onDestroy();
            delete component;
        }
    }

    // A class declared twice left its first prototype only in this list.
    QSet<ComponentBase *> deleted;
    for (const QPointer<ComponentBase> &prototype : qAsConst(m_declaredPrototypes)) {
        // Null when the prototype was already deleted elsewhere; it is then skipped.
        ComponentBase *object = prototype.data();
        if (object && !deleted.contains(object)) {
            deleted.insert(object);
            delete object;
        }
    }
    m_declaredPrototypes.clear();
    prototypes.clear();
}

ComponentBase *ModuleBaseVRK::createComponent(quint32 classId, const QString &name)
{
    const auto factory = factories.constFind(classId);
    // The second test catches an empty std::function, which would throw when called.
    if (factory == factories.constEnd() || !*factory) {
        qWarning() << "createComponent: unknown class id" << classId;
        return nullptr;
    }

    ComponentBase *component = (*factory)(name);
    if (!component)
        return nullptr;

    // Drawn only after the factory has succeeded, so a failed creation uses up no id.
    const quint16 id = nextComponentId();
    if (id == 0) {
        qWarning() << "createComponent: no free component id";
        delete component;
        return nullptr;
    }

    // The id and the map entry come before the signal, so a directly connected slot can already
    // look the component up. onCreate() runs after those slots.
    component->componentId = id;
    componentMap.insert(id, component);
    Q_EMIT componentCreated(id);
    component->onCreate();
    return component;
}

bool ModuleBaseVRK::destroyComponent(quint16 id)
{
    const auto it = componentMap.find(id);
    if (it == componentMap.end())
        return false;
    ComponentBase *component = it.value();
    // Out of the map first, deleted last: during onDestroy() and directly connected slots the
    // object still exists, but component(id) gives null.
    componentMap.erase(it);
    if (component)
        component->onDestroy();
    Q_EMIT componentDestroyed(id);
    delete component;
    return true;
}

ObjectBase *ModuleBaseVRK::findObject(quint16 id, const QString &objectName) const
{
    ComponentBase *component = this->component(id);
    return component ? findObject(component, objectName) : nullptr;
}

namespace {

// Bound objects first; the built-in ones under their host names. Name is a
// QString or a QLatin1String that holds only ASCII.
template<typename Name>
ObjectBase *lookUp(ComponentBase *component, const Name &objectName)
{
    for (ObjectBase *object : component->objects()) {
        if (object->name == objectName)
            return object;
    }
    // Reached only when no bound object matches, so a bound object called "name" hides the
    // built-in one here, while hostObjects() lists both.
    for (ObjectBase *object : {static_cast<ObjectBase *>(&component->nameObject),
                               static_cast<ObjectBase *>(&component->descriptionObject),
                               static_cast<ObjectBase *>(&component->flagObject)}) {
        if (object->name == objectName)
            return object;
    }
    return nullptr;
}

} // namespace

ObjectBase *ModuleBaseVRK::findObject(ComponentBase *component, const QString &objectName)
{
    return lookUp(component, objectName);
}

ObjectBase *ModuleBaseVRK::findObjectUtf8(ComponentBase *component, const char *name, int size)
{
    for (int i = 0; i < size; ++i) {
        // The cast matters where char is signed: byte 0xC3 would read as -61 and pass for ASCII.
        // One such byte sends the whole name through UTF-8 decoding.
        if (uchar(name[i]) >= 0x80)
            return lookUp(component, QString::fromUtf8(name, size));
    }
    // ASCII reads the same as Latin-1: no QString needed to compare.
    return lookUp(component, QLatin1String(name, size));
}

QList<ObjectBase *> ModuleBaseVRK::hostObjects(ComponentBase *component)
{
    QList<ObjectBase *> objects{&component->nameObject, &component->descriptionObject,
                                &component->flagObject};
    objects.append(component->objects());
    return objects;
}

bool ModuleBaseVRK::writeObject(quint16 id, const QString &objectName, const QByteArray &bytes,
                                ObjectBase::MetaValue selector)
{
    ComponentBase *component = this->component(id);
    ObjectBase *object = component ? findObject(component, objectName) : nullptr;
    if (!object)
        return false;
    // The result says that the object was found, not that it accepted the bytes.
    storeAndNotify(component, object, objectName, bytes, selector);
    return true;
}

void ModuleBaseVRK::storeAndNotify(ComponentBase *component, ObjectBase *object,
                                   const QString &objectName, const QByteArray &bytes,
                                   ObjectBase::MetaValue selector)
{
    // Lowered first, so that a flag left over from an earlier change is not taken for the effect
    // of this write.
    object->changed = false;
    object->writeMeta(bytes, selector);
    // Only a stored value that differs from the old one reaches the component.
    if (selector == ObjectBase::Value && object->changed) {
        object->changed = false;
        component->objectChangeEvent(objectName);
    }
}

bool ModuleBaseVRK::readObject(quint16 id, const QString &objectName, QByteArray &out,
                               ObjectBase::MetaValue selector)
{
    ComponentBase *component = this->component(id);
    ObjectBase *object = component ? findObject(component, objectName) : nullptr;
    // False also when the object exists but refuses the selector.
    return object && object->readMeta(out, selector);
}

quint16 ModuleBaseVRK::nextComponentId()
{
    // Ids run through 1..65535 and wrap; 0 is never given.
    quint16 candidate = m_lastId;
    // The search starts after the last id given, so a freed id is not reused at once: with 1 to 3
    // given and 2 destroyed, the next is 4. 65535 tries test each id once; if all are taken, the
    // result is 0 and m_lastId stays.
    for (int tried = 0; tried < 65535; ++tried) {
        candidate = candidate == 65535 ? 1 : quint16(candidate + 1);
        if (!componentMap.contains(candidate)) {
            m_lastId = candidate;
            return candidate;
        }
    }
    return 0;
}
