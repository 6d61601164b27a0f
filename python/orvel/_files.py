"""Writing output files so that a reader never sees a partial one."""

from __future__ import annotations

import contextlib
import os
import tempfile


class AtomicFile:
    """A binary file written under a temporary name next to `path` and renamed
    over it by `commit()`; `discard()` (or leaving the `with` block by an
    exception) removes it, so a half-written file never has the final name.

    The temporary file lives in the same directory so that the rename is
    atomic, and gets the permissions a plain open() would have given. With
    `durable`, commit() makes the data reach the disk before the rename, so
    that a crash right after cannot leave an empty file under the name."""

    def __init__(self, path: str | os.PathLike[str], *, durable: bool = False) -> None:
        self.path = os.fspath(path)
        self.durable = durable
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
            if self.durable:
                self.file.flush()
                os.fsync(self.file.fileno())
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
