#pragma once

#include "zutools_global.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

class ComponentBase;

// Bits of ObjectBase::flags.
enum ObjectFlag : quint8 {
    FlagInOut = 0x01,
    FlagReadable = 0x02,
    FlagWritable = 0x04,
    FlagSetting = 0x08,
};

// One named value of a component as the host sees it. The typed templates in
// zuobject.h add the value itself; this base keeps name, flags and the untyped
// meta values.
class ZUTOOLS_EXPORT ObjectBase
{
public:
    // A fixed underlying type: the host may send any 32-bit selector, and every
    // value outside Value..List must stay representable (and harmless).
    enum MetaValue : quint32 {
        Value = 0,
        Min = 1,
        Max = 2,
        Default = 3,
        Aux = 4,
        Text1 = 5,
        Text2 = 6,
        Text3 = 7,
        Text4 = 8,
        Number = 9,
        List = 10,
    };

    // Kind codes of valueKind. Only KindSigned and KindUnsigned adapt a value
    // of another length; every other kind refuses it.
    enum ValueKind : quint8 {
        KindNone = 0,
        KindBool = 1,
        KindSigned = 2,
        KindUnsigned = 3,
        KindFloat = 4,
        KindText = 5,
    };

    ObjectBase();
    virtual ~ObjectBase();

    virtual bool readMeta(QByteArray &out, MetaValue selector);
    virtual bool writeMeta(const QByteArray &in, MetaValue selector);
    virtual void requestEvent();
    virtual void receiveEvent();
    virtual void changeEvent();

    // Reports a new value to the host: counted here and announced by the
    // component the object is bound to.
    void setEvent();
    bool hasEvent() const { return m_eventPending; }
    void clearEvent() { m_eventPending = false; }
    // As setEvent(), and the host is told the value even when its bytes are
    // those it was told last: a first reading after the value was not yet
    // read, which the host must be able to tell from the value it had.
    void forceEvent();
    bool isEventForced() const { return m_eventForced; }
    void clearForcedEvent() { m_eventForced = false; }
    quint32 eventCount() const { return m_eventCount; }

    void setExtFlag(MetaValue selector);
    bool testExtFlag(MetaValue selector) const;

    bool isBound() const { return m_component != nullptr; }
    ComponentBase *component() const { return m_component; }

    quint8 flags = 0;
    quint8 valueKind = KindNone;
    quint16 valueSize = 0;
    QString name;
    bool changed = false;
    bool numberPositive = false;
    qint32 number = 0;
    QString text1;
    QString text2;
    QString text3;
    QString text4;
    QStringList list;

protected:
    // Text1..Text4, Number and List are the same for every kind of object;
    // the typed objects and StringObject hand those selectors to these.
    // readCommonMeta returns false (appending nothing) for any other selector.
    bool readCommonMeta(QByteArray &out, MetaValue selector) const;
    void writeCommonMeta(const QByteArray &in, MetaValue selector);
    // UTF-8 up to the first zero byte, or the whole array if it holds none.
    static QString decodeText(const QByteArray &in);

private:
    friend class ComponentBase;

    Q_DISABLE_COPY(ObjectBase)

    ComponentBase *m_component = nullptr;
    quint32 m_extFlags = 0; // one bit per selector Value..List
    quint32 m_eventCount = 0;
    bool m_eventPending = false;
    bool m_eventForced = false;
};
