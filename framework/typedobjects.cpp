/*
 * Sets the starting value, size and kind code for bool and float objects.
 */
#include "zuobject.h"

template<>
void zuObjectBase<bool>::fillDescription()
{
    storage = false;
    valueSize = sizeof(bool);
    valueKind = KindBool;
}

template<>
void zuObjectBase<float>::fillDescription()
{
    storage = 0.0f;
    valueSize = sizeof(float);
    valueKind = KindFloat;
}
