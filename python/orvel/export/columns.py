"""Spans as columns: Arrow in memory, and Parquet files.

Every node of the recording is one row, named as ClickHouse's `otel_traces`
table names its columns, so that one SQL text runs over an export in DuckDB,
chDB and a ClickHouse server (`INSERT INTO otel_traces SELECT * FROM
file('spans.parquet')` takes the columns it knows by name):

- `Timestamp` (timestamp[ns], no time zone: UTC): the node's start, ns since the Unix epoch.
  Node times are µs since the recording's start, `tree.extra["epoch_ns"]`; a
  tree without "epoch_ns" has times in the caller's own base, and its
  Timestamp is its start in µs times 1000, rounded to the nearest ns.
- `TraceId`, `SpanId`, `ParentSpanId`: lower-case hex text. Each top-level
  node starts a trace. Ids are deterministic: the same recording exports with
  the same ids, and recordings made at different times get different traces.
  `TraceId` is the tree's epoch_ns (0 without one) and the trace's number in
  the export, 16 hex digits each; `SpanId` is the span's number in the export
  (from 1), 16 hex digits; a top-level node's `ParentSpanId` is empty. A node
  whose extra carries W3C trace context (`"trace_id"`: 32 hex digits,
  `"span_id"`, `"parent_span_id"`: 16, not all zero) keeps those ids, its
  children join its trace, and the keys used do not reappear as attributes.
- `SpanName`, `ServiceName` (dictionary-encoded text): the node's name; the
  `service_name` given, else `OTEL_SERVICE_NAME`, else the recorder's name,
  else "orvel".
- `SpanAttributes` (map of text to text): the node's extra, keys starting
  with "orvel." left out (what they say is in the columns `Lane` and
  `Open`). Keys are str as themselves, anything else as its repr. Values: a
  str is itself, a bool "true" or "false", an int its decimal digits, a float
  Python's repr of it ("0.1", "nan", "inf"), anything else its repr
  (`<unrepresentable T>` when that raises).
- `Duration` (uint64): end minus start, in ns.
- `StatusCode`: "Error" when the extra has an "error" key (the recorder
  writes the exception's type there), else "Unset".
- `Depth` (uint32): 0 for a top-level node. `Thread`: the tree's thread name
  (within a lane of kind "thread", that lane's thread). `Lane`: the name of
  the innermost lane node (extra "orvel.lane") the node is in or is, else "".
  `Open` (bool): the node was still open and is closed at `now_us`.

Times are taken as recorded: unlike the timeline exports nothing is clamped
into its parent, since lanes under one parent overlap in time. NaN or
infinite times, and an end before the start, are refused with ValueError
naming the node; a tree whose children form a cycle with the ValueError the
other exporters give.

ClickHouse reads `Timestamp` with `toUnixTimestamp64Nano(Timestamp)`; DuckDB
has that name after `DUCKDB_MACROS` has run in the connection, so that a
query computing with times is the same text in both.
"""

from __future__ import annotations

import importlib
import os
import time
from typing import TYPE_CHECKING, Any, overload

import _orvel

from orvel import _native, _trees
from orvel._files import AtomicFile

if TYPE_CHECKING:
    from orvel.export._walk import Dest

SpanColumns = _native._SpanColumns

COLUMNS = (
    "Timestamp",
    "TraceId",
    "SpanId",
    "ParentSpanId",
    "SpanName",
    "ServiceName",
    "SpanAttributes",
    "Duration",
    "StatusCode",
    "Depth",
    "Thread",
    "Lane",
    "Open",
)

# ClickHouse's names for the time functions a query over the columns needs.
DUCKDB_MACROS = "CREATE OR REPLACE MACRO toUnixTimestamp64Nano(t) AS epoch_ns(t);"

_INT64 = (-(2**63), 2**63 - 1)


def _service(source: object, service_name: str | None) -> str:
    if service_name is not None:
        if not isinstance(service_name, str):
            raise TypeError(
                f"service_name must be str or None, not {type(service_name).__name__}"
            )
        return service_name
    env = os.environ.get("OTEL_SERVICE_NAME")
    if env:
        return env
    name = getattr(source, "name", None)
    return name if isinstance(name, str) and name else "orvel"


def _epoch(tree: _orvel.Tree) -> int | None:
    extra = tree.extra if isinstance(tree.extra, dict) else {}
    epoch = extra.get("epoch_ns")
    if epoch is None:
        return None
    if isinstance(epoch, bool) or not isinstance(epoch, int):
        raise TypeError(
            f"tree {tree.tid!r}: extra['epoch_ns'] must be an int, "
            f"not {type(epoch).__name__}"
        )
    if not _INT64[0] <= epoch <= _INT64[1]:
        raise ValueError(
            f"tree {tree.tid!r}: extra['epoch_ns'] {epoch} is out of range"
        )
    return epoch


def _thread(tree: _orvel.Tree, i: int) -> str:
    extra = tree.extra if isinstance(tree.extra, dict) else {}
    name = extra.get("thread_name") or tree.tid or f"tree {i}"
    return name if isinstance(name, str) else str(name)


def arrow(
    source: Any,
    *,
    service_name: str | None = None,
    now_us: float | None = None,
    batch_rows: int = 1 << 20,
) -> SpanColumns:
    """The spans of `source` (a Tree, a list of trees, or a Recorder) as Arrow
    columns: an object with `__arrow_c_stream__`, which `pyarrow.table(obj)`,
    `polars.DataFrame(obj)` and DuckDB (`SELECT ... FROM obj`) read without a
    copy. The columns are made now; the object can be read any number of
    times, in batches of `batch_rows` rows.

    Open nodes are closed at `now_us`, in the tree's own time base (default:
    now, which for a tree with "epoch_ns" is `(time.time_ns() - epoch_ns) /
    1e3`), and flagged in `Open`."""
    if isinstance(batch_rows, bool) or not isinstance(batch_rows, int):
        raise TypeError(f"batch_rows must be an int, not {type(batch_rows).__name__}")
    if not 1 <= batch_rows <= _INT64[1]:
        raise ValueError(f"batch_rows must be at least 1, not {batch_rows}")
    if now_us is not None and (
        isinstance(now_us, bool) or not isinstance(now_us, (int, float))
    ):
        raise TypeError(f"now_us must be a number or None, not {type(now_us).__name__}")
    trees = _trees.trees_of(source, any_iterable=False)
    wall_ns = time.time_ns()
    items = []
    for i, tree in enumerate(trees):
        epoch = _epoch(tree)
        if now_us is not None:
            at = float(now_us)
        elif epoch is not None:
            at = (wall_ns - epoch) / 1e3
        else:
            at = wall_ns / 1e3
        items.append((tree, epoch, _thread(tree, i), at))
    return _native._span_columns(items, _service(source, service_name), batch_rows)


def _pyarrow() -> tuple[Any, Any]:
    try:
        pa = importlib.import_module("pyarrow")
        pq = importlib.import_module("pyarrow.parquet")
    except ImportError as e:
        raise ImportError(
            "orvel.export.parquet needs pyarrow: pip install 'orvel[arrow]'"
        ) from e
    return pa, pq


# Ids are counters and times grow: their columns are written as differences
# from one value to the next, which zstd then packs to a byte or two a span.
_ENCODINGS = {
    "Timestamp": "DELTA_BINARY_PACKED",
    "SpanId": "DELTA_BYTE_ARRAY",
    "ParentSpanId": "DELTA_BYTE_ARRAY",
}


@overload
def parquet(
    source: Any,
    dest: None = None,
    *,
    service_name: str | None = ...,
    now_us: float | None = ...,
    compression: str = ...,
) -> bytes: ...
@overload
def parquet(
    source: Any,
    dest: Dest,
    *,
    service_name: str | None = ...,
    now_us: float | None = ...,
    compression: str = ...,
) -> None: ...
def parquet(
    source: Any,
    dest: Any = None,
    *,
    service_name: str | None = None,
    now_us: float | None = None,
    compression: str = "zstd",
) -> bytes | None:
    """The columns of `arrow(source)` as a Parquet file (needs pyarrow, the
    `arrow` extra): zstd-compressed, names and the other text columns of few
    values dictionary-encoded. Returned as bytes when `dest` is None, else
    written to a path (atomically) or a binary file object."""
    pa, pq = _pyarrow()
    table = pa.table(arrow(source, service_name=service_name, now_us=now_us))
    out = pa.BufferOutputStream()
    pq.write_table(
        table,
        out,
        compression=compression,
        use_dictionary=[c for c in COLUMNS if c not in _ENCODINGS],
        column_encoding=_ENCODINGS,
    )
    data: bytes = out.getvalue().to_pybytes()
    if dest is None:
        return data
    if isinstance(dest, (str, os.PathLike)):
        with AtomicFile(dest) as f:
            f.write(data)
        return None
    write = getattr(dest, "write", None)
    if not callable(write):
        raise TypeError("dest must be None, a path, or a binary file object")
    write(data)
    return None
