import asyncio
import cProfile
import io
import itertools
import json
import os
import pickle
import pstats
import sys
import threading
import time

import pytest

import orvel
from orvel import tracer as tr

MOD = __name__


@pytest.fixture(autouse=True, params=["frame", "profile"])
def hook(request, monkeypatch):
    """Every test runs with both ways of seeing Python calls."""
    monkeypatch.setattr(tr, "_default_hook", request.param)
    return request.param


def walk(node):
    """(node, parent) pairs below `node`, parents first, without recursion."""
    stack = [(c, node) for c in reversed(node.nodes)]
    while stack:
        n, parent = stack.pop()
        yield n, parent
        stack.extend((c, n) for c in reversed(n.nodes))


def names(tree):
    return [n.name for n, _ in walk(tree.root)]


def check_valid(tree):
    """Every node closed, inside its parent, siblings in order; stack back at root."""
    assert len(tree.get_root().nodes) == len(tree.root.nodes)
    for n, parent in walk(tree.root):
        assert n.start <= n.end, n.name
        if parent is not tree.root:
            assert parent.start <= n.start and n.end <= parent.end, (
                parent.name,
                n.name,
            )
        assert "," not in n.name
    for parent in [tree.root] + [n for n, _ in walk(tree.root)]:
        kids = parent.nodes
        for a, b in itertools.pairwise(kids):
            assert a.end <= b.start


def shape(node):
    """The call tree below `node` as nested tuples of names (explicit stack)."""
    out = []
    stack = [(node, out)]
    while stack:
        n, into = stack.pop()
        for c in n.nodes:
            sub = []
            into.append((c.name, sub))
            stack.append((c, sub))
    return out


def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)


def fib_shape(n):
    # The expected call tree of fib(n), built iteratively like shape().
    root = []
    stack = [(n, root)]
    while stack:
        k, into = stack.pop()
        sub = []
        into.append((f"{MOD}.fib", sub))
        if k >= 2:
            stack.append((k - 2, sub))
            stack.append((k - 1, sub))
    return root


def leaf():
    pass


class TestCalls:
    def test_fib_nesting_and_count(self):
        with orvel.profile() as rec:
            fib(12)
        tree = rec.tree
        check_valid(tree)
        assert shape(tree.root) == fib_shape(12)
        assert tree.count == names(tree).count(f"{MOD}.fib") == 465

    def test_flat_loop_keeps_every_call_in_order(self):
        with orvel.profile() as rec:
            for _ in range(5000):
                leaf()
        kids = rec.tree.root.nodes
        assert [k.name for k in kids] == [f"{MOD}.leaf"] * 5000
        check_valid(rec.tree)
        assert all(k.extra == {} for k in kids)

    def test_extra_is_made_when_read_and_kept(self):
        with orvel.profile() as rec:
            leaf()
            leaf()
        a, b = rec.tree.root.nodes
        # Written and compared before any dict was made, then after.
        before = pickle.dumps(rec.tree)
        assert pickle.loads(before) == rec.tree
        a.extra["x"] = 1
        assert a.extra is a.extra and a.extra == {"x": 1}
        assert b.extra == {} and type(b.extra) is dict and b.extra is not a.extra
        assert pickle.loads(pickle.dumps(rec.tree)).root.nodes[0].extra == {"x": 1}
        assert pickle.loads(before) != rec.tree

    def test_names_are_module_qualname(self):
        class Box:
            def method(self):
                return [i for i in range(2)]

        with orvel.profile() as rec:
            Box().method()
            json.dumps({"a": [1, 2]})
        got = names(rec.tree)
        assert (
            got[0]
            == f"{MOD}.TestCalls.test_names_are_module_qualname.<locals>.Box.method"
        )
        assert "json.dumps" in got
        assert "json.encoder.JSONEncoder.encode" in got

    def test_tracer_frames_are_not_recorded(self):
        with orvel.profile(c_calls=True) as rec:
            leaf()
        assert names(rec.tree) == [f"{MOD}.leaf"]

    def test_c_calls(self):
        with orvel.profile(c_calls=True) as rec:
            len([1])
            [].append(1)
            time.perf_counter()
        assert names(rec.tree) == ["builtins.len", "list.append", "time.perf_counter"]
        check_valid(rec.tree)

    def test_generator_resumptions_are_intervals(self):
        def gen():
            for i in range(3):
                leaf()
                yield i

        with orvel.profile() as rec:
            assert list(gen()) == [0, 1, 2]
        top = rec.tree.root.nodes
        # One interval per resumption: three yields and the final return.
        assert [n.name.rsplit(".", 1)[1] for n in top] == ["gen"] * 4
        assert [len(n.nodes) for n in top] == [1, 1, 1, 0]
        check_valid(rec.tree)

    def test_exceptions_close_their_calls(self):
        def boom(depth):
            if depth == 0:
                raise ValueError("x")
            boom(depth - 1)

        def catcher():
            try:
                boom(3)
            except ValueError:
                leaf()

        with orvel.profile() as rec:
            catcher()
        s = shape(rec.tree.root)
        boom_name = f"{MOD}.TestCalls.test_exceptions_close_their_calls.<locals>.boom"
        chain = s[0][1]
        assert [c[0] for c in chain] == [boom_name, f"{MOD}.leaf"]
        depth = 0
        node = chain[0]
        while node[1]:
            node = node[1][0]
            depth += 1
        assert depth == 3
        check_valid(rec.tree)

    def test_keyboard_interrupt_leaves_valid_tree(self):
        def interrupted():
            leaf()
            raise KeyboardInterrupt

        with pytest.raises(KeyboardInterrupt), orvel.profile() as rec:
            interrupted()
        assert [n.rsplit(".", 1)[1] for n in names(rec.tree)] == ["interrupted", "leaf"]
        check_valid(rec.tree)


class TestStop:
    def test_stop_closes_open_calls_at_stop_time(self):
        prof = tr.Profile()

        def inner():
            prof.stop()

        def outer():
            inner()
            leaf()  # after the stop: not recorded

        prof.start()
        outer()
        tree = prof.recorder.tree
        assert shape(tree.root) == [
            (
                f"{MOD}.TestStop.test_stop_closes_open_calls_at_stop_time.<locals>.outer",
                [
                    (
                        f"{MOD}.TestStop.test_stop_closes_open_calls_at_stop_time.<locals>.inner",
                        [],
                    )
                ],
            )
        ]
        o = tree.root.nodes[0]
        assert o.end == o.nodes[0].end > o.start
        check_valid(tree)
        assert sys.getprofile() is None

    def test_previous_python_profiler_is_restored(self):
        seen = []

        def prev(frame, event, arg):
            seen.append((frame.f_code.co_name, event))

        hook = object()
        threading.setprofile(hook)
        sys.setprofile(prev)
        try:
            with orvel.profile() as rec:
                leaf()
            after = sys.getprofile()
            thread_hook = threading.getprofile()
            leaf()
        finally:
            sys.setprofile(None)
            threading.setprofile(None)
        assert after is prev and thread_hook is hook
        assert ("leaf", "call") in seen and names(rec.tree) == [f"{MOD}.leaf"]

    def test_previous_cprofile_keeps_running(self, hook):
        cp = cProfile.Profile()
        cp.enable()
        with orvel.profile() as rec:
            fib(3)
        fib(2)
        cp.disable()
        calls = {k[2]: v[1] for k, v in pstats.Stats(cp).stats.items()}
        # The profile function takes cProfile's place while it traces; the
        # frame hook leaves it running.
        assert calls["fib"] == {"profile": 3, "frame": 8}[hook]
        assert names(rec.tree).count(f"{MOD}.fib") == 5

    def test_second_tracer_and_stop_when_not_running(self):
        first = tr.Profile()
        second = tr.Profile()
        with first:
            with pytest.raises(RuntimeError, match="already running"):
                second.start()
            leaf()
        got = names(first.recorder.tree)
        assert got[-1] == f"{MOD}.leaf"
        assert not any("_Recorder" in n or "threading" in n for n in got)
        assert second.recorder.trees() == []
        with pytest.raises(RuntimeError, match="not running"):
            first.stop()
        with pytest.raises(RuntimeError, match="not running"):
            second.stop()
        assert sys.getprofile() is None and threading.getprofile() is None

    def test_traced_code_replacing_the_profiler(self, hook):
        def rogue():
            saved = sys.getprofile()
            sys.setprofile(None)
            leaf()  # untraced
            sys.setprofile(saved)  # hands the tracer back
            leaf()

        with orvel.profile() as rec:
            rogue()
            leaf()
        got = [n.rsplit(".", 1)[1] for n in names(rec.tree)]
        # The frame hook does not depend on the profile function at all.
        assert got == ["rogue"] + ["leaf"] * {"profile": 2, "frame": 3}[hook]
        check_valid(rec.tree)
        assert sys.getprofile() is None

    def test_traced_code_removing_the_profiler_for_good(self, hook):
        def rogue():
            sys.setprofile(None)
            leaf()

        with orvel.profile() as rec:
            rogue()
        assert [n.rsplit(".", 1)[1] for n in names(rec.tree)] == {
            "profile": ["rogue"],
            "frame": ["rogue", "leaf"],
        }[hook]
        check_valid(rec.tree)

    def test_provider_errors(self):
        class Bad:
            stats = None
            _clock_anchor = (0, 0)

            def _tree_for_context(self):
                return 42

        with pytest.raises(TypeError, match="_orvel.Tree"):
            tr.Profile(Bad()).start()
        assert sys.getprofile() is None

    def test_a_profile_runs_once(self):
        prof = tr.Profile()
        with prof:
            leaf()
        with pytest.raises(RuntimeError, match="already run"):
            prof.start()
        assert sys.getprofile() is None and threading.getprofile() is None

    def test_top_level_callback(self):
        seen = []

        def outer():
            leaf()

        with orvel.profile(
            top_level=lambda node, tree: seen.append(
                (node.name, node.end >= node.start, tree.tid)
            )
        ) as rec:
            outer()
            leaf()
        mod = f"{MOD}.TestStop.test_top_level_callback.<locals>"
        tid = rec.tree.tid
        # One call per node closing directly under the root, the callback's
        # own frames not recorded.
        assert seen[:2] == [(f"{mod}.outer", True, tid), (f"{MOD}.leaf", True, tid)]
        assert names(rec.tree)[:3] == [f"{mod}.outer", f"{MOD}.leaf", f"{MOD}.leaf"]

    def test_native_sink_is_fed_without_the_callback(self):
        from test_export import chrome_slices

        from orvel import export

        def outer():
            leaf()

        out = io.BytesIO()
        sink = export.ChromeTraceSink(out)
        rec = orvel.Recorder(sink=sink)
        with orvel.profile(rec):
            for _ in range(3):
                outer()
        # Each top-level call dropped once written; the sink's own Python
        # (its first track, the file) not traced.
        assert rec.tree.root.nodes == []
        sink.close()
        ((slices),) = chrome_slices(out.getvalue()).values()
        mod = f"{MOD}.TestStop.test_native_sink_is_fed_without_the_callback.<locals>"
        depth_names = [(d, n) for d, n, *_ in slices]
        assert depth_names[:6] == [(0, f"{mod}.outer"), (1, f"{MOD}.leaf")] * 3
        assert not any("export" in n for _, n in depth_names)

    def test_a_failing_callable_sink_is_counted_for_close(self, monkeypatch):
        from orvel import export

        seen = []
        monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.exc_value))
        calls = []

        def sink(node, tree):
            calls.append(node.name)
            if len(calls) == 2:
                raise OSError("full")

        rec = orvel.Recorder(sink=sink)
        with orvel.profile(rec):
            for _ in range(3):  # the second top-level call fails to go out
                leaf()
        assert len(calls) == 3 and [type(e) for e in seen] == [OSError]
        with pytest.raises(export.SinkError, match="failed to take 1 top-level"):
            rec.close()
        rec.close()  # told once

    def test_deep_recursion(self, run_py, hook):
        # With the frame hook every Python call also takes a C frame; the
        # sanitizers' frames are several times larger, so a sanitizer run
        # records in a thread given the stack a release build does not need.
        big_stack = bool(os.environ.get("ORVEL_UNDER_SANITIZER"))
        out = run_py(f"""
            import sys, threading
            from orvel import tracer
            tracer._default_hook = {hook!r}
            sys.setrecursionlimit(12000)
            def down(n):
                return 0 if n == 0 else 1 + down(n - 1)
            def main():
                with tracer.profile() as rec:
                    down(10000)
                print(rec.tree.depth, rec.tree.count)
            if {big_stack!r}:
                threading.stack_size(1 << 30)
                t = threading.Thread(target=main)
                t.start()
                t.join()
            else:
                main()
        """)
        assert out.returncode == 0, out.stderr
        assert out.stdout.split() == [b"10002", b"10001"]

    @pytest.mark.parametrize(
        "kwargs, err",
        [
            ({"max_depth": 0}, ValueError),
            ({"min_duration": -1}, ValueError),
            ({"include": "json"}, TypeError),
            ({"bogus": 1}, TypeError),
        ],
    )
    def test_bad_filters(self, kwargs, err):
        with pytest.raises(err):
            orvel.profile(**kwargs)


def sleepy():
    time.sleep(0.003)


def busy_then_leaf():
    sleepy()
    leaf()


class TestFilters:
    def test_min_duration_keeps_only_long_calls(self):
        with orvel.profile(min_duration=1000.0) as rec:
            for _ in range(3):
                busy_then_leaf()
            leaf()
        assert (
            shape(rec.tree.root)
            == [(f"{MOD}.busy_then_leaf", [(f"{MOD}.sleepy", [])])] * 3
        )
        assert rec.tree.count == 6
        check_valid(rec.tree)

    @pytest.mark.parametrize("depth", [1, 3])
    def test_max_depth(self, depth):
        with orvel.profile(max_depth=depth) as rec:
            fib(8)
        levels = {}
        stack = [(n, 1) for n in rec.tree.root.nodes]
        while stack:
            n, d = stack.pop()
            levels[d] = levels.get(d, 0) + 1
            stack.extend((c, d + 1) for c in n.nodes)
        assert levels == {d: 2 ** (d - 1) for d in range(1, depth + 1)}

    @staticmethod
    def module_of(name):
        for m in ("json.encoder", "json", MOD):
            if name.startswith(m + "."):
                return m
        return name

    @pytest.mark.parametrize(
        "include, exclude, want",
        [
            (["json"], [], {"json", "json.encoder"}),
            (["json.encoder"], [], {"json.encoder"}),
            ([], ["json"], {MOD}),
            ([], ["json.encoder", MOD], {"json"}),
            (["json."], [], {"json.encoder"}),  # a trailing dot: a plain prefix
            (["js"], [], set()),  # otherwise a package, not a string prefix
        ],
    )
    def test_include_exclude(self, include, exclude, want):
        with orvel.profile(include=include, exclude=exclude) as rec:
            json.dumps({"k": [1, 2]})
            leaf()
        assert {self.module_of(n) for n in names(rec.tree)} == want
        check_valid(rec.tree)

    def test_excluded_caller_keeps_its_callees(self):
        def dumps():
            return json.dumps([1])

        with orvel.profile(exclude=[MOD]) as rec:
            dumps()
        assert rec.tree.root.nodes[0].name == "json.dumps"
        check_valid(rec.tree)

    def test_pause_and_resume(self):
        with orvel.profile() as rec:
            leaf()
            rec.stats.enabled = False
            fib(5)
            rec.stats.enabled = True
            busy_then_leaf()
        assert [n.rsplit(".", 1)[1] for n in names(rec.tree)] == [
            "leaf",
            "busy_then_leaf",
            "sleepy",
            "leaf",
        ]

    def test_pause_inside_a_call_closes_it(self):
        def toggles():
            leaf()
            rec.stats.enabled = False

        rec = tr._new_recorder()
        with orvel.profile(rec):
            toggles()
            leaf()
        assert [n.rsplit(".", 1)[1] for n in names(rec.tree)] == ["toggles", "leaf"]
        check_valid(rec.tree)


class TestContexts:
    def test_threads_record_into_their_own_trees(self):
        def worker(n):
            fib(n)

        with orvel.profile() as rec:
            threads = [
                threading.Thread(target=worker, args=(n,), name=f"w{n}")
                for n in (5, 6, 7)
            ]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        trees = {t.extra["thread_name"]: t for t in rec.trees()}
        assert {"w5", "w6", "w7"} <= set(trees)
        for n in (5, 6, 7):
            tree = trees[f"w{n}"]
            check_valid(tree)
            fibs = names(tree).count(f"{MOD}.fib")
            assert fibs == {5: 15, 6: 25, 7: 41}[n]
            worker_name = (
                f"{MOD}.TestContexts.test_threads_record_into_their_own_trees"
                ".<locals>.worker"
            )
            workers = [n for n, _ in walk(tree.root) if n.name == worker_name]
            assert len(workers) == 1 and workers[0].nodes[0].name == f"{MOD}.fib"
        main = rec.tree
        assert "w5" not in str(names(main)) and f"{MOD}.fib" not in names(main)
        assert len({t.tid for t in rec.trees()}) == len(rec.trees())
        for t in rec.trees():
            assert {"thread_id", "thread_name", "pid"} <= set(t.extra)

    def test_thread_running_before_start_is_traced_from_then_on(self):
        go = threading.Event()
        done = threading.Event()

        def waiter():
            go.wait()
            fib(4)
            done.set()

        t = threading.Thread(target=waiter, name="early")
        t.start()
        with orvel.profile() as rec:
            go.set()
            done.wait()
        t.join()
        early = [x for x in rec.trees() if x.extra["thread_name"] == "early"]
        assert len(early) == 1
        assert names(early[0]).count(f"{MOD}.fib") == 9
        check_valid(early[0])

    def test_asyncio_tasks_do_not_mix(self):
        async def step(tag):
            await asyncio.sleep(0)
            return tag

        async def job(tag, n):
            for _ in range(n):
                await step(tag)

        async def main():
            await asyncio.gather(job("a", 3), job("b", 5))

        with orvel.profile() as rec:
            asyncio.run(main())
        job_name = f"{MOD}.TestContexts.test_asyncio_tasks_do_not_mix.<locals>.job"
        step_name = job_name.replace("job", "step")
        for tree in rec.trees():
            check_valid(tree)
        jobs = [t for t in rec.trees() if job_name in names(t)]
        counts = sorted(
            (names(t).count(job_name), names(t).count(step_name)) for t in jobs
        )
        # One tree per task, and each resumption an interval: a job with n
        # awaits of a step that suspends once runs n + 1 times, its steps 2n.
        assert counts == [(4, 6), (6, 10)]
        for t in jobs:
            assert {n.name for n in t.root.nodes} == {job_name}
            for n, parent in walk(t.root):
                if n.name == step_name:
                    assert parent.name == job_name

    def test_manual_spans_nest_with_traced_calls(self):
        # The recorder's clock, read inline: a helper would be traced too.
        def spanning(tree):
            tree.discover("span", (time.monotonic_ns() - mono) / 1e3, {"k": 1})
            leaf()
            tree.finish("span", (time.monotonic_ns() - mono) / 1e3, {})

        rec = tr._new_recorder()
        _, mono = rec._clock_anchor
        tree = rec.tree
        with orvel.profile(rec):
            spanning(tree)
        s = shape(tree.root)
        assert s == [
            (
                f"{MOD}.TestContexts.test_manual_spans_nest_with_traced_calls"
                ".<locals>.spanning",
                [("span", [(f"{MOD}.leaf", [])])],
            )
        ]

    def test_span_left_open_by_a_call_is_closed_with_it(self):
        def opens(tree):
            tree.discover("dangling", (time.monotonic_ns() - mono) / 1e3, {})

        rec = tr._new_recorder()
        _, mono = rec._clock_anchor
        tree = rec.tree
        with orvel.profile(rec):
            opens(tree)
            leaf()
        assert [n.rsplit(".", 1)[-1] for n in names(rec.tree)] == [
            "opens",
            "dangling",
            "leaf",
        ]
        check_valid(rec.tree)


SCRIPT = """
import sys
def work(n):
    return n if n < 2 else work(n - 1) + work(n - 2)
work(6)
print("argv", sys.argv[1:], __name__)
sys.exit(int(sys.argv[1]))
"""


class TestRun:
    @pytest.mark.parametrize("code", [0, 3])
    def test_run_path_records_and_passes_exit(self, tmp_path, capsys, code):
        script = tmp_path / "prog.py"
        script.write_text(SCRIPT)
        rec = tr._new_recorder()
        with pytest.raises(SystemExit) as exc:
            tr.run_path(str(script), [str(code)], recorder=rec)
        assert exc.value.code == code
        assert capsys.readouterr().out == f"argv ['{code}'] __main__\n"
        got = names(rec.tree)
        assert got[0] == "__main__.<module>" and got.count("__main__.work") == 25
        check_valid(rec.tree)
        assert sys.getprofile() is None and sys.argv[0] != str(script)

    def test_run_module(self, tmp_path, run_py):
        (tmp_path / "modprog.py").write_text(
            SCRIPT.replace("sys.exit(int(sys.argv[1]))", "")
        )
        out = run_py(f"""
            import os, sys
            os.chdir({str(tmp_path)!r})
            from orvel import tracer
            rec = tracer.run_module("modprog", ["x"])
            names = [n.name for n in rec.tree.root.nodes]
            print(names[-1], len(rec.trees()))
        """)
        assert out.returncode == 0, out.stderr
        assert out.stdout.decode().splitlines() == [
            "argv ['x'] __main__",
            "__main__.<module> 1",
        ]


def chain(n):
    return leaf() if n == 0 else chain(n - 1)


def gen():
    yield 1


class TestDecorator:
    """orvel.profile and Recorder.profile as decorators: each outermost call
    is traced on its own; calls made while a tracer runs join its recording."""

    def test_bare_records_each_call_into_the_default_recorder(self, monkeypatch):
        default = tr._new_recorder()
        monkeypatch.setattr(tr, "_default_recorder", lambda: default)

        @orvel.profile
        def outer(n):
            if n < 0:
                raise ValueError("negative")
            return fib(n)

        assert outer(3) == 2
        with pytest.raises(ValueError, match="negative"):
            outer(-1)
        assert outer.__name__ == "outer" and not tr._active_tracer()
        (tree,) = default.trees()
        check_valid(tree)
        name = f"{MOD}.{outer.__qualname__}"
        assert shape(tree.root) == [(name, fib_shape(3)), (name, [])]
        # Inside another tracer's run it neither starts one nor fails.
        rec = tr._new_recorder()
        with orvel.profile(rec):
            outer(1)
        assert names(rec.tree) == [name, f"{MOD}.fib"]
        assert len(default.trees()[0].root.nodes) == 2

    def test_called_on_recorder_with_filters_and_coroutines(self):
        rec = orvel.Recorder()

        @rec.profile(max_depth=2)
        def deep():
            return chain(5)

        @rec.profile
        async def task():
            await asyncio.sleep(0)
            return chain(1)

        deep()
        asyncio.run(task())
        chained = f"{MOD}.chain"
        first = rec.trees()[0]
        assert shape(first.root)[0] == (f"{MOD}.{deep.__qualname__}", [(chained, [])])
        # The task's calls, after the await, under whatever of asyncio's
        # resumed it (the tracer runs across the await).
        found = [
            shape(n)
            for t in rec.trees()
            for n, _ in walk(t.root)
            if n.name == f"{MOD}.{task.__qualname__}"
        ]
        calls = (chained, [(chained, [(f"{MOD}.leaf", [])])])
        assert any(calls in f for f in found), found

    @pytest.mark.parametrize(
        ("call", "err"),
        [
            (lambda: orvel.profile(gen), "generator function"),
            (lambda: orvel.Recorder().profile(gen), "generator function"),
            (lambda: orvel.profile()(3), "non-callable int"),
            (lambda: orvel.profile(leaf, max_depth=2), "filters when called"),
        ],
        ids=["generator", "recorder-generator", "not-callable", "filters-bare"],
    )
    def test_refused(self, call, err):
        with pytest.raises(TypeError, match=err):
            call()
