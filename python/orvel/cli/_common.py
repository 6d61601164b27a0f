"""What the subcommands share: reading recordings with user-facing errors,
messages on the stderr the command started with, progress on a terminal,
durations and names as text."""

from __future__ import annotations

import contextlib
import os
import re
import stat
import sys
import tempfile
import time
from collections.abc import Iterator
from typing import BinaryIO, TextIO

import _orvel

from orvel.recording import _START, _V1_HEAD, MAGIC, RecordingError, loads

# Files at least this large show a progress bar while they are read or
# written, when stderr is a terminal.
PROGRESS_MIN_BYTES = 4 << 20


class CliError(Exception):
    """A problem to report as one line on stderr, with exit status 1."""


class Terminated(BaseException):
    """Raised by `run`'s SIGTERM handler: the program unwinds as it does for
    Ctrl-C, and the recording is written before orvel exits."""


_messages: TextIO | None = None


def hold_stderr() -> None:
    """Keeps a stream of its own on the stderr the command started with, so
    that a program run under `orvel run` that closes, replaces or redirects
    sys.stderr (or fd 2) cannot take orvel's messages with it."""
    global _messages
    if _messages is not None:
        return
    try:
        fd = os.dup(sys.stderr.fileno())
    except (AttributeError, OSError, ValueError):
        return  # no usable stderr: messages go wherever sys.stderr is then
    _messages = open(  # noqa: SIM115 - lives as long as the process
        fd,
        "w",
        buffering=1,
        encoding=getattr(sys.stderr, "encoding", None) or "utf-8",
        errors="backslashreplace",
    )


def messages() -> TextIO:
    """Where orvel's own messages go."""
    return _messages if _messages is not None else sys.stderr


def say(text: str) -> None:
    """One message line for the user."""
    stream = messages()
    try:
        stream.write(text + "\n")
        stream.flush()
    except (AttributeError, OSError, ValueError):
        pass  # nowhere left to say it (stderr closed); the status still tells


# Characters that a terminal acts on instead of showing, or that break a line
# for the reader: C0 and C1 controls, DEL, the Unicode line and paragraph
# separators and the bidirectional overrides (which reorder what follows).
_UNSAFE = re.compile("[\x00-\x1f\x7f-\x9f\u061c\u200e\u200f\u2028-\u202e\u2066-\u2069]")


def needs_escape(text: str) -> bool:
    return _UNSAFE.search(text) is not None


def escape(text: str) -> str:
    """`text` with each character a terminal would act on written as its
    Python escape (ESC as \\x1b, LF as \\n): names come from request paths
    and from other people's files."""
    return _UNSAFE.sub(lambda m: repr(m.group())[1:-1], text)


class ProgressBar:
    """A one-line bar on stderr, redrawn at most ten times a second; silent
    unless stderr is a terminal and the work is large enough."""

    WIDTH = 30

    def __init__(self, label: str, total: int, stream: TextIO | None = None) -> None:
        self.stream = stream if stream is not None else messages()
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


# What a pipe, a FIFO or a device may give before it counts as endless: a
# recording read that way has no size to check against, and a bare tree
# record no header that bounds it.
MAX_STREAM_BYTES = 1 << 30
_CHUNK = 1 << 20


def _stream_limit(head: bytes) -> int:
    """How much a stream that starts with `head` may hold: a version 1
    recording's header says how large its payload is, and zlib's stream
    cannot be much larger than the data it holds. Later versions stream their
    frames with no total, so the general bound applies."""
    whole = _START.size + _V1_HEAD.size
    if head.startswith(MAGIC) and len(head) >= whole:
        _magic, version, _flags = _START.unpack_from(head)
        if version == 1:
            _trees, size = _V1_HEAD.unpack_from(head, _START.size)
            return min(MAX_STREAM_BYTES, whole + size + (size >> 10) + 1024)
    return MAX_STREAM_BYTES


def _read_stream(path: str, f: BinaryIO) -> bytes:
    """All of a FIFO's or a device's data, or CliError once it is clearly not
    a recording or more than it can be."""
    data = bytearray(f.read(_CHUNK))
    if not data.startswith(MAGIC) and not _BARE_START.match(data):
        # Say it now, as loads would: /dev/zero never ends.
        raise CliError(f"{path}: not an orvel recording")
    limit = _stream_limit(bytes(data[: _START.size + _V1_HEAD.size]))
    while len(data) <= limit:
        piece = f.read(_CHUNK)
        if not piece:
            return bytes(data)
        data += piece
    if data.startswith(MAGIC):
        raise CliError(f"{path}: corrupted recording (more data than its header says)")
    raise CliError(f"{path}: more than {limit >> 20} MiB from a stream")


_BARE_START = re.compile(rb"\s*t\d")


def _read(path: str) -> bytes:
    with open(path, "rb") as f:
        if stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            return f.read()
        return _read_stream(path, f)


@contextlib.contextmanager
def _stdout_to_stderr() -> Iterator[None]:
    """Points fd 1 at stderr meanwhile: the native record reader prints a
    `warning:` line on the process's stdout for an extra dict text it cannot
    read, which must not land in the output of `show` or `stats`."""
    try:
        sys.stdout.flush()
        saved = os.dup(1)
    except (AttributeError, OSError, ValueError):
        yield
        return
    try:
        target = messages().fileno()
        opened = -1
    except (AttributeError, OSError, ValueError):
        # No stderr at all (2>&-): the warnings go nowhere rather than out.
        target = opened = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(target, 1)
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        if opened >= 0:
            os.close(opened)


def read_recording(path: str) -> list[_orvel.Tree]:
    """The trees of a saved recording or tree record file, or CliError."""
    try:
        data = _read(path)
    except OSError as e:
        raise os_problem(path, e) from None
    except MemoryError:
        raise CliError(f"cannot read {path}: too large for this machine") from None
    bar = ProgressBar(f"reading {os.path.basename(path)}", len(data))
    try:
        with _stdout_to_stderr():
            return loads(data, name=path, progress=bar)
    except RecordingError as e:
        raise CliError(str(e)) from None
    except MemoryError:
        raise CliError(f"cannot read {path}: too large for this machine") from None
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


def counted(n: int, word: str, plural: str | None = None) -> str:
    """'1 call', '2 calls', '0 calls'."""
    return f"{n} {word if n == 1 else plural or word + 's'}"


def tree_title(t: _orvel.Tree) -> str:
    """'thread NAME (tid T, pid P)' from what the tree's extra says."""
    extra = t.extra
    name = extra.get("thread_name")
    parts = [f"tid {t.tid!r}" if t.tid else "no tid"]
    if "pid" in extra:
        parts.append(f"pid {extra['pid']}")
    head = f"thread {escape(str(name))}" if name is not None else "tree"
    return f"{head} ({', '.join(parts)})"


def top_nodes(t: _orvel.Tree) -> list[_orvel.Node]:
    root = t.root
    return [] if root is None else root.nodes


def _same_file(a: str, b: str) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def resolve_output(path: str, keep: dict[str, str]) -> str:
    """The absolute path to write `path` to, once it is known that it can be
    written there, or CliError. `keep` names files (what -> path) that must
    not be overwritten: the input, the program to run.

    Asked before any work is done, so that a run is not lost to a typo in
    -o, and resolved once, so that a program changing its directory does not
    move the output."""
    full = os.path.abspath(path)
    if os.path.isdir(full):
        raise CliError(f"cannot write {path}: is a directory")
    directory = os.path.dirname(full)
    if not os.path.isdir(directory):
        raise CliError(f"cannot write {path}: no such directory")
    for what, other in keep.items():
        if _same_file(full, other):
            raise CliError(f"cannot write {path}: is {what}")
    # Make (and remove) a file where the writer will make its temporary one:
    # the only check that answers for permissions, read-only file systems and
    # the like alike.
    try:
        fd, probe = tempfile.mkstemp(prefix=".orvel-", suffix=".check", dir=directory)
        os.close(fd)
        os.unlink(probe)
    except OSError as e:
        reason = "permission denied" if isinstance(e, PermissionError) else e.strerror
        raise CliError(f"cannot write {path}: {reason or e}") from None
    return full
