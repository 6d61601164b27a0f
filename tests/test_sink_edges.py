"""Sinks at the edges of a run: writes that fail, a program's own exceptions,
forks, spans that end after close(), and a program that ends without
closing."""

from __future__ import annotations

import asyncio
import gc
import io
import json
import os
import sys
import textwrap
import threading
import time

import _orvel
import pytest
from conftest import run_python
from test_export import chrome_slices, perfetto_slices
from test_export_sinks import SINKS

import orvel
from orvel import export

STREAMING = ["chrome", "otlp_json", "perfetto"]


def span_names(fmt, data):
    """Every span's name in `data`, in the order written."""
    read = SINKS[fmt][1]
    if fmt == "chrome":
        return [s[1] for slices in chrome_slices(data).values() for s in slices]
    if fmt == "perfetto":
        return [s[1] for slices in perfetto_slices(data)[0].values() for s in slices]
    return read(data)


class Flaky(io.BytesIO):
    """A binary file whose writes fail while `failing` is set (a write that
    fails takes nothing), counting the failures."""

    def __init__(self):
        super().__init__()
        self.failing = False
        self.failures = 0

    def write(self, data):
        if self.failing:
            self.failures += 1
            raise OSError(28, "No space left on device")
        return super().write(data)


@pytest.fixture
def unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.exc_value))
    return seen


def record(rec, n, name="work"):
    for i in range(n):
        with rec.span(name, i=i):
            pass


# -- writes that fail ---------------------------------------------------------


@pytest.mark.parametrize("fmt", STREAMING)
def test_a_block_that_fails_once_is_written_again(fmt, unraisable):
    out = Flaky()
    sink = SINKS[fmt][0](out)
    rec = orvel.Recorder(sink=sink, mode=2)
    # Each part fills more than one block (256 KiB) in every format.
    n = 15_000
    record(rec, n)
    out.failing = True  # the next block fails...
    record(rec, n)
    assert out.failures >= 1
    out.failing = False  # ...and space comes back
    record(rec, n)
    rec.close()
    assert len(unraisable) == out.failures  # each failed write, as it happened
    assert all(isinstance(e, OSError) for e in unraisable)
    assert span_names(fmt, out.getvalue()) == ["work"] * (3 * n)
    assert (sink.spans, sink.lost) == (3 * n, 0)


def big_subtree(n):
    tree = _orvel.Tree("t", {"thread_id": 1, "thread_name": "main", "pid": 1})
    tree.discover("batch", 1.7e15, {})
    for i in range(n - 1):
        tree.discover("work", 1.7e15 + i, {})
        tree.finish("work", 1.7e15 + i + 0.5, {})
    tree.finish("batch", 1.7e15 + n, {})
    return tree.get_root().nodes[0], tree


@pytest.mark.parametrize("fmt", STREAMING)
def test_a_sink_that_cannot_write_for_long_stops_and_counts_the_loss(fmt):
    node, tree = big_subtree(10_000)
    out = Flaky()
    sink = SINKS[fmt][0](out)
    sink(node, tree)
    out.failing = True
    fed = 1
    while not sink.lost:  # held back in memory until the sink gives up
        with pytest.raises(OSError, match="No space"):
            sink(node, tree)
        fed += 1
        assert fed < 200, "the sink keeps holding what it cannot write"
    assert out.failures < fed  # one try per further block, not per subtree
    out.failing = False
    sink(node, tree)  # after giving up, counted and not written
    with pytest.raises(export.SinkError, match=f"lost {sink.lost} of") as e:
        sink.close()
    assert e.value.lost == sink.lost == (fed + 1) * 10_000 - sink.spans
    assert isinstance(e.value.__cause__, OSError)
    # The file holds whole subtrees, and closes into a valid one.
    names = span_names(fmt, out.getvalue())
    assert len(names) == sink.spans and sink.spans % 10_000 == 0


FILL_DISK = """
    import json, os, resource, signal, sys
    import orvel
    from orvel import export
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    fmt, recover, path = sys.argv[1], sys.argv[2] == "1", sys.argv[3]
    seen = []
    sys.unraisablehook = lambda u: seen.append(type(u.exc_value).__name__)
    _, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (64 << 10, hard))
    cls = {"chrome": export.ChromeTraceSink, "otlp_json": export.OtlpJsonSink,
           "perfetto": export.PerfettoSink, "collapsed": export.CollapsedSink}[fmt]
    rec = orvel.Recorder(sink=cls(path), mode=2)
    def work(n):
        for i in range(n):
            # Collapsed stacks fold equal paths: distinct ones make a file.
            with rec.span(f"work{i}" if fmt == "collapsed" else "work", i=i):
                pass
    work(8000)  # a block or more past the limit
    if recover:
        resource.setrlimit(resource.RLIMIT_FSIZE, (hard, hard))
    work(3000)
    try:
        rec.close()
        closed = "ok"
    except OSError as e:
        closed = type(e).__name__
    print(json.dumps({"closed": closed, "seen": seen,
                      "files": os.listdir(os.path.dirname(path))}))
"""


@pytest.mark.parametrize(
    "fmt, recover",
    [(f, r) for f in STREAMING for r in (True, False)] + [("collapsed", False)],
)
def test_a_file_that_cannot_grow(fmt, recover, tmp_path):
    """The real file system: a block cut short by the size limit is taken back
    and written whole once there is room; with no room, close() raises and
    leaves no temporary file behind."""
    path = tmp_path / "out" / "trace"
    path.parent.mkdir()
    script = textwrap.dedent(FILL_DISK)
    r = run_python(
        f"import sys; sys.argv[1:] = {[fmt, str(int(recover)), str(path)]!r}\n" + script
    )
    assert r.returncode == 0, r.stderr.decode()
    got = json.loads(r.stdout)
    if recover:
        assert got["closed"] == "ok" and got["files"] == ["trace"]
        assert got["seen"] and set(got["seen"]) == {"OSError"}
        assert span_names(fmt, path.read_bytes()) == ["work"] * 11_000
    else:
        assert got == {"closed": "SinkError", "seen": got["seen"], "files": []}


# -- the program's own exception comes first ---------------------------------


class Refusing:
    def __call__(self, node, tree):
        raise OSError("disk full")


def failing_sink(kind):
    if kind == "callable":
        return Refusing()
    out = Flaky()
    out.failing = True
    sink = export.ChromeTraceSink(io.BytesIO())
    sink._out = out.write  # the header went out; every block fails
    return sink


@pytest.mark.parametrize("kind", ["native", "callable"])
@pytest.mark.parametrize("how", ["span", "traced"])
@pytest.mark.parametrize("raises", [True, False], ids=["KeyError", "no error"])
def test_a_failing_sink_never_replaces_the_programs_flow(kind, how, raises, unraisable):
    rec = orvel.Recorder(sink=failing_sink(kind), mode=2)

    def body():
        record(rec, 3000)  # nested: one subtree larger than a block
        if raises:
            raise KeyError("mine")
        return "done"

    traced = rec.trace(body, "top")
    try:
        if how == "span":
            with rec.span("top"):
                result = body()
        else:
            result = traced()
    except KeyError as e:
        assert raises and e.args == ("mine",)
    else:
        assert not raises and result == "done"
    assert unraisable and all(isinstance(e, OSError) for e in unraisable)
    assert rec.tree.root.nodes == []
    with pytest.raises(export.SinkError, match="3001|1 top-level"):
        rec.close()


# -- forks --------------------------------------------------------------------

FORK = """
    import json, os, sys
    import orvel
    from orvel import export
    path = sys.argv[1]
    rec = orvel.Recorder(sink=export.ChromeTraceSink(path), mode=2)
    def work(name, n):
        for _ in range(n):
            with rec.span(name):
                pass
    work("parent", 100)
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        work("child", 100)
        rec.close()
        print(json.dumps({"who": "child", "dropped": rec.sink.dropped}), flush=True)
        sys.exit(0)  # runs the exit hooks, which must leave the file alone
    _, status = os.waitpid(pid, 0)
    work("parent", 100)
    rec.close()
    print(json.dumps({"who": "parent", "status": status, "dropped": rec.sink.dropped,
                      "files": os.listdir(os.path.dirname(path))}))
"""


def test_a_forked_child_never_commits_its_parents_sink(tmp_path):
    path = tmp_path / "trace.json"
    r = run_python(
        f"import sys; sys.argv[1:] = [{str(path)!r}]\n" + textwrap.dedent(FORK)
    )
    assert r.returncode == 0, r.stderr.decode()
    child, parent = (json.loads(line) for line in r.stdout.splitlines())
    assert child == {"who": "child", "dropped": 100}
    assert parent == {
        "who": "parent",
        "status": 0,
        "dropped": 0,
        "files": ["trace.json"],
    }
    assert span_names("chrome", path.read_bytes()) == ["parent"] * 200


# -- spans that end after close() ---------------------------------------------


def test_spans_that_end_after_close_are_counted(unraisable):
    out = io.BytesIO()
    rec = orvel.Recorder(sink=export.ChromeTraceSink(out), mode=2)
    with rec.span("request"):  # still running at shutdown
        with rec.span("done-before"):
            pass
        rec.close()
        with rec.span("after"):
            pass
    with rec.span("late"), rec.span("inner"):
        pass
    assert unraisable == []
    (slices,) = chrome_slices(out.getvalue()).values()
    assert [(d, n, a) for d, n, _, _, a in slices] == [
        (0, "request", {"orvel.unfinished": True}),
        (1, "done-before", {}),
    ]
    # Each subtree handed over after close() counts whole: request (written
    # unfinished before) with done-before and after, then late and inner.
    assert rec.sink.dropped == 3 + 2
    assert rec.tree.root.nodes == []
    with pytest.raises(ValueError, match="closed"):  # a direct call is a mistake
        rec.sink(_orvel.Node("x", 1.0, 2.0, {}), rec.tree)


# -- a program that ends without close() --------------------------------------

ENDINGS = {
    "never closes": "",
    "uncaught exception": "raise KeyError('boom')",
    "sys.exit(3)": "raise SystemExit(3)",
}


@pytest.mark.parametrize("ending", sorted(ENDINGS))
@pytest.mark.parametrize("fmt", ["chrome", "otlp_json"])
def test_the_trace_is_committed_however_the_program_ends(ending, fmt, tmp_path):
    path = tmp_path / "trace"
    cls = SINKS[fmt][0].__name__
    code = f"""
        import threading, time
        import orvel
        from orvel import export
        rec = orvel.Recorder(sink=export.{cls}({str(path)!r}), mode=2)
        for i in range(2000):
            with rec.span("work"):
                pass
        started = threading.Event()
        def daemon():
            with rec.span("still-open"):
                started.set()
                time.sleep(60)
        threading.Thread(target=daemon, daemon=True).start()
        started.wait()
        {ENDINGS[ending]}
    """
    r = run_python(code)
    status = {"never closes": 0, "uncaught exception": 1, "sys.exit(3)": 3}
    assert r.returncode == status[ending], r.stderr
    assert os.listdir(tmp_path) == ["trace"]
    data = path.read_bytes()
    assert span_names(fmt, data) == ["work"] * 2000 + ["still-open"]
    assert data.count(b"orvel.unfinished") == 1


def test_a_dropped_sink_finishes_its_file(tmp_path):
    path = tmp_path / "t.json"
    rec = orvel.Recorder(sink=export.ChromeTraceSink(path), mode=2)
    record(rec, 10)
    del rec
    gc.collect()
    assert os.listdir(tmp_path) == ["t.json"]
    assert span_names("chrome", path.read_bytes()) == ["work"] * 10


def test_recorder_as_context_manager_closes_its_sink(tmp_path, unraisable):
    path = tmp_path / "t.json"
    sink = export.ChromeTraceSink(path)
    with pytest.raises(KeyError), orvel.Recorder(sink=sink) as rec, rec.span("request"):
        raise KeyError("boom")
    (slices,) = chrome_slices(path.read_bytes()).values()
    assert [(s[1], s[4]) for s in slices] == [
        ("request", {"error": "KeyError", "error.message": "'boom'"})
    ]
    # While an exception leaves the block, a failing close is reported instead.
    with pytest.raises(KeyError), orvel.Recorder(sink=Refusing()) as rec, rec.span("r"):
        raise KeyError("boom")
    assert [type(e) for e in unraisable] == [OSError, export.SinkError]


def test_close_waits_for_a_block_another_thread_is_writing():
    class Slow(io.BytesIO):
        def __init__(self):
            super().__init__()
            self.writing = threading.Event()

        def write(self, data):
            if len(data) > 1000:
                self.writing.set()
                time.sleep(0.05)  # lets go of the GIL mid-block
            return super().write(data)

    out = Slow()
    sink = export.ChromeTraceSink(out)
    node, tree = big_subtree(3000)
    feeder = threading.Thread(target=sink, args=(node, tree))
    feeder.start()
    assert out.writing.wait(10)
    sink.close()  # neither refused nor cutting the block short
    feeder.join()
    assert span_names("chrome", out.getvalue()) == ["batch"] + ["work"] * 2999


# -- lanes of tasks and wrapped threads still open at the end ------------------

OPEN_LANES = """
    import asyncio, sys, threading
    import orvel
    from orvel import export
    rec = orvel.Recorder(sink=export.{cls}({path!r}), mode=2)
    started = threading.Event()

    def wrapped():
        with rec.span("in-wrapped"):
            started.set()
            threading.Event().wait(60)

    async def task():
        with rec.span("in-task"):
            await asyncio.sleep(60)

    async def main():
        asyncio.get_running_loop().create_task(task())
        await asyncio.sleep(0.01)
        threading.Thread(target=rec.wrap(wrapped), daemon=True).start()
        started.wait()
        {ending}

    loop = asyncio.new_event_loop()
    loop.run_until_complete(main())  # leaves the task pending
"""


@pytest.mark.parametrize("ending", ["", "rec.close()"], ids=["exit", "close"])
@pytest.mark.parametrize("fmt", ["chrome", "otlp_json"])
def test_open_spans_of_tasks_and_wrapped_threads_are_written_unfinished(
    fmt, ending, tmp_path
):
    path = tmp_path / "trace"
    code = OPEN_LANES.format(cls=SINKS[fmt][0].__name__, path=str(path), ending=ending)
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert b"Exception ignored" not in r.stderr, r.stderr
    data = path.read_bytes()
    assert sorted(span_names(fmt, data)) == ["in-task", "in-wrapped"]
    assert data.count(b"orvel.unfinished") == 2


def test_a_task_inside_an_open_span_marks_its_own_spans_unfinished():
    out = io.BytesIO()
    rec = orvel.Recorder(sink=export.ChromeTraceSink(out), mode=2)

    async def task():
        with rec.span("in-task"):
            await asyncio.sleep(60)

    async def main():
        with rec.span("outer"):
            t = asyncio.get_running_loop().create_task(task(), name="t")
            await asyncio.sleep(0.01)
            rec.close()
            t.cancel()

    asyncio.run(main())
    # The task's lane is a track of its own, shown from its first span.
    thread, lane = chrome_slices(out.getvalue()).values()
    marked = [(n, a.get("orvel.unfinished", False)) for _, n, _, _, a in thread + lane]
    assert marked == [("outer", True), ("t", True), ("in-task", True)]
