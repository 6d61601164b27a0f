"""Writing records whose nodes carry extra dicts, side by side in one run.

One flat tree per kind of extra, the same shape and names in each:

- plain: `{"a": i, "b": name}` on every node, written natively;
- empty: `{}` on every node;
- plain via str(): the same items in a dict subclass, which goes through
  str() at once, as every extra did before the native writer (its str() is
  dict's own, so this is the old path on the same content);
- late fallback: `{"a": i, "b": name, "c": b""}`, whose last value makes
  the writer give up after writing the rest and go through str();
- fallback via str(): the same items in the dict subclass (the old path).

Two reference trees are timed alongside (serialize_tree_ only), to tell the
cost of the dicts' text from the rest:

- same bytes, no dicts: empty extras, each name padded so that the record is
  as long as the plain one's (what writing that many more bytes costs);
- plain, one shared dict: the plain items in one dict that every node holds
  (the dict text without a million dicts to read from memory).

Each is timed against json.dumps of the same tree as nested lists
[name, start, end, nid, extra, [children]] (the bytes extra as a str for
json). Figures are medians of the process's CPU time in ns over interleaved
rounds (the order reversed every other round), in µs per node, garbage
collector on; a call is timed whole, its result dropped outside the measured
part.

    python bench/bench_dict_text.py                 # 1 million nodes, 5 rounds
    python bench/bench_dict_text.py --nodes 100000 --rounds 9
"""

import argparse
import gc
import json
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _orvel as o  # noqa: E402
from _common import Report, command_line, cpu_ns, rounds  # noqa: E402


class SubDict(dict):
    pass


NAMES = [f"span_{k}" for k in range(100)]

KINDS = {
    "plain": lambda i, name: {"a": i, "b": name},
    "empty": lambda i, name: {},
    "plain via str()": lambda i, name: SubDict(a=i, b=name),
    "late fallback": lambda i, name: {"a": i, "b": name, "c": b""},
    "fallback via str()": lambda i, name: SubDict(a=i, b=name, c=b""),
}


# "{'a': 123456, 'b': 'span_17'}" against "{}": 29 to 30 more bytes a node.
PADDED = [name + "_" * 29 for name in NAMES]
SHARED = {"a": 123456, "b": NAMES[17]}

# Reference trees: (extra, names).
REFERENCES = {
    "same bytes, no dicts": (KINDS["empty"], PADDED),
    "plain, one shared dict": (lambda i, name: SHARED, NAMES),
}


def build(kind, n):
    make, names = REFERENCES[kind] if kind in REFERENCES else (KINDS[kind], NAMES)
    t = o.Tree("bench")
    for i in range(n):
        name = names[i % len(names)]
        t.discover(name, float(i), make(i, name))
        t.finish(name, i + 0.5, {})
    return t


def as_lists(root):
    """The same tree as nested lists, built without recursion."""
    top = []
    stack = [(root, top)]
    while stack:
        node, out = stack.pop()
        extra = {
            k: (v.decode() if isinstance(v, bytes) else v)
            for k, v in node.extra.items()
        }
        children = []
        out.extend([node.name, node.start, node.end, node.nid, extra, children])
        for child in node.nodes:
            c = []
            children.append(c)
            stack.append((child, c))
    return top


def medians(fns, repeat):
    """Median CPU seconds of each function over `repeat` interleaved rounds."""

    def once(fn):
        def run() -> int:
            gc.collect()
            t0 = cpu_ns()
            x = fn()
            t1 = cpu_ns()
            del x
            return t1 - t0

        return run

    samples = rounds({k: once(fn) for k, fn in enumerate(fns)}, repeat)
    return [statistics.median(samples[k]) / 1e9 for k in range(len(fns))]


def mark(ok):
    return "yes" if ok else "**no**"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--nodes", type=int, default=1_000_000)
    ap.add_argument("--rounds", "--repeat", dest="repeat", type=int, default=5)
    args = ap.parse_args()
    report = Report(command_line())
    n = args.nodes

    trees = {kind: build(kind, n) for kind in KINDS}
    lists = {kind: as_lists(t.root) for kind, t in trees.items()}
    copies = {
        kind: o.deserialize_tree_(o.serialize_tree_(t)) for kind, t in trees.items()
    }
    for kind, t in trees.items():
        assert copies[kind] == t, kind

    refs = {kind: build(kind, n) for kind in REFERENCES}

    fns = []
    for kind in KINDS:
        fns.append(lambda t=trees[kind]: o.serialize_tree_(t))
        fns.append(lambda x=lists[kind]: json.dumps(x))
        fns.append(lambda a=trees[kind], b=copies[kind]: a == b)
    for kind in REFERENCES:
        fns.append(lambda t=refs[kind]: o.serialize_tree_(t))
    got = medians(fns, args.repeat)
    us = {}
    for k, kind in enumerate(KINDS):
        ser, dumps, eq = (v / n * 1e6 for v in got[3 * k : 3 * k + 3])
        us[kind] = (ser, dumps, eq)
    ref_us = {
        kind: got[3 * len(KINDS) + k] / n * 1e6 for k, kind in enumerate(REFERENCES)
    }
    shown = {**refs, "plain": trees["plain"], "empty": trees["empty"]}
    ref_bytes = {kind: len(o.serialize_tree_(t)) / n for kind, t in shown.items()}

    empty = us["empty"][0]
    rows = []
    for kind, (ser, dumps, eq) in us.items():
        ratio = dumps / ser
        target = ""
        if kind == "plain":
            target = (
                f"≥ 6× json: {mark(ratio >= 6)}; "
                f"≤ 1.5× empty: {mark(ser / empty <= 1.5)}; "
                f"{us['plain via str()'][0] / ser:.1f}× faster than str()"
            )
        elif kind == "late fallback":
            old = us["fallback via str()"][0]
            target = f"≤ 1.05× via str(): {mark(ser <= old * 1.05)} ({ser / old:.2f}×)"
        rows.append(
            [
                kind,
                f"{ser:.3f}",
                f"{dumps:.3f}",
                f"{ratio:.1f}×",
                f"{ser / empty:.2f}×",
                f"{eq:.3f}",
                target,
            ]
        )
    report.table(
        f"Records with extra dicts ({n:,} nodes, µs per node, "
        f"median of {args.repeat} rounds, GC on)",
        [
            "extras",
            "serialize_tree_",
            "json.dumps (lists)",
            "dumps/ser",
            "ser ÷ empty ser",
            "tree == copy",
            "target met",
        ],
        rows,
        "lrrrrrl",
    )
    report.table(
        f"Reference trees (serialize_tree_, µs per node, median of {args.repeat})",
        ["tree", "serialize_tree_", "B per node", "ser ÷ empty ser"],
        [
            [
                kind,
                f"{ref_us[kind]:.3f}",
                f"{ref_bytes[kind]:.1f}",
                f"{ref_us[kind] / empty:.2f}×",
            ]
            for kind in REFERENCES
        ]
        + [
            [
                kind,
                f"{us[kind][0]:.3f}",
                f"{ref_bytes[kind]:.1f}",
                f"{us[kind][0] / empty:.2f}×",
            ]
            for kind in ("plain", "empty")
        ],
        "lrrr",
    )
    report.finish()


if __name__ == "__main__":
    main()
