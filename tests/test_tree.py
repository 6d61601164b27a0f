"""Tree construction by discover/finish events and add_node."""

import math

import pytest
from _orvel import Node, Tree, is_virtual_node_


def names(nodes):
    return [n.name for n in nodes]


def test_fresh_tree():
    t = Tree()
    assert (t.count, t.depth, t.mode, t.tid) == (0, 1, 0, "")
    assert len(t.stk) == 1 and t.stk[0] is t.root is not None
    assert t.get_root() is t.root
    r = t.root
    assert (r.name, r.start, r.end) == ("None", math.inf, math.inf)
    assert t.is_valid()


def test_discover_finish_nested():
    t = Tree()
    d = {}
    t.discover("a", 1.0, d)
    a = t.root.nodes[0]
    assert a.end == 0.0 and a.extra is d  # attached at discover, caller's dict kept
    d["late"] = 1
    assert a.extra["late"] == 1
    t.discover("b", 1.5, {})
    t.finish("b", 1.8, {})
    t.finish("a", 2.0, {"k": 1})
    assert (a.start, a.end) == (1.0, 2.0)
    assert d == {"late": 1, "k": 1}
    assert names(t.root.nodes) == ["a"] and names(a.nodes) == ["b"]
    assert (t.depth, t.count) == (3, 2)
    assert len(t.stk) == 1 and t.stk[0] is t.root


def test_finish_mismatch_prints_and_raises(run_py):
    proc = run_py(
        """
        import _orvel
        t = _orvel.Tree()
        t.discover("a", 1.0, {})
        try:
            t.finish("b", 2.0, {})
        except RuntimeError as e:
            assert str(e) == "stk should be non-empty and name should match!"
            assert [n.name for n in t.stk] == ["None", "a"]
            print("raised", flush=True)
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.decode() == "💀 debug info: 2, a, b\nraised\n"


def test_finish_on_empty_stack(run_py):
    proc = run_py(
        """
        import _orvel
        t = _orvel.Tree()
        t.finish("None", 1.0, {})
        try:
            t.finish("x", 2.0, {})
        except RuntimeError:
            print("raised", flush=True)
        """
    )
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout.decode()
    assert out.startswith("💀 debug info: 0, ") and out.endswith(", x\nraised\n")


@pytest.mark.parametrize(
    "end, dropped",
    [(5.0, True), (5.0 + 1e-08, True), (5.0 - 1e-08, True), (math.nan, False)],
)
def test_mode0_drops_short_nodes(end, dropped):
    t = Tree()
    d = {}
    t.discover("z", 5.0, d)
    t.finish("z", end, {"k": 1})
    assert (t.root.nodes == []) is dropped
    assert (t.count, len(t.stk)) == (1, 1)
    if dropped:
        assert t.depth == 1 and d == {}


def test_threshold_is_strict():
    t = Tree()
    t.discover("z", 0.0, {})
    t.finish("z", 1e-07, {})
    assert names(t.root.nodes) == ["z"]


def test_zero_span_with_children_is_kept():
    t = Tree()
    t.discover("z", 5.0, {})
    t.discover("c", 5.0, {})
    t.finish("c", 6.0, {})
    t.finish("z", 5.0, {})
    assert names(t.root.nodes) == ["z"]


@pytest.mark.parametrize("mode", [1, 2, 7])
def test_other_modes_keep_everything(mode):
    t = Tree()
    t.mode = mode
    t.discover("z", 5.0, {})
    t.finish("z", 5.0, {})
    t.discover("y", 5.0, {})
    t.finish("y", 5.0, {"k": 1})
    assert names(t.root.nodes) == ["z", "y"]


def test_drop_removes_tab_named_siblings():
    t = Tree()
    tab = Node("\t", 0, 1)
    t.add_node(tab)
    t.add_node(Node("keep", 0, 1))
    t.discover("z", 5.0, {})
    t.finish("z", 5.0, {})
    assert names(t.root.nodes) == ["keep"]


@pytest.mark.parametrize("k", [1, 2, 5])
@pytest.mark.parametrize("where", [0, -1])
def test_drop_keeps_other_children_in_order(k, where):
    t = Tree()
    t.discover("p", 0.0, {})
    for i in range(k - 1):
        t.add_node(Node(f"k{i}", 0, 1))
    t.discover("z", 5.0, {})
    if where == 0 and k > 1:  # the dropped child first, the others after it
        p = t.root.nodes[0]
        p.nodes = [p.nodes[-1]] + p.nodes[:-1]
    t.finish("z", 5.0, {})
    assert names(t.root.nodes[0].nodes) == [f"k{i}" for i in range(k - 1)]


def test_drop_as_only_stack_entry():
    t = Tree()
    n = Node("z", 1.0, 0.0)
    t.stk = [n]
    t.finish("z", 1.0, {})
    assert t.stk == [] and n.name == "\t"
    assert not t.is_valid()


def test_add_node():
    t = Tree()
    t.discover("open", 0.0, {})
    assert t.add_node(Node("zero", 1.0, 1.0)) is False
    assert t.add_node(Node("back", 2.0, 1.0)) is False
    assert t.add_node(None) is False
    assert t.count == 1
    n = Node("one", 1.0, 2.0)
    assert t.add_node(n) is True
    assert t.add_node(Node("nan", math.nan, 1.0)) is True
    assert t.root.nodes[0].nodes[0] is n
    assert (t.count, t.depth, len(t.stk)) == (3, 1, 2)


def test_capacity():
    t = Tree(capacity=0)
    for i in range(1000):
        t.discover("n", float(i), {})
    assert len(t.stk) == 1001
    with pytest.raises(ValueError, match="vector::reserve"):
        Tree(capacity=-1)


def test_finishing_the_virtual_root():
    t = Tree()
    old = t.root
    t.finish("None", 3.0, {"k": 1})
    assert old.end == 3.0 and old.extra == {"k": 1}
    assert not t.is_valid() and t.stk == []
    t.discover("a", 1.0, {})
    assert t.root.name == "a" and t.root is not old
    t.add_node(Node("b", 0, 1))  # goes under the open root
    assert names(t.root.nodes) == ["b"]


def test_property_assignments():
    t = Tree()
    n = Node("x", 0, 1)
    t.root = n
    assert t.root is n
    t.root = None
    assert t.root is None and not t.is_valid()
    t.stk = [n]
    t.discover("c", 0.0, {})
    assert names(n.nodes) == ["c"]
    with pytest.raises(ValueError):
        t.stk = [n, None]
    assert len(t.stk) == 2
    with pytest.raises(TypeError):
        t.stk = "ab"
    t.count, t.mode, t.depth = 9, -4, 12
    assert (t.count, t.mode, t.depth) == (9, -4, 12)
    with pytest.raises(TypeError):
        t.depth = -1
    t.tid = b"bytes-id"
    assert t.tid == "bytes-id"


def test_non_mono_and_comma():
    t = Tree()
    t.non_mono()
    assert str(t).endswith("o=0)")
    with pytest.raises(RuntimeError, match="name cannot contain comma"):
        t.discover("a,b", 1.0, {})
    assert t.count == 0 and len(t.stk) == 1


class Refusing(dict):
    def __setitem__(self, key, value):
        if key == "bad":
            raise KeyError("refused")
        super().__setitem__(key, value)


def test_finish_store_failure_leaves_node_open():
    t = Tree()
    d = Refusing()
    t.discover("a", 1.0, d)
    with pytest.raises(KeyError, match="refused"):
        t.finish("a", 2.0, {"ok": 1, "bad": 2, "after": 3})
    a = t.root.nodes[0]
    assert a.end == 2.0 and dict(d) == {"ok": 1}
    assert len(t.stk) == 2 and t.depth == 1


def test_finish_merges_through_subclass_setitem():
    seen = []

    class Spy(dict):
        def __setitem__(self, k, v):
            seen.append(k)
            super().__setitem__(k, v)

    t = Tree()
    t.discover("a", 1.0, Spy(x=0))
    t.finish("a", 2.0, {"x": 1, "y": 2})
    assert seen == ["x", "y"] and t.root.nodes[0].extra == {"x": 1, "y": 2}


@pytest.mark.parametrize(
    "start, merged",
    [
        ({}, {"b": 2, "a": 1}),
        ({"a": 0, "z": 9}, {"a": 1, "z": 9, "b": 2}),
        ({"b": 0}, {"b": 2, "a": 1}),
    ],
    ids=["empty", "overlap-keeps-position", "all-new-after-existing"],
)
def test_finish_merge_matches_update(start, merged):
    t = Tree()
    d = dict(start)
    t.discover("a", 1.0, d)
    src = {"b": 2, "a": 1}
    t.finish("a", 2.0, src)
    assert t.root.nodes[0].extra is d
    assert list(d.items()) == list(merged.items())
    src["c"] = 3  # the node's dict shares nothing with the argument
    assert "c" not in d


def test_finish_merges_a_dict_into_itself():
    t = Tree()
    d = {"x": 1}
    t.discover("a", 1.0, d)
    t.finish("a", 2.0, d)
    assert d == {"x": 1} and t.root.nodes[0].end == 2.0


@pytest.mark.parametrize(
    "call",
    [
        lambda t: t.discover("a", "1", {}),
        lambda t: t.discover("a", 1.0, []),
        lambda t: t.discover(1, 1.0, {}),
        lambda t: t.discover("a", 1.0),
        lambda t: t.finish("a", 1.0, None),
        lambda t: t.add_node("n"),
    ],
)
def test_wrong_types_raise_type_error(call):
    t = Tree()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(t)
    assert t.count == 0


def test_slow_path_conversions_still_work():
    class Sub(Tree):
        pass

    t = Sub()
    t.discover(b"a", 1, {})  # bytes name, int start, subclass instance
    t.finish(bytearray(b"a"), 2**70, {})
    assert t.root.nodes[0].end == float(2**70)
    t = Tree()
    t.discover("a", True, {})  # bool converts like any int
    assert t.root.nodes[0].start == 1.0


def test_virtual_root_stays_virtual():
    t = Tree()
    t.discover("a", 0.0, {})
    t.finish("a", 1.0, {})
    assert is_virtual_node_(t.root)
