"""What every exporter shares: sources turned into tracks, and output handling.

A source is a `_orvel.Tree`, a list of trees, or anything with a `.trees()`
method (a Recorder). Each tree becomes a track: one per thread, and one per
further tree recorded on the same thread (asyncio tasks), named after it.
"""

from __future__ import annotations

import io
import os
import tempfile
import time
from dataclasses import dataclass
from typing import Any, Callable, Iterable

import _orvel

from orvel import _native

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


def trees_of(source: Any) -> list:
    """The trees of a source, in order."""
    if isinstance(source, _orvel.Tree):
        return [source]
    trees_method = getattr(source, "trees", None)
    if callable(trees_method):
        trees = list(trees_method())
    elif isinstance(source, (list, tuple)):
        trees = list(source)
    else:
        raise TypeError(
            "expected an _orvel.Tree, a list of trees or an object with .trees(), "
            f"got {type(source).__name__}"
        )
    for t in trees:
        if not isinstance(t, _orvel.Tree):
            raise TypeError(f"expected _orvel.Tree items, got {type(t).__name__}")
    return trees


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


def flatten(tree_or_node: Any, at_us: float) -> list[tuple]:
    """(depth, name, start_ns, end_ns, extra, open) per node in tree order."""
    return _native._flatten(tree_or_node, at_us)


def emit(dest: Any, chunks: Iterable[bytes]) -> bytes | None:
    """Writes `chunks` to `dest`: returned as bytes when dest is None, written
    atomically when a path (a temp file in the same directory, renamed when
    complete), or written to a binary file object."""
    if dest is None:
        if isinstance(chunks, list) and len(chunks) == 1:
            return chunks[0]  # no copy for a single piece
        return b"".join(chunks)
    if isinstance(dest, (str, os.PathLike)):
        with AtomicFile(dest) as f:
            for c in chunks:
                f.write(c)
        return None
    write = getattr(dest, "write", None)
    if not callable(write) or isinstance(dest, io.TextIOBase):
        raise TypeError("dest must be None, a path, or a binary file object")
    for c in chunks:
        write(c)
    return None


class AtomicFile:
    """A binary file written under a temporary name next to `path` and renamed
    over it by `commit()`; `discard()` (or leaving the `with` block by an
    exception) removes it, so a half-written file never has the final name."""

    def __init__(self, path: Any) -> None:
        self.path = os.fspath(path)
        directory = os.path.dirname(os.path.abspath(self.path))
        base = os.path.basename(self.path)
        fd, self.tmp = tempfile.mkstemp(
            prefix=f".{base}.", suffix=".part", dir=directory
        )
        self.file = os.fdopen(fd, "wb")

    def write(self, data: bytes) -> None:
        self.file.write(data)

    def commit(self) -> None:
        if self.file.closed:
            return
        try:
            self.file.close()
            os.chmod(self.tmp, 0o666 & ~_umask())
            os.replace(self.tmp, self.path)
        except BaseException:
            self.discard()
            raise

    def discard(self) -> None:
        try:
            self.file.close()
        finally:
            try:
                os.unlink(self.tmp)
            except FileNotFoundError:
                pass

    def __enter__(self) -> "AtomicFile":
        return self

    def __exit__(self, exc_type, exc, tb) -> None:
        if exc_type is None:
            self.commit()
        else:
            self.discard()


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def opener(
    dest: Any,
) -> tuple[Callable[[bytes], Any], Callable[[], None], Callable[[], None]]:
    """(write, commit, discard) for a sink's destination: a path (atomic) or a
    binary file object (left open)."""
    if isinstance(dest, (str, os.PathLike)):
        f = AtomicFile(dest)
        return f.write, f.commit, f.discard
    write = getattr(dest, "write", None)
    if not callable(write) or isinstance(dest, io.TextIOBase):
        raise TypeError("dest must be a path or a binary file object")
    flush = getattr(dest, "flush", None)
    return write, (flush if callable(flush) else (lambda: None)), (lambda: None)
