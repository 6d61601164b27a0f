"""Tree == Tree by content: header fields, then str() of extras, then node records."""

import math
import tracemalloc

import _orvel as o
import pytest


def build(
    tid="t", extra=None, children=(("a", 1.0, 2.0, {}), ("b", 3.0, 4.0, {"k": 1}))
):
    t = o.Tree(tid, {} if extra is None else extra)
    for name, start, end, ex in children:
        t.discover(name, start, {})
        t.finish(name, end, ex)
    return t


def test_equal_content_is_equal_without_identity():
    a, b = build(), build()
    assert a == b and b == a and not (a != b)
    assert a == a
    assert o.Tree() == o.Tree()
    assert a.root is not b.root


def test_round_trip_is_equal_although_the_stack_differs():
    t = build(extra={"host": "h1"})
    back = o.deserialize_tree_(o.serialize_tree_(t))
    assert back == t and back.stk[0] is not back.root


def _set_aux(t):
    # aux has no property; a record sets it.
    t.deserialize(o.serialize_tree_(t).replace("t1^t,,", "t1^t,x,", 1))


def _child(t, i):
    return t.root.nodes[i]


@pytest.mark.parametrize(
    "change",
    [
        pytest.param(lambda t: setattr(t, "tid", "u"), id="tid"),
        pytest.param(_set_aux, id="aux"),
        pytest.param(lambda t: setattr(t, "mode", 1), id="mode"),
        pytest.param(lambda t: setattr(t, "count", 9), id="count"),
        pytest.param(lambda t: setattr(t, "depth", 5), id="depth"),
        pytest.param(lambda t: t.non_mono(), id="monotonic"),
        pytest.param(lambda t: t.extra.update(z=1), id="extra"),
        pytest.param(lambda t: setattr(_child(t, 0), "nid", 3), id="nid"),
        pytest.param(lambda t: setattr(_child(t, 0), "name", "c"), id="name"),
        pytest.param(lambda t: setattr(_child(t, 1), "end", 4.5), id="end"),
        pytest.param(lambda t: _child(t, 1).extra.update(k=2), id="node-extra"),
        pytest.param(
            lambda t: setattr(t.root, "nodes", t.root.nodes[::-1]), id="order"
        ),
        pytest.param(lambda t: t.discover("c", 5.0, {}), id="open-discover"),
        pytest.param(lambda t: setattr(t, "root", None), id="no-root"),
    ],
)
def test_any_difference_makes_unequal(change):
    a, b = build(), build()
    change(b)
    assert a != b and b != a and not (a == b)


class SubDict(dict):
    pass


class LoudStr(str):
    def __repr__(self):
        return "<loud>"


@pytest.mark.parametrize(
    "first, second, equal",
    [
        ({"a": 1, "b": 2}, {"b": 2, "a": 1}, False),
        ({"a": 1}, {"a": 1.0}, False),
        ({"a": True}, {"a": 1}, False),
        ({"a": [1, (2,)]}, {"a": [1, (2,)]}, True),
        ({"s": "it's \x00é\U0001f600"}, {"s": "it's \x00é\U0001f600"}, True),
        ({"n": -(2**70)}, {"n": -(2**70)}, True),
        # One side written by the module, the other by str(): the same text.
        ({"a": "x"}, SubDict(a="x"), True),
        ({"b": b"x", "a": 1}, {"b": b"x", "a": 1}, True),
        ({"a": "x"}, {"a": LoudStr("x")}, False),
    ],
)
def test_dicts_compare_by_their_text(first, second, equal):
    assert (build(extra=first) == build(extra=second)) is equal
    nodes = lambda ex: (("a", 1.0, 2.0, ex),)  # noqa: E731
    assert (build(children=nodes(first)) == build(children=nodes(second))) is equal


@pytest.mark.parametrize(
    "extra, via_str", [({"k": "x" * 500_000}, False), (SubDict(k="x" * 500_000), True)]
)
def test_plain_tree_extra_is_compared_without_str(extra, via_str):
    # str() of a dict builds its text as a Python str, which tracemalloc
    # sees; the module's own writer builds none.
    a, b = build(extra=extra), build(extra=type(extra)(extra))
    tracemalloc.start()
    try:
        assert a == b
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert (peak > 500_000) is via_str, peak


def test_bounds_compare_by_their_text():
    assert build(children=(("a", math.nan, math.nan, {}),)) == build(
        children=(("a", math.nan, math.nan, {}),)
    )
    zero, minus_zero = (
        build(children=(("a", 0.0, 1.0, {}),)),
        build(children=(("a", -0.0, 1.0, {}),)),
    )
    assert zero != minus_zero


def test_zin_threshold_compares_as_a_double():
    assert o.Tree("x", {}, True, 8, 0.0) == o.Tree("x", {}, True, 8, -0.0)
    nan_tree = o.Tree("x", {}, True, 8, math.nan)
    assert nan_tree != nan_tree


def test_shared_subtree_equals_two_copies():
    def tree(shared):
        t = o.Tree("s")
        sub = o.Node("sub", 1.0, 2.0, {"v": 1})
        sub.append(o.Node("leaf", 1.0, 1.5, {}))
        other = sub if shared else o.deserialize_node_(o.serialize_node_(sub))
        t.root.nodes = [sub, other]
        return t

    assert tree(True) == tree(False)


def test_none_and_other_types():
    t = build()
    assert (t == None) is False  # noqa: E711
    assert (t != None) is True  # noqa: E711
    with pytest.raises(TypeError):
        t == 5  # noqa: B015
    with pytest.raises(TypeError):
        t != 5  # noqa: B015
    with pytest.raises(TypeError):
        hash(t)


class Loud:
    def __repr__(self):
        raise RuntimeError("repr ran")


def test_header_first_then_extra_text_then_records():
    # A difference in a header field is found before any str() runs.
    a, b = build(extra={"x": Loud()}), build(extra={"x": Loud()})
    b.count += 1
    assert a != b
    b.count -= 1
    with pytest.raises(RuntimeError, match="repr ran"):
        a == b  # noqa: B015
    # Unequal extras are found before any node record is written.
    c, d = build(extra={"e": 1}), build(extra={"e": 2})
    _child(c, 0).append(_child(c, 0))  # a cycle, never written
    _child(d, 0).append(_child(d, 0))
    assert c != d
    d.extra["e"] = 1
    with pytest.raises(ValueError, match="cycle"):
        c == d  # noqa: B015
    for t in (c, d):
        _child(t, 0).nodes = []


def test_failures_in_node_records_propagate_and_change_nothing():
    a, b = build(), build()
    _child(b, 1).extra["x"] = Loud()
    _child(a, 1).extra["x"] = Loud()
    before = o.serialize_tree_(build())
    with pytest.raises(RuntimeError, match="repr ran"):
        a == b  # noqa: B015
    _child(a, 1).extra.pop("x")
    assert o.serialize_tree_(a) == before
    _child(b, 1).extra.pop("x")
    assert a == b
    _child(b, 0).name = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        a == b  # noqa: B015
