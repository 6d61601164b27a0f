"""Saved recordings: every tree of a recording in one zlib-compressed file.

Layout (integers little-endian):

    magic    8 bytes   b"\\x89ORVEL\\r\\n"  (the \\x89 and \\r\\n catch text-mode
                                         copies and files that are not ours)
    version  u16       2
    flags    u16       0
    trees    u32       number of trees
    payload  zlib      frames, each a kind byte, a u64 length and that many bytes

Each tree is a run of frames:

    H        the tree's tid and dict, in the typed form of `orvel._values`
    T ...    its tree record (`_orvel.serialize_tree_`'s text, UTF-8), in
             pieces of at most 1 MiB; the tree's own dict is written empty,
             and so is the tid when the record's header cannot hold it
    N, A     among the pieces: (position, name) and (position, dict) pairs,
             positions counted in record order, for the names the record
             cannot hold (a '[', ']', '$' or ',' in them, written blank) and
             the dicts whose text would not read back as themselves (NaN, a
             date, an int past 64 bits...; written empty), typed
    E        the end of the record
    S        the stack of open nodes, bottom first: positions in the record,
             or None for an open node that is not in the tree; for each None
             a node record ("n1*") follows, as T/N/A frames and an E

So a tree reads back as it was saved: every name, every attribute of the
types `orvel._values` lists (any other value, a subclass of one included,
makes `save` raise RecordingError naming the node and the attribute, before
anything is renamed into place), and its open spans still open on its stack,
where exports mark them `orvel.unfinished` and recording can go on.

The writer streams: a tree's record is written in pieces as the native writer
walks it, so saving holds about one piece beside the recording. The reader
inflates a piece at a time and checks each frame as it arrives; it trusts no
length it is told, and holds at most the text of one tree (twice, while it is
decoded) beyond the trees it has made.

Version 1 files (one u64 payload size after the tree count, then per tree a
u64 length and its record) are read as before: their dicts come back as far
as their text reads, with a `warning:` line on the native stdout where it
does not. zlib's checksum covers the payload, and the header's counts must
match what the payload holds, so a truncated or altered file is told apart
from a good one. `load` also reads a bare tree record, as `serialize_tree_`
writes it.
"""

from __future__ import annotations

import io
import os
import re
import struct
import zlib
from collections.abc import Callable, Iterator
from functools import partial
from typing import Any, TypeVar

import _orvel

from orvel import _native, _restore, _trees, _values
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
VERSION = 2
_START = struct.Struct("<8sHH")  # magic, version, flags
_V1_HEAD = struct.Struct("<IQ")  # trees, payload size
_V2_HEAD = struct.Struct("<I")  # trees
_LENGTH = struct.Struct("<Q")
_FRAME = struct.Struct("<cQ")
_CHUNK = 1 << 20
# A bare tree record starts with the tree section's tag and version.
_BARE_RECORD = re.compile(rb"\s*t\d+\^")

_T = TypeVar("_T")

Progress = Callable[[int, int], None]
"""Called as progress(done, total) with byte counts while reading (of the
file) or writing (of the payload; total is 0, as a streamed writer does not
know it ahead)."""


class RecordingError(ValueError):
    """A file that cannot be read as a recording, or a tree that cannot be
    saved as one."""


class NotARecordingError(RecordingError):
    """The file is neither a saved recording nor a tree record."""


class CorruptRecordingError(RecordingError):
    """The file is a recording, but truncated or damaged."""


def trees_of(source: Source) -> list[_orvel.Tree]:
    """The trees of a Tree, an iterable of Trees, or anything with `.trees()`."""
    return _trees.trees_of(source, any_iterable=True)


# --- writing -----------------------------------------------------------------

_KEPT = (
    "None, bool, int, float, complex, str, bytes, bytearray, lists, tuples, "
    "dicts, sets and frozensets of them, date, datetime, time, timedelta, "
    "Decimal, UUID and Fraction"
)


def _shown(key: object) -> str:
    return (
        repr(key) if type(key) in (str, int) else f"a key of type {type(key).__name__}"
    )


def _refusal(what: str, d: dict[Any, Any], depth: int) -> RecordingError:
    """The error for dict `d` of `what`, written `depth` containers deep,
    naming the attribute at fault."""
    for key, value in d.items():
        for part, held in ((key, "is"), (value, "holds")):
            try:
                _values.encode(part, depth=depth + 1)
            except _values.Unsupported as e:
                inner = "" if e.value is part else " inside it"
                if e.value is not part and "nested" in e.why:
                    held, inner = "holds", ""
                return RecordingError(
                    f"cannot save {what}: attribute {_shown(key)} {held} {e.why}"
                    f"{inner}; a recording keeps {_KEPT} (convert the value, e.g. "
                    "to str, before it is recorded)"
                )
    return RecordingError(f"cannot save {what}")  # pragma: no cover


def _plain(d: dict[Any, Any]) -> dict[Any, Any]:
    # A dict subclass as a node's attributes is written as the dict it holds.
    return d if type(d) is dict else dict(d)


def _typed_frame(
    body: Callable[[], bytearray],
    dicts: list[tuple[int, dict[Any, Any]]],
    where: Callable[[int], str],
    depth: int,
) -> bytearray:
    """`body()`, the typed form of a frame holding `dicts` (record position,
    dict) `depth` containers deep; when it cannot be written, the
    RecordingError naming the first dict that cannot, and where it is."""
    try:
        return body()
    except _values.Unsupported:
        for i, d in dicts:
            try:
                _values.encode(d, depth=depth)
            except _values.Unsupported:
                raise _refusal(where(i), d, depth) from None
        raise


def _where(title: str, root: _orvel.Node | None) -> Callable[[int], str]:
    """Names the node at a record position below `root`, for errors; the
    walk to it is made only when one is raised."""

    def where(index: int) -> str:
        nodes = [] if root is None or index < 0 else _restore._in_order(root, index)
        if index >= len(nodes):
            return title
        return f"node {nodes[index].name!r} (node {index} in record order of {title})"

    return where


Piece = Callable[[bytes, list[Any], list[Any]], None]


class _Writer:
    """The payload: frames into one zlib stream, handed to `write`."""

    def __init__(
        self, write: Callable[[bytes], object], progress: Progress | None
    ) -> None:
        self._write = write
        self._progress = progress
        self._z = zlib.compressobj(1)  # level 1: a fifth of level 6's time, 10% larger
        self._done = 0

    def frame(self, kind: bytes, body: bytes | bytearray | memoryview) -> None:
        self._write(self._z.compress(_FRAME.pack(kind, len(body))))
        if body:
            self._write(self._z.compress(body))
        self._done += _FRAME.size + len(body)
        if self._progress is not None:
            self._progress(self._done, 0)

    def close(self) -> None:
        self._write(self._z.flush())

    def record(
        self, native: Callable[[Piece, int], _T], where: Callable[[int], str]
    ) -> _T:
        """Runs `native(piece, flush_at)`, one of the native record writers,
        framing each piece it hands over, then ends the record."""

        def piece(text: bytes, names: list[Any], extras: list[Any]) -> None:
            view = memoryview(text)
            for i in range(0, len(view), _CHUNK):
                self.frame(b"T", view[i : i + _CHUNK])
            if names:
                self.frame(b"N", _values.encode(names))
            if extras:
                kept = [(i, _plain(d)) for i, d in extras]
                body = _typed_frame(lambda: _values.encode(kept), kept, where, 2)
                self.frame(b"A", body)

        try:
            result = native(piece, _CHUNK)
        except UnicodeDecodeError as e:  # a name or tid assigned as bytes
            raise RecordingError(f"cannot save {where(-1)}: {e}") from None
        self.frame(b"E", b"")
        return result


def _write_tree(w: _Writer, t: _orvel.Tree) -> None:
    tid = t.tid
    title = f"tree {tid!r}"
    extra = _plain(t.extra)
    head = (tid, extra)
    body = _typed_frame(lambda: _values.encode(head), [(0, extra)], lambda _: title, 1)
    w.frame(b"H", body)
    stack = w.record(partial(_native.write_tree, t), _where(title, t.root))
    w.frame(b"S", _values.encode([i if isinstance(i, int) else None for i in stack]))
    for n in stack:
        if isinstance(n, _orvel.Node):
            alone = f"{title} (an open node that is not in the tree)"
            w.record(partial(_native.write_node, n), _where(alone, n))


def _write(
    source: Source, write: Callable[[bytes], object], progress: Progress | None = None
) -> None:
    trees = trees_of(source)
    write(_START.pack(MAGIC, VERSION, 0) + _V2_HEAD.pack(len(trees)))
    w = _Writer(write, progress)
    for t in trees:
        _write_tree(w, t)
    w.close()


def save(
    source: Source,
    path: str | os.PathLike[str],
    *,
    progress: Progress | None = None,
) -> None:
    """Writes every tree of `source` to `path` as one saved recording.

    The file appears complete or not at all: it is written beside `path`
    under a temporary name and renamed when done. A tree that cannot be
    saved (an attribute value of a type the file cannot keep) raises
    RecordingError naming the node and the attribute, and leaves `path` as
    it was."""
    trees = trees_of(source)  # bad sources fail before any file is made
    with AtomicFile(path, durable=True) as f:
        _write(trees, f.write, progress)


def dumps(source: Source) -> bytes:
    """The bytes `save` would write."""
    buf = io.BytesIO()
    _write(source, buf.write)
    return buf.getvalue()


# --- reading -----------------------------------------------------------------


class _Inflater:
    """The payload as it inflates, a piece at a time: what is held is what
    has been asked for plus at most one piece, whatever lengths the file
    announces."""

    def __init__(
        self, name: str, data: bytes, start: int, progress: Progress | None
    ) -> None:
        self._name = name
        self._data = memoryview(data)
        self._pos = start
        self._progress = progress
        self._z = zlib.decompressobj()
        self._buf = bytearray()
        self._at = 0

    def corrupt(self, why: str) -> CorruptRecordingError:
        return CorruptRecordingError(f"{self._name}: corrupted recording ({why})")

    def _fill(self) -> bool:
        """Inflates some more; False once the stream has ended."""
        z = self._z
        while not z.eof:
            src = z.unconsumed_tail
            if not src:
                if self._pos >= len(self._data):
                    raise CorruptRecordingError(f"{self._name}: truncated recording")
                src = self._data[self._pos : self._pos + _CHUNK].tobytes()
                self._pos += len(src)
                if self._progress is not None:
                    self._progress(self._pos, len(self._data))
            try:
                out = z.decompress(src, _CHUNK)
            except zlib.error as e:
                raise self.corrupt(str(e)) from None
            if out:
                if self._at:
                    del self._buf[: self._at]
                    self._at = 0
                self._buf += out
                return True
        return False

    def pieces(self, n: int, what: str) -> Iterator[bytes]:
        """The next `n` bytes, in pieces of at most one chunk."""
        while n > 0:
            if self._at == len(self._buf) and not self._fill():
                raise self.corrupt(f"{what} cut short")
            k = min(n, len(self._buf) - self._at, _CHUNK)
            with memoryview(self._buf) as view:
                piece = view[self._at : self._at + k].tobytes()
            self._at += k
            n -= k
            yield piece

    def take(self, n: int, what: str) -> bytes:
        return b"".join(self.pieces(n, what))

    def frame(self, kinds: bytes) -> tuple[bytes, bytes]:
        kind, n = _FRAME.unpack(self.take(_FRAME.size, "frame"))
        if kind not in kinds:
            raise self.corrupt(f"a {kind!r} frame where one of {kinds!r} belongs")
        if kind == b"T" and n > _CHUNK:
            raise self.corrupt(f"a text piece of {n} bytes")
        return kind, self.take(n, f"{kind.decode()} frame")

    def end(self) -> None:
        """The stream must end where the last tree does."""
        if self._at < len(self._buf) or self._fill():
            raise self.corrupt("data after the last tree")
        if self._z.unused_data or self._pos < len(self._data):
            raise self.corrupt("data after the end of its stream")


def _decode(path: str, raw: bytes | bytearray | memoryview) -> _orvel.Tree:
    try:
        return _orvel.deserialize_tree_(str(raw, "utf-8", "surrogatepass"))
    except (UnicodeDecodeError, ValueError, IndexError) as e:
        raise CorruptRecordingError(f"{path}: corrupted tree record ({e})") from None


def _read_v1(
    inflater: _Inflater, name: str, count: int, size: int
) -> list[_orvel.Tree]:
    trees = []
    seen = 0
    for _ in range(count):
        (n,) = _LENGTH.unpack(inflater.take(_LENGTH.size, "tree"))
        seen += _LENGTH.size + n
        if seen > size:
            raise inflater.corrupt("more data than its header says")
        record = bytearray()
        for piece in inflater.pieces(n, "tree"):
            # Checked as it arrives: a stream of anything else is refused at
            # its first piece, not once it has all inflated.
            if not record and not piece.startswith(b"t"):
                raise CorruptRecordingError(f"{name}: corrupted tree record")
            record += piece
        trees.append(_decode(name, record))
        del record
    inflater.end()
    if seen != size:
        raise inflater.corrupt("size does not match its header")
    return trees


def _typed(inflater: _Inflater, body: bytes, what: str) -> Any:
    try:
        value, end = _values.decode(body)
    except _values.Malformed as e:
        raise inflater.corrupt(f"{what}: {e}") from None
    if end != len(body):
        raise inflater.corrupt(f"{what}: bytes after its value")
    return value


def _pairs(inflater: _Inflater, body: bytes, what: str, kind: type) -> list[Any]:
    pairs = _typed(inflater, body, what)
    if not (
        type(pairs) is list
        and all(
            type(p) is tuple
            and len(p) == 2
            and type(p[0]) is int
            and p[0] >= 0
            and type(p[1]) is kind
            for p in pairs
        )
    ):
        raise inflater.corrupt(f"{what}: not a list of (position, {kind.__name__})")
    return pairs


def _read_record(inflater: _Inflater) -> tuple[str, list[Any], list[Any]]:
    """The text of one record and its names and dicts set aside."""
    text = bytearray()
    names: list[Any] = []
    extras: list[Any] = []
    while True:
        kind, body = inflater.frame(b"TNAE")
        if kind == b"T":
            text += body
        elif kind == b"N":
            names += _pairs(inflater, body, "names", str)
        elif kind == b"A":
            extras += _pairs(inflater, body, "attributes", dict)
        else:
            break
    try:
        record = str(text, "utf-8")
    except UnicodeDecodeError as e:
        raise inflater.corrupt(f"record text: {e}") from None
    return record, names, extras


def _read_tree(inflater: _Inflater, name: str) -> _orvel.Tree:
    _, body = inflater.frame(b"H")
    head = _typed(inflater, body, "tree head")
    if not (
        type(head) is tuple
        and len(head) == 2
        and type(head[0]) is str
        and type(head[1]) is dict
    ):
        raise inflater.corrupt("tree head: not a (tid, dict)")
    tid, extra = head
    record, names, extras = _read_record(inflater)
    if not record.startswith("t"):
        raise CorruptRecordingError(f"{name}: corrupted tree record")
    _, body = inflater.frame(b"S")
    stack = _typed(inflater, body, "stack")
    if not (
        type(stack) is list
        and all(i is None or (type(i) is int and i >= 0) for i in stack)
    ):
        raise inflater.corrupt("stack: not a list of positions")
    entries: list[int | _orvel.Node] = []
    try:
        for i in stack:
            if i is None:
                text, node_names, node_extras = _read_record(inflater)
                n = _restore.node(text, node_extras, None, None, node_names)
                if n is None:
                    raise ValueError("an open node record without a node")
                entries.append(n)
            else:
                entries.append(i)
        return _restore.tree(record, extra, extras, entries, None, None, names, tid)
    except (ValueError, IndexError, TypeError) as e:
        raise CorruptRecordingError(f"{name}: corrupted tree record ({e})") from None


def _read_v2(inflater: _Inflater, name: str, count: int) -> list[_orvel.Tree]:
    trees = [_read_tree(inflater, name) for _ in range(count)]
    inflater.end()
    return trees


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
    if len(data) < _START.size:
        raise CorruptRecordingError(f"{name}: truncated recording")
    _magic, version, flags = _START.unpack_from(data)
    if version not in (1, 2) or flags != 0:
        raise RecordingError(
            f"{name}: recording format version {version} (flags {flags}), this "
            f"orvel reads versions 1 and 2"
        )
    head = _V1_HEAD if version == 1 else _V2_HEAD
    if len(data) < _START.size + head.size:
        raise CorruptRecordingError(f"{name}: truncated recording")
    fields = head.unpack_from(data, _START.size)
    inflater = _Inflater(name, data, _START.size + head.size, progress)
    if version == 1:
        return _read_v1(inflater, name, fields[0], fields[1])
    return _read_v2(inflater, name, fields[0])
