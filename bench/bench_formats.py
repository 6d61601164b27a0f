"""Exports and saved recordings as a user meets them.

    python bench/bench_formats.py [--quick] [--nodes N] [--rounds R]

- `speedscope`, `collapsed` and `flame_svg` per node against `chrome_trace`, on
  one recording made of Recorder spans (times from the recording's start);
- an export to a path against the same export to bytes;
- `orvel.save` per node, and its peak of traced memory (tracemalloc, in a
  fresh interpreter) against the recording's own;
- `orvel.load` of a saved call-tracer recording against `json.load` of
  viztracer's file of the same calls.

Every contender runs once per round, interleaved (the order reversed every
other round), timed in CPU ns by this process; medians and the min-max of the
rounds, ratios taken round by round. An export or a load is one call, so no
loop is subtracted; the files are written to a fresh temporary directory and
removed after each round.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import Figure, Report, command_line, cpu_ns, rounds  # noqa: E402

import orvel  # noqa: E402
from orvel import export  # noqa: E402


def recording(nodes: int) -> tuple[orvel.Recorder, int]:
    """Spans ten to a request, requests 100 to a batch, as a service records
    them; every tenth span has an attribute."""
    rec = orvel.Recorder("bench")
    span = rec.span
    made = 0
    names = ["parse", "query", "render", "io", "compute"]
    while made < nodes:
        with span("batch"):
            made += 1
            for _ in range(100):
                with span("request"):
                    made += 1
                    for i in range(8):
                        if i == 3:
                            with span(names[i % 5], rows=i):
                                pass
                        else:
                            with span(names[i % 5]):
                                pass
                    made += 8
    return rec, made


def once(fn):
    def run() -> int:
        gc.collect()
        t0 = cpu_ns()
        out = fn()
        t1 = cpu_ns()
        del out
        return t1 - t0

    return run


def exports(report: Report, nodes: int, n_rounds: int) -> None:
    rec, made = recording(nodes)
    tmp = tempfile.mkdtemp(prefix="orvel-bench-formats-")

    def to_path(fn, ext):
        path = os.path.join(tmp, "out" + ext)

        def run() -> int:
            gc.collect()
            t0 = cpu_ns()
            fn(rec, path)
            t1 = cpu_ns()
            os.unlink(path)
            return t1 - t0

        return run

    formats = {
        "chrome_trace": (export.chrome_trace, ".json"),
        "speedscope": (export.speedscope, ".speedscope.json"),
        "collapsed": (export.collapsed, ".folded"),
        "flame_svg": (export.flame_svg, ".svg"),
        "perfetto": (export.perfetto, ".pftrace"),
    }
    contenders = {}
    for name, (fn, ext) in formats.items():
        contenders[name] = once(lambda fn=fn: fn(rec))
        contenders[name + " to a path"] = to_path(fn, ext)
    samples = rounds(contenders, n_rounds)
    fig = {k: Figure(v) / made for k, v in samples.items()}
    chrome = fig["chrome_trace"]
    sizes = {name: len(fn(rec)) / made for name, (fn, _) in formats.items()}
    rows = []
    for name, limit in (("speedscope", 1.5), ("collapsed", 1.5), ("flame_svg", 3)):
        report.target(
            f"`export.{name}` per node",
            fig[name] / chrome,
            limit,
            against="`chrome_trace` per node",
        )
    for name in formats:
        report.target(
            f"`export.{name}` to a path",
            fig[name + " to a path"] / fig[name],
            1.3,
            against="the same export to bytes",
        )
    for name in formats:
        f = fig[name]
        p = fig[name + " to a path"]
        rows.append(
            [
                name,
                f"{f.fmt()} ({f.spread()})",
                (f / chrome).fmt(2),
                f"{p.fmt()} ({p.spread()})",
                (p / f).fmt(2),
                f"{sizes[name]:.2f}",
            ]
        )
    report.table(
        f"Exports of one recording of {made:,} spans: CPU ns per node, median "
        "(min–max)",
        [
            "format",
            "to bytes",
            "x chrome_trace",
            "to a path",
            "path ÷ bytes",
            "bytes per node",
        ],
        rows,
        "lrrrrr",
        headline=2,
    )
    shutil.rmtree(tmp)


SAVE_CHILD = textwrap.dedent("""
    import gc, os, sys, time, tracemalloc
    sys.path.insert(0, sys.argv[3])
    import bench_formats as b, orvel
    tracemalloc.start()
    rec, made = b.recording(int(sys.argv[1]))
    gc.collect()
    own = tracemalloc.get_traced_memory()[0]
    tracemalloc.reset_peak()
    orvel.save(rec, sys.argv[2])
    peak = tracemalloc.get_traced_memory()[1] - own
    print(made, own / made, peak / made)
""")


def saving(report: Report, nodes: int, n_rounds: int) -> None:
    rec, made = recording(nodes)
    tmp = tempfile.mkdtemp(prefix="orvel-bench-save-")
    path = os.path.join(tmp, "rec.orvel")

    def save() -> int:
        gc.collect()
        t0 = cpu_ns()
        orvel.save(rec, path)
        t1 = cpu_ns()
        os.unlink(path)
        return t1 - t0

    def dumps() -> int:
        gc.collect()
        t0 = cpu_ns()
        data = orvel.recording.dumps(rec)
        t1 = cpu_ns()
        del data
        return t1 - t0

    samples = rounds({"save": save, "dumps": dumps}, n_rounds)
    fig = {k: Figure(v) / made for k, v in samples.items()}
    out = subprocess.run(
        [
            sys.executable,
            "-c",
            SAVE_CHILD,
            str(nodes),
            path,
            os.path.dirname(os.path.abspath(__file__)),
        ],
        capture_output=True,
        text=True,
        check=True,
    ).stdout.split()
    own, peak = float(out[1]), float(out[2])
    report.target("`orvel.save` per node", fig["save"], 150, "ns")
    report.target(
        "`orvel.save` peak above the recording",
        peak / own,
        1.2,
        against=f"the recording's own memory, {own:.0f} B a node",
    )
    report.table(
        f"Saving one recording of {made:,} spans (`orvel.save`, durable: written "
        "beside the path, synced, renamed)",
        ["what", "per node"],
        [
            ["`orvel.save`, CPU ns", f"{fig['save'].fmt()} ({fig['save'].spread()})"],
            [
                "`orvel.recording.dumps` (to bytes), CPU ns",
                f"{fig['dumps'].fmt()} ({fig['dumps'].spread()})",
            ],
            ["the recording's own memory (tracemalloc), B", f"{own:.1f}"],
            ["peak while saving, above the recording (tracemalloc), B", f"{peak:.1f}"],
            ["peak ÷ the recording's own", f"{peak / own:.2f}"],
        ],
        "lr",
    )
    shutil.rmtree(tmp)


def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)


def loading(report: Report, depth: int, n_rounds: int) -> None:
    """The same calls, recorded by orvel's tracer and by viztracer, each saved
    in its own format; then each file read back."""
    try:
        from viztracer import VizTracer
    except ImportError:
        report.note("viztracer is not installed: no load comparison.")
        return
    tmp = tempfile.mkdtemp(prefix="orvel-bench-load-")
    ours = os.path.join(tmp, "fib.orvel")
    theirs = os.path.join(tmp, "fib.json")
    with orvel.profile() as rec:
        fib(depth)
    orvel.save(rec, ours)
    del rec
    calls = 0
    a, b = 0, 1
    for _ in range(depth + 1):  # fib(k) makes 2 * F(k + 1) - 1 calls
        a, b = b, a + b
    calls = 2 * a - 1
    tracer = VizTracer(
        tracer_entries=2 * calls + 10_000, verbose=0, ignore_c_function=True
    )
    tracer.start()
    fib(depth)
    tracer.stop()
    tracer.save(theirs)
    del tracer

    def json_load() -> int:
        gc.collect()
        t0 = cpu_ns()
        with open(theirs, "rb") as f:
            data = json.load(f)
        del data
        return cpu_ns() - t0

    def orvel_load() -> int:
        gc.collect()
        t0 = cpu_ns()
        trees = orvel.load(ours)
        del trees
        return cpu_ns() - t0

    samples = rounds({"orvel.load": orvel_load, "json.load": json_load}, n_rounds)
    fig = {k: Figure(v) / calls for k, v in samples.items()}
    r = fig["orvel.load"] / fig["json.load"]
    report.target(
        "`orvel.load` of a call-tracer recording",
        r,
        0.25,
        against="`json.load` of viztracer's file of the same calls",
    )
    report.table(
        f"Reading back fib({depth}), {calls:,} traced calls: CPU ns per call, "
        "the objects read dropped inside the measured part",
        ["reader", "file bytes per call", "ns per call", "x json.load"],
        [
            [
                "`orvel.load` of orvel's recording",
                f"{os.path.getsize(ours) / calls:.1f}",
                f"{fig['orvel.load'].fmt()} ({fig['orvel.load'].spread()})",
                f"{r.fmt(2)} ({r.spread(2)})",
            ],
            [
                "`json.load` of viztracer's file",
                f"{os.path.getsize(theirs) / calls:.1f}",
                f"{fig['json.load'].fmt()} ({fig['json.load'].spread()})",
                "1.00",
            ],
        ],
        "lrrr",
        headline=2,
    )
    shutil.rmtree(tmp)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--nodes", type=int, default=None)
    ap.add_argument("--rounds", type=int, default=None)
    args = ap.parse_args()
    nodes = args.nodes or (50_000 if args.quick else 500_000)
    n_rounds = args.rounds or (3 if args.quick else 7)
    report = Report(command_line())
    report.note(f"{n_rounds} interleaved rounds, CPU time (process_time_ns)")
    exports(report, nodes, n_rounds)
    saving(report, nodes, n_rounds)
    loading(report, 20 if args.quick else 24, n_rounds)
    report.finish()


if __name__ == "__main__":
    main()
