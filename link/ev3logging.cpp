#include "ev3logging.h"

Q_LOGGING_CATEGORY(lcEv3Link, "ev3.link")
Q_LOGGING_CATEGORY(lcEv3Discovery, "ev3.discovery")
// Info and above only, by default: a line per frame is for when it is asked for.
Q_LOGGING_CATEGORY(lcEv3Frames, "ev3.link.frames", QtInfoMsg)
