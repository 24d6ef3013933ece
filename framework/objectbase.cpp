/*
 * Holds what named values of every type share: event bookkeeping, one marker bit per selector, and
 * the byte form of the texts, the number and the list. The base readMeta() and writeMeta() refuse
 * every selector; typed objects override them and pass the shared selectors to readCommonMeta()
 * and writeCommonMeta(). An event goes from setEvent() to the bound component, and its flags stay
 * up until they are cleared.
 */
#include "objectbase.h"

#include "componentbase.h"

#include <QtEndian>

ObjectBase::ObjectBase() = default;

ObjectBase::~ObjectBase() = default;

bool ObjectBase::readMeta(QByteArray &out, MetaValue selector)
{
    Q_UNUSED(out)
    Q_UNUSED(selector)
    return false;
}

bool ObjectBase::writeMeta(const QByteArray &in, MetaValue selector)
{
    Q_UNUSED(in)
    Q_UNUSED(selector)
    return false;
}

void ObjectBase::requestEvent() { }

void ObjectBase::receiveEvent() { }

void ObjectBase::changeEvent() { }

void ObjectBase::setEvent()
{
    // Flag and count are updated before the announcement, so the component sees them current. An
    // unbound object keeps both without announcing.
    m_eventPending = true;
    ++m_eventCount;
    if (m_component)
        m_component->announceEvent(*this);
}

void ObjectBase::forceEvent()
{
    // Raised before setEvent(), which may announce the event before it returns.
    m_eventForced = true;
    setEvent();
}

void ObjectBase::setExtFlag(MetaValue selector)
{
    // The host may send any 32-bit selector; only the known ones have a marker.
    if (selector <= List)
        m_extFlags |= 1u << selector;
}

bool ObjectBase::testExtFlag(MetaValue selector) const
{
    // The range test comes first because shifting by 32 or more is undefined. List, selector 10,
    // is bit 0x400.
    return selector <= List && (m_extFlags & (1u << selector)) != 0;
}

bool ObjectBase::readCommonMeta(QByteArray &out, MetaValue selector) const
{
    switch (selector) {
    case Text1:
        out.append(text1.toUtf8());
        return true;
    case Text2:
        out.append(text2.toUtf8());
        return true;
    case Text3:
        out.append(text3.toUtf8());
        return true;
    case Text4:
        out.append(text4.toUtf8());
        return true;
    case Number: {
        char bytes[sizeof(qint32)];
        // Fixed byte order whatever the machine: 258 becomes 02 01 00 00.
        qToLittleEndian<qint32>(number, bytes);
        out.append(bytes, sizeof(bytes));
        return true;
    }
    case List:
        out.append(list.join(QLatin1Char(',')).toUtf8());
        return true;
    default:
        return false;
    }
}

void ObjectBase::writeCommonMeta(const QByteArray &in, MetaValue selector)
{
    switch (selector) {
    case Text1:
        text1 = decodeText(in);
        break;
    case Text2:
        text2 = decodeText(in);
        break;
    case Text3:
        text3 = decodeText(in);
        break;
    case Text4:
        text4 = decodeText(in);
        break;
    case Number:
        // A short number has no defined value: keep the old one.
        if (in.size() >= int(sizeof(qint32))) {
            // Only the first four bytes count; longer input is accepted.
            number = qFromLittleEndian<qint32>(in.constData());
            numberPositive = number > 0;
        }
        break;
    case List:
        // Empty parts are kept: "a,,b" gives three items, and empty input gives one empty item.
        list = decodeText(in).split(QLatin1Char(','));
        break;
    default:
        break;
    }
}

QString ObjectBase::decodeText(const QByteArray &in)
{
    const int end = in.indexOf('\0');
    return QString::fromUtf8(in.constData(), end < 0 ? in.size() : end);
}
