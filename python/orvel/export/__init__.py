"""Exports of recordings to the formats other tools open.

Every exporter has the form `fmt(source, dest=None, **options)`: `source` is an
`_orvel.Tree`, a list of trees, or a Recorder (anything with `.trees()`); with
`dest` left out it returns bytes, with a path or a binary file object it writes
there (paths atomically: a temporary file renamed when complete; a device,
FIFO or other non-regular file, or a symlink to one, is written straight in).

- `chrome_trace`: Chrome Trace Event JSON (chrome://tracing, ui.perfetto.dev)
- `perfetto`: Perfetto TrackEvent protobuf (ui.perfetto.dev)
- `speedscope`: speedscope's evented JSON (speedscope.app)
- `collapsed`: folded stacks for flame-graph tools, speedscope and Pyroscope
- `flame_svg`: a self-contained SVG flame chart; `dot_svg`: each tree drawn
  by Graphviz, a box per node
- `otlp_json`: OTLP/JSON lines; `to_otel`: spans to an OpenTelemetry SDK
  SpanExporter

Sinks for `Recorder(sink=...)` append each finished top-level subtree to one
open file: `ChromeTraceSink`, `PerfettoSink`, `OtlpJsonSink`, `CollapsedSink`.
They finish at `close()`, at interpreter exit, or when collected; a sink that
could not write everything raises `SinkError` at `close()`.

Times that are NaN or infinite are refused with ValueError, as are trees whose
children form a cycle. Within a tree, each node is clamped into its parent's
interval and after its previous sibling, so every output nests exactly.
"""

from __future__ import annotations

from orvel.export._sink import SinkError
from orvel.export.chrome import ChromeTraceSink, chrome_trace
from orvel.export.columns import arrow, parquet
from orvel.export.flame import CollapsedSink, collapsed, speedscope
from orvel.export.otlp import OtlpJsonSink, otlp_json, to_otel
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
