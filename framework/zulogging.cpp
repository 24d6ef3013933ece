/*
 * Defines the "zu.host" category, so lcZuHost() has exactly one definition.
 */
#include "zulogging.h"

Q_LOGGING_CATEGORY(lcZuHost, "zu.host")
