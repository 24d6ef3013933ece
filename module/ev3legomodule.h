#pragma once

#include "modulebaseappvrk.h"
#include "modulebaselibvrk.h"

class Ev3;

// The EV3 module the host drives: it owns the one brick link, offers the EV3
// component classes, hands the link to every EV3 component the host creates,
// routes the brick's replies by component id and searches again whenever the
// link falls idle.
//
// The module interface is a private base on purpose: moc answers the name of
// every further public base in qt_metacast, so a public one would make the
// module answer "ModuleBaseLibVRK" as well. A host reaches the interface only
// by its id, through qobject_cast; every other name goes to the base.
class Ev3LegoModule : public ModuleBaseAppVRK, private ModuleBaseLibVRK
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "zulen.Qt.zuPlugin")
    Q_INTERFACES(ModuleBaseLibVRK)

public:
    explicit Ev3LegoModule(QString host = QStringLiteral("127.0.0.1"),
                           QString port = QStringLiteral("8080"));
    ~Ev3LegoModule() override;

    // The brick link; it outlives the module, since components that outlive
    // the module may still send through it.
    Ev3 *link() const { return m_ev3; }

private:
    void routeReply(ushort id, float value);
    void scheduleRetry();
    void attachComponent(quint16 id);
    void stopAbandonedPorts();
    void noteError();
    void watchBattery();
    void publishLinkState();

    Ev3 *m_ev3 = nullptr;
    // Output ports that a motor of this module has sent commands to.
    quint8 m_drivenPorts = 0;
    // The link's last error and the local time it came, kept until the link
    // is Connected again (the link itself may empty its text at once).
    QString m_lastError;
    QString m_lastErrorTime;
    bool m_batteryWarned = false;
    bool m_linkWasConnected = false;
};
