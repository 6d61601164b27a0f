"""The typed form in which saved recordings keep attribute values.

A value is one tag byte and what that tag says follows. Every type that has
a tag reads back as an equal value of exactly the same type:

    N T F       None, True, False
    i           int of any size: byte count, then two's complement bytes
    f c         float (8 bytes, NaN and -0.0 as they are), complex (16)
    s b B       str (UTF-8, lone surrogates kept), bytes, bytearray
    l t d       list, tuple, dict: item count, then the items (a dict's as
                key, value, in order)
    S Z         set, frozenset: item count, then the items, sorted by their
                bytes, so that equal sets are written alike
    D W H R     date, datetime, time, timedelta; a datetime or time's tzinfo
                is None, a `datetime.timezone` or a `zoneinfo.ZoneInfo`
    M U Q       Decimal (its str), UUID (16 bytes), Fraction (two ints)

Counts and lengths are unsigned LEB128. Nothing else can be written: any
other object, a subclass of the types above included, raises
`Unsupported`, and so does nesting deeper than `MAX_DEPTH`.

Reading never runs code of the file's choosing, and allocates in proportion
to the bytes it reads: every count is checked against the bytes that are
left before anything is made for it. Any fault raises `Malformed`.
"""

from __future__ import annotations

import datetime
import decimal
import fractions
import re
import struct
import uuid
import zoneinfo
from collections.abc import Callable
from typing import Any

__all__ = ["MAX_DEPTH", "Malformed", "Unsupported", "encode", "decode"]

MAX_DEPTH = 100

_F64 = struct.Struct("<d")
_C128 = struct.Struct("<dd")
_DATE = struct.Struct("<HBB")
_CLOCK = struct.Struct("<BBBIB")  # hour, minute, second, microsecond, fold
_DELTA = struct.Struct("<iii")
# What a zone key may look like: the names of the tz database, nothing that
# could point elsewhere on the disk.
_ZONE_KEY = re.compile(r"[A-Za-z0-9_+\-]+(/[A-Za-z0-9_+\-]+)*")


class Unsupported(TypeError):
    """A value with no typed form; `value` is the innermost one at fault."""

    def __init__(self, value: object, why: str = "") -> None:
        self.value = value
        kind = type(value)
        self.why = why or f"an object of type {kind.__module__}.{kind.__qualname__}"
        super().__init__(self.why)


class Malformed(ValueError):
    """Bytes that are not a typed value."""


# --- writing -----------------------------------------------------------------


def _count(out: bytearray, n: int) -> None:
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)


def _blob(out: bytearray, tag: bytes, data: bytes) -> None:
    out += tag
    _count(out, len(data))
    out += data


def _int_bytes(v: int) -> bytes:
    return v.to_bytes((v + (v < 0)).bit_length() // 8 + 1, "little", signed=True)


def _zone(out: bytearray, tz: datetime.tzinfo | None) -> None:
    if tz is None:
        out += b"N"
    elif type(tz) is datetime.timezone:
        offset = tz.utcoffset(None)
        out += b"o"
        _delta(out, offset)
        name = tz.tzname(None)
        if name == datetime.timezone(offset).tzname(None):
            out += b"N"
        else:
            _blob(out, b"s", name.encode("utf-8", "surrogatepass"))
    elif type(tz) is zoneinfo.ZoneInfo and _ZONE_KEY.fullmatch(tz.key):
        _blob(out, b"k", tz.key.encode("ascii"))
    else:
        raise Unsupported(tz, f"a tzinfo of type {type(tz).__qualname__}")


def _delta(out: bytearray, d: datetime.timedelta) -> None:
    out += _DELTA.pack(d.days, d.seconds, d.microseconds)


def _clock(out: bytearray, t: datetime.time | datetime.datetime) -> None:
    out += _CLOCK.pack(t.hour, t.minute, t.second, t.microsecond, t.fold)
    _zone(out, t.tzinfo)


def _put(out: bytearray, v: Any, depth: int) -> None:
    t = type(v)
    if v is None:
        out += b"N"
    elif v is True:
        out += b"T"
    elif v is False:
        out += b"F"
    elif t is int:
        _blob(out, b"i", _int_bytes(v))
    elif t is float:
        out += b"f" + _F64.pack(v)
    elif t is str:
        _blob(out, b"s", v.encode("utf-8", "surrogatepass"))
    elif t is bytes:
        _blob(out, b"b", v)
    elif t in (list, tuple, dict, set, frozenset):
        if depth >= MAX_DEPTH:
            raise Unsupported(v, f"values nested more than {MAX_DEPTH} deep")
        _container(out, v, depth + 1)
    elif t is bytearray:
        _blob(out, b"B", bytes(v))
    elif t is complex:
        out += b"c" + _C128.pack(v.real, v.imag)
    elif t is datetime.datetime:
        out += b"W" + _DATE.pack(v.year, v.month, v.day)
        _clock(out, v)
    elif t is datetime.date:
        out += b"D" + _DATE.pack(v.year, v.month, v.day)
    elif t is datetime.time:
        out += b"H"
        _clock(out, v)
    elif t is datetime.timedelta:
        out += b"R"
        _delta(out, v)
    elif t is decimal.Decimal:
        _blob(out, b"M", str(v).encode("ascii"))
    elif t is uuid.UUID:
        out += b"U" + v.bytes
    elif t is fractions.Fraction:
        out += b"Q"
        _blob(out, b"i", _int_bytes(v.numerator))
        _blob(out, b"i", _int_bytes(v.denominator))
    else:
        raise Unsupported(v)


def _container(out: bytearray, v: Any, depth: int) -> None:
    t = type(v)
    if t is dict:
        out += b"d"
        _count(out, len(v))
        for key, value in v.items():
            _put(out, key, depth)
            _put(out, value, depth)
    elif t is set or t is frozenset:
        items = []
        for item in v:
            one = bytearray()
            _put(one, item, depth)
            items.append(bytes(one))
        out += b"S" if t is set else b"Z"
        _count(out, len(items))
        for typed in sorted(items):
            out += typed
    else:
        out += b"l" if t is list else b"t"
        _count(out, len(v))
        for item in v:
            _put(out, item, depth)


def encode(value: object, out: bytearray | None = None, depth: int = 0) -> bytearray:
    """Appends the typed form of `value` to `out` (a new bytearray if None);
    `depth` is how many containers the value will be written inside."""
    out = bytearray() if out is None else out
    _put(out, value, depth)
    return out


# --- reading -----------------------------------------------------------------


class _Reader:
    def __init__(self, data: bytes | bytearray | memoryview, pos: int) -> None:
        self.data = memoryview(data)
        self.pos = pos

    def take(self, n: int) -> memoryview:
        end = self.pos + n
        if end > len(self.data):
            raise Malformed(
                f"a value runs past the end of its frame at byte {self.pos}"
            )
        piece = self.data[self.pos : end]
        self.pos = end
        return piece

    def count(self) -> int:
        n = shift = 0
        while True:
            (b,) = self.take(1)
            n |= (b & 0x7F) << shift
            if b < 0x80:
                return n
            shift += 7
            if shift > 63:
                raise Malformed(f"a count longer than 64 bits at byte {self.pos}")

    def items(self) -> int:
        """A count of items, each of which takes at least one byte."""
        n = self.count()
        if n > len(self.data) - self.pos:
            raise Malformed(
                f"{n} items announced, {len(self.data) - self.pos} bytes left"
            )
        return n

    def blob(self) -> memoryview:
        return self.take(self.count())

    def int_(self, tag: bytes = b"i") -> int:
        if self.take(1) != tag:
            raise Malformed(f"an int expected at byte {self.pos - 1}")
        return int.from_bytes(self.blob(), "little", signed=True)

    def text(self) -> str:
        return str(self.blob(), "utf-8", "surrogatepass")

    def delta(self) -> datetime.timedelta:
        days, seconds, micro = _DELTA.unpack(self.take(_DELTA.size))
        return datetime.timedelta(days, seconds, micro)

    def zone(self) -> datetime.tzinfo | None:
        tag = bytes(self.take(1))
        if tag == b"N":
            return None
        if tag == b"o":
            offset = self.delta()
            named = bytes(self.take(1))
            if named == b"N":
                return datetime.timezone(offset)
            if named != b"s":
                raise Malformed(f"a zone name expected at byte {self.pos - 1}")
            return datetime.timezone(offset, self.text())
        if tag == b"k":
            key = str(self.blob(), "ascii")
            if not _ZONE_KEY.fullmatch(key):
                raise Malformed(f"not a zone key: {key[:40]!r}")
            return zoneinfo.ZoneInfo(key)
        raise Malformed(f"unknown zone tag {tag!r} at byte {self.pos - 1}")

    def clock(self) -> tuple[int, int, int, int, int, datetime.tzinfo | None]:
        h, m, s, us, fold = _CLOCK.unpack(self.take(_CLOCK.size))
        return h, m, s, us, fold, self.zone()


def _leaf(r: _Reader, tag: bytes) -> object:
    if tag == b"N":
        return None
    if tag == b"T":
        return True
    if tag == b"F":
        return False
    if tag == b"i":
        return int.from_bytes(r.blob(), "little", signed=True)
    if tag == b"f":
        return _F64.unpack(r.take(8))[0]
    if tag == b"s":
        return r.text()
    if tag == b"b":
        return bytes(r.blob())
    if tag == b"B":
        return bytearray(r.blob())
    if tag == b"c":
        return complex(*_C128.unpack(r.take(16)))
    if tag == b"D":
        return datetime.date(*_DATE.unpack(r.take(_DATE.size)))
    if tag == b"W":
        year, month, day = _DATE.unpack(r.take(_DATE.size))
        h, m, s, us, fold, tz = r.clock()
        return datetime.datetime(year, month, day, h, m, s, us, tz, fold=fold)
    if tag == b"H":
        h, m, s, us, fold, tz = r.clock()
        return datetime.time(h, m, s, us, tz, fold=fold)
    if tag == b"R":
        return r.delta()
    if tag == b"M":
        return decimal.Decimal(str(r.blob(), "ascii"))
    if tag == b"U":
        return uuid.UUID(bytes=bytes(r.take(16)))
    if tag == b"Q":
        return fractions.Fraction(r.int_(), r.int_())
    raise Malformed(f"unknown tag {tag!r} at byte {r.pos - 1}")


_MAKE: dict[bytes, Callable[[list[Any]], object]] = {
    b"l": list,
    b"t": tuple,
    b"S": set,
    b"Z": frozenset,
    b"d": lambda items: dict(zip(items[::2], items[1::2], strict=True)),
}


def _value(r: _Reader) -> object:
    # Containers are filled with an explicit stack: (tag, items wanted, items).
    open_: list[tuple[bytes, int, list[Any]]] = []
    while True:
        tag = bytes(r.take(1))
        if tag in _MAKE:
            if len(open_) >= MAX_DEPTH:
                raise Malformed(f"values nested more than {MAX_DEPTH} deep")
            n = r.items()
            open_.append((tag, 2 * n if tag == b"d" else n, []))
            value: object = _MARK
        else:
            value = _leaf(r, tag)
        while open_:
            ctag, wanted, items = open_[-1]
            if value is not _MARK:
                items.append(value)
            if len(items) < wanted:
                break
            open_.pop()
            value = _MAKE[ctag](items)
        else:
            if value is not _MARK:
                return value


_MARK = object()


def decode(data: bytes | bytearray | memoryview, pos: int = 0) -> tuple[object, int]:
    """The value whose typed form starts at `pos`, and where it ends."""
    r = _Reader(data, pos)
    try:
        return _value(r), r.pos
    except Malformed:
        raise
    except (ValueError, TypeError, ArithmeticError, KeyError, OSError) as e:
        # A date out of range, an unhashable key, a zone that does not exist...
        raise Malformed(
            f"a value that cannot be made: {type(e).__name__}: {e}"
        ) from None
