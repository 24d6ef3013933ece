#include "ev3legocomponent.h"

Ev3LegoComponent::Ev3LegoComponent(QObject *parent)
    : ComponentBase(parent)
{
}

Ev3LegoComponent::~Ev3LegoComponent() = default;
