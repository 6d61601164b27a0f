"""Node ("n1*") and tree ("t1^") records: texts, reading, pickling, bad input."""

import ast
import copy
import math
import os
import pickle
import re
import struct

import _orvel as o
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st


def node(name="", start=0.0, end=0.0, extra=None, children=()):
    n = o.Node(name, start, end, {} if extra is None else extra)
    for c in children:
        n.append(c)
    return n


def fields(n):
    """Every field a node record carries, recursively, floats by their bits."""
    bits = struct.pack("<d", n.start) + struct.pack("<d", n.end)
    return (n.name, bits, n.nid, repr(n.extra), [fields(c) for c in n.nodes])


def tree_fields(t):
    return (
        str(t),
        t.tid,
        t.count,
        t.depth,
        t.mode,
        repr(t.extra),
        fields(t.root) if t.root is not None else None,
    )


@pytest.fixture
def example_node():
    b = node("b", 1.5, 2.0)
    return node("a", 1.0, 2.5, {"k": 1}, [b])


EXAMPLE_NODE = "n1*[a,1.0,2.5,0$8#{'k': 1}[b,1.5,2.0,0$0#]]"
EXAMPLE_TREE = (
    "t1^demo,,0,1,2,1,1e-07,14#{'host': 'h1'}%"
    "n1*[None,inf,inf,0$0#[f,10.0,12.5,0$10#{'p': 'x'}]]"
)


# --- node records -----------------------------------------------------------


def test_worked_node_example_both_ways(example_node):
    assert o.serialize_node_(example_node) == EXAMPLE_NODE
    assert example_node.__getstate__() == EXAMPLE_NODE
    back = o.deserialize_node_(EXAMPLE_NODE)
    assert back.name == "a" and (back.start, back.end, back.nid) == (1.0, 2.5, 0)
    assert back.extra == {"k": 1}
    [b] = back.nodes
    assert (b.name, b.start, b.end, b.extra, b.nodes) == ("b", 1.5, 2.0, {}, [])


def test_default_node_and_absent_node():
    assert o.serialize_node_(o.Node()) == "n1*[,0.0,0.0,0$0#]"
    back = o.deserialize_node_("n1*[,0.0,0.0,0$0#]")
    assert back.name == "" and back.extra == {} and back.nodes == []
    assert o.serialize_node_(None) == "n1*"
    assert o.deserialize_node_("n1*") is None
    blank = o.Node.__new__(o.Node)
    with pytest.raises(ValueError):
        blank.__setstate__("n1*")


def test_read_nodes_have_dicts_of_their_own():
    n = o.deserialize_node_("n1*[a,1,2,0$0#[b,1,2,0$0#][c,1,2,0[d]]")
    dicts = [n.extra] + [c.extra for c in n.nodes] + [n.nodes[1].nodes[0].extra]
    assert all(d == {} for d in dicts)
    assert len({id(d) for d in dicts}) == len(dicts)


@pytest.mark.parametrize(
    "value",
    [
        1.0,
        2.5,
        1e-07,
        1e16,
        1e15,
        0.1 + 0.2,
        -0.0,
        0.0,
        1e-4,
        9.99e-5,
        5e-324,
        1.7976931348623157e308,
        123456789.123456789,
        -2.5e-300,
        1e22,
        1e23,
        math.inf,
        -math.inf,
    ],
)
def test_float_text_is_repr_and_reads_back(value):
    text = o.serialize_node_(node("x", value, value))
    assert text == f"n1*[x,{value!r},{value!r},0$0#]"
    back = o.deserialize_node_(text)
    assert struct.pack("<d", back.start) == struct.pack("<d", value)


def test_nan_bounds_round_trip():
    text = o.serialize_node_(node("x", math.nan, -math.nan))
    assert text == "n1*[x,nan,nan,0$0#]"
    back = o.deserialize_node_(text)
    assert math.isnan(back.start) and math.isnan(back.end)


@settings(max_examples=400)
@given(st.floats(allow_nan=False))
def test_any_float_is_written_as_repr(value):
    text = o.serialize_node_(node("", value, 0.0))
    assert text.split(",")[1] == repr(value)
    assert struct.pack("<d", o.deserialize_node_(text).start) == struct.pack(
        "<d", value
    )


# Decimals of up to 15 digits with few decimal places (whole numbers, clock
# readings) have a short path of their own; these sit on and around its edges.
@pytest.mark.parametrize(
    "value",
    [
        0.5,
        12.5,
        0.0001,
        0.00010000000000000002,
        0.3,
        1 / 3,
        99999999.9999999,
        99999999.99999999,
        1e8,
        100000000.5,
        12345678.1234567,
        1234567.12345678,
        999999999999999.0,
        1e15 + 1,
        2.0**53,
        -7.25,
        4.35,
        0.1 + 0.7,
    ],
)
def test_short_decimals_are_written_as_repr(value):
    assert o.serialize_node_(node("x", value, -value)) == (
        f"n1*[x,{value!r},{-value!r},0$0#]"
    )


@settings(max_examples=300)
@given(st.integers(-(10**16), 10**16), st.integers(0, 9))
def test_decimal_fractions_are_written_as_repr(m, k):
    value = m / 10**k
    assert o.serialize_node_(node("", value, 0.0)).split(",")[1] == repr(value)


def test_extra_count_is_in_code_points_and_decides_where_reading_resumes():
    extra = {"k": "é", "🌳": "#$[],*%"}
    text = o.serialize_node_(
        node("a", 1.0, 2.0, {"k": "é"}, [node("b", 1.0, 2.0, extra), node("c")])
    )
    assert "$10#{'k': 'é'}[" in text
    back = o.deserialize_node_(text)
    assert back.extra == {"k": "é"}
    assert [c.name for c in back.nodes] == ["b", "c"]
    assert back.nodes[0].extra == extra


def test_shared_child_is_written_twice_and_read_as_two_nodes():
    shared = node("s", 1.0, 2.0, {"v": 1})
    parent = node("p", 0.0, 3.0, children=[shared, shared])
    back = o.deserialize_node_(o.serialize_node_(parent))
    assert fields(back.nodes[0]) == fields(back.nodes[1]) == fields(shared)
    assert back.nodes[0] is not back.nodes[1]
    assert back.nodes[0].extra is not back.nodes[1].extra


def test_nid_range():
    n = node("a")
    n.nid = 2147483647
    assert o.deserialize_node_(o.serialize_node_(n)).nid == 2147483647
    n.nid = 4294967295
    text = o.serialize_node_(n)
    assert text == "n1*[a,0.0,0.0,4294967295$0#]"
    with pytest.raises(IndexError, match="^stoi$"):
        o.deserialize_node_(text)


@pytest.mark.parametrize(
    "record, expect",
    [
        # a "[" in a name opens a child; a "]" closes early; text between
        # sections becomes the front of the next name
        ("n1*[a[b,1,2,0$0#]]", ("", [("ab", [])])),
        ("n1*[a,1,2,0$0#[b,1,2,0$0#]xy[c,1,2,0$0#]]", ("a", [("b", []), ("xyc", [])])),
        ("n1*]][a,1,2,0$0#]][b,1,2,0$0#]", ("a", [])),
        ("x1*[a,1,2,0$0#]", ("a", [])),
        ("n01*[a,1,2,0$0#]", ("a", [])),
        ("n1*[a,1,2,0,extra,pieces$0#]", ("a", [])),
        ("n1*[a,1,2,0$0#[b,1,2,0$0#", ("a", [("b", [])])),
        ("n1*[[[", ("", [("", [("", [])])])),
    ],
)
def test_reading_follows_the_structural_characters(record, expect):
    def shape(n):
        return (n.name, [shape(c) for c in n.nodes])

    assert shape(o.deserialize_node_(record)) == expect


def test_name_with_comma_shifts_the_fields():
    n = node("a")
    n.name = "x,5"
    back = o.deserialize_node_(o.serialize_node_(n))
    assert (back.name, back.start, back.end, back.nid) == ("x", 5.0, 0.0, 0)
    n.name = "x,y"
    with pytest.raises(ValueError, match="^stod$"):
        o.deserialize_node_(o.serialize_node_(n))


@pytest.mark.parametrize("value", ["é", "\x00\t\n", "'\"\\", "\ud800", "🌳" * 3])
def test_string_values_round_trip(value):
    extra = {value: value, "b": value.encode("utf-8", "surrogatepass")}
    assert o.deserialize_node_(o.serialize_node_(node("a", extra=extra))).extra == extra


def test_invalid_utf8_name_cannot_be_written():
    n = node("a")
    n.name = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        o.serialize_node_(n)


class BadRepr:
    def __repr__(self):
        raise RuntimeError("no repr here")


def test_error_from_str_of_extra_reaches_the_caller():
    with pytest.raises(RuntimeError, match="no repr here"):
        o.serialize_node_(node("a", children=[node("b", extra={"x": BadRepr()})]))


# --- decode failures print a warning and go on --------------------------------


def test_undecodable_extra_prints_warning_and_reading_goes_on(run_py):
    r = run_py("""
        import _orvel as o
        root = o.Node("r", 0.0, 1.0, {})
        root.append(o.Node("a", 0.0, 1.0, {"x": float("inf")}))
        root.append(o.Node("b", 0.0, 1.0, {"y": 2}))
        back = o.deserialize_node_(o.serialize_node_(root))
        print([(c.name, c.extra) for c in back.nodes], flush=True)
    """)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.decode().splitlines()
    assert lines[0].startswith(
        "warning: {'x': inf}, error: ValueError: malformed node or string on line 1:"
    )
    assert lines[1] == "[('a', {}), ('b', {'y': 2})]"
    assert len(lines) == 2


def test_warning_lines_match_literal_eval_errors(run_py):
    # Texts that the native reader starts on and then leaves to literal_eval,
    # and texts it never takes: each warning carries literal_eval's own error.
    r = run_py(r"""
        import ast, _orvel as o
        texts = ["{'a': [1, 2}", "{'a': inf}", "{[1]: 2}", "[1, 2]", "{'a': 1,}x",
                 "{'a': 1e5x}", "{'a': 0" + "1" * 50 + "}", "{'a': " + "1" * 5000 + "}",
                 "(1, 2)", "{'a': " + "[" * 300 + "]" * 300 + "}", "{'a'}", "é",
                 "{'a': b'é'}"]
        for t in texts:
            try:
                v = ast.literal_eval(t)
                if not isinstance(v, dict):
                    dict(v)
            except Exception as e:
                want = type(e).__name__ + ": " + str(e)
            else:
                raise SystemExit("decodes: " + t)
            got = o.deserialize_node_("n1*[a,1,2,0$%d#%s]" % (len(t), t))
            assert got.extra == {}, t
            print("EXPECT warning: %s, error: %s" % (t, want), flush=True)
    """)
    assert r.returncode == 0, r.stderr
    out = r.stdout.decode().splitlines()
    got = [line for line in out if line.startswith("warning: ")]
    want = [line[len("EXPECT ") :] for line in out if line.startswith("EXPECT ")]
    # literal_eval's messages hold object addresses; compare without them.
    strip = re.compile(r" at 0x[0-9a-f]+")
    assert [strip.sub("", g) for g in got] == [strip.sub("", w) for w in want]


def test_non_dict_literals_convert_as_dict_does():
    text = "[('a', 1), ('b', [2])]"
    n = o.deserialize_node_(f"n1*[a,1,2,0${len(text)}#{text}]")
    assert n.extra == {"a": 1, "b": [2]}


# --- decode_extra against ast.literal_eval --------------------------------

keys = st.one_of(
    st.text(),
    st.binary(max_size=8),
    st.integers(),
    st.booleans(),
    st.none(),
    st.floats(allow_nan=False),
)
leaves = st.one_of(
    st.text(),
    st.binary(),
    st.integers(min_value=-(10**40), max_value=10**40),
    st.floats(),
    st.booleans(),
    st.none(),
)
values = st.recursive(
    leaves,
    lambda inner: st.one_of(
        st.lists(inner, max_size=4),
        st.lists(inner, max_size=4).map(tuple),
        st.dictionaries(keys, inner, max_size=4),
    ),
    max_leaves=20,
)
dicts = st.dictionaries(keys, values, min_size=1, max_size=5)


def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return len(a) == len(b) and all(
            same(k1, k2) and same(v1, v2)
            for (k1, v1), (k2, v2) in zip(a.items(), b.items(), strict=True)
        )
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b, strict=True))
    if isinstance(a, float):
        return repr(a) == repr(b)
    return a == b


def decoded(text):
    return o.deserialize_node_(f"n1*[a,1,2,0${len(text)}#{text}]").extra


def literal_eval_result(text):
    try:
        value = ast.literal_eval(text)
        return value if isinstance(value, dict) else dict(value)
    except Exception:
        return {}


@settings(max_examples=500, suppress_health_check=[HealthCheck.too_slow])
@given(dicts)
def test_decoding_str_of_a_dict_equals_literal_eval(d):
    text = str(d)
    assert same(decoded(text), literal_eval_result(text))


@settings(max_examples=500, suppress_health_check=[HealthCheck.too_slow])
@given(dicts, st.data())
def test_decoding_altered_texts_equals_literal_eval(d, data):
    text = str(d)
    pos = data.draw(st.integers(0, len(text)))
    cut = data.draw(st.integers(0, 3))
    insert = data.draw(
        st.text(alphabet="{}[](),:' \"\\bxuU0-9e.jTN_#\n\t", max_size=3)
        | st.text(max_size=2)
    )
    altered = text[:pos] + insert + text[pos + cut :]
    assert same(decoded(altered), literal_eval_result(altered))


@pytest.mark.parametrize(
    "text",
    [
        "{'a': 1.}",
        "{'a': 1e5}",
        "{'a': 1E+5}",
        "{'a': -0}",
        "{'a': -0.0}",
        "{'a': 00}",
        "{'a': 007.5}",
        "{'a': 1e999}",
        "{'a': -1e-999}",
        "{'a': (1)}",
        "{'a': (1,)}",
        "{'a': ()}",
        "{'a': b'\\x00\\''}",
        "{'a': '\\U0001F333'}",
        "{'a': '\\ud800\\udc00'}",
        "{'a': \"it's\"}",
        "{1: 'a', True: 'b', 1.0: 'c'}",
        "{'a': -True}",
        "{'a': +1}",
        "{'a': set()}",
        "{'a': {1, 2}}",
        "{'a': ...}",
        "{'a': 'x' 'y'}",
        " {'a': 1}",
        "{'a': 1} ",
        "{'a':1}",
        "{'a': 1,}",
        "{'a': 12345678901234567890123}",
        "{'a': -12345678901234567890123}",
        "{'a': 1_000}",
        "{'a': 0x10}",
        "{'a': Truex}",
        "{'a': None1}",
        "{'a': [1, ]}",
        "{'a': '\\N{BULLET}'}",
        "{'a': '\\x4'}",
        "{'a': '\\U00110000'}",
        "{'a': '\u2028'}",
        "{'a': 'a\x0cb'}",
        "{'a': b'\xe9'}",
    ],
)
def test_decoding_edge_texts_equals_literal_eval(text):
    assert same(decoded(text), literal_eval_result(text))


# --- tree records -------------------------------------------------------------


def make_example_tree():
    t = o.Tree("demo", {"host": "h1"})
    t.discover("f", 10.0, {"p": "x"})
    t.finish("f", 12.5, {})
    return t


def test_worked_tree_example_both_ways():
    t = make_example_tree()
    assert o.serialize_tree_(t) == EXAMPLE_TREE == t.__getstate__()
    back = o.deserialize_tree_(EXAMPLE_TREE)
    assert tree_fields(back) == tree_fields(t)
    assert back == t
    [f] = back.root.nodes
    assert (f.name, f.start, f.end, f.extra) == ("f", 10.0, 12.5, {"p": "x"})


def test_default_tree_record_and_read_back():
    text = "t1^,,0,0,1,1,1e-07,0#%n1*[None,inf,inf,0$0#]"
    assert o.serialize_tree_(o.Tree()) == text
    back = o.deserialize_tree_(text)
    assert back.tid == "" and back == o.Tree()
    assert o.is_virtual_node_(back.root) and back.root.name == "None"
    [stale] = back.stk
    assert stale is not back.root and o.is_virtual_node_(stale)


def test_empty_record():
    fresh = o.deserialize_tree_("")
    assert str(fresh) == "(🌳 id=,c=0,x=0,d=1,m=0,o=1)"
    t = make_example_tree()
    t.discover("open", 20.0, {})
    before = (tree_fields(t), t.stk)
    t.deserialize("")
    assert (tree_fields(t), t.stk) == before


def test_header_fields_as_written_and_read():
    t = o.Tree("x", {}, False, 16, 0.25)
    t.mode = 2
    t.count = -7
    t.depth = 2147483647
    text = o.serialize_tree_(t)
    assert text.startswith("t1^x,,2,-7,2147483647,0,0.25,0#%n1*")
    back = o.deserialize_tree_(text)
    assert (back.mode, back.count, back.depth) == (2, -7, 2147483647)
    assert back == t
    assert str(o.deserialize_tree_(text.replace(",0,0.25", ",2,0.25"))).endswith("o=1)")
    t.depth = 2147483648
    with pytest.raises(IndexError, match="^stoi$"):
        o.deserialize_tree_(o.serialize_tree_(t))


def test_tid_with_caret_is_cut_and_tid_with_comma_shifts():
    t = o.Tree("a^b")
    assert o.deserialize_tree_(o.serialize_tree_(t)).tid == "a"
    t.tid = "a,b"
    with pytest.raises(ValueError, match="^stoi$"):
        o.deserialize_tree_(o.serialize_tree_(t))


def test_tree_extra_in_code_points():
    t = o.Tree("x", {"k": "é"})
    text = o.serialize_tree_(t)
    assert ",10#{'k': 'é'}%n1*" in text
    assert o.deserialize_tree_(text).extra == {"k": "é"}


def test_deserialize_into_keeps_the_stack_and_replaces_the_rest():
    t = o.Tree("old", {"o": 1})
    t.discover("open", 1.0, {})
    stack = t.stk
    t.deserialize(EXAMPLE_TREE)
    assert t.stk == stack and t.tid == "demo" and t.extra == {"host": "h1"}
    assert t == make_example_tree()
    t.discover("late", 30.0, {})
    assert [c.name for c in stack[-1].nodes] == ["late"]


def test_absent_root_round_trip():
    t = o.Tree("x")
    t.root = None
    text = o.serialize_tree_(t)
    assert text.endswith("%n1*")
    back = o.deserialize_tree_(text)
    assert back.root is None and back == t


def test_serialize_none_tree():
    with pytest.raises(ValueError, match="None"):
        o.serialize_tree_(None)


def test_invalid_utf8_tid_cannot_be_written():
    t = o.Tree()
    t.tid = b"\xc3("
    with pytest.raises(UnicodeDecodeError):
        o.serialize_tree_(t)


# --- pickling -------------------------------------------------------------------


@pytest.mark.parametrize("protocol", [2, pickle.HIGHEST_PROTOCOL])
def test_pickle_node_and_tree(example_node, protocol):
    back = pickle.loads(pickle.dumps(example_node, protocol))
    assert fields(back) == fields(example_node) and back is not example_node
    t = make_example_tree()
    tb = pickle.loads(pickle.dumps(t, protocol))
    assert tb == t and tree_fields(tb) == tree_fields(t)


def test_copy_and_deepcopy(example_node):
    for f in (copy.copy, copy.deepcopy):
        c = f(example_node)
        assert fields(c) == fields(example_node) and c.extra is not example_node.extra
        t = make_example_tree()
        assert f(t) == t


# --- malformed input ------------------------------------------------------------

NODE_ERRORS = [
    ("", ValueError, "^$"),
    ("n1[a,1,2,0$0#]", ValueError, r"^n1\[a,1,2,0\$0#\]$"),
    ("n2*[a,1,2,0$0#]", ValueError, "version 2"),
    ("n*", ValueError, "^stoi$"),
    ("*", ValueError, "^stoi$"),
    ("n99999999999*", IndexError, "^stoi$"),
    ("n1*[a,1,2$0#]", ValueError, "fewer than four .* character 9"),
    ("n1*[$0#]", ValueError, "fewer than four"),
    ("n1*[a,1,2,0$", ValueError, "'\\$' at character 11 ends the record"),
    ("n1*[a,1,2,0$5", ValueError, "no '#' after the '\\$' at character 11"),
    ("n1*[a,1,2,0$-1#]", ValueError, "negative character count -1"),
    ("n1*[a,1,2,0$50#{'k': 1}]", ValueError, "count 50 .* runs past the end"),
    ("n1*[a,1,2,0$11#{'k': 'é'}", ValueError, "count 11 .* runs past the end"),
    ("n1*[a,x,2,0$0#]", ValueError, "^stod$"),
    ("n1*[a,1e999,2,0$0#]", IndexError, "^stod$"),
    ("n1*[a,1,2,x$0#]", ValueError, "^stoi$"),
    ("n1*[a,1,2,0$x#]", ValueError, "^stoi$"),
    ("n1*[a,1,2,0$é#]", ValueError, "^stoi$"),
    ("n1*[a,1,2,0$#]", ValueError, "^stoi$"),
    ("n1*[a,1,2,0$99999999999999999999#]", IndexError, "^stoi$"),
    ("n1*[a,1,2,0$0#][b,1,2$0#]", ValueError, "fewer than four"),
]


@pytest.mark.parametrize("record, error, message", NODE_ERRORS)
def test_malformed_node_records(record, error, message):
    with pytest.raises(error, match=message):
        o.deserialize_node_(record)
    with pytest.raises(error, match=message):
        o.Node.__new__(o.Node).__setstate__(record)


TREE_ERRORS = [
    ("x1^,,0,0,1,1,1e-07,0#%n1*", ValueError, r"^x1\^,,0,0,1,1,1e-07,0#%n1\*$"),
    ("t1^,,0,0,1,1,1e-07", ValueError, "7 comma-separated pieces"),
    ("t1^,,0,0,1,1,1e-07,", ValueError, "extra text is missing"),
    ("t1,,0,0,1,1,1e-07,0#%n1*", ValueError, "no '\\^'"),
    ("t2^,,0,0,1,1,1e-07,0#%n1*", ValueError, "version 2"),
    ("t^,,0,0,1,1,1e-07,0#%n1*", ValueError, "^stoi$"),
    ("t1^,,x,0,1,1,1e-07,0#%n1*", ValueError, "^stoi$"),
    ("t1^,,0,0,1,1,zz,0#%n1*", ValueError, "^stod$"),
    ("t1^,,0,0,1,1,1e999,0#%n1*", IndexError, "^stod$"),
    ("t1^,,0,0,1,1,1e-07,0%n1*", ValueError, "no '#'"),
    ("t1^,,0,0,1,1,1e-07,-1#%n1*", ValueError, "negative character count -1"),
    ("t1^,,0,0,1,1,1e-07,99999999999#%n1*", IndexError, "^stoi$"),
    ("t1^,,0,0,1,1,1e-07,8#{'k': 1}", IndexError, r"\(which is 9\) > .*\(which is 8\)"),
    ("t1^,,0,0,1,1,1e-07,0#", IndexError, r"\(which is 1\) > .*\(which is 0\)"),
    ("t1^,,0,0,1,1,1e-07,90#{'k': 1}%n1*", IndexError, "which is 91"),
    ("t1^,,0,0,1,1,1e-07,0#é", ValueError, "expected '%' .* character 21, found 'é'"),
    ("t1^,,0,0,1,1,1e-07,0#%", ValueError, "^$"),
    ("t1^,,0,0,1,1,1e-07,0#%n2*", ValueError, "version 2"),
    (
        "t1^,,0,0,1,1,1e-07,0#%n1*[a,1,2$0#]",
        ValueError,
        "before the '\\$' at character 31",
    ),
]


@pytest.mark.parametrize("record, error, message", TREE_ERRORS)
def test_malformed_tree_records_change_nothing(record, error, message):
    with pytest.raises(error, match=message):
        o.deserialize_tree_(record)
    t = make_example_tree()
    before = tree_fields(t)
    with pytest.raises(error, match=message):
        t.deserialize(record)
    assert tree_fields(t) == before


def test_records_that_are_not_utf8_or_not_str():
    with pytest.raises(UnicodeEncodeError):
        o.deserialize_node_("n1*[\ud800,1,2,0$0#]")
    with pytest.raises(UnicodeEncodeError):
        o.deserialize_tree_("t1^\ud800,,0,0,1,1,1e-07,0#%n1*")
    with pytest.raises(TypeError):
        o.deserialize_tree_(b"t1^")


def test_every_prefix_and_damage_of_a_record_reads_or_raises(run_py):
    # Run apart: a read outside the text would crash the interpreter.
    r = run_py("""
        import _orvel as o
        t = o.Tree("t", {"k": "é🌳"})
        t.discover("a", 1.0, {"x": [1, (2, 'b')], "y": "#$[]%,*"})
        t.discover("b", 1.5, {})
        t.finish("b", 2.0, {"z": 1.5})
        t.finish("a", 3.0, {})
        text = o.serialize_tree_(t)
        outcomes = set()
        damaged = [text[:i] for i in range(len(text) + 1)]
        damaged += [text[:i] + c + text[i + 1:] for i in range(len(text))
                    for c in "[]$#%,*9-é"]
        for s in damaged:
            for read in (o.deserialize_tree_, o.deserialize_node_):
                try:
                    read(s)
                    outcomes.add("ok")
                except (ValueError, IndexError) as e:
                    outcomes.add(type(e).__name__)
        print(sorted(outcomes))
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().splitlines()[-1] == "['IndexError', 'ValueError', 'ok']"


# --- cycles ---------------------------------------------------------------------


@pytest.mark.parametrize("length", [1, 2, 5000])
def test_cycles_are_refused(length):
    chain = [o.Node(str(i), 0.0, 1.0, {}) for i in range(length)]
    for a, b in zip(chain, chain[1:], strict=False):
        a.append(b)
    chain[-1].append(chain[0])
    with pytest.raises(ValueError, match="cycle"):
        o.serialize_node_(chain[0])
    with pytest.raises(ValueError, match="cycle"):
        pickle.dumps(chain[0])
    t = o.Tree("c")
    t.root.append(chain[0])
    with pytest.raises(ValueError, match="cycle"):
        o.serialize_tree_(t)
    chain[-1].nodes = []  # let the nodes go


def test_wide_and_shared_structure_without_cycle_is_written():
    leaf = node("leaf")
    layer = [node(str(i), children=[leaf] * 3) for i in range(3)]
    top = node("top", children=layer * 2)
    back = o.deserialize_node_(o.serialize_node_(top))
    assert len(back.nodes) == 6 and all(len(c.nodes) == 3 for c in back.nodes)


# --- depth and width --------------------------------------------------------------


def test_million_deep_and_million_wide_trees(run_py):
    r = run_py(
        """
        import _orvel as o, pickle
        n = 1_000_000
        deep = o.Tree("deep")
        for i in range(n):
            deep.discover("d", float(i), {})
        for i in range(n):
            deep.finish("d", float(n + i), {})
        wide = o.Tree("wide")
        for i in range(n):
            wide.discover("w", float(i), {})
            wide.finish("w", i + 0.5, {})
        deep_record = o.serialize_tree_(deep)
        for t in (deep, wide):
            s = o.serialize_tree_(t)
            back = o.deserialize_tree_(s)
            assert back == t and t == back
            assert pickle.loads(pickle.dumps(t)) == t
            node_back = o.deserialize_node_(o.serialize_node_(t.root))
            assert o.serialize_node_(node_back) == s[s.index("%") + 1:]
            del back, node_back
        probe = deep.root
        for _ in range(1000):
            probe = probe.nodes[0]
        probe.nid = 1
        assert o.deserialize_tree_(deep_record) != deep
        print("done", deep.depth, wide.count)
    """,
        timeout=600,
    )
    assert r.returncode == 0, r.stderr.decode()[-2000:]
    assert r.stdout.decode().split() == ["done", "1000001", "1000000"]


@pytest.mark.skipif(
    bool(os.environ.get("ORVEL_UNDER_SANITIZER")),
    reason="a sanitizer reserves more address space than the limit allows",
)
def test_cycle_through_a_large_dict_is_refused_before_it_is_written_far(run_py):
    # Written 64 levels or more deep, the 1 MB dict below itself would need
    # far more than the memory allowed here.
    r = run_py(
        """
        import resource, _orvel
        n = _orvel.Node("a", 0.0, 1.0, {"big": "x" * (1 << 20)})
        n.append(n)
        t = _orvel.Tree("t")
        t.root.append(n)
        def vm():
            for line in open("/proc/self/status"):
                if line.startswith("VmSize"):
                    return int(line.split()[1]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm() + (48 << 20), resource.RLIM_INFINITY))
        for write in (_orvel.serialize_node_, lambda n: _orvel.serialize_tree_(t)):
            try:
                write(n)
            except ValueError as e:
                print("ValueError", "cycle" in str(e))
        n.nodes = []
        """
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().split() == ["ValueError", "True"] * 2
