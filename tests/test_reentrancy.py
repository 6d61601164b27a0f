"""Python code run in the middle of a write, a merge or a release (a __repr__,
a dict subclass's __setitem__, a __del__) that changes what is being worked
on. Each case runs in its own interpreter: the faults guarded against here
are crashes and reads of freed memory."""

import pytest

PRELUDE = """
import gc, sys
from _orvel import Node, Tree, serialize_node_, serialize_tree_
"""


def check(run_py, body):
    r = run_py(PRELUDE + body)
    assert r.returncode == 0, r.stderr.decode(errors="replace")
    assert b"Exception ignored" not in r.stderr, r.stderr.decode(errors="replace")
    return r.stdout.decode()


# A value whose repr replaces the node's dict (dropping its last reference),
# the tree's root or the tree's dict while that dict is being written.
WRITER_CASES = {
    "node dict replaced": """
class Swap:
    def __repr__(self):
        n.extra = {}
        gc.collect()
        return "1"
n = Node("a", 0.0, 1.0, {"k": Swap(), "z": 2})
rec = serialize_node_(n)
assert rec == "n1*[a,0.0,1.0,0$16#{'k': 1, 'z': 2}]", rec
""",
    "tree root replaced during the tree dict": """
class Swap:
    def __repr__(self):
        t.root = Node("other", 5.0, 6.0)
        gc.collect()
        return "1"
t = Tree("t")
t.root = Node("old", 0.0, 1.0)
t.extra = {"k": Swap()}
rec = serialize_tree_(t)
assert rec.endswith("%n1*[old,0.0,1.0,0$0#]"), rec
""",
    "tree root replaced during a node dict": """
class Swap:
    def __repr__(self):
        t.root = Node("other", 5.0, 6.0)
        gc.collect()
        return "1"
t = Tree("t")
t.root = Node("old", 0.0, 1.0, {"k": Swap()})
t.root.append(Node("kid", 0.0, 1.0))
rec = serialize_tree_(t)
assert rec.endswith("%n1*[old,0.0,1.0,0$8#{'k': 1}[kid,0.0,1.0,0$0#]]"), rec
""",
    "children replaced while written": """
class Swap:
    def __repr__(self):
        p.nodes = []
        gc.collect()
        return "1"
p = Node("p", 0.0, 1.0)
p.nodes = [Node("a", 0.0, 1.0, {"k": Swap()}), Node("b", 0.0, 1.0)]
rec = serialize_node_(p)
assert rec.startswith("n1*[p,0.0,1.0,0$0#[a,0.0,1.0,0$8#{'k': 1}]"), rec
""",
    "pickle while the root is replaced": """
import pickle
class Swap:
    def __repr__(self):
        t.root = Node("other", 5.0, 6.0)
        gc.collect()
        return "1"
t = Tree("t")
t.root = Node("old", 0.0, 1.0, {"k": Swap()})
rec = t.__getstate__()
assert rec.endswith("%n1*[old,0.0,1.0,0$8#{'k': 1}]"), rec
""",
    "tree equality while the root is replaced": """
class Swap:
    def __repr__(self):
        a.root = Node("other", 5.0, 6.0)
        gc.collect()
        return "1"
a, b = Tree("t"), Tree("t")
a.extra = {"k": Swap()}
b.extra = {"k": 1}
a.root = Node("r", 0.0, 1.0)
b.root = Node("r", 0.0, 1.0)
assert a == b
""",
}


@pytest.mark.parametrize("body", WRITER_CASES.values(), ids=WRITER_CASES.keys())
def test_writers_hold_what_they_write(run_py, body):
    check(run_py, body + "\nprint('ok')")


class_evil = """
class Evil(dict):
    def __init__(self, action):
        super().__init__()
        self.action = action
    def __setitem__(self, k, v):
        self.action()
        gc.collect()
        super().__setitem__(k, v)
"""

FINISH_CASES = {
    # the stack emptied: finish must not pop an empty stack
    "stack emptied": ("setattr(t, 'stk', [])", "RuntimeError"),
    # the stack replaced by one whose top is another node
    "stack replaced": ("setattr(t, 'stk', [t.root])", "RuntimeError"),
    # the dict being merged into loses its last other reference
    "node dict replaced": ("setattr(t.stk[-1], 'extra', {})", "ok"),
    # the root and the open node dropped from the tree
    "root replaced": ("setattr(t, 'root', Node('x'))", "ok"),
}


@pytest.mark.parametrize(
    "action, outcome", FINISH_CASES.values(), ids=FINISH_CASES.keys()
)
def test_finish_survives_code_run_by_the_merge(run_py, action, outcome):
    out = check(
        run_py,
        class_evil
        + f"""
t = Tree()
t.discover("a", 0.0, Evil(lambda: {action}))
try:
    t.finish("a", 1.0, {{"x": 1, "y": 2}})
    print("ok", len(t.stk))
except RuntimeError as e:
    print("RuntimeError", e)
""",
    )
    assert out.split()[0] == outcome, out
    if outcome == "ok":
        assert out.split()[1] == "1"  # "a" closed, the stack back to its bottom


def test_old_children_released_after_the_list_is_whole(run_py):
    # A __del__ run by the release of replaced children reads and even
    # replaces the list again.
    out = check(
        run_py,
        """
seen = []
class D:
    def __del__(self):
        seen.append([c.name for c in p.nodes])
        p.nodes = [Node("z")]
p = Node("p")
p.nodes = [Node("c", 0.0, 1.0, {"d": D()})]
p.nodes = [Node("x"), Node("y")]
print(seen, [c.name for c in p.nodes])
""",
    )
    assert out.strip() == "[['x', 'y']] ['z']"


def test_dropped_zero_span_nodes_released_after_the_list_is_whole(run_py):
    # In mode 0 finish drops the zero-span node, and with it every sibling
    # carrying the drop mark as its name; their release runs __del__.
    out = check(
        run_py,
        """
seen = []
class D:
    def __del__(self):
        seen.append([c.name for c in t.root.nodes])
t = Tree()
t.add_node(Node("\\t", 0.0, 1.0, {"d": D()}))
t.add_node(Node("keep", 0.0, 1.0))
t.discover("z", 2.0, {})
t.finish("z", 2.0, {})
print(seen, [c.name for c in t.root.nodes])
""",
    )
    assert out.strip() == "[['keep']] ['keep']"


UNCONSTRUCTED_CALLS = [
    "n.name",
    "n.extra",
    "n.nodes",
    "n.span",
    "repr(n)",
    "str(n)",
    "n.start",
    "n.append(Node())",
    "n.add_child(Node())",
    "n.__getstate__()",
    "serialize_node_(n)",
    "Node().append(n)",
    "Tree().add_node(n)",
    "t.discover('a', 1.0, {})",
    "t.finish('a', 1.0, {})",
    "t.add_node(Node())",
    "t.root",
    "t.stk",
    "t.count",
    "repr(t)",
    "t == Tree()",
    "Tree() == t",
    "t.to_dot_string()",
    "t.is_valid()",
    "serialize_tree_(t)",
    "t.__getstate__()",
    "t.deserialize('')",
    "s.load_tpl('x')",
    "s.dio_bytes_r",
    "s.__getstate__()",
    "s.get_nio_bytes_w()",
]


def test_objects_made_without_init_refuse_every_call(run_py):
    out = check(
        run_py,
        f"""
from _orvel import ForestStats
n = Node.__new__(Node)
t = Tree.__new__(Tree)
s = ForestStats.__new__(ForestStats)
for call in {UNCONSTRUCTED_CALLS!r}:
    try:
        eval(call)
    except (TypeError, RuntimeError) as e:
        print(call, "|", type(e).__name__, "|", e)
    else:
        print(call, "| no error")
""",
    )
    lines = out.strip().splitlines()
    assert len(lines) == len(UNCONSTRUCTED_CALLS)
    for line in lines:
        assert "no error" not in line, line


def test_count_saturates():
    from _orvel import Node, Tree

    t = Tree()
    t.count = 2**31 - 2
    t.discover("a", 0.0, {})
    t.discover("b", 0.0, {})
    assert t.add_node(Node("c", 0.0, 1.0))
    assert t.count == 2**31 - 1
    t.finish("b", 1.0, {})
    t.finish("a", 1.0, {})
    a = t.root.nodes[0]
    assert [c.name for c in a.nodes] == ["b"] and [
        c.name for c in a.nodes[0].nodes
    ] == ["c"]
