"""The native OTLP/JSON writer against the Python writer it replaced: the same
bytes on varied trees, once the random trace and span ids are numbered in order
of appearance."""

from __future__ import annotations

import enum
import json
import re

import _orvel
import pytest
from _export_trees import EQUAL, NESTED, T0, FakeRecorder, build
from _otlp_reference import otlp_json_reference
from hypothesis import given, settings
from hypothesis import strategies as st

from orvel import export

NOW = T0 + 500.0
ID = re.compile(rb'"(traceId|spanId|parentSpanId)":"([0-9a-f]+)"')


def numbered(data: bytes) -> bytes:
    """`data` with each distinct id replaced by its rank of first appearance."""
    seen: dict[bytes, int] = {}

    def label(m: re.Match) -> bytes:
        n = seen.setdefault(m.group(2), len(seen))
        return b'"%s":"#%d"' % (m.group(1), n)

    return ID.sub(label, data)


class Color(enum.IntEnum):
    RED = 1


class Shade(int):
    def __str__(self):
        return "shade"


class Listed(list):
    pass


class BadRepr:
    def __repr__(self):
        raise RuntimeError("no repr")


def deep_list(depth):
    v = []
    for _ in range(depth):
        v = [v]
    return v


EXTRAS = {
    "bool": {"yes": True, "no": False},
    "ints": {"i": 3, "neg": -7, "top": 2**63 - 1, "low": -(2**63), "big": 2**64},
    "int subclass": {"c": Color.RED, "s": Shade(4), "big": Shade(2**70)},
    "floats": {
        "f": 0.1,
        "one": 1.0,
        "big": 1e16,
        "tiny": 5e-324,
        "negzero": -0.0,
        "nan": float("nan"),
        "inf": float("inf"),
        "ninf": -float("inf"),
    },
    "strings": {
        "q": 'say "hi" \\ back',
        "ctl": "\x00\x01\b\f\n\r\t\x1f\x7f",
        "uni": "é ☃ 𝄞",
        "lone": "\ud800x\udcff",
    },
    "bytes": {"b": b"\xff\x00ab", "ba": bytearray(b"xyz"), "e": b""},
    "none": {"n": None},
    "containers": {
        "l": [1, "a", None, [2.5, True]],
        "t": (1, 2),
        "d": {"k": 1, 2: "two", (3,): [4]},
        "deep": deep_list(20),
    },
    "lists": {
        "strs": ("a", "é"),
        "bools": [True],
        "floats": [0.5, float("nan")],
        "empty": [],
        "mixed": [1, 2.0],
        "big": [1, 2**64],
        "subclass": Listed([1]),
    },
    "keys": {3: "int key", ("t",): 1, "é": "unicode key"},
    "failed": {"error": "ValueError", "error.message": 'say "hi"\n\ud800'},
    "failed, own error.type": {"error": "E", "error.type": 3},
    "failed, empty message": {"error": "E", "error.message": ""},
    "not failed": {"error": 1, "error.message": "m"},
    "other": {"obj": object, "bad": BadRepr(), "set": {1}},
}


def tree_with(extra: dict, name: str = "node"):
    tree = _orvel.Tree("t", {"thread_id": 7, "thread_name": "main", "pid": 3})
    tree.discover(name, T0, dict(extra))
    tree.discover("child", T0 + 1, {})
    tree.finish("child", T0 + 2, {})
    tree.finish(name, T0 + 3, {})
    return tree


@pytest.mark.parametrize("kind", sorted(EXTRAS))
def test_attributes_of_each_type_match_the_python_writer(kind):
    tree = tree_with(EXTRAS[kind])
    got = export.otlp_json(tree, now_us=NOW)
    assert numbered(got) == numbered(otlp_json_reference(tree, now_us=NOW))
    json.loads(got)  # valid JSON: NaN and the infinities written as strings


@pytest.mark.parametrize(
    "name", ['q"uo\\te', "ctl\x00\x08\x0c\x1f", "é ☃ 𝄞", "semi;colon", ""]
)
def test_names_match_the_python_writer(name):
    tree = tree_with({}, name)
    assert numbered(export.otlp_json(tree, now_us=NOW)) == numbered(
        otlp_json_reference(tree, now_us=NOW)
    )


def test_tracks_open_nodes_and_service_name_match_the_python_writer():
    a = build(NESTED, thread_id=1, tid="a")
    b = build(EQUAL, thread_id=None, thread_name="", tid="b")
    opened = build(NESTED, thread_id=1, tid="c", open_path=("main", "work"))
    empty = _orvel.Tree("e", {})
    source = FakeRecorder([a, b, opened, empty])
    kw = {"now_us": NOW, "service_name": 'svc "é"'}
    got = export.otlp_json(source, **kw)
    assert got.count(b"\n") == 3  # the empty tree has no line
    assert b"orvel.unfinished" in got
    assert numbered(got) == numbered(otlp_json_reference(source, **kw))


def test_failed_spans_open_and_nested_match_the_python_writer():
    failed = {"error": "KeyError", "error.message": "'k'"}
    layout = [
        ("top", 0.0, 9.0, [("mid", 1.0, 5.0, [("leaf", 2.0, 3.0, [], failed)], failed)])
    ]
    tree = build(layout, open_path=("top", "mid"))
    got = export.otlp_json(tree, now_us=NOW)
    assert got.count(b'"code":2') == 2
    assert numbered(got) == numbered(otlp_json_reference(tree, now_us=NOW))


def test_ids_are_fresh_and_nonzero():
    tree = build(NESTED)
    ids = [ID.findall(export.otlp_json(tree, now_us=NOW)) for _ in range(2)]
    assert ids[0] != ids[1]
    assert all(int(v, 16) != 0 for run in ids for _, v in run)
    spans = [v for k, v in ids[0] if k == b"spanId"]
    assert len(set(spans)) == len(spans)


names = st.text(
    st.characters(blacklist_categories=["Cs"], blacklist_characters=","), max_size=8
)
values = st.recursive(
    st.none()
    | st.booleans()
    | st.integers()
    | st.floats()
    | st.text()
    | st.binary(max_size=8),
    lambda inner: (
        st.lists(inner, max_size=3)
        | st.dictionaries(st.text(max_size=4), inner, max_size=3)
    ),
    max_leaves=8,
)


keys = st.text(max_size=6) | st.sampled_from(["error", "error.message", "error.type"])


@settings(max_examples=60, deadline=None)
@given(name=names, extra=st.dictionaries(keys, values, max_size=4))
def test_random_extras_match_the_python_writer(name, extra):
    tree = tree_with(extra, name)
    assert numbered(export.otlp_json(tree, now_us=NOW)) == numbered(
        otlp_json_reference(tree, now_us=NOW)
    )


# -- lines within limits ---------------------------------------------------------


def otlp_requests(data: bytes) -> list[dict]:
    """Each line of `data` as one ExportTraceServiceRequest: its resource and
    scope, and spans of one track."""
    out = []
    for line in data.splitlines():
        req = json.loads(line)
        ((rs,),) = [req["resourceSpans"]]
        assert set(rs) == {"resource", "scopeSpans"}
        assert {a["key"] for a in rs["resource"]["attributes"]} >= {"service.name"}
        ((ss,),) = [rs["scopeSpans"]]
        assert ss["scope"]["name"] == "orvel"
        assert ss["spans"], "a line without spans"
        out.append(req)
    return out


def span_set(data: bytes) -> dict[tuple, int]:
    """The spans of OTLP/JSON lines with their random ids resolved: per span,
    its name, times, attributes, status, events and the same of its parent
    (None at the top level), counted; each span id once, each parent in the
    file and of the same trace."""
    spans = [
        s
        for req in otlp_requests(data)
        for s in req["resourceSpans"][0]["scopeSpans"][0]["spans"]
    ]
    by_id = {s["spanId"]: s for s in spans}
    assert len(by_id) == len(spans), "a span id written twice"

    def own(s: dict) -> tuple:
        return (
            s["name"],
            int(s["startTimeUnixNano"]),
            int(s["endTimeUnixNano"]),
            json.dumps(s["attributes"], sort_keys=True),
            json.dumps(s["status"], sort_keys=True),
            json.dumps(s.get("events"), sort_keys=True),
        )

    out: dict[tuple, int] = {}
    for s in spans:
        parent = by_id.get(s["parentSpanId"]) if "parentSpanId" in s else None
        if "parentSpanId" in s:
            assert parent is not None, f"the parent of {s['name']} is not written"
            assert parent["traceId"] == s["traceId"]
        key = (own(s), None if parent is None else own(parent))
        out[key] = out.get(key, 0) + 1
    return out


def wide_tree(n: int = 20_000):
    """One thread: a root span holding `n - 1` children, some with attributes
    of their own."""
    tree = _orvel.Tree("t")
    tree.discover("root", T0, {})
    for i in range(n - 1):
        t = T0 + 1 + i * 0.5
        tree.discover(f"s{i % 7}", t, {"i": i} if i % 3 == 0 else {})
        tree.finish(f"s{i % 7}", t + 0.25, {})
    tree.finish("root", T0 + n, {})
    return tree


@pytest.fixture(scope="module")
def wide():
    tree = wide_tree()
    one = export.otlp_json(tree, max_spans=10**9, max_bytes=10**12)
    return tree, one, span_set(one)


def sink_lines(tree, **limits) -> bytes:
    import io

    out = io.BytesIO()
    with export.OtlpJsonSink(out, **limits) as sink:
        sink(tree.root.nodes[0], tree)
    return out.getvalue()


@pytest.mark.parametrize("streamed", [False, True], ids=["otlp_json", "sink"])
def test_lines_hold_at_most_8000_spans_by_default(wide, streamed):
    tree, one, spans = wide
    assert len(one.splitlines()) == 1
    data = sink_lines(tree) if streamed else export.otlp_json(tree)
    reqs = otlp_requests(data)
    counts = [len(r["resourceSpans"][0]["scopeSpans"][0]["spans"]) for r in reqs]
    assert counts == [8000, 8000, 4000]
    # Each line repeats the track's resource and scope.
    assert len({json.dumps(r["resourceSpans"][0]["resource"]) for r in reqs}) == 1
    assert span_set(data) == spans


@pytest.mark.parametrize("streamed", [False, True], ids=["otlp_json", "sink"])
@pytest.mark.parametrize("max_bytes", [1, 900, 5000, 65536])
def test_lines_stay_within_max_bytes(streamed, max_bytes):
    tree = wide_tree(600)
    # One span too large for any line: a line of its own.
    tree.root.nodes[0].nodes[5].extra["big"] = "x" * 10_000
    one = export.otlp_json(tree, max_bytes=10**12)
    limits = {"max_bytes": max_bytes, "max_spans": 50}
    data = sink_lines(tree, **limits) if streamed else export.otlp_json(tree, **limits)
    lines = data.splitlines(keepends=True)
    reqs = otlp_requests(data)
    spans = [r["resourceSpans"][0]["scopeSpans"][0]["spans"] for r in reqs]
    for line, held in zip(lines, spans, strict=True):
        assert len(held) <= 50
        assert len(line) <= max_bytes or len(held) == 1
    # Lines are filled: the next line's first span would not have fitted.
    for line, held, after in zip(lines, spans, spans[1:], strict=False):
        first = json.dumps(after[0], ensure_ascii=False, separators=(",", ":"))
        assert len(held) == 50 or len(line) + 1 + len(first.encode()) > max_bytes
    assert span_set(data) == span_set(one)


@pytest.mark.parametrize(
    ("limits", "error"),
    [
        ({"max_spans": 0}, ValueError),
        ({"max_bytes": 0}, ValueError),
        ({"max_bytes": -5}, ValueError),
        ({"max_spans": 1.5}, TypeError),
        ({"max_spans": True}, TypeError),
    ],
)
def test_line_limits_are_checked(tmp_path, limits, error):
    with pytest.raises(error, match="max_"):
        export.otlp_json(wide_tree(3), **limits)
    with pytest.raises(error, match="max_"):
        export.OtlpJsonSink(tmp_path / "x.json", **limits)
    assert not list(tmp_path.iterdir())


def test_duckdb_reads_the_lines_with_its_defaults(tmp_path):
    duckdb = pytest.importorskip("duckdb")
    path = tmp_path / "spans.json"
    big = wide_tree(12_000)
    # Wide attributes: a file of one line per track would pass what DuckDB
    # reads of one object by default (twice its maximum_object_size, 16 MiB).
    for node in big.root.nodes[0].nodes:
        node.extra["payload"] = "p" * 3000
    export.otlp_json(big, path)
    assert path.stat().st_size > 2**25
    rows = duckdb.sql(
        f"SELECT sum(len(s.spans)) FROM read_json('{path}') AS r, "
        "unnest(r.resourceSpans) AS t(rs), unnest(rs.scopeSpans) AS u(s)"
    ).fetchall()
    assert rows == [(12_000,)]
