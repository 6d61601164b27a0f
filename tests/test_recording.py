"""Saved recordings: orvel.save / orvel.load round trips and bad files."""

import asyncio
import collections
import contextlib
import datetime
import decimal
import fractions
import functools
import json
import math
import os
import pickle
import sys
import uuid
import zlib
from zoneinfo import ZoneInfo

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


# --- both versions, whole and damaged ----------------------------------------


def v1_bytes(trees):
    """A version 1 file, as the writer before version 2 made it."""
    import struct

    records = [
        _orvel.serialize_tree_(t).encode("utf-8", "surrogatepass") for t in trees
    ]
    payload = b"".join(struct.pack("<Q", len(r)) + r for r in records)
    head = MAGIC + struct.pack("<HHIQ", 1, 0, len(records), len(payload))
    return head + zlib.compress(payload, 1)


@pytest.fixture(params=["v1", "v2"])
def saved(request):
    """A file of each version with the same two trees."""
    trees = [tree("a"), tree("b", depth=2)]
    return v1_bytes(trees) if request.param == "v1" else orvel.recording.dumps(trees)


def test_version_1_files_read_as_before():
    trees = [tree("MainThread"), chain(50_000), _orvel.Tree("idle")]
    back = loads(v1_bytes(trees))
    assert records(back) == records(trees)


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


# --- nothing lost at the edges -----------------------------------------------

SAVED_COPIES = {
    "save": lambda ts: orvel.recording.loads(orvel.recording.dumps(ts)),
    "pickle": lambda ts: pickle.loads(pickle.dumps(ts, pickle.HIGHEST_PROTOCOL)),
}


def names_under(t):
    return [(n.name, [c.name for c in n.nodes]) for n in t.root.nodes]


@pytest.mark.parametrize("copy_of", SAVED_COPIES.values(), ids=SAVED_COPIES.keys())
def test_names_with_record_delimiters_come_back(copy_of):
    rec = orvel.Recorder("r")

    def f(x):
        return x

    rec.trace(functools.partial(f, [1, 2]))()  # named after its repr

    async def main():
        async def fetch():
            with rec.span("inner"):
                pass

        await asyncio.create_task(fetch(), name="fetch[3]")

    with rec.span("GET /items[0]", route="/items[{i}]"):
        asyncio.run(main())
    t = _orvel.Tree("t")
    for name in ["]", "[", "cost $5", "a,b", "[x,$]"]:
        t.add_node(_orvel.Node("x", 1.0, 2.0, {"n": name}))
        t.root.nodes[-1].name = name
    trees = [*rec.trees(), t]
    back = copy_of(trees)
    assert [names_under(b) for b in back] == [names_under(a) for a in trees]
    assert back[0].root.nodes[1].extra == {"route": "/items[{i}]"}
    assert "[" in back[0].root.nodes[0].name


class Opaque:
    pass


class NoRepr:
    def __repr__(self):
        raise RuntimeError("no repr")


# Values whose str() does not read back, each beside an attribute that does.
TYPED_VALUES = {
    "nan": math.nan,
    "inf": -math.inf,
    "minus zero": -0.0,
    "date": datetime.date(2024, 2, 29),
    "datetime utc": datetime.datetime(2024, 5, 6, 7, 8, 9, 10, datetime.UTC),
    "datetime zone": datetime.datetime(
        2024, 3, 31, 2, 30, tzinfo=ZoneInfo("Europe/Paris")
    ),
    "time fold": datetime.time(1, 30, fold=1),
    "timedelta": datetime.timedelta(days=-2, microseconds=3),
    "decimal": decimal.Decimal("-1.100"),
    "decimal nan": decimal.Decimal("sNaN"),
    "uuid": uuid.UUID(int=12345),
    "fraction": fractions.Fraction(-3, 7),
    "big int": 7**9000,
    "complex": complex(1, math.nan),
    "set": {1, "a", (2, b"b")},
    "frozenset": frozenset(),
    "bytearray": bytearray(b"\0\xff"),
    "nested": {"k": [math.inf, (datetime.date(2000, 1, 1), {None: {1, 2}})]},
    "lone surrogate": "\ud800x",
}


def same_value(a, b):
    assert type(a) is type(b)
    if isinstance(a, (float, complex)):  # NaN and -0.0 by their text
        assert repr(a) == repr(b)
    elif isinstance(a, (dict, list, tuple)):
        with no_digit_limit():
            assert repr(a) == repr(b)
    elif isinstance(a, decimal.Decimal):
        assert str(a) == str(b)  # sNaN refuses ==
    else:
        assert a == b
        if isinstance(a, (datetime.datetime, datetime.time)):
            assert a.fold == b.fold and a.tzinfo == b.tzinfo


@contextlib.contextmanager
def no_digit_limit():
    old = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(0)
    try:
        yield
    finally:
        sys.set_int_max_str_digits(old)


@pytest.mark.parametrize("value", TYPED_VALUES.values(), ids=TYPED_VALUES.keys())
def test_attributes_of_every_kept_type_come_back_with_the_others(value):
    t = _orvel.Tree("t", {"pid": 1, "v": value})
    t.discover("a", 1.0, {"v": value, "plain": 1})
    t.discover("b", 2.0, {"x": "y"})
    t.finish("b", 3.0, {})
    t.finish("a", 4.0, {"late": [1]})
    (back,) = loads(orvel.recording.dumps(t))
    a = back.root.nodes[0]
    assert list(a.extra) == ["v", "plain", "late"]
    same_value(a.extra["v"], value)
    same_value(back.extra["v"], value)
    assert a.extra["plain"] == 1 and a.extra["late"] == [1]
    assert a.nodes[0].extra == {"x": "y"}


def test_loading_odd_attributes_writes_nothing_on_the_native_stdout(run_py, tmp_path):
    path = tmp_path / "r.orvel"
    r = run_py(f"""
        import datetime, math, _orvel, orvel
        t = _orvel.Tree("t")
        for i in range(3):
            t.discover("a", 1.0, {{"x": math.nan, "d": datetime.date(2020, 1, 1)}})
            t.finish("a", 2.0, {{}})
        orvel.save(t, {str(path)!r})
        (back,) = orvel.load({str(path)!r})
        print([sorted(n.extra) for n in back.root.nodes])
    """)
    assert r.returncode == 0, r.stderr.decode()
    assert r.stdout == b"[['d', 'x'], ['d', 'x'], ['d', 'x']]\n"


@pytest.mark.parametrize(
    ("extra", "named"),
    [
        (
            {"ok": 1, "obj": Opaque()},
            r"attribute 'obj' holds an object of type .*Opaque",
        ),
        ({"r": NoRepr()}, r"attribute 'r' holds an object of type .*NoRepr"),
        ({"deep": [[Opaque()]]}, r"attribute 'deep' holds .*Opaque inside it"),
        ({Opaque(): 1}, r"attribute a key of type Opaque is an object of type"),
        ({"sub": collections.OrderedDict()}, r"attribute 'sub' holds .*OrderedDict"),
        (
            {"tz": datetime.datetime(2020, 1, 1, tzinfo=datetime.tzinfo())},
            "attribute 'tz' holds a tzinfo of type tzinfo inside it",
        ),
    ],
    ids=["object", "repr raises", "nested", "key", "dict subclass", "tzinfo"],
)
def test_values_without_a_typed_form_fail_at_save_naming_node_and_attribute(
    tmp_path, extra, named
):
    t = _orvel.Tree("MainThread")
    t.discover("request", 1.0, {})
    t.discover("GET /items[0]", 2.0, extra)
    t.finish("GET /items[0]", 3.0, {})
    t.finish("request", 4.0, {})
    path = tmp_path / "r.orvel"
    path.write_bytes(b"old")
    where = r"node 'GET /items\[0\]' \(node 2 in record order of tree 'MainThread'\)"
    with pytest.raises(RecordingError, match=f"cannot save {where}: {named}"):
        orvel.save(t, path)
    assert path.read_bytes() == b"old" and os.listdir(tmp_path) == ["r.orvel"]
    # The tree's own dict is named as the tree.
    with pytest.raises(RecordingError, match="cannot save tree 'x': attribute 'o'"):
        orvel.recording.dumps(_orvel.Tree("x", {"o": Opaque()}))


def test_a_dict_subclass_as_the_attributes_saves_as_a_dict():
    t = _orvel.Tree("t")
    t.add_node(_orvel.Node("a", 1.0, 2.0, collections.OrderedDict(b=1, a=math.nan)))
    (back,) = loads(orvel.recording.dumps(t))
    extra = back.root.nodes[0].extra
    assert type(extra) is dict and list(extra) == ["b", "a"] and math.isnan(extra["a"])


def test_open_spans_come_back_open_and_marked():
    rec = orvel.Recorder("r")
    with rec.span("request"), rec.span("db", q=math.nan):
        (t,) = rec.trees()
        (back,) = loads(orvel.recording.dumps(t))
        assert back == t and t == back
    assert [n.name for n in back.stk] == ["None", "request", "db"]
    assert back.stk[1] is back.root.nodes[0] and back.stk[2] is back.stk[1].nodes[0]
    events = json.loads(export.chrome_trace(back))["traceEvents"]
    marked = {e["name"] for e in events if e.get("args", {}).get("orvel.unfinished")}
    assert marked == {"request", "db"}
    # Recording goes on where it stopped.
    back.finish("db", 1e18, {"rows": 2})
    back.finish("request", 2e18, {})
    assert [n.name for n in back.stk] == ["None"]
    db = back.root.nodes[0].nodes[0]
    assert db.end == 1e18 and math.isnan(db.extra["q"]) and db.extra["rows"] == 2


def test_an_open_node_outside_the_tree_comes_back_on_the_stack():
    t = _orvel.Tree("t")
    t.discover("a", 1.0, {})
    outside = _orvel.Node("pending[1]", 2.0, 0.0, {"d": datetime.date(2020, 1, 2)})
    outside.append(_orvel.Node("kid", 2.5, 3.0))
    t.stk = [*t.stk, outside]
    (back,) = loads(orvel.recording.dumps(t))
    assert [n.name for n in back.stk] == ["None", "a", "pending[1]"]
    alone = back.stk[2]
    assert alone.extra == {"d": datetime.date(2020, 1, 2)}
    assert [n.name for n in alone.nodes] == ["kid"]
    assert all(n is not alone for n in back.root.nodes[0].nodes)


def test_native_writer_pieces_are_the_tree_record():
    # Pinned to serialize_tree_: the streamed writer writes the same text,
    # only in pieces (here one per node or so) and with the tree's dict
    # left to the typed head.
    t = tree("pins", depth=6, width=3, extra={"pid": 3})
    pieces = []
    stack = orvel._native.write_tree(t, lambda text, n, e: pieces.append(text), 64)
    assert len(pieces) > 100 and stack == [0]
    t.extra = {}
    assert b"".join(pieces).decode() == _orvel.serialize_tree_(t)


# Memory of the child process from its own mm: ru_maxrss would also count
# what the parent held when it forked.
MEMORY = """
import orvel
from orvel import recording


def memory(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024


def peak_from_here():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets VmHWM to the current RSS
    return memory("VmRSS")
"""


def test_a_bomb_declaring_what_it_inflates_to_is_refused_early(run_py, tmp_path):
    # 1 MB of zlib that inflates to the 1 GiB its header declares: refused
    # at its first piece, not once it has all inflated.
    import struct

    gib = 1 << 30
    z = zlib.compressobj(9)
    zero = bytes(1 << 24)
    path = tmp_path / "bomb.orvel"
    with open(path, "wb") as f:
        f.write(MAGIC + struct.pack("<HHIQ", 1, 0, 1, gib))
        f.write(z.compress(struct.pack("<Q", gib - 8)))
        for _ in range(gib // len(zero)):
            f.write(z.compress(zero))
        f.write(z.flush())
    assert path.stat().st_size < 2 << 20
    r = run_py(
        MEMORY
        + f"""
before = peak_from_here()
try:
    recording.load({str(path)!r})
except recording.CorruptRecordingError as e:
    print(str(e).replace({str(path)!r}, "BOMB"))
print((memory("VmHWM") - before) >> 20)
"""
    )
    assert r.returncode == 0, r.stderr.decode()
    message, grew_mb = r.stdout.decode().splitlines()
    assert int(grew_mb) < 64
    assert message == "BOMB: corrupted tree record"


# Typed values written out: ("", {}), ("t", []) and [(-1, {})].
EMPTY_HEAD = b"t\x02s\x00d\x00"
LIST_HEAD = b"t\x02s\x01tl\x00"
NEGATIVE_POSITION = b"l\x01t\x02i\x01\xffd\x00"


@pytest.mark.parametrize(
    ("frames", "why"),
    [
        ([(b"H", 2**62, b"x" * 1000)], "H frame cut short"),
        ([(b"H", None, EMPTY_HEAD), (b"T", 2**20 + 1, b"")], "a text piece of"),
        ([(b"\0", 5, b"")], r"a b'\\x00' frame where one of b'H' belongs"),
        ([(b"H", None, LIST_HEAD)], "tree head: not a"),
        ([(b"H", None, EMPTY_HEAD), (b"A", None, NEGATIVE_POSITION)], "not a list"),
    ],
    ids=["huge head", "long text piece", "unknown frame", "bad head", "bad position"],
)
def test_version_2_frames_are_checked_as_they_arrive(frames, why):
    import struct

    payload = b"".join(
        struct.pack("<cQ", k, len(body) if n is None else n) + body
        for k, n, body in frames
    )
    data = MAGIC + struct.pack("<HHI", 2, 0, 1) + zlib.compress(payload)
    with pytest.raises(CorruptRecordingError, match=why):
        loads(data)


@pytest.mark.skipif(
    bool(os.environ.get("ORVEL_UNDER_SANITIZER")),
    reason="the sanitizer's quarantine keeps every freed piece resident",
)
def test_saving_holds_little_beside_the_recording(run_py):
    r = run_py(
        MEMORY
        + """
base = memory("VmRSS")
rec = orvel.Recorder("r", mode=2)
with rec.span("__main__.<module>"):
    for _ in range(300):
        with rec.span("main"):
            for _ in range(1000):
                with rec.span("leaf"):
                    pass
before = peak_from_here()
recording._write(rec, lambda b: None)
print(before - base, memory("VmHWM") - before)
"""
    )
    assert r.returncode == 0, r.stderr.decode()
    own, above = map(int, r.stdout.split())
    # The whole-record writer held about 1.3 times the recording again.
    assert above < 0.2 * own, (own, above)
