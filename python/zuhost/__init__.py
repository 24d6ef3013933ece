"""zuhost: a host for modules that speak the zuTools host protocol, such as
the EV3 module. Standard library only.

    import zuhost

    with zuhost.Host() as host:
        module = host.wait_for_module()
        with zuhost.Motor(module, port="A") as motor, \\
                zuhost.DistanceSensor(module, port=4) as eye:
            motor.run(40)
            eye.wait(lambda cm: cm < 20)
            motor.stop()

A class per device (Motor, DistanceSensor, ColorSensor, TouchSensor,
ClickCounter, RemoteSensor, Sound) and Brick for the brick itself, over the
Component API of objects by name (module.create("Ev3MotorControl"),
component.set("inValue", 40)). See docs/python.md.
"""

from .devices import (
    ClickCounter,
    ColorSensor,
    Device,
    DistanceSensor,
    Motor,
    RemoteSensor,
    Sensor,
    Sound,
    TouchSensor,
)
from .errors import (
    ComponentGone,
    ModuleError,
    ModuleLost,
    OutOfRange,
    ProtocolError,
    Timeout,
    UnknownName,
    ZuHostError,
)
from .ev3 import Brick, BrickInfo
from .host import (
    CLOSE_TIMEOUT,
    DEFAULT_ADDRESS,
    DEFAULT_PORT,
    DEFAULT_TIMEOUT,
    Component,
    ComponentClass,
    Host,
    Module,
    ObjectInfo,
    ObjectSpec,
    Reading,
    Subscription,
)
from .protocol import ErrorCode, Flag, Kind, Selector

__version__ = "1.0.0"

__all__ = [
    "Brick",
    "BrickInfo",
    "CLOSE_TIMEOUT",
    "ClickCounter",
    "ColorSensor",
    "Component",
    "ComponentClass",
    "ComponentGone",
    "DEFAULT_ADDRESS",
    "DEFAULT_PORT",
    "DEFAULT_TIMEOUT",
    "Device",
    "DistanceSensor",
    "ErrorCode",
    "Flag",
    "Host",
    "Kind",
    "Module",
    "ModuleError",
    "ModuleLost",
    "Motor",
    "ObjectInfo",
    "ObjectSpec",
    "OutOfRange",
    "ProtocolError",
    "Reading",
    "RemoteSensor",
    "Selector",
    "Sensor",
    "Sound",
    "Subscription",
    "Timeout",
    "TouchSensor",
    "UnknownName",
    "ZuHostError",
]
