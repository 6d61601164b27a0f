"""Questions asked of a traced recording, against interval libraries and SQL
over the same spans.

    python bench/bench_query.py [--n 33] [--peer-n 28] [--rounds 5] [--quick]

Records `orvel.profile` of a three-function recursion (f calls g and h, they
call f: 11.4M calls for n=33, 2^(depth/2) distinct call paths), then times,
by CPU time, medians of interleaved rounds:

- `orvel.query(rec)` (reading the recording once), `q.at(t)` at 1,000 random
  instants, `q.overlapping(a, b)` over 1,000 random windows sized to return a
  few nodes each (the figure is per call, and per call minus 100 ns a node
  returned, which is how the target is stated), `q.summary(by="name")` and
  `by="path"`, with the peak of Python allocations a summary makes;
- `orvel.diff(a, b).rows(by="path")` of two recordings of `--peer-n` (about
  1M nodes each, made apart);
- the same intervals (the nodes of the `--peer-n` recording, as (start, end))
  given to intervaltree and NCLS: build plus the same stabbing and overlap
  queries, against `orvel.query` plus its queries on that recording;
- DuckDB over `export.parquet` of the big recording: self time by name (a
  span's duration minus its children's, joined on ParentSpanId) and the
  overlap count of one window, against `summary(by="name")` and
  `overlapping`. DuckDB's threads are counted in the CPU time.

Benchmark-only dependencies: intervaltree, ncls, duckdb, pyarrow.
"""

from __future__ import annotations

import argparse
import gc
import os
import random
import sys
import tempfile
import tracemalloc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import Figure, Report, command_line, cpu_ns  # noqa: E402

import orvel  # noqa: E402
from orvel import export  # noqa: E402

sys.setrecursionlimit(10_000)


def f(n):
    return n if n < 2 else g(n - 1) + h(n - 2)


def g(n):
    return n if n < 2 else f(n - 1) + f(n - 2)


def h(n):
    return n if n < 2 else f(n - 1) + f(n - 2)


def record(n):
    with orvel.profile() as rec:
        f(n)
    return rec


def spans_of(rec):
    """(start, end) of every node, in tree order, without recursion."""
    out = []
    for tree in rec.trees():
        work = list(reversed(tree.root.nodes))
        while work:
            node = work.pop()
            out.append((node.start, node.end))
            work.extend(reversed(node.nodes))
    return out


def cpu(fn):
    gc.collect()
    t0 = cpu_ns()
    out = fn()
    return cpu_ns() - t0, out


def interleaved(contenders, count):
    samples = {k: [] for k in contenders}
    names = list(contenders)
    for r in range(count):
        for k in names if r % 2 == 0 else reversed(names):
            samples[k].append(contenders[k]())
    return {k: Figure(v) for k, v in samples.items()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=33)
    ap.add_argument("--peer-n", type=int, default=28)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    if args.quick:
        args.n, args.peer_n, args.rounds = 24, 20, 3
    report = Report(command_line())
    rnd = random.Random(1)

    rec = record(args.n)
    q = orvel.query(rec)
    nodes = sum(r.count for r in q.summary(by="name"))
    first, last = q.first, q.last
    instants = [rnd.uniform(first, last) for _ in range(1000)]
    # A window about ten average nodes wide returns a handful of nodes.
    width = (last - first) / nodes * 10
    windows = [(a, a + width) for a in (rnd.uniform(first, last) for _ in range(1000))]
    returned = sum(len(q.overlapping(a, b)) for a, b in windows)

    def at_all():
        return cpu(lambda: [q.at(t) for t in instants])[0]

    def overlap_all():
        return cpu(lambda: [q.overlapping(a, b) for a, b in windows])[0]

    def build():
        return cpu(lambda: orvel.query(rec))[0]

    def by_name():
        return cpu(lambda: q.summary(by="name"))[0]

    def by_path():
        return cpu(lambda: q.summary(by="path"))[0]

    figs = interleaved(
        {
            "query": build,
            "at": at_all,
            "overlapping": overlap_all,
            "name": by_name,
            "path": by_path,
        },
        args.rounds,
    )
    paths = len(q.summary(by="path"))
    peaks = {}
    for by in ("name", "path"):
        gc.collect()
        tracemalloc.start()
        q.summary(by=by)
        peaks[by] = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()

    per_ret = returned / len(windows)
    big = f"{nodes:,}-node recording"
    report.target(f"`q.at(t)`, {big}", figs["at"] / len(instants) * 1e-3, 10, "µs")
    report.target(
        f"`q.overlapping(a, b)` less 100 ns a node returned, {big}",
        Figure(
            (v / len(windows) - 100 * per_ret) * 1e-3
            for v in figs["overlapping"].values
        ),
        5,
        "µs",
    )
    report.target(f'`summary(by="name")`, {big}', figs["name"] * 1e-9, 0.5, "s")
    report.target(f'`summary(by="path")`, {big}', figs["path"] * 1e-9, 1, "s")
    rows = [
        ["`orvel.query(rec)`", f"{figs['query'] * 1e-6:,.0f} ms", ""],
        ["`q.at(t)`", f"{figs['at'] * 1e-3 / len(instants):,.2f} µs", "≤ 10 µs"],
        [
            f"`q.overlapping(a, b)` ({per_ret:.1f} nodes returned on average)",
            f"{figs['overlapping'] * 1e-3 / len(windows):,.2f} µs; "
            f"{(figs['overlapping'].median / len(windows) - 100 * per_ret) * 1e-3:,.2f} µs "
            "less 100 ns a node",
            "≤ 5 µs + 100 ns a node",
        ],
        [
            '`q.summary(by="name")`',
            f"{figs['name'] * 1e-9:,.3f} s; Python peak {peaks['name'] / 1024:,.0f} KiB",
            "≤ 0.5 s",
        ],
        [
            f'`q.summary(by="path")` ({paths:,} paths)',
            f"{figs['path'] * 1e-9:,.3f} s; Python peak {peaks['path'] / 1024:,.0f} KiB",
            "≤ 1 s",
        ],
    ]
    report.table(
        f"Queries of a traced recording of {nodes:,} nodes "
        f"(CPU time, medians of {args.rounds} interleaved rounds)",
        ["query", "figure", "target"],
        rows,
        "lrl",
    )

    # DuckDB over the same spans in a Parquet file.
    try:
        import duckdb
    except ImportError:
        duckdb = None
    if duckdb is not None:
        fd, path = tempfile.mkstemp(suffix=".parquet")
        os.close(fd)
        try:
            export.parquet(rec, path)
            con = duckdb.connect()
            sql_self = (
                "WITH c AS (SELECT ParentSpanId AS id, sum(Duration) AS d "
                f"FROM '{path}' GROUP BY 1) "
                "SELECT SpanName, count(*), sum(Duration), "
                "sum(Duration - coalesce(c.d, 0)) "
                f"FROM '{path}' t LEFT JOIN c ON t.SpanId = c.id GROUP BY 1"
            )
            epoch = next(iter(rec.trees())).extra.get("epoch_ns", 0)
            a, b = windows[0]
            lo, hi = epoch + round(a * 1000), epoch + round(b * 1000)
            sql_overlap = (
                f"SELECT count(*) FROM '{path}' "
                f"WHERE epoch_ns(Timestamp) <= {hi} "
                f"AND epoch_ns(Timestamp) + Duration >= {lo}"
            )
            got = con.execute(sql_self).fetchall()
            mine = {r.name: r.count for r in q.summary(by="name")}
            assert {r[0]: r[1] for r in got} == mine, "DuckDB counts differ"

            def duck_self():
                return cpu(lambda: con.execute(sql_self).fetchall())[0]

            def duck_overlap():
                return cpu(lambda: con.execute(sql_overlap).fetchall())[0]

            def mine_overlap():
                # One call is below the clock's resolution: a hundred, averaged.
                return cpu(lambda: [q.overlapping(a, b) for _ in range(100)])[0] / 100

            d = interleaved(
                {
                    "duck_self": duck_self,
                    "orvel_self": by_name,
                    "duck_overlap": duck_overlap,
                    "orvel_overlap": mine_overlap,
                },
                args.rounds,
            )
            report.table(
                f"The same {nodes:,} spans in DuckDB {duckdb.__version__} "
                f"(Parquet, {os.path.getsize(path) / nodes:.2f} B a span), CPU time",
                ["question", "DuckDB SQL", "orvel", "DuckDB / orvel"],
                [
                    [
                        "self time by name",
                        f"{d['duck_self'] * 1e-6:,.0f} ms",
                        f"{d['orvel_self'] * 1e-6:,.0f} ms",
                        f"{d['duck_self'].median / d['orvel_self'].median:,.1f}×",
                    ],
                    [
                        "what overlaps one window",
                        f"{d['duck_overlap'] * 1e-6:,.1f} ms",
                        f"{d['orvel_overlap'] * 1e-3:,.1f} µs",
                        f"{d['duck_overlap'].median / d['orvel_overlap'].median:,.0f}×",
                    ],
                ],
                "lrrr",
            )
        finally:
            os.unlink(path)
    q = rec = None  # the big recording goes before the next ones are made
    gc.collect()

    # Diff of two recordings, and interval libraries on the same intervals.
    base, head = record(args.peer_n), record(args.peer_n)
    small = spans_of(base)
    qs = orvel.query(base)
    sq_instants = [rnd.uniform(qs.first, qs.last) for _ in range(1000)]
    sq_width = (qs.last - qs.first) / len(small) * 10
    sq_windows = [
        (a, a + sq_width) for a in (rnd.uniform(qs.first, qs.last) for _ in range(1000))
    ]

    def diff_rows():
        return cpu(lambda: orvel.diff(base, head).rows(by="path"))[0]

    def orvel_all():
        def go():
            qq = orvel.query(base)
            for t in sq_instants:
                qq.at(t)
            for a, b in sq_windows:
                qq.overlapping(a, b)

        return cpu(go)[0]

    contenders = {"diff": diff_rows, "orvel": orvel_all}
    peers = []
    try:
        import numpy as np
        from ncls import NCLS

        starts = np.array([s for s, _ in small], dtype=np.float64)
        ends = np.array([e for _, e in small], dtype=np.float64)

        def ncls_all():
            def go():
                # NCLS takes integer coordinates: ns.
                idx = NCLS(
                    (starts * 1000).astype(np.int64),
                    (ends * 1000).astype(np.int64) + 1,
                    np.arange(len(small), dtype=np.int64),
                )
                for t in sq_instants:
                    x = int(t * 1000)
                    list(idx.find_overlap(x, x + 1))
                for a, b in sq_windows:
                    list(idx.find_overlap(int(a * 1000), int(b * 1000) + 1))

            return cpu(go)[0]

        contenders["ncls"] = ncls_all
        peers.append("ncls")
    except ImportError:
        pass
    it_n = min(len(small), 200_000)
    try:
        from intervaltree import IntervalTree

        it_spans = small[:it_n]

        def intervaltree_all():
            def go():
                t = IntervalTree.from_tuples(
                    (s, e + 1e-9, i) for i, (s, e) in enumerate(it_spans)
                )
                for x in sq_instants:
                    t.at(x)
                for a, b in sq_windows:
                    t.overlap(a, b)

            return cpu(go)[0]

        contenders["intervaltree"] = intervaltree_all
        peers.append("intervaltree")
    except ImportError:
        pass
    p = interleaved(contenders, args.rounds)
    report.target(
        f"`diff` of two {len(small):,}-node recordings",
        p["diff"] * 1e-9,
        1,
        "s",
    )
    report.table(
        f"Two recordings of {len(small):,} nodes "
        f"(CPU time, medians of {args.rounds} interleaved rounds)",
        ["what", "figure", "target"],
        [
            [
                '`orvel.diff(base, head).rows(by="path")`',
                f"{p['diff'] * 1e-9:,.3f} s",
                "≤ 1 s for 1M nodes",
            ]
        ],
        "lrl",
    )
    rows = [
        [
            f"orvel: `query` + 1,000 `at` + 1,000 `overlapping` ({len(small):,} nodes)",
            f"{p['orvel'] * 1e-6:,.0f} ms",
            "1",
        ]
    ]
    for name in peers:
        n = it_n if name == "intervaltree" else len(small)
        fig = p[name]
        scale = len(small) / n
        rows.append(
            [
                f"{name}: build + the same queries ({n:,} intervals)",
                f"{fig * 1e-6:,.0f} ms",
                f"{fig.median * scale / p['orvel'].median:,.1f}×"
                + (" (per interval, scaled)" if scale != 1 else ""),
            ]
        )
    report.table(
        "The same intervals in interval libraries",
        ["contender", "CPU time", "÷ orvel"],
        rows,
        "lrr",
    )
    report.finish()


if __name__ == "__main__":
    main()
