"""Records a small threaded workload and writes it in the formats viewers open.

Run:  python examples/export_demo.py [output-directory]

Writes trace.json (Chrome Trace Event JSON), trace.perfetto-trace (Perfetto
protobuf), flame.svg (a flame chart) and tree.svg (the tree drawn by Graphviz,
when `dot` is installed), and says how to open each.
"""

from __future__ import annotations

import os
import sys
import threading
import time

import _orvel

from orvel import export


def now_us() -> float:
    return time.time_ns() / 1000.0


def record(name: str, requests: int) -> _orvel.Tree:
    """One thread's tree: requests that parse, query rows and render."""
    tree = _orvel.Tree(
        name,
        {
            "thread_id": threading.get_native_id(),
            "thread_name": name,
            "pid": os.getpid(),
        },
    )
    for rid in range(requests):
        tree.discover("request", now_us(), {"rid": rid})
        tree.discover("parse", now_us(), {})
        time.sleep(0.002)
        tree.finish("parse", now_us(), {"bytes": 512})
        tree.discover("query", now_us(), {"sql": "select * from t where id = ?"})
        for row in range(3):
            tree.discover("fetch", now_us(), {})
            time.sleep(0.001 * (row + 1))
            tree.finish("fetch", now_us(), {"row": row})
        tree.finish("query", now_us(), {"rows": 3})
        tree.discover("render", now_us(), {})
        time.sleep(0.003)
        tree.finish("render", now_us(), {})
        tree.finish("request", now_us(), {"status": 200})
    return tree


class Recording:
    """What exporters take from a recorder: its trees."""

    def __init__(self) -> None:
        self._trees: list[_orvel.Tree] = []
        self._lock = threading.Lock()

    def run(self, name: str, requests: int) -> None:
        tree = record(name, requests)
        with self._lock:
            self._trees.append(tree)

    def trees(self) -> list[_orvel.Tree]:
        return list(self._trees)


def main() -> None:
    out = sys.argv[1] if len(sys.argv) > 1 else "."
    os.makedirs(out, exist_ok=True)
    rec = Recording()
    workers = [
        threading.Thread(target=rec.run, args=(f"worker-{i}", 3), name=f"worker-{i}")
        for i in range(2)
    ]
    for w in workers:
        w.start()
    rec.run("MainThread", 2)
    for w in workers:
        w.join()

    paths = {
        name: os.path.join(out, name)
        for name in ("trace.json", "trace.perfetto-trace", "flame.svg", "tree.svg")
    }
    export.chrome_trace(rec, paths["trace.json"])
    export.perfetto(rec, paths["trace.perfetto-trace"])
    export.flame_svg(rec, paths["flame.svg"], title="export demo")
    print(
        f"{paths['trace.json']}: open in https://ui.perfetto.dev or chrome://tracing "
        "(Open trace file)"
    )
    print(
        f"{paths['trace.perfetto-trace']}: open in https://ui.perfetto.dev (Open trace file)"
    )
    print(f"{paths['flame.svg']}: open in any browser; hover a box for its details")
    try:
        export.dot_svg(rec.trees()[0], paths["tree.svg"])
        print(f"{paths['tree.svg']}: open in any browser (the main thread's tree)")
    except export.GraphvizMissing as exc:
        print(f"tree.svg not written: {exc}")


if __name__ == "__main__":
    main()
