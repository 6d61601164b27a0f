"""OpenTelemetry: OTLP/JSON lines, and spans handed to any SDK SpanExporter.

Each top-level node starts a trace; every node is a span whose parent is its
parent node. Times are epoch nanoseconds. The node's extra dict becomes the
span's attributes, plus `thread.id` and `thread.name`; nodes still open are
closed at export time and get `orvel.unfinished = true`. Spans of a lane (an
asyncio task, a wrapped call in another thread) keep their own times under
their parent, which may overlap their siblings': they ran concurrently.

Times are exact epoch nanoseconds: for a tree that carries `extra["epoch_ns"]`
(node times in µs since it), `epoch_ns + round(µs * 1000)` in integer
arithmetic; a tree without it has its times taken as µs since the Unix epoch.

Both exports type an attribute value by one rule: a bool, an int within int64,
a float or a str (or a subclass of one, by its value) is OTLP's typed value; a
non-empty list or tuple (exactly those types) whose items are all of one of
those kinds is an array of them; an int beyond int64 is the text of its digits;
anything else (None, dicts, bytes, sets, empty or mixed lists, other objects)
is the text of its repr, or `<unrepresentable T>` when the repr raises.

An instant below a span (a log record, see :mod:`orvel.logging`) is an event
of that span, at its own time, named after its node, its extra as attributes;
a top-level instant, which has no span to go in, is a zero-length span.

A span closed by an exception (its extra has a non-empty str "error", as the
recorder writes one, with the message as "error.message") gets status ERROR
with the message, an `error.type` attribute, and an `exception` event at its
end carrying `exception.type` and `exception.message`.
"""

from __future__ import annotations

import json
import os
import random
import threading
from collections.abc import Iterator
from typing import Any, overload

import _orvel

from orvel import _native
from orvel.export._sink import StreamSink
from orvel.export._walk import (
    Dest,
    Flat,
    Track,
    emit,
    flatten,
    repr_text,
    text,
    tracks_of,
    wall_ns,
)
from orvel.export._walk import now_us as _now

_INT64 = (-(2**63), 2**63 - 1)
_rng = random.Random(os.urandom(16))
_rng_lock = threading.Lock()


def _ids(n: int, nbytes: int) -> list[int]:
    """Random non-zero ids."""
    with _rng_lock:
        return [_rng.getrandbits(8 * nbytes) or 1 for _ in range(n)]


Span = tuple[int, int, int, str, int, int, dict[Any, Any], bool]


def _spans(flat: list[Flat]) -> Iterator[Span]:
    """(trace_id, span_id, parent_span_id or 0, name, start_ns, end_ns, extra, open)."""
    span_ids = _ids(len(flat), 8)
    parents: list[int] = []
    trace_id = 0
    for (depth, name, start, end, extra, is_open), sid in zip(
        flat, span_ids, strict=True
    ):
        del parents[depth:]
        if depth == 0:
            trace_id = _ids(1, 16)[0]
        yield (
            trace_id,
            sid,
            (parents[-1] if parents else 0),
            name,
            start,
            end,
            extra,
            is_open,
        )
        parents.append(sid)


# -- OTLP/JSON ---------------------------------------------------------------

# A line is one TracesData document: resource and scope (made here, per track),
# the spans (written natively), and the brackets that close the document.
_SUFFIX = b"]}]}]}\n"


def _dumps(value: Any) -> bytes:
    return json.dumps(
        value, ensure_ascii=False, separators=(",", ":"), allow_nan=False
    ).encode("utf-8")


def _resource(service_name: str, pid: int) -> dict[str, Any]:
    return {
        "attributes": [
            {"key": "service.name", "value": {"stringValue": text(service_name)}},
            {"key": "process.pid", "value": {"intValue": str(pid)}},
            {"key": "telemetry.sdk.name", "value": {"stringValue": "orvel"}},
        ]
    }


def _traceparent(tree: Any) -> str:
    """The remote parent a recording's top-level spans continue (set with
    `Recorder(context=...)`), as trace context keeps it in the tree; or ""."""
    value = (getattr(tree, "extra", None) or {}).get("traceparent")
    return value if isinstance(value, str) else ""


def _line_prefix(service_name: str, pid: int) -> bytes:
    return (
        b'{"resourceSpans":[{"resource":'
        + _dumps(_resource(service_name, pid))
        + b',"scopeSpans":[{"scope":'
        + _dumps({"name": "orvel", "version": _orvel.__version__})
        + b',"spans":['
    )


# The most spans and bytes of one line (one ExportTraceServiceRequest): what
# collectors take in one request (over 8,192 spans some drop data, and bodies
# of 16 MiB and more are refused) and DuckDB's read_json in one object.
MAX_SPANS = 8000
MAX_BYTES = 4 * 1024 * 1024


def _limits(max_spans: int, max_bytes: int) -> tuple[int, int]:
    for name, value in (("max_spans", max_spans), ("max_bytes", max_bytes)):
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError(f"{name} must be an int, not {type(value).__name__}")
        if value < 1:
            raise ValueError(f"{name} must be at least 1, not {value}")
    return max_spans, max_bytes


def _track_attributes(track: Track) -> bytes:
    """The attributes every span of the track ends with, each after a comma."""
    attrs = []
    if track.thread_id is not None:
        attrs.append({"key": "thread.id", "value": {"intValue": str(track.thread_id)}})
    attrs.append({"key": "thread.name", "value": {"stringValue": text(track.name)}})
    return b"".join(b"," + _dumps(a) for a in attrs)


@overload
def otlp_json(
    source: Any,
    dest: None = None,
    *,
    service_name: str = ...,
    now_us: float | None = ...,
    max_spans: int = ...,
    max_bytes: int = ...,
) -> bytes: ...
@overload
def otlp_json(
    source: Any,
    dest: Dest,
    *,
    service_name: str = ...,
    now_us: float | None = ...,
    max_spans: int = ...,
    max_bytes: int = ...,
) -> None: ...
def otlp_json(
    source: Any,
    dest: Any = None,
    *,
    service_name: str = "orvel",
    now_us: float | None = None,
    max_spans: int = MAX_SPANS,
    max_bytes: int = MAX_BYTES,
) -> bytes | None:
    """Writes OTLP/JSON lines: one `TracesData` object (the body of an
    ExportTraceServiceRequest) per line, as the OpenTelemetry file exporter
    writes them. Each line holds spans of one track, at most `max_spans` of
    them and `max_bytes` bytes (its newline included) unless one span alone is
    larger; a track with more spans goes on over further lines, each with the
    resource and scope again."""
    _limits(max_spans, max_bytes)
    _, tracks = tracks_of(source)
    at = wall_ns()
    prefixes: dict[int, bytes] = {}
    lines = []
    for t in tracks:
        prefix = prefixes.get(t.pid)
        if prefix is None:
            prefix = prefixes[t.pid] = _line_prefix(service_name, t.pid)
        data, n = _native._otlp_spans(
            t.tree,
            _now(now_us, t.epoch_ns, at),
            prefix,
            _track_attributes(t),
            _SUFFIX,
            t.epoch_ns or 0,
            _traceparent(t.tree),
            t.also_open,
            max_spans,
            max_bytes,
        )
        if n:
            lines.append(data)
    return emit(dest, lines)


class OtlpJsonSink(StreamSink):
    """`Recorder(sink=OtlpJsonSink(path))`: appends OTLP/JSON lines as
    subtrees finish; `close()` finishes the file (with a path, it appears
    under its name only then). Lines hold spans of one track within
    `max_spans` and `max_bytes`, as `otlp_json` writes them.

    Under the tracer each call is written as it closes, with its parent's span
    id though the parent is still open: the ids of the open calls are kept per
    track until they close in turn, so memory stays flat over a long traced
    run. Spans are written natively into a buffer that reaches the file in
    blocks of 256 KiB; a Recorder hands them over without a Python call."""

    _absolute = True
    _takes_nested = True

    def __init__(
        self,
        dest: Any,
        *,
        service_name: str = "orvel",
        max_spans: int = MAX_SPANS,
        max_bytes: int = MAX_BYTES,
    ) -> None:
        _limits(max_spans, max_bytes)
        super().__init__("otlp", dest)
        self._line_limits(max_spans, max_bytes)
        self._service_name = service_name

    def _head(self, track: Track, new: bool) -> tuple[bytes, bytes] | None:
        if not new:
            return None
        return _line_prefix(self._service_name, track.pid), _track_attributes(track)

    def _track(self, tree: Any) -> tuple[object, int, int, int, int]:
        head, uuid, pid, tid, shift = super()._track(tree)
        if isinstance(head, tuple):
            head = (*head, _traceparent(tree))
        return head, uuid, pid, tid, shift


# -- OpenTelemetry SDK -------------------------------------------------------


Scalar = bool | int | float | str


def _scalar(v: Any) -> Scalar | None:
    """`v` as the OTLP value it is, or None. Subclasses are read by value
    (through the base type's own methods), as the native writer reads them."""
    if isinstance(v, bool):
        return v
    if isinstance(v, int):
        n = int.__index__(v)
        return n if _INT64[0] <= n <= _INT64[1] else None
    if isinstance(v, float):
        return float.__float__(v)
    if isinstance(v, str):
        return text(str.__str__(v))
    return None


def _otel_value(v: Any) -> Scalar | tuple[Scalar, ...]:
    """An attribute value by the rule both exports share (see the module's
    docstring); the native OTLP/JSON writer is pinned to this in the tests."""
    scalar = _scalar(v)
    if scalar is not None:
        return scalar
    if isinstance(v, int):  # beyond int64
        return repr_text(int.__index__(v))
    if type(v) in (list, tuple) and v:
        items = [_scalar(x) for x in v]
        scalars = tuple(x for x in items if x is not None)
        if len(scalars) == len(items) and len({type(x) for x in scalars}) == 1:
            return scalars
    return repr_text(v)


def _failure(extra: dict[Any, Any]) -> tuple[str, str | None] | None:
    """(type, message or None) of a span closed by an exception, from what the
    recorder writes at close; None for a span that did not fail."""
    kind = extra.get("error")
    if not isinstance(kind, str) or not kind:
        return None
    message = extra.get("error.message")
    if isinstance(message, str) and message:
        return text(str.__str__(kind)), text(str.__str__(message))
    return text(str.__str__(kind)), None


def _otel_attrs(extra: dict[Any, Any]) -> dict[str, Any]:
    return {
        text(k if isinstance(k, str) else repr_text(k)): _otel_value(v)
        for k, v in extra.items()
    }


def _instants(
    flat: list[Flat],
) -> tuple[list[Flat], dict[int, list[tuple[str, int, dict[Any, Any]]]]]:
    """The nodes that are spans, and by the index of each among them the
    instants (log records) below it: (name, time, extra), as the native
    writer makes them events of their parent's span. A top-level instant has
    no span to go in: it stays a (zero-length) span."""
    if not any(item[2] == item[3] and "orvel.instant" in item[4] for item in flat):
        return flat, {}
    spans: list[Flat] = []
    logs: dict[int, list[tuple[str, int, dict[Any, Any]]]] = {}
    open_at: list[int] = []  # index among `spans` of the node at each depth
    for item in flat:
        depth, name, start, end, extra, _ = item
        del open_at[depth:]
        if depth > 0 and start == end and "orvel.instant" in extra and open_at:
            logs.setdefault(open_at[-1], []).append((name, start, extra))
            continue
        open_at.append(len(spans))
        spans.append(item)
    return spans, logs


def to_otel(
    source: Any,
    span_exporter: Any,
    *,
    service_name: str = "orvel",
    batch_size: int = 512,
    now_us: float | None = None,
) -> Any:
    """Hands every node of `source` to an OpenTelemetry SDK `SpanExporter` as a
    finished span, in batches of `batch_size`. Returns SUCCESS when every batch
    was accepted, else FAILURE. Needs the `otel` extra (opentelemetry-sdk)."""
    try:
        from opentelemetry.sdk.resources import Resource
        from opentelemetry.sdk.trace import Event, ReadableSpan
        from opentelemetry.sdk.trace.export import SpanExportResult
        from opentelemetry.sdk.util.instrumentation import InstrumentationScope
        from opentelemetry.trace import SpanContext, SpanKind, TraceFlags
        from opentelemetry.trace.status import Status, StatusCode
    except ImportError as exc:  # pragma: no cover - depends on the environment
        raise ImportError(
            "to_otel needs opentelemetry-sdk: pip install 'orvel[otel]'"
        ) from exc
    if batch_size < 1:
        raise ValueError("batch_size must be at least 1")
    _, tracks = tracks_of(source)
    at = wall_ns()
    scope = InstrumentationScope("orvel", _orvel.__version__)
    resources: dict[int, Any] = {}
    flags = TraceFlags(TraceFlags.SAMPLED)
    unset = Status(StatusCode.UNSET)
    ok = True
    batch: list[Any] = []
    for track in tracks:
        resource = resources.get(track.pid)
        if resource is None:
            resource = resources[track.pid] = Resource.create(
                {"service.name": service_name, "process.pid": track.pid}
            )
        flat = flatten(
            track.tree,
            _now(now_us, track.epoch_ns, at),
            track.epoch_ns or 0,
            track.also_open,
        )
        flat, logs = _instants(flat)
        for i, (trace_id, sid, parent, name, start, end, extra, is_open) in enumerate(
            _spans(flat)
        ):
            attrs = _otel_attrs(extra)
            failure = _failure(extra)
            status = unset
            events: list[Any] = [
                Event(text(n), _otel_attrs(x), timestamp=min(max(t, start), end))
                for n, t, x in logs.get(i, ())
            ]
            if failure is not None:
                kind, message = failure
                if "error.type" not in extra:
                    attrs["error.type"] = kind
                status = Status(StatusCode.ERROR, message)
                exception = {"exception.type": kind}
                if message is not None:
                    exception["exception.message"] = message
                events.append(Event("exception", exception, timestamp=end))
            if track.thread_id is not None:
                attrs["thread.id"] = track.thread_id
            attrs["thread.name"] = track.name
            if is_open:
                attrs["orvel.unfinished"] = True
            ctx = SpanContext(trace_id, sid, is_remote=False, trace_flags=flags)
            parent_ctx = (
                SpanContext(trace_id, parent, is_remote=False, trace_flags=flags)
                if parent
                else None
            )
            batch.append(
                ReadableSpan(
                    name=name,
                    context=ctx,
                    parent=parent_ctx,
                    resource=resource,
                    attributes=attrs,
                    events=events,
                    status=status,
                    kind=SpanKind.INTERNAL,
                    instrumentation_scope=scope,
                    start_time=start,
                    end_time=end,
                )
            )
            if len(batch) >= batch_size:
                ok &= span_exporter.export(batch) == SpanExportResult.SUCCESS
                batch = []
    if batch:
        ok &= span_exporter.export(batch) == SpanExportResult.SUCCESS
    return SpanExportResult.SUCCESS if ok else SpanExportResult.FAILURE
