#pragma once

#include <QString>

// The kinds of device an EV3 reports on its ports (opINPUT_DEVICE
// GET_TYPEMODE), by the firmware's type numbers, and their names as a person
// reads them.
namespace Ev3Device {

enum Type {
    NotRead = -1, // nothing reported (yet) on this connection
    NxtTouch = 1,
    NxtLight = 2,
    NxtSound = 3,
    NxtColor = 4,
    NxtUltrasonic = 5,
    NxtTemperature = 6,
    LargeMotor = 7,
    MediumMotor = 8,
    Touch = 16,
    Color = 29,
    Ultrasonic = 30,
    Gyro = 32,
    Infrared = 33,
    Unknown = 125, // a device the brick cannot identify
    None = 126, // nothing plugged in
    PortError = 127, // the brick finds the port at fault (e.g. a motor in a sensor port)
};

// The device's short name: "touch", "colour", "large motor", "none",
// "port error"; "type 42" for a number without a name.
QString name(int type);
// The device as the brick sees it on an input port, for a sentence:
// "no sensor", "a touch sensor", "an ultrasonic sensor", "a large motor",
// "an unknown device", "a port error", "a device of type 42".
QString seenOnInput(int type);

} // namespace Ev3Device
