"""What zuhost knows of the EV3 module (module name "Ev3LegoModule") beyond
the host protocol, and the brick it drives as the module's own objects
(component 0) tell of it.

- A sensor's readings start afresh when it is created and when its `port`
  changes: the module drops what it read of the old port and always tells
  the first reading of the new one, so until then an output has no reading
  (None), never the old port's value.
- `battery`, `batteryLevel` and `roundTrip` are None while no brick is
  connected (the module then holds 0, or NaN), and the battery's two until
  the module has read them (0 V).
- A wait for a sensor's reading that fails says the brick's state, and what
  the brick sees on the sensor's port when that is not a sensor of its kind.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any, Dict, List, NamedTuple, Optional, Tuple

from . import rules
from .errors import Timeout

if TYPE_CHECKING:  # pragma: no cover
    from .host import Component, Module

MODULE_NAME = "Ev3LegoModule"

# The sensor classes, the device kinds the module names in `ports` that
# each reads, and how a sentence names what it wants.
SENSOR_KINDS: Dict[str, Tuple[Tuple[str, ...], str]] = {
    "Ev3DistanceSensor": (("ultrasonic", "NXT ultrasonic"), "an ultrasonic sensor"),
    "Ev3ColorSensor": (("colour",), "a colour sensor"),
    "Ev3ButtonSensor": (("touch", "NXT touch"), "a touch sensor"),
    "Ev3ClickCounterSensor": (("touch", "NXT touch"), "a touch sensor"),
    "Ev3RemoteSensor": (("infrared",), "an infrared sensor"),
}
_BRICK_HEALTH = ("battery", "batteryLevel", "roundTrip")


def _own_text(module: "Module", name: str) -> Optional[str]:
    own = module.module_component
    info = own.objects.get(name) if own is not None else None
    return info.value if info is not None and isinstance(info.value, str) else None


def parse_ports(text: str) -> Dict[str, str]:
    """The `ports` text ("1 touch", one line a port) as a dict: port ("1" to
    "4", "A" to "D") to the device the brick sees there ("touch", "none",
    "large motor")."""
    ports = {}
    for line in text.splitlines():
        port, _, device = line.strip().partition(" ")
        if port and device:
            ports[port] = device
    return ports


def seen_on_port(device: str) -> str:
    """What the brick sees, for a sentence: "no sensor", "a touch sensor",
    "a large motor"."""
    special = {"none": "no sensor", "unknown": "an unknown device", "port error": "a port error"}
    if device in special:
        return special[device]
    words = device if "motor" in device or device.startswith("type ") else f"{device} sensor"
    article = "an" if words[0] in "aeiou" or words.startswith("NXT") else "a"
    return f"{article} {words}"


class Ev3Rules(rules.ModuleRules):
    first_reading_told = True

    def resets_readings(self, component: "Component", name: str) -> bool:
        return name == "port" and component.class_name in SENSOR_KINDS

    def shown(self, component: "Component", name: str, value: Any) -> Any:
        if component is not component.module.module_component or name not in _BRICK_HEALTH:
            return value
        state = _own_text(component.module, "brickState") or ""
        if not state.startswith("Connected") or not isinstance(value, float) or math.isnan(value):
            return None
        if name != "roundTrip":
            # A brick that answers has a voltage: 0 V is a battery not read yet.
            battery = component.objects.get("battery")
            if battery is None or battery.value == 0:
                return None
        return value

    def brick_state(self, module: "Module") -> Optional[str]:
        return _own_text(module, "brickState")

    def port_trouble(self, component: "Component") -> Optional[Tuple[str, str]]:
        kinds = SENSOR_KINDS.get(component.class_name)
        port = component.objects.get("port")
        text = _own_text(component.module, "ports")
        if kinds is None or port is None or not text:
            return None
        device = parse_ports(text).get(str(port.value))
        if device is None or device in kinds[0]:
            return None
        listed = ", ".join(line.strip() for line in text.splitlines() if line.strip())
        return (f"the brick sees {seen_on_port(device)} on port {port.value}, not {kinds[1]} "
                f"(its ports: {listed})", text)


rules.register(MODULE_NAME, Ev3Rules())


class BrickInfo(NamedTuple):
    """A brick as the module names it."""

    name: str
    serial: str
    address: str


class Brick:
    """The EV3 brick that a module drives, as the module's own objects tell
    of it (they need a module of protocol version 2). Values are the latest
    the module told; reading one first handles what has arrived.

        brick = zuhost.Brick(module)
        brick.wait_connected()
        print(brick.in_use, brick.ports, brick.battery)
    """

    __slots__ = ("_module",)

    def __init__(self, module: "Module") -> None:
        if module.module_component is None:
            raise ValueError(f"{module.name} tells nothing of its brick (protocol version "
                             f"{module.version}; the module's own objects need version 2)")
        self._module = module

    @property
    def module(self) -> "Module":
        return self._module

    @property
    def state(self) -> str:
        """The module's state of its brick, in its words: "Connected",
        "Searching", "Connecting", "Disconnected", with " — " and what the
        search heard or the last trouble after it."""
        return self._text("brickState")

    @property
    def connected(self) -> bool:
        """Whether the module is connected to its brick."""
        return self.state.startswith("Connected")

    @property
    def in_use(self) -> Optional[BrickInfo]:
        """The brick the module is connected to (name, serial, address), or
        None."""
        fields = self._text("brickInUse").split("\t")
        return BrickInfo(*fields) if len(fields) == 3 else None

    @property
    def ports(self) -> Dict[str, str]:
        """What the brick sees on each port, "1" to "4" and "A" to "D": the
        device kind ("touch", "ultrasonic", "none", "large motor"); empty
        until the module has read them."""
        return parse_ports(self._text("ports"))

    @property
    def heard(self) -> List[BrickInfo]:
        """The bricks the module heard in the last 30 s."""
        found = []
        for line in self._text("bricks").splitlines():
            fields = line.split("\t")
            if len(fields) >= 3:
                found.append(BrickInfo(*fields[:3]))
        return found

    @property
    def choice(self) -> str:
        """Which brick the module is to take: a serial, a name or an address;
        "" takes the first that answers. Setting it writes the module's
        `brick`."""
        return self._text("brick")

    @choice.setter
    def choice(self, brick: str) -> None:
        self._own().set("brick", brick)

    @property
    def battery(self) -> Optional[float]:
        """The battery's voltage, in V; None while no brick is connected and
        until the module has read it."""
        return self._number("battery")

    @property
    def battery_level(self) -> Optional[float]:
        """The battery's level in percent, 0 to 100; None while no brick is
        connected and until the module has read it."""
        return self._number("batteryLevel")

    @property
    def round_trip(self) -> Optional[float]:
        """The smoothed time from a request to the brick's reply, in ms; None
        while no brick is connected."""
        return self._number("roundTrip")

    def wait_connected(self, timeout: Optional[float] = None) -> None:
        """Waits until the module is connected to its brick (the module looks
        for it once the first component is created). The Timeout says the
        state the module was in."""
        what = f"waiting for {self._module.name} to connect to its brick"

        def connected() -> bool:
            self._module._usable_connection()  # ModuleLost when the module is gone
            return self.connected

        def why(limit: float) -> Timeout:
            state = self.state
            return Timeout(f"{what}: not within {limit:g} s; the brick is {state}",
                           brick_state=state)

        self._module.host._wait(connected, timeout, what, why)

    def __repr__(self) -> str:
        return f"<Brick of {self._module.name}: {self.state}>"

    def _own(self) -> "Component":
        own = self._module.module_component
        if own is None:
            raise ValueError(f"{self._module.name} tells nothing of its brick")
        return own

    def _text(self, name: str) -> str:
        self._module.host._catch_up()
        info = self._own().objects.get(name)
        return info.value if info is not None and isinstance(info.value, str) else ""

    def _number(self, name: str) -> Optional[float]:
        self._module.host._catch_up()
        own = self._own()
        return own.value(name) if name in own.objects else None
