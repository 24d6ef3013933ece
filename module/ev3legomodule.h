#pragma once

#include "bricklist.h"
#include "bricknotifier.h"
#include "modulebaseappvrk.h"
#include "modulebaselibvrk.h"
#include "stringobject.h"
#include "zuobject.h"

#include <functional>

class Ev3;
class QTimer;

// The module's `brick` setting: like any text object, but it tells the module
// of every write, also one of the value it already holds (writing the same
// choice again lets go of the brick kept after a drop).
class BrickChoiceObject : public StringObject
{
public:
    std::function<void()> written;
    void receiveEvent() override
    {
        if (written)
            written();
    }
};

// The EV3 module the host drives: it owns the one brick link (its child, so
// it goes after the components the base destroys), offers the EV3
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

    // The brick link, the module's child.
    Ev3 *link() const { return m_ev3; }
    // Tells of changes to recentBricks(), brickInUse(), chosenBrick() and
    // keptSerial().
    BrickNotifier *brickNotifier() const { return m_notifier; }

    // The module's part of its window (BrickHeader): what the link went
    // through, and the bricks heard with the choice of one.
    QWidget *createModuleWidget(QWidget *parent) override;

    // Takes brick (a serial, a name, an IPv4 address, or empty for the first
    // beacon) as a host's write of `brick` would, and tells the host of it.
    void chooseBrick(const QString &brick);
    QString chosenBrick() const { return m_brick.value(); }
    // The serial of the brick connected now; empty while none is.
    QString brickInUse() const;
    // Its address; two bricks may beacon one serial.
    QString brickInUseAddress() const;
    // The serial a search is held to after a drop; empty when none.
    QString keptSerial() const;
    // The bricks listed in `bricks`, as of the last refresh.
    QList<BrickList::Entry> recentBricks() const { return m_recentBricks; }

    // What the link went through since the module started, kept after the
    // brick is back: the connections lost (a brick let go for another one
    // chosen is not lost), the local time and reason of the last loss, and
    // the local time the module started. Each change also changes the
    // status line.
    int lossCount() const { return m_lossCount; }
    QString lastLossTime() const { return m_lastLossTime; }
    QString lastLossReason() const { return m_lastLossReason; }
    QString startTime() const { return m_startTime; }
    // The first component has started the search for a brick.
    bool searchStarted() const { return m_searchStarted; }
    // What `ports` holds: a line per port, "1 touch" to "D none", as the
    // brick last said; empty while none is connected.
    QString ports() const { return m_ports.value(); }

private:
    void applyBrickChoice();
    void leaveUnwantedBrick();
    void noteBricksHeard();
    void refreshBricks();
    void publishHealth();
    void routeReply(ushort id, float value);
    void scheduleRetry();
    void attachComponent(quint16 id);
    void stopAbandonedPorts();
    void stopAfterHostLoss();
    void noteError();
    void watchBattery();
    void publishLinkState();
    void noteLoss();
    void leaveBrick();
    // A brick found busy while any brick would do: the next one heard is
    // taken instead.
    void passOverBusyBrick();
    void publishPorts();

    Ev3 *m_ev3 = nullptr;
    BrickNotifier *m_notifier = nullptr;
    // Output ports that a motor of this module has sent commands to.
    quint8 m_drivenPorts = 0;
    // The link's last error in words and the local time it came, kept until
    // the link is Connected again (the link itself may empty its text at once).
    QString m_lastError;
    QString m_lastErrorTime;
    bool m_batteryWarned = false;
    bool m_linkWasConnected = false;
    // The first component has started the search.
    bool m_searchStarted = false;
    // The module lets go of the brick itself (another one was chosen).
    bool m_leaving = false;
    // The last loss waits for its reason (the link may give it just after).
    bool m_lossWantsReason = false;
    int m_lossCount = 0;
    QString m_lastLossTime;
    QString m_lastLossReason;
    QString m_startTime;
    // While connected: notices a brick that has not answered for a second.
    QTimer *m_silenceWatch = nullptr;

    // The module's own objects (component 0): which brick to take, the bricks
    // heard, the one in use, the brick's state, battery and round trip, the
    // devices on its ports.
    BrickChoiceObject m_brick;
    StringObject m_bricks;
    StringObject m_brickInUse;
    StringObject m_brickState;
    zuObject<float> m_battery;
    zuObject<float> m_batteryLevel;
    zuObject<float> m_roundTrip;
    StringObject m_ports;
    QString m_inUse;
    QList<BrickList::Entry> m_recentBricks;
    // Ages the listed bricks while any is listed.
    QTimer *m_bricksRefresh = nullptr;
    // A brick that comes or goes is shown at once, a few times a second at
    // most (when each was, on m_clock); beyond, the next showing waits: a
    // storm of made-up bricks would redo the list, its event and the picker
    // for every beacon.
    QTimer *m_bricksSoon = nullptr;
    QElapsedTimer m_clock;
    QVector<qint64> m_shownAtOnce;
    quint64 m_listRevision = 0;
};
