"""One close rule for every way a node closes: `finish`, spans, traced
functions, the tracer and the sinks all leave trees with the same invariants."""

import io
import sys
import time

import _orvel
import pytest
from _invariants import check_nodes, check_tree
from test_export import chrome_slices

import orvel
from orvel import export


def nested_spans(rec, depth, rounds=3):
    for _ in range(rounds):
        opened = [rec.span(f"s{i}") for i in range(depth)]
        for s in opened:
            s.__enter__()
        for s in reversed(opened):
            s.__exit__(None, None, None)


@pytest.mark.parametrize("mode", [0, 2])
def test_finish_events(mode):
    t = _orvel.Tree("t")
    t.mode = mode
    for i in range(3):
        t.discover("a", float(i * 10), {})
        t.discover("z", i * 10 + 1.0, {})  # zero length, childless
        t.finish("z", i * 10 + 1.0, {})
        t.discover("b", i * 10 + 2.0, {})
        t.finish("b", i * 10 + 3.0, {"k": i})
        t.finish("a", i * 10 + 4.0, {})
    n = check_tree(t, exact_count=mode == 2)
    assert n == (6 if mode == 0 else 9)
    assert t.depth == 3


@pytest.mark.parametrize("mode", [0, 2])
@pytest.mark.parametrize("depth", [1, 4])
def test_spans_keep_depth_count_and_nesting(mode, depth):
    rec = orvel.Recorder(mode=mode)
    with rec.span("outer"):
        nested_spans(rec, depth)
        time.sleep(0.001)
    tree = rec.tree
    check_tree(tree, exact_count=mode == 2)
    if mode == 2:
        # outer, then the nested chain: the virtual root counts 1.
        assert tree.depth == depth + 2


def test_traced_functions_keep_depth():
    rec = orvel.Recorder(mode=2)

    @rec.trace
    def down(n):
        if n:
            down(n - 1)

    down(5)
    check_tree(rec.tree, exact_count=True)
    assert rec.tree.depth == 7


def test_a_short_span_with_children_is_kept():
    # Every childless span is shorter than this threshold, so only the rule's
    # "no children" condition keeps the outer span.
    rec = orvel.Recorder(zin_threshold=1e12)
    with rec.span("empty"):
        pass
    with rec.span("outer"):
        rec.tree.add_node(_orvel.Node("gc", 0.0, 2e12))
        with rec.span("inner"):
            pass
    (outer,) = rec.tree.root.nodes
    assert outer.name == "outer"
    assert [n.name for n in outer.nodes] == ["gc"]
    assert rec.tree.depth == 2


def test_closing_out_of_order_closes_what_is_above():
    rec = orvel.Recorder(mode=2)
    a, b = rec.span("a"), rec.span("b")
    a.__enter__()
    b.__enter__()
    a.__exit__(None, None, None)
    (na,) = rec.tree.root.nodes
    assert [n.name for n in na.nodes] == ["b"]
    assert na.nodes[0].end <= na.end
    check_tree(rec.tree, exact_count=True)
    b.__exit__(None, None, None)  # already closed: nothing more happens
    check_tree(rec.tree, exact_count=True)


def leaf():
    pass


def down(n):
    if n:
        down(n - 1)
    else:
        leaf()


def slow_then_quick():
    time.sleep(0.02)
    down(4)


def test_tracer_keeps_every_call_in_mode_0():
    # Most of these calls read as zero-length; the tracer must keep them all
    # so that its counts are the program's.
    with orvel.profile() as rec:
        for _ in range(300):
            leaf()
    tree = rec.tree
    check_tree(tree, concise=False, exact_count=True)
    assert sum(1 for n in tree.root.nodes if n.name.endswith(".leaf")) == 300


def test_tracer_nesting_and_depth():
    with orvel.profile() as rec:
        down(6)
    tree = rec.tree
    check_tree(tree, concise=False, exact_count=True)
    assert tree.depth >= 9  # down seven times, then leaf


def test_tracer_minimum_duration_counts_only_what_it_keeps():
    with orvel.profile(min_duration=5000) as rec:
        slow_then_quick()
    tree = rec.tree
    check_tree(tree, concise=False, exact_count=True)
    names = [n.name for n in tree.root.nodes]
    assert any(n.endswith(".slow_then_quick") for n in names)
    # The quick calls below it were never attached, and neither count nor
    # depth saw them.
    (slow,) = [n for n in tree.root.nodes if n.name.endswith(".slow_then_quick")]
    assert slow.nodes == []
    assert tree.depth == 2


class Collect:
    def __init__(self, fail=False):
        self.got = []
        self.fail = fail

    def __call__(self, node, tree):
        self.got.append((node, tree))
        if self.fail:
            raise OSError("disk full")


def check_handed(sink, tree, concise=True):
    assert sink.got, "nothing reached the sink"
    zin = 1e-07 if tree.mode == 0 and concise else None
    for node, t in sink.got:
        assert t is tree
        holder = _orvel.create_virtual_node_()
        holder.append(node)
        check_nodes(holder, zin_threshold=zin)
    # Each top-level node went once, and left the tree.
    assert len({id(n) for n, _ in sink.got}) == len(sink.got)
    assert tree.root.nodes == []


@pytest.mark.parametrize("mode", [0, 2])
def test_spans_through_a_python_sink(mode):
    sink = Collect()
    rec = orvel.Recorder(mode=mode, sink=sink)
    for _ in range(3):
        with rec.span("top"):
            nested_spans(rec, 3, rounds=2)
            time.sleep(0.0005)
    with rec.span("zero"):
        pass
    tree = rec.tree
    check_tree(tree, exact_depth=False)
    check_handed(sink, tree)
    assert [n.name for n, _ in sink.got][:3] == ["top"] * 3


def test_tracer_through_a_python_sink():
    sink = Collect()
    rec = orvel.Recorder(sink=sink)
    with orvel.profile(rec):
        for _ in range(3):
            down(3)
    tree = rec.tree
    check_tree(tree, concise=False, exact_depth=False)
    names = [n.name for n, _ in sink.got]
    assert sum(1 for n in names if n.endswith(".down")) == 3
    check_handed(sink, tree, concise=False)


@pytest.mark.parametrize("how", ["span", "tracer"])
def test_a_failing_sink_does_not_grow_the_recording(how, monkeypatch):
    sink = Collect(fail=True)
    rec = orvel.Recorder(sink=sink)
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.exc_value))
    if how == "span":
        for _ in range(3):
            with rec.span("top"):  # the failure is reported, not raised here
                time.sleep(0.0002)
        with pytest.raises(export.SinkError, match="failed to take 3"):
            rec.close()
    else:
        with orvel.profile(rec):
            for _ in range(3):
                down(2)
    assert seen and all(isinstance(e, OSError) for e in seen)
    assert len(sink.got) >= 3
    assert rec.tree.root.nodes == []


def test_native_sink_leaves_nothing_behind():
    out = io.BytesIO()
    sink = export.ChromeTraceSink(out)
    rec = orvel.Recorder(mode=2, sink=sink)
    for _ in range(4):
        with rec.span("top"):
            nested_spans(rec, 2, rounds=1)
    check_tree(rec.tree, exact_depth=False)
    assert rec.tree.root.nodes == []
    assert rec.tree.depth == 4
    sink.close()
    ((slices),) = chrome_slices(out.getvalue()).values()
    assert [(d, n) for d, n, *_ in slices] == [(0, "top"), (1, "s0"), (2, "s1")] * 4
