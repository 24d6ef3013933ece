"""What can go wrong, as exceptions a program can tell apart."""

from __future__ import annotations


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
    """An answer, a value or a module did not come within the time given."""


class ModuleLost(ZuHostError, ConnectionError):
    """The module's connection is gone (or was gone when the call began)."""


class ProtocolError(ZuHostError):
    """The module answered with something the protocol does not allow here,
    such as a Value for another object than the one asked for."""


class UnknownName(ZuHostError, LookupError):
    """A class or component name that the module's catalogue or its live
    components do not have."""
