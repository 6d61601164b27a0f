"""What every exporter shares: sources turned into tracks, and output handling.

A source is a `_orvel.Tree`, a list of trees, or anything with a `.trees()`
method (a Recorder). Each tree becomes a track: one per thread, and one per
further tree recorded on the same thread (asyncio tasks), named after it.
"""

from __future__ import annotations

import io
import os
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import _orvel

from orvel import _native, _trees
from orvel._files import AtomicFile

# Track ids that stand in for a thread id a tree does not carry, or for the
# second and later trees of one thread, count down from the top of int32 so
# that they stay clear of the kernel's thread ids.
_SYNTHETIC_TID = 2**31 - 1


@dataclass
class Track:
    """One timeline row: the tree it draws and where it belongs."""

    tree: Any
    pid: int
    tid: int  # unique among the tracks of a pid, fits in int32
    thread_id: int | None  # as recorded, None when the tree carries none
    thread_name: str
    name: str  # shown for the track
    primary: bool  # the first track of its thread
    uuid: int  # Perfetto track id, unique within the export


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
        self._threads: set[tuple[int, int]] = set()
        self._next_synthetic = _SYNTHETIC_TID
        self.pids: dict[int, str] = {}

    def _synthetic(self) -> int:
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
        primary = thread_id is not None and (pid, thread_id) not in self._threads
        if primary and thread_id is not None:
            self._threads.add((pid, thread_id))
            tid = (
                thread_id
                if 0 < thread_id < _SYNTHETIC_TID
                else thread_id % _SYNTHETIC_TID
            )
            name = thread_name
        else:
            tid = self._synthetic()
            name = (
                f"{thread_name} ({tree_tid})"
                if tree_tid and tree_tid != thread_name
                else thread_name
            )
        self.pids.setdefault(pid, "")
        track = Track(
            tree if keep else None,
            pid,
            tid,
            thread_id,
            thread_name,
            name,
            primary,
            uuid=len(self._tracks) + 1,
        )
        self._tracks[key] = track
        return track, True

    def thread_track(self, track: Track) -> Track | None:
        """The primary track on the thread of a secondary `track`."""
        for t in self._tracks.values():
            if t.primary and t.pid == track.pid and t.thread_id == track.thread_id:
                return t
        return None


def trees_of(source: object) -> list[_orvel.Tree]:
    """The trees of a source, in order: a Tree, a list or tuple of trees, or
    anything with `.trees()`."""
    return _trees.trees_of(source, any_iterable=False)


def tracks_of(source: Any) -> tuple[TrackTable, list[Track]]:
    table = TrackTable()
    return table, [table.get(t, i)[0] for i, t in enumerate(trees_of(source))]


def sink_key(tree: Any) -> Any:
    """Sinks see a tree again for each subtree it hands over; a recording's
    trees are told apart by pid and tid (unique within the recording)."""
    extra = getattr(tree, "extra", None) or {}
    return (extra.get("pid"), getattr(tree, "tid", None))


def now_us(value: float | None) -> float:
    return time.time() * 1e6 if value is None else float(value)


Flat = tuple[int, str, int, int, dict[Any, Any], bool]


def flatten(tree_or_node: Any, at_us: float) -> list[Flat]:
    """(depth, name, start_ns, end_ns, extra, open) per node in tree order."""
    return _native._flatten(tree_or_node, at_us)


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
