#pragma once

#include "brickconnection.h"
#include "componentbase.h"
#include "ev3legocomponent.h"
#include "modulebasevrk.h"

#include <QSet>

// Components created the way the host creates them: declared in a module's
// catalogue, created by class id, values written as the host writes them (as
// bytes, through the module). By default each is handed the link on its
// creation notice, as the EV3 module does; with ByTest the test decides when,
// or whether, a component gets it.
class ComponentHost
{
public:
    enum Attach { OnCreation, ByTest };

    explicit ComponentHost(Ev3 *link, Attach attach = OnCreation)
        : module(QStringLiteral("test"))
        , m_link(link)
    {
        if (attach == OnCreation)
            QObject::connect(&module, &ModuleBaseVRK::componentCreated,
                             [this](quint16 id) { this->attach(module.component(id)); });
    }

    // A new component of class T (declared on first use), or null.
    template<typename T>
    T *create()
    {
        const quint32 classId = ComponentBase::classIdFor(T::staticMetaObject);
        if (!m_declared.contains(classId)) {
            module.declareComponent(new T);
            m_declared.insert(classId);
        }
        return static_cast<T *>(module.createComponent(classId));
    }

    // Hands the component the link, as the module does on the creation notice.
    void attach(ComponentBase *component)
    {
        auto *ev3Component = static_cast<Ev3LegoComponent *>(component);
        ev3Component->ev3 = m_link;
        ev3Component->attachLink();
    }

    bool write(ComponentBase *component, const QString &object, const QByteArray &bytes)
    {
        return module.writeObject(component->componentId, object, bytes);
    }
    bool writeFloat(ComponentBase *component, const QString &object, float value)
    {
        return write(component, object, floatBytes(value));
    }
    bool writeInt(ComponentBase *component, const QString &object, qint32 value)
    {
        return write(component, object, intBytes(value));
    }
    bool writeBool(ComponentBase *component, const QString &object, bool value)
    {
        return write(component, object, boolBytes(value));
    }
    QByteArray read(ComponentBase *component, const QString &object)
    {
        QByteArray bytes;
        return module.readObject(component->componentId, object, bytes) ? bytes : QByteArray();
    }
    bool destroy(ComponentBase *component)
    {
        return module.destroyComponent(component->componentId);
    }

    ModuleBaseVRK module;

private:
    Ev3 *m_link;
    QSet<quint32> m_declared;
};
