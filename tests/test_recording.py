"""Saved recordings: orvel.save / orvel.load round trips and bad files."""

import os
import zlib

import _orvel
import pytest

import orvel
from orvel import export
from orvel.recording import (
    MAGIC,
    CorruptRecordingError,
    NotARecordingError,
    RecordingError,
    loads,
)


def tree(tid, depth=3, width=2, extra=None):
    """A finished tree `depth` levels deep, `width` children per node."""
    t = _orvel.Tree(tid, extra or {"pid": 7, "thread_name": tid})
    clock = [0.0]

    def tick():
        clock[0] += 1.0
        return clock[0]

    stack = [(0, 0)]
    t.discover("root", tick(), {})
    while stack:
        d, i = stack.pop()
        if i < width and d < depth:
            stack.append((d, i + 1))
            t.discover(f"n{d}", tick(), {"i": i, "s": "é\ud800\n"})
            stack.append((d + 1, 0))
        else:
            if stack:
                t.finish(f"n{d - 1}", tick(), {"d": d})
    t.finish("root", tick(), {})
    return t


def chain(levels):
    t = _orvel.Tree("deep")
    for i in range(levels):
        t.discover("f", float(i), {})
    for i in range(levels):
        t.finish("f", float(levels + i), {})
    return t


class HasTrees:
    def __init__(self, trees):
        self._trees = trees

    def trees(self):
        return self._trees


def records(trees):
    return [_orvel.serialize_tree_(t) for t in trees]


@pytest.mark.parametrize(
    "make",
    [
        lambda ts: ts[0],
        lambda ts: ts,
        lambda ts: tuple(ts),
        lambda ts: HasTrees(ts),
        lambda ts: [],
    ],
    ids=["tree", "list", "tuple", "has-trees", "empty"],
)
def test_round_trip(tmp_path, make):
    trees = [tree("MainThread"), tree("worker", depth=5, width=3), _orvel.Tree("idle")]
    source = make(trees)
    path = tmp_path / "r.orvel"
    orvel.save(source, path)
    back = orvel.load(path)
    expected = orvel.recording.trees_of(source)
    assert records(back) == records(expected)
    assert all(a == b for a, b in zip(back, expected, strict=True))


def test_deep_tree_round_trip(tmp_path):
    t = chain(200_000)
    orvel.save(t, tmp_path / "deep")
    (back,) = orvel.load(tmp_path / "deep")
    assert back.depth == t.depth and back == t


def test_bare_tree_record(tmp_path):
    t = tree("bare")
    path = tmp_path / "t.txt"
    path.write_text(_orvel.serialize_tree_(t) + "\n", encoding="utf-8")
    (back,) = orvel.load(path)
    assert back == t


def test_file_is_compressed(tmp_path):
    t = tree("big", depth=8, width=3)
    orvel.save(t, tmp_path / "r")
    assert os.path.getsize(tmp_path / "r") * 4 < len(_orvel.serialize_tree_(t))


@pytest.fixture
def saved(tmp_path):
    path = tmp_path / "r.orvel"
    orvel.save([tree("a"), tree("b", depth=2)], path)
    return path.read_bytes()


def test_every_truncation_is_caught(saved):
    for cut in range(1, len(saved)):
        with pytest.raises(CorruptRecordingError, match="truncated|corrupted"):
            loads(saved[:cut])


def test_every_byte_change_is_caught(saved):
    for pos in range(len(saved)):
        damaged = bytearray(saved)
        damaged[pos] ^= 0x41
        with pytest.raises(RecordingError):
            loads(bytes(damaged))


def test_trailing_data_is_caught(saved):
    with pytest.raises(CorruptRecordingError):
        loads(saved + b"\0")


def test_newer_version_is_named(saved):
    damaged = bytearray(saved)
    damaged[len(MAGIC)] = 9
    with pytest.raises(RecordingError, match="version 9"):
        loads(bytes(damaged))


def test_huge_announced_size_does_not_allocate():
    # A header that claims an enormous payload must fail on the data, not
    # try to reserve the announced size.
    import struct

    body = zlib.compress(b"\0" * 16)
    data = MAGIC + struct.pack("<HHIQ", 1, 0, 1, 2**62) + body
    with pytest.raises(CorruptRecordingError):
        loads(data)


@pytest.mark.parametrize(
    "content",
    [b"", b"hello world\n", b"\x00\x01\x02" * 50, b'{"traceEvents": []}', b"t"],
    ids=["empty", "text", "binary", "json", "one-letter"],
)
def test_not_a_recording(tmp_path, content):
    path = tmp_path / "x"
    path.write_bytes(content)
    with pytest.raises(NotARecordingError, match="not an orvel recording"):
        orvel.load(path)


def test_damaged_bare_record(tmp_path):
    path = tmp_path / "t.txt"
    path.write_text(_orvel.serialize_tree_(tree("t"))[:-7], encoding="utf-8")
    with pytest.raises(CorruptRecordingError, match="corrupted tree record"):
        orvel.load(path)


def test_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        orvel.load(tmp_path / "nope")


def test_save_takes_any_iterable_where_exporters_take_lists(tmp_path):
    trees = [tree("a"), tree("b", depth=2, width=2)]
    orvel.save((t for t in trees), tmp_path / "r")
    assert records(orvel.load(tmp_path / "r")) == records(trees)
    # An exporter names what it was given instead of iterating it.
    for source in [(t for t in trees), str(tmp_path / "r")]:
        with pytest.raises(TypeError, match="a list of trees or an object"):
            export.chrome_trace(source)


def test_bad_source_items(tmp_path):
    with pytest.raises(TypeError, match="_orvel.Tree"):
        orvel.save([tree("a"), "b"], tmp_path / "r")
    assert os.listdir(tmp_path) == []


def test_failed_save_leaves_old_file_and_no_temporary(tmp_path):
    path = tmp_path / "r.orvel"
    path.write_bytes(b"old")

    def boom(done, total):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        orvel.save(tree("big", depth=12, width=2), path, progress=boom)
    assert path.read_bytes() == b"old"
    assert os.listdir(tmp_path) == ["r.orvel"]


def test_saved_file_permissions_follow_umask(tmp_path):
    old = os.umask(0o022)
    try:
        orvel.save(tree("a"), tmp_path / "r")
    finally:
        os.umask(old)
    assert os.stat(tmp_path / "r").st_mode & 0o777 == 0o644


@pytest.mark.parametrize(
    "size", [2**63 - 1, 2**63, 2**64 - 1], ids=["i64max", "2^63", "u64max"]
)
def test_announced_size_beyond_ssize_t(size):
    import struct

    data = MAGIC + struct.pack("<HHIQ", 1, 0, 1, size) + zlib.compress(b"\0" * 16)
    with pytest.raises(CorruptRecordingError):
        loads(data)
