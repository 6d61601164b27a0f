"""What every exporter shares: sources turned into tracks, time bases, lanes,
and output handling.

A source is a `_orvel.Tree`, a list of trees, or anything with a `.trees()`
method (a Recorder). Each tree becomes a track of its own: a recording has one
tree per thread that ran, so a thread whose OS ident was reused by a later
thread, or one thread seen by two recorders, still makes one track per tree.

A tree whose extra holds `"epoch_ns"` (an int: the recording's start in ns since
the Unix epoch) has node times in µs since that start; a tree without it has
times in its caller's own base, exported as they are.

A node whose extra holds `"orvel.lane"` (an asyncio task, a wrapped call in
another thread) starts a lane: it ran concurrently with its siblings, so it and
everything under it go on a track of their own, at their own times.
"""

from __future__ import annotations

import io
import os
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, Protocol

import _orvel

from orvel import _native, _trees
from orvel._files import AtomicFile

# Track ids that stand in for a thread id a tree does not carry, or for one
# another track already has, count down from the top of int32. Thread ids are
# kept below 2**30 (larger ones, such as threading.get_ident's, are folded into
# that range) and the native writers number lanes up from 2**30, so the three
# never meet.
_SYNTHETIC_TID = 2**31 - 1
_THREAD_TIDS = 2**30


@dataclass
class Track:
    """One timeline row: the tree it draws and where it belongs."""

    tree: Any
    pid: int
    tid: int  # unique among the tracks of a pid, fits in int32
    thread_id: int | None  # as recorded, None when the tree carries none
    thread_name: str
    name: str  # shown for the track
    uuid: int  # Perfetto track id, unique within the export
    epoch_ns: int | None  # the tree's time base, None for times in the caller's
    process: str = ""  # the process's name as its tree carries it, or ""
    # Nodes open beyond the tree's own stack: the stacks of the source's lanes
    # still running (a Recorder's tasks), shared by the tracks of one export.
    also_open: list[Any] | None = None


def text(value: Any) -> str:
    """`value` as str that encodes to UTF-8: lone surrogates backslash-escaped."""
    s = value if isinstance(value, str) else str(value)
    return s.encode("utf-8", "backslashreplace").decode("utf-8")


def repr_text(value: Any) -> str:
    """repr(value) as `text`; a repr that raises still leaves a value."""
    try:
        return text(repr(value))
    except Exception:  # noqa: BLE001 - an object's repr may fail in any way
        return f"<unrepresentable {type(value).__name__}>"


class TrackTable:
    """Assigns tracks to trees, stable across calls (sinks see a tree again and
    again). Trees are told apart by `key`."""

    def __init__(self) -> None:
        self._tracks: dict[Any, Track] = {}
        self._tids: set[tuple[int, int]] = set()  # (pid, tid) taken
        self._names: set[tuple[int, str]] = set()  # (pid, name) shown
        self._next_synthetic = _SYNTHETIC_TID
        # pid => the process's name, where its trees carry one
        self.pids: dict[int, str] = {}

    def _tid(self, pid: int, thread_id: int | None) -> int:
        # The thread's own id where no other track has it, else a made-up one.
        if thread_id is not None:
            tid = (
                thread_id
                if 0 < thread_id < _THREAD_TIDS
                else thread_id % (_THREAD_TIDS - 1) + 1
            )
            if (pid, tid) not in self._tids:
                return tid
        while (pid, self._next_synthetic) in self._tids:
            self._next_synthetic -= 1
        tid = self._next_synthetic
        self._next_synthetic -= 1
        return tid

    def get(self, tree: Any, key: Any, keep: bool = True) -> tuple[Track, bool]:
        """The track of `tree`, and whether it is new. Sinks pass keep=False so
        that the table holds no tree alive."""
        found = self._tracks.get(key)
        if found is not None:
            return found, False
        extra = getattr(tree, "extra", None) or {}
        pid = extra.get("pid")
        pid = pid if isinstance(pid, int) and not isinstance(pid, bool) else os.getpid()
        pid &= 0x7FFFFFFF
        thread_id: int | None = extra.get("thread_id")
        if not isinstance(thread_id, int) or isinstance(thread_id, bool):
            thread_id = None
        tree_tid = text(getattr(tree, "tid", "") or "")
        thread_name = text(
            extra.get("thread_name") or tree_tid or f"tree {len(self._tracks)}"
        )
        epoch = epoch_of(tree)
        tid = self._tid(pid, thread_id)
        self._tids.add((pid, tid))
        name = thread_name
        if (pid, name) in self._names and tree_tid and tree_tid != thread_name:
            # Another thread of that name (or the same thread, recorded by
            # another recorder): the tree's tid tells them apart.
            name = f"{thread_name} ({tree_tid})"
        self._names.add((pid, name))
        process = extra.get("process_name")
        process = text(process) if isinstance(process, str) else ""
        if process or pid not in self.pids:
            self.pids[pid] = self.pids.get(pid) or process
        track = Track(
            tree if keep else None,
            pid,
            tid,
            thread_id,
            thread_name,
            name,
            uuid=len(self._tracks) + 1,
            epoch_ns=epoch,
            process=process,
        )
        self._tracks[key] = track
        return track, True


def epoch_of(tree: Any) -> int | None:
    """The tree's `extra["epoch_ns"]`, or None when it has none; TypeError
    for anything but an int, ValueError for one beyond int64."""
    extra = getattr(tree, "extra", None) or {}
    if not isinstance(extra, dict) or "epoch_ns" not in extra:
        return None
    epoch = extra["epoch_ns"]
    if not isinstance(epoch, int) or isinstance(epoch, bool):
        raise TypeError(
            "a tree's extra['epoch_ns'] must be an int (ns since the Unix epoch), "
            f"not {type(epoch).__name__}"
        )
    if not -(2**63) <= epoch < 2**63:
        raise ValueError(f"a tree's extra['epoch_ns'] is out of range: {epoch}")
    return int(epoch)


def base_of(tracks: list[Track]) -> int | None:
    """The time base of an export whose times are relative: the earliest epoch
    among the tracks (None when no tree has one)."""
    return min((t.epoch_ns for t in tracks if t.epoch_ns is not None), default=None)


def shift_of(track: Track, base: int | None) -> int:
    """Integer ns that move `track`'s times onto `base` (0 without an epoch);
    with base 0, onto the Unix epoch itself."""
    if track.epoch_ns is None or base is None:
        return 0
    shift = track.epoch_ns - base
    if shift >= 2**63:
        raise ValueError(
            "cannot export trees whose epochs are too far apart: "
            f"{track.epoch_ns} and {base} ns differ by more than int64 holds"
        )
    return shift


def trees_of(source: object) -> list[_orvel.Tree]:
    """The trees of a source, in order: a Tree, a list or tuple of trees, or
    anything with `.trees()`."""
    return _trees.trees_of(source, any_iterable=False)


def tracks_of(source: Any) -> tuple[TrackTable, list[Track]]:
    table = TrackTable()
    tracks = [table.get(t, i)[0] for i, t in enumerate(trees_of(source))]
    running = getattr(source, "_open_lanes", None)
    if callable(running):
        also_open = [n for lane in running() for n in lane.stk] or None
        for track in tracks:
            track.also_open = also_open
    return table, tracks


def sink_key(tree: Any) -> Any:
    """Sinks see a tree again for each subtree it hands over; a recording's
    trees are told apart by pid and tid (unique within the recording)."""
    extra = getattr(tree, "extra", None) or {}
    return (extra.get("pid"), getattr(tree, "tid", None))


def wall_ns() -> int:
    """The time an export closes open nodes at, read once per export."""
    return time.time_ns()


def now_us(value: float | None, epoch_ns: int | None, at_ns: int) -> float:
    """When a tree's open nodes count as closed, in the tree's own time base:
    `value` as given, else `at_ns` (ns since the Unix epoch) in µs since the
    tree's `epoch_ns`, or since the Unix epoch for a tree without one."""
    if value is not None:
        return float(value)
    if epoch_ns is None:
        return at_ns / 1e3
    return (at_ns - epoch_ns) / 1e3


Flat = tuple[int, str, int, int, dict[Any, Any], bool]


def flatten(
    tree_or_node: Any, at_us: float, shift_ns: int = 0, also_open: Any = None
) -> list[Flat]:
    """(depth, name, start_ns, end_ns, extra, open) per node in tree order, times
    moved by `shift_ns`; `also_open` are nodes open beyond the tree's stack."""
    return _native._flatten(tree_or_node, at_us, shift_ns, None, also_open)


def by_lane(
    tree_or_node: Any,
    at_us: float,
    shift_ns: int = 0,
    also_open: Any = None,
    min_ns: int = 0,
) -> list[tuple[str | None, list[Flat]]]:
    """`flatten`'s nodes by the track they go on: first the tree's own (name
    None), then each lane (named after its node) in the order they start, a
    lane's depths counted from its node. In one pass, without recursion, lanes
    in lanes too; a tree without lanes is not copied. Nodes shorter than
    `min_ns` are left out (natively, before any Python object is made)."""
    starts: list[int] = []
    flat = _native._flatten(tree_or_node, at_us, shift_ns, starts, also_open, min_ns)
    if not starts:
        return [(None, flat)]
    out: list[tuple[str | None, list[Flat]]] = [(None, [])]
    open_lanes = [(-1, out[0][1])]  # (depth of the lane's node, its list)
    lane_starts = set(starts)
    for i, item in enumerate(flat):
        depth = item[0]
        while open_lanes[-1][0] >= depth:
            open_lanes.pop()
        if i in lane_starts:
            lane: list[Flat] = []
            out.append((item[1], lane))
            open_lanes.append((depth, lane))
        lane_depth, into = open_lanes[-1]
        into.append((depth - max(lane_depth, 0), *item[1:]))
    return out


class BinaryWriter(Protocol):
    """A binary file object, as the exporters' `dest` takes one."""

    def write(self, data: bytes, /) -> object: ...


# Where an exporter writes: a path (atomically) or a binary file object.
Dest = str | os.PathLike[str] | BinaryWriter


def _file_write(dest: object, accepted: str) -> Callable[[bytes], object]:
    """The `write` of a binary file object `dest`; TypeError for anything else."""
    write: Callable[[bytes], object] | None = getattr(dest, "write", None)
    if not callable(write) or isinstance(dest, io.TextIOBase):
        raise TypeError(f"dest must be {accepted}")
    return write


def emit(dest: Any, chunks: list[bytes]) -> bytes | None:
    """Writes `chunks` to `dest`: returned as bytes when dest is None, written
    atomically when a path (a temp file in the same directory, renamed when
    complete), or written to a binary file object."""
    if dest is None:
        if len(chunks) == 1:
            return chunks[0]  # no copy for a single piece
        return b"".join(chunks)
    if isinstance(dest, (str, os.PathLike)):
        with AtomicFile(dest) as f:
            for c in chunks:
                f.write(c)
        return None
    write = _file_write(dest, "None, a path, or a binary file object")
    for c in chunks:
        write(c)
    return None


def opener(
    dest: Any,
) -> tuple[Callable[[bytes], object], Callable[[], object], Callable[[], object]]:
    """(write, commit, discard) for a sink's destination: a path (atomic) or a
    binary file object (left open, flushed on commit)."""
    if isinstance(dest, (str, os.PathLike)):
        f = AtomicFile(dest)
        return f.write, f.commit, f.discard
    write = _file_write(dest, "a path or a binary file object")
    flush = getattr(dest, "flush", None)
    return write, (flush if callable(flush) else _nothing), _nothing


def _nothing() -> None:
    pass
