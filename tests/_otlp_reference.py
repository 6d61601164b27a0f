"""The Python OTLP/JSON writer the native one replaced, kept as the reference
its output is compared with (and timed against in bench/bench_export.py)."""

from __future__ import annotations

import json
import math
from typing import Any

import orvel
from orvel.export._walk import Track, emit, flatten, text, tracks_of, wall_ns
from orvel.export._walk import now_us as _now
from orvel.export.otlp import _spans  # ids and parents as the package makes them

_INT64 = (-(2**63), 2**63 - 1)

# -- OTLP/JSON ---------------------------------------------------------------


def _scalar(v: Any) -> dict | None:
    if isinstance(v, bool):
        return {"boolValue": v}
    if isinstance(v, int):
        n = int(int.__index__(v))
        return {"intValue": str(n)} if _INT64[0] <= n <= _INT64[1] else None
    if isinstance(v, float):
        f = float.__float__(v)
        if math.isfinite(f):
            return {"doubleValue": f}
        return {
            "doubleValue": "NaN"
            if math.isnan(f)
            else ("Infinity" if f > 0 else "-Infinity")
        }
    if isinstance(v, str):
        return {"stringValue": text(str.__str__(v))}
    return None


def _any_value(v: Any) -> dict:
    scalar = _scalar(v)
    if scalar is not None:
        return scalar
    if isinstance(v, int):
        return {"stringValue": _safe_repr(int.__index__(v))}
    if type(v) in (list, tuple) and v:
        items = [_scalar(x) for x in v]
        if None not in items and len({next(iter(x)) for x in items}) == 1:
            return {"arrayValue": {"values": items}}
    return {"stringValue": _safe_repr(v)}


def _safe_repr(v: Any) -> str:
    try:
        return text(repr(v))
    except Exception:  # noqa: BLE001 - a repr that raises still leaves a value
        return f"<unrepresentable {type(v).__name__}>"


def _string(key: str, value: str) -> dict:
    return {"key": key, "value": {"stringValue": text(value)}}


def _failure(extra: dict) -> tuple[str, str | None] | None:
    kind = extra.get("error")
    if not (isinstance(kind, str) and kind):
        return None
    message = extra.get("error.message")
    return kind, (message if isinstance(message, str) and message else None)


def _attributes(extra: dict, track: Track, is_open: bool) -> list[dict]:
    out = [
        {
            "key": text(k if isinstance(k, str) else _safe_repr(k)),
            "value": _any_value(v),
        }
        for k, v in extra.items()
    ]
    failure = _failure(extra)
    if failure is not None and "error.type" not in extra:
        out.append(_string("error.type", failure[0]))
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
        }
        failure = _failure(extra)
        if failure is None:
            span["status"] = {}
        else:
            kind, message = failure
            event = [_string("exception.type", kind)]
            status: dict[str, Any] = {"code": 2}
            if message is not None:
                event.append(_string("exception.message", message))
                status["message"] = text(message)
            span["events"] = [
                {"timeUnixNano": str(end), "name": "exception", "attributes": event}
            ]
            span["status"] = status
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


def otlp_json_reference(
    source: Any,
    dest: Any = None,
    *,
    service_name: str = "orvel",
    now_us: float | None = None,
) -> bytes | None:
    """Writes OTLP/JSON lines: one `TracesData` object per line (one per track
    with spans), as the OpenTelemetry file exporter writes them."""
    _, tracks = tracks_of(source)
    at = wall_ns()
    lines = []
    for t in tracks:
        flat = flatten(t.tree, _now(now_us, t.epoch_ns, at), t.epoch_ns or 0)
        if flat:
            lines.append(_line(flat, t, service_name))
    return emit(dest, [b"".join(lines)])
