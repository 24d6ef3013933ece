#pragma once

#include "stringobject.h"
#include "zuobject.h"
#include "zutools_global.h"

#include <QList>
#include <QObject>
#include <QString>

// A component the host creates from a module's catalogue. It publishes its
// objects with bindObject(); the framework drives it through the hooks below.
class ZUTOOLS_EXPORT ComponentBase : public QObject
{
    Q_OBJECT

public:
    explicit ComponentBase(QObject *parent = nullptr);
    ~ComponentBase() override;

    // The component's name as the host sees it (not the instance name, which
    // is nameObject).
    void setName(const QString &name);
    QString name() const { return m_name; }

    void bindObject(ObjectBase &object);
    // Names the object, ORs in its flag bits and binds it: the one way a
    // component publishes an object.
    void bindObject(ObjectBase &object, const QString &name, quint8 flags);
    const QList<ObjectBase *> &objects() const { return m_objects; }
    ObjectBase *object(const QString &name) const;

    // Identifies the component class; derived from the Qt class name, so it is
    // the same from run to run and distinct for every class with Q_OBJECT.
    quint32 classId() const;
    static quint32 classIdFor(const QMetaObject &metaObject);

    // Whether the component's values are current. A component whose device
    // cannot be reached (its link is down) says so, and a window draws its
    // values as stale; true unless the component says otherwise.
    bool isLive() const { return m_live; }
    void setLive(bool live);

    // Whether the component's outputs still wait for their first reading: a
    // component says so from its creation, or from a change of a setting that
    // decides what its outputs read, until the first reading comes. A window
    // draws such values as not yet read; false unless the component says so.
    bool isAwaitingReading() const { return m_awaitingReading; }
    void setAwaitingReading(bool awaiting);

    // What a person should know is wrong with the component, in a sentence
    // (its device is not the one it expects); empty while nothing is. A
    // window shows it with the component.
    QString warning() const { return m_warning; }
    void setWarning(const QString &text);

    virtual void onCreate();
    virtual void onDestroy();
    virtual void objectRequestEvent(QString name);
    virtual void objectReceiveEvent(QString name);
    virtual void objectChangeEvent(QString name);

    quint16 componentId = 0;
    StringObject nameObject;
    StringObject descriptionObject;
    zuObject<bool> flagObject;

Q_SIGNALS:
    void objectChanged(QString name);
    // An object of this component called setEvent().
    void objectEvent(QString name);
    void liveChanged();
    void awaitingReadingChanged();
    void warningChanged();

private:
    friend class ObjectBase;
    void attachObject(ObjectBase &object);
    void announceEvent(const ObjectBase &object);

    QString m_name;
    QList<ObjectBase *> m_objects;
    mutable quint32 m_classId = 0;
    bool m_live = true;
    bool m_awaitingReading = false;
    QString m_warning;
};
