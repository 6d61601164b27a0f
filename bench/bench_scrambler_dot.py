"""Scrambler and DOT export timings, side by side with their floors.

    python bench/bench_scrambler_dot.py [--nodes N] [--quick]

nemo_transform / nemo_recover are compared with Python's own
base64.b64encode(zlib.compress(data, 9)) and zlib.decompress(base64.b64decode(x)):
zlib does nearly all the work, so that pair is the floor. Tree.to_dot_string on
a large tree is compared per node with serialize_tree_ of the same tree.
Prints Markdown tables. Times are CPU time of this process (best of several
batches, contenders alternated), which a busy shared machine disturbs less than
wall-clock time.
"""

import argparse
import base64
import json
import os
import random
import sys
import time
import zlib

import _orvel

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import machine as _machine  # noqa: E402


def realistic_text(size, seed=7):
    """JSON lines of nested calls with timestamps, cut to `size` bytes."""
    rng = random.Random(seed)
    names = ["load", "parse", "query", "render", "fetch", "encode", "commit", "auth"]
    hosts = ["db-1", "db-2", "cache", "api.example.org", "10.0.0.12"]
    out = []
    total = 0
    t = 1_623_000_000.0
    while total < size:
        t += rng.expovariate(50)
        rec = {
            "ts": round(t, 6),
            "name": rng.choice(names),
            "depth": rng.randint(0, 6),
            "span_ms": round(rng.lognormvariate(0, 1.2), 3),
            "host": rng.choice(hosts),
            "rows": rng.randint(0, 5000),
            "ok": rng.random() > 0.02,
            "tag": "".join(rng.choice("abcdef0123456789") for _ in range(8)),
        }
        line = json.dumps(rec, ensure_ascii=False) + "\n"
        out.append(line)
        total += len(line)
    return "".join(out)[:size]


def best_per_call(fn, arg, budget):
    """Best of several timed batches, per call, in seconds."""
    clock = time.process_time
    calls = 1
    while True:
        start = clock()
        for _ in range(calls):
            fn(arg)
        took = clock() - start
        if took > budget / 20 or calls >= 1 << 20:
            break
        calls *= 2
    best = took / calls
    deadline = clock() + budget
    while clock() < deadline:
        start = clock()
        for _ in range(calls):
            fn(arg)
        best = min(best, (clock() - start) / calls)
    return best


def fmt(seconds):
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds * 1e6:.2f} µs"


def py_transform(data):
    return base64.b64encode(zlib.compress(data, 9))


def py_recover(x):
    return zlib.decompress(base64.b64decode(x))


def bench_scrambler(budget):
    rows = []
    for label, size in [("100 B", 100), ("10 KB", 10_000), ("1 MB", 1_000_000)]:
        text = realistic_text(size)
        data = text.encode()
        scrambled = _orvel.nemo_transform(text)
        floor_in = py_transform(data)
        assert _orvel.nemo_recover(scrambled) == text
        assert py_recover(floor_in) == data
        # Alternate the contenders and keep each one's best, so that a noisy
        # moment hurts both alike.
        t_orvel = t_py = r_orvel = r_py = float("inf")
        for _ in range(3):
            t_orvel = min(t_orvel, best_per_call(_orvel.nemo_transform, text, budget))
            t_py = min(t_py, best_per_call(py_transform, data, budget))
            r_orvel = min(
                r_orvel, best_per_call(_orvel.nemo_recover, scrambled, budget)
            )
            r_py = min(r_py, best_per_call(py_recover, floor_in, budget))
        rows.append((label, "transform", t_orvel, t_py))
        rows.append((label, "recover", r_orvel, r_py))
    print("| input | direction | `nemo_*` | Python floor | ratio |")
    print("|---|---|---:|---:|---:|")
    for label, op, ours, floor in rows:
        print(f"| {label} | {op} | {fmt(ours)} | {fmt(floor)} | {ours / floor:.2f} × |")


def build_tree(n_nodes, seed=11):
    """A tree of `n_nodes` nodes from events: nested calls, ~200 distinct names."""
    rng = random.Random(seed)
    names = [f"fn_{i}" for i in range(200)]
    tree = _orvel.Tree("bench", {}, True, 1024, 1e-07)
    tree.mode = 2  # keep every node
    stack = []
    t = 0.0
    made = 0
    while made < n_nodes or stack:
        t += rng.random()
        if made < n_nodes and (not stack or (len(stack) < 40 and rng.random() < 0.55)):
            name = rng.choice(names)
            tree.discover(name, t, {})
            stack.append(name)
            made += 1
        else:
            tree.finish(stack.pop(), t, {})
    return tree


def bench_dot(n_nodes, repeats):
    tree = build_tree(n_nodes)
    count = tree.count
    t_dot = float("inf")
    for _ in range(repeats):
        start = time.process_time()
        text = tree.to_dot_string()
        t_dot = min(t_dot, time.process_time() - start)
    t_ser = None
    try:
        for _ in range(repeats):
            start = time.process_time()
            _orvel.serialize_tree_(tree)
            took = time.process_time() - start
            t_ser = took if t_ser is None else min(t_ser, took)
    except RuntimeError as exc:  # the record writer may not be built yet
        ser_note = f"not measured: {type(exc).__name__}: {exc}"
    print()
    print(f"| {count:,} nodes | total | per node | ratio |")
    print("|---|---:|---:|---:|")
    print(
        f"| `Tree.to_dot_string` | {fmt(t_dot)} | {t_dot / count * 1e9:.0f} ns | 1.00 × |"
    )
    if t_ser is None:
        print(f"| `serialize_tree_` | {ser_note} | | |")
    else:
        print(
            f"| `serialize_tree_` | {fmt(t_ser)} | {t_ser / count * 1e9:.0f} ns "
            f"| {t_ser / t_dot:.2f} × |"
        )
    print(f"\nDOT text: {len(text):,} characters.")


def main():
    print(f"Machine: {_machine()}\n")
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--quick", action="store_true", help="short timing budgets")
    args = parser.parse_args()
    budget = 0.05 if args.quick else 0.3
    print(f"Python {sys.version.split()[0]}, zlib {zlib.ZLIB_RUNTIME_VERSION}\n")
    bench_scrambler(budget)
    bench_dot(args.nodes, 2 if args.quick else 5)


if __name__ == "__main__":
    main()
