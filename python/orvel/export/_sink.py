"""The streaming sinks' shared plumbing: the destination, the track table, and
closing, over the native `_StreamSink` that writes the subtrees."""

from __future__ import annotations

import threading
from typing import Any, Self

from orvel import _native
from orvel.export._walk import Track, TrackTable, opener, sink_key


class StreamSink(_native._StreamSink):
    """`Recorder(sink=...)` for one output format: each finished top-level
    subtree is written natively; a subclass says what goes in front of a
    track's first subtree (`_head`) and what ends the file (`_tail`).

    With a path, the file is written under a temporary name and appears
    complete on `close()`; a binary file object is written and left open."""

    _tail = b""

    def __init__(self, format: str, dest: Any, head: bytes = b"") -> None:
        super().__init__(format)
        # The native side calls self._write with each block it has filled.
        self._write, self._commit, self._discard = opener(dest)
        self._table = TrackTable()
        self._lock = threading.Lock()
        try:
            self._start(head)
        except BaseException:
            self._discard()
            raise

    def _track(self, tree: Any) -> tuple[object, int, int, int]:
        # Called natively the first time a tree object is seen.
        track, new = self._table.get(tree, sink_key(tree), keep=False)
        return self._head(track, new), track.uuid, track.pid, track.tid

    def _head(self, track: Track, new: bool) -> object:
        """What the format writes for `track` before its first subtree (`new`:
        the track table had not seen the track before)."""
        raise NotImplementedError

    def close(self) -> None:
        """Writes what is buffered and finishes the file; later calls do
        nothing."""
        with self._lock:
            if self._closed:
                return
            self._finish(self._tail)
            self._commit()

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
