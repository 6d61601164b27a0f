"""Saved recordings: every tree of a recording in one zlib-compressed file.

Layout (integers little-endian):

    magic    8 bytes   b"\\x89ORVEL\\r\\n"  (the \\x89 and \\r\\n catch text-mode
                                         copies and files that are not ours)
    version  u16       1
    flags    u16       0
    trees    u32       number of trees
    size     u64       length of the uncompressed payload
    payload  zlib      per tree: u64 length, then the tree record
                       (`_orvel.serialize_tree_`) in UTF-8

zlib's checksum covers the payload, and the header's counts must match what
the payload holds, so a truncated or altered file is told apart from a good
one. `load` also reads a bare tree record, as `serialize_tree_` writes it.
"""

from __future__ import annotations

import io
import os
import re
import struct
import sys
import zlib
from collections.abc import Callable

import _orvel

from orvel import _trees
from orvel._files import AtomicFile
from orvel._trees import Source

__all__ = [
    "RecordingError",
    "NotARecordingError",
    "CorruptRecordingError",
    "save",
    "dumps",
    "load",
    "loads",
    "trees_of",
]

MAGIC = b"\x89ORVEL\r\n"
VERSION = 1
_HEADER = struct.Struct("<8sHHIQ")
_LENGTH = struct.Struct("<Q")
_CHUNK = 1 << 20
# A bare tree record starts with the tree section's tag and version.
_BARE_RECORD = re.compile(rb"\s*t\d+\^")

Progress = Callable[[int, int], None]
"""Called as progress(done, total) with byte counts while reading or writing."""


class RecordingError(ValueError):
    """The file cannot be read as a recording."""


class NotARecordingError(RecordingError):
    """The file is neither a saved recording nor a tree record."""


class CorruptRecordingError(RecordingError):
    """The file is a recording, but truncated or damaged."""


def trees_of(source: Source) -> list[_orvel.Tree]:
    """The trees of a Tree, an iterable of Trees, or anything with `.trees()`."""
    return _trees.trees_of(source, any_iterable=True)


def _encode(record: str) -> bytes:
    # Names and extra texts are whatever the user gave; keep lone surrogates.
    return record.encode("utf-8", "surrogatepass")


def _write(
    source: Source, write: Callable[[bytes], object], progress: Progress | None = None
) -> None:
    records = [_encode(_orvel.serialize_tree_(t)) for t in trees_of(source)]
    size = sum(_LENGTH.size + len(r) for r in records)
    write(_HEADER.pack(MAGIC, VERSION, 0, len(records), size))
    z = zlib.compressobj(1)  # level 1: a fifth of level 6's time, 10% larger
    done = 0
    for r in records:
        write(z.compress(_LENGTH.pack(len(r))))
        view = memoryview(r)
        for i in range(0, len(view), _CHUNK):
            piece = view[i : i + _CHUNK]
            write(z.compress(piece))
            if progress is not None:
                done += len(piece)
                progress(done, size)
    write(z.flush())


def save(
    source: Source,
    path: str | os.PathLike[str],
    *,
    progress: Progress | None = None,
) -> None:
    """Writes every tree of `source` to `path` as one saved recording.

    The file appears complete or not at all: it is written beside `path`
    under a temporary name and renamed when done."""
    trees = trees_of(source)  # bad sources fail before any file is made
    with AtomicFile(path, durable=True) as f:
        _write(trees, f.write, progress)


def dumps(source: Source) -> bytes:
    """The bytes `save` would write."""
    buf = io.BytesIO()
    _write(source, buf.write)
    return buf.getvalue()


def _payload(
    path: str, data: bytes, progress: Progress | None
) -> tuple[int, bytearray]:
    _magic, version, flags, count, size = _HEADER.unpack_from(data)
    if version != VERSION or flags != 0:
        raise RecordingError(
            f"{path}: recording format version {version} (flags {flags}), this "
            f"orvel reads version {VERSION}"
        )
    z = zlib.decompressobj()
    out = bytearray()
    body = memoryview(data)[_HEADER.size :]
    try:
        for i in range(0, len(body), _CHUNK):
            # Never more than the header announced: a corrupted stream cannot
            # make us allocate without bound.
            limit = min(size + 1 - len(out), sys.maxsize)
            out += z.decompress(body[i : i + _CHUNK], limit)
            if len(out) > size:
                raise CorruptRecordingError(
                    f"{path}: corrupted recording (more data than its header says)"
                )
            if progress is not None:
                progress(min(_HEADER.size + i + _CHUNK, len(data)), len(data))
    except zlib.error as e:
        raise CorruptRecordingError(f"{path}: corrupted recording ({e})") from None
    if not z.eof:
        raise CorruptRecordingError(f"{path}: truncated recording")
    if z.unused_data or len(out) != size:
        raise CorruptRecordingError(
            f"{path}: corrupted recording (size does not match its header)"
        )
    return count, out


def _decode(path: str, raw: bytes | memoryview) -> _orvel.Tree:
    try:
        return _orvel.deserialize_tree_(str(raw, "utf-8", "surrogatepass"))
    except (UnicodeDecodeError, ValueError, IndexError) as e:
        raise CorruptRecordingError(f"{path}: corrupted tree record ({e})") from None


def load(
    path: str | os.PathLike[str], *, progress: Progress | None = None
) -> list[_orvel.Tree]:
    """Reads the trees of a saved recording, or of a bare tree record file.

    Raises FileNotFoundError (and other OSErrors) for a file that cannot be
    read, NotARecordingError for a file that is neither, and
    CorruptRecordingError for a truncated or damaged one."""
    with open(path, "rb") as f:
        data = f.read()
    return loads(data, name=os.fspath(path), progress=progress)


def loads(
    data: bytes, *, name: str = "<bytes>", progress: Progress | None = None
) -> list[_orvel.Tree]:
    """`load` for the bytes of a file; `name` is used in error messages."""
    if not data.startswith(MAGIC):
        if _BARE_RECORD.match(data):
            return [_decode(name, data.strip())]
        if data and MAGIC.startswith(data[: len(MAGIC)]):
            raise CorruptRecordingError(f"{name}: truncated recording")
        raise NotARecordingError(f"{name}: not an orvel recording")
    if len(data) < _HEADER.size:
        raise CorruptRecordingError(f"{name}: truncated recording")
    count, payload = _payload(name, data, progress)
    trees = []
    pos = 0
    view = memoryview(payload)
    for _ in range(count):
        if pos + _LENGTH.size > len(payload):
            raise CorruptRecordingError(f"{name}: corrupted recording (tree missing)")
        (n,) = _LENGTH.unpack_from(payload, pos)
        pos += _LENGTH.size
        if pos + n > len(payload):
            raise CorruptRecordingError(f"{name}: corrupted recording (tree cut short)")
        trees.append(_decode(name, view[pos : pos + n]))
        pos += n
    if pos != len(payload):
        raise CorruptRecordingError(
            f"{name}: corrupted recording (data after the last tree)"
        )
    return trees
