"""Node: fields, children, shallow copy, virtual nodes, consolidation."""

import math

import pytest
from _orvel import (
    Node,
    Tree,
    consolidate,
    create_tmp_node,
    create_tmp_tree,
    create_virtual_node_,
    is_virtual_node_,
)

INF = math.inf


def test_defaults():
    n = Node()
    assert (n.nid, n.name, n.start, n.end, n.extra, n.nodes, n.span) == (
        0,
        "",
        0.0,
        0.0,
        {},
        [],
        0.0,
    )


def test_comma_in_name():
    with pytest.raises(RuntimeError, match="^name cannot contain comma$"):
        Node("a,b")
    n = Node("ok")
    n.name = "a,b"  # the setter does not check
    parent = Node("p")
    with pytest.raises(RuntimeError, match="^name cannot contain comma$"):
        parent.add_child(n)
    assert parent.nodes == []


def test_span_is_signed():
    assert Node("x", 5.0, 2.0).span == -3.0


def test_append_shares_the_child():
    p, c = Node("p"), Node("c", 1, 2)
    p.append(c)
    p.append(c)
    assert p.nodes[0] is c and p.nodes[1] is c
    c.end = 9.0
    assert [n.end for n in p.nodes] == [9.0, 9.0]


def test_add_child_is_a_one_level_copy():
    g = Node("g")
    c = Node("c", 1, 2, {"k": 1})
    c.nid = 5
    c.append(g)
    p = Node("p")
    p.add_child(c)
    copy = p.nodes[-1]
    assert copy is not c
    assert (copy.name, copy.start, copy.end, copy.nid) == ("c", 1.0, 2.0, 0)
    assert copy.extra is c.extra
    assert copy.nodes[0] is g
    c.append(Node("late"))
    assert len(copy.nodes) == 1


# A node keeps one child inline and moves to an array from the second on; the
# counts straddle both forms and the array's growth steps.
@pytest.mark.parametrize("k", [0, 1, 2, 3, 4, 5, 9, 33])
def test_children_keep_order_and_identity(k):
    kids = [Node(f"c{i}", i, i + 1) for i in range(k)]
    p = Node("p")
    for c in kids:
        p.append(c)
    assert len(p.nodes) == k and all(a is b for a, b in zip(p.nodes, kids, strict=True))

    q = Node("q")
    q.add_child(p)  # one-level copy carries the same children
    assert (
        all(a is b for a, b in zip(q.nodes[0].nodes, kids, strict=True))
        and len(q.nodes[0].nodes) == k
    )

    for m in (0, 1, 2, k + 3):  # reassignment shrinks and grows either form
        new = [Node(f"n{i}") for i in range(m)]
        p.nodes = new
        assert [n.name for n in p.nodes] == [n.name for n in new]
    p.append(Node("last"))
    assert p.nodes[-1].name == "last" and q.nodes[0].nodes[k - 1 :] == kids[k - 1 :]


def test_children_outlive_a_dropped_parent():
    p = Node("p")
    c = Node("c")
    c.append(Node("g"))
    p.append(c)
    for i in range(5):
        p.append(Node(f"x{i}"))
    keep = p.nodes[0]
    del p, c
    assert keep.name == "c" and [n.name for n in keep.nodes] == ["g"]


def test_add_child_none_is_refused_with_empty_message():
    with pytest.raises(RuntimeError) as info:
        Node().add_child(None)
    assert str(info.value) == ""


def test_nodes_property():
    p, a, b = Node("p"), Node("a"), Node("b")
    p.append(Node("old"))
    p.nodes.append(a)  # a new list each read
    assert len(p.nodes) == 1
    p.nodes = (a, b)
    assert p.nodes[0] is a and p.nodes[1] is b
    with pytest.raises(TypeError):
        p.nodes = "ab"


@pytest.mark.parametrize("bad", [[None], [Node(), None]])
def test_none_children_are_refused(bad):
    p = Node("p")
    p.append(Node("keep"))
    with pytest.raises(ValueError):
        p.nodes = bad
    with pytest.raises(ValueError):
        p.append(None)
    assert [n.name for n in p.nodes] == ["keep"]


def test_extra_property_keeps_the_object():
    n = Node()
    d = {}
    n.extra = d
    d["k"] = 1
    assert n.extra is d and n.extra == {"k": 1}
    with pytest.raises(TypeError):
        n.extra = [1]

    class Sub(dict):
        pass

    s = Sub()
    n.extra = s
    assert n.extra is s


def test_nid_and_name_properties():
    n = Node()
    with pytest.raises(TypeError):
        n.nid = -1
    with pytest.raises(TypeError):
        n.nid = 1.0
    n.nid = 7
    assert n.nid == 7
    n.name = b"raw"
    assert n.name == "raw"
    n.name = bytearray(b"ba")
    assert n.name == "ba"
    n.name = b"\xff\xfe"
    with pytest.raises(UnicodeDecodeError):
        n.name


@pytest.mark.parametrize(
    "start, end, virtual",
    [
        (INF, INF, True),
        (INF, -INF, True),
        (-INF, INF, True),
        (-INF, -INF, False),
        (0.0, 0.0, False),
        (math.nan, INF, False),
        (INF, math.nan, False),
        (1.0, INF, False),
    ],
)
def test_is_virtual(start, end, virtual):
    assert is_virtual_node_(Node("x", start, end)) is virtual
    assert is_virtual_node_(Node("None", start, end)) is virtual


def test_virtual_factory_and_none():
    a, b = create_virtual_node_(), create_virtual_node_()
    assert a is not b and a.extra is not b.extra
    assert str(a) == "[🍁 n=None,s=inf,e=inf,x=0,c=0]"
    assert is_virtual_node_(a)
    assert is_virtual_node_(None) is False


def virtual(*children):
    v = create_virtual_node_()
    for c in children:
        v.append(c)
    return v


def test_consolidate_not_virtual_and_empty():
    n = Node("a", 1, 2)
    assert consolidate(n) is n and (n.start, n.end) == (1.0, 2.0)
    root = Tree().root
    assert consolidate(root) is root and is_virtual_node_(root)
    assert consolidate(None) is None


@pytest.mark.parametrize(
    "children, bounds",
    [
        ([(2.0, 5.0)], (2.0, 5.0)),
        ([(2.0, 5.0), (1.0, 4.0)], (1.0, 5.0)),
        ([(3.0, 4.0), (-INF, INF)], (-INF, INF)),
        ([(-INF, INF), (3.0, 4.0)], (3.0, 4.0)),
    ],
)
def test_consolidate_merges_children(children, bounds):
    v = virtual(*[Node("c", s, e) for s, e in children])
    assert consolidate(v) is v
    assert (v.start, v.end) == bounds


def test_consolidate_walks_down_single_virtual_children():
    inner = virtual(Node("a", 1, 3), Node("b", 4, 6))
    top = virtual(inner)
    assert consolidate(top) is inner
    assert (inner.start, inner.end) == (1.0, 6.0)
    assert is_virtual_node_(top) and top.nodes[0] is inner
    last = virtual()
    chain = virtual(virtual(last))
    assert consolidate(chain) is last and is_virtual_node_(last)


def test_consolidated_root_shows_in_text():
    t = Tree()
    t.add_node(Node("a", 2.0, 5.0))
    consolidate(t.root)
    assert not is_virtual_node_(t.root)
    assert str(t.root) == "[🟢 n=None,s=2.00,e=5.00,x=0,c=1]"


def test_blank_objects():
    n = create_tmp_node()
    assert (
        str(n) == "[🔵 n=]" and n.extra == {} and n.extra is not create_tmp_node().extra
    )
    t = create_tmp_tree()
    assert str(t) == "(🌳 id=,c=0,x=0,d=1,m=0,o=1)"
    assert len(t.stk) == 1 and t.stk[0] is t.root and is_virtual_node_(t.root)
    assert t.extra is not create_tmp_tree().extra


def test_consolidate_refuses_a_cycle_of_virtual_nodes():
    a, b = create_virtual_node_(), create_virtual_node_()
    a.append(b)
    b.append(a)
    with pytest.raises(ValueError, match="cycle"):
        consolidate(a)
    a.append(a)  # a now has two children: merged, no walk down
    assert consolidate(a) is a
    a.nodes = [a]
    with pytest.raises(ValueError, match="cycle"):
        consolidate(a)
    a.nodes = []  # break the cycles so the nodes can be released
    b.nodes = []
