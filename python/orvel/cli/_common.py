"""What the subcommands share: reading recordings with user-facing errors,
progress on a terminal, durations as text."""

from __future__ import annotations

import os
import re
import sys
import time
from typing import TextIO

import _orvel

from orvel.recording import RecordingError, load

# Files at least this large show a progress bar while they are read or
# written, when stderr is a terminal.
PROGRESS_MIN_BYTES = 4 << 20


class CliError(Exception):
    """A problem to report as one line on stderr, with exit status 1."""


class ProgressBar:
    """A one-line bar on stderr, redrawn at most ten times a second; silent
    unless stderr is a terminal and the work is large enough."""

    WIDTH = 30

    def __init__(self, label: str, total: int, stream: TextIO | None = None) -> None:
        self.stream = stream if stream is not None else sys.stderr
        self.label = label
        self.enabled = total >= PROGRESS_MIN_BYTES and self.stream.isatty()
        self._last = 0.0
        self._drawn = False

    def __call__(self, done: int, total: int) -> None:
        if not self.enabled:
            return
        now = time.monotonic()
        if now - self._last < 0.1 and done < total:
            return
        self._last = now
        share = min(1.0, done / total) if total else 1.0
        filled = int(share * self.WIDTH)
        bar = "#" * filled + "-" * (self.WIDTH - filled)
        self.stream.write(f"\r{self.label} [{bar}] {share * 100:3.0f}%")
        self.stream.flush()
        self._drawn = True

    def done(self) -> None:
        if self._drawn:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
            self._drawn = False


def os_problem(path: str, e: OSError) -> CliError:
    reason = e.strerror or str(e)
    if isinstance(e, FileNotFoundError):
        reason = "no such file"
    elif isinstance(e, IsADirectoryError):
        reason = "is a directory"
    elif isinstance(e, PermissionError):
        reason = "permission denied"
    return CliError(f"cannot read {path}: {reason}")


def read_recording(path: str) -> list[_orvel.Tree]:
    """The trees of a saved recording or tree record file, or CliError."""
    try:
        size = os.path.getsize(path)
    except OSError as e:
        raise os_problem(path, e) from None
    bar = ProgressBar(f"reading {os.path.basename(path)}", size)
    try:
        return load(path, progress=bar)
    except OSError as e:
        raise os_problem(path, e) from None
    except RecordingError as e:
        raise CliError(str(e)) from None
    finally:
        bar.done()


_UNITS = {"us": 1.0, "µs": 1.0, "ms": 1e3, "s": 1e6}
_DURATION = re.compile(r"\s*([0-9]*\.?[0-9]+(?:[eE][-+]?[0-9]+)?)\s*(us|µs|ms|s)?\s*")


def parse_duration(text: str) -> float:
    """'2ms', '150us', '0.5s' or a bare number of microseconds, in microseconds."""
    m = _DURATION.fullmatch(text)
    if not m:
        raise ValueError(f"not a duration: {text!r} (use e.g. 150us, 2ms, 0.5s)")
    return float(m.group(1)) * _UNITS[m.group(2) or "us"]


def format_duration(us: float) -> str:
    """A duration in microseconds, in the largest unit that keeps it >= 1."""
    if us != us or us in (float("inf"), float("-inf")):
        return "?"
    if abs(us) >= 1e6:
        return f"{us / 1e6:.3f} s"
    if abs(us) >= 1e3:
        return f"{us / 1e3:.3f} ms"
    return f"{us:.3f} us"


def tree_title(t: _orvel.Tree) -> str:
    """'thread NAME (tid T, pid P)' from what the tree's extra says."""
    extra = t.extra
    name = extra.get("thread_name")
    parts = [f"tid {t.tid!r}" if t.tid else "no tid"]
    if "pid" in extra:
        parts.append(f"pid {extra['pid']}")
    head = f"thread {name}" if name is not None else "tree"
    return f"{head} ({', '.join(parts)})"


def top_nodes(t: _orvel.Tree) -> list[_orvel.Node]:
    root = t.root
    return [] if root is None else root.nodes
