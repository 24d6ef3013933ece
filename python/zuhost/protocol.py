"""The host protocol, versions 1 and 2, as a host sees it: framing, the requests a
host sends and the packets a module sends back (docs/host-protocol.md).

Pure functions and one stream cutter; no sockets here, so every byte layout
can be checked on its own.
"""

from __future__ import annotations

import enum
import json
import struct
from dataclasses import dataclass, field
from typing import List, Optional

VERSION = 2  # the newest this host speaks
OLDEST_VERSION = 1
# From version 2 on, component 0 (class id 0) holds the module's own objects.
MODULE_COMPONENT = 0
MAX_PACKET_SIZE = 65536
LENGTH_SIZE = 4
MAX_NAME_SIZE = 255


class PacketType(enum.IntEnum):
    HELLO = 0x01
    COMPONENT = 0x02
    EVENT = 0x03
    CREATE = 0x10
    DESTROY = 0x11
    WRITE = 0x12
    READ = 0x13
    PING = 0x14
    OK = 0x80
    CREATED = 0x81
    VALUE = 0x82
    ERROR = 0xFF


class Selector(enum.IntEnum):
    """Which of an object's values a read or write addresses."""

    VALUE = 0
    MIN = 1
    MAX = 2
    DEFAULT = 3
    AUX = 4
    TEXT1 = 5
    TEXT2 = 6
    TEXT3 = 7
    TEXT4 = 8
    NUMBER = 9
    LIST = 10


class Kind(enum.IntEnum):
    """The kind of an object's value, as the catalogue gives it."""

    BOOL = 1
    INT = 2
    UINT = 3
    FLOAT = 4
    TEXT = 5


class Flag(enum.IntFlag):
    INOUT = 0x01
    READABLE = 0x02
    WRITABLE = 0x04
    SETTING = 0x08


class ErrorCode(enum.IntEnum):
    """The codes of the module's Error answers."""

    MALFORMED_PACKET = 1
    UNKNOWN_PACKET_TYPE = 2
    UNKNOWN_CLASS = 3
    UNKNOWN_COMPONENT = 4
    UNKNOWN_OBJECT = 5
    UNKNOWN_SELECTOR = 6
    PACKET_TOO_LARGE = 7
    NOT_WRITABLE = 8
    WRONG_VALUE_SIZE = 9
    NO_FREE_COMPONENT_ID = 10
    TOO_MANY_COMPONENTS = 11


class MalformedPacket(ValueError):
    """A packet from the module that does not have the documented layout."""


def selector_of(selector) -> int:
    """A Selector, its name in any case ("min", "Text1") or its number."""
    if isinstance(selector, str):
        try:
            return int(Selector[selector.upper()])
        except KeyError:
            raise ValueError(f"unknown selector {selector!r}") from None
    if isinstance(selector, bool) or not isinstance(selector, int):
        raise TypeError(f"a selector is a name or a number, not {selector!r}")
    if not 0 <= selector <= 0xFFFFFFFF:
        raise ValueError(f"selector {selector} does not fit 32 bits")
    return int(selector)


# --- Framing ----------------------------------------------------------------


def frame(packet_type: int, payload: bytes) -> bytes:
    length = 1 + len(payload)
    if length > MAX_PACKET_SIZE:
        raise ValueError(f"packet of {length} bytes is above the limit of {MAX_PACKET_SIZE}")
    return struct.pack("<IB", length, packet_type) + payload


def encode_name(name: str) -> bytes:
    data = name.encode("utf-8")
    if len(data) > MAX_NAME_SIZE:
        raise ValueError(f"name of {len(data)} bytes is longer than {MAX_NAME_SIZE}")
    return bytes([len(data)]) + data


def encode_create(tag: int, class_id: int, instance_name: str = "") -> bytes:
    return frame(PacketType.CREATE, struct.pack("<II", tag, class_id) + instance_name.encode("utf-8"))


def encode_destroy(tag: int, component_id: int) -> bytes:
    return frame(PacketType.DESTROY, struct.pack("<IH", tag, component_id))


def encode_write(tag: int, component_id: int, selector: int, name: str, value: bytes) -> bytes:
    return frame(
        PacketType.WRITE, struct.pack("<IHI", tag, component_id, selector) + encode_name(name) + value
    )


def encode_read(tag: int, component_id: int, selector: int, name: str) -> bytes:
    return frame(PacketType.READ, struct.pack("<IHI", tag, component_id, selector) + encode_name(name))


def encode_ping(tag: int) -> bytes:
    return frame(PacketType.PING, struct.pack("<I", tag))


class PacketReader:
    """Cuts a byte stream into (type, payload) packets by their length fields,
    keeping a partial tail for the next feed.

    A length of 0 is skipped (it has no type). A length above the limit leaves
    no way to find the next packet: next() then raises MalformedPacket for
    good, and the connection has to go.
    """

    def __init__(self) -> None:
        self._buffer = bytearray()
        self._offset = 0
        self.bad_length: Optional[int] = None
        self.empty_packets = 0

    def feed(self, data: bytes) -> None:
        self._buffer += data

    def next(self):
        """The next whole packet as (type, payload), or None for more bytes."""
        while True:
            if self.bad_length is not None:
                raise MalformedPacket(f"packet length {self.bad_length} is above {MAX_PACKET_SIZE}")
            available = len(self._buffer) - self._offset
            if available < LENGTH_SIZE:
                self._compact()
                return None
            (length,) = struct.unpack_from("<I", self._buffer, self._offset)
            if length > MAX_PACKET_SIZE:
                self.bad_length = length
                continue
            if available < LENGTH_SIZE + length:
                self._compact()
                return None
            start = self._offset + LENGTH_SIZE
            self._offset = start + length
            if length == 0:
                self.empty_packets += 1
                continue
            return self._buffer[start], bytes(self._buffer[start + 1 : start + length])

    def _compact(self) -> None:
        if self._offset:
            del self._buffer[: self._offset]
            self._offset = 0

    @property
    def buffered(self) -> int:
        return len(self._buffer) - self._offset


# --- Packets from the module ------------------------------------------------


class _Cursor:
    """Reads fields off a payload, failing on a field that runs past its end."""

    def __init__(self, payload: bytes, what: str) -> None:
        self.data = payload
        self.pos = 0
        self.what = what

    def take(self, fmt: str):
        size = struct.calcsize(fmt)
        if self.pos + size > len(self.data):
            raise MalformedPacket(f"{self.what} is shorter than its fields")
        values = struct.unpack_from(fmt, self.data, self.pos)
        self.pos += size
        return values[0] if len(values) == 1 else values

    def bytes(self, size: int) -> bytes:
        if self.pos + size > len(self.data):
            raise MalformedPacket(f"{self.what}: a field runs past the end")
        data = self.data[self.pos : self.pos + size]
        self.pos += size
        return data

    def name(self) -> str:
        size = self.take("<B")
        return self.text(self.bytes(size))

    def text(self, data: bytes) -> str:
        try:
            return data.decode("utf-8")
        except UnicodeDecodeError:
            raise MalformedPacket(f"{self.what}: text that is not UTF-8") from None

    def rest(self) -> bytes:
        data = self.data[self.pos :]
        self.pos = len(self.data)
        return data

    def end(self) -> None:
        if self.pos != len(self.data):
            raise MalformedPacket(f"{self.what} has {len(self.data) - self.pos} bytes after its fields")


@dataclass
class Hello:
    version: int
    catalogue: dict


@dataclass
class ObjectState:
    name: str
    kind: int
    flags: int
    value: bytes


@dataclass
class ComponentState:
    component_id: int
    class_id: int
    objects: List[ObjectState] = field(default_factory=list)


@dataclass
class Event:
    component_id: int
    name: str
    value: bytes


@dataclass
class Ok:
    tag: int


@dataclass
class Created:
    tag: int
    component_id: int
    class_id: int


@dataclass
class Value:
    tag: int
    component_id: int
    selector: int
    set: bool
    name: str
    value: bytes


@dataclass
class Error:
    tag: int
    code: int
    text: str


def decode(packet_type: int, payload: bytes):
    """The packet as one of the classes above; MalformedPacket when its
    payload does not have the documented layout or the type is not one a
    module sends."""
    c = _Cursor(payload, _type_name(packet_type))
    if packet_type == PacketType.HELLO:
        version = c.take("<H")
        text = c.text(c.rest())
        try:
            catalogue = json.loads(text)
        except ValueError as error:
            raise MalformedPacket(f"Hello: the catalogue is not JSON ({error})") from None
        if not isinstance(catalogue, dict) or not isinstance(catalogue.get("components", []), list):
            raise MalformedPacket("Hello: the catalogue is not the documented JSON object")
        return Hello(version, catalogue)
    if packet_type == PacketType.COMPONENT:
        component_id, class_id, count = c.take("<HIH")
        objects = []
        for _ in range(count):
            name = c.name()
            kind, flags, size = c.take("<BBH")
            objects.append(ObjectState(name, kind, flags, c.bytes(size)))
        c.end()
        return ComponentState(component_id, class_id, objects)
    if packet_type == PacketType.EVENT:
        component_id = c.take("<H")
        name = c.name()
        return Event(component_id, name, c.rest())
    if packet_type == PacketType.OK:
        tag = c.take("<I")
        c.end()
        return Ok(tag)
    if packet_type == PacketType.CREATED:
        tag, component_id, class_id = c.take("<IHI")
        c.end()
        return Created(tag, component_id, class_id)
    if packet_type == PacketType.VALUE:
        tag, component_id, selector, is_set = c.take("<IHIB")
        if is_set > 1:
            raise MalformedPacket(f"Value: set byte {is_set} is neither 0 nor 1")
        name = c.name()
        return Value(tag, component_id, selector, bool(is_set), name, c.rest())
    if packet_type == PacketType.ERROR:
        tag, code = c.take("<IH")
        return Error(tag, code, c.text(c.rest()))
    raise MalformedPacket(f"packet type 0x{packet_type:02x} is not one a module sends")


def _type_name(packet_type: int) -> str:
    try:
        return PacketType(packet_type).name.capitalize()
    except ValueError:
        return f"packet 0x{packet_type:02x}"
