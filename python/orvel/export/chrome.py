"""Chrome Trace Event JSON, for chrome://tracing and Perfetto's UI.

Each node is a begin ("B") and an end ("E") event, written in tree order, so a
parent comes before its children even on equal timestamps and a zero-length
child stays inside its parent: viewers never have to guess the nesting from
durations. Timestamps are microseconds with three decimals (exact nanoseconds).

Times are written relative to one base for the whole file, so that they stay
exact to the nanosecond as the doubles JavaScript and Perfetto's JSON importer
read them in: trees that carry `extra["epoch_ns"]` are written in µs since the
earliest of those epochs (each tree moved by the difference of its epoch in
integer ns), and that base is written as `otherData.epoch_ns` (ns since the
Unix epoch). A streaming sink takes the first epoch it is handed as its base
(a tree with an earlier epoch then has negative times). Trees without an epoch
are written in their own times.

Each thread's tree is a track (a tid); each lane (a node whose extra has
`"orvel.lane"`: an asyncio task, a wrapped call in another thread) and
everything under it goes on a tid of its own, named after the lane's node by a
thread_name event, at its own times: lanes ran concurrently. A lane started
inside a span gets a flow from that span to the lane's slice: an "s" event at
the span's begin on the span's track and an "f" event (`"bp": "e"`, bound to
the slice it is in) at the lane's start on the lane's, with the same `id` and
`"cat": "orvel.flow"`. An instant (a zero-length node whose extra has
`"orvel.instant"`, such as a log record from `orvel.logging.Handler`) is one
thread-scoped "i" event on the track of its span, its extra as `args`.
The node's extra dict becomes `args`; values JSON cannot hold are written as
their repr. Nodes still open are closed at export time and carry
`"orvel.unfinished": true` in their args. Non-finite times raise ValueError.
"""

from __future__ import annotations

import json
from typing import Any, overload

from orvel import _native
from orvel.export._sink import StreamSink
from orvel.export._walk import (
    Dest,
    Track,
    base_of,
    emit,
    shift_of,
    text,
    tracks_of,
    wall_ns,
)
from orvel.export._walk import now_us as _now

_HEAD = b'{"traceEvents":[\n'
_TAIL = b'\n],"displayTimeUnit":"ns","otherData":{"exporter":"orvel"}}\n'


def _tail(base: int | None) -> bytes:
    if base is None:
        return _TAIL
    return (
        b'\n],"displayTimeUnit":"ns","otherData":{"exporter":"orvel","epoch_ns":%d}}\n'
        % base
    )


def _metadata(track: Track, first: bool) -> bytes:
    events = [
        {
            "ph": "M",
            "name": "thread_name",
            "pid": track.pid,
            "tid": track.tid,
            "args": {"name": text(track.name)},
        }
    ]
    return (b"" if first else b",\n") + ",\n".join(
        json.dumps(e, ensure_ascii=False) for e in events
    ).encode("utf-8")


def _process(pid: int, name: str, first: bool) -> bytes:
    e = {"ph": "M", "name": "process_name", "pid": pid, "args": {"name": text(name)}}
    return (b"" if first else b",\n") + json.dumps(e, ensure_ascii=False).encode(
        "utf-8"
    )


@overload
def chrome_trace(
    source: Any,
    dest: None = None,
    *,
    process_name: str = ...,
    now_us: float | None = ...,
) -> bytes: ...
@overload
def chrome_trace(
    source: Any, dest: Dest, *, process_name: str = ..., now_us: float | None = ...
) -> None: ...
def chrome_trace(
    source: Any,
    dest: Any = None,
    *,
    process_name: str = "python",
    now_us: float | None = None,
) -> bytes | None:
    """Writes `source` (a Tree, a list of trees or a Recorder) as Chrome Trace
    Event JSON: returns bytes when `dest` is None, else writes to the path or
    binary file object `dest`. Nodes still open are closed at `now_us`, in
    each tree's own time base (by default: now)."""
    table, tracks = tracks_of(source)
    at = wall_ns()
    base = base_of(tracks)
    tail = _tail(base)
    lane = 0

    # The walk runs before anything is written, so that a refused tree leaves
    # no partial output in a caller's file object. The header goes in front of
    # the last track's events and the tail after them, in the same buffer.
    head = [_HEAD]
    first = True
    for pid, name in table.pids.items():
        head.append(_process(pid, name or process_name, first))
        first = False
    parts = []
    for i, track in enumerate(tracks):
        head.append(_metadata(track, first))
        first = False
        last = i == len(tracks) - 1
        data, _, lane = _native._chrome_events(
            track.tree,
            track.pid,
            track.tid,
            _now(now_us, track.epoch_ns, at),
            False,
            b"".join(head),
            tail if last else b"",
            shift_of(track, base),
            lane,
            track.also_open,
        )
        parts.append(data)
        head = []
    if not tracks:
        parts = [b"".join(head) + tail]
    return emit(dest, parts)


class ChromeTraceSink(StreamSink):
    """`Recorder(sink=ChromeTraceSink(path))`: appends each finished top-level
    subtree to one Chrome Trace JSON file; `close()` finishes it. With a path,
    the file is written under a temporary name and appears complete on close.

    Subtrees are written natively into a buffer that reaches the file in blocks
    of 256 KiB; a Recorder hands them over without a Python call. Calls are
    taken as they close, under calls still open (whose begin events go out
    first), so a long-running call keeps only its open calls in memory."""

    _takes_nested = True

    def _tail_bytes(self) -> bytes:
        return _tail(self._base_ns)

    def __init__(self, dest: Any, *, process_name: str = "python") -> None:
        super().__init__("chrome", dest, _HEAD)
        self._process_name = process_name
        self._seen_pids: set[int] = set()

    def _head(self, track: Track, new: bool) -> list[bytes]:
        head = []
        if new:
            if track.pid not in self._seen_pids:
                self._seen_pids.add(track.pid)
                name = track.process or self._process_name
                head.append(_process(track.pid, name, True))
            head.append(_metadata(track, True))
        return head
