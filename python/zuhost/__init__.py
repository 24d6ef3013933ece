"""zuhost: a host for modules that speak the zuTools host protocol, such as
the EV3 module. Standard library only.

    import zuhost
    with zuhost.Host(port=8080) as host:
        module = host.wait_for_module(timeout=30)
        motor = module.create("Ev3MotorControl", name="m")
        motor.set("inValue", 40)

See docs/python.md.
"""

from .errors import ModuleError, ModuleLost, ProtocolError, Timeout, UnknownName, ZuHostError
from .host import (
    DEFAULT_ADDRESS,
    DEFAULT_PORT,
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
    "Component",
    "ComponentClass",
    "DEFAULT_ADDRESS",
    "DEFAULT_PORT",
    "ErrorCode",
    "Flag",
    "Host",
    "Kind",
    "Module",
    "ModuleError",
    "ModuleLost",
    "ObjectInfo",
    "ObjectSpec",
    "ProtocolError",
    "Reading",
    "Selector",
    "Subscription",
    "Timeout",
    "UnknownName",
    "ZuHostError",
]
