"""One-line text forms of nodes and trees."""

import pytest
from _orvel import Node, Tree


def node(name="load", start=1.5, end=4.25, extra=None, children=0):
    n = Node(name, start, end, extra if extra is not None else {})
    for _ in range(children):
        n.append(Node("c"))
    return n


@pytest.mark.parametrize(
    "n, text",
    [
        (node(extra={"a": 1, "b": 2}, children=3), "[🟢 n=load,s=1.50,e=4.25,x=2,c=3]"),
        (node(extra={"a": 1, "b": 2}), "[🍁 n=load,s=1.50,e=4.25,x=2,c=0]"),
        (node(start=3.0, end=3.0, extra={"a": 1}, children=2), "[🔵 n=load]"),
        (node(start=0.0, end=-0.0), "[🔵 n=load]"),
        (node(name="neg", start=5.0, end=2.0), "[🍁 n=neg,s=5.00,e=2.00,x=0,c=0]"),
        (node(start=2.675, end=0.005), "[🍁 n=load,s=2.67,e=0.01,x=0,c=0]"),
        (
            node(start=1e20, end=0.0),
            "[🍁 n=load,s=100000000000000000000.00,e=0.00,x=0,c=0]",
        ),
        (node(name="%s%d%n"), "[🍁 n=%s%d%n,s=1.50,e=4.25,x=0,c=0]"),
        (node(name="ab\x00cd"), "[🍁 n=ab,s=1.50,e=4.25,x=0,c=0]"),
        (node(name="x" * 5000, start=1.0, end=1.0), "[🔵 n=" + "x" * 5000 + "]"),
    ],
    ids=[
        "inner",
        "leaf",
        "zero",
        "neg-zero",
        "negative",
        "rounding",
        "big",
        "percent",
        "nul",
        "long",
    ],
)
def test_node_text(n, text):
    assert str(n) == text
    assert repr(n) == text


def test_virtual_root_texts():
    t = Tree()
    assert str(t.root) == "[🍁 n=None,s=inf,e=inf,x=0,c=0]"
    t.add_node(Node("a", 0, 1))
    t.add_node(Node("b", 0, 1))
    assert str(t.root) == "[🟢 n=None,s=inf,e=inf,x=0,c=2]"


def test_tree_text():
    t = Tree()
    assert str(t) == repr(t) == "(🌳 id=,c=0,x=0,d=1,m=0,o=1)"
    t = Tree("job", {"k": 1})
    t.discover("load", 1.0, {})
    t.discover("parse", 1.2, {})
    t.finish("parse", 1.7, {"rows": 3})
    t.finish("load", 2.0, {})
    t.mode = 2
    t.non_mono()
    assert str(t) == "(🌳 id=job,c=2,x=1,d=3,m=2,o=0)"


def test_undecodable_name():
    n = Node()
    n.name = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        str(n)
