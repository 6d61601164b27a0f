"""Records a small nested workload into an Orvel tree and shows what it holds.

Run:  python examples/demo.py [output-directory] [--docs]

It also writes trace.json (Chrome Trace Event JSON), trace.perfetto-trace
(Perfetto protobuf), flame.svg (a flame chart) and tree.svg (the tree drawn
by Graphviz, when `dot` is installed) into the output directory, `demo-out/`
by default, and says how to open each. With --docs it also refreshes the
pictures under docs/ that the README shows.
"""

import argparse
import asyncio
import os
import pickle
import shutil
import subprocess
import tempfile
import time
from collections.abc import Awaitable, Callable, Iterator

import _orvel

import orvel
from orvel import export

T0 = time.perf_counter()


def now() -> float:
    """Milliseconds since the demo started."""
    return (time.perf_counter() - T0) * 1000.0


TREE_LEGEND = """\
  (the tree: id = its tid, c = count of nodes recorded, dropped ones included,
   x = entries in the tree's extra dict, d = deepest level a finished node
   reached, the virtual root counting as 1, m = mode, o = 1 when monotonic)"""

NODE_LEGEND = """\
  (each node: 🟢 has children, 🍁 is a leaf, 🔵 has zero span and shows its
   name only; n = name, s = start, e = end (ms here), x = entries in its extra
   dict, c = number of children; the root "None" is the virtual root that
   holds the top-level nodes)"""


def handle_request(tree: _orvel.Tree, rid: int, rows: int) -> None:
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


def walk(node: _orvel.Node, depth: int = 0) -> Iterator[tuple[int, _orvel.Node]]:
    """Yields (depth, node) for the subtree, parents before children."""
    stack = [(depth, node)]
    while stack:
        d, n = stack.pop()
        yield d, n
        stack.extend((d + 1, c) for c in reversed(n.nodes))


def main() -> None:
    tree = _orvel.Tree("demo", {"host": "h1"})
    for rid in range(2):
        handle_request(tree, rid, rows=2 + rid)

    # A complete interval measured elsewhere is attached as it is.
    tree.add_node(_orvel.Node("gc-pause", 0.5, 4.5, {"gen": 2}))

    print("tree:", tree)
    print(TREE_LEGEND)
    listed = list(walk(tree.root))
    print("valid:", tree.is_valid(), " count:", tree.count, " depth:", tree.depth)
    print(
        f"  count includes the {tree.count - (len(listed) - 1)} zero-length"
        " step(s) dropped at finish, so it exceeds the"
        f" {len(listed) - 1} nodes listed below the root"
    )
    for depth, node in listed:
        print("  " * depth + str(node))
    print(NODE_LEGEND)

    # Records: the tree's text record is also its pickling state.
    record = _orvel.serialize_tree_(tree)
    print("record:", record[:72] + "...")
    copy = pickle.loads(pickle.dumps(tree))
    print("pickled copy equal:", copy == tree)

    # Graphviz DOT, rendered to SVG where the dot program is installed.
    out_dir = tempfile.mkdtemp(prefix="orvel-demo-")
    dot_path = os.path.join(out_dir, "tree.dot")
    with open(dot_path, "w", encoding="utf-8") as f:
        f.write(tree.to_dot_string())
    print("DOT written to", dot_path)
    if shutil.which("dot"):
        svg_path = os.path.join(out_dir, "tree.svg")
        subprocess.run(["dot", "-Tsvg", dot_path, "-o", svg_path], check=True)
        print("SVG written to", svg_path)

    root = _orvel.consolidate(tree.root)
    print("consolidated root:", root)

    # Statistics record, identifiers, clocks and the scrambler.
    stats = _orvel.ForestStats()
    stats.nio_bytes_r = 4096
    stats.enabled = True
    print("stats record:", _orvel.serialize_forest_(stats))
    print("uuid:", _orvel.uuid(), " time_us:", _orvel.time_us())
    scrambled = _orvel.nemo_transform(record)
    print(
        "scrambled record:",
        scrambled[:48] + "...",
        "recovers:",
        _orvel.nemo_recover(scrambled) == record,
    )


def package_demo() -> orvel.Recorder:
    """The orvel package: a recording with nested spans and an asyncio fan-out."""
    rec = orvel.Recorder("checkout")

    async def query(i: int) -> int:
        await asyncio.sleep(0.001 * (i + 1))
        return i

    def load(path: str) -> int:
        with rec.span("parse", path=path):
            time.sleep(0.001)
            total = sum(range(1000))
        return total

    # One line each as decorators: `@rec.trace("db.query", kind="sql")` and
    # `@rec.trace`; applied as calls here so that the types stay declared.
    traced_query: Callable[[int], Awaitable[int]] = rec.trace("db.query", kind="sql")(
        query
    )
    traced_load: Callable[[str], int] = rec.trace(load)

    async def handle() -> None:
        with rec.span("request", user="ada") as s:
            traced_load("x.csv")
            rows = await asyncio.gather(*(traced_query(i) for i in range(3)))
            s.set(rows=len(rows))

    asyncio.run(handle())
    tree = rec.tree
    print(
        "recording:",
        rec.name,
        " trees:",
        len(rec.trees()),
        " thread:",
        tree.extra["thread_name"],
    )
    for top in tree.root.nodes:
        for depth, node in walk(top, 1):
            extra = f" {node.extra}" if node.extra else ""
            print("  " * depth + f"{node.name}  {node.span:.0f} us{extra}")
    print("overhead_us:", rec.stats.overhead_us)
    return rec


def write_exports(rec: orvel.Recorder, out: str) -> None:
    """Writes the recording in the formats viewers open and says how to open each."""
    os.makedirs(out, exist_ok=True)
    trace_json = os.path.join(out, "trace.json")
    perfetto_trace = os.path.join(out, "trace.perfetto-trace")
    flame = os.path.join(out, "flame.svg")
    tree_svg = os.path.join(out, "tree.svg")
    export.chrome_trace(rec, trace_json)
    print(f"{trace_json}: open in https://ui.perfetto.dev or chrome://tracing")
    export.perfetto(rec, perfetto_trace)
    print(f"{perfetto_trace}: open in https://ui.perfetto.dev")
    export.flame_svg(rec, flame, title="orvel demo: checkout")
    print(f"{flame}: open in any browser; hover a box for its details")
    try:
        export.dot_svg(rec.tree, tree_svg)
        print(f"{tree_svg}: open in any browser (the tree drawn by Graphviz)")
    except export.GraphvizMissing:
        print("tree.svg not written: Graphviz's dot is not installed")


def refresh_docs(rec: orvel.Recorder) -> None:
    """Rewrites the pictures the README shows from this small recording."""
    docs = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs")
    os.makedirs(docs, exist_ok=True)
    flame = os.path.normpath(os.path.join(docs, "flame.svg"))
    export.flame_svg(rec, flame, width=800, title="orvel demo: checkout")
    print("refreshed", flame)
    try:
        tree_svg = os.path.normpath(os.path.join(docs, "tree.svg"))
        export.dot_svg(rec.tree, tree_svg)
        print("refreshed", tree_svg)
    except export.GraphvizMissing:
        print("docs/tree.svg not refreshed: Graphviz's dot is not installed")


if __name__ == "__main__":
    ap = argparse.ArgumentParser(description="Records a small workload and shows it.")
    ap.add_argument(
        "out", nargs="?", default="demo-out", help="directory for the exported files"
    )
    ap.add_argument(
        "--docs", action="store_true", help="also refresh docs/flame.svg and tree.svg"
    )
    opts = ap.parse_args()
    main()
    recording = package_demo()
    write_exports(recording, opts.out)
    if opts.docs:
        refresh_docs(recording)
