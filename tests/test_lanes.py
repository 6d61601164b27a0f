"""Lanes: where tasks, wrapped calls and traced generators record, and spans
closed from another context than their own."""

import asyncio
import contextlib
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
from _invariants import check_tree

import orvel


def pause():
    time.sleep(0.0005)


def names(node):
    return [c.name for c in node.nodes]


@pytest.fixture
def rec():
    return orvel.Recorder(mode=2)


class TestTasks:
    def test_gathered_tasks_with_nothing_open_each_get_a_top_level_lane(self, rec):
        async def job(i):
            with rec.span(f"job {i}"):
                await asyncio.sleep(0.002)

        async def main():
            await asyncio.gather(*(job(i) for i in range(3)))
            with rec.span("after"):
                pause()

        asyncio.run(main())
        *lanes, after = rec.tree.root.nodes
        assert after.name == "after" and "orvel.lane" not in after.extra
        assert sorted(n for lane in lanes for n in names(lane)) == [
            "job 0",
            "job 1",
            "job 2",
        ]
        for lane in lanes:
            assert lane.extra == {"task": lane.name, "orvel.lane": "task"}
            assert len(lane.nodes) == 1
        # They ran at once: each started before the others ended.
        assert max(n.start for n in lanes) < min(n.end for n in lanes)
        check_tree(rec.tree)

    def test_a_task_made_inside_a_task_sits_under_its_creators_span(self, rec):
        async def child(i):
            with rec.span(f"child {i}"):
                await asyncio.sleep(0.001)

        async def parent(i):
            with rec.span(f"parent {i}"):
                await asyncio.sleep(0)
                await asyncio.create_task(child(i))

        async def main():
            await asyncio.gather(*(parent(i) for i in range(3)))

        asyncio.run(main())
        lanes = rec.tree.root.nodes
        assert len(lanes) == 3
        for lane in lanes:
            (p,) = lane.nodes
            i = p.name.split()[1]
            (sub,) = p.nodes
            assert sub.extra["orvel.lane"] == "task"
            assert names(sub) == [f"child {i}"]
        check_tree(rec.tree)

    def test_the_main_task_records_straight_on_the_threads_tree(self, rec):
        async def main():
            with rec.span("main"):
                await asyncio.sleep(0)

        asyncio.run(main())
        (main_node,) = rec.tree.root.nodes
        assert main_node.name == "main" and "orvel.lane" not in main_node.extra


class TestWrap:
    def test_calls_at_once_in_two_workers_each_get_a_lane(self, rec):
        both_in = threading.Barrier(2, timeout=10)

        def job(i):
            with rec.span(f"job {i}"):
                both_in.wait()
            return i

        with rec.span("outer"):
            wrapped = rec.wrap(job)
            with ThreadPoolExecutor(2) as pool:
                assert sorted(pool.map(wrapped, range(4))) == [0, 1, 2, 3]
        (outer,) = rec.tree.root.nodes
        assert len(outer.nodes) == 4
        for lane in outer.nodes:
            assert lane.extra == {"wrapped": job.__qualname__, "orvel.lane": "wrapped"}
            assert len(lane.nodes) == 1
        assert sorted(n for lane in outer.nodes for n in names(lane)) == [
            f"job {i}" for i in range(4)
        ]
        check_tree(rec.tree)

    def test_a_call_does_not_see_what_an_earlier_call_set(self, rec):
        import contextvars

        var = contextvars.ContextVar("v", default="unset")

        def read_then_set():
            seen = var.get()
            var.set("set")
            return seen

        wrapped = rec.wrap(read_then_set)
        assert [wrapped(), wrapped()] == ["unset", "unset"]


def _interleaved_sync(rec, fast, slow):
    with rec.span("consumer"):
        for _ in zip(slow(3), fast(3), strict=True):
            with rec.span("body"):
                pass


def _interleaved_async(rec, fast, slow):
    async def main():
        with rec.span("consumer"):
            a, b = slow(3), fast(3)
            for _ in range(3):
                await a.__anext__()
                await b.__anext__()
                with rec.span("body"):
                    pass
            for g in (a, b):
                with pytest.raises(StopAsyncIteration):
                    await g.__anext__()

    asyncio.run(main())


def _gens(rec, kind):
    if kind == "sync":

        @rec.trace("slow")
        def slow(n):
            for i in range(n):
                time.sleep(0.003)
                with rec.span("slow step"):
                    pass
                yield i

        @rec.trace("fast")
        def fast(n):
            for i in range(n):
                with rec.span("fast step"):
                    pass
                yield i

    else:

        @rec.trace("slow")
        async def slow(n):
            for i in range(n):
                time.sleep(0.003)
                await asyncio.sleep(0)
                with rec.span("slow step"):
                    pass
                yield i

        @rec.trace("fast")
        async def fast(n):
            for i in range(n):
                await asyncio.sleep(0)
                with rec.span("fast step"):
                    pass
                yield i

    return fast, slow


class TestGenerators:
    @pytest.mark.parametrize("kind", ["sync", "async"])
    def test_interleaved_generators_never_nest_in_one_another(self, rec, kind):
        fast, slow = _gens(rec, kind)
        (_interleaved_sync if kind == "sync" else _interleaved_async)(rec, fast, slow)
        (consumer,) = rec.tree.root.nodes
        by_name = {}
        for n in consumer.nodes:
            by_name.setdefault(n.name, []).append(n)
        (s,), (f,) = by_name["slow"], by_name["fast"]
        assert len(by_name["body"]) == 3
        assert names(s) == ["slow step"] * 3 and names(f) == ["fast step"] * 3
        assert s.extra == {"orvel.lane": "generator"}
        # Each covers its own life, first resume to exhaustion: the slow one
        # started first and outlived all of the fast one's steps.
        assert s.start < f.start and s.end >= f.nodes[-1].end
        assert s.end - s.start >= 8000  # µs: it slept 3 ms at each of 3 items
        check_tree(rec.tree)

    def test_a_pipeline_stage_sits_under_the_stage_that_pulls_it(self, rec):
        @rec.trace("source")
        def source():
            yield from range(3)

        @rec.trace("double")
        def double(items):
            for i in items:
                yield 2 * i

        assert list(double(source())) == [0, 2, 4]
        (d,) = rec.tree.root.nodes
        assert d.name == "double" and names(d) == ["source"]
        check_tree(rec.tree)

    def test_failure_is_recorded_and_close_is_not_a_failure(self, rec):
        @rec.trace("g", kind="x")
        def g():
            yield 1
            raise ValueError("bad")

        with pytest.raises(ValueError, match="bad"):
            list(g())
        it = g()
        next(it)
        it.close()
        failed, closed = rec.tree.root.nodes
        assert failed.extra == {
            "kind": "x",
            "orvel.lane": "generator",
            "error": "ValueError",
            "error.message": "bad",
        }
        assert closed.extra == {"kind": "x", "orvel.lane": "generator"}
        assert rec.tree.stk == [rec.tree.root]

    def test_send_throw_and_return_value_pass_through(self, rec):
        @rec.trace
        def echo():
            got = []
            while True:
                try:
                    v = yield len(got)
                except KeyError:
                    return got
                got.append(v)

        def drive():
            result = yield from echo()
            return result

        it = drive()
        assert next(it) == 0
        assert it.send("a") == 1 and it.send("b") == 2
        with pytest.raises(StopIteration) as stop:
            it.throw(KeyError())
        assert stop.value.value == ["a", "b"]
        (node,) = rec.tree.root.nodes
        assert "error" not in node.extra

    def test_a_top_level_generator_goes_to_the_sink_when_it_ends(self):
        got = []
        rec = orvel.Recorder(mode=2, sink=lambda node, tree: got.append(node))

        @rec.trace("g")
        def g():
            with rec.span("inside"):
                yield 1

        assert list(g()) == [1]
        assert [(n.name, names(n)) for n in got] == [("g", ["inside"])]
        assert rec.tree.root.nodes == []


class TestClosingFromElsewhere:
    def test_a_span_exited_by_another_task_closes_and_nothing_stays_open(self, rec):
        async def main():
            for _ in range(200):
                s = rec.span("handed").__enter__()
                above = rec.span("above").__enter__()
                await asyncio.create_task(_exit_later(s))
                assert not s.is_open and not above.is_open
                above.__exit__(None, None, None)
            with rec.span("last"):
                pass

        async def _exit_later(s):
            s.__exit__(None, None, None)

        asyncio.run(main())
        top = rec.tree.root.nodes
        assert [n.name for n in top] == ["handed"] * 200 + ["last"]
        assert all(names(n) == ["above"] for n in top[:-1])
        assert rec.tree.stk == [rec.tree.root]
        check_tree(rec.tree)


class TestSpanProtocol:
    def test_spans_work_as_ordinary_context_managers(self, rec):
        with contextlib.ExitStack() as stack:
            s = stack.enter_context(rec.span("a"))
            assert s.is_open
        assert not s.is_open
        t = rec.span("b")
        assert type(t).__enter__(t) is t
        assert type(t).__exit__(t, None, None, None) is False

        assert names(rec.tree.root) == ["a", "b"]

    def test_async_spans_work_with_an_async_exit_stack(self, rec):
        async def main():
            async with contextlib.AsyncExitStack() as stack:
                u = await stack.enter_async_context(rec.span("c"))
                assert u.is_open
            return u

        assert not asyncio.run(main()).is_open
        assert names(rec.tree.root) == ["c"]

    @pytest.mark.parametrize(
        "call",
        [
            lambda t: t.__enter__(42),
            lambda t: t.__enter__(),
            lambda t: t.__exit__(),
            lambda t: t.__enter__(orvel.Recorder().span("x"), 1),
            lambda t: t.__exit__(orvel.Recorder().span("x"), x=1),
        ],
        ids=["not-a-span", "no-span", "exit-no-span", "enter-extra", "exit-kw"],
    )
    def test_bad_calls_on_the_type_raise_type_error(self, rec, call):
        with pytest.raises(TypeError):
            call(type(rec.span("x")))

    def test_is_open_is_false_once_an_outer_exit_closed_the_node(self, rec):
        outer = rec.span("outer").__enter__()
        inner = rec.span("inner").__enter__()
        outer.__exit__(None, None, None)
        assert not inner.is_open and "open" not in repr(inner)
        with inner:  # its node is closed: it may open again
            assert inner.is_open
        assert names(rec.tree.root) == ["outer", "inner"]


def test_recorders_sharing_a_sink_write_their_trees_apart():
    got = []

    def sink(node, tree):
        got.append((node.name, tree.tid))

    a, b = orvel.Recorder(sink=sink), orvel.Recorder(sink=sink)
    for r in (a, b):
        with r.span("x"):
            pause()
    assert a.tree.tid != b.tree.tid
    assert got == [("x", a.tree.tid), ("x", b.tree.tid)]
