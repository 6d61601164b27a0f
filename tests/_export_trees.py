"""Trees for the export tests, built from layouts so that the expected output
comes from the layout, not from the code under test."""

from __future__ import annotations

import _orvel

T0 = 1_700_000_000_000_000.0  # µs since the epoch, as recordings have them


def ns(us: float) -> int:
    """Exact ns of a µs offset from T0 given as a multiple of 1/4 µs (what a double holds exactly at epoch magnitudes)."""
    return int(T0) * 1000 + round(us * 1000)


def build(
    layout: list,
    thread_id=101,
    thread_name="MainThread",
    pid=4242,
    tid="t0",
    open_path=(),
    epoch_ns=None,
):
    """A tree with the nodes of `layout`: (name, start, end, children[, extra]),
    offsets in µs from T0. `open_path` names a chain of top-level-first nodes
    left open (discovered, never finished). With `epoch_ns`, the tree is a
    recording that started then: its times are the offsets themselves."""
    extra = {"thread_id": thread_id, "thread_name": thread_name, "pid": pid}
    if epoch_ns is not None:
        extra["epoch_ns"] = epoch_ns
    tree = _orvel.Tree(tid, extra)
    t0 = T0 if epoch_ns is None else 0.0
    tree.mode = 2  # keep zero-length nodes
    work = [("open", n) for n in reversed(layout)]
    while work:
        kind, node = work.pop()
        name, start, end, children = node[:4]
        extra = node[4] if len(node) > 4 else {}
        if kind == "open":
            tree.discover(name, t0 + start, dict(extra))
            if name not in open_path:
                work.append(("close", node))
            work.extend(("open", c) for c in reversed(children))
        else:
            tree.finish(name, t0 + end, {})
    return tree


def expected(layout: list, now=None, open_path=()) -> list[tuple]:
    """(depth, name, start_ns, end_ns) in tree order."""
    out = []
    work = [(0, n) for n in reversed(layout)]
    while work:
        depth, (name, start, end, children, *_) = work.pop()
        if name in open_path:
            end = now
        out.append((depth, name, ns(start), ns(end)))
        work.extend((depth + 1, c) for c in reversed(children))
    return out


class FakeRecorder:
    """Anything with .trees() is a source."""

    def __init__(self, trees):
        self._trees = trees

    def trees(self):
        return list(self._trees)


NESTED = [
    (
        "main",
        0.0,
        100.0,
        [
            (
                "load",
                0.0,
                40.5,
                [("read", 0.0, 10.25, []), ("parse", 10.25, 40.5, [], {"n": 3})],
            ),
            ("tick", 40.5, 40.5, []),  # zero length, between siblings
            (
                "work",
                50.0,
                100.0,
                [("inner", 100.0, 100.0, [])],
            ),  # zero length at the parent's end
        ],
    ),
    ("after", 100.0, 100.25, []),
]
EQUAL = [("p", 5.0, 5.0, [("c", 5.0, 5.0, [("g", 5.0, 5.0, [])]), ("d", 5.0, 5.0, [])])]
SHAPES = {
    "nested": NESTED,
    "equal-timestamps": EQUAL,
    "single": [("only", 1.0, 2.0, [])],
}
