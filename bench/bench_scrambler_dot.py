"""Scrambler and DOT export timings, side by side with their floors.

    python bench/bench_scrambler_dot.py [--nodes N] [--quick]

nemo_transform / nemo_recover are compared with Python's own
base64.b64encode(zlib.compress(data, 9)) and zlib.decompress(base64.b64decode(x)):
zlib does nearly all the work, so that pair is the floor. Tree.to_dot_string on
a large tree is compared per node with serialize_tree_ of the same tree.
Prints Markdown tables. Times are CPU time of this process, medians over
rounds in which each contender runs one batch of calls, interleaved (the order
reversed every other round), each round's empty call loop subtracted; a busy
shared machine disturbs CPU time less than wall-clock time.
"""

import argparse
import base64
import json
import os
import random
import sys
import zlib

import _orvel

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import (  # noqa: E402
    Figure,
    Report,
    batch,
    calls_for,
    command_line,
    cpu_ns,
    per_call,
    rounds,
)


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


def fmt(seconds):
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds * 1e6:.2f} µs"


def py_transform(data):
    return base64.b64encode(zlib.compress(data, 9))


def py_recover(x):
    return zlib.decompress(base64.b64decode(x))


def bench_scrambler(report, budget_ns, n_rounds):
    rows = []
    for label, size in [("100 B", 100), ("10 KB", 10_000), ("1 MB", 1_000_000)]:
        text = realistic_text(size)
        data = text.encode()
        scrambled = _orvel.nemo_transform(text)
        floor_in = py_transform(data)
        assert _orvel.nemo_recover(scrambled) == text
        assert py_recover(floor_in) == data
        work = {
            "transform": (_orvel.nemo_transform, text),
            "floor transform": (py_transform, data),
            "recover": (_orvel.nemo_recover, scrambled),
            "floor recover": (py_recover, floor_in),
            "loop": (id, text),
        }
        calls = {k: calls_for(fn, arg, budget_ns) for k, (fn, arg) in work.items()}
        samples = rounds(
            {k: batch(fn, arg, calls[k]) for k, (fn, arg) in work.items()}, n_rounds
        )
        for op in ("transform", "recover"):
            ours = per_call(samples, calls, op) / 1e9
            floor = per_call(samples, calls, "floor " + op) / 1e9
            r = ours / floor
            rows.append(
                [
                    label,
                    op,
                    fmt(ours.median),
                    fmt(floor.median),
                    f"{r.fmt(2)} × ({r.spread(2)})",
                ]
            )
    report.table(
        f"Per call, CPU time, median of {n_rounds} interleaved rounds",
        ["input", "direction", "`nemo_*`", "Python floor", "ratio (min–max)"],
        rows,
        "llrrr",
    )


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


def bench_dot(report, n_nodes, n_rounds):
    tree = build_tree(n_nodes)
    count = tree.count

    def once(fn):
        def run() -> int:
            t0 = cpu_ns()
            out = fn()
            t1 = cpu_ns()
            del out
            return t1 - t0

        return run

    samples = rounds(
        {
            "dot": once(tree.to_dot_string),
            "ser": once(lambda: _orvel.serialize_tree_(tree)),
        },
        n_rounds,
    )
    dot, ser = Figure(samples["dot"]) / 1e9, Figure(samples["ser"]) / 1e9
    report.table(
        f"{count:,} nodes, CPU time, median of {n_rounds} interleaved rounds",
        ["", "total", "per node", "ratio"],
        [
            [
                "`Tree.to_dot_string`",
                fmt(dot.median),
                f"{dot.median / count * 1e9:.0f} ns",
                "1.00 ×",
            ],
            [
                "`serialize_tree_`",
                fmt(ser.median),
                f"{ser.median / count * 1e9:.0f} ns",
                f"{(ser / dot).fmt(2)} ×",
            ],
        ],
        "lrrr",
    )
    report.note(f"DOT text: {len(tree.to_dot_string()):,} characters.")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--quick", action="store_true", help="short timing budgets")
    parser.add_argument("--rounds", type=int, default=None)
    args = parser.parse_args()
    n_rounds = args.rounds or (3 if args.quick else 9)
    report = Report(command_line())
    report.note(f"Python {sys.version.split()[0]}, zlib {zlib.ZLIB_RUNTIME_VERSION}")
    bench_scrambler(report, 5_000_000 if args.quick else 30_000_000, n_rounds)
    bench_dot(report, args.nodes, n_rounds)
    report.finish()


if __name__ == "__main__":
    main()
