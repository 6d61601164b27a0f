"""Exhausted memory, interrupts and unsafe paths: ordinary Python exceptions,
never a dead process or a read reported as a success."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest
from _orvel import ForestStats

MEMORY_PROBE = """
import resource, sys, threading
from _orvel import deserialize_node_, deserialize_tree_, nemo_recover, nemo_transform

extra_mb, in_thread = {extra_mb}, {in_thread}
n = 100_000
deep = "n1*" + "[a,0.0,1.0,0$8#{{'k': 1}}" * n + "]" * n
wide = "n1*[r,0.0,1.0,0$0#" + "[a,0.0,1.0,0$8#{{'k': 1}}]" * n + "]"
tree = "t1^t,,0,1,2,1,1e-07,0#%" + deep
packed = nemo_transform("x" * (16 << 20))

def vm():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize"):
            return int(line.split()[1]) * 1024

results = []
def work():
    for read, text in ((deserialize_node_, deep), (deserialize_node_, wide),
                       (deserialize_tree_, tree), (nemo_recover, packed),
                       (deserialize_node_, deep)):
        try:
            value = read(text)
            results.append("ok")
            del value
        except MemoryError:
            results.append("MemoryError")

resource.setrlimit(resource.RLIMIT_AS, (vm() + (extra_mb << 20), resource.RLIM_INFINITY))
if in_thread:
    # the thread's stack comes out of the limit too
    threading.stack_size(1 << 20)
    th = threading.Thread(target=work)
    th.start()
    th.join()
else:
    work()
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print(*results)
"""


@pytest.mark.skipif(
    bool(os.environ.get("ORVEL_UNDER_SANITIZER")),
    reason="a sanitizer reserves more address space than the limit allows",
)
@pytest.mark.parametrize("in_thread", [False, True], ids=["main", "thread"])
@pytest.mark.parametrize("extra_mb", [4, 12, 24, 48, 96])
def test_memory_exhaustion_raises_memory_error(run_py, extra_mb, in_thread):
    r = run_py(MEMORY_PROBE.format(extra_mb=extra_mb, in_thread=in_thread))
    assert r.returncode == 0, r.stderr.decode(errors="replace")
    results = r.stdout.decode().split()
    assert len(results) == 5 and set(results) <= {"ok", "MemoryError"}, results


@pytest.mark.parametrize("exc", ["KeyboardInterrupt", "MemoryError", "SystemExit"])
def test_literal_fallback_lets_interrupts_through(run_py, exc):
    # A literal the fast reader leaves to ast.literal_eval, with literal_eval
    # raising as an interrupt (or exhausted memory) would.
    r = run_py(
        f"""
import ast
from _orvel import deserialize_node_
def boom(text):
    raise {exc}()
ast.literal_eval = boom
try:
    deserialize_node_("n1*[a,0.0,1.0,0$10#{{'k': 1 }}]")
    print("swallowed")
except {exc}:
    print("raised")
"""
    )
    assert r.stdout.decode().split() == ["raised"], r.stdout + r.stderr


def test_literal_fallback_still_warns_on_bad_text(run_py):
    r = run_py(
        """
from _orvel import deserialize_node_
n = deserialize_node_("n1*[a,0.0,1.0,0$8#{'k': x}]")
print(n.extra)
"""
    )
    out = r.stdout.decode()
    assert (
        r.returncode == 0
        and out.startswith("warning: {'k': x}")
        and out.endswith("{}\n")
    )


@pytest.mark.parametrize("path", ["a\x00b", "\x00", "/tmp/\x00x"])
def test_load_tpl_refuses_nul_bytes(tmp_path, path):
    s = ForestStats()
    s.orvel_tpl = "kept"
    with pytest.raises(ValueError, match="null byte"):
        s.load_tpl(path)
    assert s.orvel_tpl == "kept"


def test_load_tpl_on_a_fifo_lets_other_threads_run_and_can_be_interrupted(
    tmp_path, run_py
):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    # The child handles SIGINT as Python does by default even when this
    # process was started with SIGINT ignored (nohup, a background job), which
    # the child would otherwise inherit and then wait on the FIFO for ever.
    code = f"""
import signal, threading, time
signal.signal(signal.SIGINT, signal.default_int_handler)
from _orvel import ForestStats
ticks = []
def tick():
    for _ in range(20):
        ticks.append(1)
        time.sleep(0.01)
threading.Thread(target=tick, daemon=True).start()
print("ready", flush=True)
try:
    ForestStats().load_tpl({str(fifo)!r})
    print("returned")
except KeyboardInterrupt:
    print("interrupted", len(ticks))
"""
    with subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(code)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    ) as p:
        try:
            assert p.stdout.readline() == b"ready\n"
            time.sleep(0.5)
            p.send_signal(signal.SIGINT)
            out, err = p.communicate(timeout=30)
        finally:
            # Whatever failed above, the child blocked on the FIFO does not
            # outlive the test.
            p.kill()
            p.wait(timeout=30)
    words = out.decode().split()
    assert words[0] == "interrupted", out + err
    assert int(words[1]) == 20  # the ticker ran while load_tpl waited


def test_load_tpl_reads_a_regular_file(tmp_path):
    f = tmp_path / "t.txt"
    f.write_bytes(b"a\x00b\r\nc" * 30000)
    s = ForestStats()
    s.load_tpl(str(f))
    assert s.orvel_tpl == "a\x00b\r\nc" * 30000
    s.load_tpl(str(tmp_path / "missing"))
    assert s.orvel_tpl == ""


def test_nemo_recover_of_a_large_text_lets_other_threads_run():
    from _orvel import nemo_recover, nemo_transform

    packed = nemo_transform("y" * (100 << 20))
    ticks = []
    done = threading.Event()

    def tick():
        while not done.is_set():
            ticks.append(1)
            time.sleep(0.001)

    th = threading.Thread(target=tick)
    th.start()
    time.sleep(0.01)
    before = len(ticks)
    out = nemo_recover(packed)
    during = len(ticks) - before
    done.set()
    th.join()
    assert len(out) == 100 << 20
    assert during >= 5


EVENTS_IN_A_NEW_THREAD = """
import resource, threading
from _orvel import Tree

def vm():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize"):
            return int(line.split()[1]) * 1024

tree = Tree("t", {{}}, True, 1024, 1e-07)
tree.mode = 2
results = []

def work():
    # The thread's first call into the module is made under the limit.
    resource.setrlimit(resource.RLIMIT_AS, (vm() + ({extra_mb} << 20), resource.RLIM_INFINITY))
    name = "x" * (1 << 16)
    try:
        for i in range(1_000_000):
            tree.discover(name, float(i), {{}})
        results.append("no limit hit")
    except MemoryError:
        results.append("MemoryError")
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

threading.stack_size(1 << 20)
th = threading.Thread(target=work)
th.start()
th.join()
print(*results)
"""


@pytest.mark.skipif(
    bool(os.environ.get("ORVEL_UNDER_SANITIZER")),
    reason="a sanitizer reserves more address space than the limit allows",
)
@pytest.mark.parametrize("extra_mb", [1, 4, 16])
def test_discover_in_a_new_thread_under_a_memory_limit(run_py, extra_mb):
    r = run_py(EVENTS_IN_A_NEW_THREAD.format(extra_mb=extra_mb))
    assert r.returncode == 0, r.stderr.decode(errors="replace")
    assert r.stdout.decode().split() == ["MemoryError"]
