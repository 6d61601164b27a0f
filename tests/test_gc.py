"""Reference cycles through extra dicts are collected; a node or tree still
owned elsewhere keeps its dict. Every object gets its own dict here: the
default one is shared by every call that omits it."""

import gc
import os
import weakref

import pytest
from _orvel import Node, Tree


def cycle_through_tree():
    t = Tree("t", {})
    t.extra["self"] = t
    return t


def cycle_through_node():
    n = Node("n", 0.0, 0.0, {})
    n.extra["self"] = n
    return n


def tracer_dict_holding_its_tree():
    t = Tree("t", {})
    t.extra["tracer"] = {"tree": t, "stack": [t.root]}
    t.discover("a", 0.0, {})
    return t


@pytest.mark.parametrize(
    "make", [cycle_through_tree, cycle_through_node, tracer_dict_holding_its_tree]
)
def test_cycles_through_extras_are_collected(make):
    gc.collect()
    refs = [weakref.ref(make()) for _ in range(200)]
    gc.collect()
    assert all(r() is None for r in refs)


def test_shared_objects_keep_their_dicts():
    parent = Node("p", 0.0, 0.0, {})
    n = Node("n", 0.0, 0.0, {})
    n.extra["self"] = n
    parent.append(n)  # a second owner of the node
    t = Tree("t", {})
    t.extra["self"] = t
    keep = [t]  # noqa: F841  (held: the tree stays reachable)
    del n
    gc.collect()
    assert parent.nodes[0].extra["self"] is parent.nodes[0]
    assert t.extra["self"] is t


@pytest.mark.skipif(
    bool(os.environ.get("ORVEL_UNDER_SANITIZER")),
    reason="RSS under a sanitizer's allocator says nothing about leaks",
)
def test_memory_is_flat_over_many_cycles(run_py):
    r = run_py(
        """
        import gc, resource
        from _orvel import Tree
        def rss():
            return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        def rounds(n):
            for _ in range(n):
                t = Tree("t", {})
                t.extra["self"] = t
                t.extra["payload"] = "x" * 10000
                t.discover("a", 0.0, {"n": 1})
            gc.collect()
        rounds(20000)
        before = rss()
        rounds(100000)
        print(rss() - before)
        """
    )
    assert r.returncode == 0, r.stderr
    assert int(r.stdout) < 20000  # KiB; a leak would be about 1 GB


def cycle_through_a_node_in_a_tree():
    t = Tree("t", {})
    d = {}
    t.discover("a", 0.0, {})
    t.discover("b", 1.0, d)  # a grandchild of the root
    t.finish("b", 2.0, {})
    t.finish("a", 3.0, {})
    d["tree"] = t
    return t


def cycle_through_a_child_node():
    parent = Node("p", 0.0, 0.0, {})
    child = Node("c", 0.0, 0.0, {})
    child.extra["parent"] = parent
    parent.append(child)
    return parent


def cycle_at_the_bottom_of_a_deep_tree():
    t = Tree("t", {})
    for _ in range(100_000):
        t.discover("x", 0.0, {})
    d = {}
    t.discover("leaf", 0.0, d)
    t.finish("leaf", 1.0, {})
    for _ in range(100_000):
        t.finish("x", 1.0, {})
    d["tree"] = t
    return t


@pytest.mark.parametrize(
    "make", [cycle_through_a_node_in_a_tree, cycle_through_a_child_node]
)
def test_cycles_through_owned_nodes_are_collected(make):
    gc.collect()
    refs = [weakref.ref(make()) for _ in range(200)]
    gc.collect()
    assert all(r() is None for r in refs)


def test_cycle_below_a_hundred_thousand_levels_is_collected():
    gc.collect()
    ref = weakref.ref(cycle_at_the_bottom_of_a_deep_tree())
    gc.collect()
    assert ref() is None


def test_a_node_held_elsewhere_keeps_its_dict_when_its_tree_is_collected():
    t = cycle_through_a_node_in_a_tree()
    kept = t.root.nodes[0].nodes[0]  # the node whose dict holds the tree
    kept_extra = kept.extra
    ref = weakref.ref(t)
    del t
    gc.collect()
    assert ref() is not None  # still reachable through the kept node's dict
    assert kept.extra is kept_extra and kept_extra["tree"] is ref()
