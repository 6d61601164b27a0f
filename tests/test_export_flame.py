"""Flame pictures that stay readable: the merged flame graph, boxes too narrow
to see folded into their parents, the differential graph of a Diff and its
two-column folded stacks."""

from __future__ import annotations

import subprocess
import sys
import tracemalloc
import xml.etree.ElementTree as ET

import _orvel
import pytest
from _invariants import check_nodes

import orvel
from orvel import _native, export
from orvel.recording import save

NS = {"s": "http://www.w3.org/2000/svg"}
PAD = 10  # the charts' margin each side


def tree_of(shape, tid="t", thread_name=None, check=True):
    """shape: [(name, start, end, [children...][, extra]), ...] at the top
    level, in µs."""
    t = _orvel.Tree(tid, {"thread_name": thread_name or tid})
    todo = [(t.root, shape)]
    while todo:
        parent, items = todo.pop()
        for item in items:
            name, a, b, kids = item[:4]
            n = _orvel.Node(name, a, b, dict(item[4]) if len(item) > 4 else {})
            parent.append(n)
            todo.append((n, kids))
    if check:
        check_nodes(t.root)
    return t


def boxes(svg_bytes):
    """(name, x, y, width, fill, tooltip) per box, in document order."""
    svg = ET.fromstring(svg_bytes)
    out = []
    for g in svg.findall("s:g[@class='b']", NS):
        r = g.find("s:rect", NS)
        label = g.find("s:text", NS)
        name = g.get("data-n") or label.text
        out.append(
            (
                name,
                float(r.get("x")),
                float(r.get("y")),
                float(r.get("width")),
                r.get("fill"),
                g.find("s:title", NS).text,
            )
        )
    assert int(svg.get("data-boxes")) == len(out)
    return out


def paths_of(found):
    """Each box's call path, found from the picture alone: a box's parent is
    the box one row up whose range holds it."""
    rows = sorted({b[2] for b in found})
    out = {}
    for b in found:
        depth = rows.index(b[2])
        path = (b[0],)
        if depth > 0:
            parents = [
                p
                for p in found
                if p[2] == rows[depth - 1]
                and p[1] - 1e-6 <= b[1]
                and b[1] + b[3] <= p[1] + p[3] + 0.02
            ]
            assert len(parents) == 1, b
            path = paths_of_one(parents[0], found, rows) + path
        assert path not in out, f"{path} drawn twice"
        out[path] = b
    return out


def paths_of_one(box, found, rows):
    path = []
    while True:
        depth = rows.index(box[2])
        path.append(box[0])
        if depth == 0:
            return tuple(reversed(path))
        box = next(
            p
            for p in found
            if p[2] == rows[depth - 1]
            and p[1] - 1e-6 <= box[1]
            and box[1] + box[3] <= p[1] + p[3] + 0.02
        )


# Two threads share top-level paths; `b` runs under both `a` and `c`, and
# recursion makes a path of its own; children are listed out of name order.
MAIN = tree_of(
    [
        (
            "main",
            0,
            100,
            [
                ("c", 0, 30, [("b", 0, 10, [])]),
                ("a", 30, 70, [("b", 30, 50, [("b", 35, 45, [])])]),
                ("a", 70, 80, []),
            ],
        )
    ],
    "t1",
)
WORKER = tree_of([("main", 0, 60, [("a", 10, 50, [])]), ("idle", 60, 100, [])], "t2")


def test_merged_widths_are_totals_by_path():
    width = 1000
    svg = export.flame_svg([MAIN, WORKER], merged=True, width=width)
    drawn = paths_of(boxes(svg))
    rows = {r.path: r for r in orvel.query([MAIN, WORKER]).summary("path")}
    grand = sum(r.total for p, r in rows.items() if len(p) == 1)
    assert grand == 200
    assert set(drawn) == {("all",)} | {("all", *p) for p in rows}
    full = width - 2 * PAD
    assert drawn[("all",)][3] == pytest.approx(full)
    for path, row in rows.items():
        assert drawn[("all", *path)][3] == pytest.approx(
            row.total / grand * full, abs=0.01
        ), path
    # Children in name order from the parent's left edge, as flame graphs are.
    main = drawn[("all", "main")]
    a, c = drawn[("all", "main", "a")], drawn[("all", "main", "c")]
    assert a[1] == pytest.approx(main[1]) and c[1] == pytest.approx(a[1] + a[3])
    idle = drawn[("all", "idle")]
    assert idle[1] == pytest.approx(PAD) and main[1] == pytest.approx(PAD + idle[3])
    tip = drawn[("all", "main", "a")][5]
    assert tip.startswith("a (90.000 µs, 45.00 %, 3 calls)"), tip


def test_merged_children_of_concurrent_lanes_stay_inside_their_parent():
    # Two lanes that ran side by side add up to more than their parent.
    lane = {"orvel.lane": True}
    t = tree_of([("gather", 0, 10, [("x", 0, 10, [], lane), ("y", 0, 10, [], lane)])])
    drawn = paths_of(boxes(export.flame_svg(t, merged=True, width=220)))
    g = drawn[("all", "gather")]
    x, y = drawn[("all", "gather", "x")], drawn[("all", "gather", "y")]
    assert x[3] == pytest.approx(g[3] / 2) and y[1] + y[3] == pytest.approx(g[1] + g[3])


def flat_tree(same, distinct, wide=()):
    """A root holding `same` calls named `f` and `distinct` calls named `g0`,
    `g1`, ..., 1 µs each, then the `wide` calls of 10 ms each."""
    t = _orvel.Tree("flat", {"thread_name": "flat"})
    t.mode = 2
    t.discover("root", 0.0, {})
    names = ["f"] * same + [f"g{i}" for i in range(distinct)]
    for i, name in enumerate(names):
        t.discover(name, float(i), {})
        t.finish(name, float(i + 1), {})
    at = float(len(names))
    for name in wide:
        t.discover(name, at, {})
        t.finish(name, at + 10_000, {})
        at += 10_000
    t.finish("root", at, {})
    return t


@pytest.fixture(scope="module")
def huge_flat():
    return flat_tree(150_000, 50_000, wide=("wide1", "wide2"))


@pytest.mark.parametrize("merged", [False, True], ids=["time-ordered", "merged"])
@pytest.mark.parametrize("min_width", [1.0, 0.1])
def test_folding_bounds_the_boxes_of_a_huge_flat_recording(
    huge_flat, merged, min_width
):
    width = 1200
    svg = export.flame_svg(huge_flat, merged=merged, width=width, min_width=min_width)
    found = boxes(svg)
    names = {b[0] for b in found}
    assert {"root", "wide1", "wide2"} <= names
    assert all(b[3] >= min_width for b in found)
    # At most one box per min_width of each row, not one per call.
    rows = len({b[2] for b in found})
    assert len(found) <= rows * (width - 2 * PAD) / min_width
    if merged:
        # 150 000 calls of one path: one box holding all of them.
        assert [b for b in found if b[0] == "f"][0][5].startswith("f (150.000 ms")
    else:
        # Each 1 µs call is 0.005 px wide: none is drawn.
        assert "f" not in names
    assert not any(n.startswith("g") for n in names)  # each 1 µs path
    assert len(svg) < 200_000


def test_time_ordered_chart_makes_nothing_for_what_it_folds(huge_flat):
    # 200 000 folded calls as (depth, name, start, end, extra, open) tuples
    # would take tens of MB of Python objects; only the drawn ones are made.
    export.flame_svg(huge_flat)  # the first call's imports and caches
    tracemalloc.start()
    try:
        export.flame_svg(huge_flat)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 2_000_000, peak


def test_flatten_leaves_out_short_nodes_natively_and_keeps_long_lanes():
    # A long task started by a short call (and outliving it, which only a
    # lane may): the call is folded, the lane still gets its band.
    lane = {"orvel.lane": True}
    task = ("task", 0, 900, [("step", 0, 800, [])], lane)
    t = tree_of([("main", 0, 1000, [("spawn", 0, 1, [task])])], check=False)
    got = [
        (d, n, s, e) for d, n, s, e, *_ in _native._flatten(t, 0.0, 0, None, None, 2000)
    ]
    assert got == [
        (0, "main", 0, 1_000_000),
        (2, "task", 0, 900_000),
        (3, "step", 0, 800_000),
    ]
    assert _native._flat_extent(t, 0.0) == (0, 1_000_000, 4)
    assert _native._flat_extent(_orvel.Tree(), 0.0) is None
    names = [b[0] for b in boxes(export.flame_svg(t, width=520))]
    assert names == ["main", "task", "step"]
    svg = ET.fromstring(export.flame_svg(t, width=520))
    assert [x.text for x in svg.findall("s:text[@class='track']", NS)] == ["t", "task"]


BASE = tree_of(
    [
        (
            "req",
            0,
            100,
            [
                ("db", 0, 40, []),
                ("render", 40, 60, []),
                ("log", 60, 70, []),
                ("old", 70, 80, []),
            ],
        )
    ]
)
HEAD = tree_of(
    [
        (
            "req",
            0,
            120,
            [
                ("db", 0, 10, []),
                ("render", 10, 90, []),
                ("log", 90, 100, []),
                ("new", 100, 110, []),
            ],
        )
    ]
)


def test_differential_colours_and_tooltips():
    d = orvel.diff(BASE, HEAD)
    width = 1220
    drawn = paths_of(boxes(export.flame_svg(d, width=width)))
    assert set(drawn) == {
        ("all",),
        ("all", "req"),
        *(("all", "req", n) for n in ("db", "render", "log", "new")),
    }  # what only base ran has no width in head
    render, db, log, new = (
        drawn[("all", "req", n)] for n in ("render", "db", "log", "new")
    )
    # Widths from head: 80 of head's 120 µs.
    assert render[3] == pytest.approx((width - 2 * PAD) * 80 / 120, abs=0.01)

    def rgb(box):
        return tuple(int(v) for v in box[4][4:-1].split(","))

    assert rgb(render) == (255, 60, 60)  # the largest change: the deepest red
    r, g, b = rgb(db)  # half as large a change, the other way
    assert b == 255 and r == g and 60 < r < 215
    assert rgb(log) == (215, 215, 215)  # unchanged: neutral
    assert rgb(new)[0] == 255 and rgb(new)[1] < 215  # new in head: slower
    tip = render[5].split("\n")
    assert tip == [
        "render",
        "base: 1 call, total 20.000 µs, self 20.000 µs",
        "head: 1 call, total 80.000 µs, self 80.000 µs",
        "self +60.000 µs (+300.0 %), calls +0",
    ]
    assert db[5].endswith("self -30.000 µs (-75.0 %), calls +0")
    assert new[5].endswith("self +10.000 µs (new), calls +1")


def test_differential_of_identical_recordings_is_all_neutral():
    found = boxes(export.flame_svg(orvel.diff(BASE, BASE)))
    assert {b[4] for b in found if b[0] != "all"} == {"rgb(215,215,215)"}


def test_two_column_collapsed_of_a_diff():
    more = tree_of([("req", 200, 210, [("db", 200, 205, [])]), ("a;b", 300, 301, [])])
    d = orvel.diff(BASE, [HEAD, more])
    assert export.collapsed(d).decode() == (
        "a:b 0 1\n"
        "req 1 2\n"
        "req;db 1 2\n"
        "req;log 1 1\n"
        "req;new 0 1\n"
        "req;old 1 0\n"
        "req;render 1 1\n"
    )
    with pytest.raises(ValueError, match="by_thread"):
        export.collapsed(d, by_thread=True)


def test_width_too_small_for_the_margins():
    with pytest.raises(ValueError, match="width must be at least 21"):
        export.flame_svg(BASE, width=20)


def test_cli_convert_merged(tmp_path):
    rec = tmp_path / "rec.orvel"
    save([MAIN, WORKER], rec)
    out = tmp_path / "flame.svg"
    cmd = [sys.executable, "-m", "orvel", "convert", str(rec), "-o"]
    done = subprocess.run(
        [*cmd, str(out), "--merged", "-q"], capture_output=True, text=True
    )
    assert done.returncode == 0, done.stderr
    assert set(paths_of(boxes(out.read_bytes()))) == set(
        paths_of(boxes(export.flame_svg([MAIN, WORKER], merged=True)))
    )
    bad = subprocess.run(
        [*cmd, str(tmp_path / "x.json"), "--format", "chrome", "--merged"],
        capture_output=True,
        text=True,
    )
    assert bad.returncode == 1
    assert "--merged draws the svg format's flame graph, not chrome" in bad.stderr


def test_merged_chain_deeper_than_the_recursion_limit():
    depth = 3 * sys.getrecursionlimit()
    t = _orvel.Tree("deep", {"thread_name": "deep"})
    for i in range(depth):
        t.discover("f", float(i), {})
    for i in range(depth):  # the innermost first
        t.finish("f", float(depth + 1 + i), {})
    svg = export.flame_svg(t, merged=True, width=220, row_height=2, min_width=0)
    found = boxes(svg)
    assert len(found) == depth + 1 and len({b[2] for b in found}) == depth + 1
    # Each level 2 µs shorter than the one above: widths narrow in step.
    widths = [b[3] for b in sorted(found, key=lambda b: b[2])]
    assert widths[1] == pytest.approx(200)
    assert widths[-1] == pytest.approx(200 / depth, abs=0.01)  # drawn to 0.01 px


def test_without_script_for_html_pages():
    for kw in ({}, {"merged": True}):
        svg = export.flame_svg(MAIN, script=False, **kw)
        assert b"<script" not in svg and b"orvel-search" not in svg
        assert boxes(svg) == boxes(export.flame_svg(MAIN, **kw))
