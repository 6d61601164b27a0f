"""The streaming sinks' shared plumbing: the destination, the track table, and
closing, over the native `_StreamSink` that writes the subtrees.

How a sink ends, whatever way the program does:
- `close()` writes what is buffered and finishes the file; a Recorder's
  `close()` (or its `with` block) first writes the spans it still has open,
  marked `orvel.unfinished`;
- at interpreter exit, after an uncaught exception too, every sink still open
  in this process is closed the same way, with the open spans of the
  recorders that feed it (held weakly: a sink or recorder dropped earlier is
  not kept alive for this);
- a sink dropped without `close()` closes when it is collected.

A block that fails to reach the file stays buffered and is written again
later; a sink that held back too much stops writing, and `close()` then
raises SinkError with the number of spans lost (the file keeps the rest). A
`close()` that cannot finish the file raises and removes the temporary file.

In a forked child, a sink inherited from the parent writes nothing, never
commits or removes the parent's file, and counts the child's spans in
`dropped`; so does a sink closed before its recording ends."""

from __future__ import annotations

import atexit
import os
import threading
import time
import weakref
from typing import Any, Self

from orvel import _native
from orvel.export._walk import (
    Track,
    TrackTable,
    epoch_of,
    opener,
    sink_key,
    wall_ns,
)


class SinkError(OSError):
    """A streaming sink could not write everything it was given."""

    def __init__(self, message: str, *, lost: int, spans: int) -> None:
        super().__init__(message)
        self.lost = lost  # spans not in the output
        self.spans = spans  # spans in it


# The sinks open in this process, for closing them at exit.
_open: weakref.WeakSet[StreamSink] = weakref.WeakSet()


class StreamSink(_native._StreamSink):
    """`Recorder(sink=...)` for one output format: each finished top-level
    subtree is written natively; a subclass says what goes in front of a
    track's first subtree (`_head`) and what ends the file (`_tail_bytes`).

    With a path, the file is written under a temporary name and appears
    complete on `close()`; a binary file object is written and left open (a
    write that raises is taken to have written nothing, and is tried again).

    `spans` counts the spans written, `lost` those that writing failed to
    keep, `dropped` those a recording handed over after `close()` or in
    another process.

    A format with a true `_takes_nested` also takes calls that close under
    calls still open (the tracer hands over each call as it closes, its
    ancestors open on the tree's stack), and so does a direct call with such
    a tree: the open calls are begun in the output first and ended when they
    are handed over themselves, so the output nests as the whole tree's
    would."""

    # Whether the format writes times since the Unix epoch (else since the
    # sink's base: the epoch of the first tree it is handed that has one).
    _absolute = False

    def __init__(self, format: str, dest: Any, head: bytes = b"") -> None:
        super().__init__(format)
        self._base_ns: int | None = None
        self._pid = os.getpid()
        self._done = True  # until the file is open: nothing to close
        self._error: BaseException | None = None
        self._dest = os.fspath(dest) if isinstance(dest, (str, os.PathLike)) else None
        # The native side calls self._write with each block it has filled.
        self._out, self._commit, self._discard = opener(dest)
        self._table = TrackTable()
        self._lock = threading.Lock()
        self._recorders: weakref.WeakSet[Any] = weakref.WeakSet()
        try:
            self._start(head)
        except BaseException:
            self._discard()
            raise
        self._done = False
        _open.add(self)

    def _write(self, data: bytes) -> None:
        # Once per block; the first failure is what close() reports.
        try:
            self._out(data)
        except BaseException as e:
            if self._error is None:
                self._error = e
            raise

    def _track(self, tree: Any) -> tuple[object, int, int, int, int]:
        # Called natively the first time a tree object is seen: the track's
        # head, ids, and the ns its times move by.
        track, new = self._table.get(tree, sink_key(tree), keep=False)
        shift = 0
        if track.epoch_ns is not None:
            if self._base_ns is None:
                self._base_ns = track.epoch_ns
            shift = track.epoch_ns - (0 if self._absolute else self._base_ns)
        return self._head(track, new), track.uuid, track.pid, track.tid, shift

    def _tail_bytes(self) -> bytes:
        """What ends the file."""
        return b""

    def _head(self, track: Track, new: bool) -> object:
        """What the format writes for `track` before its first subtree (`new`:
        the track table had not seen the track before)."""
        raise NotImplementedError

    def _attach(self, recorder: Any) -> None:
        # A recorder that feeds this sink: its open spans are written at exit.
        self._recorders.add(recorder)

    def _close_for(self, recorder: Any) -> None:
        # Recorder.close(): its open spans first, then the file.
        self._close([recorder])

    def _write_open(self, recorder: Any) -> None:
        """Writes the spans `recorder` still has open, marked unfinished."""
        now = recorder._now()
        at = wall_ns()
        lanes = recorder._open_lanes()  # tasks' and wrapped threads' stacks
        for tree in recorder._tops():
            # Now in the tree's own time base.
            epoch = epoch_of(tree)
            at_us = now if epoch is None else (at - epoch) / 1e3
            self._feed_open(tree, at_us, lanes)

    def _name(self) -> str:
        return type(self).__name__ + (f" ({self._dest})" if self._dest else "")

    def close(self) -> None:
        """Writes what is buffered and finishes the file; later calls do
        nothing. Raises SinkError when spans were lost or the file could not
        be finished (the temporary file is then removed). In a process other
        than the one that made the sink, does nothing."""
        self._close([])

    def _close(self, recorders: list[Any]) -> None:
        # `recorders`: those whose open spans go in first, marked unfinished.
        if self._done or os.getpid() != self._pid:
            return
        with self._lock:
            if self._done:
                return
            for rec in recorders:
                try:
                    self._write_open(rec)
                except Exception as e:  # noqa: BLE001 - the rest still closes
                    # A failed block is kept and written again below.
                    _native._unraisable(e, self)
            while self._flushing:  # another thread's block is on its way out
                time.sleep(0.0005)
            self._done = True
            _open.discard(self)
            try:
                self._finish(self._tail_bytes())
                self._commit()
            except BaseException as e:
                self._discard()
                if not isinstance(e, Exception):
                    raise
                lost = self.lost + (self.spans if self._dest else 0)
                where = f"{self._dest} was not written" if self._dest else "it stopped"
                raise SinkError(
                    f"{self._name()} could not finish its output ({e}); "
                    f"{where}: {lost} spans lost",
                    lost=lost,
                    spans=0 if self._dest else self.spans,
                ) from e
            if self.lost:
                cause = self._error
                raise SinkError(
                    f"{self._name()} lost {self.lost} of {self.lost + self.spans} "
                    f"spans: writing failed ({cause}); the output holds the others",
                    lost=self.lost,
                    spans=self.spans,
                ) from cause

    def _close_at_exit(self) -> None:
        self._close([r for r in self._recorders if getattr(r, "sink", None) is self])

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        # Collected unclosed: finish the file rather than leave a hidden
        # temporary one. Errors here go to sys.unraisablehook.
        if not getattr(self, "_done", True):
            self.close()


def _close_all_at_exit() -> None:
    for sink in list(_open):
        try:
            sink._close_at_exit()
        except Exception as e:  # noqa: BLE001 - every other sink still closes
            _native._unraisable(e, sink)


def _forget_in_child() -> None:
    for sink in list(_open):
        sink._disown()
    _open.clear()


atexit.register(_close_all_at_exit)
os.register_at_fork(after_in_child=_forget_in_child)
