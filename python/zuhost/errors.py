"""What can go wrong, as exceptions a program can tell apart: one kind of
error for one kind of mistake."""

from __future__ import annotations

from typing import Any, Optional


class ZuHostError(Exception):
    """The base of every error this library raises of its own."""


class ModuleError(ZuHostError):
    """The module answered a request with an Error packet: its code and its
    English text, as the module sent them. An error answer changes nothing in
    the module."""

    def __init__(self, code: int, text: str) -> None:
        super().__init__(code, text)
        self.code = code
        self.text = text

    def __str__(self) -> str:
        return f"the module answered error {self.code}: {self.text}"


class Timeout(ZuHostError, TimeoutError):
    """An answer, a reading or a module did not come within the time given.
    The message says why as far as the library can tell; a wait for a value
    also carries what it saw:

    - last_value: the last value seen during the wait (None: none came);
    - readings: how many values came during the wait and did not match;
    - brick_state: the module's word for its brick ("Searching", ...), or
      None for a module that has none;
    - ports: what the brick sees on its ports, when the port of the
      component looks wrong for it (else None)."""

    def __init__(self, message: str, *, last_value: Any = None, readings: int = 0,
                 brick_state: Optional[str] = None, ports: Optional[str] = None) -> None:
        super().__init__(message)
        self.last_value = last_value
        self.readings = readings
        self.brick_state = brick_state
        self.ports = ports


class ModuleLost(ZuHostError, ConnectionError):
    """The module's connection is gone (or was gone when the call began)."""


class ProtocolError(ZuHostError):
    """The module answered with something the protocol does not allow here,
    such as a Value for another object than the one asked for."""


class UnknownName(ZuHostError, LookupError):
    """A class, component or object name that the module's catalogue, its
    live components or the component do not have. The message names the
    closest names there are; .suggestions holds them."""

    def __init__(self, message: str, suggestions=()) -> None:
        super().__init__(message)
        self.suggestions = list(suggestions)


class ComponentGone(ZuHostError, LookupError):
    """A component that was destroyed (by this program, or when the host
    closed), or that the module no longer has, was used."""


class OutOfRange(ZuHostError, ValueError):
    """A value outside the bounds the module announces for the object (its
    catalogue's min and max), or outside what a device takes; found before
    anything is sent. .low and .high are the bounds (None where there is
    none)."""

    def __init__(self, message: str, low: Any = None, high: Any = None) -> None:
        super().__init__(message)
        self.low = low
        self.high = high
