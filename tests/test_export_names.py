"""Names as the readers of each format see them: collapsed frames that no
flame-graph tool can misread, and Graphviz pictures that show any name."""

from __future__ import annotations

import io
import re
import shutil
import sys
import xml.etree.ElementTree as ET

import _orvel
import pytest
from _export_trees import T0, build
from hypothesis import given
from hypothesis import strategies as st

from orvel import export

# -- collapsed stacks ----------------------------------------------------------

# How a reader of folded stacks splits a line, taking the most that any of
# them takes: Unicode whitespace, numbers with a fraction. A line whose stack
# still ends in " <number>" reads as a differential line (before and after).
COUNT = re.compile(r"(.*)\s+?(\d+(?:\.\d*)?)", re.S)


def read_folded(data: bytes) -> list[tuple[list[str], int]]:
    """(frames, count) per line, failing on a line a reader would take for a
    differential one or that a line splitter would cut in two."""
    text = data.decode("utf-8")
    assert text.splitlines() == text.split("\n")[:-1], "a frame breaks a line"
    out = []
    for line in text.splitlines():
        m = COUNT.fullmatch(line)
        assert m, line
        stack, count = m.groups()
        assert not COUNT.fullmatch(stack), f"reads as differential: {line!r}"
        out.append((stack.split(";"), int(count)))
    return out


def both_writers(trees: list, by_thread: bool = False) -> bytes:
    """collapsed() of `trees`, checked to be what CollapsedSink writes."""
    out = io.BytesIO()
    with export.CollapsedSink(out, by_thread=by_thread) as sink:
        for t in trees:
            for node in t.get_root().nodes:
                sink(node, t)
    one_shot = export.collapsed(trees, by_thread=by_thread)
    assert out.getvalue() == one_shot
    return one_shot


@pytest.mark.parametrize(
    "name, frame",
    [
        ("retry 3", "retry·3"),
        ("v 1.5", "v·1.5"),
        ("x 3.", "x·3."),
        ("two  3", "two ·3"),  # only the gap just before the number
        (" 5", "·5"),
        ("é 2", "é·2"),
        ("tab\t42", "tab·42"),
        ("nbsp\u00a09", "nbsp·9"),
        ("ideographic\u30007", "ideographic·7"),
        ("line\n7", "line·7"),  # a line break is a space first
        ("a;b 2", "a:b·2"),
        ("x\u2028y", "x y"),
        ("v\x0bf\x0cs\x1cg\x1dr\x1eu\x85", "v f s g r u "),
        ("cr\r\nlf", "cr  lf"),
        # Left as they are: no gap before the digits, or no digit after it.
        ("ok3", "ok3"),
        ("a .", "a ."),
        ("3 a", "3 a"),
        ("1 2 x", "1 2 x"),
        ("main.<locals>.<lambda>", "main.<locals>.<lambda>"),
    ],
)
def test_frames_written_so_that_no_reader_misreads_them(name, frame):
    # The name as the last frame (its own line) and above another frame.
    tree = build([(name, 0, 10, [("leaf", 2, 3, [])])], thread_name=name)
    assert read_folded(both_writers([tree])) == [
        ([frame, "leaf"], 1000),
        ([frame], 9000),
    ]
    assert read_folded(both_writers([tree], by_thread=True))[1] == (
        [frame, frame],
        9000,
    )


def test_every_whitespace_before_a_number_is_rewritten_alike():
    # The native writer lists the whitespace itself: pinned to str.isspace.
    spaces = [chr(c) for c in range(sys.maxunicode + 1) if chr(c).isspace()]
    tree = build([(f"w{i}{s}1", i, i + 0.5, []) for i, s in enumerate(spaces)])
    assert read_folded(both_writers([tree])) == [
        ([f"w{i}·1"], 500) for i in range(len(spaces))
    ]


names = st.text(st.sampled_from(list("ab19. ;:·\t\n\r\u00a0\u2028\u3000é")), max_size=8)


@given(st.lists(st.tuples(names, names), min_size=1, max_size=6))
def test_any_names_read_back_as_one_frame_per_level(pairs):
    layout = [
        (a, 4 * i, 4 * i + 3, [(b, 4 * i + 1, 4 * i + 2, [])])
        for i, (a, b) in enumerate(pairs)
    ]
    lines = read_folded(both_writers([build(layout)]))
    assert {len(frames) for frames, _ in lines} <= {1, 2}
    assert sum(count for _, count in lines) == 3000 * len(pairs)


# -- Graphviz pictures ---------------------------------------------------------

SVG = "{http://www.w3.org/2000/svg}"

needs_dot = pytest.mark.skipif(
    shutil.which("dot") is None, reason="Graphviz's dot is not installed"
)


def boxes(svg: bytes) -> list[tuple[str, tuple[str, ...]]]:
    """(node id, its lines of text) of each node Graphviz drew. Graphviz
    writes runs of spaces as no-break spaces; they are read back as spaces."""
    out = []
    for g in ET.fromstring(svg).iter(SVG + "g"):
        if g.get("class") == "node":
            lines = [t.text or "" for t in g.iter(SVG + "text")]
            text = tuple(line.replace("\xa0", " ") for line in lines)
            out.append((g.find(SVG + "title").text, text))
    return out


def arrows(svg: bytes) -> list[tuple[str, str]]:
    return [
        tuple(g.find(SVG + "title").text.split("->"))
        for g in ET.fromstring(svg).iter(SVG + "g")
        if g.get("class") == "edge"
    ]


@needs_dot
def test_dot_svg_shows_any_name_and_its_duration():
    # (name, duration in µs, the lines drawn)
    cases = [
        ('say "hi"', 0.25, ('say "hi"', "250 ns")),
        ("trailing\\", 30.25, ("trailing\\", "30.250 µs")),
        ("main.<locals>.<lambda>", 1500, ("main.<locals>.<lambda>", "1.500 ms")),
        ("{a} | {b}", 2_000_000, ("{a} | {b}", "2.000 s")),
        ("two\nlines", 1, ("two", "lines", "1.000 µs")),
        ("crlf\r\nend", 1, ("crlf", "end", "1.000 µs")),
        ("é ☃ 😀 ∑", 1, ("é ☃ 😀 ∑", "1.000 µs")),
        ("a&amp;b &lt;", 1, ("a&amp;b &lt;", "1.000 µs")),  # not read as entities
        ("\\N \\G \\l", 1, ("\\N \\G \\l", "1.000 µs")),  # not read as escapes
        ("nul\x00here", 1, ("nul\ufffdhere", "1.000 µs")),
        ("a   b", 1, ("a   b", "1.000 µs")),
    ]
    t = 0.0
    layout = []
    for name, dur, _ in cases:
        layout.append((name, t, t + dur, []))
        t += dur
    drawn = [lines for _, lines in boxes(export.dot_svg(build(layout)))]
    assert sorted(drawn) == sorted(lines for *_, lines in cases)


@needs_dot
def test_dot_svg_draws_one_box_per_node_when_names_repeat():
    # fib(5) as a tracer records it: 15 calls of a handful of names, each
    # under a wrapper, so that a graph of names would draw far fewer boxes.
    layout = []
    parents = []  # (position, parent position) in tree order
    work = [(5, None, layout)]
    while work:
        n, parent, siblings = work.pop()
        children: list = []
        siblings.append(("wrapper", 0, 1000, [("fib", 0, 1000, children)]))
        w = len(parents)
        parents += [(w, parent), (w + 1, w)]
        if n > 1:
            work += [(n - 2, w + 1, children), (n - 1, w + 1, children)]
    svg = export.dot_svg(build(layout))
    drawn = boxes(svg)
    assert len(drawn) == len(parents) == 30
    # Nodes are named by their position in tree order, whatever they are
    # called, and each arrow goes from a node's parent to it.
    assert {i: lines[0] for i, lines in drawn} == {
        f"n{i}": "fib" if i % 2 else "wrapper" for i, _ in parents
    }
    assert sorted(arrows(svg)) == sorted(
        (f"n{p}", f"n{i}") for i, p in parents if p is not None
    )


@needs_dot
def test_dot_svg_marks_open_nodes_and_stacks_trees():
    tree = build([("main", 0, 10, [("load", 1, 5, [])])], open_path=("main",))
    drawn = boxes(export.dot_svg(tree, now_us=T0 + 20))
    assert sorted(lines for _, lines in drawn) == [
        ("load", "4.000 µs"),
        ("main", "20.000 µs, unfinished"),
    ]
    both = export.dot_svg([tree, build([("other", 0, 1, [])])], now_us=T0 + 20)
    assert len(ET.fromstring(both).findall(SVG + "svg")) == 2
    assert len(boxes(both)) == 3


def test_dot_svg_refuses_record_shapes_and_builds_deep_trees(tmp_path):
    with pytest.raises(ValueError, match="fields"):
        export.dot_svg(build([("a", 0, 1, [])]), node_shape="Mrecord")
    # A stand-in for dot that keeps the text it is given: a tree far deeper
    # than Python's recursion limit goes out whole, one edge per level.
    fake = tmp_path / "fake-dot"
    kept = tmp_path / "kept.dot"
    fake.write_text(
        f"#!/bin/sh\ncat > {kept}\necho '<svg xmlns=\"http://www.w3.org/2000/svg\"/>'\n"
    )
    fake.chmod(0o755)
    depth = 100_000
    tree = _orvel.Tree("deep", {})
    for i in range(depth):
        tree.discover("f", T0 + i, {})
    for i in range(depth):
        tree.finish("f", T0 + 2 * depth - i, {})
    export.dot_svg(tree, dot=str(fake))
    text = kept.read_text()
    assert text.count(" -> ") == depth - 1
    assert f"\tn{depth - 2} -> n{depth - 1};" in text
