"""A tour of Orvel on a small workload: spans and tasks, the call tracer, the
exports and how to open each, a query, a diff of two runs, and last a short
look at the `_orvel` core underneath.

Run:  python examples/demo.py [output-directory] [--docs]

Everything it writes goes into the output directory (`demo-out/` by default):
trace.json (Chrome Trace Event JSON), trace.perfetto-trace (Perfetto
protobuf), checkout.speedscope.json, flame.svg (a flame chart), tree.svg (the
tree drawn by Graphviz, when `dot` is installed), checkout.orvel (the saved
recording), base.orvel and head.orvel (the two runs the diff compares),
diff.folded (their call counts per path, two columns), diff-flame.svg (a
differential flame graph) and names.dot (the core's graph of names). With --docs it also refreshes the
pictures under docs/ that the README and the documentation show.
"""

import argparse
import asyncio
import os
import pickle
import time
from collections.abc import Awaitable, Callable, Iterator

import _orvel

import orvel
from orvel import export
from orvel.diff import Diff


def walk(node: _orvel.Node, depth: int = 0) -> Iterator[tuple[int, _orvel.Node]]:
    """Yields (depth, node) for the subtree, parents before children."""
    stack = [(depth, node)]
    while stack:
        d, n = stack.pop()
        yield d, n
        stack.extend((d + 1, c) for c in reversed(n.nodes))


def heading(text: str) -> None:
    print(f"\n== {text}")


def spans_and_tasks() -> orvel.Recorder:
    """Nested spans, traced functions and an asyncio fan-out: each task records
    on a lane of its own under the span that started it."""
    heading("spans, traced functions and tasks")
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
    print(f"recording {rec.name!r}: {len(rec.trees())} tree(s),", end=" ")
    print(f"thread {tree.extra['thread_name']!r}; times in µs")
    for top in tree.root.nodes:
        for depth, node in walk(top, 1):
            extra = f" {node.extra}" if node.extra else ""
            print("  " * depth + f"{node.name}  {node.span:.0f} µs{extra}")
    print("(lanes: a node whose extra has 'orvel.lane' is a task's own track)")
    return rec


def checksum(items: list[str], extra_call: bool = False) -> int:
    """The workload the tracer and the diff look at: one call per item, and a
    second per item when `extra_call` is set."""
    total = 0
    for item in items:
        total += digest(item)
        if extra_call:
            total += digest(item[::-1])
    return total


def digest(text: str) -> int:
    return sum(map(ord, text)) % 251


def tracer() -> orvel.Recorder:
    """Every Python call while the block runs becomes a node."""
    heading("the call tracer: orvel.profile()")
    items = [f"item-{i}" for i in range(5)]
    with orvel.profile(orvel.Recorder("tracer")) as rec:
        checksum(items)
    [top] = [n for n in rec.tree.root.nodes if n.name.endswith("checksum")]
    print(f"{top.name}: {len(top.nodes)} calls under it, {top.span:.0f} µs")
    for child in top.nodes[:2]:
        print(f"  {child.name}  {child.span:.1f} µs")
    print("  ...")
    return rec


def write_exports(rec: orvel.Recorder, out: str) -> None:
    """Writes the recording in the formats viewers open and says how to open each."""
    heading(f"exports, in {out}/")
    trace_json = os.path.join(out, "trace.json")
    perfetto_trace = os.path.join(out, "trace.perfetto-trace")
    speedscope = os.path.join(out, "checkout.speedscope.json")
    flame = os.path.join(out, "flame.svg")
    tree_svg = os.path.join(out, "tree.svg")
    saved = os.path.join(out, "checkout.orvel")
    export.chrome_trace(rec, trace_json)
    print(f"{trace_json}: open in https://ui.perfetto.dev or chrome://tracing")
    export.perfetto(rec, perfetto_trace)
    print(f"{perfetto_trace}: open in https://ui.perfetto.dev")
    export.speedscope(rec, speedscope)
    print(f"{speedscope}: open in https://www.speedscope.app")
    export.flame_svg(rec, flame, title="orvel demo: checkout")
    print(f"{flame}: open in any browser; hover a box for its details")
    try:
        export.dot_svg(rec.tree, tree_svg)
        print(f"{tree_svg}: open in any browser (the tree drawn by Graphviz)")
    except export.GraphvizMissing:
        print("tree.svg not written: Graphviz's dot is not installed")
    orvel.save(rec, saved)
    print(f"{saved}: `orvel show {saved}`, or `orvel convert` it to any of these")


def ask(rec: orvel.Recorder) -> None:
    """Questions answered without a viewer."""
    heading("a query: orvel.query(rec)")
    q = orvel.query(rec)
    rows = q.summary(by="name")
    w = max(len(r.name) for r in rows)
    print(f"{'name':<{w}} {'count':>5} {'total µs':>9} {'self µs':>8}")
    for r in rows:
        print(f"{r.name:<{w}} {r.count:>5} {r.total:>9.0f} {r.self:>8.0f}")
    [request] = q.select(name="request")
    path = q.critical_path(request)
    print("critical path of request:", " -> ".join(n.name for n in path))
    middle = (request.start + request.end) / 2
    open_then = [n.name for stack in q.at(middle) for n in stack.nodes]
    print(f"open half-way through request: {', '.join(open_then)}")


def compare(out: str) -> Diff:
    """Two runs of `checksum`, the second with an extra call per item,
    compared by call path: counts, which no machine's noise moves."""
    heading("a diff: orvel.diff(base, head)")
    items = [f"item-{i}" for i in range(4)]
    base_path = os.path.join(out, "base.orvel")
    head_path = os.path.join(out, "head.orvel")
    for path, extra in ((base_path, False), (head_path, True)):
        with orvel.profile() as run:
            checksum(items, extra_call=extra)
        orvel.save(run, path)
    d = orvel.diff(base_path, head_path)
    print(f"{'status':<8} {'count':>11}  path")
    for r in d.rows():
        counts = f"{r.count_base}->{r.count_head}"
        print(f"{r.status:<8} {counts:>11}  {' > '.join(r.key)}")
    for r in d.regressions(count=0):
        print(f"regression: {r.key[-1]} ran {r.count_delta:+d} more times")
    print(f"same at the command line: orvel diff {base_path} {head_path}")
    folded = os.path.join(out, "diff.folded")
    export.collapsed(d, folded)
    print(f"{folded}: 'stack calls_base calls_head' lines for flame-graph tools")
    return d


def checkout_run(name: str, render_ms: float, db_ms: float) -> orvel.Recorder:
    """Three requests whose render and db steps take the given times."""
    rec = orvel.Recorder(name)
    for _ in range(3):
        with rec.span("request"):
            with rec.span("db.query"):
                time.sleep(db_ms / 1e3)
            with rec.span("render"):
                time.sleep(render_ms / 1e3)
            with rec.span("log"):
                time.sleep(0.001)
    return rec


def diff_flame(out: str) -> Diff:
    """A differential flame graph: head renders slower and queries faster
    than base."""
    d = orvel.diff(checkout_run("base", 4, 12), checkout_run("head", 12, 4))
    path = os.path.join(out, "diff-flame.svg")
    export.flame_svg(d, path, width=1000, title="orvel demo: head against base")
    print(f"{path}: open in any browser; red ran slower in head, blue faster")
    return d


def core_tour(out: str) -> None:
    """The `_orvel` core the package records into: a tree of paired
    discover/finish events, its text record (also its pickling state) and
    its graph of names as DOT text."""
    heading("underneath: the _orvel core")
    tree = _orvel.Tree("demo", {"host": "h1"})
    tree.discover("request", 0.0, {"rid": 1})
    tree.discover("parse", 1.0, {})
    tree.finish("parse", 2.5, {"bytes": 512})
    tree.finish("request", 4.0, {"status": 200})
    tree.add_node(_orvel.Node("gc-pause", 5.0, 5.5, {"gen": 2}))
    print("tree:", tree, " valid:", tree.is_valid())
    for depth, node in walk(tree.root):
        print("  " * depth + str(node))
    record = _orvel.serialize_tree_(tree)
    print("record:", record[:60] + "...")
    print("pickled copy equal:", pickle.loads(pickle.dumps(tree)) == tree)
    dot_path = os.path.join(out, "names.dot")
    with open(dot_path, "w", encoding="utf-8") as f:
        f.write(tree.to_dot_string())
    print(f"{dot_path}: the core's graph of names (one node per distinct name)")


def refresh_docs(rec: orvel.Recorder, d: Diff) -> None:
    """Rewrites the pictures the README and docs/ show from this recording
    and this diff."""
    docs = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs")
    os.makedirs(docs, exist_ok=True)
    flame = os.path.normpath(os.path.join(docs, "flame.svg"))
    export.flame_svg(rec, flame, width=800, title="orvel demo: checkout")
    print("refreshed", flame)
    diff_svg = os.path.normpath(os.path.join(docs, "diff-flame.svg"))
    export.flame_svg(d, diff_svg, width=1000, title="orvel demo: head against base")
    print("refreshed", diff_svg)
    try:
        tree_svg = os.path.normpath(os.path.join(docs, "tree.svg"))
        export.dot_svg(rec.tree, tree_svg)
        print("refreshed", tree_svg)
    except export.GraphvizMissing:
        print("docs/tree.svg not refreshed: Graphviz's dot is not installed")


def main(argv: list[str] | None = None) -> None:
    ap = argparse.ArgumentParser(description="Records a small workload and shows it.")
    ap.add_argument(
        "out", nargs="?", default="demo-out", help="directory for the exported files"
    )
    ap.add_argument(
        "--docs",
        action="store_true",
        help="also refresh docs/flame.svg, diff-flame.svg and tree.svg",
    )
    opts = ap.parse_args(argv)
    os.makedirs(opts.out, exist_ok=True)
    rec = spans_and_tasks()
    tracer()
    write_exports(rec, opts.out)
    ask(rec)
    compare(opts.out)
    d = diff_flame(opts.out)
    core_tour(opts.out)
    if opts.docs:
        refresh_docs(rec, d)


if __name__ == "__main__":
    main()
