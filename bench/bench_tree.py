"""Hot path of recording: one discover plus one finish, side by side with peers.

    python bench/bench_tree.py [--quick] [--n N] [--rounds R]

(the `bench` extra for OpenTelemetry and anytree.) Prints ns per event pair
and the ratios the targets use. Every contender runs once per round,
interleaved; a run makes its tree, fills it and drops it, timed in CPU ns,
minus the same round's empty loop of the same shape; medians and the min-max
of the rounds.
"""

import argparse
import gc
import math
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _orvel  # noqa: E402
from _common import (  # noqa: E402
    Report,
    build_noop,
    command_line,
    per_round,
    rounds,
    timed,
)

DEPTH = 100


class PyNode:
    __slots__ = ("nid", "name", "start", "end", "extra", "nodes")

    def __init__(self, name, start, end, extra):
        self.nid = 0
        self.name = name
        self.start = start
        self.end = end
        self.extra = extra
        self.nodes = []


class PyTree:
    """What a user would write instead: slots node, list stack, list children."""

    __slots__ = ("root", "stk", "count", "depth", "mode", "zin_threshold")

    def __init__(self):
        self.root = PyNode("None", math.inf, math.inf, {})
        self.stk = [self.root]
        self.count = 0
        self.depth = 1
        self.mode = 0
        self.zin_threshold = 1e-07

    def discover(self, name, start, extra):
        node = PyNode(name, start, 0.0, extra)
        stk = self.stk
        if stk:
            stk[-1].nodes.append(node)
        else:
            self.root = node
        stk.append(node)
        self.count += 1

    def finish(self, name, end, extra):
        stk = self.stk
        if not stk or stk[-1].name != name:
            raise RuntimeError("stk should be non-empty and name should match!")
        top = stk[-1]
        if (
            self.mode == 0
            and self.zin_threshold > abs(end - top.start)
            and not top.nodes
        ):
            top.name = "\t"
            stk.pop()
            if stk:
                parent = stk[-1]
                parent.nodes = [n for n in parent.nodes if n.name != "\t"]
            return
        top.end = end
        for k, v in extra.items():
            top.extra[k] = v
        if self.depth < len(stk):
            self.depth = len(stk)
        stk.pop()


def flat(d, f, n):
    for _ in range(n):
        d("n", 1.0, {})
        f("n", 2.0, {})


def nested(d, f, n):
    for _ in range(n // DEPTH):
        for _ in range(DEPTH):
            d("n", 1.0, {})
        for _ in range(DEPTH):
            f("n", 2.0, {})


def merge(d, f, n):
    for _ in range(n):
        d("n", 1.0, {})
        f("n", 2.0, {"rows": 3, "host": "h1"})


def loop_flat(n):
    for _ in range(n):
        pass


def loop_nested(n):
    for _ in range(n // DEPTH):
        for _ in range(DEPTH):
            pass
        for _ in range(DEPTH):
            pass


WORKLOADS = {
    "flat": (flat, loop_flat),
    "nested 100 deep": (nested, loop_nested),
    "finish merges 2 keys": (merge, loop_flat),
}


def tree_run(make, workload, n):
    def run():
        t = make()
        workload(t.discover, t.finish, n)
        del t

    return timed(run)


def noop_run(noop, workload, n):
    obj = noop.Noop()
    return timed(lambda: workload(obj.call, obj.call, n))


def otel_run(workload_name):
    try:
        from opentelemetry import trace
        from opentelemetry.sdk.trace import TracerProvider
    except ImportError:
        return None
    tracer = TracerProvider().get_tracer("bench")

    def run_flat(n):
        for _ in range(n):
            tracer.start_span("n").end()

    def run_nested(n):
        for _ in range(n // DEPTH):
            spans = []
            ctx = None
            for _ in range(DEPTH):
                s = tracer.start_span("n", context=ctx)
                ctx = trace.set_span_in_context(s)
                spans.append(s)
            for s in reversed(spans):
                s.end()

    def run_merge(n):
        for _ in range(n):
            s = tracer.start_span("n")
            s.set_attributes({"rows": 3, "host": "h1"})
            s.end()

    return {"flat": run_flat, "nested 100 deep": run_nested}.get(
        workload_name, run_merge
    )


def anytree_run(workload_name):
    try:
        import anytree
    except ImportError:
        return None

    def run_flat(n):
        r = anytree.Node("None")
        for _ in range(n):
            anytree.Node("n", parent=r, start=1.0, end=2.0)

    def run_nested(n):
        r = anytree.Node("None")
        for _ in range(n // DEPTH):
            p = r
            for _ in range(DEPTH):
                p = anytree.Node("n", parent=p, start=1.0)
            while p is not r:
                p.end = 2.0
                p = p.parent

    def run_merge(n):
        r = anytree.Node("None")
        for _ in range(n):
            a = anytree.Node("n", parent=r, start=1.0)
            a.end = 2.0
            a.rows = 3
            a.host = "h1"

    return {"flat": run_flat, "nested 100 deep": run_nested}.get(
        workload_name, run_merge
    )


MEMORY_PROBE = """
import gc, math, os, sys
sys.path.insert(0, %(bench)r)
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
import _orvel
from bench_tree import PyTree
make = _orvel.Tree if %(which)r == "orvel" else PyTree
gc.collect()
before = rss()
t = make()
for _ in range(%(n)d):
    t.discover("n", 1.0, {})
    t.finish("n", 2.0, {})
gc.collect()
print((rss() - before) / %(n)d)
"""


def memory_per_node(which, n):
    code = MEMORY_PROBE % {
        "bench": os.path.dirname(os.path.abspath(__file__)),
        "which": which,
        "n": n,
    }
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, check=True)
    return float(out.stdout)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--n", type=int, default=None, help="event pairs per run")
    ap.add_argument("--rounds", type=int, default=None)
    args = ap.parse_args()
    n = args.n or (200_000 if args.quick else 1_000_000)
    n_peer = max(n // 10, 1000)  # OpenTelemetry and anytree are far slower
    n_rounds = args.rounds or (3 if args.quick else 7)
    assert gc.isenabled()
    report = Report(command_line())
    report.note(
        f"Event pairs (discover + finish): {n:,} per run ({n_peer:,} for "
        f"OpenTelemetry and anytree), {n_rounds} interleaved rounds, CPU time, "
        "GC on; ns per pair, the empty loop of the same shape subtracted, "
        "median (min–max); ratios taken round by round."
    )
    noop = build_noop()
    rows = []
    for name, (workload, loop) in WORKLOADS.items():
        work = {
            "loop": (timed(loop, n), n, None),
            "loop peer": (timed(loop, n_peer), n_peer, None),
            "orvel": (tree_run(_orvel.Tree, workload, n), n, "loop"),
            "pure": (tree_run(PyTree, workload, n), n, "loop"),
            "noop": (noop_run(noop, workload, n), n, "loop"),
        }
        for peer, make in (("otel", otel_run), ("anytree", anytree_run)):
            fn = make(name)
            if fn is not None:
                work[peer] = (timed(fn, n_peer), n_peer, "loop peer")
        samples = rounds({k: v[0] for k, v in work.items()}, n_rounds)
        fig = {
            k: per_round(samples, k, lp) / c * 1e0
            for k, (_, c, lp) in work.items()
            if lp is not None
        }

        def cell(k, fig=fig):
            return f"{fig[k].fmt()} ({fig[k].spread()})" if k in fig else "n/a"

        report.target(
            f"`discover`+`finish`, {name}",
            fig["orvel"] / fig["noop"],
            0.5,
            against="2 pybind11 no-op calls of the same argument types",
        )
        report.target(
            f"`discover`+`finish`, {name}",
            fig["orvel"] / fig["pure"],
            0.15,
            against="a pure-Python tree",
        )
        rows.append(
            [
                name,
                cell("orvel"),
                cell("noop"),
                (fig["orvel"] / fig["noop"]).fmt(2),
                cell("pure"),
                (fig["orvel"] / fig["pure"]).fmt(3),
                cell("otel"),
                cell("anytree"),
            ]
        )
    report.table(
        "ns per event pair, median (min–max)",
        [
            "workload",
            "orvel",
            "2 pybind11 no-op calls",
            "orvel / no-op (target <= 0.5)",
            "pure Python",
            "orvel / pure Python (target <= 0.15)",
            "OpenTelemetry SDK",
            "anytree",
        ],
        rows,
        "lrrrrrrr",
    )
    mem_o = memory_per_node("orvel", n)
    mem_p = memory_per_node("pure", n)
    report.table(
        "Retained node memory (RSS growth of a fresh interpreter / node)",
        ["retained node memory", "orvel", "pure Python", "ratio"],
        [
            [
                f"{n:,} flat nodes",
                f"{mem_o:.0f} B",
                f"{mem_p:.0f} B",
                f"{mem_o / mem_p:.2f}",
            ]
        ],
        "lrrr",
    )
    report.finish()


if __name__ == "__main__":
    main()
