"""The call tracer against viztracer and cProfile, side by side in one run.

    python bench/bench_tracer.py [--rounds N] [--quick]

Workloads: fib, a flat loop of calls to an empty function, round trips of a
document through the pure-Python json encoder and decoder, and `ast.unparse`
of a large module. Each round runs every contender once, interleaved; each
contender is timed in CPU ns by itself, its set-up (viztracer's buffer,
cProfile's Profile object) made before its clock starts. Two figures per
tracer, both minus the same round's untraced run, per traced Python call:

- in the run: from just after the tracer started to just before it stops;
- whole: start + run + stop + release, i.e. what a user pays from turning the
  tracer on until its recording is gone. orvel's includes making the Profile
  and its Recorder and `del` of the recording (its tree freed); viztracer's
  stop() and clear() (its entries dropped; the buffer it allocated when it was
  made is freed outside, as it was made outside); cProfile's disable() and
  `del` of the Profile (its table freed).

Also: releasing a recording, per node, in the same rounds, the memory each
tracer keeps per call (RSS growth of a fresh interpreter holding one
recording), and a check that the tree holds one node per call, nested as the
calls were. Peers in the configuration closest to orvel's default: Python
calls only (viztracer ignore_c_function=True, cProfile builtins=False).
"""

import argparse
import ast
import gc
import inspect
import json
import json.decoder
import json.encoder
import json.scanner
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import Figure, Report, command_line, cpu_ns, rounds  # noqa: E402

# ---- workloads -------------------------------------------------------------


def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)


def empty():
    pass


def flat(n):
    for _ in range(n):
        empty()


def _document():
    leaf = {
        "id": 12345,
        "name": "node \u00e9",
        "tags": ["a", "b", "c"],
        "ok": True,
        "score": 3.25,
        "none": None,
    }
    return {
        "items": [
            dict(leaf, children=[dict(leaf) for _ in range(4)]) for _ in range(40)
        ],
        "meta": {"count": 40, "v": "1.0"},
    }


_DOC = _document()
_ENC = json.encoder.JSONEncoder(indent=1)  # indent: the pure-Python encoder
_DEC = json.decoder.JSONDecoder()
_DEC.parse_string = json.decoder.py_scanstring
_DEC.scan_once = json.scanner.py_make_scanner(_DEC)


def json_roundtrips(n):
    for _ in range(n):
        _DEC.decode(_ENC.encode(_DOC))


# A large module of the standard library, parsed once; ast.unparse walks it
# with one visitor call per node, in pure Python.
_MODULE = ast.parse(inspect.getsource(argparse))


def unparse(n):
    for _ in range(n):
        ast.unparse(_MODULE)


def workloads(quick):
    s = 4 if quick else 1
    return {
        "fib(25)" if not quick else "fib(22)": lambda: fib(22 if quick else 25),
        "flat loop": lambda: flat(1_000_000 // s),
        "json round trips (pure Python)": lambda: json_roundtrips(8 // s or 1),
        "ast.unparse of argparse": lambda: unparse(2 if not quick else 1),
    }


# ---- tracers ---------------------------------------------------------------
# Each returns (ns in the run, ns whole, ns releasing the recording).


def c_untraced(work):
    gc.collect()
    t0 = cpu_ns()
    work()
    t1 = cpu_ns()
    return (t1 - t0, t1 - t0, 0)


def c_orvel(work, **filters):
    import orvel

    gc.collect()
    t0 = cpu_ns()
    p = orvel.profile(**filters)
    p.start()
    t1 = cpu_ns()
    work()
    t2 = cpu_ns()
    p.stop()
    rec = p.recorder
    del p
    t3 = cpu_ns()
    del rec
    t4 = cpu_ns()
    return (t2 - t1, t4 - t0, t4 - t3)


def c_viztracer(work, entries):
    from viztracer import VizTracer

    tracer = VizTracer(tracer_entries=entries, verbose=0, ignore_c_function=True)
    gc.collect()
    t0 = cpu_ns()
    tracer.start()
    t1 = cpu_ns()
    work()
    t2 = cpu_ns()
    tracer.stop()
    t3 = cpu_ns()
    tracer.clear()
    t4 = cpu_ns()
    del tracer
    return (t2 - t1, t4 - t0, t4 - t3)


def c_cprofile(work):
    import cProfile

    p = cProfile.Profile(builtins=False)
    gc.collect()
    t0 = cpu_ns()
    p.enable()
    t1 = cpu_ns()
    work()
    t2 = cpu_ns()
    p.disable()
    t3 = cpu_ns()
    del p
    t4 = cpu_ns()
    return (t2 - t1, t4 - t0, t4 - t3)


TRACERS = ["orvel", "orvel profile hook", "orvel c_calls", "viztracer", "cProfile"]


def contenders(work, calls):
    entries = 2 * calls + 10_000  # the ring never wraps: every call is kept
    return {
        "untraced": lambda: c_untraced(work),
        "orvel": lambda: c_orvel(work),
        "orvel profile hook": lambda: c_orvel(work, _hook="profile"),
        "orvel c_calls": lambda: c_orvel(work, c_calls=True),
        "viztracer": lambda: c_viztracer(work, entries),
        "cProfile": lambda: c_cprofile(work),
    }


# ---- checks ----------------------------------------------------------------


def count_calls(work):
    """Python call events, counted by a Python-level profile function."""
    counts = {}

    def prof(frame, event, arg):
        if event == "call":
            counts[frame.f_code] = counts.get(frame.f_code, 0) + 1

    sys.setprofile(prof)
    work()
    sys.setprofile(None)
    return sum(v for k, v in counts.items() if k is not prof.__code__)


def tree_nodes(rec):
    total = 0
    for tree in rec.trees():
        stack = list(tree.root.nodes)
        while stack:
            n = stack.pop()
            total += 1
            stack.extend(n.nodes)
    return total


def fib_nested_ok(rec, depth):
    """Each fib(n) node has the children fib(n-1), fib(n-2) in that order."""
    top = rec.tree.root
    while top.nodes and not top.name.endswith(".fib"):
        top = top.nodes[0]
    if not top.name.endswith(".fib"):
        return False
    stack = [(top, depth)]
    while stack:
        node, k = stack.pop()
        kids = node.nodes
        want = [] if k < 2 else [k - 1, k - 2]
        if len(kids) != len(want) or any(not c.name.endswith(".fib") for c in kids):
            return False
        stack.extend(zip(kids, want, strict=True))
    return True


# ---- memory ----------------------------------------------------------------

MEM_CHILD = r"""
import gc, sys
sys.path.insert(0, {here!r})
import bench_tracer as b
from _common import rss

work = b.workloads({quick!r})[{work!r}]
calls = {calls!r}

def record():
    if {tracer!r} == "orvel":
        import orvel
        p = orvel.profile()
        before = rss()
        p.start(); work(); p.stop()
        return p.recorder, before
    if {tracer!r} == "viztracer":
        from viztracer import VizTracer
        t = VizTracer(tracer_entries=2 * calls + 10_000, verbose=0,
                      ignore_c_function=True)
        before = rss()
        t.start(); work(); t.stop()
        return t, before
    import cProfile
    p = cProfile.Profile(builtins=False)
    before = rss()
    p.enable(); work(); p.disable()
    return p, before

warm = record()  # imports, code objects, caches; kept, so that the measured
gc.collect()     # recording cannot reuse its memory
keep, before = record()
gc.collect()
print(rss() - before)
"""


def memory_per_call(tracer, work_name, calls, quick):
    here = os.path.dirname(os.path.abspath(__file__))
    code = MEM_CHILD.format(
        here=here, work=work_name, tracer=tracer, calls=calls, quick=quick
    )
    out = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, check=True
    )
    return int(out.stdout.strip()) / calls


# ---- main ------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=None)
    ap.add_argument("--quick", action="store_true", help="smaller runs, 3 rounds")
    args = ap.parse_args()
    n_rounds = args.rounds or (3 if args.quick else 7)
    report = Report(command_line())
    report.note(
        f"{n_rounds} interleaved rounds, CPU time (process_time_ns), medians and "
        "min–max over the rounds; each figure is that round's run minus the same "
        "round's untraced run, per traced Python call."
    )

    run_rows, whole_rows, ratio_rows, release_rows, mem_rows = [], [], [], [], []
    for wname, work in workloads(args.quick).items():
        calls = count_calls(work)
        samples = rounds(contenders(work, calls), n_rounds)
        part = {
            i: {k: Figure(s[i] for s in v) for k, v in samples.items()}
            for i in range(3)
        }
        base = part[0]["untraced"]
        run = {k: (part[0][k] - base) / calls for k in TRACERS}
        whole = {k: (part[1][k] - base) / calls for k in TRACERS}
        release = {k: part[2][k] / calls for k in ("orvel", "viztracer", "cProfile")}

        import orvel

        with orvel.profile() as rec:
            work()
        nodes = tree_nodes(rec)
        nested = (
            fib_nested_ok(rec, 22 if args.quick else 25)
            if wname.startswith("fib")
            else None
        )
        del rec

        run_rows.append(
            [wname, f"{calls:,}", f"{base.median / 1e6:.1f}"]
            + [f"{run[k].fmt()} ({run[k].spread()})" for k in TRACERS]
        )
        whole_rows.append(
            [wname] + [f"{whole[k].fmt()} ({whole[k].spread()})" for k in TRACERS]
        )
        for label, figs in (("in the run", run), ("start to release", whole)):
            for peer in ("viztracer", "cProfile"):
                report.target(
                    f"tracer, {label}: {wname}",
                    figs["orvel"] / figs[peer],
                    0.35 if label == "in the run" else 0.45,
                    against=f"{peer}'s added cost per call",
                )
        report.target(
            f"tracer, releasing the recording: {wname}",
            release["orvel"],
            10,
            "ns/node",
            against="",
        )
        ratios = []
        for figs in (run, whole):
            for peer in ("viztracer", "cProfile"):
                r = figs["orvel"] / figs[peer]
                ratios.append(f"{r.fmt(2)} ({r.spread(2)})")
        ratio_rows.append(
            [wname]
            + ratios
            + [
                "yes" if nodes == calls else f"NO ({nodes:,})",
                {None: "-", True: "yes", False: "NO"}[nested],
            ]
        )
        release_rows.append(
            [wname]
            + [
                f"{release[k].fmt(1)} ({release[k].spread(1)})"
                for k in ("orvel", "viztracer", "cProfile")
            ]
        )
        mem = {
            k: memory_per_call(k, wname, calls, args.quick)
            for k in ("orvel", "viztracer")
        }
        report.target(
            f"tracer, bytes per call: {wname}",
            mem["orvel"],
            56,
            "B",
            against=f"viztracer {mem['viztracer']:.0f} B",
        )
        mem_rows.append(
            [
                wname,
                f"{mem['orvel']:.0f}",
                f"{mem['viztracer']:.0f}",
                f"{mem['orvel'] / mem['viztracer']:.2f}",
            ]
        )

    report.table(
        "Added CPU ns per call inside the run (median, min–max)",
        ["workload", "calls", "untraced ms"] + [f"{k} ns/call" for k in TRACERS],
        run_rows,
        "lrr" + "r" * len(TRACERS),
    )
    report.table(
        "Start + run + stop + release, CPU ns per call added to the untraced run",
        ["workload"] + [f"{k} ns/call" for k in TRACERS],
        whole_rows,
        "l" + "r" * len(TRACERS),
    )
    report.table(
        "orvel's added cost over each peer's (round by round)",
        [
            "workload",
            "run: / viztracer",
            "run: / cProfile",
            "whole: / viztracer",
            "whole: / cProfile",
            "one node per call",
            "nested as called",
        ],
        ratio_rows,
        "lrrrrll",
        headline=3,
    )
    report.table(
        "Releasing the recording, CPU ns per recorded call (orvel: `del` of the "
        "recording; viztracer: clear(); cProfile: `del` of the Profile)",
        ["workload", "orvel", "viztracer", "cProfile"],
        release_rows,
        "lrrr",
    )
    report.table(
        "Memory kept per call (RSS growth of a fresh interpreter / calls)",
        ["workload", "orvel B/call", "viztracer B/call", "orvel / viztracer"],
        mem_rows,
        "lrrr",
    )
    report.finish()


if __name__ == "__main__":
    main()
