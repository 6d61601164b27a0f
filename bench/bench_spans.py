"""Spans and traced calls of orvel.Recorder, side by side with the bare core and peers.

Run:  python bench/bench_spans.py        (viztracer and OpenTelemetry: `bench` extra)
Prints two Markdown tables: CPU time per interval (medians of interleaved
rounds, one process) with the ratios the targets use, and bytes per retained
interval (each measured in a fresh interpreter by its resident-set growth).
"""

import contextlib
import functools
import gc
import os
import statistics
import subprocess
import sys
import textwrap
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _orvel  # noqa: E402
from _common import table  # noqa: E402

import orvel  # noqa: E402

N = int(os.environ.get("ORVEL_BENCH_N", 200_000))
N_PEER = max(N // 10, 1000)
ROUNDS = int(os.environ.get("ORVEL_BENCH_ROUNDS", 7))


def empty():
    pass


def w_loop(n):
    for _ in range(n):
        empty()


def w_pair(n):
    t = _orvel.Tree()
    d, f = t.discover, t.finish
    for _ in range(n):
        d("x", 1.0, {})
        f("x", 2.0, {})


def w_span(mode):
    def run(n):
        span = orvel.Recorder(mode=mode).span
        for _ in range(n):
            with span("x"):
                pass

    return run


def w_span_attrs(n):
    span = orvel.Recorder(mode=2).span
    for _ in range(n):
        with span("x", k=1):
            pass


def w_traced(n):
    f = orvel.Recorder(mode=2).trace(empty)
    for _ in range(n):
        f()


def w_with_null(n):
    # The `with` statement's own cost: a reused context manager whose methods
    # do nothing (Python-level, as every context manager of the stdlib that
    # does nothing is).
    cm = contextlib.nullcontext()
    for _ in range(n):
        with cm:
            pass


def w_with_rlock(n):
    # A context manager written in C: `_thread.RLock`, uncontended.
    cm = threading.RLock()
    for _ in range(n):
        with cm:
            pass


def w_partial(n):
    # A call forwarded by a C-level wrapper that does nothing else.
    f = functools.partial(empty)
    for _ in range(n):
        f()


def w_disabled(n):
    rec = orvel.Recorder()
    rec.enabled = False
    span = rec.span
    for _ in range(n):
        with span("x"):
            pass


def w_viztracer(n):
    from viztracer import VizTracer

    tracer = VizTracer(tracer_entries=2 * n + 1000, verbose=0)
    tracer.start()
    for _ in range(n):
        empty()
    tracer.stop()
    tracer.clear()


def w_otel(n):
    from opentelemetry.sdk.trace import TracerProvider

    tracer = TracerProvider().get_tracer("bench")
    for _ in range(n):
        with tracer.start_as_current_span("x"):
            pass


def have(module):
    try:
        __import__(module)
        return True
    except ImportError:
        return False


def cpu_ns(fn, n):
    gc.collect()
    gc.disable()
    try:
        t0 = time.process_time()
        fn(n)
        return (time.process_time() - t0) / n * 1e9
    finally:
        gc.enable()


def timing_table():
    work = {
        "empty function call (loop baseline)": (w_loop, N),
        "bare `discover`+`finish` pair, constant times, `{}`": (w_pair, N),
        '`with rec.span("x")` (mode 2: every span kept)': (w_span(2), N),
        '`with rec.span("x")` (mode 0, default)': (w_span(0), N),
        '`with rec.span("x", k=1)`': (w_span_attrs, N),
        "`@rec.trace`d empty function call": (w_traced, N),
        '`with rec.span("x")`, recording off': (w_disabled, N),
        "floor: `with` on a reused `contextlib.nullcontext()`": (w_with_null, N),
        "floor: `with` on an uncontended `threading.RLock`": (w_with_rlock, N),
        "floor: call through `functools.partial(f)`": (w_partial, N),
    }
    if have("viztracer"):
        work["viztracer, traced empty function call"] = (w_viztracer, N)
    if have("opentelemetry.sdk"):
        work["OpenTelemetry SDK `start_as_current_span`"] = (w_otel, N_PEER)
    samples = {k: [] for k in work}
    for _ in range(ROUNDS):  # interleaved: each round runs every workload once
        for k, (fn, n) in work.items():
            samples[k].append(cpu_ns(fn, n))
    med = {k: statistics.median(v) for k, v in samples.items()}
    pair = med["bare `discover`+`finish` pair, constant times, `{}`"]
    loop = med["empty function call (loop baseline)"]
    viz = med.get("viztracer, traced empty function call")
    viz_cost = viz - loop if viz is not None else None
    rows = []
    for k, v in med.items():
        rows.append(
            [
                k,
                f"{v:.0f}",
                f"{v / pair:.2f}",
                f"{v / viz_cost:.2f}" if viz_cost else "-",
            ]
        )
    header = [
        "per interval (CPU ns, median)",
        "ns",
        "x bare pair",
        "x viztracer per call",
    ]
    print(table(header, rows, "lrrr"))
    if viz_cost:
        print(
            f"\nviztracer's cost per traced call: {viz_cost:.0f} ns "
            "(traced loop minus the plain loop)"
        )
        traced = med["`@rec.trace`d empty function call"] - loop
        print(
            f"`@rec.trace`d call, added over the plain call: {traced:.0f} ns, "
            f"{traced / viz_cost:.2f} x viztracer's (both as added cost)"
        )


MEM_N = 200_000

MEM_CODE = {
    "orvel span, no attributes (mode 2)": """
        import orvel
        rec = orvel.Recorder(mode=2)
        span = rec.span
        def run():
            for _ in range(N):
                with span("x"):
                    pass
        keep = rec
    """,
    "bare core node (`discover`+`finish`)": """
        import _orvel
        t = _orvel.Tree()
        def run():
            for _ in range(N):
                t.discover("x", 1.0, {})
                t.finish("x", 2.0, {})
        keep = t
    """,
    "viztracer entry": """
        from viztracer import VizTracer
        tracer = VizTracer(tracer_entries=N + 1000, verbose=0)
        def f():
            pass
        def run():
            tracer.start()
            for _ in range(N):
                f()
            tracer.stop()
        keep = tracer
    """,
}


def rss_per_item(code):
    script = (
        textwrap.dedent(f"""
        import gc
        N = {MEM_N}
        def rss():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * 4096
    """)
        + textwrap.dedent(code)
        + textwrap.dedent("""
        gc.collect()
        before = rss()
        run()
        gc.collect()
        print((rss() - before) / N)
    """)
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    if out.returncode != 0:
        return None
    return float(out.stdout.strip().splitlines()[-1])


def memory_table():
    rows = []
    for k, code in MEM_CODE.items():
        if "viztracer" in k and not have("viztracer"):
            continue
        v = rss_per_item(code)
        rows.append([k, "-" if v is None else f"{v:.0f}"])
    print(table(["retained interval", "bytes (RSS growth / count)"], rows, "lr"))


if __name__ == "__main__":
    print(f"python bench/bench_spans.py  (N={N}, peers N={N_PEER}, rounds={ROUNDS})\n")
    timing_table()
    print()
    memory_table()
