"""W3C trace context: continuing a caller's trace, and handing ours on.

``extract()`` reads a caller's ``traceparent`` / ``tracestate`` (and
``baggage``) from request headers or the environment; ``rec.span(name,
context=ctx)`` (or ``Recorder(context=ctx)`` for every top-level span) makes a
span a child of that remote parent; ``inject()`` writes the headers that make
a callee's spans children of the span open now.

Where the ids live. They are made when something first asks for them
(``orvel.inject()``, or an exporter through :func:`trace_ids`) and stored in the
nodes' ``extra``, so that they stay the same in every later export, and in
saved, pickled and merged recordings:

- ``"span_id"``: 16 lower-case hex digits, on any node whose id was asked for;
- ``"trace_id"``: 32 lower-case hex digits, on the node that starts the trace
  in this recording: a top-level span (a child of its tree's root), or a span
  opened with ``context=``. Every node below it belongs to its trace, up to
  the next node that carries a ``"trace_id"`` of its own; no other node
  stores it;
- ``"parent_span_id"``: on such a node, its remote parent's span id (absent
  for a trace that starts here), with the remote parent's ``"trace_flags"``
  (an int), and its ``"tracestate"`` and ``"baggage"`` header values when it
  had them, all kept as received.

A tree whose top-level spans continue a remote trace (``Recorder(context=)``)
holds that context in its own ``extra``: ``"traceparent"`` and, when given,
``"tracestate"`` and ``"baggage"``, the header values; its top-level spans
take their ``"trace_id"`` and ``"parent_span_id"`` from it when first asked.
"""

from __future__ import annotations

import dataclasses
import os
import re
from collections.abc import Iterable, Iterator, Mapping
from typing import Any, TypeGuard

import _orvel

__all__ = ["TraceContext", "extract", "trace_ids"]

TRACE_ID = "trace_id"
SPAN_ID = "span_id"
PARENT_SPAN_ID = "parent_span_id"
TRACE_FLAGS = "trace_flags"
TRACESTATE = "tracestate"
BAGGAGE = "baggage"
TRACEPARENT = "traceparent"

_SAMPLED = 0x01

# The version 00 layout, which later versions keep as their prefix.
_PARENT = re.compile(r"([0-9a-f]{2})-([0-9a-f]{32})-([0-9a-f]{16})-([0-9a-f]{2})")
_HEX32 = re.compile(r"[0-9a-f]{32}")
_HEX16 = re.compile(r"[0-9a-f]{16}")
_ZERO_TRACE = "0" * 32
_ZERO_SPAN = "0" * 16
_KEY = re.compile(
    r"[a-z][a-z0-9_*/-]{0,255}|[a-z0-9][a-z0-9_*/-]{0,240}@[a-z][a-z0-9_*/-]{0,13}"
)
_VALUE = re.compile(
    r"[\x20-\x2b\x2d-\x3c\x3e-\x7e]{0,255}[\x21-\x2b\x2d-\x3c\x3e-\x7e]"
)
_MAX_MEMBERS = 32
_OWS = " \t"


@dataclasses.dataclass(frozen=True)
class TraceContext:
    """A remote parent: the span that called us, as ``traceparent`` names it.

    ``trace_id`` (32 hex digits) and ``parent_id`` (16) are lower-case hex;
    ``flags`` the trace flags (bit 0: sampled); ``tracestate`` the header's
    value when it was valid, else ``""``; ``baggage`` the ``baggage`` header
    as received (``""`` when none), carried on unchanged.
    """

    trace_id: str
    parent_id: str
    flags: int = _SAMPLED
    tracestate: str = ""
    baggage: str = ""

    def __post_init__(self) -> None:
        if not isinstance(self.trace_id, str) or not _is_id(self.trace_id, 32):
            raise ValueError(
                f"trace_id must be 32 lower-case hex digits, not all zero: "
                f"{self.trace_id!r}"
            )
        if not isinstance(self.parent_id, str) or not _is_id(self.parent_id, 16):
            raise ValueError(
                f"parent_id must be 16 lower-case hex digits, not all zero: "
                f"{self.parent_id!r}"
            )
        if (
            isinstance(self.flags, bool)
            or not isinstance(self.flags, int)
            or not 0 <= self.flags <= 0xFF
        ):
            raise ValueError(f"flags must be an int in 0..255, not {self.flags!r}")
        for field in ("tracestate", "baggage"):
            value = getattr(self, field)
            if not isinstance(value, str):
                raise TypeError(f"{field} must be a str, not {type(value).__name__}")
        if self.tracestate and _tracestate(self.tracestate) is None:
            raise ValueError(f"not a valid tracestate: {self.tracestate!r}")

    @property
    def sampled(self) -> bool:
        return bool(self.flags & _SAMPLED)

    @property
    def traceparent(self) -> str:
        """The ``traceparent`` header naming this parent (version 00)."""
        return _traceparent(self.trace_id, self.parent_id, self.flags)

    def headers(self) -> dict[str, str]:
        """The headers that carry this context on as it is."""
        return _headers(self.traceparent, self.tracestate, self.baggage)

    def _span_extra(self) -> dict[str, Any]:
        # The entries of a span continuing this trace (called by span()).
        out: dict[str, Any] = {
            TRACE_ID: self.trace_id,
            PARENT_SPAN_ID: self.parent_id,
            TRACE_FLAGS: self.flags,
        }
        if self.tracestate:
            out[TRACESTATE] = self.tracestate
        if self.baggage:
            out[BAGGAGE] = self.baggage
        return out

    def _tree_extra(self) -> dict[str, str]:
        # The entries of a top-level tree whose spans continue this trace.
        return {
            k: v
            for k, v in self.headers().items()
            if k == TRACEPARENT or v  # tracestate and baggage only when given
        }


# -- reading ----------------------------------------------------------------------


# Ids found valid, with their length: the ids a span hands on are checked
# every time they are asked for, and are mostly the same few strings.
_VALID: dict[str, int] = {}
_VALID_MAX = 1 << 16


def _is_id(text: str, digits: int) -> bool:
    if _VALID.get(text) == digits:
        return True
    pattern = _HEX32 if digits == 32 else _HEX16
    if pattern.fullmatch(text) is None or text == "0" * digits:
        return False
    if len(_VALID) >= _VALID_MAX:
        _VALID.clear()
    _VALID[text] = digits
    return True


def known_id(value: object, digits: int) -> TypeGuard[str]:
    """Whether `value` is an id of `digits` hex digits already found valid."""
    return isinstance(value, str) and _VALID.get(value) == digits


def parse_traceparent(value: object) -> tuple[str, str, int] | None:
    """(trace id, parent id, flags) of a ``traceparent`` value, or None when it
    is not one the W3C rules accept: version ``ff`` is invalid; version 00 is
    exactly its 55 characters; a later version is read by the 00 layout when
    it is at least that long and anything after it starts with ``-``; ids are
    lower-case hex and not all zero. Surrounding blanks (HTTP's optional
    white space) are ignored."""
    if not isinstance(value, str):
        return None
    value = value.strip(_OWS)
    m = _PARENT.match(value)
    if m is None:
        return None
    version, trace_id, parent_id, flags = m.groups()
    if version == "ff" or trace_id == _ZERO_TRACE or parent_id == _ZERO_SPAN:
        return None
    if version == "00":
        if len(value) != 55:
            return None
    elif len(value) > 55 and value[55] != "-":
        return None
    return trace_id, parent_id, int(flags, 16)


def _tracestate(value: str) -> str | None:
    # The value as given when its list is valid: key=value members (empty ones
    # allowed), at most 32, each key once.
    keys = set()
    for member in value.split(","):
        member = member.strip(_OWS)
        if not member:
            continue
        key, eq, val = member.partition("=")
        if not eq or _KEY.fullmatch(key) is None or _VALUE.fullmatch(val) is None:
            return None
        if key in keys:
            return None
        keys.add(key)
        if len(keys) > _MAX_MEMBERS:
            return None
    return value.strip(_OWS)


def _text(value: object) -> str | None:
    if isinstance(value, str):
        return value
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).decode("latin-1")
    return None


def _from_fields(fields: Iterable[tuple[object, object]]) -> TraceContext | None:
    # The context of a list of (name, value) header fields, names in any case:
    # one traceparent (a repeated one is none), tracestate and baggage fields
    # joined as HTTP joins repeated fields.
    parents: list[str] = []
    states: list[str] = []
    baggage: list[str] = []
    for raw_key, raw_value in fields:
        key, value = _text(raw_key), _text(raw_value)
        if key is None or value is None:
            continue
        key = key.lower()
        if key == TRACEPARENT:
            parents.append(value)
        elif key == TRACESTATE:
            states.append(value)
        elif key == BAGGAGE:
            baggage.append(value)
    if len(parents) != 1:
        return None
    parsed = parse_traceparent(parents[0])
    if parsed is None:
        return None
    state = _tracestate(",".join(states)) if states else None
    return TraceContext(
        *parsed,
        tracestate=state or "",
        baggage=",".join(baggage),
    )


def extract(carrier: Mapping[Any, Any] | None = None) -> TraceContext | None:
    """The remote parent that ``carrier`` names, or None.

    ``carrier`` is a mapping of headers, whose names (``str`` or ``bytes``)
    are matched in any case, as HTTP's are; by default ``os.environ``
    (``TRACEPARENT``, ``TRACESTATE``, ``BAGGAGE``). Two names for one header
    (``"traceparent"`` and ``"Traceparent"``) are two fields of it, as
    repeated HTTP fields are: tracestate and baggage are joined, and a
    repeated traceparent names no parent.
    A ``traceparent`` the W3C rules reject is ignored, as the recommendation
    says, never raised: the result is None. A ``tracestate`` whose list is not
    valid is dropped. ``baggage`` is kept as received."""
    if carrier is None:
        carrier = os.environ
    if not isinstance(carrier, Mapping):
        raise TypeError(
            f"extract() takes a mapping of headers, not {type(carrier).__name__}"
        )
    return _from_fields(carrier.items())


# -- ids ----------------------------------------------------------------------------


def _new_id(nbytes: int) -> str:
    # os.urandom, not the random module: a program's random.seed() or a fork
    # must not make two processes draw the same ids.
    while True:
        text = os.urandom(nbytes).hex()
        if text.strip("0"):
            return text


def _checked(extra: Mapping[str, Any], key: str, digits: int, node: object) -> str:
    value = extra[key]
    if not isinstance(value, str) or not _is_id(value, digits):
        raise ValueError(
            f"{node!r} has {key}={value!r} in its extra: not {digits} lower-case "
            "hex digits; the key is the node's trace context's own"
        )
    return value


def span_id(node: _orvel.Node) -> str:
    """The node's span id, made and stored in its extra the first time."""
    extra = node.extra
    if SPAN_ID not in extra:
        extra.setdefault(SPAN_ID, _new_id(8))
    return _checked(extra, SPAN_ID, 16, node)


def tree_context(tree: _orvel.Tree | None) -> TraceContext | None:
    """The remote parent a top-level tree's spans continue, or None."""
    if tree is None:
        return None
    extra = tree.extra
    parsed = parse_traceparent(extra.get(TRACEPARENT))
    if parsed is None:
        return None
    state = extra.get(TRACESTATE, "")
    baggage = extra.get(BAGGAGE, "")
    return TraceContext(
        *parsed,
        tracestate=state if isinstance(state, str) and _tracestate(state) else "",
        baggage=baggage if isinstance(baggage, str) else "",
    )


def trace_root(node: _orvel.Node, tree: _orvel.Tree | None = None) -> str:
    """The trace id of a node that starts a trace here (a top-level span, or
    one that carries ``"trace_id"``): stored on it the first time, from the
    remote parent its tree continues or new."""
    extra = node.extra
    if TRACE_ID not in extra:
        remote = tree_context(tree)
        entries = remote._span_extra() if remote else {TRACE_ID: _new_id(16)}
        # setdefault: two threads asking at once agree on the first one's.
        if extra.setdefault(TRACE_ID, entries[TRACE_ID]) == entries[TRACE_ID]:
            for key, value in entries.items():
                extra.setdefault(key, value)
    return _checked(extra, TRACE_ID, 32, node)


def trace_ids(
    tree: _orvel.Tree, top: Iterable[_orvel.Node] | None = None
) -> Iterator[tuple[_orvel.Node, str, str, str | None]]:
    """(node, trace id, span id, parent span id) for every node below the
    tree's root, parents first, making the ids that are missing: what an
    exporter writes for each span. The parent span id is the tree parent's,
    or for a node that starts a trace its ``"parent_span_id"`` (None for a
    trace that starts here).

    ``top``: the top-level nodes to walk instead of the root's children, such
    as the one a sink is handed with its tree."""
    tops = list(tree.root.nodes if top is None else top)
    stack: list[tuple[_orvel.Node, str | None, str | None]] = [
        (child, None, None) for child in reversed(tops)
    ]
    while stack:
        node, trace, parent = stack.pop()
        extra = node.extra
        if trace is None or TRACE_ID in extra:
            trace = trace_root(node, tree)
            parent = extra.get(PARENT_SPAN_ID)
            if parent is not None:
                parent = _checked(extra, PARENT_SPAN_ID, 16, node)
        sid = span_id(node)
        yield node, trace, sid, parent
        stack.extend((child, trace, sid) for child in reversed(node.nodes))


# -- writing ------------------------------------------------------------------------


def _traceparent(trace_id: str, parent_id: str, flags: int) -> str:
    # Version 00 defines the sampled flag alone; the other bits go out as 0.
    return f"00-{trace_id}-{parent_id}-{flags & _SAMPLED:02x}"


def _headers(parent: str, state: str, baggage: str) -> dict[str, str]:
    out = {TRACEPARENT: parent}
    if state:
        out[TRACESTATE] = state
    if baggage:
        out[BAGGAGE] = baggage
    return out
