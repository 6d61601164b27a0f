"""OpenTelemetry: OTLP/JSON lines, and spans handed to any SDK SpanExporter.

Each top-level node starts a trace; every node is a span whose parent is its
parent node. Times are epoch nanoseconds; the node's extra dict becomes typed
attributes (bool, int, float, str and lists of them; anything else as its
repr), plus `thread.id` and `thread.name`. Nodes still open are closed at
export time and get `orvel.unfinished = true`.
"""

from __future__ import annotations

import base64
import json
import math
import os
import random
import threading
from typing import Any, Iterator

import orvel
from orvel.export._walk import Track, TrackTable, emit, flatten, opener, text, tracks_of
from orvel.export._walk import now_us as _now
from orvel.export._walk import sink_key

_MAX_NESTING = 16
_INT64 = (-(2**63), 2**63 - 1)
_rng = random.Random(os.urandom(16))
_rng_lock = threading.Lock()


def _ids(n: int, nbytes: int) -> list[int]:
    """Random non-zero ids."""
    with _rng_lock:
        return [_rng.getrandbits(8 * nbytes) or 1 for _ in range(n)]


def _spans(flat: list[tuple]) -> Iterator[tuple]:
    """(trace_id, span_id, parent_span_id or 0, name, start_ns, end_ns, extra, open)."""
    span_ids = _ids(len(flat), 8)
    parents: list[int] = []
    trace_id = 0
    for (depth, name, start, end, extra, is_open), sid in zip(flat, span_ids):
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


def _any_value(v: Any, depth: int = 0) -> dict:
    if isinstance(v, bool):
        return {"boolValue": v}
    if isinstance(v, int):
        if _INT64[0] <= v <= _INT64[1]:
            return {"intValue": str(v)}
        return {"stringValue": repr(v)}
    if isinstance(v, float):
        if math.isfinite(v):
            return {"doubleValue": v}
        return {
            "doubleValue": "NaN"
            if math.isnan(v)
            else ("Infinity" if v > 0 else "-Infinity")
        }
    if isinstance(v, str):
        return {"stringValue": text(v)}
    if isinstance(v, (bytes, bytearray)):
        return {"bytesValue": base64.b64encode(bytes(v)).decode("ascii")}
    if v is None:
        return {}
    if depth < _MAX_NESTING and isinstance(v, (list, tuple)):
        return {"arrayValue": {"values": [_any_value(x, depth + 1) for x in v]}}
    if depth < _MAX_NESTING and isinstance(v, dict):
        return {
            "kvlistValue": {
                "values": [
                    {
                        "key": text(k if isinstance(k, str) else repr(k)),
                        "value": _any_value(x, depth + 1),
                    }
                    for k, x in v.items()
                ]
            }
        }
    return {"stringValue": _safe_repr(v)}


def _safe_repr(v: Any) -> str:
    try:
        return text(repr(v))
    except Exception:  # noqa: BLE001 - a repr that raises still leaves a value
        return f"<unrepresentable {type(v).__name__}>"


def _attributes(extra: dict, track: Track, is_open: bool) -> list[dict]:
    out = [
        {
            "key": text(k if isinstance(k, str) else _safe_repr(k)),
            "value": _any_value(v),
        }
        for k, v in extra.items()
    ]
    if track.thread_id is not None:
        out.append({"key": "thread.id", "value": {"intValue": str(track.thread_id)}})
    out.append({"key": "thread.name", "value": {"stringValue": text(track.name)}})
    if is_open:
        out.append({"key": "orvel.unfinished", "value": {"boolValue": True}})
    return out


def _resource(service_name: str, pid: int) -> dict:
    return {
        "attributes": [
            {"key": "service.name", "value": {"stringValue": text(service_name)}},
            {"key": "process.pid", "value": {"intValue": str(pid)}},
            {"key": "telemetry.sdk.name", "value": {"stringValue": "orvel"}},
        ]
    }


def _line(flat: list[tuple], track: Track, service_name: str) -> bytes:
    spans = []
    for tid_, sid, parent, name, start, end, extra, is_open in _spans(flat):
        span = {
            "traceId": f"{tid_:032x}",
            "spanId": f"{sid:016x}",
            "name": text(name),
            "kind": 1,
            "startTimeUnixNano": str(start),
            "endTimeUnixNano": str(end),
            "attributes": _attributes(extra, track, is_open),
            "status": {},
        }
        if parent:
            span["parentSpanId"] = f"{parent:016x}"
        spans.append(span)
    doc = {
        "resourceSpans": [
            {
                "resource": _resource(service_name, track.pid),
                "scopeSpans": [
                    {
                        "scope": {"name": "orvel", "version": orvel.__version__},
                        "spans": spans,
                    }
                ],
            }
        ]
    }
    return (
        json.dumps(
            doc, ensure_ascii=False, separators=(",", ":"), allow_nan=False
        ).encode("utf-8")
        + b"\n"
    )


def otlp_json(
    source: Any,
    dest: Any = None,
    *,
    service_name: str = "orvel",
    now_us: float | None = None,
) -> bytes | None:
    """Writes OTLP/JSON lines: one `TracesData` object per line (one per track
    with spans), as the OpenTelemetry file exporter writes them."""
    _, tracks = tracks_of(source)
    at = _now(now_us)
    lines = []
    for t in tracks:
        flat = flatten(t.tree, at)
        if flat:
            lines.append(_line(flat, t, service_name))
    return emit(dest, [b"".join(lines)])


class OtlpJsonSink:
    """`Recorder(sink=OtlpJsonSink(path))`: appends one OTLP/JSON line per
    finished top-level subtree; `close()` finishes the file (with a path, it
    appears under its name only then)."""

    def __init__(self, dest: Any, *, service_name: str = "orvel") -> None:
        self._write, self._commit, self._discard = opener(dest)
        self._table = TrackTable()
        self._service_name = service_name
        self._lock = threading.Lock()
        self._closed = False
        self.spans = 0

    def __call__(self, node: Any, tree: Any) -> None:
        flat = flatten(node, 0.0)
        with self._lock:
            if self._closed:
                raise ValueError("the sink is closed")
            track, _ = self._table.get(tree, sink_key(tree), keep=False)
            if flat:
                self._write(_line(flat, track, self._service_name))
            self.spans += len(flat)

    def close(self) -> None:
        with self._lock:
            if self._closed:
                return
            self._closed = True
            self._commit()

    def __enter__(self) -> "OtlpJsonSink":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


# -- OpenTelemetry SDK -------------------------------------------------------


def _otel_value(v: Any) -> Any:
    if isinstance(v, bool) or isinstance(v, float):
        return v
    if isinstance(v, int):
        return v if _INT64[0] <= v <= _INT64[1] else repr(v)
    if isinstance(v, str):
        return text(v)
    if isinstance(v, (list, tuple)) and v:
        kinds = {type(x) for x in v}
        if len(kinds) == 1 and kinds <= {bool, int, float, str}:
            return [_otel_value(x) for x in v]
    return _safe_repr(v)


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
        from opentelemetry.sdk.trace import ReadableSpan
        from opentelemetry.sdk.trace.export import SpanExportResult
        from opentelemetry.sdk.util.instrumentation import InstrumentationScope
        from opentelemetry.trace import SpanContext, SpanKind, TraceFlags
    except ImportError as exc:  # pragma: no cover - depends on the environment
        raise ImportError(
            "to_otel needs opentelemetry-sdk: pip install 'orvel[otel]'"
        ) from exc
    if batch_size < 1:
        raise ValueError("batch_size must be at least 1")
    _, tracks = tracks_of(source)
    at = _now(now_us)
    scope = InstrumentationScope("orvel", orvel.__version__)
    resources: dict[int, Any] = {}
    flags = TraceFlags(TraceFlags.SAMPLED)
    ok = True
    batch: list = []
    for track in tracks:
        resource = resources.get(track.pid)
        if resource is None:
            resource = resources[track.pid] = Resource.create(
                {"service.name": service_name, "process.pid": track.pid}
            )
        for trace_id, sid, parent, name, start, end, extra, is_open in _spans(
            flatten(track.tree, at)
        ):
            attrs = {
                text(k if isinstance(k, str) else _safe_repr(k)): _otel_value(v)
                for k, v in extra.items()
            }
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
