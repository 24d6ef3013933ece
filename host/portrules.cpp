/*
 * Works out which device ports a component holds from the current values of its objects. A table
 * of rules is picked once by module name; after that the two lookups only walk this table, one by
 * object name alone, the other by name, kind, size and value. A module name without a table yields
 * an empty rule set, so nothing decides a port and no claim is found.
 */
#include "portrules.h"

#include <QtEndian>

using namespace HostWire;

PortRules PortRules::forModule(const QString &module)
{
    PortRules rules;
    if (module == QLatin1String("Ev3LegoModule")) {
        // A sensor reads the input port its "port" names; a motor drives
        // every output port whose object is true.
        rules.m_rules = {
            {QStringLiteral("port"), How::NumberNamesPort, QStringLiteral("input port %1")},
            {QStringLiteral("portA"), How::TrueHoldsPort, QStringLiteral("output port A")},
            {QStringLiteral("portB"), How::TrueHoldsPort, QStringLiteral("output port B")},
            {QStringLiteral("portC"), How::TrueHoldsPort, QStringLiteral("output port C")},
            {QStringLiteral("portD"), How::TrueHoldsPort, QStringLiteral("output port D")},
        };
    }
    return rules;
}

// Goes by the name and not by the value: writing false to "portA" counts too, as it changes what
// the component holds.
bool PortRules::decides(const QString &object) const
{
    for (const Rule &rule : m_rules) {
        if (rule.object == object)
            return true;
    }
    return false;
}

QVector<PortRules::Claim> PortRules::claims(const QVector<ObjectState> &objects) const
{
    QVector<Claim> found;
    for (const Rule &rule : m_rules) {
        for (const ObjectState &o : objects) {
            if (o.name != rule.object)
                continue;
            // Only values of the kind the rule reads: bytes of another size
            // say nothing about the port.
            if (rule.how == How::NumberNamesPort && (o.kind == KindInt || o.kind == KindUInt)
                && o.value.size() == 4)
                found.append(
                    {rule.port.arg(o.kind == KindInt
                                       ? qint64(qFromLittleEndian<qint32>(o.value.constData()))
                                       : qint64(qFromLittleEndian<quint32>(o.value.constData()))),
                     o.name});
            else if (rule.how == How::TrueHoldsPort && o.kind == KindBool && o.value.size() == 1
                     && o.value.at(0) == 1)
                found.append({rule.port, o.name});
        }
    }
    return found;
}
