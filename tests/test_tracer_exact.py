"""The call tracer records the program's calls, all of them and nothing else:
against cProfile's counts and viztracer's thread trees, without the tool's
own frames, and with the recorder's concise threshold when one was given."""

import ast
import asyncio
import collections
import cProfile
import gc
import inspect
import json
import json.decoder
import json.encoder
import json.scanner
import os
import subprocess
import sys
import threading
import time

import pytest
from _invariants import check_tree

import orvel
from orvel import tracer as tr

MOD = __name__


@pytest.fixture(autouse=True, params=["frame", "profile"])
def hook(request, monkeypatch):
    """Every test runs with both ways of seeing Python calls."""
    monkeypatch.setattr(tr, "_default_hook", request.param)
    return request.param


def walk(node):
    """(node, depth) below `node`, parents first, without recursion."""
    stack = [(c, 1) for c in reversed(node.nodes)]
    while stack:
        n, d = stack.pop()
        yield n, d
        stack.extend((c, d + 1) for c in reversed(n.nodes))


def outline(node):
    return [(d, n.name) for n, d in walk(node)]


def every_name(rec):
    return [n.name for t in rec.trees() for n, _ in walk(t.root)]


def work(n):
    return sum(i for i in range(n))


class Worker(threading.Thread):
    def run(self):
        work(3)


def threaded():
    t = threading.Thread(target=work, args=(2,))
    t.start()
    t.join()
    w = Worker()
    w.start()
    w.join()


def thread_outlines(rec):
    main = threading.get_ident()
    return [outline(t.root) for t in rec.trees() if t.extra["thread_id"] != main]


class TestThreads:
    def test_run_is_recorded(self):
        with orvel.profile() as rec:
            threaded()
        for t in rec.trees():
            check_tree(t, concise=False)
        got = thread_outlines(rec)
        assert [o[:2] for o in got] == [
            [(1, "threading.Thread.run"), (2, f"{MOD}.work")],
            [(1, f"{MOD}.Worker.run"), (2, f"{MOD}.work")],
        ]

    def test_same_call_tree_as_viztracer(self, tmp_path):
        viztracer = pytest.importorskip("viztracer")
        out = tmp_path / "vz.json"
        vz = viztracer.VizTracer(ignore_c_function=True, verbose=0)
        vz.start()
        threaded()
        vz.stop()
        vz.save(str(out))
        with orvel.profile() as rec:
            threaded()
        # viztracer names a call "qualname (file:line)"; nesting from the
        # complete events' extents, per thread.
        by_tid = collections.defaultdict(list)
        for e in json.loads(out.read_text())["traceEvents"]:
            if e.get("ph") == "X" and e["tid"] != threading.get_native_id():
                by_tid[e["tid"]].append(e)
        theirs = []
        for events in by_tid.values():
            events.sort(key=lambda e: (e["ts"], -e["dur"]))
            open_ends, shape = [], []
            for e in events:
                while open_ends and open_ends[-1] < e["ts"] + e["dur"]:
                    open_ends.pop()
                open_ends.append(e["ts"] + e["dur"])
                shape.append((len(open_ends), e["name"].split(" (")[0]))
            theirs.append(shape)
        ours = [
            [
                (d, name.removeprefix(f"{MOD}.").removeprefix("threading."))
                for d, name in o
            ]
            for o in thread_outlines(rec)
        ]
        assert sorted(ours) == sorted(theirs)


class TestNotTheProgram:
    def test_gathered_tasks_leave_no_bookkeeping(self):
        async def job(i):
            await asyncio.sleep(0)
            return i

        async def main():
            return await asyncio.gather(*(job(i) for i in range(5)))

        loop = asyncio.new_event_loop()
        try:
            with orvel.profile() as rec:
                assert loop.run_until_complete(main()) == list(range(5))
        finally:
            loop.close()
        got = every_name(rec)
        assert not [n for n in got if n.startswith(("weakref.", "orvel."))]
        # Each job runs twice: up to its sleep, and on to its end.
        assert got.count(f"{MOD}.{job.__qualname__}") == 10

    def test_orvel_functions_are_not_calls(self):
        def user(x):
            return x + 1

        rec_span = orvel.Recorder()

        @rec_span.trace
        def traced(x):
            return user(x)

        @rec_span.trace
        def gen():
            yield user(1)

        @rec_span.trace
        async def coro():
            return user(2)

        with orvel.profile() as rec:
            orvel.recorder()
            with orvel.span("outer"), rec_span.span("inner"):
                traced(1)
                assert list(gen()) == [2]
                asyncio.run(coro())
            rec_span.trace(user)  # decorating: inspect and functools, the tool's
        got = every_name(rec)
        assert not [
            n for n in got if n.startswith(("orvel.", "inspect.", "functools."))
        ]
        # What the wrappers run is the program's.
        assert got.count(f"{MOD}.{user.__qualname__}") == 3
        assert f"{MOD}.{traced.__qualname__}" in got
        assert f"{MOD}.{gen.__qualname__}" in got
        assert f"{MOD}.{coro.__qualname__}" in got


# ---- counts ------------------------------------------------------------------

_DOC = {
    "items": [
        {"id": i, "name": "n\u00e9", "tags": ["a", "b"], "ok": True, "x": 1.5}
        for i in range(30)
    ]
}


def json_work():
    enc = json.encoder.JSONEncoder(indent=1)  # indent: the pure-Python encoder
    dec = json.decoder.JSONDecoder()
    dec.parse_string = json.decoder.py_scanstring
    dec.scan_once = json.scanner.py_make_scanner(dec)
    for _ in range(3):
        dec.decode(enc.encode(_DOC))


_SOURCE = inspect.getsource(json.encoder)


def ast_work():
    tree = ast.parse(_SOURCE)
    ast.unparse(tree)
    sum(1 for _ in ast.walk(tree))


def concise(threshold, mode=0):
    """A recorder given a concise threshold. The recorder reads its mode and
    threshold back as attributes; one that does not have them yet gets them here."""
    rec = orvel.Recorder(mode=mode, zin_threshold=threshold)
    if not hasattr(type(rec), "zin_threshold"):
        rec.mode, rec.zin_threshold = mode, threshold
    return rec


def counts_by_code_name(rec):
    got = collections.Counter()
    for t in rec.trees():
        for n, _ in walk(t.root):
            got[n.name.rsplit(".", 1)[-1]] += 1
    return got


@pytest.fixture
def no_gc():
    """No collection inside either run: the gc.callbacks of other libraries
    (hypothesis has one) would be calls in one run and not in the other."""
    was = gc.isenabled()
    gc.disable()
    yield
    if was:
        gc.enable()


@pytest.mark.parametrize("workload", [json_work, ast_work], ids=["json", "ast"])
def test_call_counts_are_cprofiles(workload, no_gc):
    workload()  # imports and caches warmed, for both alike
    cp = cProfile.Profile(builtins=False)
    cp.runcall(workload)
    cp.create_stats()
    want = collections.Counter()
    for (_, _, name), stat in cp.stats.items():
        want[name] += stat[1]
    with orvel.profile() as rec:
        workload()
    got = counts_by_code_name(rec)
    assert got == want
    assert sum(got.values()) > 1000


def quick():
    pass


def slow():
    t = time.perf_counter()
    while time.perf_counter() - t < 0.005:  # C calls: not recorded
        pass


def parent():
    quick()
    slow()


@pytest.mark.parametrize(
    ("make", "kept"),
    [
        # Every call is shorter: the leaves go, and then their parents.
        (lambda: concise(1e7), 0),
        (lambda: concise(1e7, mode=1), 3),  # not the concise mode
        (orvel.Recorder, 3),
    ],
    ids=["threshold", "mode-1", "default"],
)
def test_recorder_threshold(make, kept):
    with orvel.profile(make()) as rec:
        for _ in range(3):
            parent()
    got = counts_by_code_name(rec)
    assert (got["quick"], got["slow"], got["parent"]) == (kept, kept, kept)
    check_tree(rec.tree, concise=False)


def test_threshold_between_calls():
    # Only the calls shorter than the threshold go; what lasts longer stays.
    with orvel.profile(concise(2000.0)) as rec:
        for _ in range(3):
            parent()
    got = counts_by_code_name(rec)
    assert (got["quick"], got["slow"], got["parent"]) == (0, 3, 3)
    check_tree(rec.tree)


# ---- orvel run -----------------------------------------------------------------

PROGRAM = """\
import sys
import threading

import orvel


def inner():
    return 1


@orvel.trace
def traced():
    return inner()


def main():
    with orvel.span("step"):
        inner()
        traced()
    t = threading.Thread(target=traced)
    t.start()
    t.join()
    print("argv", sys.argv[1:], sys.argv[0].endswith("mod.py"))


main()
"""


def run_cli(*args, cwd):
    return subprocess.run(
        [sys.executable, "-m", "orvel", *map(str, args)],
        capture_output=True,
        text=True,
        cwd=cwd,
        timeout=300,
    )


DEEP = """\
import sys
import threading

sys.setrecursionlimit(100_000)


def down(n):
    return 0 if n == 0 else 1 + down(n - 1)


def deep():
    try:
        down(60_000)
    except RecursionError as e:
        print("caught:", e)
    print("after", down(100))


deep()
t = threading.Thread(target=deep)
t.start()
t.join()
"""


class TestRun:
    @pytest.fixture(autouse=True)
    def hook(self):
        """orvel run traces with the default hook of its own process."""

    @pytest.mark.parametrize("how", ["script", "module"])
    def test_spans_nest_with_calls_and_nothing_else(self, tmp_path, how):
        pkg = tmp_path / "pkg"
        pkg.mkdir()
        (pkg / "__init__.py").write_text("")
        (pkg / "mod.py").write_text(PROGRAM)
        out = tmp_path / "rec.orvel"
        target = ["-m", "pkg.mod"] if how == "module" else [pkg / "mod.py"]
        r = run_cli("run", "-o", out, *target, "a", "b", cwd=tmp_path)
        assert r.returncode == 0, r.stderr
        assert "argv ['a', 'b'] True" in r.stdout
        rec = orvel.load(out)
        trees = rec.trees() if hasattr(rec, "trees") else list(rec)
        main, thread = trees
        for t in trees:
            check_tree(t, concise=False)
        m = "__main__"
        got = outline(main.root)
        assert got[:7] == [
            (1, f"{m}.<module>"),
            (2, f"{m}.main"),
            (3, "step"),
            (4, f"{m}.inner"),
            (4, "traced"),
            (5, f"{m}.traced"),
            (6, f"{m}.inner"),
        ]
        # Then threading's calls, for the thread, and nothing else.
        assert (3, "threading.Thread.start") in got[7:]
        assert [n for d, n in got if d == 1] == [f"{m}.<module>"]
        rest = [n for _, n in got[7:]]
        assert all(n.startswith(("threading.", "_weakrefset.")) for n in rest), got
        assert outline(thread.root)[:4] == [
            (1, "threading.Thread.run"),
            (2, "traced"),
            (3, f"{m}.traced"),
            (4, f"{m}.inner"),
        ]

    def test_deep_recursion_fails_in_the_program_not_the_process(self, tmp_path):
        (tmp_path / "deep.py").write_text(DEEP)
        out = tmp_path / "deep.orvel"
        r = run_cli("run", "-o", out, "deep.py", cwd=tmp_path)
        assert r.returncode == 0, r.stderr
        assert r.stdout.count("caught: maximum recursion depth exceeded") == 2, r.stdout
        assert r.stdout.count("after 100") == 2
        rec = orvel.load(out)
        for t in rec.trees() if hasattr(rec, "trees") else rec:
            check_tree(t, concise=False)
            assert t.depth > 1000

    @pytest.mark.parametrize(
        ("name", "problem"),
        [
            ("nosuch", "No module named nosuch"),
            ("nosuch.sub", "No module named 'nosuch'"),
        ],
    )
    def test_module_not_found_is_runs_error(self, tmp_path, name, problem):
        r = run_cli("run", "-m", name, cwd=tmp_path)
        assert r.returncode == 1
        assert r.stderr.startswith(f"orvel run: error: cannot run module {name}: ")
        assert problem in r.stderr and len(r.stderr.splitlines()) == 1
        assert list(tmp_path.iterdir()) == []


# ---- sinks -------------------------------------------------------------------


def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)


def shape(node):
    """The tree below `node` as nested tuples of names (explicit stack)."""
    out = []
    stack = [(node, out)]
    while stack:
        n, into = stack.pop()
        for c in n.nodes:
            sub = []
            into.append((c.name, sub))
            stack.append((c, sub))
    return out


class NestedSink:
    """Takes every call as it closes, with its parent open on top of the
    tree's stack; rebuilds the tree from what it was given."""

    _takes_nested = True

    def __init__(self):
        self.children = collections.defaultdict(list)  # id(parent) => nodes
        self.kept = []  # the nodes and parents, so that their ids stay theirs
        self.given_with_children = 0

    def __call__(self, node, tree):
        parent = tree.stk[-1]
        self.kept.append((node, parent))
        self.given_with_children += bool(node.nodes)
        self.children[id(parent)].append(node)

    def shape_under(self, root):
        out = []
        stack = [(root, out)]
        while stack:
            n, into = stack.pop()
            for c in self.children[id(n)]:
                sub = []
                into.append((c.name, sub))
                stack.append((c, sub))
        return out


def test_nested_sink_gets_every_call_and_the_tree_keeps_none():
    with orvel.profile() as plain:
        fib(12)
    sink = NestedSink()
    rec = orvel.Recorder(sink=sink)
    with rec.profile():
        fib(12)
        assert len(rec.tree.stk) == 1  # nothing open but the root
    assert rec.tree.root.nodes == []
    assert sink.given_with_children == 0
    assert len(sink.kept) == 465  # fib(12)'s calls
    assert sink.shape_under(rec.tree.root) == shape(plain.tree.root)
    for node, parent in sink.kept:
        assert node.start <= node.end
        if parent is not rec.tree.root:
            assert parent.start <= node.start and node.end <= parent.end


def test_other_sinks_still_get_top_level_calls_whole():
    given = []
    rec = orvel.Recorder(sink=lambda node, tree: given.append(node))
    with rec.profile():
        fib(5)
        fib(3)
    assert [shape(n) == [] for n in given] == [False, False]
    assert [n.name for n in given] == [f"{MOD}.fib"] * 2


@pytest.mark.skipif(
    bool(os.environ.get("ORVEL_UNDER_SANITIZER")),
    reason="the sanitizer's allocator keeps freed memory in quarantine",
)
def test_long_run_into_a_nested_sink_keeps_memory_flat(run_py):
    r = run_py(
        f"""
        import resource, sys
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        import orvel
        from test_tracer_exact import fib

        class Counting:
            _takes_nested = True
            calls = 0
            def __call__(self, node, tree):
                self.calls += 1

        def main(rounds):
            for _ in range(rounds):
                fib(10)

        sink = Counting()
        rec = orvel.Recorder(sink=sink)
        with rec.profile():
            main(20)  # warmed up
            before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
            main(12_000)  # 2.1M calls: ~270 MB kept, at 130 B a call
            after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        print(sink.calls, (after - before) // 1024)
        """
    )
    assert r.returncode == 0, r.stderr
    calls, grown_mb = map(int, r.stdout.split())
    assert calls == 12_020 * 177 + 2  # fib(10) has 177 calls; main twice
    assert grown_mb < 20
