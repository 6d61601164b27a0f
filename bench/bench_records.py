"""Tree records against their peers, side by side in one run.

Peers: json.dumps/json.loads of the same tree as nested dicts, and pickle of the
Tree itself (which goes through the records). The garbage collector stays on,
as users run. Each figure is the median over interleaved rounds (the order
reversed every other round) of the process's CPU time in ns, ours and the
peer's in the same rounds, so that other work on a shared machine neither
counts nor favours one side; a call is timed whole, its result dropped
outside the measured part.

    python bench/bench_records.py            # 10 thousand and 1 million nodes
    python bench/bench_records.py --sizes 10000 100000 --rounds 5
"""

import argparse
import ast
import gc
import json
import os
import pickle
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _orvel as o  # noqa: E402
from _common import Report, command_line, cpu_ns, rounds  # noqa: E402

SHAPES = {
    "flat": "every node a child of the root",
    "nested": "chains 100 deep under the root",
    "extras": "flat, a two-key extra dict on every node",
}


def build(shape, n):
    t = o.Tree("bench", {"host": "h1"})
    if shape == "nested":
        for c in range(n // 100):
            base = float(c * 100)
            for d in range(100):
                t.discover("n", base + d, {})
            for d in range(100):
                t.finish("n", base + 200.5 - d, {})
        return t
    with_extra = shape == "extras"
    for i in range(n):
        t.discover("n", float(i), {"rows": i, "host": "h1"} if with_extra else {})
        t.finish("n", i + 0.5, {})
    return t


def as_dicts(root):
    """The same tree as nested dicts, built without recursion."""
    top = {}
    stack = [(root, top)]
    while stack:
        node, out = stack.pop()
        out.update(
            name=node.name,
            start=node.start,
            end=node.end,
            nid=node.nid,
            extra=node.extra,
            nodes=[],
        )
        for child in node.nodes:
            d = {}
            out["nodes"].append(d)
            stack.append((child, d))
    return top


def once(fn):
    def run() -> int:
        gc.collect()
        t0 = cpu_ns()
        x = fn()
        t1 = cpu_ns()
        del x
        return t1 - t0

    return run


def best_pair(ours, peer, repeat):
    """Median seconds of each of two calls over `repeat` interleaved rounds."""
    samples = rounds({"a": once(ours), "b": once(peer)}, repeat)
    return tuple(sorted(samples[k])[len(samples[k]) // 2] / 1e9 for k in "ab")


def measure(shape, n, repeat):
    tree = build(shape, n)
    dicts = as_dicts(tree.root)
    record = o.serialize_tree_(tree)
    text = json.dumps(dicts)
    pickled = pickle.dumps(tree)
    copy = o.deserialize_tree_(record)
    assert copy == tree and json.loads(text) == dicts
    r = {}
    r["ser"], r["json_dumps"] = best_pair(
        lambda: o.serialize_tree_(tree), lambda: json.dumps(dicts), repeat
    )
    r["deser"], r["json_loads"] = best_pair(
        lambda: o.deserialize_tree_(record), lambda: json.loads(text), repeat
    )
    r["pickle_dumps"], r["ser2"] = best_pair(
        lambda: pickle.dumps(tree), lambda: o.serialize_tree_(tree), repeat
    )
    r["pickle_loads"], r["deser2"] = best_pair(
        lambda: pickle.loads(pickled), lambda: o.deserialize_tree_(record), repeat
    )
    r["eq"], _ = best_pair(lambda: tree == copy, lambda: None, repeat)
    return {k: v / n * 1e6 for k, v in r.items()}  # microseconds per node


def mark(ok):
    return "yes" if ok else "**no**"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", type=int, nargs="+", default=[10_000, 1_000_000])
    ap.add_argument(
        "--rounds",
        "--repeat",
        dest="repeat",
        type=int,
        default=0,
        help="rounds per figure (default: 21 below 100k nodes, else 5)",
    )
    args = ap.parse_args()
    report = Report(command_line())

    res = {}
    for shape in SHAPES:
        for n in args.sizes:
            repeat = args.repeat or (21 if n < 100_000 else 5)
            res[shape, n] = measure(shape, n, repeat)

    rows = []
    for (shape, n), r in res.items():
        w = r["json_dumps"] / r["ser"]
        rd = r["json_loads"] / r["deser"]
        if shape == "extras":
            target = f"read ≤ 1.5× json.loads: {mark(rd >= 1 / 1.5)}"
        else:
            target = f"write ≥ 4×: {mark(w >= 4)}, read ≥ 2×: {mark(rd >= 2)}"
        rows.append(
            [
                shape,
                f"{n:,}",
                f"{r['ser']:.3f}",
                f"{r['json_dumps']:.3f}",
                f"{w:.1f}×",
                f"{r['deser']:.3f}",
                f"{r['json_loads']:.3f}",
                f"{rd:.1f}×",
                target,
            ]
        )
    report.table(
        "Records against json (µs per node, median of interleaved rounds, GC on)",
        [
            "shape",
            "nodes",
            "serialize_tree_",
            "json.dumps",
            "dumps/ser",
            "deserialize_tree_",
            "json.loads",
            "loads/deser",
            "target met",
        ],
        rows,
        "lrrrrrrrl",
    )

    rows = []
    for (shape, n), r in res.items():
        pd = r["pickle_dumps"] / r["ser2"]
        pl = r["pickle_loads"] / r["deser2"]
        rows.append(
            [
                shape,
                f"{n:,}",
                f"{r['pickle_dumps']:.3f}",
                f"{r['ser2']:.3f}",
                f"{pd:.2f}",
                f"{r['pickle_loads']:.3f}",
                f"{r['deser2']:.3f}",
                f"{pl:.2f}",
                mark(pd <= 1.1 and pl <= 1.1),
                f"{r['eq']:.3f}",
            ]
        )
    report.table(
        "pickle of a Tree against the record functions (µs per node)",
        [
            "shape",
            "nodes",
            "pickle.dumps",
            "serialize_tree_",
            "ratio",
            "pickle.loads",
            "deserialize_tree_",
            "ratio",
            "within 1.1×",
            "tree == copy",
        ],
        rows,
        "lrrrrrrrlr",
    )

    if len(args.sizes) > 1:
        lo, hi = min(args.sizes), max(args.sizes)
        ops = [
            ("ser", "serialize_tree_"),
            ("deser", "deserialize_tree_"),
            ("pickle_dumps", "pickle.dumps"),
            ("pickle_loads", "pickle.loads"),
            ("eq", "=="),
        ]
        # json's own growth, measured in the same runs, shows what the memory
        # system alone adds when a million nodes' objects are made and freed.
        refs = [
            ("json_dumps", "json.dumps (peer)"),
            ("json_loads", "json.loads (peer)"),
        ]
        rows = []
        for shape in SHAPES:
            cells = [shape]
            for key, _ in ops:
                q = res[shape, hi][key] / res[shape, lo][key]
                cells.append(f"{q:.2f}" + ("" if q <= 1.3 else " **over**"))
            for key, _ in refs:
                cells.append(f"{res[shape, hi][key] / res[shape, lo][key]:.2f}")
            rows.append(cells)
        report.table(
            f"Linearity: µs per node at {hi:,} ÷ µs per node at {lo:,} (target ≤ 1.3)",
            ["shape"] + [name for _, name in ops + refs],
            rows,
            "l" + "r" * len(ops + refs),
        )

    text = str({"rows": 12345, "host": "h1"})
    jtext = json.dumps({"rows": 12345, "host": "h1"})
    k = 20_000
    record = "n1*[r,0.0,1.0,0$0#" + f"[n,0.0,1.0,0${len(text)}#{text}]" * k + "]"
    bare = "n1*[r,0.0,1.0,0$0#" + "[n,0.0,1.0,0$0#]" * k + "]"
    t_ast, t_json = best_pair(
        lambda: [ast.literal_eval(text) for _ in range(k)],
        lambda: [json.loads(jtext) for _ in range(k)],
        5,
    )
    t_with, t_bare = best_pair(
        lambda: o.deserialize_node_(record), lambda: o.deserialize_node_(bare), 5
    )
    report.table(
        "One two-key extra dict text (µs per dict)",
        [
            "ast.literal_eval",
            "json.loads",
            "native reader (record with it − record without)",
        ],
        [
            [
                f"{t_ast / k * 1e6:.2f}",
                f"{t_json / k * 1e6:.2f}",
                f"{(t_with - t_bare) / k * 1e6:.2f}",
            ]
        ],
        "rrr",
    )
    report.finish()


if __name__ == "__main__":
    main()
