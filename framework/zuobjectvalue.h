#pragma once

#include "zutools_global.h"

#include <QString>

#include <optional>

class ObjectBase;

// How a window reads an object: its current value as text and as a number,
// and whether it is one of the component's outputs. The value is the bytes
// the host would read (little-endian, valueSize long), decoded by valueKind.
namespace zuObjectValue {

// The value as a person reads it: "true"/"false", an integer, a float with up
// to six significant digits, the text; "?" when the object yields no value
// (an unknown kind, a size that does not fit it).
ZUTOOLS_EXPORT QString text(ObjectBase &object);

// The value as a number for a plot: integers and floats only, and only finite
// ones; nothing for bools, texts and anything unreadable.
ZUTOOLS_EXPORT std::optional<double> number(ObjectBase &object);

// A float that holds NaN: a value that is not known (not read).
ZUTOOLS_EXPORT bool isUnread(ObjectBase &object);

// An output: readable by the host and not a setting.
ZUTOOLS_EXPORT bool isOutput(const ObjectBase &object);

// A numeric output, the kind the window plots.
ZUTOOLS_EXPORT bool isPlotted(const ObjectBase &object);

// "in", "out" or "setting", as the host uses the object.
ZUTOOLS_EXPORT QString role(const ObjectBase &object);

} // namespace zuObjectValue
