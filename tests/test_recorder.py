"""orvel.Recorder: spans, decorators, threads, tasks, the switch, merging."""

import asyncio
import concurrent.futures
import contextvars
import copy
import gc
import inspect
import json
import operator
import os
import pickle
import subprocess
import sys
import textwrap
import threading
import time

import _orvel
import _traced_work
import pytest
from _invariants import check_tree

import orvel
import orvel.export


def walk(node):
    """Every node below `node` (not `node` itself), depth first, pre-order."""
    out, stack = [], list(reversed(node.nodes))
    while stack:
        n = stack.pop()
        out.append(n)
        stack.extend(reversed(n.nodes))
    return out


def shape(node):
    """(name, [children's shapes]) of the tree below `node`."""
    return [(c.name, shape(c)) for c in node.nodes]


def names(tree):
    return [n.name for n in walk(tree.root)]


def pause():
    # Long enough that no span is dropped as zero-length in concise mode.
    time.sleep(0.0002)


@pytest.fixture
def rec():
    return orvel.Recorder("t", mode=2)


class TestSpans:
    def test_nesting_attrs_and_set(self, rec):
        with rec.span("request", user="ada") as s:
            with rec.span("load"):
                pause()
            s.set(rows=3)
        (req,) = rec.tree.root.nodes
        assert shape(rec.tree.root) == [("request", [("load", [])])]
        assert req.extra == {"user": "ada", "rows": 3}
        assert s.node.extra is req.extra
        load = req.nodes[0]
        assert req.start <= load.start <= load.end <= req.end
        assert rec.tree.stk == [rec.tree.root]

    def test_times_count_from_the_recording_start_on_the_wall_clock(self, rec):
        before = time.time_ns()
        with rec.span("x"):
            pause()
        after = time.time_ns()
        (x,) = rec.tree.root.nodes
        epoch, mono = rec._clock_anchor
        assert isinstance(epoch, int) and isinstance(mono, int)
        assert rec.epoch_ns == epoch == rec.tree.extra["epoch_ns"]
        # Node times are µs after time 0; time 0 plus them is wall time (allow
        # for the wall clock's own steps in between).
        assert 0 <= x.start < x.end
        assert before - 10**7 <= epoch + x.start * 1e3 <= after + 10**7
        assert abs(epoch / 1e3 - rec.stats.init_time_us) < 1e5

    def test_times_resolve_below_a_quarter_microsecond(self):
        rec = orvel.Recorder()
        for _ in range(2000):
            with rec.span("x"):
                sum(range(20))
        spans = [n.end - n.start for n in rec.tree.root.nodes]
        assert len(spans) == 2000 and min(spans) > 0
        # Steps of 0.25 µs over spans of a few µs would give a dozen values.
        assert len(set(spans)) > 50
        fractions = {round((n.start * 4) % 1, 6) for n in rec.tree.root.nodes}
        assert len(fractions) > 4

    def test_traced_and_profiled_calls_have_lengths(self):
        rec = orvel.Recorder()

        @rec.trace
        def leaf():
            pass

        def bare():
            pass

        for _ in range(500):
            leaf()
        with rec.profile():
            for _ in range(500):
                bare()
        traced = [n for n in rec.tree.root.nodes if n.name.endswith("leaf")]
        profiled = [
            n
            for t in rec.trees()
            for top in t.root.nodes
            for n in [top, *top.nodes]
            if n.name.endswith("bare")
        ]
        assert len(traced) == 500 and len(profiled) == 500
        assert all(n.end > n.start for n in traced + profiled)

    @pytest.mark.parametrize("mode", [0, 1, 2])
    def test_no_empty_span_is_dropped_unless_a_threshold_is_given(self, mode):
        rec = orvel.Recorder(mode=mode)
        assert rec.zin_threshold is None and rec.mode == mode
        for _ in range(10_000):
            with rec.span("empty"):
                pass
        assert len(rec.tree.root.nodes) == 10_000

    def test_a_given_threshold_drops_only_short_childless_spans(self):
        rec = orvel.Recorder(zin_threshold=1000)
        for _ in range(100):
            with rec.span("short"):
                pass
        with rec.span("long"):
            time.sleep(0.005)
        assert rec.zin_threshold == 1000.0
        assert [n.name for n in rec.tree.root.nodes] == ["long"]

    @pytest.mark.parametrize(
        ("value", "error"),
        [
            ("1", TypeError),
            (True, TypeError),
            (-1.0, ValueError),
            (float("nan"), ValueError),
        ],
    )
    def test_a_bad_threshold_is_refused(self, value, error):
        with pytest.raises(error, match="zin_threshold"):
            orvel.Recorder(zin_threshold=value)

    def test_the_epoch_travels_with_saved_pickled_and_merged_trees(self, tmp_path):
        import pickle

        rec = orvel.Recorder()
        with rec.span("x"):
            pass
        path = tmp_path / "r.orvel"
        orvel.save(rec, path)
        (loaded,) = orvel.load(path)
        assert loaded.extra["epoch_ns"] == rec.epoch_ns
        assert pickle.loads(pickle.dumps(rec.tree)).extra["epoch_ns"] == rec.epoch_ns
        other = orvel.Recorder()
        (merged,) = other.merge(rec)
        assert merged.extra["epoch_ns"] == rec.epoch_ns != other.epoch_ns

    @pytest.mark.parametrize("choice", ["monotonic", "default"])
    def test_the_clock_follows_the_monotonic_clock(self, choice):
        # Run in a child so that the clock is set up from its first read on,
        # with the counter or (ORVEL_CLOCK=monotonic) without it. Each read is
        # bracketed by time.monotonic_ns(), across a few of the counter's
        # checkpoints and after spells in which nothing reads the clock, and a
        # tight loop never sees it step back.
        code = """if True:
            import time
            from orvel import _native
            worst, prev, back = 0, 0, 0

            def bracketed():
                global worst, prev, back
                a = time.monotonic_ns()
                t = _native._monotonic_ns()
                b = time.monotonic_ns()
                worst = max(worst, a - t, t - b)
                back += t < prev
                prev = t

            for idle in (0.05, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2):
                time.sleep(idle)
                bracketed()
            end = time.monotonic() + 0.3
            while time.monotonic() < end:
                bracketed()
                for _ in range(200):
                    t = _native._monotonic_ns()
                    back += t < prev
                    prev = t
            print(_native._clock_source(), worst, back)
        """
        env = dict(os.environ)
        env.pop("ORVEL_CLOCK", None)
        if choice == "monotonic":
            env["ORVEL_CLOCK"] = "monotonic"
        out = subprocess.run(
            [sys.executable, "-c", code],
            env=env,
            capture_output=True,
            text=True,
            check=True,
        ).stdout.split()
        source, worst, back = out[0], int(out[1]), int(out[2])
        if choice == "monotonic":
            assert source == "monotonic"
        else:
            assert source in ("tsc", "monotonic")
        assert back == 0
        # Outside its bracket by at most the fit's drift over one period
        # (well under this bound; a wrong frequency is off by milliseconds).
        assert worst < 50_000, (source, worst)

    def test_attribute_values_are_kept_as_given(self, rec):
        obj = object()
        with rec.span("x", obj=obj, n=None, t=(1, 2)):
            pass
        assert rec.tree.root.nodes[0].extra == {"obj": obj, "n": None, "t": (1, 2)}

    def test_exception_recorded_and_passed_through(self, rec):
        err = KeyError("k")
        with pytest.raises(KeyError) as info, rec.span("outer"), rec.span("inner"):
            raise err
        assert info.value is err
        outer = rec.tree.root.nodes[0]
        recorded = {"error": "KeyError", "error.message": "'k'"}
        assert outer.extra == recorded
        assert outer.nodes[0].extra == recorded
        assert rec.tree.stk == [rec.tree.root]

    def test_exception_text_is_taken_before_the_span_closes(self, rec):
        class Chatty(Exception):
            def __str__(self):
                with rec.span("in str"):
                    pass
                return "chatty"

        with pytest.raises(Chatty), rec.span("outer"):
            raise Chatty
        (outer,) = rec.tree.root.nodes
        assert outer.extra == {"error": "Chatty", "error.message": "chatty"}
        assert [n.name for n in outer.nodes] == ["in str"]
        assert rec.tree.stk == [rec.tree.root]

    def test_exception_text_that_closes_the_span_itself(self, run_py):
        proc = run_py(
            """
            import orvel
            rec = orvel.Recorder(mode=2)
            span = rec.span("x")

            class Closer(Exception):
                def __str__(self):
                    span.__exit__(None, None, None)
                    return "closer"

            try:
                with span:
                    raise Closer
            except Closer:
                pass
            (x,) = rec.tree.root.nodes
            print(x.extra, span.is_open, rec.tree.stk == [rec.tree.root])
            """
        )
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout == b"{} False True\n"

    def test_concise_mode_drops_zero_length_spans(self):
        rec = orvel.Recorder(mode=0, zin_threshold=1e9)
        with rec.span("x"):
            pass
        assert rec.tree.root.nodes == []
        assert rec.tree.stk == [rec.tree.root]

    def test_async_with(self, rec):
        async def main():
            async with rec.span("a", k=1) as s:
                await asyncio.sleep(0)
            return s

        s = asyncio.run(main())
        assert s.node.name == "a" and s.node.extra == {"k": 1}
        assert s.node.end >= s.node.start

    def test_span_reused_after_closing_gets_a_fresh_node(self, rec):
        s = rec.span("again", k=1)
        with s:
            pause()
        first = s.node
        with s:
            pause()
        a, b = rec.tree.root.nodes
        assert (a.name, b.name) == ("again", "again")
        assert a.extra == b.extra == {"k": 1}
        assert a.extra is not b.extra
        assert first.start == a.start and s.node.start == b.start

    @pytest.mark.parametrize(
        "call, exc, text",
        [
            (lambda r: r.span(1), TypeError, "must be str, not int"),
            (lambda r: r.span(b"x"), TypeError, "must be str, not bytes"),
            (lambda r: r.span(), TypeError, "0 given"),
            (lambda r: r.span("a", "b"), TypeError, "2 given"),
            (lambda r: r.trace(42), TypeError, "non-callable int"),
            (lambda r: r.trace("n")(None), TypeError, "non-callable NoneType"),
            (lambda r: r.trace(name=3)(lambda: 0), TypeError, "must be str, not int"),
            (lambda r: r.wrap(3), TypeError, "non-callable"),
            (lambda r: r.merge([1]), TypeError, "_orvel.Tree"),
            (lambda r: orvel.Recorder(sink=3), TypeError, "sink must be callable"),
            (lambda r: orvel.Recorder(5), TypeError, "must be str"),
        ],
        ids=[
            "int-name",
            "bytes-name",
            "no-name",
            "two-names",
            "trace-int",
            "trace-none",
            "trace-int-name",
            "wrap-int",
            "merge-int",
            "bad-sink",
            "bad-recorder-name",
        ],
    )
    def test_bad_input(self, rec, call, exc, text):
        with pytest.raises(exc, match=text):
            call(rec)
        # Nothing was left half-open.
        with rec.span("after"):
            pause()
        assert names(rec.tree)[-1] == "after"
        assert rec.tree.stk == [rec.tree.root]

    def test_reentering_an_open_span_is_an_error_and_exit_twice_is_a_no_op(self, rec):
        s = rec.span("x")
        with s:
            with pytest.raises(RuntimeError, match="already open"):
                s.__enter__()
            pause()
        assert s.__exit__(None, None, None) is False
        assert names(rec.tree) == ["x"]
        assert rec.tree.stk == [rec.tree.root]

    def test_out_of_order_close_closes_what_is_open_above(self, rec):
        outer = rec.span("outer").__enter__()
        inner = rec.span("inner").__enter__()
        pause()
        outer.__exit__(None, None, None)
        assert rec.tree.stk == [rec.tree.root]
        o = rec.tree.root.nodes[0]
        assert o.nodes[0].end == o.end > o.nodes[0].start
        # The late exit finds its node closed and leaves the stack alone.
        with rec.span("next"):
            inner.__exit__(None, None, None)
            assert [n.name for n in rec.tree.stk[1:]] == ["next"]
            pause()
        assert shape(rec.tree.root) == [("outer", [("inner", [])]), ("next", [])]

    def test_span_dropped_while_open_is_closed_by_its_parent(self, rec):
        with rec.span("outer"):
            rec.span("leaked").__enter__()
            gc.collect()
            pause()
        assert shape(rec.tree.root) == [("outer", [("leaked", [])])]
        assert rec.tree.stk == [rec.tree.root]


class TestTrace:
    def test_function_forms_keep_name_signature_and_result(self, rec):
        @rec.trace
        def plain(a, b=2, *, c):
            """doc"""
            pause()
            return a + b + c

        @rec.trace("named", kind="sql")
        def named(x):
            return x

        assert plain(1, c=3) == 6 and named(5) == 5
        assert plain.__name__ == "plain" and plain.__doc__ == "doc"
        assert str(inspect.signature(plain)) == "(a, b=2, *, c)"
        nodes = rec.tree.root.nodes
        assert nodes[0].name == plain.__qualname__
        assert plain.__qualname__.endswith("<locals>.plain")
        assert (nodes[1].name, nodes[1].extra) == ("named", {"kind": "sql"})
        assert nodes[0].extra is not nodes[1].extra

    def test_method_binding_and_exception(self, rec):
        class C:
            @rec.trace
            def m(self, x):
                if x:
                    raise ValueError(x)
                return self

        c = C()
        assert c.m(0) is c
        with pytest.raises(ValueError):
            c.m(1)
        a, b = rec.tree.root.nodes
        assert (
            a.name
            == b.name
            == "TestTrace.test_method_binding_and_exception.<locals>.C.m"
        )
        assert b.extra == {"error": "ValueError", "error.message": "1"}

    def test_coroutine_and_gather(self, rec):
        @rec.trace("leaf")
        async def leaf(i):
            await asyncio.sleep(0.001 * i)
            return i

        @rec.trace
        async def root():
            return await asyncio.gather(*(leaf(i) for i in range(3)))

        assert inspect.iscoroutinefunction(root)
        assert asyncio.run(root()) == [0, 1, 2]
        # The main task of asyncio.run records straight into the thread's tree.
        (r,) = rec.tree.root.nodes
        assert r.name.endswith("root")
        # gather wraps each coroutine in a task of its own: one node per task.
        assert len(r.nodes) == 3
        for t in r.nodes:
            assert t.extra == {"task": t.name, "orvel.lane": "task"}
            (lf,) = t.nodes
            assert lf.name == "leaf"
            assert (t.start, t.end) == (lf.start, lf.end)
            assert r.start <= t.start <= t.end <= r.end

    def test_generator_span_covers_its_life(self, rec):
        @rec.trace
        def gen(n):
            for i in range(n):
                pause()
                with rec.span("step"):
                    pause()
                yield i

        assert inspect.isgeneratorfunction(gen)
        g = gen(2)
        assert rec.tree.root.nodes == []  # nothing runs before the first next
        assert list(g) == [0, 1]
        (node,) = rec.tree.root.nodes
        assert [c.name for c in node.nodes] == ["step", "step"]

        g = gen(5)
        next(g)
        g.close()
        assert len(rec.tree.root.nodes) == 2
        assert rec.tree.stk == [rec.tree.root]

    def test_async_generator(self, rec):
        @rec.trace("agen")
        async def agen(n):
            for i in range(n):
                await asyncio.sleep(0.0002)
                yield i

        async def main():
            out = [i async for i in agen(3)]
            g = agen(10)
            await g.__anext__()
            await g.aclose()
            return out

        assert inspect.isasyncgenfunction(agen)
        assert asyncio.run(main()) == [0, 1, 2]
        assert [n.name for n in rec.tree.root.nodes] == ["agen", "agen"]

    def test_async_generator_throw_reaches_the_generator(self, rec):
        seen = []

        @rec.trace
        async def agen():
            try:
                yield 1
            except KeyError:
                seen.append("caught")
                yield 2

        async def main():
            g = agen()
            await g.__anext__()
            assert await g.athrow(KeyError()) == 2
            await g.aclose()

        asyncio.run(main())
        assert seen == ["caught"]

    def test_module_level_default_recorder(self):
        rec = orvel.recorder()
        assert rec is orvel.recorder()

        @orvel.trace("mod.fn")
        def fn():
            with orvel.span("mod.inner", k=1):
                pause()

        before = len(walk(rec.tree.root))
        fn()
        after = walk(rec.tree.root)
        assert len(after) == before + 2
        assert [n.name for n in after[-2:]] == ["mod.fn", "mod.inner"]


# The name rule: what the core cannot hold (a comma, a lone surrogate) is
# rewritten, the same way wherever a name enters; the rest is kept.
KEPT_NAMES = [
    ("a,b", "a\u201ab"),
    ("lone\ud800", "lone\\ud800"),
    ("x,\udc80,y", "x\u201a\\udc80\u201ay"),
    ("ünï,cödé", "ünï\u201acödé"),
    ("plain [1] $ ; #", "plain [1] $ ; #"),
]
KEPT_IDS = ["comma", "surrogate", "both", "non-ascii", "kept-as-is"]


def _named(name):
    def fn():
        pause()

    fn.__qualname__ = name
    return fn


ENTRIES = {
    "span": lambda rec, name: rec.span(name).__enter__().__exit__(None, None, None),
    "trace": lambda rec, name: rec.trace(name)(pause)(),
    "trace-bare": lambda rec, name: rec.trace(_named(name))(),
    "trace-async": lambda rec, name: asyncio.run(
        rec.trace(name)(asyncio.sleep)(0.0002)
    ),
    "trace-generator": lambda rec, name: list(
        rec.trace(name)(lambda: (yield pause()))()
    ),
}


def _lane(rec, kind, name):
    """Records a span "inner" in a lane named `name` (a task, a thread run in a
    copied context, a wrapped function) under a span "outer"; returns the
    lane's node."""

    def inner():
        with rec.span("inner"):
            pause()

    with rec.span("outer") as outer:
        if kind == "task":

            async def main():
                async def task():
                    inner()

                await asyncio.create_task(task(), name=name)

            asyncio.run(main())
        elif kind == "thread":
            ctx = contextvars.copy_context()
            t = threading.Thread(target=ctx.run, args=(inner,), name=name)
            t.start()
            t.join()
        else:
            inner.__qualname__ = name
            rec.wrap(inner)()
    (lane,) = outer.node.nodes
    return lane


class TestNames:
    @pytest.mark.parametrize("entry", sorted(ENTRIES))
    @pytest.mark.parametrize("given, kept", KEPT_NAMES, ids=KEPT_IDS)
    def test_every_entry_keeps_a_name_the_same_way(self, rec, entry, given, kept):
        ENTRIES[entry](rec, given)
        assert names(rec.tree) == [kept]
        assert _orvel.Node(kept).name == kept  # the core holds it as it is

    @pytest.mark.parametrize("kind", ["task", "thread", "wrapped"])
    @pytest.mark.parametrize("given, kept", KEPT_NAMES, ids=KEPT_IDS)
    def test_lanes_take_the_rule_and_keep_the_name_in_extra(
        self, rec, kind, given, kept
    ):
        lane = _lane(rec, kind, given)
        assert lane.name == kept and lane.extra == {kind: given, "orvel.lane": kind}
        assert [c.name for c in lane.nodes] == ["inner"]

    def test_the_span_and_its_node_agree(self, rec):
        with rec.span("a,b") as s:
            pass
        assert s.name == s.node.name == "a\u201ab"
        assert orvel._native.node_name("a,b") == s.name

    # Brackets and "$" are for the record side to carry, not the rule.
    @pytest.mark.parametrize("given, kept", KEPT_NAMES[:4], ids=KEPT_IDS[:4])
    def test_what_is_kept_reads_back_exactly(self, rec, given, kept):
        with rec.span(given, k=1):
            pause()
        for protocol in (2, pickle.HIGHEST_PROTOCOL):
            (back,) = pickle.loads(pickle.dumps(rec.tree, protocol)).root.nodes
            assert back.name == kept
        (saved,) = orvel.recording.loads(orvel.recording.dumps(rec))
        assert names(saved) == [kept]
        events = json.loads(orvel.export.chrome_trace(rec))["traceEvents"]
        assert kept in {e.get("name") for e in events}

    def test_the_tracer_keeps_names_by_the_rule(self):
        fn = _named("f,\ud800")
        fn.__code__ = fn.__code__.replace(co_qualname="f,\ud800")
        with orvel.profile() as rec:
            fn()
        traced = [n.name for t in rec.trees() for n in walk(t.root)]
        assert f"{__name__}.f\u201a\\ud800" in traced

    def test_a_task_named_with_a_comma_gives_a_recording_show_reads(self, tmp_path):
        script = tmp_path / "app.py"
        script.write_text(
            "import asyncio\n"
            "async def work():\n"
            "    await asyncio.sleep(0)\n"
            "async def main():\n"
            "    await asyncio.create_task(work(), name='worker,1')\n"
            "asyncio.run(main())\n"
        )
        saved = tmp_path / "app.orvel"
        run = [sys.executable, "-m", "orvel"]
        made = subprocess.run([*run, "run", "-o", saved, script], capture_output=True)
        assert made.returncode == 0, made.stderr.decode()
        shown = subprocess.run([*run, "show", saved], capture_output=True)
        assert shown.returncode == 0, shown.stderr.decode()
        (task,) = [t for t in orvel.load(saved) if t.tid.endswith(".worker\u201a1")]
        assert task.extra["task_name"] == "worker,1"
        assert "work" in shown.stdout.decode()


class TestTracedPickling:
    @pytest.mark.parametrize("protocol", [2, pickle.HIGHEST_PROTOCOL])
    @pytest.mark.parametrize("where", ["square", "Shape.area", "Shape.unit"])
    def test_by_reference_as_plain_functions(self, where, protocol):
        traced = operator.attrgetter(where)(_traced_work)
        assert isinstance(traced, orvel._native.Traced)
        assert pickle.loads(pickle.dumps(traced, protocol)) is traced
        assert copy.copy(traced) is traced and copy.deepcopy(traced) is traced
        bound = pickle.loads(pickle.dumps(_traced_work.Shape().area, protocol))
        assert bound(3) == 9

    def test_a_local_one_fails_as_a_local_function_does(self):
        def plain():
            return 0

        with pytest.raises(Exception) as plain_error:
            pickle.dumps(plain)
        with pytest.raises(type(plain_error.value), match="local"):
            pickle.dumps(_traced_work.make_local())

    def test_the_target_of_a_spawned_process_pool(self):
        # In a fresh interpreter: spawned workers re-import the parent's
        # __main__, which other tests of this process may have replaced.
        code = textwrap.dedent(
            """
            import concurrent.futures, multiprocessing, sys
            sys.path.insert(0, sys.argv[1])
            import _traced_work

            if __name__ == "__main__":
                spawn = multiprocessing.get_context("spawn")
                with spawn.Pool(2) as pool:
                    print(pool.map(_traced_work.square, range(4)))
                with concurrent.futures.ProcessPoolExecutor(
                    2, mp_context=spawn
                ) as pool:
                    print(list(pool.map(_traced_work.square, range(4))))
            """
        )
        here = os.path.dirname(os.path.abspath(__file__))
        r = subprocess.run(
            [sys.executable, "-c", code, here],
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert r.returncode == 0, r.stderr
        expected = str([(x * x, "square") for x in range(4)])
        assert r.stdout.splitlines() == [expected, expected]


class TestConcurrency:
    def test_eight_threads_recording_at_once_never_fail(self, rec):
        start = threading.Barrier(8)
        errors = []

        def work(i):
            try:
                start.wait()
                for j in range(300):
                    with rec.span(f"t{i}", j=j), rec.span("inner"):
                        if j % 50 == 0:
                            time.sleep(0)
            except BaseException as e:  # noqa: BLE001 - reported below
                errors.append(e)

        threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert errors == []
        trees = rec.trees()
        assert len(trees) == 8
        assert len({t.tid for t in trees}) == 8
        for t in trees:
            assert t.stk == [t.root]
            assert t.extra["pid"] == os.getpid()
            assert isinstance(t.extra["thread_id"], int)
            assert t.extra["thread_name"].startswith("Thread")
            top = t.root.nodes
            assert len(top) == 300 and len({n.name for n in top}) == 1
            assert all([c.name for c in n.nodes] == ["inner"] for n in top)

    def test_threads_running_event_loops_with_a_sink(self):
        got = []
        rec = orvel.Recorder(mode=2, sink=lambda node, tree: got.append((node, tree)))

        async def task(i):
            for _ in range(20):
                with rec.span("step", i=i), rec.span("inner"):
                    await asyncio.sleep(0)

        async def main():
            with rec.span("main"):
                await asyncio.gather(*(task(i) for i in range(5)))

        threads = [
            threading.Thread(target=asyncio.run, args=(main(),)) for _ in range(8)
        ]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert len(got) == 8
        assert len({id(tree) for _, tree in got}) == 8
        for node, tree in got:
            assert node.name == "main" and tree.root.nodes == []
            assert tree.stk == [tree.root]
            assert len(node.nodes) == 5
            steps = [s for lane in node.nodes for s in lane.nodes]
            assert len(steps) == 100
            assert all([c.name for c in s.nodes] == ["inner"] for s in steps)
            assert all(
                s.start <= s.nodes[0].start <= s.nodes[0].end <= s.end for s in steps
            )

    def test_wrapped_thread_nests_under_the_open_span(self, rec):
        def worker():
            with rec.span("in-thread"):
                pause()

        with rec.span("parent"):
            wrapped = rec.wrap(worker)
            plain = threading.Thread(target=worker)
            t = threading.Thread(target=wrapped, name="helper")
            t.start()
            t.join()
            plain.start()
            plain.join()
        main_tree = rec.tree
        (parent,) = main_tree.root.nodes
        (lane,) = parent.nodes
        # The lane is made by wrap(), named after the wrapped function.
        assert lane.extra == {"wrapped": worker.__qualname__, "orvel.lane": "wrapped"}
        assert lane.name == worker.__qualname__
        assert [n.name for n in lane.nodes] == ["in-thread"]
        # The plain thread records its own top-level tree.
        assert len(rec.trees()) == 2
        other = [t for t in rec.trees() if t is not main_tree][0]
        assert names(other) == ["in-thread"]

    def test_copy_context_thread_nests_too(self, rec):
        def worker():
            with rec.span("child"):
                pause()

        with rec.span("parent"):
            ctx = contextvars.copy_context()
            t = threading.Thread(target=ctx.run, args=(worker,))
            t.start()
            t.join()
        assert len(rec.trees()) == 1
        (parent,) = rec.tree.root.nodes
        (lane,) = parent.nodes
        assert lane.extra == {"thread": t.name, "orvel.lane": "thread"}
        assert [c.name for c in lane.nodes] == ["child"]

    def test_one_tree_per_thread_across_asyncio_run(self, rec):
        async def main(tag):
            with rec.span(tag):
                await asyncio.sleep(0)

        asyncio.run(main("first"))  # before the thread itself recorded
        gc.collect()
        with rec.span("between"):
            asyncio.run(main("nested"))
        assert len(rec.trees()) == 1
        first, between = rec.tree.root.nodes
        assert first.name == "first"
        # A task started inside an open span gets its own node under it.
        (lane,) = between.nodes
        assert set(lane.extra) == {"task", "orvel.lane"}
        assert [n.name for n in lane.nodes] == ["nested"]

    def test_interleaved_tasks_keep_their_own_stacks(self, rec):
        async def task(i):
            with rec.span(f"task{i}"):
                for _ in range(3):
                    with rec.span("step"):
                        await asyncio.sleep(0.0005)

        async def main():
            with rec.span("main"):
                await asyncio.gather(*(task(i) for i in range(4)))

        asyncio.run(main())
        (m,) = rec.tree.root.nodes
        assert sorted(n.nodes[0].name for n in m.nodes) == [
            f"task{i}" for i in range(4)
        ]
        for lane in m.nodes:
            (t,) = lane.nodes
            assert [c.name for c in t.nodes] == ["step"] * 3

    def test_cancelled_task_records_the_error_and_leaves_others_intact(self, rec):
        async def victim():
            with rec.span("victim"), rec.span("waiting"):
                await asyncio.sleep(10)

        async def survivor():
            with rec.span("survivor"):
                await asyncio.sleep(0.002)

        async def main():
            with rec.span("main"):
                v = asyncio.create_task(victim())
                s = asyncio.create_task(survivor())
                await asyncio.sleep(0.001)
                v.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await v
                await s

        asyncio.run(main())
        (m,) = rec.tree.root.nodes
        by_name = {lane.nodes[0].name: lane.nodes[0] for lane in m.nodes}
        assert by_name["victim"].extra == {"error": "CancelledError"}
        assert by_name["victim"].nodes[0].extra == {"error": "CancelledError"}
        assert by_name["survivor"].extra == {}
        assert by_name["survivor"].end > by_name["survivor"].start

    def test_exit_from_another_thread_closes_the_span_and_what_is_above(self, rec):
        s = rec.span("owned").__enter__()
        inner = rec.span("inner").__enter__()
        pause()
        t = threading.Thread(target=s.__exit__, args=(None, None, None))
        t.start()
        t.join()
        # Out of order from another thread: its node and the one above close,
        # so that what this thread records next is not kept under them.
        assert rec.tree.stk == [rec.tree.root]
        assert not s.is_open and not inner.is_open
        inner.__exit__(None, None, None)  # closes nothing more
        with rec.span("after"):
            pause()
        assert shape(rec.tree.root) == [("owned", [("inner", [])]), ("after", [])]
        assert s.node.end >= s.node.nodes[0].end > s.node.start
        check_tree(rec.tree)


def test_recording_goes_with_the_recorder_not_the_thread():
    import weakref

    rec = orvel.Recorder(mode=2)
    with rec.span("x"):
        pause()
    tree = weakref.ref(rec.tree)
    node = weakref.ref(rec.tree.root)
    del rec
    gc.collect()
    # The thread's context still knows the recorder's lane, but not its trees.
    assert tree() is None and node() is None


@pytest.mark.parametrize("where", ["thread", "other-thread", "task", "wrapped"])
def test_dropped_recorders_leave_nothing_in_threads_and_contexts(run_py, where):
    # One recorder per request, each dropped after one span: what the thread
    # and its context keep must not grow with the number of recorders.
    out = run_py(
        f"""
        import asyncio, contextvars, gc, threading
        import orvel

        def rss_kb():
            with open("/proc/self/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])

        def one():
            rec = orvel.Recorder(mode=2)
            if "{where}" == "task":
                async def req():
                    with rec.span("request"):
                        pass
                async def outer():
                    with rec.span("outer"):
                        await asyncio.create_task(req())
                loop.run_until_complete(outer())
            elif "{where}" == "wrapped":
                def req():
                    with rec.span("request"):
                        pass
                with rec.span("outer"):
                    rec.wrap(req)()
            else:
                with rec.span("request"):
                    pass

        def run(n):
            for _ in range(n):
                one()

        loop = asyncio.new_event_loop()
        if "{where}" == "other-thread":
            go, done = threading.Event(), threading.Event()
            def serve():
                while go.wait() and not done.is_set():
                    go.clear(); run(count); served.set()
            served = threading.Event()
            worker = threading.Thread(target=serve)
            worker.start()
            def batch(n):
                global count
                count = n; served.clear(); go.set(); served.wait()
        else:
            batch = run
        batch(500)
        gc.collect()
        r0, o0 = rss_kb(), len(gc.get_objects())
        c0 = len(contextvars.copy_context())
        batch(20_000)
        gc.collect()
        print(rss_kb() - r0, len(gc.get_objects()) - o0,
              len(contextvars.copy_context()) - c0)
        if "{where}" == "other-thread":
            done.set(); go.set(); worker.join()
        """
    )
    assert out.returncode == 0, out.stderr.decode()
    rss_kb, objects, entries = map(int, out.stdout.split())
    # Before: about 390 B and 1.5 live objects per recorder (7.6 MB, 30,000).
    assert objects < 500 and entries == 0
    # A sanitizer's allocator keeps freed memory in quarantine: its RSS says
    # nothing about leaks, the object count still does.
    assert rss_kb < 2048 or bool(os.environ.get("ORVEL_UNDER_SANITIZER"))


def test_a_recorder_never_takes_a_dropped_recorders_lanes():
    # Lanes are reached through context variables that a dropped recorder
    # hands on to the next one: contexts made while the first was recording
    # still hold its lanes, which must read as none for the second.
    first = orvel.Recorder("first", mode=2)
    with first.span("old"):
        here, there = contextvars.copy_context(), contextvars.copy_context()
    old_tree = first.tree
    del first
    gc.collect()
    second = orvel.Recorder("second", mode=2)

    def record():
        with second.span("new"):
            pause()

    record()
    here.run(record)
    thread = threading.Thread(target=there.run, args=(record,), name="other")
    thread.start()
    thread.join()
    mine, other = second.trees()
    assert mine is second.tree and mine is not old_tree
    assert shape(mine.root) == [("new", []), ("MainThread", [("new", [])])]
    assert shape(other.root) == [("new", [])]
    assert other.extra["thread_name"] == "other"
    assert shape(old_tree.root) == [("old", [])]


class TestSwitchSinkAndMerge:
    def test_disabled_records_nothing_and_costs_nothing_visible(self, rec):
        calls = []

        @rec.trace
        def f(x):
            calls.append(x)
            return x

        rec.enabled = False
        assert rec.stats.enabled is False
        with rec.span("off", k=1) as s:
            s.set(k=2)
        assert f(3) == 3 and calls == [3]
        assert s.node is None
        assert rec.trees() == []
        rec.enabled = True
        with rec.span("on"):
            pause()
        assert names(rec.tree) == ["on"]
        assert rec.stats.overhead_us >= 0

    def test_overhead_is_accumulated(self, rec):
        for _ in range(20000):
            with rec.span("x"):
                pass
        assert rec.stats.overhead_us > 0

    def test_sink_gets_each_top_level_node_and_memory_stays_flat(self):
        got = []

        class Sink:
            closed = False

            def __call__(self, node, tree):
                got.append((node.name, [c.name for c in node.nodes], tree.tid))

            def close(self):
                self.closed = True

        sink = Sink()
        rec = orvel.Recorder(mode=2, sink=sink)
        for i in range(3):
            with rec.span(f"top{i}"), rec.span("child"):
                pass
        tid = rec.tree.tid
        assert got == [(f"top{i}", ["child"], tid) for i in range(3)]
        assert rec.tree.root.nodes == []

        async def main():
            await asyncio.gather(*(asyncio.create_task(one()) for _ in range(3)))

        async def one():
            with rec.span("task-top"):
                await asyncio.sleep(0)

        asyncio.run(main())
        gc.collect()
        assert [g[0] for g in got[3:]] == ["task-top"] * 3
        assert rec.tree.root.nodes == []  # finished tasks leave no node behind
        rec.close()
        assert sink.closed

    def test_sink_error_is_reported_after_closing(self, monkeypatch):
        from orvel.export import SinkError

        def sink(node, tree):
            raise OSError("disk full")

        seen = []
        monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.exc_value))
        rec = orvel.Recorder(mode=2, sink=sink)
        with rec.span("x"):
            pass
        assert rec.tree.stk == [rec.tree.root]
        assert [str(e) for e in seen] == ["disk full"]
        with pytest.raises(SinkError, match="failed to take 1"):
            rec.close()

    def test_forest_and_merge_with_tid_clash(self, rec):
        with rec.span("here"):
            pause()
        other = pickle.loads(pickle.dumps(rec.tree))
        other.extra = dict(other.extra, pid=-5)
        rec.merge([other])
        rec.merge([pickle.loads(pickle.dumps(rec.tree))])
        tids = [t.tid for t in rec.trees()]
        assert len(tids) == 3 and len(set(tids)) == 3
        forest = rec.forest
        assert set(forest) == {os.getpid(), -5}
        assert len(forest[os.getpid()]) == 2
        assert all(
            isinstance(t, _orvel.Tree) for d in forest.values() for t in d.values()
        )

    def test_merge_leaves_another_recorders_trees_as_they_are(self, rec):
        other = orvel.Recorder("other", mode=2)
        with rec.span("mine"):
            pause()
        with other.span("theirs"):
            pause()
        theirs = other.tree
        theirs.tid = rec.tree.tid  # the two clash
        (added,) = rec.merge(other)
        assert theirs.tid == rec.tree.tid and other.trees() == [theirs]
        assert added.tid == f"{theirs.tid}#2" and added is not theirs
        assert rec.trees() == [rec.tree, added]
        # The copy shares the nodes and the open stack, and nothing else moved.
        assert added.root is theirs.root and added.stk == theirs.stk
        assert added.extra == theirs.extra and added.mode == theirs.mode
        assert added.count == theirs.count and added.depth == theirs.depth
        added.tid = theirs.tid
        assert _orvel.serialize_tree_(added) == _orvel.serialize_tree_(theirs)

    @pytest.mark.parametrize(
        "given, joins",
        [
            (lambda rec, fresh: rec, 0),
            (lambda rec, fresh: rec.trees(), 0),
            (lambda rec, fresh: rec.trees()[1], 0),
            (lambda rec, fresh: [rec.tree, rec.tree], 0),
            (lambda rec, fresh: [fresh, fresh, rec.tree], 1),
        ],
        ids=["itself", "its-trees", "a-merged-tree", "its-tree-twice", "new-twice"],
    )
    def test_merge_never_adds_a_tree_twice(self, rec, given, joins):
        with rec.span("here"):
            pause()
        rec.merge(pickle.loads(pickle.dumps(rec.tree)))  # joins as a "#2" copy
        before = [(t, t.tid) for t in rec.trees()]
        fresh = _orvel.Tree("elsewhere")
        added = rec.merge(given(rec, fresh))
        assert [id(t) for t in added] == [id(fresh)] * joins
        assert [(t, t.tid) for t in rec.trees()] == before + [
            (fresh, "elsewhere")
        ] * joins
        assert (
            len(orvel.recording.loads(orvel.recording.dumps(rec)))
            == len(before) + joins
        )

    def test_tasks_of_one_name_each_get_a_tree_under_the_tracer(self):
        async def work():
            await asyncio.sleep(0)

        async def main():
            await asyncio.gather(
                asyncio.create_task(work(), name="worker"),
                asyncio.create_task(work(), name="worker"),
            )

        with orvel.profile() as rec:
            asyncio.run(main())
        workers = [t for t in rec.trees() if t.extra.get("task_name") == "worker"]
        assert len(workers) == 2 and len({t.tid for t in workers}) == 2
        for t in workers:
            assert any(n.name.endswith(".work") for n in walk(t.root))


def _worker_recording(i):
    rec = orvel.Recorder(f"worker{i}", mode=2)
    with rec.span("job", i=i), rec.span("step"):
        time.sleep(0.001)
    return rec.trees()


def test_trees_from_worker_processes_pickle_and_merge():
    rec = orvel.Recorder("parent", mode=2)
    with concurrent.futures.ProcessPoolExecutor(2) as pool:
        results = list(pool.map(_worker_recording, range(3)))
    for trees in results:
        rec.merge(trees)
    trees = rec.trees()
    assert len(trees) == 3
    assert len({t.tid for t in trees}) == 3
    assert sorted(t.root.nodes[0].extra["i"] for t in trees) == [0, 1, 2]
    for t in trees:
        assert shape(t.root) == [("job", [("step", [])])]
        assert t.extra["pid"] != os.getpid()
    assert sum(len(d) for d in rec.forest.values()) == 3


def test_tree_for_context_is_the_lane_tree(rec):
    async def main():
        with rec.span("outer"):
            inner_tree = await asyncio.create_task(in_task())
        return inner_tree

    async def in_task():
        t = rec._tree_for_context()
        t.discover("manual", rec._now(), {})
        pause()
        t.finish("manual", rec._now(), {})
        return t

    tree = asyncio.run(main())
    assert tree is not rec.tree
    (outer,) = rec.tree.root.nodes
    (task_lane,) = outer.nodes
    assert task_lane.name == task_lane.extra["task"]
    assert [n.name for n in task_lane.nodes] == ["manual"]
    assert tree.root is task_lane


def test_collected_recorder_with_open_spans_does_not_crash(run_py):
    # A recorder in a reference cycle with a half-run traced generator: the
    # collector may clear the recorder before the generator's span closes.
    out = run_py(
        """
        import gc
        import orvel

        for _ in range(50):
            rec = orvel.Recorder(mode=2)

            @rec.trace
            def gen():
                with rec.span("inner"):
                    yield 1
                    yield 2

            g = gen()
            next(g)
            rec.keep = (g, rec)  # cycle: recorder -> generator -> recorder
            s = rec.span("left-open").__enter__()
            del rec, g
            gc.collect()
        print("ok")
        """
    )
    assert out.returncode == 0, out.stderr.decode()
    assert out.stdout.decode().strip() == "ok"
