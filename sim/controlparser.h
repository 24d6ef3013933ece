#pragma once

#include "servicetime.h"

#include <QString>

struct ControlCommand
{
    enum Kind {
        Sensor,
        Drop,
        CloseAfter,
        RefuseUnlock,
        IgnoreUnlock,
        Split,
        Coalesce,
        Delay,
        Beacon,
        State,
        Service,
        Stall,
        Resume,
        Battery,
        Plug,
        Unplug,
        Quit
    };
    Kind kind = State;
    int port = 0; // Sensor: 0-3; Plug, Unplug: 0-3 inputs 1-4, 4-7 outputs A-D
    float value = 0; // Sensor
    int type = -1; // Sensor: EV3 type number, -1 to keep; Plug, Unplug
    QString sensorKind; // Sensor, Plug, Unplug
    int mode = -1; // Sensor: -1 to keep
    int number = 0; // CloseAfter, Split (bytes), Coalesce, Delay (ms)
    int gapMs = 10; // Split
    ServiceTime service; // Service
    float volts = 0; // Battery
    int percent = 0; // Battery
};

// Turns one line of the control input into a command.
class ControlParser
{
public:
    enum Result { Ok, Empty, Error };
    static Result parse(const QString &line, ControlCommand *command, QString *error);

    // "<ms>", "<ms>:<jitter-ms>" or "<ms>:<jitter-ms>:<per-opcode-ms>", as
    // --service and the service line take it: whole milliseconds, and a
    // per-opcode charge that may have a fraction (0.05), up to MaxPerOpcodeMs.
    static bool parseServiceTime(const QString &text, ServiceTime *time);
    static constexpr double MaxPerOpcodeMs = 1000;
    // Volts (0 or more) and a whole percent (0 to 100).
    static bool parseBattery(const QString &volts, const QString &percent, float *voltsOut,
                             int *percentOut);
};
