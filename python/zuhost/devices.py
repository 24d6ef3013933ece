"""The EV3 module's components as Python objects: one class per device,
the port given to the constructor, values as attributes.

    import zuhost

    with zuhost.Host() as host:
        module = host.wait_for_module()
        with zuhost.Motor(module, port="A") as motor, \\
                zuhost.DistanceSensor(module, port=4) as eye:
            motor.run(40)                      # forward, as LEGO defines it
            eye.wait(lambda cm: cm < 20)       # until something is near
            motor.stop()

Each class creates its component in the constructor, writes the port and
the other settings given before a reading is taken, and destroys it when
the `with` block ends (or on close(), or when the host closes). A value is
the latest the module told; reading an attribute first handles what has
arrived. A sensor's value is None until its first reading, and again after
its port changes until the first reading of the new port. The strings of
the Component API (`component.get("distance")`) stay underneath:
`device.component`.
"""

from __future__ import annotations

import logging
import math
import numbers
from typing import Any, Callable, ClassVar, Optional, Tuple, TypeVar, Union

from . import suggest
from .errors import OutOfRange, Timeout, UnknownName, ZuHostError
from .ev3 import Brick
from .host import Component, Module, Subscription, _test_of

log = logging.getLogger("zuhost")

PortNumber = int
_Self = TypeVar("_Self", bound="Device")
Condition = Union[Callable[[Any], bool], Any, None]

_COLOURS = (("colorBlack", "black"), ("colorBlue", "blue"), ("colorGreen", "green"),
            ("colorYellow", "yellow"), ("colorRed", "red"), ("colorWhite", "white"),
            ("colorOrange", "brown"))


def _number(what: str, value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{what} is a number, not {value!r}")
    return float(value)


def _within(what: str, value: float, low: float, high: float, unit: str = "") -> None:
    # Written so that NaN is outside.
    if not low <= value <= high:
        unit = f" {unit}" if unit else ""
        raise OutOfRange(f"{what} {value:g}{unit} is outside {low:g} to {high:g}{unit}",
                         low, high)


class Device:
    """What every device class has: the component it wraps, its name, and
    the end of it."""

    __slots__ = ("_component",)
    component_class: ClassVar[str] = ""

    def __init__(self, module: Module, *, name: str = "", timeout: Optional[float] = None
                 ) -> None:
        self._component: Component = module.create(self.component_class, name=name,
                                                   timeout=timeout)
        self._component._describe = self._describe
        try:
            self._configure(timeout)
        except BaseException:
            # Nothing half made: a device whose settings failed is not left.
            if self._component.alive and module.connected:
                try:
                    self._component.destroy()
                except Exception:
                    pass
            raise

    def _configure(self, timeout: Optional[float]) -> None:
        """Writes the settings given to the constructor."""

    @property
    def component(self) -> Component:
        """The component underneath, for its objects by name."""
        return self._component

    @property
    def module(self) -> Module:
        return self._component.module

    @property
    def name(self) -> str:
        """The instance name given at construction ("" for none)."""
        return self._component.name

    @property
    def alive(self) -> bool:
        """False once the component is destroyed."""
        return self._component.alive

    def close(self, timeout: Optional[float] = None) -> None:
        """Destroys the component. Nothing to do when it is gone already; a
        module that is away keeps it, and Host.close() destroys it if the
        module is back by then."""
        component = self._component
        if component.alive and component.module.connected:
            component.destroy(timeout)

    def __enter__(self: _Self) -> _Self:
        return self

    def __exit__(self, kind: Any, error: Any, trace: Any) -> None:
        try:
            self.close()
        except ZuHostError as failure:
            if kind is None:
                raise
            # The block's own exception goes on; the host's close tries
            # again for what is left.
            log.warning("%s not destroyed at the end of its block: %s", self._describe(), failure)

    def __repr__(self) -> str:
        state = "" if self.alive else ", destroyed"
        return f"<{self._describe()}{state}>"

    def _describe(self) -> str:
        where = self._where()
        kind = type(self).__name__ + (f" on {where}" if where else "")
        name = self._component.name
        return f"'{name}' ({kind})" if name else f"the {kind}"

    def _where(self) -> str:
        return ""


class Sensor(Device):
    """What every sensor has: its port, its poll period, its reading, and
    waits for a reading that matches. The default port is the one LEGO's
    building instructions use for the sensor."""

    __slots__ = ("_setup",)
    _setup: Tuple[int, int]
    _outputs: ClassVar[Tuple[str, ...]] = ()
    _unit: ClassVar[str] = ""
    DEFAULT_PORT: ClassVar[int] = 1

    def __init__(self, module: Module, port: Optional[PortNumber] = None, *,
                 period: float = 0.05, name: str = "", timeout: Optional[float] = None) -> None:
        port = self.DEFAULT_PORT if port is None else port
        if isinstance(port, bool) or not isinstance(port, numbers.Integral):
            raise TypeError(f"a sensor's port is a number, 1 to 4, not {port!r}")
        _check_catalogue(module, self.component_class, "port", port)
        self._setup = (port, _period_ms(period))
        super().__init__(module, name=name, timeout=timeout)

    def _configure(self, timeout: Optional[float]) -> None:
        port, period_ms = self._setup
        # Before a reading is taken as the value: what the new sensor read of
        # port 1 before this does not count.
        self._component.set("port", port, timeout=timeout)
        self._component.set("timeout", period_ms, timeout=timeout)

    @property
    def port(self) -> PortNumber:
        """The input port the sensor is plugged into, 1 to 4, as printed on
        the brick. Setting it reads that port from now on; the value is None
        until its first reading."""
        return self._component.value("port")

    @port.setter
    def port(self, port: PortNumber) -> None:
        self._component.set("port", port)

    @property
    def period(self) -> float:
        """The time between two readings, in s (0: as often as the brick
        answers)."""
        return float(self._component.value("timeout")) / 1000

    @period.setter
    def period(self, period: float) -> None:
        self._component.set("timeout", _period_ms(period))

    @property
    def has_reading(self) -> bool:
        """Whether the sensor holds a reading of its current port."""
        self.module.host._catch_up()
        return all(self._component.has_reading(name) for name in self._outputs)

    def wait(self, condition: Condition = None, timeout: Optional[float] = None) -> Any:
        """Waits until the sensor's reading matches and returns it: condition
        is a callable taking the value, a value to be equal to, or None for
        any reading. A reading that matches already returns at once. The
        Timeout says why: how many readings came and the last of them, the
        brick's state, and what the brick sees on the port when that is not
        a sensor of this kind. timeout: the host's (20 s) when None."""
        test = _test_of(condition)
        component = self._component
        what = f"waiting for {self._describe()}"
        start = component._output_events

        def matched() -> bool:
            component._check_alive()
            self.module._usable_connection()  # ModuleLost when the module is gone
            return self.has_reading and test(self._value())

        def why(limit: float) -> Timeout:
            count = component._output_events - start
            if not self.has_reading:
                return component._wait_failed(
                    what, f"no reading at all within {limit:g} s", None, count)
            last = self._value()
            return component._wait_failed(
                what, f"no reading matched within {limit:g} s; the last was {self._show(last)}",
                last, count)

        self.module.host._wait(matched, timeout, what, why)
        return self._value()

    def on_change(self, callback: Callable[["Sensor", Any], Any]) -> Subscription:
        """Calls callback(sensor, value) with each new reading that differs
        from the one before (and with the first reading of a port), as the
        host reads events (in a wait, run() or poll()). Returns a
        Subscription; .cancel() ends it."""
        unset = object()
        last = [unset]

        def told(component: Component, name: str, value: Any) -> None:
            if name not in self._outputs:
                return
            if not self.has_reading:
                last[0] = unset  # the next reading is a port's first
                return
            reading = self._value()
            if last[0] is unset or reading != last[0]:
                last[0] = reading
                callback(self, reading)

        return self._component.on_event(None, told)

    def _value(self) -> Any:
        raise NotImplementedError

    def _show(self, value: Any) -> str:
        return f"{value:g} {self._unit}" if isinstance(value, float) else repr(value)

    def _current(self) -> Any:
        self.module.host._catch_up()
        return self._value() if self.has_reading else None

    def _where(self) -> str:
        port = self._component.objects.get("port")
        return f"port {port.value}" if port is not None else ""


class DistanceSensor(Sensor):
    """The ultrasonic sensor: the distance to what is in front of it.

    DistanceSensor(module, port=4, *, period=0.05, name="", timeout=None)
    """

    __slots__ = ()
    component_class = "Ev3DistanceSensor"
    DEFAULT_PORT = 4
    _outputs = ("distance",)
    _unit = "cm"

    @property
    def distance(self) -> Optional[float]:
        """The distance in cm, 0 to 255, unrounded; None until the first
        reading of the port."""
        return self._current()

    def _value(self) -> Optional[float]:
        return self._component.value("distance")


class ColorSensor(Sensor):
    """The colour sensor: the colour it sees, by LEGO's names.

    ColorSensor(module, port=3, *, period=0.05, name="", timeout=None)
    """

    __slots__ = ()
    component_class = "Ev3ColorSensor"
    DEFAULT_PORT = 3
    _outputs = tuple(name for name, _ in _COLOURS)
    COLORS: ClassVar[Tuple[str, ...]] = tuple(colour for _, colour in _COLOURS)

    @property
    def color(self) -> Optional[str]:
        """The colour seen: "black", "blue", "green", "yellow", "red",
        "white" or "brown" (the module's colorOrange); None for no colour
        and before the first reading (has_reading tells them apart)."""
        return self._current()

    def wait(self, condition: Condition = None, timeout: Optional[float] = None) -> Any:
        """Waits until the colour seen matches: a colour name, a callable
        taking the name (None for no colour), or None for any reading; see
        Sensor.wait."""
        if isinstance(condition, str) and condition not in self.COLORS:
            hint = suggest.closest(condition, self.COLORS)
            raise UnknownName(f"no colour {condition!r}; the colours are "
                              f"{', '.join(self.COLORS)}{suggest.did_you_mean(hint)}", hint)
        return super().wait(condition, timeout)

    def _value(self) -> Optional[str]:
        for name, colour in _COLOURS:
            if self._component.value(name):
                return colour
        return None

    def _show(self, value: Any) -> str:
        return "no colour" if value is None else value


class TouchSensor(Sensor):
    """The touch sensor, pressed or not.

    TouchSensor(module, port=1, *, period=0.05, name="", timeout=None)
    """

    __slots__ = ()
    component_class = "Ev3ButtonSensor"
    _outputs = ("onPressButton",)

    @property
    def pressed(self) -> Optional[bool]:
        """True while pressed, False while released; None until the first
        reading."""
        return self._current()

    def _value(self) -> Optional[bool]:
        return self._component.value("onPressButton")

    def _show(self, value: Any) -> str:
        return "pressed" if value else "released"


class ClickCounter(Sensor):
    """The touch sensor's count of presses, as the brick counts them.

    ClickCounter(module, port=1, *, period=0.05, name="", timeout=None)
    """

    __slots__ = ()
    component_class = "Ev3ClickCounterSensor"
    _outputs = ("countClick",)

    @property
    def count(self) -> Optional[int]:
        """The presses the brick has counted on the sensor, 0 and up (the
        brick's own count, not reset by the library: count from the first
        reading); None until the first reading."""
        return self._current()

    def _value(self) -> Optional[int]:
        value = self._component.value("countClick")
        return int(value) if isinstance(value, float) and math.isfinite(value) else value

    def _show(self, value: Any) -> str:
        return f"{value} presses"


class RemoteSensor(Sensor):
    """The infrared sensor receiving the buttons of LEGO's IR beacon.

    RemoteSensor(module, port=4, *, period=0.05, name="", timeout=None)
    """

    __slots__ = ()
    component_class = "Ev3RemoteSensor"
    DEFAULT_PORT = 4
    _outputs = ("button1", "button2", "button3", "button4")

    @property
    def buttons(self) -> Optional[Tuple[int, ...]]:
        """The buttons held down, by number 1 to 4 (() for none); None until
        the first reading."""
        return self._current()

    def _value(self) -> Optional[Tuple[int, ...]]:
        return tuple(number for number, name in enumerate(self._outputs, 1)
                     if self._component.value(name))

    def _show(self, value: Any) -> str:
        return f"buttons {value}" if value else "no button"


class Motor(Device):
    """A motor on one or more output ports, driven by power.

    Motor(module, port="A", *, speed_control=False, name="", timeout=None)

    port: "A" to "D", or several ("BC") driven alike. A positive power
    turns forward as LEGO's documentation defines it. speed_control=True
    makes the power a speed that the brick holds under load.
    """

    __slots__ = ("_power", "_ports", "_speed_control")
    component_class = "Ev3MotorControl"
    POWER_RANGE: ClassVar[Tuple[int, int]] = (-100, 100)

    def __init__(self, module: Module, port: str = "A", *, speed_control: bool = False,
                 name: str = "", timeout: Optional[float] = None) -> None:
        self._ports = _motor_ports(port)
        self._power: float = 0
        self._speed_control = bool(speed_control)
        super().__init__(module, name=name, timeout=timeout)

    def _configure(self, timeout: Optional[float]) -> None:
        component = self._component
        wanted = {f"port{letter}": letter in self._ports for letter in "ABCD"}
        # The module's polarity +1 is LEGO's forward.
        wanted.update(revers=True, enable_speed_control=self._speed_control)
        for name, value in wanted.items():
            if component.value(name) is not value:
                component.set(name, value, timeout=timeout)

    @property
    def port(self) -> str:
        """The output ports driven, "A" to "D" ("BC" for two)."""
        return self._ports

    @property
    def power(self) -> float:
        """The power last given, in percent, -100 to 100 (0: stopped, brake
        on); positive is forward. Setting it runs the motor. The motor reads
        nothing back from the brick."""
        return self._power

    @power.setter
    def power(self, power: float) -> None:
        self.run(power)

    def run(self, power: float) -> None:
        """Runs the motor at power percent, -100 to 100 (whole percent: the
        fraction is dropped); 0 stops it with the brake on. Before the brick
        is connected the module keeps the power and sends it then."""
        value = _number("power", power)
        _within(f"{self._describe()} power", value, *self.POWER_RANGE, unit="%")
        self._component.set("inValue", value)
        self._power = value

    def stop(self) -> None:
        """Stops the motor, brake on."""
        self.run(0)

    def _where(self) -> str:
        return f"port {self._ports}" if len(self._ports) == 1 else f"ports {self._ports}"


class Sound(Device):
    """The brick's loudspeaker.

    Sound(module, *, volume=50, name="", timeout=None)
    """

    __slots__ = ("_frequency", "_volume")
    component_class = "Ev3Sound"
    FREQUENCY_RANGE: ClassVar[Tuple[int, int]] = (0, 65535)
    DURATION_RANGE: ClassVar[Tuple[int, int]] = (0, 65535)

    def __init__(self, module: Module, *, volume: float = 50, name: str = "",
                 timeout: Optional[float] = None) -> None:
        self._frequency: Optional[float] = None
        self._volume = _number("volume", volume)
        _check_catalogue(module, self.component_class, "volume", self._volume)
        super().__init__(module, name=name, timeout=timeout)

    def _configure(self, timeout: Optional[float]) -> None:
        self._component.set("volume", self._volume, timeout=timeout)

    @property
    def volume(self) -> float:
        """The loudness of the tones, in percent, 0 to 100."""
        return self._component.value("volume")

    @volume.setter
    def volume(self, volume: float) -> None:
        self._component.set("volume", _number("volume", volume))

    def tone(self, frequency: float, ms: float = 200, volume: Optional[float] = None, *,
             wait: bool = True, timeout: Optional[float] = None) -> None:
        """Plays a tone of frequency Hz (whole Hz, 0 to 65535; LEGO's firmware
        plays 250 to 10000) for ms milliseconds (0 to 65535), at volume
        percent (0 to 100; the current volume when None). A tone needs the
        brick: it waits (timeout, the host's when None) until the module is
        connected to it. With wait=True it returns once the tone is over,
        so that the next one follows it rather than cutting it short."""
        hz = _number("frequency", frequency)
        length = _number("ms", ms)
        _within(f"{self._describe()} frequency", hz, *self.FREQUENCY_RANGE, unit="Hz")
        _within(f"{self._describe()} duration", length, *self.DURATION_RANGE, unit="ms")
        if volume is not None:
            self.volume = volume
        Brick(self.module).wait_connected(timeout)
        self._component.set("duration", float(int(length)))
        # The module plays a tone for each change of frequency only; the
        # brick drops the fraction, so half a hertz more plays the same tone.
        value = float(int(hz))
        if value == self._frequency:
            value += 0.5
        self._component.set("frequency", value)
        self._frequency = value
        if wait:
            self.module.host.run(seconds=int(length) / 1000)

    def beep(self) -> None:
        """A short beep: 1000 Hz for 100 ms."""
        self.tone(1000, 100)


def _check_catalogue(module: Module, class_name: str, name: str, value: Any) -> None:
    """The catalogue's bounds for a value given to a constructor, checked
    before the component is created."""
    entry = module.find_class(class_name)
    if entry is None:
        return  # create() says so
    declared = entry.objects.get(name)
    low = declared.meta.get("min") if declared is not None else None
    high = declared.meta.get("max") if declared is not None else None
    if (low is not None and not value >= low) or (high is not None and not value <= high):
        raise OutOfRange(f"{name} {value:g} is outside {low:g} to {high:g}", low, high)


def _period_ms(period: Any) -> int:
    seconds = _number("period", period)
    _within("period", seconds, 0, 2**31 // 1000, unit="s")
    return int(seconds * 1000)


def _motor_ports(port: Any) -> str:
    if not isinstance(port, str) or not port:
        raise TypeError(f"a motor's port is a letter, \"A\" to \"D\" (or several: \"BC\"), "
                        f"not {port!r}")
    letters = port.upper()
    wrong = [c for c in letters if c not in "ABCD"]
    if wrong or len(set(letters)) != len(letters):
        raise OutOfRange(f"motor port {port!r}: the output ports are A to D, each once")
    return "".join(sorted(letters))
