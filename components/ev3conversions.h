#pragma once

#include <cmath>
#include <limits>
#include <optional>

// The one way a float reaches an int in the components: truncation toward
// zero, saturated at the int range, so no value can make the cast undefined.
// A NaN has no integer value; each caller decides what it means.
inline std::optional<int> truncatedToInt(float value)
{
    if (std::isnan(value))
        return std::nullopt;
    // 2^31 is exactly representable as a float; every float below it and
    // above -2^31 truncates to a representable int.
    constexpr float limit = 2147483648.0f;
    if (value >= limit)
        return std::numeric_limits<int>::max();
    if (value <= -limit)
        return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}
