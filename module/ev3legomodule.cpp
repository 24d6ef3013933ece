#include "ev3legomodule.h"

#include "Ev3Sensor.h"
#include "Ev3Sound.h"
#include "ev3.h"
#include "ev3legocomponent.h"
#include "ev3motor.h"

#include <QMetaEnum>
#include <QTimer>

#if defined(__SANITIZE_ADDRESS__)
#define EV3_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define EV3_LEAK_CHECKER 1
#endif
#endif
#ifdef EV3_LEAK_CHECKER
#include <sanitizer/lsan_interface.h>
#endif

namespace {
constexpr int RetryDelay = 1000; // ms
}

Ev3LegoModule::Ev3LegoModule(QString host, QString port)
    : ModuleBaseAppVRK(QStringLiteral("Ev3LegoModule"), host, port, nullptr)
    , m_ev3(new Ev3)
{
#ifdef EV3_LEAK_CHECKER
    // Kept alive on purpose (see the destructor): not a leak.
    __lsan_ignore_object(m_ev3);
#endif
    // All three are direct connections that end with the module.
    connect(m_ev3, &Ev3::readyRead, this, &Ev3LegoModule::routeReply, Qt::DirectConnection);
    connect(m_ev3, &Ev3::connectionStateChanged, this, &Ev3LegoModule::scheduleRetry,
            Qt::DirectConnection);
    connect(this, &ModuleBaseVRK::componentCreated, this, &Ev3LegoModule::attachComponent,
            Qt::DirectConnection);

    // The brick's state and the link's last error, as the line a window shows.
    const auto publishLinkState = [this] {
        const char *state
            = QMetaEnum::fromType<Ev3::ConnectionState>().valueToKey(m_ev3->connectionState());
        QString text = QStringLiteral("Brick: %1").arg(QLatin1String(state ? state : "Unknown"));
        if (!m_ev3->error().isEmpty())
            text += QStringLiteral(" \u2014 %1").arg(m_ev3->error());
        setStatusText(text);
    };
    connect(m_ev3, &Ev3::connectionStateChanged, this, publishLinkState, Qt::DirectConnection);
    connect(m_ev3, &Ev3::errorChanged, this, publishLinkState, Qt::DirectConnection);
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

// The link is deliberately not destroyed: components the framework still holds
// may send through it while they go (a motor stops its ports).
Ev3LegoModule::~Ev3LegoModule() = default;

void Ev3LegoModule::routeReply(ushort id, float value)
{
    auto *component = qobject_cast<Ev3LegoComponent *>(componentMap.value(id));
    if (component)
        emit component->readyResponse(value);
}

void Ev3LegoModule::scheduleRetry()
{
    if (m_ev3->connectionState() >= Ev3::Searching)
        return;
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
    m_ev3->searchAndConnect();
}
