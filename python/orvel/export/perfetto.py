"""Perfetto TrackEvent protobuf (`.perfetto-trace`), written natively.

A process track per pid and a thread track per tree (a thread that ran: a
thread whose OS ident a later thread reused is a thread of its own). Each lane
(a node whose extra has `"orvel.lane"`: an asyncio task, a wrapped call in
another thread) and everything under it goes on a track of its own, named
after the lane's node and parented to its tree's thread track, at its own
times: lanes ran concurrently. A lane started inside a span gets a flow (an
arrow in the UI) from that span to the lane's slice: the span's begin event
carries the flow id in `flow_ids`, the lane's begin ends it in
`terminating_flow_ids`. An instant (a zero-length node whose extra has
`"orvel.instant"`, such as a log record from `orvel.logging.Handler`) is one
TYPE_INSTANT event on the track of its span.

Slices are begin/end events in integer nanoseconds: since the Unix epoch for
trees that carry `extra["epoch_ns"]` (`epoch_ns + round(µs * 1000)`, exact),
and a ClockSnapshot packet says that the trace's clock reads real time
(BUILTIN_CLOCK_REALTIME), so the UI can show wall time; trees without an epoch
are written in their own times. Event names and argument keys are interned
once per packet sequence. No protobuf library is needed at run time. Extras
become debug annotations (bool, int, float and str typed; other values as JSON
or repr text); nodes still open are closed at export time and annotated
`orvel.unfinished`. Non-finite times raise ValueError.
"""

from __future__ import annotations

from typing import Any, overload

from orvel import _native
from orvel.export._sink import StreamSink
from orvel.export._walk import Dest, Track, base_of, emit, tracks_of, wall_ns
from orvel.export._walk import now_us as _now

_PROCESS_UUID_BASE = 1 << 48


def _track_packets(
    writer: _native._PerfettoWriter,
    track: Track,
    seen_pids: set[int],
    process_name: str,
) -> bytes:
    out = []
    process_uuid = _PROCESS_UUID_BASE + track.pid
    if track.pid not in seen_pids:
        seen_pids.add(track.pid)
        name = track.process or process_name
        out.append(writer.process_track(process_uuid, track.pid, name))
    out.append(
        writer.thread_track(track.uuid, process_uuid, track.pid, track.tid, track.name)
    )
    return b"".join(out)


@overload
def perfetto(
    source: Any,
    dest: None = None,
    *,
    process_name: str = ...,
    now_us: float | None = ...,
) -> bytes: ...
@overload
def perfetto(
    source: Any, dest: Dest, *, process_name: str = ..., now_us: float | None = ...
) -> None: ...
def perfetto(
    source: Any,
    dest: Any = None,
    *,
    process_name: str = "python",
    now_us: float | None = None,
) -> bytes | None:
    """Writes `source` (a Tree, a list of trees or a Recorder) as a Perfetto
    trace: returns bytes when `dest` is None, else writes to the path or binary
    file object `dest`. Nodes still open are closed at `now_us`, in each tree's
    own time base (by default: now)."""
    _, tracks = tracks_of(source)
    at = wall_ns()
    writer = _native._PerfettoWriter(1)
    parts = [writer.start()]
    base = base_of(tracks)
    if base is not None:
        parts.append(writer.clock_snapshot(base))
    seen: set[int] = set()
    for track in tracks:
        parts.append(_track_packets(writer, track, seen, process_name))
    # Descriptors go in front of the first track's slices, in the same buffer.
    head = b"".join(parts)
    out = []
    lane = 0
    for i, t in enumerate(tracks):
        data, _, lane = writer.slices(
            t.tree,
            t.uuid,
            _now(now_us, t.epoch_ns, at),
            head if i == 0 else b"",
            t.epoch_ns or 0,
            lane,
            t.also_open,
        )
        out.append(data)
    return emit(dest, out or [head])


class PerfettoSink(StreamSink):
    """`Recorder(sink=PerfettoSink(path))`: appends the packets of each finished
    top-level subtree to one Perfetto trace; `close()` finishes it. With a path,
    the file is written under a temporary name and appears complete on close.

    Subtrees are written natively into a buffer that reaches the file in blocks
    of 256 KiB; a Recorder hands them over without a Python call. Calls are
    taken as they close, under calls still open (whose begin packets go out
    first), so a long-running call keeps only its open calls in memory."""

    _absolute = True
    _takes_nested = True

    def __init__(self, dest: Any, *, process_name: str = "python") -> None:
        super().__init__("perfetto", dest)
        # Descriptor packets only: the slices go through the native writer.
        self._writer = _native._PerfettoWriter(1)
        self._seen: set[int] = set()
        self._process_name = process_name
        self._clock = False  # the ClockSnapshot is written

    def _head(self, track: Track, new: bool) -> bytes:
        if not new:
            return b""
        head = _track_packets(self._writer, track, self._seen, self._process_name)
        if track.epoch_ns is not None and not self._clock:
            self._clock = True
            return self._writer.clock_snapshot(track.epoch_ns) + head
        return head
