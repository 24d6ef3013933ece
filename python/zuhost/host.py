"""The host: listens for modules, and through each module creates, reads,
writes and destroys components and hears their events.

Everything runs on the caller's thread. The library reads from the network
while it waits: in every call that waits for the module (create, get, set,
destroy, ping, wait_for, wait_for_module) and in run() and poll(). Event
callbacks run then too, one at a time: while a callback runs, further events
are queued and handed out when it returns, so a callback may itself call
set() or get().
"""

from __future__ import annotations

import atexit
import collections
import logging
import math
import selectors
import socket
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Deque, Dict, List, Optional, Tuple

from . import protocol, signals, suggest
from .errors import (ComponentGone, ModuleError, ModuleLost, OutOfRange, ProtocolError, Timeout,
                     UnknownName, ZuHostError)
from .protocol import Flag, Kind, Selector
from .rules import ModuleRules, rules_for
from .values import bytes_to_value, meta_from_catalogue, value_to_bytes

log = logging.getLogger("zuhost")

DEFAULT_ADDRESS = "127.0.0.1"
DEFAULT_PORT = 8080
# The default for every call that waits, in seconds: longer than the 10 s
# between a real brick's beacons, so that a wait that starts as the module
# begins to look for its brick can see the brick found and its first reading.
DEFAULT_TIMEOUT = 20.0
# How long close() waits, at most, for the modules to destroy what the host
# created; a module that is gone or hung is not waited for longer.
CLOSE_TIMEOUT = 2.0
# How many lost modules are kept to be recognised when they come back.
_LOST_KEPT = 8
_RECV_SIZE = 256 * 1024


# --- The catalogue ------------------------------------------------------------


@dataclass
class ObjectSpec:
    """An object of a component class, as the catalogue describes it."""

    name: str
    kind: int
    size: int
    flags: int
    meta: Dict[str, Any] = field(default_factory=dict)

    @property
    def readable(self) -> bool:
        return bool(self.flags & Flag.READABLE)

    @property
    def writable(self) -> bool:
        return bool(self.flags & Flag.WRITABLE)


@dataclass
class ComponentClass:
    """A class of the module's catalogue: its class id, its component name
    ("Ev3MotorControl"), description and bound objects."""

    class_id: int
    name: str
    description: str
    objects: Dict[str, ObjectSpec] = field(default_factory=dict)


def _parse_catalogue(catalogue: dict) -> List[ComponentClass]:
    classes = []
    for entry in catalogue.get("components", []):
        if not isinstance(entry, dict) or not isinstance(entry.get("classId"), int):
            log.warning("catalogue entry without a class id dropped: %r", entry)
            continue
        objects = {}
        for item in entry.get("objects", []):
            if not isinstance(item, dict) or not isinstance(item.get("name"), str):
                continue
            kind = item.get("kind") if isinstance(item.get("kind"), int) else 0
            meta = item.get("meta") if isinstance(item.get("meta"), dict) else {}
            objects[item["name"]] = ObjectSpec(
                item["name"], kind, int(item.get("size", 0)), int(item.get("flags", 0)),
                meta_from_catalogue(kind, meta))
        classes.append(ComponentClass(entry["classId"], str(entry.get("name", "")),
                                      str(entry.get("description", "")), objects))
    return classes


# --- Components ---------------------------------------------------------------


@dataclass
class ObjectInfo:
    """An object of a live component, with its last known value: the one of
    its Component packet, then of its events and of the reads and writes
    through this library."""

    name: str
    kind: int
    flags: int
    raw: bytes

    @property
    def value(self) -> Any:
        """The last known value as a Python value (None when the module gave
        no bytes, as for an object the host may not read)."""
        try:
            return bytes_to_value(self.kind, Selector.VALUE, self.raw)
        except ValueError:
            return bytes(self.raw)

    @property
    def readable(self) -> bool:
        return bool(self.flags & Flag.READABLE)

    @property
    def writable(self) -> bool:
        return bool(self.flags & Flag.WRITABLE)


class Reading(collections.namedtuple("Reading", "value set raw")):
    """What a read gave: the value as a Python value, whether the object holds
    the selected meta value (the module's set byte), and the bytes."""


class Subscription:
    """A callback registered with on_event(); cancel() removes it."""

    def __init__(self, component: "Component", name: Optional[str], callback: Callable) -> None:
        self.component = component
        self.name = name
        self.callback = callback
        self.active = True

    def cancel(self) -> None:
        self.active = False
        try:
            self.component._subscriptions.remove(self)
        except ValueError:
            pass


class _Event:
    """An event as a wait sees it. A wait tells by identity whether the one
    it took is still the object's latest."""

    __slots__ = ("value", "raw")

    def __init__(self, value: Any, raw: bytes) -> None:
        self.value = value
        self.raw = raw


class _Waiter:
    def __init__(self, name: str) -> None:
        self.name = name
        self.events: Deque[_Event] = collections.deque()


class Component:
    """A live component of a module. Objects are named as the catalogue names
    them; values are Python values by the object's kind (bool, int, float,
    str). A name the component does not have raises UnknownName wherever it
    is used, with the closest names; a component that is gone raises
    ComponentGone."""

    def __init__(self, module: "Module", component_id: int, class_id: int) -> None:
        self.module = module
        self.id = component_id
        self.class_id = class_id
        self.objects: Dict[str, ObjectInfo] = {}
        self.alive = True
        self._gone = "is gone"
        self._subscriptions: List[Subscription] = []
        self._waiters: List[_Waiter] = []
        # Per object, its latest event while no wait_for has returned it.
        self._pending: Dict[str, _Event] = {}
        # The outputs that have no reading under the current setting yet.
        self._unread: set = set()
        # Events of outputs heard so far: readings, for a wait's message.
        self._output_events = 0
        # How a device class that wraps the component names it in messages.
        self._describe: Optional[Callable[[], str]] = None

    # What the module told of it

    @property
    def component_class(self) -> Optional[ComponentClass]:
        return self.module._classes_by_id.get(self.class_id)

    @property
    def class_name(self) -> str:
        """The component name of its class, such as "Ev3MotorControl"."""
        entry = self.component_class
        return entry.name if entry else f"class {self.class_id}"

    @property
    def name(self) -> str:
        """The instance name: the value of its "name" object."""
        info = self.objects.get("name")
        return info.value if info is not None and isinstance(info.value, str) else ""

    @property
    def label(self) -> str:
        """How messages name it: by the instance name the program gave
        ("'front' (Ev3DistanceSensor)"), else by its class and id."""
        if self._describe is not None:
            return self._describe()
        if self.name:
            return f"'{self.name}' ({self.class_name})"
        if self.id == protocol.MODULE_COMPONENT and self.class_id == 0:
            return f"{self.module.name}'s own objects"
        return f"{self.class_name} (component {self.id})"

    def value(self, name: str) -> Any:
        """The last known value of an object, without asking the module; None
        for an output that has no reading yet."""
        info = self._object(name)
        return self._shown(name, info.value)

    def has_reading(self, name: str) -> bool:
        """Whether the output holds a reading under the component's current
        setting (always true for what is not an output)."""
        self._object(name)
        return name not in self._unread

    def __repr__(self) -> str:
        instance = f" {self.name!r}" if self.name else ""
        state = "" if self.alive else " (gone)"
        return f"<Component {self.id} {self.class_name}{instance}{state}>"

    # Requests

    def get(self, name: str, selector="value", timeout: Optional[float] = None) -> Any:
        """Reads the object's value (or a meta value by selector name: "min",
        "max", "default", "aux", "text1" to "text4", "number", "list") from
        the module, as a Python value; None for an output that has no reading
        yet."""
        return self.read(name, selector, timeout).value

    def read(self, name: str, selector="value", timeout: Optional[float] = None) -> Reading:
        """Like get(), with the module's set byte and the bytes as well."""
        self._object(name)
        selector = protocol.selector_of(selector)
        connection = self.module._usable_connection()
        tag = connection.next_tag()
        answer = connection.request(protocol.encode_read(tag, self.id, selector, name), tag,
                                    timeout, f"reading {self.label} {name}")
        if not isinstance(answer, protocol.Value):
            raise ProtocolError(f"the module answered a Read with {type(answer).__name__}")
        if (answer.component_id, answer.selector, answer.name) != (self.id, selector, name):
            raise ProtocolError(
                f"the module answered a Read of {self.id} {name} with a Value of "
                f"{answer.component_id} {answer.name} (selector {answer.selector})")
        try:
            value = bytes_to_value(self._kind(name), selector, answer.value)
        except ValueError as error:
            raise ProtocolError(f"{self.label} {name}: {error}") from None
        if selector == Selector.VALUE:
            if name in self.objects:
                self.objects[name].raw = answer.value
            value = self._shown(name, value)
        return Reading(value, answer.set, answer.value)

    def set(self, name: str, value: Any, selector="value", timeout: Optional[float] = None) -> None:
        """Writes the object's value (or a meta value) as the module takes it:
        a bool, int or float object takes that Python type (int for a float
        too), a text object a str, "list" a list of str, and bytes go out as
        they are. Before anything is sent: TypeError or ValueError for a
        value that does not fit the object's kind, OutOfRange for a value
        outside the min and max the catalogue announces for the object."""
        self._object(name)
        selector = protocol.selector_of(selector)
        data = value_to_bytes(self._kind(name), selector, value)
        if selector == Selector.VALUE and not isinstance(value, (bytes, bytearray)):
            self._check_bounds(name, value)
        connection = self.module._usable_connection()
        tag = connection.next_tag()
        info = self.objects.get(name)
        changed = info is None or info.raw != data
        setting = (selector == Selector.VALUE and info is not None
                   and bool(info.flags & Flag.SETTING))
        resets = setting and changed and self.module.rules.resets_readings(self, name)

        def answered(answer) -> None:
            # At once, as the answer is read: an event after it in the stream
            # is a reading under the new setting, one before it is not.
            if not isinstance(answer, protocol.Ok):
                return
            if resets:
                # The readings told so far were taken under the old setting
                # (another port): no wait may take them now. A setting that
                # changes no reading (a poll period) keeps them.
                self._pending.clear()
                self._await_readings()

        answer = connection.request(protocol.encode_write(tag, self.id, selector, name, data), tag,
                                    timeout, f"writing {self.label} {name}", answered)
        if not isinstance(answer, protocol.Ok):
            raise ProtocolError(f"the module answered a Write with {type(answer).__name__}")
        if selector == Selector.VALUE and info is not None and info.readable:
            info.raw = data

    def __getitem__(self, name: str) -> Any:
        return self.get(name)

    def __setitem__(self, name: str, value: Any) -> None:
        self.set(name, value)

    def destroy(self, timeout: Optional[float] = None) -> None:
        """Destroys the component in the module."""
        self._check_alive()
        connection = self.module._usable_connection()
        tag = connection.next_tag()
        answer = connection.request(protocol.encode_destroy(tag, self.id), tag, timeout,
                                    f"destroying {self.label}")
        if not isinstance(answer, protocol.Ok):
            raise ProtocolError(f"the module answered a Destroy with {type(answer).__name__}")
        self.module._forget(self, "was destroyed")

    # Events

    def on_event(self, name: Optional[str], callback: Callable[["Component", str, Any], Any]
                 ) -> Subscription:
        """Calls callback(component, name, value) for each event of the
        object (of every object when name is None)."""
        if name is not None:
            self._object(name)
        else:
            self._check_alive()
        subscription = Subscription(self, name, callback)
        self._subscriptions.append(subscription)
        return subscription

    def wait_for(self, name: str, condition: Any = None, timeout: Optional[float] = None, *,
                 current: bool = False) -> Any:
        """Waits for an event of the object whose value matches, and returns
        that value. condition is a callable taking the value, or a value to
        be equal to, or None for any event. The object's latest event counts
        too when no wait has returned it yet: a module sends an event only
        for a change, so a reading that came in before the wait is the
        current one. With current=True the last known value (that of the
        component's introduction too) is taken at once when it matches; an
        output without a reading yet has none. A Timeout says why: how many
        values came and the last of them, the brick's state, and what the
        brick sees on the port when that looks wrong."""
        test = _test_of(condition)
        info = self._object(name)
        self.module._usable_connection()
        pending = self._pending.get(name)
        # A write or read since the event told a newer value.
        if pending is not None and pending.raw == info.raw and test(pending.value):
            del self._pending[name]
            return pending.value
        if current:
            last = self.value(name)
            if last is not None and test(last):
                return last
        waiter = _Waiter(name)
        self._waiters.append(waiter)
        found: List[Any] = []
        seen: List[Any] = []

        def matched() -> bool:
            while waiter.events:
                event = waiter.events.popleft()
                if test(event.value):
                    if self._pending.get(name) is event:
                        del self._pending[name]  # taken: a later wait wants a later event
                    found.append(event.value)
                    return True
                seen.append(event.value)
            if not self.module.connected:
                raise ModuleLost(f"the module {self.module.name} was lost while waiting for "
                                 f"{self.label} {name}")
            if not self.alive:
                raise ComponentGone(f"{self.label} {self._gone} while waiting for {name}")
            return False

        def why(limit: float) -> Timeout:
            if seen:
                told = "value" if len(seen) == 1 else "values"
                happened = (f"{len(seen)} {told} within {limit:g} s, none matched; the last was "
                            f"{_shown_value(seen[-1])}")
            else:
                held = self.value(name)
                happened = f"no reading at all within {limit:g} s" + (
                    f" (it holds {_shown_value(held)}, told before)" if held is not None else "")
            return self._wait_failed(f"waiting for {self.label} {name}", happened,
                                     seen[-1] if seen else None, len(seen))

        try:
            self.module.host._wait(matched, timeout, f"waiting for {self.label} {name}", why)
        finally:
            self._waiters.remove(waiter)
        return found[0]

    # Inside

    def _wait_failed(self, what: str, happened: str, last: Any, count: int) -> Timeout:
        """The Timeout of a wait for a value that did not match: what
        happened meanwhile, then what the module and its brick say."""
        rules = self.module.rules
        parts = [happened]
        state = rules.brick_state(self.module)
        if state is not None:
            parts.append(f"the brick is {state}")
        trouble = rules.port_trouble(self)
        ports = None
        if trouble is not None:
            sentence, ports = trouble
            parts.append(sentence)
        return Timeout(f"{what}: " + "; ".join(parts), last_value=last, readings=count,
                       brick_state=state, ports=ports)

    def _check_alive(self) -> None:
        if not self.alive:
            raise ComponentGone(f"{self.label} {self._gone}")

    def _object(self, name: str) -> ObjectInfo:
        self._check_alive()
        info = self.objects.get(name)
        if info is None:
            entry = self.component_class
            if entry is not None and name in entry.objects:
                declared = entry.objects[name]
                return ObjectInfo(name, declared.kind, declared.flags, b"")
            names = list(self.objects) + (list(entry.objects) if entry else [])
            hint = suggest.closest(name, names)
            raise UnknownName(f"{self.label} has no object {name!r}{suggest.did_you_mean(hint)}",
                              hint)
        return info

    def _kind(self, name: str) -> Optional[int]:
        info = self.objects.get(name)
        if info is not None:
            return info.kind
        entry = self.component_class
        if entry is not None and name in entry.objects:
            return entry.objects[name].kind
        return None

    def _check_bounds(self, name: str, value: Any) -> None:
        entry = self.component_class
        declared = entry.objects.get(name) if entry is not None else None
        if declared is None or declared.kind not in (Kind.INT, Kind.UINT, Kind.FLOAT):
            return
        low, high = declared.meta.get("min"), declared.meta.get("max")
        low = low if isinstance(low, (int, float)) and not isinstance(low, bool) else None
        high = high if isinstance(high, (int, float)) and not isinstance(high, bool) else None
        # Written so that NaN is outside every bound.
        below = low is not None and not value >= low
        above = high is not None and not value <= high
        if below or above:
            raise OutOfRange(f"{self.label} {name} {_shown_value(value)} "
                             f"{_outside(low, high)}", low, high)

    def _shown(self, name: str, value: Any) -> Any:
        if name in self._unread:
            return None
        return self.module.rules.shown(self, name, value)

    def _outputs(self) -> List[str]:
        return [n for n, o in self.objects.items()
                if o.flags & Flag.INOUT and o.readable and not o.writable]

    def _await_readings(self) -> None:
        """From now on the outputs hold no reading until each is told one:
        what came before is of the old setting."""
        if not self.module.rules.first_reading_told:
            return
        outputs = self._outputs()
        self._unread.update(outputs)
        for name in outputs:
            self._pending.pop(name, None)
        for waiter in self._waiters:
            if waiter.name in outputs:
                waiter.events.clear()

    def _update(self, state: protocol.ComponentState) -> None:
        self.class_id = state.class_id
        self.objects = {o.name: ObjectInfo(o.name, o.kind, o.flags, o.value) for o in state.objects}
        # A new introduction (the module came back) tells the current values;
        # an event it contradicts no longer stands for one.
        for name, event in list(self._pending.items()):
            info = self.objects.get(name)
            if info is None or info.raw != event.raw:
                del self._pending[name]

    def _event(self, name: str, raw: bytes) -> None:
        info = self.objects.get(name)
        kind = info.kind if info is not None else self._kind(name)
        try:
            value = bytes_to_value(kind, Selector.VALUE, raw)
        except ValueError as error:
            log.warning("event of %s %s dropped: %s", self.label, name, error)
            return
        if info is not None:
            info.raw = raw
            if info.flags & Flag.INOUT and info.readable and not info.writable:
                self._output_events += 1
        self._unread.discard(name)  # an event is a reading
        value = self._shown(name, value)
        event = _Event(value, bytes(raw))
        self._pending[name] = event
        for waiter in self._waiters:
            if waiter.name == name:
                waiter.events.append(event)
        for subscription in self._subscriptions:
            if subscription.name is None or subscription.name == name:
                self.module.host._due.append((subscription, self, name, value))

    def _ended(self, why: str) -> None:
        self.alive = False
        self._gone = why


def _test_of(condition: Any) -> Callable[[Any], bool]:
    """A wait's condition as a test: a callable as it is, None for any value,
    else equality."""
    if callable(condition):
        return condition
    if condition is None:
        return lambda value: True
    return lambda value: value == condition


def _shown_value(value: Any) -> str:
    if isinstance(value, float):
        return f"{value:g}"
    return repr(value) if isinstance(value, str) else str(value)


def _outside(low: Any, high: Any) -> str:
    if low is not None and high is not None:
        return f"is outside {_shown_value(low)} to {_shown_value(high)}"
    if low is not None:
        return f"is below the minimum {_shown_value(low)}"
    return f"is above the maximum {_shown_value(high)}"


# --- Modules ------------------------------------------------------------------


class Module:
    """A module connected to the host: its catalogue and its live
    components. A module that drops its connection and comes back with the
    same components is the same Module (and its Component objects go on
    working); requests while it is away raise ModuleLost."""

    def __init__(self, host: "Host", connection: "_Connection") -> None:
        self.host = host
        self.name = ""
        self.version = 0
        # The id the module keeps for its life (version 2); None without one.
        self.instance: Optional[str] = None
        self.catalogue: dict = {}
        self.rules: ModuleRules = rules_for("")
        self.classes: List[ComponentClass] = []
        self._classes_by_id: Dict[int, ComponentClass] = {}
        self._components: Dict[int, Component] = {}
        # The ids of the components this host created and has not destroyed,
        # in the order they came: close() destroys them.
        self._created: List[int] = []
        # Of those, the ones whose Component packet has not come yet.
        self._announcing: set = set()
        self._connection: Optional[_Connection] = None
        # A module nobody has used yet may turn out to be a lost one that
        # came back before its old connection was seen to close.
        self._fresh = True
        self._attach(connection)

    @property
    def connected(self) -> bool:
        return self._connection is not None and self._connection.open

    @property
    def peer(self) -> Optional[Tuple[str, int]]:
        return self._connection.peer if self._connection else None

    @property
    def components(self) -> List[Component]:
        """The live components the host created, in component-id order (the
        module's own objects are module_component)."""
        own = self.module_component
        return [self._components[key] for key in sorted(self._components)
                if self._components[key] is not own]

    @property
    def module_component(self) -> Optional[Component]:
        """The module's own objects (version 2: component 0, class id 0),
        read and written as any component's; None for a module without."""
        own = self._components.get(protocol.MODULE_COMPONENT)
        return own if own is not None and own.class_id == 0 and self.version >= 2 else None

    def component(self, key) -> Component:
        """A live component by component id or by instance name."""
        if isinstance(key, int) and key in self._components:
            return self._components[key]
        for component in self.components:
            if isinstance(key, str) and component.name == key:
                return component
        hint = suggest.closest(str(key), [c.name for c in self.components])
        raise UnknownName(f"no live component {key!r} in {self.name}{suggest.did_you_mean(hint)}",
                          hint)

    def find_class(self, key) -> Optional[ComponentClass]:
        """A class of the catalogue by class id or component name (exact, or
        any case when only one class matches)."""
        if isinstance(key, ComponentClass):
            return key
        if isinstance(key, int):
            return self._classes_by_id.get(key)
        exact = [c for c in self.classes if c.name == key]
        if exact:
            return exact[0]
        folded = [c for c in self.classes if c.name.lower() == str(key).lower()]
        return folded[0] if len(folded) == 1 else None

    def create(self, component_class, name: str = "", timeout: Optional[float] = None
               ) -> Component:
        """Creates a component of a class given by component name
        ("Ev3MotorControl"), class id or ComponentClass, with an optional
        instance name, and returns it once the module has announced it. A
        class id that is not in the catalogue is sent anyway (the module
        answers error 3); an unknown name raises UnknownName."""
        entry = self.find_class(component_class)
        if entry is None and not isinstance(component_class, int):
            names = [c.name for c in self.classes]
            hint = suggest.closest(str(component_class), names)
            more = suggest.did_you_mean(hint) or "; the classes are " + ", ".join(names)
            raise UnknownName(f"no class {component_class!r} in {self.name}'s catalogue{more}",
                              hint)
        class_id = entry.class_id if entry else component_class
        connection = self._usable_connection()
        tag = connection.next_tag()
        what = f"creating {entry.name if entry else class_id}"
        started = time.monotonic()
        # Counted as this host's once answered, also when this call is left
        # before the answer comes (a timeout, Ctrl-C): close() destroys it.
        connection.creates.add(tag)
        answer = connection.request(protocol.encode_create(tag, class_id, name), tag, timeout, what)
        if not isinstance(answer, protocol.Created):
            raise ProtocolError(f"the module answered a Create with {type(answer).__name__}")
        # The Component packet with its objects follows the answer.
        left = self.host._timeout(timeout)
        left = None if left is None else max(0.0, left - (time.monotonic() - started))

        def announced() -> bool:
            if not connection.open:
                raise ModuleLost(f"the module {self.name} was lost while {what}")
            return answer.component_id in connection.announced

        self.host._wait(announced, left, what, lambda limit: Timeout(
            f"{what}: {self.name} sent no Component packet within {limit:g} s"))
        return self._components[answer.component_id]

    def ping(self, timeout: Optional[float] = None) -> float:
        """Sends a Ping and returns the round trip in seconds."""
        connection = self._usable_connection()
        tag = connection.next_tag()
        started = time.monotonic()
        answer = connection.request(protocol.encode_ping(tag), tag, timeout, "ping")
        if not isinstance(answer, protocol.Ok):
            raise ProtocolError(f"the module answered a Ping with {type(answer).__name__}")
        return time.monotonic() - started

    def wait_connected(self, timeout: Optional[float] = None) -> None:
        """Waits until the module is connected (again)."""
        self.host._wait(lambda: self.connected, timeout, f"waiting for {self.name} to come back",
                        lambda limit: Timeout(f"waiting for {self.name} to come back: it did "
                                              f"not connect again within {limit:g} s"))

    def __repr__(self) -> str:
        state = "connected" if self.connected else "lost"
        return f"<Module {self.name} {state}, {len(self._components)} components>"

    # Inside

    def _usable_connection(self) -> "_Connection":
        self._fresh = False
        if not self.connected:
            raise ModuleLost(f"the module {self.name} is not connected")
        return self._connection

    def _live_key(self, components=None) -> tuple:
        # A module with an instance id is known by it; one without, by its
        # name and its live components.
        if self.instance:
            return "instance", self.instance
        if components is None:
            components = {c.id: c.class_id for c in self._components.values()}
        return self.name, frozenset(components.items())

    def _attach(self, connection: "_Connection") -> None:
        """Takes the connection's introduction as the module's state."""
        self._connection = connection
        connection.module = self
        self.name = str(connection.hello.catalogue.get("module", ""))
        self.version = connection.hello.version
        self.instance = _instance_of(connection.hello)
        self.catalogue = connection.hello.catalogue
        self.rules = rules_for(self.name)
        self.classes = _parse_catalogue(self.catalogue)
        self._classes_by_id = {c.class_id: c for c in self.classes}
        states = connection.introduction
        for component_id in list(self._components):
            old = self._components[component_id]
            state = states.get(component_id)
            if state is None or state.class_id != old.class_id:
                old._ended("is gone: the module came back without it")
                del self._components[component_id]
        self._created = [i for i in self._created if i in states]
        for component_id, state in states.items():
            self._component_state(state)

    def _component_state(self, state: protocol.ComponentState) -> None:
        component = self._components.get(state.component_id)
        if component is None or component.class_id != state.class_id:
            if component is not None:
                component._ended("is gone: the module gave its id to another component")
            component = Component(self, state.component_id, state.class_id)
            self._components[state.component_id] = component
        component._update(state)
        if state.component_id in self._announcing:
            # Created by this host: its outputs hold no reading yet.
            self._announcing.discard(state.component_id)
            component._await_readings()

    def _forget(self, component: Component, why: str) -> None:
        component._ended(why)
        if self._components.get(component.id) is component:
            del self._components[component.id]
            if component.id in self._created:
                self._created.remove(component.id)

    def _destroyed(self, component_id: int) -> None:
        """What close() destroyed, or found gone already."""
        if component_id in self._created:
            self._created.remove(component_id)
        component = self._components.pop(component_id, None)
        if component is not None:
            component._ended("was destroyed when the host closed")


def _instance_of(hello: protocol.Hello) -> Optional[str]:
    instance = hello.catalogue.get("instance")
    return instance if isinstance(instance, str) and instance else None


class _Connection:
    """One module's TCP connection: the stream cut into packets, the
    introduction, and the answers to the requests in flight."""

    _WAITING = object()

    def __init__(self, host: "Host", sock: socket.socket, peer) -> None:
        self.host = host
        self.sock = sock
        self.peer = peer
        self.reader = protocol.PacketReader()
        self.open = True
        self.hello: Optional[protocol.Hello] = None
        self.live_expected = 0
        self.introduction: Dict[int, protocol.ComponentState] = {}
        self.module: Optional[Module] = None
        self.answers: Dict[int, Any] = {}
        self.hooks: Dict[int, Callable[[Any], None]] = {}
        # Components whose Component packet has come on this connection.
        self.announced: set = set()
        # Tags of the Create requests not answered yet.
        self.creates: set = set()
        # A send was cut short by an exception (Ctrl-C, say): how much of its
        # packet went out is not known, so nothing more may follow it.
        self.in_doubt = False
        self._tag = 0

    def next_tag(self) -> int:
        self._tag = self._tag % 0xFFFFFFFF + 1  # 1 to 2**32 - 1; 0 is left unused
        return self._tag

    def request(self, packet: bytes, tag: int, timeout: Optional[float], what: str,
                answered: Optional[Callable[[Any], None]] = None):
        """Sends the packet and waits for its answer; answered(answer) is
        called as soon as the answer is read, before the packets after it."""
        self.answers[tag] = self._WAITING
        if answered is not None:
            self.hooks[tag] = answered
        name = self.module.name if self.module else "the module"
        try:
            self.send(packet, what)
            self.host._wait(
                lambda: self.answers[tag] is not self._WAITING or not self.open, timeout, what,
                lambda limit: Timeout(f"{what}: no answer from {name} within {limit:g} s"))
            answer = self.answers[tag]
        finally:
            del self.answers[tag]
            self.hooks.pop(tag, None)
        if answer is self._WAITING:
            name = self.module.name if self.module else "module"
            raise ModuleLost(f"the module {name} was lost while {what}")
        if isinstance(answer, protocol.Error):
            raise ModuleError(answer.code, answer.text)
        return answer

    def send(self, data: bytes, what: str = "sending") -> None:
        if self.in_doubt:
            raise ModuleLost(f"{what}: an earlier request was interrupted while it was sent")
        try:
            self.sock.sendall(data)
        except socket.timeout:
            # Part of a packet may have gone: the stream can no longer be trusted.
            self.host._close(self, "the module did not take a request in time")
            raise Timeout(f"{what}: the module did not take the request in time") from None
        except OSError as error:
            self.host._close(self, str(error))
            raise ModuleLost(f"{what}: {error}") from None
        except BaseException:
            self.in_doubt = True
            raise

    def fileno(self) -> int:
        return self.sock.fileno()

    def handle(self, packet_type: int, payload: bytes) -> None:
        try:
            packet = protocol.decode(packet_type, payload)
        except protocol.MalformedPacket as error:
            log.warning("packet from the module dropped: %s", error)
            return
        if isinstance(packet, protocol.Hello):
            self._hello(packet)
        elif self.hello is None:
            log.warning("%s before the module's Hello dropped", type(packet).__name__)
        elif isinstance(packet, protocol.ComponentState):
            self.announced.add(packet.component_id)
            if self.module is None:
                self.introduction[packet.component_id] = packet
                if len(self.introduction) >= self.live_expected:
                    self.host._introduced(self)
            else:
                self.module._component_state(packet)
        elif isinstance(packet, protocol.Event):
            component = self.module._components.get(packet.component_id) if self.module else None
            if component is not None:
                component._event(packet.name, packet.value)
        else:
            if isinstance(packet, protocol.Created):
                # Its Component packet follows; an id the module gives again
                # after a Destroy must not count as announced already.
                self.announced.discard(packet.component_id)
            answers_create = isinstance(packet, (protocol.Created, protocol.Error))
            if answers_create and packet.tag in self.creates:
                self.creates.discard(packet.tag)
                if isinstance(packet, protocol.Created) and self.module is not None:
                    self.module._created.append(packet.component_id)
                    self.module._announcing.add(packet.component_id)
            if isinstance(packet, protocol.Error) and packet.tag == 0:
                # An error the module could not pin on a request of ours.
                log.warning("the module reported error %d: %s", packet.code, packet.text)
                return
            if self.answers.get(packet.tag, None) is not self._WAITING:
                log.warning("%s with tag %d answers no request in flight; dropped",
                            type(packet).__name__, packet.tag)
                return
            self.answers[packet.tag] = packet
            hook = self.hooks.pop(packet.tag, None)
            if hook is not None:
                hook(packet)

    def _hello(self, packet: protocol.Hello) -> None:
        if self.hello is not None:
            log.warning("a second Hello on one connection dropped")
            return
        if not protocol.OLDEST_VERSION <= packet.version <= protocol.VERSION:
            log.warning("module speaks protocol version %d, which this host does not know; "
                        "going on as for version %d", packet.version, protocol.VERSION)
        self.hello = packet
        live = packet.catalogue.get("live", 0)
        self.live_expected = live if isinstance(live, int) and live > 0 else 0
        if self.live_expected == 0:
            self.host._introduced(self)


# --- The host -----------------------------------------------------------------


class Host:
    """Listens for modules (address 127.0.0.1, port 8080 by default; port 0
    takes any free port, which .port then gives) and holds the modules that
    connect. timeout is the default, in seconds, for every call that waits;
    a call's own timeout overrides it, and float("inf") waits for ever.

    What the host created goes with it: close(), the end of a `with` block
    however it is left, and the end of the program destroy those components.
    While a Host is open, a SIGTERM left at its default raises SystemExit(143)
    so that the program unwinds (see signals.py)."""

    def __init__(self, address: str = DEFAULT_ADDRESS, port: int = DEFAULT_PORT, *,
                 timeout: float = DEFAULT_TIMEOUT) -> None:
        self.timeout = timeout
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        try:
            self._listener = socket.create_server((address, port), family=family, backlog=16)
        except OSError as error:
            raise OSError(error.errno, f"cannot listen on {address} port {port}: "
                          f"{error.strerror}") from None
        self._listener.setblocking(False)
        self.address, self.port = self._listener.getsockname()[:2]
        self._selector = selectors.DefaultSelector()
        self._selector.register(self._listener, selectors.EVENT_READ, None)
        self._connections: List[_Connection] = []
        self._modules: List[Module] = []
        self._lost: List[Module] = []
        self._due: Deque[Tuple[Subscription, Component, str, Any]] = collections.deque()
        self._dispatching = False
        self._running = 0  # run() calls under way
        self._stopping = False
        self._closing = False
        self._closed = False
        self._holds_sigterm = signals.hold_sigterm()
        atexit.register(self.close)

    @property
    def modules(self) -> List[Module]:
        """The connected modules, in the order they came."""
        return [m for m in self._modules if m.connected]

    def wait_for_module(self, timeout: Optional[float] = 30) -> Module:
        """The first connected module; waits for one to connect and introduce
        itself when there is none."""
        return self.wait_for_modules(1, timeout)[0]

    def wait_for_modules(self, count: int, timeout: Optional[float] = 30) -> List[Module]:
        """The first count connected modules, waiting until that many are."""
        what = f"waiting for {count} module{'s' if count != 1 else ''}"

        def why(limit: float) -> Timeout:
            return Timeout(f"{what}: {len(self.modules)} connected within {limit:g} s; is "
                           f"ev3-module running, and does it connect to {self.address} port "
                           f"{self.port}?")

        self._wait(lambda: len(self.modules) >= count, timeout, what, why)
        modules = self.modules[:count]
        for module in modules:
            module._fresh = False
        return modules

    def run(self, seconds: Optional[float] = None, until: Optional[Callable[[], bool]] = None
            ) -> bool:
        """Reads from the modules and runs event callbacks for a while: for
        seconds (for ever when None), or until until() is true or stop() is
        called. True when until() or stop() ended it, False when the time
        ran out."""
        deadline = None if seconds is None else time.monotonic() + seconds
        self._running += 1
        try:
            while True:
                self._dispatch()
                if self._stopping or (until is not None and until()):
                    return True
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    return False
                self._pump(left)
        finally:
            self._running -= 1
            self._stopping = False

    def poll(self) -> None:
        """Handles what has arrived, without waiting."""
        self._pump(0)
        self._dispatch()

    def stop(self) -> None:
        """Ends run() (from a callback, say) once the current callback
        returns; events still queued are handed out in the next wait. Outside
        run() it does nothing."""
        if self._running:
            self._stopping = True

    def close(self, timeout: float = CLOSE_TIMEOUT) -> None:
        """Destroys the components this host created (waiting at most timeout
        seconds for the modules to answer), closes every module connection
        and stops listening. Leaving a `with Host()` block calls it, however
        the block is left, and so does the end of the program. While it runs,
        Ctrl-C and SIGTERM are held back and raised once it is done."""
        if self._closed or self._closing:
            return
        self._closing = True
        atexit.unregister(self.close)
        with signals.HeldBack() as held:
            try:
                self._selector.unregister(self._listener)  # no newcomers now
                self._destroy_created(timeout)
            finally:
                for connection in list(self._connections):
                    self._close(connection, "the host closed", keep=False)
                self._listener.close()
                self._selector.close()
                self._closed = True
        if self._holds_sigterm:
            self._holds_sigterm = False
            signals.release_sigterm()
        held.raise_noted()

    def __enter__(self) -> "Host":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<Host {self.address} port {self.port}, {len(self.modules)} modules>"

    # The end

    def _destroy_created(self, timeout: float) -> None:
        """Destroys what this host created in each connected module: the
        Destroy requests go out at once, newest first, and the answers are
        awaited until the deadline. Callbacks do not run meanwhile."""
        deadline = time.monotonic() + max(0.0, timeout)
        # (connection, its module, component id): the tag of its Destroy
        asked: Dict[Tuple[_Connection, Module, int], int] = {}
        while True:
            for connection in list(self._connections):
                module = connection.module
                if module is None or module._connection is not connection or not connection.open:
                    continue
                for component_id in reversed(module._created):
                    if (connection, module, component_id) in asked or connection.in_doubt:
                        continue
                    tag = connection.next_tag()
                    connection.answers[tag] = connection._WAITING
                    asked[connection, module, component_id] = tag
                    # A module that stopped reading must not hold the close.
                    connection.sock.settimeout(max(0.05, deadline - time.monotonic()))
                    try:
                        connection.send(protocol.encode_destroy(tag, component_id),
                                        f"destroying component {component_id}")
                    except ZuHostError:
                        break
            for (connection, module, component_id), tag in list(asked.items()):
                answer = connection.answers.get(tag, connection._WAITING)
                if answer is connection._WAITING:
                    continue
                del connection.answers[tag]
                del asked[connection, module, component_id]
                if not isinstance(answer, protocol.Ok) and not (
                        isinstance(answer, protocol.Error)
                        and answer.code == protocol.ErrorCode.UNKNOWN_COMPONENT):
                    log.warning("module %s did not destroy component %d: %s", module.name,
                                component_id, getattr(answer, "text", type(answer).__name__))
                module._destroyed(component_id)  # gone, or not to be asked again
            waiting = [c for c, _, _ in asked if c.open and not c.in_doubt]
            creating = [c for c in self._connections if c.creates and c.module is not None]
            left = deadline - time.monotonic()
            if (not waiting and not creating) or left <= 0:
                break
            self._pump(left)
        for module in self._modules:
            if module._created:
                ids = ", ".join(str(i) for i in module._created)
                if module._connection is None or not module.connected:
                    why = "it was not connected"
                elif module._connection.in_doubt:
                    why = "a request was interrupted while it was sent; nothing could follow"
                else:
                    why = f"no answer within {timeout:g} s"
                log.warning("module %s keeps component%s %s that this host created: %s",
                            module.name, "s" if len(module._created) > 1 else "", ids, why)

    # The loop

    def _timeout(self, timeout: Optional[float]) -> Optional[float]:
        timeout = self.timeout if timeout is None else timeout
        return None if timeout is None or math.isinf(timeout) else timeout

    def _wait(self, condition: Callable[[], bool], timeout: Optional[float], what: str,
              why: Optional[Callable[[float], Timeout]] = None) -> None:
        """Reads and dispatches until condition() holds; when it has not
        within the timeout (None: the host's), raises the Timeout that
        why(limit) gives, which says why."""
        if self._closed:
            raise ModuleLost(f"{what}: the host is closed")
        limit = self._timeout(timeout)
        deadline = None if limit is None else time.monotonic() + limit
        while True:
            self._dispatch()
            if condition():
                return
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                assert limit is not None
                if why is not None:
                    raise why(limit)
                raise Timeout(f"{what}: not within {limit:g} s")
            self._pump(left)

    def _catch_up(self) -> None:
        """Handles what has arrived, without waiting and without running
        callbacks: for a value a program reads as an attribute."""
        if not self._closed and not self._closing:
            self._pump(0)

    def _pump(self, timeout: Optional[float]) -> None:
        if self._closed:
            raise ModuleLost("the host is closed")
        for key, _ in self._selector.select(timeout):
            if key.data is None:
                self._accept()
            else:
                self._read(key.data)

    def _accept(self) -> None:
        while True:
            try:
                sock, peer = self._listener.accept()
            except (BlockingIOError, InterruptedError):
                return
            except OSError as error:
                log.warning("accepting a module failed: %s", error)
                return
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sock.settimeout(self.timeout if self.timeout and not math.isinf(self.timeout) else None)
            connection = _Connection(self, sock, peer)
            self._connections.append(connection)
            self._selector.register(sock, selectors.EVENT_READ, connection)
            log.debug("module connected from %s:%d", *peer[:2])

    def _read(self, connection: _Connection) -> None:
        try:
            data = connection.sock.recv(_RECV_SIZE)
        except (BlockingIOError, InterruptedError, socket.timeout):
            return
        except OSError as error:
            self._close(connection, str(error))
            return
        if not data:
            self._close(connection, "the module closed the connection")
            return
        connection.reader.feed(data)
        while connection.open:
            try:
                packet = connection.reader.next()
            except protocol.MalformedPacket as error:
                # No way to find the next packet: the module connects again.
                log.warning("%s; dropping the connection", error)
                self._close(connection, str(error))
                return
            if packet is None:
                return
            connection.handle(*packet)

    def _dispatch(self) -> None:
        if self._dispatching:
            return
        self._dispatching = True
        try:
            while self._due and not self._stopping:
                subscription, component, name, value = self._due.popleft()
                if not subscription.active:
                    continue
                try:
                    subscription.callback(component, name, value)
                except Exception:
                    log.exception("event callback %r raised", subscription.callback)
        finally:
            self._dispatching = False

    # Modules coming and going

    def _introduced(self, connection: _Connection) -> None:
        hello = connection.hello
        components = {cid: state.class_id for cid, state in connection.introduction.items()}
        instance = _instance_of(hello)
        key = (("instance", instance) if instance
               else (str(hello.catalogue.get("module", "")), frozenset(components.items())))
        for module in self._lost:
            if module._live_key() == key:
                self._lost.remove(module)
                module._attach(connection)
                log.info("module %s is back", module.name)
                return
        module = Module(self, connection)
        self._modules.append(module)
        log.info("module %s connected from %s:%d", module.name, *connection.peer[:2])

    def _close(self, connection: _Connection, reason: str, keep: bool = True) -> None:
        if not connection.open:
            return
        connection.open = False
        try:
            self._selector.unregister(connection.sock)
        except (KeyError, ValueError):
            pass
        connection.sock.close()
        self._connections.remove(connection)
        module = connection.module
        if module is None or module._connection is not connection:
            return
        log.info("module %s lost: %s", module.name, reason)
        if not keep:
            return
        # A module that reopens its connection can be heard before its old
        # connection is seen to close: then the newcomer is this module (the
        # latest, when it has reopened more than once).
        for newcomer in reversed(self._modules):
            if (newcomer is not module and newcomer._fresh and newcomer.connected
                    and newcomer._live_key() == module._live_key()):
                self._modules.remove(newcomer)
                module._attach(newcomer._connection)
                for component_id, heard in newcomer._components.items():
                    module._components[component_id].objects = heard.objects
                log.info("module %s is back", module.name)
                return
        if module._fresh:
            # Nobody has used it: there is nothing to carry over to its return.
            self._modules.remove(module)
            return
        self._lost.append(module)
        for forgotten in self._lost[:-_LOST_KEPT]:
            self._modules.remove(forgotten)
        del self._lost[:-_LOST_KEPT]
