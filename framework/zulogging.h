#pragma once

#include "zutools_global.h"

#include <QLoggingCategory>

// The framework's log of the host connection and the host's requests,
// category "zu.host". Its debug lines are on by default, as Qt's are;
// QT_LOGGING_RULES="zu.host.debug=false" turns them off.
ZUTOOLS_EXPORT const QLoggingCategory &lcZuHost();
