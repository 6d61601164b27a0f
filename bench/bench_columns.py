"""Spans as Arrow columns against the same table built from Python lists, and
the size of the Parquet file a span takes.

    python bench/bench_columns.py [--n 25] [--rounds 7]

Records `orvel.profile` of fib(n) (242785 calls for n=25), then times, round
by round and interleaved (the order reversed every other round), the CPU time
of: `pa.table(export.arrow(rec))`, and a Python walk of the same trees into
one list per column passed to `pa.table(..., schema=...)` with the export's
own schema (the way a table is made without a native builder). Medians and
min-max over the rounds; the ratio is taken round by round. Then writes
`export.parquet(rec)` and prints its bytes per span.
"""

from __future__ import annotations

import argparse
import gc
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import Figure, Report, command_line, cpu_ns, rounds  # noqa: E402

import orvel  # noqa: E402
from orvel import export  # noqa: E402

try:
    import pyarrow as pa
except ImportError:  # the `arrow` extra
    pa = None


def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)


def text(v):
    if isinstance(v, str):
        return v
    if isinstance(v, bool):
        return "true" if v else "false"
    return repr(v)


def python_table(rec, schema):
    """The export's columns from Python tuples: a walk of the trees, one list
    per column, then pa.table."""
    cols = {name: [] for name in schema.names}
    span_count = trace_count = 0
    for tree in rec.trees():
        epoch = tree.extra.get("epoch_ns", 0)
        thread = tree.extra.get("thread_name") or tree.tid
        work = [(n, 0, "", "", "") for n in reversed(tree.root.nodes)]
        while work:
            node, depth, trace, parent, lane = work.pop()
            span_count += 1
            if depth == 0:
                trace_count += 1
                trace = f"{epoch:016x}{trace_count:016x}"
            span = f"{span_count:016x}"
            extra = node.extra
            if "orvel.lane" in extra:
                lane = node.name
            start = round(node.start * 1000)
            cols["Timestamp"].append(epoch + start)
            cols["TraceId"].append(trace)
            cols["SpanId"].append(span)
            cols["ParentSpanId"].append(parent)
            cols["SpanName"].append(node.name)
            cols["ServiceName"].append("orvel")
            cols["SpanAttributes"].append(
                [
                    (str(k), text(v))
                    for k, v in extra.items()
                    if not k.startswith("orvel.")
                ]
            )
            cols["Duration"].append(round(node.end * 1000) - start)
            cols["StatusCode"].append("Error" if "error" in extra else "Unset")
            cols["Depth"].append(depth)
            cols["Thread"].append(thread)
            cols["Lane"].append(lane)
            cols["Open"].append(False)
            work.extend((c, depth + 1, trace, span, lane) for c in reversed(node.nodes))
    return pa.table(cols, schema=schema)


def once(fn):
    def run() -> int:
        gc.collect()
        t0 = cpu_ns()
        out = fn()
        t1 = cpu_ns()
        del out
        return t1 - t0

    return run


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=25)
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()
    report = Report(command_line())
    if pa is None:
        report.note("pyarrow is not installed (the `arrow` extra): nothing timed.")
        report.finish()
        return

    with orvel.profile() as rec:
        fib(args.n)
    spans = pa.table(export.arrow(rec)).num_rows
    schema = pa.table(export.arrow(rec)).schema

    def native():
        return pa.table(export.arrow(rec))

    def python():
        return python_table(rec, schema)

    # The two must make the same table for the comparison to mean anything
    # (ids aside, the Python walk has no trace context).
    a, b = native(), python()
    for name in ("SpanName", "Depth", "Duration", "ParentSpanId", "SpanId"):
        assert a[name].to_pylist() == b[name].to_pylist(), name
    del a, b

    samples = rounds({"native": once(native), "python": once(python)}, args.rounds)
    fig = {k: Figure(v) for k, v in samples.items()}
    rows = []
    for name, label in (("native", "export.arrow"), ("python", "Python lists")):
        ms = fig[name] / 1e6
        rows.append(
            [label, f"{ms.fmt(1)} ms ({ms.spread(1)})", f"{fig[name] / spans:.0f}"]
        )
    report.table(
        f"fib({args.n}): {spans:,} spans, {args.rounds} interleaved rounds, CPU time",
        ["table from", "median (min–max)", "ns a span"],
        rows,
        "lrr",
    )
    ratio = fig["python"] / fig["native"]
    data = export.parquet(rec)
    report.note(
        f"export.arrow is {ratio.fmt(1)}× ({ratio.spread(1)}) faster than the table "
        f"from Python lists. Parquet: {len(data):,} bytes, "
        f"{len(data) / spans:.2f} B a span."
    )
    report.finish()


if __name__ == "__main__":
    main()
