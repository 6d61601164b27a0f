"""Nodes made without attributes carry no dict until one is read, and node
names are shared between copies: neither may show anywhere. A node read back
holds one stable dict of its own; records, equality, pickles and copies of a
tree whose dicts were never made match those of the same tree with `{}`."""

import copy
import gc
import pickle

import _orvel
import pytest

import orvel


def span_nodes():
    rec = orvel.Recorder(mode=2)
    with rec.span("outer"):
        with rec.span("a"):
            pass
        with rec.span("b"):
            pass
    return rec.tree


def traced_nodes():
    rec = orvel.Recorder(mode=2)

    @rec.trace
    def leaf():
        pass

    @rec.trace
    def outer():
        leaf()
        leaf()

    outer()
    return rec.tree


def profiled_nodes():
    def leaf():
        pass

    def outer():
        leaf()
        leaf()

    with orvel.profile() as rec:
        outer()
    return rec.tree


MAKERS = [span_nodes, traced_nodes, profiled_nodes]


def walk(node):
    stack = [node]
    while stack:
        n = stack.pop()
        yield n
        stack.extend(reversed(n.nodes))


@pytest.mark.parametrize("make", MAKERS)
def test_unread_extra_reads_as_one_stable_dict(make):
    tree = make()
    outer = tree.root.nodes[0]
    a, b = outer.nodes
    assert a.extra == {} and type(a.extra) is dict
    assert a.extra is a.extra and a.extra is not b.extra
    a.extra["k"] = 1
    assert a.extra == {"k": 1} and tree.root.nodes[0].nodes[0].extra == {"k": 1}
    assert b.extra == {}
    # The text shows the count of extra entries for nodes of non-zero length
    # (a call can be shorter than the times' resolution).
    a.end = b.end = max(a.end, b.end, a.start, b.start) + 1.0
    assert "x=1" in str(a) and "x=0" in str(b)


@pytest.mark.parametrize(
    "make",
    [
        _orvel.create_tmp_node,
        _orvel.create_virtual_node_,
        lambda: _orvel.Tree().root,
        lambda: _orvel.deserialize_node_("n1*[a,0,1,0$0#]"),
        lambda: _orvel.deserialize_node_("n1*[p,0,2,0$8#{'k': 1}[c,0,1,0$0#]]").nodes[
            0
        ],
    ],
    ids=["tmp", "virtual", "root", "read", "read-child"],
)
def test_core_nodes_without_dict_read_as_empty(make):
    n = make()
    d = n.extra
    assert d == {} and n.extra is d
    d["k"] = 1
    assert n.extra == {"k": 1}


@pytest.mark.parametrize("make", MAKERS)
def test_unread_extras_write_and_compare_as_empty_dicts(make):
    lazy = make()
    texts = (
        _orvel.serialize_tree_(lazy),
        _orvel.serialize_node_(lazy.root),
        str(lazy.root.nodes[0]),
    )
    # A twin read back from the record holds a dict in every node; nothing
    # here reads the dicts of `lazy`, so they stay unmade.
    eager = pickle.loads(pickle.dumps(lazy))
    assert [n.extra for n in walk(eager.root)] == [{} for _ in walk(eager.root)]
    assert lazy == eager and eager == lazy
    for protocol in (2, pickle.HIGHEST_PROTOCOL):
        assert pickle.loads(pickle.dumps(lazy, protocol)) == eager
        assert pickle.loads(pickle.dumps(lazy.root, protocol)).nodes[0].extra == {}
    assert copy.copy(lazy) == eager and copy.deepcopy(lazy) == eager
    assert _orvel.serialize_tree_(lazy) == texts[0] == _orvel.serialize_tree_(eager)
    assert _orvel.serialize_node_(lazy.root) == texts[1]
    assert str(lazy.root.nodes[0]) == texts[2] == str(eager.root.nodes[0])
    # The eager twin differs once a dict gains an entry.
    eager.root.nodes[0].nodes[1].extra["k"] = 1
    assert lazy != eager


def test_finish_merges_into_a_node_without_dict():
    rec = orvel.Recorder(mode=2)
    tree = rec._tree_for_context()
    with rec.span("x"):
        tree.discover("inner", 1.0, {})
        tree.finish("inner", 2.0, {"a": 1})
        span = tree.root.nodes[0]
    assert span.nodes[0].extra == {"a": 1} and span.extra == {}


@pytest.mark.parametrize("read_first", [False, True], ids=["unread", "read"])
def test_add_child_copy_shares_the_dict(read_first):
    orig = span_nodes().root.nodes[0].nodes[0]
    if read_first:
        assert orig.extra == {}
    parent = _orvel.Node("p", 0.0, 9.0, {})
    parent.add_child(orig)
    dup = parent.nodes[0]
    dup.extra["k"] = 1
    assert orig.extra == {"k": 1} and dup.extra is orig.extra


def test_span_set_and_errors_make_the_dict():
    rec = orvel.Recorder(mode=2)
    with rec.span("x") as s:
        s.set(k=1)
    with pytest.raises(KeyError), rec.span("y"):
        raise KeyError
    x, y = rec.tree.root.nodes
    assert x.extra == {"k": 1} and y.extra == {"error": "KeyError"}


@pytest.mark.parametrize(
    "name", ["x", "JSONEncoder.iterencode.inner", "é∂ unicode ✓", "nul\0inside", ""]
)
def test_names_outlive_the_node_they_came_from(name):
    parent = _orvel.Node("p", 0.0, 9.0, {})
    orig = _orvel.Node(name, 1.0, 2.0, {})
    parent.add_child(orig)
    parent.add_child(parent.nodes[0])
    orig.name = "renamed"
    assert orig.name == "renamed"
    del orig
    parent.nodes = parent.nodes[1:]
    gc.collect()
    assert [n.name for n in parent.nodes] == [name]
    back = _orvel.deserialize_node_(_orvel.serialize_node_(parent))
    assert back.nodes[0].name == name


def test_traced_names_are_shared_and_survive_their_tree():
    def fn_with_a_long_qualified_name():
        pass

    def run():
        with orvel.profile() as rec:
            for _ in range(3):
                fn_with_a_long_qualified_name()
        return rec.tree.root.nodes

    first = run()
    kept = first[1]
    del first
    gc.collect()
    again = run()
    want = f"{__name__}.{fn_with_a_long_qualified_name.__qualname__}"
    assert kept.name == want
    assert [n.name for n in again] == [want] * 3


def test_name_setter_and_comma_check():
    n = _orvel.Node("a")
    n.name = "b,c"  # the setter takes any name; only construction refuses commas
    assert n.name == "b,c"
    with pytest.raises(RuntimeError, match="comma"):
        _orvel.Node("b,c")
    t = _orvel.Tree()
    with pytest.raises(RuntimeError, match="comma"):
        t.discover("b,c", 1.0, {})
