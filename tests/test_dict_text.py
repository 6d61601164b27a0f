"""Extra dicts in records: the written text is str(dict), byte for byte.

Plain dicts (str, int, bool, None, float keys and values; list, tuple and dict
values of the same) are written by the module itself; everything else goes
through str(). Both must give exactly what str() gives.
"""

import pickle
import re
import sys

import _orvel as o
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

RECORD = re.compile(r"n1\*\[,0\.0,0\.0,0\$(\d+)#(.*)\]", re.S)


def written(d):
    """The extra text of a node record whose extra is `d`, checked against
    its code-point count."""
    record = o.serialize_node_(o.Node("", 0.0, 0.0, d))
    m = RECORD.fullmatch(record)
    assert m, record
    count, text = int(m.group(1)), m.group(2)
    assert count == len(text), record
    return text


def assert_writes_str(d):
    # An empty extra is written as no text at all ("0#").
    assert written(d) == (str(d) if d else "")


# --- strings --------------------------------------------------------------------

# Every character class repr treats apart: controls, DEL and the C1 block,
# soft hyphen, quotes, backslash, the named escapes, separators, surrogates,
# BMP and astral characters both printable and not.
SPECIAL = (
    [chr(c) for c in range(0x00, 0x21)]
    + [chr(c) for c in range(0x7E, 0xA2)]
    + list("'\"\\")
    + ["\xad", "\u2028", "\u2029", "\u200b", "\ufeff", "\ufffd", "\uffff"]
    + ["\ud800", "\udbff", "\udc00", "\udfff", "\ue000"]
    + ["\U00010000", "\U0001f600", "\U000e0001", "\U000f0000", "\U0010ffff"]
    + ["é", "Ω", "中", "\u0378"]
)

texts = st.text(
    alphabet=st.one_of(
        st.sampled_from(SPECIAL),
        st.characters(codec=None, categories=None),  # surrogates included
        st.characters(max_codepoint=0x7F),
    ),
    max_size=12,
)


@pytest.mark.parametrize(
    "s",
    [
        "",
        "plain",
        "it's",  # a single quote alone: double quotes
        'say "hi"',  # a double quote alone: single quotes
        "both ' and \"",  # both: single quotes, the single one escaped
        "back\\slash",
        "\\'",
        "tab\tnew\nret\r",
        "\x00\x1f\x7f\x80\x9f\xa0\xad",
        "\ud800\udfff",
        "\U0010ffff\U0001f600",
        "é中\u2028",
    ],
    ids=repr,
)
def test_strings_as_keys_and_values(s):
    assert_writes_str({s: s, "k": s})


def test_every_code_point():
    """repr's printable rule and escapes over all of Unicode, a block of
    code points per dict."""
    step = 4096
    for lo in range(0, sys.maxunicode + 1, step):
        s = "".join(map(chr, range(lo, min(lo + step, sys.maxunicode + 1))))
        assert_writes_str({s: 0, "v": s + "'"})


@given(st.dictionaries(texts, texts, max_size=4))
def test_generated_strings(d):
    assert_writes_str(d)


# --- numbers, bool, None ------------------------------------------------------------

BIG = [
    pytest.param(eval(text), id=text)  # noqa: S307 - literal arithmetic
    for text in [
        "0",
        "-1",
        "2**63 - 1",
        "2**63",
        "-(2**63)",
        "-(2**63) - 1",
        "2**64",
        "-(10**40)",
        "10**4299",  # the longest str() writes under the default digit limit
        "-(10**4299)",
    ]
]


@pytest.mark.parametrize("v", BIG)
def test_ints_of_any_size(v):
    assert_writes_str({"v": v, v: "k"})


@pytest.mark.parametrize(
    "v",
    [
        0.0,
        -0.0,
        1.5,
        1e16,
        1e-5,
        5e-324,
        1.7976931348623157e308,
        float("inf"),
        float("-inf"),
        float("nan"),
        -float("nan"),
    ],
)
def test_floats(v):
    assert_writes_str({"v": v, v: None})


def test_int_past_the_digit_limit_fails_as_str_does():
    d = {"v": 10**4300}
    with pytest.raises(ValueError, match="digits") as expected:
        str(d)
    with pytest.raises(ValueError) as got:
        written(d)
    assert str(got.value) == str(expected.value)


scalars = st.one_of(
    texts,
    st.integers(),
    st.integers(min_value=-(10**200), max_value=10**200),
    st.booleans(),
    st.none(),
    st.floats(),
)
keys = st.one_of(texts, st.integers(), st.booleans(), st.none(), st.floats())
values = st.recursive(
    scalars,
    lambda inner: st.one_of(
        st.lists(inner, max_size=3),
        st.lists(inner, max_size=3).map(tuple),
        st.dictionaries(keys, inner, max_size=3),
    ),
    max_leaves=12,
)


@settings(max_examples=300)
@given(st.dictionaries(keys, values, min_size=1, max_size=5))
def test_generated_dicts(d):
    assert_writes_str(d)


@pytest.mark.parametrize(
    "v",
    [[], (), {}, (1,), ("a", "b"), [None, True, False], {"x": [{"y": (2,)}]}],
    ids=repr,
)
def test_containers(v):
    assert_writes_str({"v": v})


# --- what goes through str() ----------------------------------------------------------


class LoudStr(str):
    def __repr__(self):
        return "<loud>"


class LoudInt(int):
    def __repr__(self):
        return "<int>"


class LoudDict(dict):
    def __repr__(self):
        return "<dict>"


class LoudList(list):
    def __repr__(self):
        return "<list>"


def nested(depth):
    v = 1
    for _ in range(depth):
        v = [v]
    return v


def holds_itself():
    v = [1]
    v.append(v)
    return v


def dict_holding_itself():
    d = {"a": 1}
    d["self"] = d
    return d


@pytest.mark.parametrize(
    "d",
    [
        {"s": LoudStr("x")},
        {LoudStr("k"): 1},
        {"i": LoudInt(3)},
        {"d": LoudDict(a=1)},
        {"l": LoudList([1])},
        LoudDict(a=1),
        {"b": b"bytes", "c": 1j},
        {(1, 2): "tuple key"},
        {"f": frozenset()},
        {"deep": nested(15)},
        {"deeper": nested(16)},
        {"deepest": nested(200)},
        {"cycle": holds_itself()},
        dict_holding_itself(),
        {"a": 1, "late": object()},  # falls back after writing part of the text
    ],
    ids=lambda d: type(d).__name__ + ":" + ",".join(map(str, d.keys()))[:20],
)
def test_other_objects_write_as_str(d):
    assert_writes_str(d)


def test_repr_errors_propagate():
    class Boom:
        def __repr__(self):
            raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        written({"a": 1, "b": Boom()})


# --- dict tables ------------------------------------------------------------------


class Slots:
    def __init__(self):
        self.a = 1
        self.b = "x"


def with_removed(d, *keys):
    for k in keys:
        del d[k]
    return d


def many(n, key=str):
    return {key(i): i for i in range(n)}


# The items are read straight from the dict's table: str-keyed and general
# tables, removed entries, an instance's split table, and tables large enough
# that their index slots are two and four bytes wide.
@pytest.mark.parametrize(
    "d",
    [
        with_removed({"a": 1, "b": 2, "c": 3}, "a"),
        with_removed({"a": 1, "b": 2, "c": 3}, "c"),
        with_removed({1: "a", "b": 2, None: 3}, 1),
        with_removed({"a": 1}, "a"),
        with_removed(many(50), *map(str, range(0, 50, 3))),
        vars(Slots()),
        many(300),
        many(300, key=float),
        with_removed(many(70_000), *map(str, range(0, 70_000, 7))),
    ],
    ids=[
        "str-first-removed",
        "str-last-removed",
        "general-removed",
        "all-removed",
        "str-holes",
        "split-table",
        "wide-index",
        "wide-index-general",
        "widest-index-holes",
    ],
)
def test_table_layouts(d):
    assert_writes_str(d)


# The count goes in front of the text; counts of other lengths than the usual
# two digits move the text.
@pytest.mark.parametrize("size", [0, 1, 8, 90, 1_000, 100_000])
def test_counts_of_every_length(size):
    d = {"k": "x" * size}
    text = written(d)
    assert text == str(d)
    outer = o.Node("é", 0.0, 0.0, d)
    outer.append(o.Node("b", 0.0, 0.0, {"a": 1}))
    record = o.serialize_node_(outer)
    assert record == f"n1*[é,0.0,0.0,0${len(str(d))}#{d}[b,0.0,0.0,0$8#{{'a': 1}}]]"


# --- records that carry extras ----------------------------------------------------------


def test_tree_record_and_copies():
    extra = {"host": "h'1\"", "n": -(2**70), "ok": True, "tags": ["é", None]}
    t = o.Tree("w", extra)
    t.discover("a", 1.0, {"a": 1, "b": "x\ty"})
    t.finish("a", 2.0, {"z": (1.5,)})
    record = o.serialize_tree_(t)
    text = str(extra)
    assert f"{len(text)}#{text}%" in record
    node_text = str(t.root.nodes[0].extra)
    assert f"{len(node_text)}#{node_text}]" in record
    for copied in (
        pickle.loads(pickle.dumps(t, protocol=2)),
        o.deserialize_tree_(record),
    ):
        assert copied == t
        assert (
            copied.extra == extra
            and copied.root.nodes[0].extra == t.root.nodes[0].extra
        )


def test_equality_follows_the_extra_text():
    def tree(extra):
        t = o.Tree("e")
        t.discover("a", 1.0, extra)
        t.finish("a", 2.0, {})
        return t

    assert tree({"a": 1}) == tree({"a": 1})
    assert tree({"a": 1}) != tree({"a": True})
    assert tree({"a": 1, "b": 2}) != tree({"b": 2, "a": 1})
    assert tree({"a": "x"}) != tree({"a": LoudStr("x")})
