"""Hot path of recording: one discover plus one finish, side by side with peers.

Run:  python bench/bench_tree.py            (needs the `bench` extra for OTel/anytree)
Prints a Markdown table of ns per event pair and the ratios the targets use.
"""

import gc
import math
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _orvel  # noqa: E402
from _common import best_of, build_noop, table  # noqa: E402

N = int(os.environ.get("ORVEL_BENCH_N", 1_000_000))
N_PEER = max(N // 10, 1000)  # OpenTelemetry and anytree are far slower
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


WORKLOADS = {"flat": flat, "nested 100 deep": nested, "finish merges 2 keys": merge}


def per_pair(make, workload, n):
    def run():
        t = make()
        workload(t.discover, t.finish, n)

    return best_of(run) / n * 1e9


def noop_pair(noop, workload, n):
    obj = noop.Noop()
    return best_of(lambda: workload(obj.call, obj.call, n)) / n * 1e9


def otel_pair(workload_name, n):
    try:
        from opentelemetry import trace
        from opentelemetry.sdk.trace import TracerProvider
    except ImportError:
        return None
    tracer = TracerProvider().get_tracer("bench")

    def run_flat():
        for _ in range(n):
            tracer.start_span("n").end()

    def run_nested():
        for _ in range(n // DEPTH):
            spans = []
            ctx = None
            for _ in range(DEPTH):
                s = tracer.start_span("n", context=ctx)
                ctx = trace.set_span_in_context(s)
                spans.append(s)
            for s in reversed(spans):
                s.end()

    def run_merge():
        for _ in range(n):
            s = tracer.start_span("n")
            s.set_attributes({"rows": 3, "host": "h1"})
            s.end()

    run = {"flat": run_flat, "nested 100 deep": run_nested}.get(
        workload_name, run_merge
    )
    return best_of(run) / n * 1e9


def anytree_pair(workload_name, n):
    try:
        import anytree
    except ImportError:
        return None
    root = anytree.Node("None")

    def run_flat():
        r = anytree.Node("None")
        for _ in range(n):
            anytree.Node("n", parent=r, start=1.0, end=2.0)

    def run_nested():
        r = anytree.Node("None")
        for _ in range(n // DEPTH):
            p = r
            for _ in range(DEPTH):
                p = anytree.Node("n", parent=p, start=1.0)
            while p is not r:
                p.end = 2.0
                p = p.parent

    def run_merge():
        r = anytree.Node("None")
        for _ in range(n):
            a = anytree.Node("n", parent=r, start=1.0)
            a.end = 2.0
            a.rows = 3
            a.host = "h1"

    del root
    run = {"flat": run_flat, "nested 100 deep": run_nested}.get(
        workload_name, run_merge
    )
    return best_of(run) / n * 1e9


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


def fmt(v):
    return "n/a" if v is None else f"{v:.0f}"


def main():
    assert gc.isenabled()
    noop = build_noop()
    rows = []
    for name, workload in WORKLOADS.items():
        orvel = per_pair(_orvel.Tree, workload, N)
        pure = per_pair(PyTree, workload, N)
        floor = noop_pair(noop, workload, N)
        otel = otel_pair(name, N_PEER)
        anyt = anytree_pair(name, N_PEER)
        rows.append(
            [
                name,
                fmt(orvel),
                fmt(floor),
                f"{orvel / floor:.2f}",
                fmt(pure),
                f"{orvel / pure:.3f}",
                fmt(otel),
                fmt(anyt),
            ]
        )
    print(
        f"Event pairs (discover + finish), ns per pair; {N} pairs per run "
        f"({N_PEER} for OpenTelemetry and anytree), best of 5 by CPU time, GC on.\n"
    )
    print(
        table(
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
        )
    )
    mem_o = memory_per_node("orvel", N)
    mem_p = memory_per_node("pure", N)
    print()
    print(
        table(
            [
                "retained node memory (RSS growth / node)",
                "orvel",
                "pure Python",
                "ratio",
            ],
            [
                [
                    f"{N} flat nodes",
                    f"{mem_o:.0f} B",
                    f"{mem_p:.0f} B",
                    f"{mem_o / mem_p:.2f}",
                ]
            ],
        )
    )


if __name__ == "__main__":
    main()
