#pragma once

#include "componentbase.h"

#include <QPointer>

class Ev3;

// Base of every EV3 component: the brick link it sends through, the replies
// addressed to it, and whether that link is up. Once attached, it follows the
// link's state for the subclass: the component's values are live exactly while
// the link is Connected and the brick not stale, and the subclass hears when
// the link comes up or goes.
class Ev3LegoComponent : public ComponentBase
{
    Q_OBJECT

public:
    explicit Ev3LegoComponent(QObject *parent = nullptr);
    ~Ev3LegoComponent() override;

    // Set by the module when the framework announces the component; the link
    // is the module's and outlives the component.
    Ev3 *ev3 = nullptr;

    // Follows the link in ev3 from now on (the module calls it right after it
    // sets ev3). Calling it again for the same link does nothing; for another
    // link it leaves the old one first.
    void attachLink();
    // True while the attached link is Connected.
    bool isLinkConnected() const { return m_linkConnected; }

Q_SIGNALS:
    void readyResponse(float value);

protected:
    // The attached link has become Connected (also when it already was at the
    // time of attachment), or has left Connected. Everything sent before a
    // loss that was not answered never will be.
    virtual void linkConnected();
    virtual void linkLost();
    // The link has settled a request sent with this component's id as its
    // counter: its reply arrived (after readyResponse), or the brick could not
    // execute it.
    virtual void requestSettled();
    // The devices the brick reports on its ports changed, or became unknown
    // with the connection (Ev3::portType()).
    virtual void portTypesChanged();

private:
    void followLinkState();
    void followStaleness();

    QPointer<Ev3> m_attachedLink;
    bool m_linkConnected = false;
};
