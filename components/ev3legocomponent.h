#pragma once

#include "componentbase.h"

class Ev3;

// Base of every EV3 component: the brick link it sends through, and the
// replies addressed to it.
class Ev3LegoComponent : public ComponentBase
{
    Q_OBJECT

public:
    explicit Ev3LegoComponent(QObject *parent = nullptr);
    ~Ev3LegoComponent() override;

    // Set by the module when the framework announces the component; the link
    // is the module's and outlives the component.
    Ev3 *ev3 = nullptr;

Q_SIGNALS:
    void readyResponse(float value);
};
