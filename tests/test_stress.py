"""Deep, wide and cyclic structures through every operation.

Anything that could crash runs in a fresh interpreter."""

import pickle

import _orvel
import pytest
from _orvel import Node, Tree

SHAPES = {
    # a chain a million levels deep, built by events and left open
    "deep-open": "for i in range(N): t.discover('n', 1.0, {})",
    # the same chain, finished
    "deep-finished": (
        "for i in range(N): t.discover('n', 1.0, {})\n"
        "for i in range(N): t.finish('n', 2.0, {})"
    ),
    # a million children under the root
    "wide": "for i in range(N):\n    t.discover('n', 1.0, {})\n    t.finish('n', 2.0, {})",
}

EVERY_OPERATION = """
import copy, pickle, sys
import _orvel
N = 1_000_000
t = _orvel.Tree('stress')
%s
str(t); repr(t.root)
dot = t.to_dot_string()
assert dot.startswith('digraph tree{') and dot.endswith('}')
rec = _orvel.serialize_tree_(t)
back = _orvel.deserialize_tree_(rec)
assert back == t and t == back
assert _orvel.serialize_tree_(back) == rec
node_rec = _orvel.serialize_node_(t.root)
assert _orvel.serialize_node_(_orvel.deserialize_node_(node_rec)) == node_rec
again = pickle.loads(pickle.dumps(t, protocol=pickle.HIGHEST_PROTOCOL))
assert again == t
n = pickle.loads(pickle.dumps(t.root, protocol=2))
assert _orvel.serialize_node_(n) == node_rec
other = _orvel.create_tmp_tree()
other.deserialize(rec)
assert other == t
_orvel.consolidate(t.root)
del t, back, again, n, other
print('ok')
"""


@pytest.mark.slow
@pytest.mark.parametrize("shape", list(SHAPES), ids=list(SHAPES))
def test_million_node_shapes_through_every_operation(run_py, shape):
    proc = run_py(EVERY_OPERATION % SHAPES[shape], timeout=1200)
    assert proc.returncode == 0, proc.stderr.decode()[-3000:]
    assert proc.stdout.endswith(b"ok\n")


def cycle_by_append():
    a, b = Node("a", 0, 1), Node("b", 0, 1)
    a.append(b)
    b.append(a)
    t = Tree()
    t.root.append(a)
    return t, (a, b)


def cycle_by_nodes_setter():
    a = Node("a", 0, 1)
    a.nodes = [Node("x", 0, 1), a]
    t = Tree()
    t.root = a
    return t, (a,)


def cycle_through_root_and_stk():
    t = Tree()
    r = t.root
    t.discover("a", 0.0, {})
    a = t.stk[-1]
    a.append(r)  # the virtual root below its own child
    t.stk = [r, a]
    return t, (r, a)


CYCLES = [cycle_by_append, cycle_by_nodes_setter, cycle_through_root_and_stk]

WALKS = {
    "dot": lambda t: t.to_dot_string(),
    "serialize_tree_": lambda t: _orvel.serialize_tree_(t),
    "serialize_node_": lambda t: _orvel.serialize_node_(t.root),
    "getstate": lambda t: t.__getstate__(),
    "pickle-node": lambda t: pickle.dumps(t.root),
    "equality": lambda t: t == Tree(),
    "self-equality": lambda t: t == t,
}


@pytest.mark.parametrize("make", CYCLES, ids=lambda f: f.__name__)
@pytest.mark.parametrize("walk", list(WALKS), ids=list(WALKS))
def test_cycles_are_errors(make, walk):
    t, members = make()
    try:
        if walk == "equality":
            # headers differ first (count, extras), so make them agree
            other = Tree()
            other.root = t.root
            other.count = t.count
            with pytest.raises(ValueError, match="cycle"):
                t == other
        else:
            with pytest.raises(ValueError, match="cycle"):
                WALKS[walk](t)
        # the tree is still usable afterwards
        assert str(t).startswith("(🌳")
        t.add_node(Node("late", 0, 1))
    finally:
        for m in members:  # break the cycle so the nodes can be released
            m.nodes = []


class RaisingRepr:
    def __repr__(self):
        raise ArithmeticError("no text for you")


class RefusingSetitem(dict):
    def __setitem__(self, key, value):
        raise LookupError("refused " + key)


def test_raising_repr_in_records_and_equality():
    t = Tree()
    t.discover("a", 0.0, {"v": RaisingRepr()})
    t.finish("a", 1.0, {})
    with pytest.raises(ArithmeticError, match="no text for you"):
        _orvel.serialize_tree_(t)
    # pickling carries what the record text cannot beside it, so it needs no
    # text of the value and keeps it
    back = pickle.loads(pickle.dumps(t))
    assert type(back.root.nodes[0].extra["v"]) is RaisingRepr
    u = Tree()
    u.discover("a", 0.0, {"v": 1})
    u.finish("a", 1.0, {})
    with pytest.raises(ArithmeticError):
        t == u
    t.extra = {"bad": RaisingRepr()}
    u.extra = {"bad": 1}
    with pytest.raises(ArithmeticError):
        t == u
    # nothing changed: both trees still hold their node
    assert t.count == u.count == 1 and len(t.root.nodes) == 1


def test_refusing_setitem_in_finish_keeps_state():
    t = Tree()
    d = RefusingSetitem()
    t.discover("a", 0.0, d)
    with pytest.raises(LookupError, match="refused k"):
        t.finish("a", 1.0, {"k": 1})
    assert len(t.stk) == 2 and t.stk[-1].end == 1.0
    t.finish("a", 2.0, {})  # an empty merge stores nothing and closes it
    assert len(t.stk) == 1 and t.root.nodes[0].end == 2.0
