#include "ev3legomodule.h"

#include "Ev3Sensor.h"
#include "Ev3Sound.h"
#include "brickheader.h"
#include "ev3.h"
#include "ev3devices.h"
#include "ev3discovery.h"
#include "ev3legocomponent.h"
#include "ev3logging.h"
#include "ev3motor.h"
#include "zulogging.h"

#include <QMetaEnum>
#include <QStringList>
#include <QTime>
#include <QTimer>
#include <QtNumeric>

namespace {
constexpr int RetryDelay = 1000; // ms
constexpr int LowBattery = 10; // percent
constexpr int BricksRefreshInterval = 1000; // ms
// A brick that comes or goes is shown at once this many times a second at most.
constexpr int BricksShownAtOncePerSecond = 5;
// A brick that has not answered for this long is said to be silent, well
// before the link gives up on it (Ev3::DropAfter).
constexpr int SilenceShown = 1000; // ms
constexpr int SilenceWatchInterval = 250; // ms

QString timeNow()
{
    return QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
}

// Stores text and raises the object's event, only when it differs.
void publish(StringObject &object, const QString &text)
{
    if (*object.valuePointer == text)
        return;
    *object.valuePointer = text;
    object.setEvent();
}

// NaN stands for a figure that is not known; it counts as equal to itself.
void publish(zuObject<float> &object, float value)
{
    const float held = *object.valuePointer;
    if (held == value || (qIsNaN(held) && qIsNaN(value)))
        return;
    *object.valuePointer = value;
    object.setEvent();
}

// "7.9 V (82 %)", or as much of it as is known; empty when nothing is.
QString batteryText(const Ev3 &link)
{
    const float volts = link.batteryVoltage();
    const int percent = link.batteryPercent();
    const QString level = QStringLiteral("%1 %").arg(percent);
    if (!qIsFinite(volts))
        return percent >= 0 ? level : QString();
    const QString voltage = QStringLiteral("%1 V").arg(double(volts), 0, 'f', 1);
    return percent >= 0 ? QStringLiteral("%1 (%2)").arg(voltage, level) : voltage;
}

// One line per port, "1 touch" to "D none", as the brick last reported them;
// empty until it has on this connection.
QString portsText(const Ev3 &link)
{
    QStringList lines;
    for (int i = 0; i < Ev3::PortCount; ++i) {
        const int type = link.portType(i);
        if (type == Ev3Device::NotRead)
            return QString();
        const QString name
            = i < 4 ? QString::number(i + 1) : QString(QLatin1Char(char('A' + i - 4)));
        lines << name + QLatin1Char(' ') + Ev3Device::name(type);
    }
    return lines.join(QLatin1Char('\n'));
}

// The battery and the round trip, as far as they are known.
QString healthText(const Ev3 &link)
{
    QStringList parts;
    const QString battery = batteryText(link);
    if (!battery.isEmpty())
        parts << battery;
    if (link.roundTrip() >= 0)
        parts << QStringLiteral("%1 ms").arg(link.roundTrip());
    return parts.join(QStringLiteral(", "));
}
} // namespace

Ev3LegoModule::Ev3LegoModule(QString host, QString port)
    : ModuleBaseAppVRK(QStringLiteral("Ev3LegoModule"), host, port, nullptr)
    , m_ev3(new Ev3(this))
    , m_notifier(new BrickNotifier(this))
{
    // All three are direct connections that end with the module.
    connect(m_ev3, &Ev3::readyRead, this, &Ev3LegoModule::routeReply, Qt::DirectConnection);
    connect(m_ev3, &Ev3::connectionStateChanged, this, &Ev3LegoModule::scheduleRetry,
            Qt::DirectConnection);
    connect(this, &ModuleBaseVRK::componentCreated, this, &Ev3LegoModule::attachComponent,
            Qt::DirectConnection);

    // Ports that no motor will set again; the motors send their own.
    connect(m_ev3, &Ev3::connectionStateChanged, this, &Ev3LegoModule::stopAbandonedPorts,
            Qt::DirectConnection);

    // A host that goes leaves nobody driving the robot.
    connect(this, &ModuleBaseAppVRK::hostLost, this, &Ev3LegoModule::stopAfterHostLoss,
            Qt::DirectConnection);

    // The line a window shows: the brick's state, its health while connected,
    // and what went wrong last until it is mended.
    connect(m_ev3, &Ev3::connectionStateChanged, this, &Ev3LegoModule::publishLinkState,
            Qt::DirectConnection);
    connect(m_ev3, &Ev3::errorChanged, this, &Ev3LegoModule::noteError, Qt::DirectConnection);
    connect(m_ev3, &Ev3::healthChanged, this, &Ev3LegoModule::watchBattery, Qt::DirectConnection);
    // The module's own objects, component 0 for the host.
    ComponentBase *own = moduleComponent();
    own->bindObject(m_brick, QStringLiteral("brick"), FlagReadable | FlagWritable | FlagSetting);
    own->bindObject(m_bricks, QStringLiteral("bricks"), FlagReadable);
    own->bindObject(m_brickInUse, QStringLiteral("brickInUse"), FlagReadable);
    own->bindObject(m_brickState, QStringLiteral("brickState"), FlagReadable);
    own->bindObject(m_battery, QStringLiteral("battery"), FlagReadable);
    own->bindObject(m_batteryLevel, QStringLiteral("batteryLevel"), FlagReadable);
    own->bindObject(m_roundTrip, QStringLiteral("roundTrip"), FlagReadable);
    own->bindObject(m_ports, QStringLiteral("ports"), FlagReadable);
    // No brick, no figures: not read rather than 0.
    for (zuObject<float> *figure : {&m_battery, &m_batteryLevel, &m_roundTrip})
        *figure->valuePointer = qQNaN();
    connect(m_ev3, &Ev3::portTypesChanged, this, &Ev3LegoModule::publishPorts,
            Qt::DirectConnection);
    m_brick.written = [this] {
        applyBrickChoice();
    };

    // A brick chosen while another connected is taken instead of it. Once
    // connected, the link's discovery keeps to the brick.
    connect(m_ev3, &Ev3::connectionStateChanged, this, &Ev3LegoModule::leaveUnwantedBrick,
            Qt::DirectConnection);
    connect(m_ev3->discovery(), &Ev3Discovery::keptChanged, m_notifier,
            &BrickNotifier::bricksChanged, Qt::DirectConnection);
    m_bricksRefresh = new QTimer(this);
    m_bricksRefresh->setInterval(BricksRefreshInterval);
    connect(m_bricksRefresh, &QTimer::timeout, this, &Ev3LegoModule::refreshBricks);
    m_bricksSoon = new QTimer(this);
    m_bricksSoon->setSingleShot(true);
    connect(m_bricksSoon, &QTimer::timeout, this, [this] {
        m_shownAtOnce.append(m_clock.elapsed());
        refreshBricks();
    });
    m_clock.start();
    connect(m_ev3->discovery(), &Ev3Discovery::bricksHeard, this, &Ev3LegoModule::noteBricksHeard,
            Qt::DirectConnection);
    // What the search has to say goes to the status line and brickState too.
    connect(m_ev3->discovery(), &Ev3Discovery::hintChanged, this, &Ev3LegoModule::publishLinkState,
            Qt::DirectConnection);
    // So does another brick that claims the serial of the one this module has.
    connect(m_ev3->discovery(), &Ev3Discovery::claimChanged, this, &Ev3LegoModule::publishLinkState,
            Qt::DirectConnection);
    connect(m_ev3, &Ev3::connectionStateChanged, this, &Ev3LegoModule::passOverBusyBrick,
            Qt::DirectConnection);

    m_startTime = timeNow();
    m_silenceWatch = new QTimer(this);
    m_silenceWatch->setInterval(SilenceWatchInterval);
    connect(m_silenceWatch, &QTimer::timeout, this, &Ev3LegoModule::publishLinkState);
    publishLinkState();

    // Component catalogue, in the order the host lists the classes.
    declareComponent(new Ev3Motor());
    declareComponent(new Ev3SensorDistance());
    declareComponent(new Ev3SensorColor());
    declareComponent(new Ev3SensorButton());
    declareComponent(new Ev3SensorClickCounter());
    declareComponent(new Ev3SensorRemote());
    declareComponent(new Ev3Sound());
}

// The link is the module's child: it goes only after the base has destroyed
// the components, which may send through it while they go (a motor stops its
// ports).
Ev3LegoModule::~Ev3LegoModule()
{
    // The base destroys the components after this: nothing they or the link
    // report meanwhile may reach the part of the module that is gone.
    QObject::disconnect(m_ev3, nullptr, this, nullptr);
    QObject::disconnect(m_ev3->discovery(), nullptr, this, nullptr);
    QObject::disconnect(this, &ModuleBaseAppVRK::hostLost, this, nullptr);
    // Nobody is left to take a brick it finds; and a socket left hearing
    // beacons would share the port with the next module in this process.
    if (m_ev3->connectionState() == Ev3::Searching)
        m_ev3->disconnect();
    else
        m_ev3->discovery()->stop();
    for (ComponentBase *component : qAsConst(componentMap)) {
        if (component)
            QObject::disconnect(component, nullptr, this, nullptr);
    }
}

void Ev3LegoModule::routeReply(ushort id, float value)
{
    auto *component = qobject_cast<Ev3LegoComponent *>(componentMap.value(id));
    if (component)
        Q_EMIT component->readyResponse(value);
}

void Ev3LegoModule::scheduleRetry()
{
    switch (m_ev3->connectionState()) {
    case Ev3::Unknown:
    case Ev3::Disconnected:
    case Ev3::Disconnecting:
        break;
    case Ev3::Searching:
    case Ev3::Connecting:
    case Ev3::Connected:
        return;
    }
    // Not kept and never cancelled: every fall below Searching schedules its
    // own search. The module as context ends it with the module.
    QTimer::singleShot(RetryDelay, Qt::PreciseTimer, this, [this] { m_ev3->searchAndConnect(); });
}

void Ev3LegoModule::attachComponent(quint16 id)
{
    auto *component = qobject_cast<Ev3LegoComponent *>(componentMap.value(id));
    if (!component)
        return;
    component->ev3 = m_ev3;
    component->attachLink();
    m_searchStarted = true;
    if (auto *motor = qobject_cast<Ev3Motor *>(component)) {
        connect(
            motor, &Ev3Motor::portsDriven, this, [this](quint8 mask) { m_drivenPorts |= mask; },
            Qt::DirectConnection);
    }
    m_ev3->searchAndConnect();
}

void Ev3LegoModule::stopAbandonedPorts()
{
    if (m_ev3->connectionState() != Ev3::Connected)
        return;
    // Commands that fell due while the link was down were dropped. Every motor
    // that has driven sends its own state; a port it drove that no such motor
    // holds any more (its motor was destroyed or let it go) is stopped, so the
    // brick does not run on what the host no longer asks for.
    quint8 held = 0;
    for (ComponentBase *component : qAsConst(componentMap)) {
        const auto *motor = qobject_cast<Ev3Motor *>(component);
        if (motor && motor->ev3 == m_ev3 && motor->hasDriven())
            held |= motor->portMask();
    }
    const quint8 abandoned = m_drivenPorts & ~held;
    if (abandoned == 0)
        return;
    m_ev3->sendState(Ev3Motor::stopCommand(abandoned),
                     Ev3Motor::slot(Ev3Motor::RunFrame, abandoned));
    m_drivenPorts &= ~abandoned; // at rest now; nobody drives them
}

void Ev3LegoModule::stopAfterHostLoss()
{
    // Whatever the host asked, nobody is left to change it: brake every
    // motor and end the tone now. Each motor keeps power 0, so that neither
    // a brick that comes back nor a host that asks for the old power again
    // finds it still running.
    int motors = 0;
    bool toneEnded = false;
    quint8 braked = 0;
    for (ComponentBase *component : qAsConst(componentMap)) {
        auto *device = qobject_cast<Ev3LegoComponent *>(component);
        if (!device || device->ev3 != m_ev3)
            continue;
        if (auto *motor = qobject_cast<Ev3Motor *>(device)) {
            braked |= motor->brake();
            ++motors;
        } else if (auto *sound = qobject_cast<Ev3Sound *>(device)) {
            toneEnded = sound->stopTone() || toneEnded;
        }
    }
    // A port a motor drove and then let go of (deselected while it ran)
    // runs on unless it is braked too. While the brick is away there is
    // nothing to send: once it is back, every motor that drove sends its
    // state (at rest now) and the ports nobody holds get a stop.
    const quint8 loose = m_drivenPorts & ~braked;
    if (loose != 0 && m_ev3->connectionState() == Ev3::Connected)
        m_ev3->sendState(Ev3Motor::stopCommand(loose), Ev3Motor::slot(Ev3Motor::RunFrame, loose));
    if (motors == 0 && !toneEnded)
        return;
    QStringList done;
    if (motors == 1)
        done << QStringLiteral("stopped the EV3 motor");
    else if (motors > 1)
        done << QStringLiteral("stopped the %1 EV3 motors").arg(motors);
    if (toneEnded)
        done << QStringLiteral("ended the tone");
    qCInfo(lcZuHost).noquote() << QStringLiteral(
                                      "Host connection ended: %1, so that the robot does not "
                                      "move on its own.")
                                      .arg(done.join(QStringLiteral(" and ")));
}

void Ev3LegoModule::noteError()
{
    const QString error = m_ev3->error();
    if (!error.isEmpty()) {
        // In words that say what it means for this brick, as the log says it.
        m_lastError = m_ev3->troubleText();
        m_lastErrorTime = timeNow();
        if (m_lossWantsReason) {
            m_lastLossReason = m_lastError;
            m_lossWantsReason = false;
        }
    }
    publishLinkState();
}

void Ev3LegoModule::noteLoss()
{
    const Ev3::ConnectionState state = m_ev3->connectionState();
    if (state == Ev3::Connected) {
        m_leaving = false;
        m_lossWantsReason = false;
        return;
    }
    // The reason comes with the fall or just after it, never once the next
    // search is under way.
    if (state == Ev3::Searching || state == Ev3::Connecting)
        m_lossWantsReason = false;
    if (!m_linkWasConnected)
        return;
    if (m_leaving) {
        m_leaving = false;
        return;
    }
    ++m_lossCount;
    m_lastLossTime = timeNow();
    m_lastLossReason = m_ev3->error().isEmpty() ? QString() : m_ev3->troubleText();
    m_lossWantsReason = m_lastLossReason.isEmpty();
}

void Ev3LegoModule::leaveBrick()
{
    // Not a loss: the module lets go of it itself.
    m_leaving = m_ev3->connectionState() == Ev3::Connected;
    m_ev3->disconnect();
}

void Ev3LegoModule::watchBattery()
{
    const int percent = m_ev3->batteryPercent();
    if (percent >= LowBattery) {
        m_batteryWarned = false;
    } else if (percent >= 0 && !m_batteryWarned) {
        m_batteryWarned = true;
        qCWarning(lcEv3Link).noquote()
            << QStringLiteral("EV3 battery low: %1").arg(batteryText(*m_ev3));
    }
    publishLinkState();
}

void Ev3LegoModule::publishLinkState()
{
    const Ev3::ConnectionState state = m_ev3->connectionState();
    noteLoss();
    if (state == Ev3::Connected && !m_linkWasConnected) {
        // Mended: a new connection starts with a clean slate.
        m_lastError.clear();
        m_lastErrorTime.clear();
        m_batteryWarned = false;
    }
    m_linkWasConnected = state == Ev3::Connected;
    if (!m_linkWasConnected)
        m_silenceWatch->stop();
    else if (!m_silenceWatch->isActive())
        m_silenceWatch->start();

    // brickState: "<state>[ — <hint>][ — <claim>][ — <time> <error>]", the
    // state by its name; the hint is what a long search has to say (no
    // beacon, or the bricks it passes over), the claim another address that
    // beacons this brick's serial.
    const char *name = QMetaEnum::fromType<Ev3::ConnectionState>().valueToKey(state);
    const QString stateName = QLatin1String(name ? name : "Unknown");
    QString hinted;
    for (const QString &said : {m_ev3->discovery()->hint(), m_ev3->discovery()->claim()}) {
        if (!said.isEmpty())
            hinted += QStringLiteral(" \u2014 %1").arg(said);
    }
    const QString error = m_lastError.isEmpty()
        ? QString()
        : QStringLiteral(" \u2014 %1 %2").arg(m_lastErrorTime, m_lastError);
    publish(m_brickState, stateName + hinted + error);

    // The status line: "Brick: <words>[ — <figures>][ — <hint>][ — <claim>][
    // — <time> <error>]",
    // and its tone: green while the brick answers, amber while the module
    // waits for one, red from a failure until it is mended.
    QString text;
    StatusTone tone = StatusWaiting;
    const qint64 silence = m_ev3->unansweredFor();
    switch (state) {
    case Ev3::Connected: {
        text = tr("Brick: Connected to %1")
                   .arg(Ev3Discovery::label(m_ev3->discovery()->foundBrick()));
        const QString health = healthText(*m_ev3);
        if (silence >= SilenceShown) {
            text += tr(" \u2014 no reply for %1 s").arg(silence / 1000);
        } else {
            tone = StatusGood;
            if (!health.isEmpty())
                text += QStringLiteral(" \u2014 %1").arg(health);
        }
        break;
    }
    case Ev3::Searching:
        text = tr("Brick: Searching");
        break;
    case Ev3::Connecting:
        text = tr("Brick: Connecting to %1")
                   .arg(Ev3Discovery::label(m_ev3->discovery()->foundBrick()));
        break;
    case Ev3::Disconnecting:
        text = tr("Brick: Closing the connection");
        break;
    case Ev3::Unknown:
    case Ev3::Disconnected:
        text = tr("Brick: Not connected");
        break;
    }
    text += hinted;
    if (!error.isEmpty()) {
        text += error;
        if (state != Ev3::Connected)
            tone = StatusBad;
    }
    if (!m_searchStarted && state <= Ev3::Disconnected) {
        // The link is idle until then: no beacon can have been missed.
        text = tr("Not searching yet: the search starts when the host creates a component");
        tone = StatusNeutral;
    }
    setStatus(text, tone);
    publishHealth();

    const Ev3Discovery::Brick found = m_ev3->discovery()->foundBrick();
    publish(m_brickInUse,
            state == Ev3::Connected
                ? BrickList::fields(found.name, found.serial, found.address.toString())
                : QString());
    const QString inUse = brickInUse();
    if (inUse != m_inUse) {
        m_inUse = inUse;
        Q_EMIT m_notifier->bricksChanged();
    }
}

void Ev3LegoModule::publishHealth()
{
    // Figures of the brick connected now; NaN (not read) while none is or
    // before the brick has told them, as the status line shows none then.
    const bool connected = m_ev3->connectionState() == Ev3::Connected;
    const int percent = m_ev3->batteryPercent();
    const int roundTrip = m_ev3->roundTrip();
    publish(m_battery, connected ? m_ev3->batteryVoltage() : qQNaN());
    publish(m_batteryLevel, connected && percent >= 0 ? float(percent) : qQNaN());
    publish(m_roundTrip, connected && roundTrip >= 0 ? float(roundTrip) : qQNaN());
}

void Ev3LegoModule::publishPorts()
{
    const QString text = portsText(*m_ev3);
    if (text == m_ports.value())
        return;
    publish(m_ports, text);
    // What the brick sees, for whoever reads the log: a sensor plugged in or
    // out shows here.
    if (!text.isEmpty())
        qCInfo(lcEv3Link).noquote()
            << QStringLiteral("EV3 ports: %1")
                   .arg(QString(text).replace(QLatin1Char('\n'), QStringLiteral(", ")));
}

QString Ev3LegoModule::brickInUse() const
{
    if (m_ev3->connectionState() != Ev3::Connected)
        return QString();
    return m_ev3->discovery()->foundBrick().serial;
}

QString Ev3LegoModule::brickInUseAddress() const
{
    if (m_ev3->connectionState() != Ev3::Connected)
        return QString();
    return m_ev3->discovery()->foundBrick().address.toString();
}

QWidget *Ev3LegoModule::createModuleWidget(QWidget *parent)
{
    return new BrickHeader(this, parent);
}

void Ev3LegoModule::chooseBrick(const QString &brick)
{
    *m_brick.valuePointer = brick;
    m_brick.setEvent();
    applyBrickChoice();
}

void Ev3LegoModule::applyBrickChoice()
{
    const QString wanted = m_brick.value();
    // A choice made lets go of the brick kept after a drop.
    Ev3Discovery *discovery = m_ev3->discovery();
    discovery->setWanted(wanted);
    Q_EMIT m_notifier->bricksChanged();
    if (m_ev3->connectionState() != Ev3::Connected)
        return; // a search under way takes the new choice from its next beacon
    const Ev3Discovery::Brick current = discovery->foundBrick();
    if (Ev3Discovery::matches(current, wanted))
        return;
    qCInfo(lcEv3Link) << "Leaving the EV3" << current.name << "with serial" << current.serial
                      << "for the brick chosen:" << wanted;
    // The fall below Searching brings the retry's new search.
    leaveBrick();
}

void Ev3LegoModule::passOverBusyBrick()
{
    if (m_ev3->connectionState() != Ev3::Disconnected || m_ev3->trouble() != Ev3::BrickBusy
        || !m_brick.value().isEmpty())
        return;
    // Any brick would do: the one kept after a drop is held by somebody else
    // now, and the link's discovery passes over it for a while.
    const Ev3Discovery::Brick busy = m_ev3->discovery()->foundBrick();
    qCInfo(lcEv3Link).noquote() << QStringLiteral(
                                       "EV3 \"%1\" is busy, probably held by another program: "
                                       "taking the next EV3 heard that accepts this module")
                                       .arg(Ev3Discovery::label(busy));
}

void Ev3LegoModule::leaveUnwantedBrick()
{
    if (m_ev3->connectionState() != Ev3::Connected)
        return;
    if (Ev3Discovery::matches(m_ev3->discovery()->foundBrick(), m_brick.value()))
        return;
    // Chosen while this connection was on its way: not the brick wanted.
    // Let go of it once everyone has heard of the connection.
    QTimer::singleShot(0, this, [this] {
        if (m_ev3->connectionState() == Ev3::Connected
            && !Ev3Discovery::matches(m_ev3->discovery()->foundBrick(), m_brick.value()))
            leaveBrick();
    });
}

QString Ev3LegoModule::keptSerial() const
{
    return m_ev3->discovery()->kept();
}

namespace {

// The same bricks under the same names and addresses, whatever their ages.
bool sameBricks(const QList<BrickList::Entry> &a, const QList<BrickList::Entry> &b)
{
    if (a.size() != b.size())
        return false;
    for (int i = 0; i < a.size(); ++i) {
        if (a.at(i).name != b.at(i).name || a.at(i).serial != b.at(i).serial
            || a.at(i).address != b.at(i).address)
            return false;
    }
    return true;
}

} // namespace

void Ev3LegoModule::noteBricksHeard()
{
    // A beacon of a brick already listed only makes its age 0 again, which
    // the next second's refresh shows: a room of bricks beaconing would
    // otherwise redo the list, its event and the picker for every beacon.
    // A new brick, or one with another name or address, is shown at once,
    // a few times a second at most: past that, when the second is up.
    const quint64 revision = m_ev3->discovery()->listRevision();
    if (m_bricksRefresh->isActive() && revision == m_listRevision)
        return;
    m_listRevision = revision;
    if (m_bricksSoon->isActive())
        return;
    const qint64 now = m_clock.elapsed();
    while (!m_shownAtOnce.isEmpty() && now - m_shownAtOnce.constFirst() >= 1000)
        m_shownAtOnce.removeFirst();
    if (m_shownAtOnce.size() >= BricksShownAtOncePerSecond) {
        m_bricksSoon->start(int(m_shownAtOnce.constFirst() + 1000 - now));
        return;
    }
    m_shownAtOnce.append(now);
    refreshBricks();
}

void Ev3LegoModule::refreshBricks()
{
    const Ev3Discovery *discovery = m_ev3->discovery();
    const QList<BrickList::Entry> recent
        = BrickList::recent(discovery->heardBricks(), discovery->clock());
    publish(m_bricks, BrickList::text(recent));
    if (recent.isEmpty())
        m_bricksRefresh->stop();
    else if (!m_bricksRefresh->isActive())
        m_bricksRefresh->start();
    bool same = sameBricks(recent, m_recentBricks);
    for (int i = 0; same && i < recent.size(); ++i)
        same = recent.at(i).age == m_recentBricks.at(i).age;
    if (same)
        return;
    m_recentBricks = recent;
    Q_EMIT m_notifier->bricksChanged();
}
