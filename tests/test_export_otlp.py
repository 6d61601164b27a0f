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
