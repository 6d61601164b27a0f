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
