"""Pickle (protocols 0 to 5), copy and deepcopy of nodes, trees and stats:
nothing lost, whatever the dicts hold and however far the tree is built."""

import collections
import copy
import datetime
import decimal
import enum
import math
import pickle

import pytest
from _orvel import ForestStats, Node, Tree, serialize_node_, serialize_tree_

PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)


class Color(enum.Enum):
    RED = 1


def through_pickle(protocol):
    return lambda x: pickle.loads(pickle.dumps(x, protocol))


COPIERS = {f"pickle{p}": through_pickle(p) for p in PROTOCOLS}
COPIERS.update(copy=copy.copy, deepcopy=copy.deepcopy)

# Dicts whose text does not read back as themselves, next to ones that do.
EXTRAS = {
    "plain": {"a": 1, "b": [1.5, "x", None], "c": {"d": (1, b"z")}},
    "ordered": collections.OrderedDict(b=1, a=2),
    "defaultdict": collections.defaultdict(list, k=[1]),
    "counter": collections.Counter("abca"),
    "nan": {"x": math.nan, "y": 1},
    "inf": {"x": -math.inf},
    "datetime": {"t": datetime.datetime(2024, 5, 6, 7, 8, 9)},
    "decimal": {"d": decimal.Decimal("1.10")},
    "enum": {"e": Color.RED},
    "empty set": {"s": set()},
    "self": None,  # filled below: a dict holding itself
}
EXTRAS["self"] = {"k": 1}
EXTRAS["self"]["me"] = EXTRAS["self"]


def same_dict(a, b):
    assert type(a) is type(b)
    assert repr(a) == repr(b)  # covers NaN, order and nested types
    if isinstance(a, collections.defaultdict):
        assert a.default_factory is b.default_factory


def make_node(extra):
    root = Node("root", 0.0, 10.0, {"top": 1})
    mid = Node("mid", 1.0, 9.0, extra)
    mid.nid = 7
    mid.append(Node("leaf", 2.0, 3.0, {"plain": True}))
    root.append(mid)
    root.append(Node("tail", 9.0, 10.0, extra))
    return root


def node_shape(n):
    return [(x.name, x.start, x.end, x.nid, len(x.nodes)) for x in walk(n)]


def walk(n):
    todo, out = [n], []
    while todo:
        x = todo.pop()
        out.append(x)
        todo.extend(reversed(x.nodes))
    return out


@pytest.mark.parametrize("how", COPIERS.values(), ids=COPIERS.keys())
@pytest.mark.parametrize("extra", EXTRAS.values(), ids=EXTRAS.keys())
def test_node_copies_keep_every_dict(how, extra):
    n = make_node(extra)
    m = how(n)
    assert m is not n and node_shape(m) == node_shape(n)
    for a, b in zip(walk(n), walk(m), strict=True):
        same_dict(a.extra, b.extra)
    assert serialize_node_(m) == serialize_node_(n)


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_plain_pickles_are_the_classic_record(protocol):
    n = make_node({"a": 1})
    m = pickle.loads(pickle.dumps(n, protocol))
    assert m.__getstate__() == n.__getstate__() == serialize_node_(n)
    # nothing but the record text and the class travels
    assert b"_restore" not in pickle.dumps(n, protocol)


@pytest.mark.parametrize("how", COPIERS.values(), ids=COPIERS.keys())
@pytest.mark.parametrize(
    "extra",
    [EXTRAS["plain"], EXTRAS["nan"], EXTRAS["ordered"]],
    ids=["plain", "nan", "ordered"],
)
def test_tree_copies_keep_open_nodes_and_dicts(how, extra):
    t = Tree("t", extra)
    t.discover("a", 0.0, {})
    t.discover("b", 1.0, extra)
    t.add_node(Node("done", 1.0, 2.0, {"x": math.inf}))
    u = how(t)
    assert [x.name for x in u.stk] == ["None", "a", "b"]
    assert u.stk[0] is u.root and u.stk[1] is u.root.nodes[0]
    same_dict(u.extra, t.extra)
    same_dict(u.stk[2].extra, extra)
    # recording goes on in the copy and closes cleanly
    u.discover("c", 3.0, {})
    u.finish("c", 4.0, {})
    u.finish("b", 5.0, {"late": 1})
    u.finish("a", 6.0, {})
    assert [x.name for x in u.stk] == ["None"]
    b = u.root.nodes[0].nodes[0]
    assert [x.name for x in b.nodes] == ["done", "c"] and b.end == 5.0
    assert b.extra["late"] == 1
    assert len(t.stk) == 3 and t.root.nodes[0].end == 0.0  # original untouched


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_tree_pickle_keeps_the_record_and_a_foreign_stack(protocol):
    t = Tree("t", {"k": 1})
    t.discover("a", 0.0, {})
    t.finish("a", 1.0, {})
    outside = Node("outside", 5.0, 6.0, {"o": math.nan})
    t.stk = [t.root, outside]
    u = pickle.loads(pickle.dumps(t, protocol))
    assert serialize_tree_(u) == serialize_tree_(t)
    assert u.stk[0] is u.root
    assert u.stk[1].name == "outside" and math.isnan(u.stk[1].extra["o"])


# Names the record's delimiters would cut: a '[' or ']' opens or closes a
# node, '$' starts the dict text, ',' splits the fields.
DELIMITED_NAMES = ["GET /items[0]", "fetch[3]", "]", "[", "cost $5", "a,b", "[x,$]"]


@pytest.mark.parametrize("how", COPIERS.values(), ids=COPIERS.keys())
def test_names_with_record_delimiters_come_back(how):
    t = Tree("t", {"k": 1})
    for name in DELIMITED_NAMES:
        t.discover("outer", 1.0, {"n": name})
        t.discover("inner", 1.5, {})
        t.finish("inner", 1.6, {})
        t.finish("outer", 2.0, {})
        t.root.nodes[-1].name = name  # the name setter takes commas too
    t.discover("open[1]", 3.0, {})
    last = t.root.nodes[-1]
    n = Node("n[0]", 0.0, 1.0, {"nan": math.nan})
    n.append(Node("c", 0.1, 0.2))
    n.nodes[0].name = "c,d"
    u, m = how(t), how(n)
    assert [x.name for x in u.root.nodes] == [*DELIMITED_NAMES, "open[1]"]
    assert all(x.nodes[0].name == "inner" for x in u.root.nodes[:-1])
    assert [x.extra for x in u.root.nodes[:-1]] == [x.extra for x in t.root.nodes[:-1]]
    assert u.stk[-1].name == "open[1]" and last.name == "open[1]"
    assert [x.name for x in walk(m)] == ["n[0]", "c,d"] and math.isnan(m.extra["nan"])


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("tid", ["a,b", "x^y", "p,q^r"])
def test_tids_with_header_delimiters_come_back(protocol, tid):
    t = Tree(tid, {"k": 1})
    t.discover("a", 1.0, {})
    t.finish("a", 2.0, {})
    u = pickle.loads(pickle.dumps(t, protocol))
    assert u.tid == tid and [x.name for x in u.root.nodes] == ["a"]


# Protocols 0 and 1 write ints as text: pickle itself refuses these there.
BINARY_COPIERS = {k: v for k, v in COPIERS.items() if k not in ("pickle0", "pickle1")}


@pytest.mark.parametrize("how", BINARY_COPIERS.values(), ids=BINARY_COPIERS.keys())
def test_ints_past_the_digit_limit_pickle(how):
    big = 7**9000  # about 7600 digits: str() refuses it
    t = Tree("t", {"big": -big})
    t.discover("a", 1.0, {"big": big, "small": 1})
    t.finish("a", 2.0, {})
    u = how(t)
    assert u.extra["big"] == -big
    assert u.root.nodes[0].extra == {"big": big, "small": 1}


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_pickles_made_before_names_travelled_still_load(protocol):
    # The restorer's arguments as the reducers wrote them before: no names
    # and no tid after the class and the attributes.
    from orvel import _restore

    t = Tree("t")
    t.discover("a", 1.0, {"x": math.nan})
    record = serialize_tree_(t).replace("{'x': nan}", "")
    record = record.replace("$10#", "$0#")
    old = _restore.tree(record, None, [(1, {"x": math.nan})], [0, 1])
    assert math.isnan(old.stk[1].extra["x"]) and old.stk[1] is old.root.nodes[0]
    n = _restore.node("n1*[a,1.0,2.0,0$0#]", [(0, {"y": math.inf})])
    assert n.extra == {"y": math.inf}


@pytest.mark.parametrize("how", COPIERS.values(), ids=COPIERS.keys())
def test_forest_stats_copies(how):
    s = ForestStats()
    s.dio_bytes_r, s.enabled, s.orvel_tpl = 12, True, "tpl \U0001f600"
    c = how(s)
    assert c.__getstate__() == s.__getstate__()


def test_subclass_dicts_come_back_through_the_record_readers_unchanged(run_py):
    # The explicit readers keep their warning for a text they cannot read.
    r = run_py(
        """
from _orvel import Node, serialize_node_, deserialize_node_
n = Node("a", 0.0, 1.0, {"x": float("nan")})
print(deserialize_node_(serialize_node_(n)).extra)
"""
    )
    lines = r.stdout.decode().splitlines()
    assert lines[0].startswith("warning: {'x': nan}, error: ") and lines[1:] == ["{}"]


# Run in a fresh interpreter: pickling a subclass at protocol 0 or 1 once
# aborted the process.
SUBCLASS_ROUND_TRIP = """
import collections, copy, decimal, math, pickle
from _orvel import Node, Tree, serialize_node_, serialize_tree_

class MyNode(Node):
    pass

class MyTree(Tree):
    pass

how = {how}
n = MyNode("a", 1.0, 2.0, {{"k": math.nan}})
n.nodes = [Node("b", 1.0, 1.5, {{}})]
n.label = ["x", 1]
t = MyTree("t", collections.OrderedDict(z=1))
t.owner = "me"
t.discover("f", 1.0, {{"d": decimal.Decimal("2")}})
t.discover("g", 2.0, {{}})

n2, t2 = how(n), how(t)
assert type(n2) is MyNode and type(t2) is MyTree
assert n2.label == ["x", 1] and t2.owner == "me"
assert serialize_node_(n2) == serialize_node_(n)
assert math.isnan(n2.extra["k"]) and n2.nodes[0].name == "b"
assert type(t2.extra) is collections.OrderedDict
assert serialize_tree_(t2) == serialize_tree_(t)
assert [x.name for x in t2.stk] == [x.name for x in t.stk]
assert t2.stk[-1] is t2.root.nodes[0].nodes[0]
t2.finish("g", 3.0, {{}})
t2.finish("f", 4.0, {{}})
assert t2.root.nodes[0].nodes[0].end == 3.0
# Without attributes too.
assert type(how(MyNode("c", 0.0, 1.0, {{}}))) is MyNode
print("ok")
"""

SUBCLASS_COPIERS = {
    **{
        f"pickle{p}": f"lambda x: pickle.loads(pickle.dumps(x, {p}))" for p in PROTOCOLS
    },
    "copy": "copy.copy",
    "deepcopy": "copy.deepcopy",
}


@pytest.mark.parametrize("how", SUBCLASS_COPIERS.values(), ids=SUBCLASS_COPIERS.keys())
def test_python_subclasses_keep_their_class_and_attributes(run_py, how):
    r = run_py(SUBCLASS_ROUND_TRIP.format(how=how))
    assert r.returncode == 0 and r.stdout == b"ok\n", r.stderr.decode()
