#pragma once

#include "hostwire.h"

#include <QString>
#include <QVector>

// Which device ports a component holds, read from its objects. Two
// components on one port fight over the hardware, which the module allows;
// the host warns. Each module that drives hardware has its own rules, found
// by the module name of its Hello packet; a module without rules gets no
// warnings.
class PortRules
{
public:
    struct Claim
    {
        QString port; // "input port 2", "output port A"
        QString object; // the object that says so
    };

    static PortRules forModule(const QString &module);

    bool isEmpty() const { return m_rules.isEmpty(); }
    // Whether a write of this object can move the component to another port.
    bool decides(const QString &object) const;
    // The ports the objects hold, by their current values.
    QVector<Claim> claims(const QVector<HostWire::ObjectState> &objects) const;

private:
    enum class How {
        NumberNamesPort, // an int object's value is the port number
        TrueHoldsPort, // a bool object holds its one port while true
    };
    struct Rule
    {
        QString object;
        How how;
        QString port; // with %1 for the number
    };

    QVector<Rule> m_rules;
};
