"""Records a small nested workload into an Orvel tree and shows what it holds.

Run:  python examples/demo.py
"""

import time

import _orvel


T0 = time.perf_counter()


def now():
    """Milliseconds since the demo started."""
    return (time.perf_counter() - T0) * 1000.0


def handle_request(tree, rid, rows):
    tree.discover("request", now(), {"rid": rid})
    tree.discover("parse", now(), {})
    time.sleep(0.001)
    tree.finish("parse", now(), {"bytes": 512})
    tree.discover("query", now(), {})
    for i in range(rows):
        tree.discover("fetch", now(), {})
        time.sleep(0.0005 * (i + 1))
        tree.finish("fetch", now(), {"row": i})
    tree.finish("query", now(), {"rows": rows})
    # A zero-length step: dropped in the default mode.
    t = now()
    tree.discover("noop", t, {})
    tree.finish("noop", t, {})
    tree.finish("request", now(), {"status": 200})


def walk(node, depth=0):
    """Yields (depth, node) for the subtree, parents before children."""
    stack = [(depth, node)]
    while stack:
        d, n = stack.pop()
        yield d, n
        stack.extend((d + 1, c) for c in reversed(n.nodes))


def main():
    tree = _orvel.Tree("demo", {"host": "h1"})
    for rid in range(2):
        handle_request(tree, rid, rows=2 + rid)

    # A complete interval measured elsewhere is attached as it is.
    tree.add_node(_orvel.Node("gc-pause", 0.5, 4.5, {"gen": 2}))

    print("tree:", tree)
    print("valid:", tree.is_valid(), " count:", tree.count, " depth:", tree.depth)
    for depth, node in walk(tree.root):
        print("  " * depth + str(node))

    root = _orvel.consolidate(tree.root)
    print("consolidated root:", root)


if __name__ == "__main__":
    main()
