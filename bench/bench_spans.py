"""Spans and traced calls of orvel.Recorder, side by side with the bare core and peers.

    python bench/bench_spans.py [--quick] [--n N] [--rounds R]

(viztracer and OpenTelemetry: the `bench` extra.) CPU time per interval:
interleaved rounds in one process, each figure that round's run minus the
same round's empty loop of the same length, as medians with the min-max of the
rounds. A run is what the user pays: the Recorder made, the spans recorded and
the recording released (`del`); viztracer from start() to clear(), made before
its clock starts. Then bytes per retained interval, each measured in a fresh
interpreter by its resident-set growth.
"""

import argparse
import contextlib
import functools
import gc
import os
import subprocess
import sys
import textwrap
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _orvel  # noqa: E402
from _common import (  # noqa: E402
    Report,
    command_line,
    cpu_ns,
    per_round,
    rounds,
    timed,
)

import orvel  # noqa: E402


def empty():
    pass


def w_loop(n):
    # The loop every span row subtracts: the same `for`, an empty body.
    for _ in range(n):
        pass


def w_call(n):
    # The loop every traced-call row subtracts to give the cost added to a call.
    for _ in range(n):
        empty()


def w_pair(n):
    t = _orvel.Tree()
    d, f = t.discover, t.finish
    for _ in range(n):
        d("x", 1.0, {})
        f("x", 2.0, {})
    del t, d, f


def w_span(**kw):
    def run(n):
        rec = orvel.Recorder(**kw)
        span = rec.span
        for _ in range(n):
            with span("x"):
                pass
        del rec, span

    return run


def w_span_attrs(n):
    rec = orvel.Recorder()
    span = rec.span
    for _ in range(n):
        with span("x", k=1):
            pass
    del rec, span


def w_span_two_attrs(n):
    rec = orvel.Recorder(mode=2)
    span = rec.span
    for _ in range(n):
        with span("x", rows=1, host="h1"):
            pass
    del rec, span


def w_traced(n):
    rec = orvel.Recorder()
    f = rec.trace(empty)
    for _ in range(n):
        f()
    del rec, f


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


def c_viztracer(n):
    """viztracer made before the clock starts (its buffer is its set-up);
    timed from start() to clear(), its entries dropped."""
    from viztracer import VizTracer

    tracer = VizTracer(tracer_entries=2 * n + 1000, verbose=0, ignore_c_function=True)
    gc.collect()
    t0 = cpu_ns()
    tracer.start()
    for _ in range(n):
        empty()
    tracer.stop()
    tracer.clear()
    return cpu_ns() - t0


def c_otel(n):
    """The SDK's provider and tracer made before the clock starts."""
    from opentelemetry.sdk.trace import TracerProvider

    tracer = TracerProvider().get_tracer("bench")
    gc.collect()
    t0 = cpu_ns()
    for _ in range(n):
        with tracer.start_as_current_span("x"):
            pass
    return cpu_ns() - t0


def have(module):
    try:
        __import__(module)
        return True
    except ImportError:
        return False


PAIR = "bare `discover`+`finish` pair, constant times, `{}`"
SPAN = '`with rec.span("x")` (default: every span kept)'
TRACED = "`@rec.trace`d empty function call"
VIZ = "viztracer, traced empty function call"
SPAN_MODE2 = '`with rec.span("x")` (mode 2)'
SPAN2 = '`with rec.span("x", rows=1, host="h1")` (mode 2)'
OTEL = "OpenTelemetry SDK `start_as_current_span`"


def timing_table(report, n, n_peer, n_rounds):
    # name: (contender, n, the loop it subtracts)
    work = {
        "empty loop": (timed(w_loop, n), n, None),
        "empty loop (peer size)": (timed(w_loop, n_peer), n_peer, None),
        "empty function call": (timed(w_call, n), n, "empty loop"),
        PAIR: (timed(w_pair, n), n, "empty loop"),
        SPAN: (timed(w_span(), n), n, "empty loop"),
        SPAN_MODE2: (timed(w_span(mode=2), n), n, "empty loop"),
        '`with rec.span("x")` (zin_threshold=1e-7)': (
            timed(w_span(zin_threshold=1e-7), n),
            n,
            "empty loop",
        ),
        '`with rec.span("x", k=1)`': (timed(w_span_attrs, n), n, "empty loop"),
        SPAN2: (timed(w_span_two_attrs, n), n, "empty loop"),
        TRACED: (timed(w_traced, n), n, "empty loop"),
        '`with rec.span("x")`, recording off': (timed(w_disabled, n), n, "empty loop"),
        "floor: `with` on a reused `contextlib.nullcontext()`": (
            timed(w_with_null, n),
            n,
            "empty loop",
        ),
        "floor: `with` on an uncontended `threading.RLock`": (
            timed(w_with_rlock, n),
            n,
            "empty loop",
        ),
        "floor: call through `functools.partial(f)`": (
            timed(w_partial, n),
            n,
            "empty loop",
        ),
    }
    if have("viztracer"):
        work[VIZ] = (lambda: c_viztracer(n), n, "empty loop")
    if have("opentelemetry.sdk"):
        work[OTEL] = (lambda: c_otel(n_peer), n_peer, "empty loop (peer size)")
    samples = rounds({k: v[0] for k, v in work.items()}, n_rounds)
    fig = {
        k: per_round(samples, k, loop) / count for k, (_, count, loop) in work.items()
    }
    call = fig["empty function call"]
    pair = fig[PAIR]
    viz_added = fig[VIZ] - call if VIZ in fig else None
    rows = []
    for k, (_, _, loop) in work.items():
        if loop is None:
            continue
        v = fig[k]
        rows.append(
            [
                k,
                v.fmt(),
                v.spread(),
                (v / pair).fmt(2),
                (v / viz_added).fmt(2) if viz_added else "-",
            ]
        )
    report.table(
        "CPU ns per interval, the empty loop subtracted (median and min–max of "
        "the rounds); ratios taken round by round",
        ["per interval", "ns", "min–max", "x bare pair", "x viztracer added per call"],
        rows,
        "lrrrr",
        headline=1,
    )
    if viz_added:
        traced = fig[TRACED] - call
        span = fig[SPAN]
        against = "viztracer's added cost per traced call"
        report.target(
            '`with rec.span("x")`, every span kept (mode 2)',
            fig[SPAN_MODE2] / viz_added,
            0.5,
            against=against,
        )
        report.target(
            '`with rec.span("x", ...)`, two attributes (mode 2)',
            fig[SPAN2] / viz_added,
            1.5,
            against=against,
        )
        report.target(
            "`@rec.trace`d empty call, added cost",
            traced / viz_added,
            0.35,
            against=against,
        )
        report.table(
            "Against viztracer's cost per traced call (its traced loop minus the "
            "plain call loop, start() to clear())",
            ["what", "ns", "min–max", "x viztracer"],
            [
                ["viztracer, added per call", viz_added.fmt(), viz_added.spread(), ""],
                [
                    "span, added to the empty loop",
                    span.fmt(),
                    span.spread(),
                    (span / viz_added).fmt(2),
                ],
                [
                    "`@rec.trace`d call, added to the plain call",
                    traced.fmt(),
                    traced.spread(),
                    (traced / viz_added).fmt(2),
                ],
            ],
            "lrrr",
        )


MEM_N = 200_000

MEM_CODE = {
    "orvel span, no attributes": """
        import orvel
        rec = orvel.Recorder()
        span = rec.span
        def run():
            for _ in range(N):
                with span("x"):
                    pass
        keep = rec
    """,
    "orvel `@rec.trace`d call": """
        import orvel
        rec = orvel.Recorder()
        @rec.trace
        def f():
            pass
        def run():
            for _ in range(N):
                f()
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
        tracer = VizTracer(tracer_entries=N + 1000, verbose=0,
                           ignore_c_function=True)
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


def memory_table(report):
    rows = []
    for k, code in MEM_CODE.items():
        if "viztracer" in k and not have("viztracer"):
            continue
        v = rss_per_item(code)
        rows.append([k, "-" if v is None else f"{v:.0f}"])
        if v is not None and k.startswith("orvel"):
            report.target(f"bytes per retained {k[6:]}", v, 56, "B")
    report.table(
        f"Memory per retained interval ({MEM_N:,} in a fresh interpreter)",
        ["retained interval", "bytes (RSS growth / count)"],
        rows,
        "lr",
    )


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--n", type=int, default=None, help="intervals per run")
    ap.add_argument("--rounds", type=int, default=None)
    args = ap.parse_args()
    n = args.n or (50_000 if args.quick else 200_000)
    n_peer = max(n // 10, 1000)
    n_rounds = args.rounds or (3 if args.quick else 7)
    report = Report(command_line())
    report.note(
        f"{n:,} intervals per run ({n_peer:,} for OpenTelemetry), {n_rounds} "
        "interleaved rounds, CPU time (process_time_ns)"
    )
    timing_table(report, n, n_peer, n_rounds)
    memory_table(report)
    report.finish()


if __name__ == "__main__":
    main()
