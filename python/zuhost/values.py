"""Object values between Python and the bytes the host protocol carries.

The kind of an object (bool, int, uint, float, text) decides the form of its
value and of its meta values Min to Aux; Number is always a signed int, the
texts Text1 to Text4 are str, and List is a list of str (joined with "," on
the wire).
"""

from __future__ import annotations

import math
import numbers
import struct
from typing import Any, Optional

from .protocol import Kind, Selector

_INT_RANGE = {Kind.INT: (-(2**31), 2**31 - 1), Kind.UINT: (0, 2**32 - 1)}
_INT_FORMAT = {Kind.INT: "<i", Kind.UINT: "<I"}
_FLOAT_MAX = struct.unpack("<f", b"\xff\xff\x7f\x7f")[0]


def form_of(kind: Optional[int], selector: int) -> Optional[int]:
    """The kind the bytes of this selector have: the object's own kind for the
    value and Min to Aux, INT for Number, TEXT for the texts and List (which
    value_to_bytes and bytes_to_value treat apart). None when the kind is not
    known and the selector needs it."""
    if selector == Selector.NUMBER:
        return Kind.INT
    if Selector.TEXT1 <= selector <= Selector.TEXT4 or selector == Selector.LIST:
        return Kind.TEXT
    if kind in Kind._value2member_map_:
        return Kind(kind)
    return None


def guess_kind(value: Any) -> Optional[int]:
    """The kind a Python value has when the object's kind is not known."""
    if isinstance(value, bool):
        return Kind.BOOL
    if isinstance(value, numbers.Integral):
        return Kind.INT
    if isinstance(value, numbers.Real):
        return Kind.FLOAT
    if isinstance(value, str):
        return Kind.TEXT
    return None


def value_to_bytes(kind: Optional[int], selector: int, value: Any) -> bytes:
    """The bytes for a write. bytes and bytearray go out as they are, for
    what no kind can say (a value of the wrong size, an object of unknown
    kind). TypeError for a value of the wrong Python type, ValueError for
    one out of the kind's range."""
    if isinstance(value, (bytes, bytearray)):
        return bytes(value)
    if selector == Selector.LIST and not isinstance(value, str):
        items = list(value)
        for item in items:
            if not isinstance(item, str):
                raise TypeError(f"a list meta value holds str items, not {item!r}")
            if "," in item:
                raise ValueError(f"list item {item!r} holds a comma, which separates the items")
        return ",".join(items).encode("utf-8")
    form = form_of(kind, selector)
    if form is None:
        form = guess_kind(value)
        if form is None:
            raise TypeError(f"cannot send {type(value).__name__} {value!r}: give bytes")
    if form == Kind.BOOL:
        if isinstance(value, bool) or (isinstance(value, numbers.Integral) and value in (0, 1)):
            return b"\x01" if value else b"\x00"
        raise TypeError(f"a bool object takes True or False, not {value!r}")
    if form in _INT_RANGE:
        if isinstance(value, bool) or not isinstance(value, numbers.Integral):
            raise TypeError(f"an {form.name.lower()} object takes an int, not {value!r}")
        low, high = _INT_RANGE[form]
        if not low <= value <= high:
            raise ValueError(f"{value} is out of the range {low} to {high}")
        return struct.pack(_INT_FORMAT[form], int(value))
    if form == Kind.FLOAT:
        if isinstance(value, bool) or not isinstance(value, numbers.Real):
            raise TypeError(f"a float object takes a number, not {value!r}")
        number = float(value)
        if math.isfinite(number) and abs(number) > _FLOAT_MAX:
            # Rounding to the nearest float would turn it into an infinity.
            raise ValueError(f"{value} is beyond the range of a 32-bit float")
        return struct.pack("<f", number)
    if not isinstance(value, str):
        raise TypeError(f"a text object takes a str, not {value!r}")
    return value.encode("utf-8")


def bytes_to_value(kind: Optional[int], selector: int, data: bytes) -> Any:
    """The bytes as a Python value: bool, int, float, str, or a list of str
    for List. None when there are no bytes (an object the host may not read)
    except for texts, where no bytes are "". The bytes as they are when the
    kind is not known; ValueError when they have not the size the kind
    needs."""
    if selector == Selector.LIST:
        text = data.decode("utf-8", errors="replace")
        return text.split(",") if text else []
    form = form_of(kind, selector)
    if form is None:
        return bytes(data)
    if form == Kind.TEXT:
        return data.decode("utf-8", errors="replace")
    if not data:
        return None
    if form == Kind.BOOL:
        if len(data) != 1:
            raise ValueError(f"a bool value of {len(data)} bytes")
        return data[0] != 0
    if len(data) != 4:
        raise ValueError(f"a {form.name.lower()} value of {len(data)} bytes, not 4")
    if form == Kind.FLOAT:
        return struct.unpack("<f", data)[0]
    return struct.unpack(_INT_FORMAT[form], data)[0]


def meta_from_catalogue(kind: Optional[int], meta: dict) -> dict:
    """The catalogue's meta values of an object as Python values, keyed by
    selector name: min, max, default, aux (given as hex) by the kind, the
    texts as str, number as int, list as a list of str."""
    result = {}
    for key, raw in meta.items():
        if key in ("min", "max", "default", "aux") and isinstance(raw, str):
            try:
                result[key] = bytes_to_value(kind, Selector[key.upper()], bytes.fromhex(raw))
            except ValueError:
                result[key] = raw
        else:
            result[key] = raw
    return result
