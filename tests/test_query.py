"""orvel.query: every question checked against a plain Python reference over
generated recordings (nesting, concurrent lanes, zero-length and open nodes,
hand-built trees out of order), plus the refusals and the command line."""

import asyncio
import fnmatch
import math
import subprocess
import sys

import _orvel
import pytest
from _invariants import check_nodes, check_tree
from hypothesis import given, settings
from hypothesis import strategies as st

import orvel
from orvel.query import NameRow, PathRow, Query
from orvel.recording import NotARecordingError, save

# --- generated recordings ----------------------------------------------------

NAMES = ["a", "b", "c"]


def lane_extra(name):
    return {"task": name, "orvel.lane": "task"}


@st.composite
def recordings(draw, loose=None, opened=True):
    """Trees as the recorder leaves them (children in start order, siblings
    of one stack one after another inside their parent, lanes anywhere in
    their parent), or with `loose` as a hand-built tree may be: children
    shuffled and sticking out of their parent. The last top-level chain of a
    tree may still be open (end 0.0, on the tree's stack)."""
    loose = draw(st.booleans()) if loose is None else loose
    trees = []
    for ti in range(draw(st.integers(0, 3))):
        tree = _orvel.Tree(f"t{ti}")
        todo = [(tree.root, 0, 1000, 0)]
        while todo:
            parent, lo, hi, depth = todo.pop()
            if depth >= 4 or lo > hi:
                continue
            kids = []
            cursor = lo
            for _ in range(draw(st.integers(0, 3))):
                if draw(st.integers(0, 4)) == 0:  # a lane, anywhere inside
                    a = draw(st.integers(lo, hi))
                    b = draw(st.integers(a, hi))
                    kid = _orvel.Node(
                        draw(st.sampled_from(NAMES)), a, b, lane_extra("L")
                    )
                else:
                    a = cursor + draw(st.integers(0, 50))
                    b = a + draw(st.sampled_from([0, 0.5, 1, 7, 40, 200]))
                    if b > hi:
                        break
                    cursor = b
                    kid = _orvel.Node(draw(st.sampled_from(NAMES)), a, b)
                if loose and draw(st.integers(0, 3)) == 0:
                    kid.end = kid.end + draw(st.integers(1, 300))
                kids.append(kid)
            kids.sort(key=lambda n: n.start)
            if loose and draw(st.booleans()):
                kids = draw(st.permutations(kids))
            for kid in kids:
                parent.append(kid)
                todo.append((kid, math.ceil(kid.start), math.floor(kid.end), depth + 1))
        if opened and draw(st.booleans()) and tree.root.nodes:
            stack = [tree.root]
            node = tree.root
            while node.nodes and (node is tree.root or draw(st.booleans())):
                node = node.nodes[-1]
                node.end = 0.0
                stack.append(node)
            tree.stk = stack
        trees.append(tree)
    return trees


# --- the plain reference ------------------------------------------------------


def is_lane(n):
    return "orvel.lane" in n.extra


class Ref:
    def __init__(self, trees):
        self.trees = trees
        # The wrappers stay alive, so that their ids stay theirs.
        self.open_nodes = [n for t in trees for n in t.stk[1:]]
        self.open = {id(n) for n in self.open_nodes}
        self.nodes = []  # (node, depth from 1, path, names on the path)
        for t in trees:
            todo = [(n, 1, ()) for n in reversed(t.root.nodes)]
            while todo:
                n, depth, above = todo.pop()
                path = (*above, n.name)
                self.nodes.append((n, depth, path))
                todo.extend((c, depth + 1, path) for c in reversed(n.nodes))
        times = [n.start for n, _, _ in self.nodes]
        times += [n.end for n, _, _ in self.nodes if id(n) not in self.open]
        self.last = max(times, default=0.0)

    def end(self, n):
        return max(self.last if id(n) in self.open else n.end, n.start)

    def span(self, n):
        return self.end(n) - n.start

    def self_time(self, n):
        lo, hi = n.start, self.end(n)
        parts = sorted(
            (max(c.start, lo), min(self.end(c), hi))
            for c in n.nodes
            if min(self.end(c), hi) > max(c.start, lo)
        )
        covered, run = 0.0, None
        for a, b in parts:
            if run is None or a > run[1]:
                covered += 0 if run is None else run[1] - run[0]
                run = [a, b]
            else:
                run[1] = max(run[1], b)
        covered += 0 if run is None else run[1] - run[0]
        return max(0.0, self.span(n) - covered)

    def summary(self, by):
        rows = {}
        for n, _, path in self.nodes:
            key = n.name if by == "name" else path
            r = rows.setdefault(
                key, {"spans": [], "total": 0.0, "self": 0.0, "open": 0}
            )
            r["spans"].append(self.span(n))
            r["self"] += self.self_time(n)
            r["open"] += id(n) in self.open
            if by == "path" or n.name not in path[:-1]:
                r["total"] += self.span(n)
        return rows

    def at(self, t):
        out = {}
        for ti, tree in enumerate(self.trees):
            tracks = [(None, tree.root.nodes, [])]
            while tracks:
                lane, kids, stack = tracks.pop()
                while True:
                    inside = None
                    for k in kids:
                        if k.start <= t < self.end(k):
                            if is_lane(k):
                                tracks.append((id(k), k.nodes, [k]))
                            else:
                                inside = k
                    if inside is None:
                        break
                    stack.append(inside)
                    kids = inside.nodes
                out[(ti, lane)] = [id(n) for n in stack]
        return out

    def in_start_order(self, nodes):
        return [id(n) for n in sorted(nodes, key=lambda n: n.start)]

    def critical_path(self, root):
        out = []
        todo = [(root, self.end(root))]
        while todo:
            n, until = todo.pop()
            out.append(id(n))
            kids = []
            for i, c in enumerate(n.nodes):
                a, b = max(c.start, n.start), min(self.end(c), until)
                if a < until and b >= a:
                    kids.append((a, b, i, c))
            chosen, cursor = [], until
            while True:
                fit = [k for k in kids if k[0] < cursor]
                if not fit:
                    break
                a, b, i, c = max(fit, key=lambda k: (k[1], -k[0], -k[2]))
                kids.remove((a, b, i, c))
                chosen.append((c, min(b, cursor)))
                cursor = a
            todo.extend(chosen)
        return out


def quantile(values, q):
    s = sorted(values)
    pos = q * (len(s) - 1)
    lo = int(pos)
    if lo + 1 >= len(s):
        return s[-1]
    return s[lo] + (s[lo + 1] - s[lo]) * (pos - lo)


def ids(nodes):
    return [id(n) for n in nodes]


# --- the questions against the reference -------------------------------------


@settings(max_examples=50)
@given(recordings(loose=False, opened=False))
def test_generated_trees_nest_as_recorded_ones(trees):
    for t in trees:
        check_nodes(t.root)


@settings(max_examples=150)
@given(recordings(), st.sampled_from(["name", "path"]))
def test_summary_matches_reference(trees, by):
    ref = Ref(trees)
    rows = Query(trees).summary(by)
    want = ref.summary(by)
    assert {r.name if by == "name" else r.path for r in rows} == set(want)
    assert [r.self for r in rows] == sorted((r.self for r in rows), reverse=True)
    for r in rows:
        assert isinstance(r, NameRow if by == "name" else PathRow)
        w = want[r.name if by == "name" else r.path]
        spans = w["spans"]
        assert (r.count, r.open) == (len(spans), w["open"])
        assert (r.min, r.max) == (min(spans), max(spans))
        assert r.total == pytest.approx(w["total"], abs=1e-9)
        assert r.self == pytest.approx(w["self"], abs=1e-9)
        assert 0 <= r.self <= sum(spans) + 1e-9
        for got, q in ((r.p50, 0.5), (r.p90, 0.9), (r.p99, 0.99)):
            assert got == pytest.approx(quantile(spans, q))


def boundaries(ref):
    """Times where answers change: every start and end, and just around them."""
    times = {-1.0, ref.last + 1}
    for n, _, _ in ref.nodes:
        for t in (n.start, ref.end(n)):
            times.update((t - 0.25, t, t + 0.25))
    return sorted(times)


@settings(max_examples=200)
@given(recordings(), st.data())
def test_at_matches_reference(trees, data):
    q = Query(trees)
    ref = Ref(trees)
    t = data.draw(st.sampled_from(boundaries(ref)))
    got = {}
    for s in q.at(t):
        key = (trees.index(s.tree), None if s.lane is None else id(s.lane))
        assert key not in got
        got[key] = ids(s.nodes)
        if s.lane is not None:
            assert s.nodes[0] is s.lane
    assert got == ref.at(t)
    # Each tree's own stack comes first, in tree order.
    firsts = [trees.index(s.tree) for s in q.at(t) if s.lane is None]
    assert firsts == list(range(len(trees)))


@settings(max_examples=200)
@given(recordings(), st.data())
def test_overlapping_matches_reference(trees, data):
    ref = Ref(trees)
    times = boundaries(ref)
    a = data.draw(st.sampled_from(times))
    b = data.draw(st.sampled_from([t for t in times if t >= a]))
    want = [n for n, _, _ in ref.nodes if n.start <= b and ref.end(n) >= a]
    assert ids(Query(trees).overlapping(a, b)) == ref.in_start_order(want)


@settings(max_examples=150)
@given(recordings())
def test_critical_path_matches_reference(trees):
    q = Query(trees)
    ref = Ref(trees)
    paths = q.critical_path()
    tops = [n for t in trees for n in t.root.nodes]
    assert [ids(p) for p in paths] == [ref.critical_path(n) for n in tops]
    for n, _, _ in ref.nodes:
        path = q.critical_path(n)
        assert path[0] is n
        assert ids(path) == ref.critical_path(n)


@settings(max_examples=150)
@given(recordings(), st.integers(0, 12), st.sampled_from(["duration", "self"]))
def test_top_matches_reference(trees, n, by):
    ref = Ref(trees)
    key = ref.span if by == "duration" else ref.self_time
    ranked = sorted(range(len(ref.nodes)), key=lambda i: (-key(ref.nodes[i][0]), i))
    want = [id(ref.nodes[i][0]) for i in ranked[:n]]
    assert ids(Query(trees).top(n, by=by)) == want


@settings(max_examples=150)
@given(
    recordings(),
    st.sampled_from([None, "a", "b", "[ab]", "*", "?", "x"]),
    st.sampled_from([None, 0, 0.5, 7, 100]),
    st.sampled_from([None, 0, 1, 2, 5]),
)
def test_select_matches_reference(trees, name, least, depth):
    ref = Ref(trees)
    want = [
        n
        for n, d, _ in ref.nodes
        if (name is None or fnmatch.fnmatchcase(n.name, name))
        and (least is None or ref.span(n) >= least)
        and (depth is None or d <= depth)
    ]
    got = Query(trees).select(name=name, min_duration=least, max_depth=depth)
    assert ids(got) == ref.in_start_order(want)


@settings(max_examples=60)
@given(recordings())
def test_open_nodes_end_at_the_last_time(trees):
    q = Query(trees)
    ref = Ref(trees)
    assert q.last == ref.last
    for n, _, _ in ref.nodes:
        assert q.is_open(n) == (id(n) in ref.open)
        assert q.end(n) == ref.end(n)


# --- recordings made by the recorder ----------------------------------------


def test_a_recorder_with_lanes_and_an_open_span():
    rec = orvel.Recorder()

    async def work(i):
        with rec.span("w"):
            await asyncio.sleep(0.002 * i)

    async def main():
        with rec.span("m"):
            await asyncio.gather(work(1), work(3))

    asyncio.run(main())
    for t in rec.trees():
        check_tree(t, exact_depth=False)
    span = rec.span("open")
    span.__enter__()
    with rec.span("inner"):
        pass
    q = orvel.query(rec)
    (m,) = q.select("m")
    works = q.select("w")
    stacks = q.at((max(w.start for w in works) + min(w.end for w in works)) / 2)
    lanes = [s for s in stacks if s.lane is not None]
    assert all(s.lane.extra["orvel.lane"] == "task" for s in lanes)
    working = [[n.name for n in s.nodes[1:]] for s in lanes if s.nodes[-1].name == "w"]
    assert working == [["w"], ["w"]]
    # The slower task bounds m's end.
    path = q.critical_path(m)
    slow = max(q.select("w"), key=lambda n: n.end)
    assert path[0] is m and slow in path
    (opened,) = q.select("open")
    assert q.is_open(opened) and q.end(opened) == q.last
    assert {r.name: r.open for r in q.summary()}["open"] == 1
    span.__exit__(None, None, None)


def test_an_open_lane_counts_as_open():
    rec = orvel.Recorder()
    seen = {}

    async def waiting(release):
        with rec.span("waits"):
            await release.wait()

    async def main():
        release = asyncio.Event()
        task = asyncio.create_task(waiting(release))
        await asyncio.sleep(0.001)
        q = orvel.query(rec)
        (w,) = q.select("waits")
        seen["open"] = q.is_open(w)
        seen["end"] = q.end(w) == q.last
        release.set()
        await task

    asyncio.run(main())
    assert seen == {"open": True, "end": True}


def test_a_saved_recording_is_read_by_path(tmp_path):
    rec = orvel.Recorder()
    with rec.span("a"), rec.span("b"):
        pass
    path = tmp_path / "r.orvel"
    save(rec, path)
    for source in (path, str(path)):
        assert [r.path for r in orvel.query(source).summary("path")][:2] in (
            [("a",), ("a", "b")],
            [("a", "b"), ("a",)],
        )


def test_nodes_returned_are_the_recordings_own():
    t = _orvel.Tree()
    a = _orvel.Node("a", 0, 10)
    t.root.append(a)
    q = orvel.query(t)
    assert q.select("a")[0] is a
    assert q.at(5)[0].nodes[0] is a
    assert q.overlapping(0, 1)[0] is a


def test_recursion_counts_each_instant_once():
    t = _orvel.Tree()
    outer = _orvel.Node("f", 0, 10)
    inner = _orvel.Node("f", 2, 6)
    inner.append(_orvel.Node("g", 3, 4))
    outer.append(inner)
    t.root.append(outer)
    rows = {r.name: r for r in orvel.query(t).summary()}
    assert (rows["f"].count, rows["f"].total, rows["f"].self) == (2, 10, 9)
    paths = {r.path: r for r in orvel.query(t).summary("path")}
    assert paths[("f", "f")].total == 4 and paths[("f",)].self == 6


def test_overlapping_lanes_do_not_make_self_negative():
    t = _orvel.Tree()
    parent = _orvel.Node("p", 0, 10)
    for a, b in ((0, 8), (2, 10), (1, 9)):
        parent.append(_orvel.Node("lane", a, b, lane_extra("x")))
    t.root.append(parent)
    rows = {r.name: r for r in orvel.query(t).summary()}
    assert rows["p"].self == 0


def test_rows_as_tables():
    t = _orvel.Tree()
    t.root.append(_orvel.Node("a", 0, 1))
    rows = orvel.query(t).summary()
    pandas = pytest.importorskip("pandas")
    frame = rows.to_pandas()
    assert isinstance(frame, pandas.DataFrame) and list(frame["name"]) == ["a"]


def test_deep_chain_needs_no_recursion():
    t = _orvel.Tree()
    node = t.root
    depth = 100_000
    for i in range(depth):
        child = _orvel.Node("f", i, 2 * depth - i)
        node.append(child)
        node = child
    q = orvel.query(t)
    assert len(q.at(depth - 0.5)[0].nodes) == depth
    assert len(q.critical_path()[0]) == depth
    assert len(q.select("f", max_depth=10)) == 10
    (row,) = q.summary()
    assert (row.count, row.total) == (depth, 2 * depth)


# --- refusals and edges --------------------------------------------------------


def one_node_tree(start, end):
    t = _orvel.Tree()
    t.root.append(_orvel.Node("good", 0, 1))
    t.root.append(_orvel.Node("bad one", start, end))
    return t


@pytest.mark.parametrize(
    ("start", "end", "which"),
    [
        (math.nan, 5.0, "start"),
        (1.0, math.nan, "end"),
        (math.inf, math.inf + 0, "start"),
        (1.0, math.inf, "end"),
        (-math.inf, 2.0, "start"),
    ],
)
def test_times_no_answer_can_place_are_refused(start, end, which):
    with pytest.raises(ValueError, match=f"'bad one': its {which} time is"):
        orvel.query(one_node_tree(start, end))


def test_a_cycle_is_refused():
    t = _orvel.Tree()
    a = _orvel.Node("a", 0, 10)
    t.root.append(a)
    a.append(a)
    try:
        with pytest.raises(ValueError, match="cycle"):
            orvel.query(t)
    finally:
        a.nodes = []


@pytest.mark.parametrize(
    "source",
    [[], (), _orvel.Tree(), orvel.Recorder()],
    ids=["empty list", "empty tuple", "empty tree", "idle recorder"],
)
def test_an_empty_recording_answers_nothing(source):
    q = orvel.query(source)
    assert q.summary() == [] and q.summary("path") == []
    assert all(s.nodes == [] for s in q.at(0))
    assert q.overlapping(-1e9, 1e9) == [] and q.top(5) == []
    assert q.select() == [] and q.critical_path() == []
    assert (q.first, q.last) == (0.0, 0.0)


def test_a_tree_without_a_root():
    t = _orvel.Tree()
    t.root = None
    full = one_node_tree(2, 3)
    q = orvel.query([t, full])
    assert [len(s.nodes) for s in q.at(2.5)] == [0, 1]
    assert [r.name for r in q.summary()] == ["good", "bad one"]


def test_a_plain_root_counts_as_a_top_level_node():
    t = _orvel.Tree()
    t.root = _orvel.Node("only", 0, 4)
    assert [n.name for n in orvel.query(t).at(1)[0].nodes] == ["only"]


def test_at_outside_the_recording_gives_empty_stacks():
    q = orvel.query(one_node_tree(5, 9))
    assert [s.nodes for s in q.at(-1)] == [[]]
    assert [s.nodes for s in q.at(9)] == [[]]  # ends are not inside
    assert [n.name for n in q.at(5)[0].nodes] == ["bad one"]


@pytest.mark.parametrize(
    ("call", "error", "match"),
    [
        (lambda q: q.overlapping(5, 1), ValueError, "ends before it starts"),
        (lambda q: q.overlapping(math.nan, 1), ValueError, "NaN"),
        (lambda q: q.at(math.nan), ValueError, "NaN"),
        (lambda q: q.at("1"), TypeError, "number"),
        (lambda q: q.summary(by="file"), ValueError, "'name' or 'path'"),
        (lambda q: q.top(-1), ValueError, ">= 0"),
        (lambda q: q.top(2, by="count"), ValueError, "'duration' or 'self'"),
        (lambda q: q.select(max_depth=-1), ValueError, ">= 0"),
        (lambda q: q.select(name=3), TypeError, "str"),
        (lambda q: q.select(min_duration=math.nan), ValueError, "NaN"),
        (lambda q: q.critical_path("a"), TypeError, "_orvel.Node"),
    ],
)
def test_bad_arguments(call, error, match):
    with pytest.raises(error, match=match):
        call(orvel.query(one_node_tree(0, 1)))


@pytest.mark.parametrize("source", [42, "not-there.orvel", iter([])])
def test_bad_sources(source, tmp_path):
    error = FileNotFoundError if isinstance(source, str) else TypeError
    with pytest.raises(error):
        orvel.query(source)


def test_a_file_that_is_not_a_recording(tmp_path):
    path = tmp_path / "x.orvel"
    path.write_text("hello")
    with pytest.raises(NotARecordingError):
        orvel.query(path)


# --- the command line ---------------------------------------------------------


def cli(*args):
    return subprocess.run(
        [sys.executable, "-m", "orvel", *map(str, args)], capture_output=True, text=True
    )


@pytest.fixture
def recording(tmp_path):
    t = _orvel.Tree("main", {"thread_name": "main", "pid": 1})
    request = _orvel.Node("request", 0, 100)
    request.append(_orvel.Node("parse", 0, 10))
    fetch = _orvel.Node("fetch", 20, 90)
    request.append(fetch)
    fetch.append(_orvel.Node("wait", 30, 80, lane_extra("worker")))
    t.root.append(request)
    path = tmp_path / "r.orvel"
    save(t, path)
    return path


def test_cli_query(recording):
    r = cli("query", recording, "--at", "40")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "thread main (tid 'main', pid 1)"
    assert [ln.split()[-1] for ln in lines[1:3]] == ["request", "fetch"]
    assert lines[3].startswith("lane wait") and lines[4].split()[-1] == "wait"
    r = cli("query", recording, "--overlapping", "5", "15")
    assert [ln.split()[-1] for ln in r.stdout.splitlines()[1:]] == ["request", "parse"]
    r = cli("query", recording, "--top", "2", "--by", "self")
    assert [ln.split()[-1] for ln in r.stdout.splitlines()[1:]] == ["wait", "request"]
    r = cli("query", recording, "--critical-path")
    names = [ln.split()[-1] for ln in r.stdout.splitlines()[1:] if ln]
    assert names == ["request", "parse", "fetch", "wait"]


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["--overlapping", "9", "1"], "is after"),
        (["--at", "soon"], "not a duration"),
        ([], "one of the arguments"),
    ],
)
def test_cli_query_errors(recording, args, message):
    r = cli("query", recording, *args)
    assert r.returncode != 0 and message in r.stderr


def test_cli_query_not_a_recording(tmp_path):
    bad = tmp_path / "x.orvel"
    bad.write_text("hello")
    r = cli("query", bad, "--top", "1")
    assert r.returncode == 1
    assert r.stderr.strip() == f"orvel query: error: {bad}: not an orvel recording"
