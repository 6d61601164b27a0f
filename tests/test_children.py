"""`orvel run` following the Python processes a program starts: one
recording, each process its own tracks, each child linked to the call that
started it."""

import json
import os
import subprocess
import sys
import textwrap

import pytest
from _invariants import check_tree
from test_export import perfetto_trace

import orvel
from orvel import export
from orvel.context import trace_ids

pytestmark = pytest.mark.skipif(
    bool(os.environ.get("ORVEL_UNDER_SANITIZER")),
    reason="Python children of a sanitizer build need its runtime preloaded",
)

PROGRAM = """
    import multiprocessing, subprocess, sys, time
    import orvel

    def known():
        return 1

    def init(started):
        for _ in range(3):
            known()
        with started.get_lock():
            started.value += 1

    def work(x):
        return x * x

    def start_pool(method):
        ctx = multiprocessing.get_context(method)
        started = ctx.Value("i", 0)
        with ctx.Pool(2, initializer=init, initargs=(started,)) as pool:
            assert sum(pool.map(work, range(10))) == 285
            # Both workers run before the pool ends them (terminate, SIGTERM).
            while started.value < 2:
                time.sleep(0.005)

    def start_child():
        subprocess.run([sys.executable, "child.py"], check=True)

    if __name__ == "__main__":
        known()
        known()
        start_pool(sys.argv[1])
        with orvel.span("launch"):
            start_child()
"""

CHILD = """
    import sys
    import sitecustomize

    def known():
        return 1

    for _ in range(4):
        known()
    # The program's own sitecustomize still ran; orvel's is not on its path.
    assert sitecustomize.MARK == "theirs", sitecustomize
    assert not any(p.endswith("_boot") for p in sys.path), sys.path
"""


def run(tmp_path, *args, env=None):
    return subprocess.run(
        [sys.executable, "-m", "orvel", "run", *args],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        env=env,
        timeout=120,
    )


def count(tree, name):
    stack, n = list(tree.root.nodes), 0
    while stack:
        node = stack.pop()
        n += node.name.rsplit(".", 1)[-1] == name  # __main__, or __mp_main__
        stack.extend(node.nodes)
    return n


def by_pid(trees):
    out = {}
    for t in trees:
        out.setdefault(t.extra["pid"], []).append(t)
    return out


def span_ids_under(trees, name):
    """The span ids of the nodes named `name` and of everything below them."""
    out = set()
    for t in trees:
        walked = list(trace_ids(t))
        for node, _, _, _ in walked:
            stack = [node] if node.name.endswith(name) else []
            while stack:
                n = stack.pop()
                out.add(n.extra["span_id"])
                stack.extend(n.nodes)
    return out


@pytest.fixture(scope="module", params=["fork", "spawn"])
def recorded(request, tmp_path_factory):
    """One `orvel run` of PROGRAM with the pool's start method, with a
    sitecustomize of the user's own on PYTHONPATH."""
    tmp_path = tmp_path_factory.mktemp(request.param)
    (tmp_path / "prog.py").write_text(textwrap.dedent(PROGRAM))
    (tmp_path / "child.py").write_text(textwrap.dedent(CHILD))
    theirs = tmp_path / "theirs"
    theirs.mkdir()
    (theirs / "sitecustomize.py").write_text("MARK = 'theirs'\n")
    env = dict(os.environ, PYTHONPATH=str(theirs))
    r = run(tmp_path, "prog.py", request.param, env=env)
    assert r.returncode == 0, r.stderr
    assert "wrote orvel.orvel (record, 4 processes," in r.stderr, r.stderr
    # Nothing left behind: the spool is gone, the environment as it was.
    assert not [n for n in os.listdir(tmp_path) if n.startswith(".")]
    return request.param, tmp_path / "orvel.orvel", orvel.load(tmp_path / "orvel.orvel")


def test_every_process_records_its_own_calls(recorded):
    method, _, trees = recorded
    for t in trees:
        check_tree(t)
    procs = by_pid(trees)
    assert len(procs) == 4
    parent = [p for p, ts in procs.items() if "parent_pid" not in ts[0].extra]
    assert len(parent) == 1
    (ppid,) = parent
    names = {}
    for pid, ts in procs.items():
        (name,) = {t.extra["process_name"] for t in ts}
        names[pid] = name
        assert all(t.tid.startswith(f"{pid}.") for t in ts)
        if pid != ppid:
            assert {t.extra["parent_pid"] for t in ts} == {ppid}
    worker = "ForkPoolWorker" if method == "fork" else "SpawnPoolWorker"
    assert sorted(names.values()) == sorted(
        ["prog.py", "child.py", f"{worker}-1", f"{worker}-2"]
    )
    known = {names[p]: sum(count(t, "known") for t in ts) for p, ts in procs.items()}
    assert known == {"prog.py": 2, "child.py": 4, f"{worker}-1": 3, f"{worker}-2": 3}
    work = {names[p]: sum(count(t, "work") for t in ts) for p, ts in procs.items()}
    assert work["prog.py"] == work["child.py"] == 0
    assert work[f"{worker}-1"] + work[f"{worker}-2"] == 10


def test_children_hang_under_the_call_that_started_them(recorded):
    _, path, _ = recorded
    trees = orvel.load(path)  # as saved: no id worked out yet by an export
    procs = by_pid(trees)
    (ppid,) = [p for p, ts in procs.items() if "parent_pid" not in ts[0].extra]
    parents = procs[ppid]
    pool_ids = span_ids_under(parents, "start_pool")
    launch_ids = span_ids_under(parents, "launch")
    parent_trace = {tr for t in parents for _, tr, _, _ in trace_ids(t)}
    for pid, ts in procs.items():
        if pid == ppid:
            continue
        (main,) = [t for t in ts if t.extra["thread_name"] == "MainThread"]
        saved = [n.extra.get("parent_span_id") for n in main.root.nodes]
        linked = [(n, tr, p) for n, tr, _, p in trace_ids(main) if n in main.root.nodes]
        assert linked
        expected = launch_ids if main.extra["process_name"] == "child.py" else pool_ids
        for _, trace, parent in linked:
            assert parent in expected
            assert trace in parent_trace
        # The saved top-level calls name the parent's span themselves.
        assert saved == [p for _, _, p in linked]


def test_exports_show_each_process(recorded):
    _, _, trees = recorded
    names = {t.extra["pid"]: t.extra["process_name"] for t in trees}
    events = json.loads(export.chrome_trace(trees))["traceEvents"]
    shown = {
        e["pid"]: e["args"]["name"] for e in events if e.get("name") == "process_name"
    }
    assert shown == names
    pb, trace = perfetto_trace(export.perfetto(trees))
    processes = {
        p.track_descriptor.process.pid: p.track_descriptor.process.process_name
        for p in trace.packet
        if p.HasField("track_descriptor") and p.track_descriptor.HasField("process")
    }
    assert processes == names


KILLED = """
    import os, signal, subprocess, sys

    def kept():
        pass

    child = subprocess.Popen(
        [sys.executable, "-c", "import time; print(flush=True); time.sleep(60)"],
        stdout=subprocess.PIPE,
    )
    child.stdout.readline()  # its program runs: its recording has started
    kept()
    os.kill(child.pid, signal.SIGKILL)
    child.wait()
"""


def test_a_killed_child_is_reported_not_waited_for(tmp_path):
    (tmp_path / "prog.py").write_text(textwrap.dedent(KILLED))
    r = run(tmp_path, "prog.py")
    assert r.returncode == 0, r.stderr
    assert "1 child process left no recording" in r.stderr
    assert "wrote orvel.orvel (record, 1 thread," in r.stderr
    (t,) = orvel.load(tmp_path / "orvel.orvel")
    assert count(t, "kept") == 1


def test_no_children_and_plain_import_leave_children_alone(tmp_path):
    probe = (
        "import os, sys; "
        "print(os.environ.get('ORVEL_RUN_CHILDREN'), "
        "any(p.endswith('_boot') for p in sys.path))"
    )
    (tmp_path / "prog.py").write_text(
        textwrap.dedent(
            f"""
            import subprocess, sys
            import orvel
            subprocess.run([sys.executable, "-c", {probe!r}], check=True)
            """
        )
    )
    r = run(tmp_path, "--no-children", "prog.py")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "None False\n"
    assert len(orvel.load(tmp_path / "orvel.orvel")) == 1
    plain = subprocess.run(
        [sys.executable, "prog.py"], capture_output=True, text=True, cwd=tmp_path
    )
    assert plain.stdout == "None False\n", plain.stderr


FORK_WHILE_TRACING = """
    import multiprocessing, threading

    stop = threading.Event()

    def spin():
        def busy():
            return 1

        while not stop.wait(0.0005):
            busy()

    def child():
        def known():
            return 2

        for _ in range(5):
            known()

    if __name__ == "__main__":
        spinner = threading.Thread(target=spin)
        spinner.start()
        ctx = multiprocessing.get_context("fork")
        kids = [ctx.Process(target=child, name=f"kid-{i}") for i in range(2)]
        for p in kids:
            p.start()
        for p in kids:
            p.join()
        stop.set()
        spinner.join()
        assert [p.exitcode for p in kids] == [0, 0]
"""


@pytest.mark.parametrize("options", [[], ["--c-calls"]], ids=["frame-hook", "c-calls"])
def test_a_fork_while_threads_trace_starts_the_child_afresh(tmp_path, options):
    """The child holds a copy of the parent's tracer mid-call in every
    thread: it records only what it runs itself, in its own tracks."""
    (tmp_path / "prog.py").write_text(textwrap.dedent(FORK_WHILE_TRACING))
    r = run(tmp_path, *options, "prog.py")
    assert r.returncode == 0, r.stderr
    trees = orvel.load(tmp_path / "orvel.orvel")
    for t in trees:
        check_tree(t)
    kids = {p: ts for p, ts in by_pid(trees).items() if "parent_pid" in ts[0].extra}
    assert sorted(ts[0].extra["process_name"] for ts in kids.values()) == [
        "kid-0",
        "kid-1",
    ]
    for ts in kids.values():
        assert [t.extra["thread_name"] for t in ts] == ["MainThread"]
        assert sum(count(t, "known") for t in ts) == 5
        assert sum(count(t, "busy") for t in ts) == 0


def test_orvel_run_under_orvel_run_records_into_its_own_file(tmp_path):
    (tmp_path / "inner.py").write_text("def inner_work():\n    pass\n\ninner_work()\n")
    (tmp_path / "prog.py").write_text(
        "import subprocess, sys\n"
        "subprocess.run([sys.executable, '-m', 'orvel', 'run', '-o', 'inner.orvel',"
        " 'inner.py'], check=True)\n"
    )
    r = run(tmp_path, "prog.py")
    assert r.returncode == 0, r.stderr
    assert r.stderr.count("wrote inner.orvel (record, 1 thread,") == 1, r.stderr
    assert len(by_pid(orvel.load(tmp_path / "orvel.orvel"))) == 1
    (inner,) = orvel.load(tmp_path / "inner.orvel")
    assert [n.name for n in inner.root.nodes] == ["__main__.<module>"]
    assert count(inner, "inner_work") == 1
