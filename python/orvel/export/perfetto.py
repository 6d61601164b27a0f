"""Perfetto TrackEvent protobuf (`.perfetto-trace`), written natively.

A process track per pid, a thread track per thread and a named child track for
each further tree of a thread (asyncio tasks). Slices are begin/end events in
integer nanoseconds; event names and argument keys are interned once per
packet sequence. No protobuf library is needed at run time. Extras become
debug annotations (bool, int, float and str typed; other values as JSON or
repr text); nodes still open are closed at export time and annotated
`orvel.unfinished`. Non-finite times raise ValueError.
"""

from __future__ import annotations

from typing import Any

from orvel import _native
from orvel.export._sink import StreamSink
from orvel.export._walk import Track, TrackTable, emit, tracks_of
from orvel.export._walk import now_us as _now

_PROCESS_UUID_BASE = 1 << 48


def _track_packets(
    writer: _native._PerfettoWriter,
    table: TrackTable,
    track: Track,
    seen_pids: set[int],
    process_name: str,
) -> bytes:
    out = []
    process_uuid = _PROCESS_UUID_BASE + track.pid
    if track.pid not in seen_pids:
        seen_pids.add(track.pid)
        out.append(writer.process_track(process_uuid, track.pid, process_name))
    if track.primary:
        out.append(
            writer.thread_track(
                track.uuid, process_uuid, track.pid, track.tid, track.name
            )
        )
    else:
        parent = table.thread_track(track)
        out.append(
            writer.named_track(
                track.uuid, parent.uuid if parent else process_uuid, track.name
            )
        )
    return b"".join(out)


def perfetto(
    source: Any,
    dest: Any = None,
    *,
    process_name: str = "python",
    now_us: float | None = None,
) -> bytes | None:
    """Writes `source` (a Tree, a list of trees or a Recorder) as a Perfetto
    trace: returns bytes when `dest` is None, else writes to the path or binary
    file object `dest`."""
    table, tracks = tracks_of(source)
    at = _now(now_us)
    writer = _native._PerfettoWriter(1)
    parts = [writer.start()]
    seen: set[int] = set()
    for track in tracks:
        parts.append(_track_packets(writer, table, track, seen, process_name))
    # Descriptors go in front of the first track's slices, in the same buffer.
    head = b"".join(parts)
    out = [
        writer.slices(t.tree, t.uuid, at, head if i == 0 else b"")[0]
        for i, t in enumerate(tracks)
    ]
    return emit(dest, out or [head])


class PerfettoSink(StreamSink):
    """`Recorder(sink=PerfettoSink(path))`: appends the packets of each finished
    top-level subtree to one Perfetto trace; `close()` finishes it. With a path,
    the file is written under a temporary name and appears complete on close.

    Subtrees are written natively into a buffer that reaches the file in blocks
    of 256 KiB; a Recorder hands them over without a Python call."""

    def __init__(self, dest: Any, *, process_name: str = "python") -> None:
        super().__init__("perfetto", dest)
        # Descriptor packets only: the slices go through the native writer.
        self._writer = _native._PerfettoWriter(1)
        self._seen: set[int] = set()
        self._process_name = process_name

    def _head(self, track: Track, new: bool) -> bytes:
        if not new:
            return b""
        return _track_packets(
            self._writer, self._table, track, self._seen, self._process_name
        )
