#pragma once

#include <QLoggingCategory>

// The brick link's log. "ev3.link": the connection, the unlock and the
// brick's health; "ev3.discovery": the search and the beacons heard. Their
// debug lines are on by default, as Qt's are. "ev3.link.frames" has a debug
// line for every frame sent and every reply, off unless asked for with
// QT_LOGGING_RULES="ev3.link.frames.debug=true".
Q_DECLARE_LOGGING_CATEGORY(lcEv3Link)
Q_DECLARE_LOGGING_CATEGORY(lcEv3Discovery)
Q_DECLARE_LOGGING_CATEGORY(lcEv3Frames)
