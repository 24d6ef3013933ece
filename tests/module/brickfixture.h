#pragma once

#include "Ev3Sound.h"
#include "beaconer.h"
#include "ev3.h"
#include "ev3discovery.h"
#include "ev3legomodule.h"
#include "fakebrick.h"

#include <QTest>
#include <QUdpSocket>

#include <memory>

namespace bricktest {

// A second brick: it beacons from an address of its own on loopback
// (127.0.0.2, ...). Its TCP connection lands on the FakeBrick, which listens
// on every address, so the serial in the unlock request tells which brick the
// module took.
struct Beaconer : support::Beaconer
{
    using support::Beaconer::Beaconer;

    // Sends the beacon and returns once the module's discovery has read it.
    bool sendAndWait(Ev3LegoModule &module) const
    {
        Ev3Discovery *discovery = module.link()->discovery();
        if (!discovery->isListening())
            return false;
        bool heard = false;
        const QMetaObject::Connection connection
            = QObject::connect(discovery, &Ev3Discovery::bricksHeard, [&heard] { heard = true; });
        send();
        const bool ok = QTest::qWaitFor([&heard] { return heard; }, 5000);
        QObject::disconnect(connection);
        return ok;
    }
};

// A module with one component (so that it searches), and its link: gone with
// the fixture, so that the next test finds the ports free.
struct ModuleUnderTest
{
    Ev3LegoModule *module = new Ev3LegoModule;
    Ev3 *link = module->link();

    ~ModuleUnderTest()
    {
        delete module; // and its link
    }
    void createComponent()
    {
        module->createComponent(ComponentBase::classIdFor(Ev3Sound::staticMetaObject));
    }
    QString text(const char *name) const
    {
        QByteArray bytes;
        module->readObject(0, QLatin1String(name), bytes);
        return QString::fromUtf8(bytes);
    }
    float number(const char *name) const
    {
        QByteArray bytes;
        module->readObject(0, QLatin1String(name), bytes);
        float value = -1;
        if (bytes.size() == int(sizeof value))
            memcpy(&value, bytes.constData(), sizeof value);
        return value;
    }
    bool writeBrick(const QString &brick)
    {
        return module->writeObject(0, QStringLiteral("brick"), brick.toUtf8());
    }
    bool waitForState(Ev3::ConnectionState state, int timeout = 5000)
    {
        return QTest::qWaitFor([this, state] { return link->connectionState() == state; }, timeout);
    }
};

inline QByteArray unlockRequestFor(const QByteArray &serial)
{
    return "GET /target?sn=" + serial + " VMTP1.0\nProtocol: EV3";
}

} // namespace bricktest
