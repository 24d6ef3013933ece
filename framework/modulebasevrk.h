#pragma once

#include "componentbase.h"
#include "objectbase.h"
#include "zutools_global.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>

#include <functional>

class QWidget;

// The module side of the host framework: the component catalogue, the created
// components and the in-process API through which a host drives them.
class ZUTOOLS_EXPORT ModuleBaseVRK : public QObject
{
    Q_OBJECT

public:
    using Factory = std::function<ComponentBase *(const QString &name)>;

    explicit ModuleBaseVRK(const QString &moduleName, QObject *parent = nullptr);
    ~ModuleBaseVRK() override;

    QString moduleName() const { return m_moduleName; }

    template<typename T>
    void declareComponent(T *prototype)
    {
        const quint32 id = prototype->classId();
        prototypeIds.append(id);
        prototypes.insert(id, prototype);
        m_declaredPrototypes.append(prototype);
        factories.insert(id, [](const QString &name) -> ComponentBase * {
            T *component = new T();
            if (!name.isEmpty()) {
                *component->nameObject.valuePointer = name;
                component->nameObject.setEvent();
            }
            return component;
        });
    }

    // In-process host API. Each call returns false (or null) for an unknown
    // class, component or object instead of failing silently.
    ComponentBase *createComponent(quint32 classId, const QString &name = QString());
    bool destroyComponent(quint16 id);
    // A created component, or for id 0 the module's own objects.
    ComponentBase *component(quint16 id) const;

    // The module's own objects (which brick, its state, ...), addressed by the
    // host as component 0 and introduced before the created components. A
    // module binds them in its constructor; they are not in componentMap.
    ComponentBase *moduleComponent() { return &m_moduleComponent; }
    const ComponentBase *moduleComponent() const { return &m_moduleComponent; }

    // A widget of the module's own for the module window (placed above the
    // components), or null for none. The window owns what it gets.
    virtual QWidget *createModuleWidget(QWidget *parent);
    // A bound object of a created component, or one of its built-in objects
    // under its host name ("name", "description", "flag"); null if none.
    ObjectBase *findObject(quint16 id, const QString &objectName) const;
    static ObjectBase *findObject(ComponentBase *component, const QString &objectName);
    // The built-in objects, then the bound ones, in the order the host sees them.
    static QList<ObjectBase *> hostObjects(ComponentBase *component);
    bool writeObject(quint16 id, const QString &objectName, const QByteArray &bytes,
                     ObjectBase::MetaValue selector = ObjectBase::Value);
    bool readObject(quint16 id, const QString &objectName, QByteArray &out,
                    ObjectBase::MetaValue selector = ObjectBase::Value);

    QMap<quint16, ComponentBase *> componentMap;
    QList<quint32> prototypeIds;
    QHash<quint32, ComponentBase *> prototypes;
    QHash<quint32, Factory> factories;

Q_SIGNALS:
    void componentCreated(quint16 id);
    void componentDestroyed(quint16 id);

protected:
    // findObject() for a name given as UTF-8 bytes: compared in place when
    // they are ASCII, as every object name is.
    static ObjectBase *findObjectUtf8(ComponentBase *component, const char *name, int size);
    // writeObject() once the component and its object are found.
    static void storeAndNotify(ComponentBase *component, ObjectBase *object,
                               const QString &objectName, const QByteArray &bytes,
                               ObjectBase::MetaValue selector);

private:
    quint16 nextComponentId();

    QString m_moduleName;
    ComponentBase m_moduleComponent;
    quint16 m_lastId = 0;
    // Every prototype ever declared, also those a repeated class id pushed out
    // of the prototypes hash, so the destructor releases each one once.
    QList<QPointer<ComponentBase>> m_declaredPrototypes;
};
