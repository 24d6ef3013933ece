/*
 * Turns the link's signals into hooks that fire only when the connection goes up or down.
 * attachLink() wires the signals, then runs followLinkState() by hand, since a link that is
 * already Connected has no change left to announce. Both follow methods read the link's present
 * state, not signal arguments.
 */
#include "ev3legocomponent.h"

#include "ev3.h"

Ev3LegoComponent::Ev3LegoComponent(QObject *parent)
    : ComponentBase(parent)
{ }

Ev3LegoComponent::~Ev3LegoComponent() = default;

void Ev3LegoComponent::attachLink()
{
    if (ev3 == m_attachedLink)
        return;
    if (m_attachedLink) {
        disconnect(m_attachedLink, nullptr, this, nullptr);
        m_attachedLink = nullptr;
        // With m_attachedLink null this computes "not connected", so linkLost() runs if the old
        // link was up, before the new one is wired.
        followLinkState(); // the old link is as good as lost
    }
    m_attachedLink = ev3;
    if (!ev3)
        return;
    connect(ev3, &Ev3::connectionStateChanged, this, &Ev3LegoComponent::followLinkState);
    connect(ev3, &Ev3::requestSettled, this, [this](ushort id) {
        if (id == componentId)
            requestSettled();
    });
    connect(ev3, &Ev3::portTypesChanged, this, &Ev3LegoComponent::portTypesChanged);
    connect(ev3, &Ev3::staleChanged, this, &Ev3LegoComponent::followStaleness);
    // Live only while there is a brick behind the link, from now on.
    setLive(ev3->connectionState() == Ev3::Connected && !ev3->isStale());
    followLinkState();
}

void Ev3LegoComponent::followStaleness()
{
    setLive(m_linkConnected && m_attachedLink && !m_attachedLink->isStale());
}

void Ev3LegoComponent::followLinkState()
{
    const bool connected = m_attachedLink && m_attachedLink->connectionState() == Ev3::Connected;
    if (connected == m_linkConnected)
        return;
    // Stored before the hooks run: Ev3Sensor::linkConnected() polls at once, and that poll gives
    // up unless isLinkConnected() is already true.
    m_linkConnected = connected;
    setLive(connected && !m_attachedLink->isStale());
    if (connected)
        linkConnected();
    else
        linkLost();
}

void Ev3LegoComponent::linkConnected() { }

void Ev3LegoComponent::linkLost() { }

void Ev3LegoComponent::requestSettled() { }

void Ev3LegoComponent::portTypesChanged() { }
