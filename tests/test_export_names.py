"""Names as the readers of each format see them: collapsed frames that no
flame-graph tool can misread."""

from __future__ import annotations

import io
import re
import sys

import pytest
from _export_trees import build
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


names = st.text(st.sampled_from(list("ab19. ;\t\n\r\u00a0\u2028\u3000é")), max_size=8)


@given(st.lists(st.tuples(names, names), min_size=1, max_size=6))
def test_any_names_read_back_as_one_frame_per_level(pairs):
    layout = [
        (a, 4 * i, 4 * i + 3, [(b, 4 * i + 1, 4 * i + 2, [])])
        for i, (a, b) in enumerate(pairs)
    ]
    lines = read_folded(both_writers([build(layout)]))
    assert {len(frames) for frames, _ in lines} <= {1, 2}
    assert sum(count for _, count in lines) == 3000 * len(pairs)

