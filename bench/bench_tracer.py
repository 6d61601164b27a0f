"""The call tracer against viztracer and cProfile, side by side in one run.

    python bench/bench_tracer.py [--rounds N]

For each workload it prints the added CPU time per traced Python call of each
tracer (median over interleaved rounds, the untraced run subtracted) and the
ratios to the peers, then the memory each tracer holds per recorded call (peak
RSS growth of a fresh interpreter keeping one recording of the workload, after a
first run that warmed it up), and checks that
the tree holds exactly one node per call event, nested as the calls were.

orvel's rows: the default (frame evaluation hook; a node gets its extra dict
only when it is read), Python calls through the profile function instead, and
C calls recorded as well (profile function). The peers run in the configuration closest to orvel's default: Python calls
only (viztracer ignore_c_function=True, cProfile builtins=False).
"""

import argparse
import json
import json.decoder
import json.encoder
import json.scanner
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import table  # noqa: E402

# ---- workloads -------------------------------------------------------------


def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)


def empty():
    pass


def flat(n=1_000_000):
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


def json_roundtrips(n=8):
    for _ in range(n):
        _DEC.decode(_ENC.encode(_DOC))


WORKLOADS = {
    "fib(25)": lambda: fib(25),
    "flat loop, 1M calls": flat,
    "json round trips (pure Python)": json_roundtrips,
}

# ---- tracers ---------------------------------------------------------------


def run_untraced(work):
    work()


def run_orvel(work, **filters):
    import orvel

    with orvel.profile(**filters) as rec:
        work()
    return rec


def run_viztracer(work):
    from viztracer import VizTracer

    t = VizTracer(tracer_entries=5_000_000, verbose=0, ignore_c_function=True)
    t.start()
    work()
    t.stop()
    return t


def run_cprofile(work):
    import cProfile

    p = cProfile.Profile(builtins=False)
    p.enable()
    work()
    p.disable()
    return p


TRACERS = {
    "untraced": run_untraced,
    "orvel": run_orvel,
    "orvel profile hook": lambda w: run_orvel(w, _hook="profile"),
    "orvel c_calls": lambda w: run_orvel(w, c_calls=True),
    "viztracer": run_viztracer,
    "cProfile": run_cprofile,
}

# ---- checks ----------------------------------------------------------------


def count_calls(work):
    """Call events per code name, counted by a Python-level profile function."""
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


def fib_nested_ok(rec):
    """Each fib(n) node has the children fib(n-1), fib(n-2) in that order."""
    top = rec.tree.root
    while top.nodes and not top.name.endswith(".fib"):
        top = top.nodes[0]
    if not top.name.endswith(".fib"):
        return False
    stack = [(top, 25)]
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
import sys
sys.path.insert(0, {here!r})
import bench_tracer as b

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096

work = b.WORKLOADS[{work!r}]
warm = b.TRACERS[{tracer!r}](work)  # imports, code objects; kept, so that the
before = rss()                       # measured run cannot reuse its memory
keep = b.TRACERS[{tracer!r}](work)
print(rss() - before)
"""


def memory_per_call(tracer, work_name, calls):
    here = os.path.dirname(os.path.abspath(__file__))
    code = MEM_CHILD.format(here=here, work=work_name, tracer=tracer)
    out = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, check=True
    )
    return int(out.stdout.strip()) / calls


# ---- main ------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()

    rows = []
    ratio_rows = []
    mem_rows = []
    for wname, work in WORKLOADS.items():
        calls = count_calls(work)
        times = {name: [] for name in TRACERS}
        for _ in range(args.rounds):
            for name, run in TRACERS.items():  # interleaved
                t0 = time.process_time()
                keep = run(work)
                times[name].append(time.process_time() - t0)
                del keep
        med = {k: statistics.median(v) for k, v in times.items()}
        added = {k: (med[k] - med["untraced"]) / calls * 1e9 for k in TRACERS}
        rec = run_orvel(work)
        nodes = tree_nodes(rec)
        nested = fib_nested_ok(rec) if wname.startswith("fib") else None
        del rec
        rows.append(
            [wname, f"{calls:,}", f"{med['untraced'] * 1e3:.1f}"]
            + [
                f"{added[k]:.0f}"
                for k in (
                    "orvel",
                    "orvel profile hook",
                    "orvel c_calls",
                    "viztracer",
                    "cProfile",
                )
            ]
        )
        ratio_rows.append(
            [
                wname,
                f"{added['orvel'] / added['viztracer']:.2f}",
                f"{added['orvel'] / added['cProfile']:.2f}",
                "yes" if nodes == calls else f"NO ({nodes:,})",
                {None: "-", True: "yes", False: "NO"}[nested],
            ]
        )
        mem = {k: memory_per_call(k, wname, calls) for k in ("orvel", "viztracer")}
        mem_rows.append(
            [
                wname,
                f"{mem['orvel']:.0f}",
                f"{mem['viztracer']:.0f}",
                f"{mem['orvel'] / mem['viztracer']:.2f}",
            ]
        )

    print(
        f"Python {sys.version.split()[0]}, {args.rounds} interleaved rounds, "
        "CPU time (time.process_time), medians\n"
    )
    print(
        table(
            [
                "workload",
                "calls",
                "untraced ms",
                "orvel ns/call",
                "orvel profile hook ns/call",
                "orvel c_calls ns/call",
                "viztracer ns/call",
                "cProfile ns/call",
            ],
            rows,
            "lrrrrrrr",
        )
    )
    print()
    print(
        table(
            [
                "workload",
                "orvel / viztracer",
                "orvel / cProfile",
                "one node per call",
                "nested as called",
            ],
            ratio_rows,
            "lrrll",
        )
    )
    print()
    print(
        table(
            [
                "workload",
                "orvel bytes/call",
                "viztracer bytes/call",
                "orvel / viztracer",
            ],
            mem_rows,
            "lrrr",
        )
    )


if __name__ == "__main__":
    main()
