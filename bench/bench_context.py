"""Trace context: what `orvel.inject()` costs, what the OTLP/HTTP sink adds to
a span on the recording thread, and a span with and without a remote parent.

    python bench/bench_context.py [--quick] [--n N] [--rounds R]

Interleaved rounds in one process (the order reversed every other round),
each figure that round's run minus the same round's empty loop of the same
length, as medians with the min-max of the rounds; ratios round by round.

- `inject()`: the default recorder's `orvel.inject()` called in a loop inside
  one open span (its ids made before the clock starts: the steady state), and
  once in each of a loop of fresh spans, top-level (a trace id and a span id
  made) or children of one open span (a span id made), that loop's spans
  without the call subtracted. Each run has a default recorder of its own.
  Process CPU time.
- The sink: `Recorder(sink=OtlpHttpSink(endpoint))` posting to an HTTP server
  of this process on 127.0.0.1 that answers 200 to everything, against the
  same spans of `Recorder()`, one span per top-level subtree and ten per
  subtree. The sink's sender thread and the server's threads run in the same
  process while the spans are recorded, so these rows are timed by the
  recording thread's own CPU time (`time.thread_time_ns`), not the process's:
  the figure is what the program's thread pays. A run is the Recorder made,
  its spans recorded, `close()` (which waits for the sender to post what is
  queued) and the Recorder released; the sink and its thread are made before
  the clock starts, its queue long enough to hold every subtree of a run
  (the default, 65,536, fills when a tight loop of top-level spans outruns the
  sender, and the spans it drops are then cheaper). A sink that does nothing (`lambda node, tree: None`)
  separates the cost of handing subtrees over at all (each is then dropped
  from the tree) from the OTLP sink's own.
- A span nobody propagates: `Recorder()` against `Recorder(context=...)` (a
  remote parent every top-level span continues), nobody calling `inject()`
  nor exporting. Process CPU time.
"""

from __future__ import annotations

import argparse
import contextlib
import gc
import http.server
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import Report, command_line, cpu_ns, per_round, rounds  # noqa: E402

import orvel  # noqa: E402
from orvel.export.otlp_http import OtlpHttpSink  # noqa: E402

thread_ns = time.thread_time_ns

REMOTE = orvel.TraceContext("4bf92f3577b34da6a3ce929d0e0e4736", "00f067aa0ba902b7")


# ---- inject ------------------------------------------------------------------

_recorder_module = sys.modules["orvel.recorder"]


@contextlib.contextmanager
def fresh_default():
    """A new default recorder for one run (what `orvel.span` and
    `orvel.inject()` use), so that the runs' spans do not pile up in one
    recorder over the rounds; the old one is put back after."""
    old = _recorder_module._default
    _recorder_module._default = orvel.Recorder("default")
    try:
        yield
    finally:
        _recorder_module._default = old


def c_loop(n, clock=cpu_ns):
    loop = range(n)

    def run() -> int:
        gc.collect()
        t0 = clock()
        for _ in loop:
            pass
        return clock() - t0

    return run


def c_inject_steady(n):
    inject, span, loop = orvel.inject, orvel.span, range(n)

    def run() -> int:
        with fresh_default(), span("open"):
            inject()  # the open span's ids, made before the clock starts
            gc.collect()
            t0 = cpu_ns()
            for _ in loop:
                inject()
            return cpu_ns() - t0

    return run


def c_fresh(n, call, nested):
    """A loop of `n` fresh spans, `inject()` called once in each if `call`;
    the spans top-level, or children of one open span if `nested`."""
    inject, span, loop = orvel.inject, orvel.span, range(n)

    def spans() -> int:
        gc.collect()
        t0 = cpu_ns()
        if call:
            for _ in loop:
                with span("x"):
                    inject()
        else:
            for _ in loop:
                with span("x"):
                    pass
        return cpu_ns() - t0

    def run() -> int:
        with fresh_default():
            if not nested:
                return spans()
            with span("parent"):
                inject()
                return spans()

    return run


def inject_table(report, n, n_rounds):
    work = {
        "loop": c_loop(n),
        "steady": c_inject_steady(n),
        "top": c_fresh(n, False, False),
        "top+inject": c_fresh(n, True, False),
        "child": c_fresh(n, False, True),
        "child+inject": c_fresh(n, True, True),
    }
    samples = rounds(work, n_rounds)
    fig = {k: per_round(samples, k, "loop") / n for k in work if k != "loop"}
    steady = fig["steady"]
    first_top = fig["top+inject"] - fig["top"]
    first_child = fig["child+inject"] - fig["child"]
    rows = [
        ["`inject()` in an open span, its ids made (steady state)", steady],
        ["`inject()`, first call in a fresh top-level span", first_top],
        ["`inject()`, first call in a fresh child span", first_child],
        ['`with orvel.span("x")`, top-level (for scale)', fig["top"]],
        ['`with orvel.span("x")`, child of an open span (for scale)', fig["child"]],
    ]
    report.table(
        "`orvel.inject()`: CPU ns per call (process time), the empty loop "
        "subtracted; a first call is its loop of spans minus the same spans "
        "without the call",
        ["what", "ns", "min–max"],
        [[w, f.fmt(), f.spread()] for w, f in rows],
        "lrr",
    )
    report.target(
        "`orvel.inject()` in an open span, steady state", steady / 1000, 1, "µs"
    )
    report.target(
        "`orvel.inject()`, first call in a fresh top-level span",
        first_top / 1000,
        1,
        "µs",
    )


# ---- the OTLP/HTTP sink --------------------------------------------------------


class _Ok(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _answer(self) -> None:
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        self.send_response(200)
        self.send_header("Content-Type", "application/x-protobuf")
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_POST = do_GET = do_PUT = _answer

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass


def start_server():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Ok)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def record(rec, tops, per):
    span = rec.span
    inner = range(per - 1)
    for _ in range(tops):
        with span("request"):
            for _ in inner:
                with span("query"):
                    pass


def c_sink(make_sink, spans, per, stats):
    """Records `spans` spans, `per` a top-level subtree, on a Recorder with
    the sink `make_sink()` makes (None: no sink), timed by this thread's CPU
    time; the sink is made before the clock starts."""
    tops = spans // per

    def run() -> int:
        sink = make_sink() if make_sink else None
        gc.collect()
        t0 = thread_ns()
        rec = orvel.Recorder(sink=sink) if sink is not None else orvel.Recorder()
        record(rec, tops, per)
        rec.close()
        del rec
        took = thread_ns() - t0
        if isinstance(sink, OtlpHttpSink):
            stats["sent"] += sink.sent
            stats["lost"] += sink.dropped + sink.rejected
        return took

    return run


def sink_table(report, n, n_rounds):
    server = start_server()
    endpoint = f"http://127.0.0.1:{server.server_address[1]}/v1/traces"
    stats = {"sent": 0, "lost": 0}
    expected = 0
    rows = []
    try:
        for per in (1, 10):
            spans = n // per * per
            work = {
                "loop": c_loop(spans, thread_ns),
                "none": c_sink(None, spans, per, stats),
                "noop": c_sink(lambda: lambda node, tree: None, spans, per, stats),
                "otlp": c_sink(
                    lambda tops=spans // per: OtlpHttpSink(
                        endpoint, queue_size=max(65536, tops + 1)
                    ),
                    spans,
                    per,
                    stats,
                ),
            }
            samples = rounds(work, n_rounds)
            expected += spans * n_rounds
            fig = {
                k: per_round(samples, k, "loop") / spans for k in work if k != "loop"
            }
            bare = fig["none"]
            added = fig["otlp"] - bare
            added_noop = fig["otlp"] - fig["noop"]
            label = "one span" if per == 1 else f"{per} spans"
            rows += [
                [label, "`Recorder()`", bare.fmt(), bare.spread(), "", ""],
                [
                    "",
                    "`Recorder(sink=lambda node, tree: None)`",
                    fig["noop"].fmt(),
                    fig["noop"].spread(),
                    ((fig["noop"] - bare) / bare).fmt(2),
                    "",
                ],
                [
                    "",
                    "`Recorder(sink=OtlpHttpSink(...))`",
                    fig["otlp"].fmt(),
                    fig["otlp"].spread(),
                    (added / bare).fmt(2),
                    (added_noop / bare).fmt(2),
                ],
            ]
            report.target(
                f"OTLP sink, added on the recording thread, {label} a subtree",
                added / bare,
                0.3,
                against="a span's recording cost without a sink",
            )
    finally:
        server.shutdown()
        server.server_close()
    report.table(
        "The OTLP/HTTP sink: CPU ns per span on the recording thread "
        "(`time.thread_time_ns`; the sender and the server run on threads of "
        "their own), the empty loop subtracted",
        [
            "per top-level subtree",
            "recorder",
            "ns per span",
            "min–max",
            "added ÷ no sink",
            "added over the no-op sink ÷ no sink",
        ],
        rows,
        "llrrrr",
    )
    lost = expected - stats["sent"]
    report.note(
        f"The OTLP sinks sent {stats['sent']:,} of {expected:,} spans"
        + (
            "."
            if not lost
            else f": **{lost:,} lost** ({stats['lost']:,} counted dropped or "
            "rejected), so their rows time the drop path in part."
        )
    )


# ---- a span nobody propagates ---------------------------------------------------


def c_spans(spans, per, context):
    tops = spans // per

    def run() -> int:
        gc.collect()
        t0 = cpu_ns()
        rec = orvel.Recorder(context=context)
        record(rec, tops, per)
        del rec
        return cpu_ns() - t0

    return run


def remote_table(report, n, n_rounds):
    rows = []
    for per in (1, 10):
        spans = n // per * per
        work = {
            "loop": c_loop(spans),
            "plain": c_spans(spans, per, None),
            "remote": c_spans(spans, per, REMOTE),
        }
        samples = rounds(work, n_rounds)
        plain = per_round(samples, "plain", "loop") / spans
        remote = per_round(samples, "remote", "loop") / spans
        ratio = remote / plain
        rows.append(
            [
                "one span" if per == 1 else f"{per} spans",
                f"{plain.fmt()} ({plain.spread()})",
                f"{remote.fmt()} ({remote.spread()})",
                f"{ratio.fmt(2)} ({ratio.spread(2)})",
            ]
        )
    report.table(
        "A span nobody propagates: CPU ns per span (process time), the "
        "Recorder made, its spans recorded and released, the empty loop "
        "subtracted",
        [
            "per top-level subtree",
            "`Recorder()`",
            "`Recorder(context=TraceContext(...))`",
            "ratio",
        ],
        rows,
        "lrrr",
    )


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--n", type=int, default=None, help="spans or calls per run")
    ap.add_argument("--rounds", type=int, default=None)
    args = ap.parse_args()
    n = args.n or (20_000 if args.quick else 100_000)
    n_rounds = args.rounds or (3 if args.quick else 7)
    report = Report(command_line())
    report.note(
        f"{n:,} calls or spans per run, {n_rounds} interleaved rounds; "
        "the sink's rows in the recording thread's CPU time (thread_time_ns), "
        "the others in the process's (process_time_ns)"
    )
    inject_table(report, n, n_rounds)
    sink_table(report, n, n_rounds)
    remote_table(report, n, n_rounds)
    report.finish()


if __name__ == "__main__":
    main()
