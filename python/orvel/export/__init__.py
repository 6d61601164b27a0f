"""Exports of recordings to the formats other tools open.

Every exporter has the form `fmt(source, dest=None, **options)`: `source` is an
`_orvel.Tree`, a list of trees, or a Recorder (anything with `.trees()`); with
`dest` left out it returns bytes, with a path or a binary file object it writes
there (paths atomically: a temporary file renamed when complete; a device,
FIFO or other non-regular file, or a symlink to one, is written straight in).

- `chrome_trace`: Chrome Trace Event JSON (chrome://tracing, ui.perfetto.dev)
- `perfetto`: Perfetto TrackEvent protobuf (ui.perfetto.dev)
- `speedscope`: speedscope's evented JSON (speedscope.app)
- `collapsed`: folded stacks for flame-graph tools, speedscope and Pyroscope;
  for an `orvel.diff` result, the two-column form of differential graphs
- `flame_svg`: a self-contained SVG flame chart (time-ordered, or with
  `merged=True` a flame graph of call paths; for an `orvel.diff` result, a
  differential one), zooming on click and searching by name; `dot_svg`: each
  tree drawn by Graphviz, a box per node
- `otlp_json`: OTLP/JSON lines; `to_otel`: spans to an OpenTelemetry SDK
  SpanExporter; `otlp_http`: OTLP/protobuf POSTed to a collector, and
  `OtlpHttpSink` sending from a background thread

Sinks for `Recorder(sink=...)` append each finished top-level subtree to one
open file: `ChromeTraceSink`, `PerfettoSink`, `OtlpJsonSink`, `CollapsedSink`.
They finish at `close()`, at interpreter exit, or when collected; a sink that
could not write everything raises `SinkError` at `close()`.

Times that are NaN or infinite are refused with ValueError, as are trees whose
children form a cycle. Within a tree, each node is clamped into its parent's
interval and after its previous sibling, so every output nests exactly; a lane
(a node whose extra has `"orvel.lane"`: an asyncio task, a wrapped call in
another thread) keeps its own times, and goes on a track of its own in Chrome
JSON, Perfetto, speedscope and the flame chart (OTLP keeps it under its parent
span). Every tree is a thread track of its own, even where the OS reused the
thread's ident for a later thread.

A tree whose extra holds `"epoch_ns"` (the recording's start, integer ns since
the Unix epoch) has node times in µs since that start. Chrome JSON writes µs
since the earliest such epoch in the export (`otherData.epoch_ns`), exact as
doubles; OTLP writes exact epoch ns; Perfetto writes epoch ns with a
ClockSnapshot tying its clock to real time; speedscope, folded stacks and the
pictures are relative. Trees without an epoch are written in their own times.
Nodes still open are closed at `now_us`, in each tree's own time base (by
default, now).
"""

from __future__ import annotations

from orvel.export._sink import SinkError
from orvel.export.chrome import ChromeTraceSink, chrome_trace
from orvel.export.columns import arrow, parquet
from orvel.export.flame import CollapsedSink, collapsed, speedscope
from orvel.export.otlp import OtlpJsonSink, otlp_json, to_otel
from orvel.export.otlp_http import (
    OtlpExportError,
    OtlpHttpSink,
    OtlpResult,
    otlp_http,
)
from orvel.export.perfetto import PerfettoSink, perfetto
from orvel.export.svg import GraphvizMissing, dot_svg, flame_svg

__all__ = [
    "ChromeTraceSink",
    "CollapsedSink",
    "GraphvizMissing",
    "OtlpJsonSink",
    "PerfettoSink",
    "SinkError",
    "chrome_trace",
    "collapsed",
    "dot_svg",
    "flame_svg",
    "otlp_json",
    "perfetto",
    "speedscope",
    "to_otel",
]
__all__ += ["arrow", "parquet"]
__all__ += ["OtlpExportError", "OtlpHttpSink", "OtlpResult", "otlp_http"]
