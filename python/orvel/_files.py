"""Writing output files so that a reader never sees a partial one."""

from __future__ import annotations

import contextlib
import os
import stat
import tempfile

# Small writes are gathered up to this much before they reach the file.
_GATHER = 1 << 16


class AtomicFile:
    """A binary file written under a temporary name next to `path` and renamed
    over it by `commit()`; `discard()` (or leaving the `with` block by an
    exception) removes it, so a half-written file never has the final name.

    The temporary file lives in the same directory so that the rename is
    atomic, and gets the permissions a plain open() would have given. With
    `durable`, commit() makes the data reach the disk before the rename, so
    that a crash right after cannot leave an empty file under the name.

    Only a regular file (or a new one) is written that way. A symlink is
    followed, and anything that is not a regular file or a directory (a
    device, a FIFO, a socket's path, a symlink to one of them) is opened and
    written straight in: replacing it would take the node away from whoever
    reads it. Such an output cannot be taken back by `discard()`.

    A write that fails leaves a regular file as it was before the write (cut
    back), so that the same bytes can be written again; a stream that took
    part of a failed write refuses further writes.

    Only the process that opened the file commits or removes it: in a forked
    child, `commit()` raises and `discard()` only lets go of the descriptor."""

    def __init__(self, path: str | os.PathLike[str], *, durable: bool = False) -> None:
        self.path = os.fspath(path)
        self.durable = durable
        self.pid = os.getpid()
        self.tmp: str | None = None
        self._buf = bytearray()
        self._size = 0  # bytes in the file, for cutting a failed write back
        self._broken: OSError | None = None
        self._closed = False
        try:
            mode = os.stat(self.path).st_mode
        except (FileNotFoundError, NotADirectoryError):
            mode = 0
        if mode and not stat.S_ISREG(mode) and not stat.S_ISDIR(mode):
            # The path itself is opened, not the link's target: /dev/stdout
            # reaches the descriptor through /proc, which realpath cannot.
            self.fd = os.open(self.path, os.O_WRONLY | os.O_CLOEXEC)
            self.direct = True
            return
        self.direct = False
        # A symlink's target is what gets replaced; the link stays.
        target = os.path.realpath(self.path)
        directory = os.path.dirname(target)
        base = os.path.basename(target)
        self.fd, self.tmp = tempfile.mkstemp(
            prefix=f".{base}.", suffix=".part", dir=directory
        )
        self.target = target

    def write(self, data: bytes) -> None:
        if self._broken is not None:
            raise self._broken
        if len(self._buf) + len(data) < _GATHER:
            self._buf += data
            return
        self._put(data)

    def _put(self, data: bytes = b"") -> None:
        # The gathered bytes and `data` go out together, or neither does.
        start = self._size
        done = 0
        try:
            for part in (self._buf, data):
                view = memoryview(part)
                while view:
                    if self.direct:
                        n = os.write(self.fd, view)
                    else:
                        n = os.pwrite(self.fd, view, start + done)
                    done += n
                    view = view[n:]
        except OSError as e:
            if not self.direct:
                with contextlib.suppress(OSError):  # commit cuts it again
                    os.ftruncate(self.fd, start)
            elif done:
                self._broken = e
            raise
        self._size = start + done
        self._buf.clear()

    def commit(self) -> None:
        if self._closed:
            return
        if os.getpid() != self.pid:
            raise RuntimeError(f"{self.path} belongs to process {self.pid}")
        try:
            if self._buf:
                self._put()
            if not self.direct:
                os.ftruncate(self.fd, self._size)  # past a failed cut-back
                if self.durable:
                    os.fsync(self.fd)
            self._closed = True
            os.close(self.fd)
            if self.tmp is not None:
                os.chmod(self.tmp, 0o666 & ~_umask())
                os.replace(self.tmp, self.target)
                self.tmp = None
        except BaseException:
            self.discard()
            raise

    def discard(self) -> None:
        if not self._closed:
            self._closed = True
            os.close(self.fd)
        if self.tmp is not None and os.getpid() == self.pid:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(self.tmp)

    def __enter__(self) -> AtomicFile:
        return self

    def __exit__(self, exc_type: type[BaseException] | None, *rest: object) -> None:
        if exc_type is None:
            self.commit()
        else:
            self.discard()


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask
