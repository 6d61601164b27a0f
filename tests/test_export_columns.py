"""Spans as Arrow columns and Parquet: what readers see, checked against the
tree itself, and one SQL text run in DuckDB and chDB."""

from __future__ import annotations

import asyncio
import gc
import io
import os
import sys
import threading
import time
from fractions import Fraction

import _orvel
import pytest
from _export_trees import T0, build
from _invariants import check_tree

import orvel
from orvel import export
from orvel.export import columns

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")


def ns(us: float) -> int:
    """µs as ns, rounded half up from the exact value of the double."""
    x = Fraction(us) * 1000
    return int(x + Fraction(1, 2)) if x >= 0 else -int(-x + Fraction(1, 2))


def rows(source, **kw):
    return pa.table(export.arrow(source, **kw)).to_pylist()


# -- a recording with attributes, nesting, threads, tasks and a failure -------


@pytest.fixture(scope="module")
def recording():
    rec = orvel.Recorder("shop")

    async def job(i):
        with rec.span("job", n=i):
            await asyncio.sleep(0.002)
            with rec.span("step"):
                time.sleep(0.0005)

    async def main():
        await asyncio.gather(*(job(i) for i in range(3)))

    def worker(k):
        for _ in range(2):
            with rec.span("work", k=k, ratio=0.5), rec.span("step"):
                time.sleep(0.0003)

    with rec.span("request", path="/cart", ok=True):
        asyncio.run(main())
        threads = [
            threading.Thread(target=worker, args=(k,), name=f"w{k}") for k in range(2)
        ]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        with rec.span("step"):
            time.sleep(0.0002)
    with pytest.raises(KeyError), rec.span("fails"):
        raise KeyError("x")
    for tree in rec.trees():
        check_tree(tree)
    return rec


def reference(rec):
    """Per name: (count, total ns, self ns) from the trees, self being the
    duration minus the union of the children's intervals."""
    out: dict[str, list[int]] = {}
    for tree in rec.trees():
        epoch = tree.extra["epoch_ns"]
        work = list(tree.root.nodes)
        while work:
            n = work.pop()
            work.extend(n.nodes)
            s, e = ns(n.start), ns(n.end)
            covered, reach = 0, None
            for c in sorted(n.nodes, key=lambda c: (c.start, c.end)):
                cs, ce = ns(c.start), ns(c.end)
                lo = cs if reach is None else max(cs, reach)
                covered += max(ce - lo, 0)
                reach = ce if reach is None else max(reach, ce)
            row = out.setdefault(n.name, [0, 0, 0])
            row[0] += 1
            row[1] += e - s
            row[2] += e - s - covered
            assert epoch + s > 0
    return {k: tuple(v) for k, v in sorted(out.items())}


# One text for both engines; {src} is the table to read.
SQL = """
WITH spans AS (
    SELECT TraceId, SpanId, ParentSpanId, CAST(SpanName AS String) AS name,
           toUnixTimestamp64Nano(Timestamp) AS s,
           toUnixTimestamp64Nano(Timestamp) + CAST(Duration AS Int64) AS e,
           CAST(Duration AS Int64) AS d
    FROM {src}
),
kids AS (
    SELECT TraceId, ParentSpanId AS pid, s, e,
           max(e) OVER (PARTITION BY TraceId, ParentSpanId ORDER BY s, e
                        ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING) AS reach
    FROM spans WHERE ParentSpanId != ''
),
covered AS (
    SELECT TraceId, pid, sum(greatest(e - greatest(s, coalesce(reach, s)), 0)) AS c
    FROM kids GROUP BY TraceId, pid
)
SELECT spans.name, count(*) AS n, sum(spans.d) AS total,
       sum(spans.d - coalesce(covered.c, 0)) AS self
FROM spans LEFT JOIN covered
     ON covered.TraceId = spans.TraceId AND covered.pid = spans.SpanId
GROUP BY spans.name ORDER BY spans.name
"""


def duckdb_rows(src_sql, **tables):
    duckdb = pytest.importorskip("duckdb")
    con = duckdb.connect()
    con.execute(columns.DUCKDB_MACROS)
    for name, obj in tables.items():
        con.register(name, obj)
    return {
        r[0]: tuple(int(x) for x in r[1:])
        for r in con.sql(SQL.format(src=src_sql)).fetchall()
    }


# chDB maps its engine in with RTLD_DEEPBIND, which the sanitizer runtime
# aborts on: under the sanitizers its queries are left to the plain suite.
CHDB_RUNS = not os.environ.get("ORVEL_UNDER_SANITIZER")


def chdb_rows(src_sql, **tables):
    chdb = pytest.importorskip("chdb")
    text = SQL.format(src=src_sql)
    for name, obj in tables.items():
        globals()[name] = obj  # chDB's Python() finds objects by name
    try:
        out = chdb.query(text, "CSV").bytes().decode()
    finally:
        for name in tables:
            del globals()[name]
    result = {}
    for line in out.splitlines():
        name, *nums = line.split(",")
        result[name.strip('"')] = tuple(int(x) for x in nums)
    return result


def test_sql_over_parquet_and_arrow_matches_the_recording(recording, tmp_path):
    want = reference(recording)
    assert {"job", "step", "work", "request", "fails"} <= set(want)
    # Lanes overlap: the request's children cover less than their sum.
    assert want["request"][2] > 0
    path = tmp_path / "spans.parquet"
    export.parquet(recording, path)
    cols = export.arrow(recording)
    got = {
        "duckdb parquet": duckdb_rows(f"'{path}'"),
        "duckdb arrow": duckdb_rows("spans_arrow", spans_arrow=cols),
    }
    if CHDB_RUNS:
        got["chdb parquet"] = chdb_rows(f"file('{path}', Parquet)")
        got["chdb arrow"] = chdb_rows("Python(spans_arrow)", spans_arrow=cols)
    for engine, result in got.items():
        assert result == want, engine


def test_columns_of_a_recording(recording):
    out = rows(recording)
    assert [c for c in pa.table(export.arrow(recording)).column_names] == list(
        columns.COLUMNS
    )
    by_id = {r["SpanId"]: r for r in out}
    assert len(by_id) == len(out)
    for r in out:
        assert r["ServiceName"] == "shop"
        parent = by_id.get(r["ParentSpanId"])
        if r["Depth"] == 0:
            assert r["ParentSpanId"] == "" and parent is None
        else:
            assert parent["Depth"] == r["Depth"] - 1
            assert parent["TraceId"] == r["TraceId"]
            assert parent["Timestamp"] <= r["Timestamp"]
    tops = [r for r in out if r["Depth"] == 0]
    assert len({r["TraceId"] for r in tops}) == len(tops)
    request = next(r for r in out if r["SpanName"] == "request")
    assert dict(request["SpanAttributes"]) == {"path": "/cart", "ok": "true"}
    assert {r["Thread"] for r in out if r["SpanName"] == "work"} == {"w0", "w1"}
    jobs = [r for r in out if r["SpanName"] == "job"]
    assert sorted(dict(r["SpanAttributes"])["n"] for r in jobs) == ["0", "1", "2"]
    # Each job runs in its task's lane, as do its children; the lane node is
    # in its own lane and its "orvel.lane" key is not an attribute.
    lanes = {r["SpanId"]: r for r in out if r["Lane"] and r["Lane"] == r["SpanName"]}
    assert len(lanes) == 3
    for r in lanes.values():
        assert dict(r["SpanAttributes"]) == {"task": r["SpanName"]}
    for j in jobs:
        assert j["Lane"] == by_id[j["ParentSpanId"]]["SpanName"]
    fails = next(r for r in out if r["SpanName"] == "fails")
    assert fails["StatusCode"] == "Error"
    assert {r["StatusCode"] for r in out if r is not fails} == {"Unset"}
    assert not any(r["Open"] for r in out)
    # The same recording exports with the same ids.
    assert rows(recording) == out


def test_times_are_the_trees_plus_its_epoch(recording):
    tree = recording.trees()[0]
    epoch = tree.extra["epoch_ns"]
    first = tree.root.nodes[0]
    r = rows(tree)[0]
    assert r["SpanName"] == first.name
    ts = pa.table(export.arrow(tree))["Timestamp"].cast(pa.int64())[0].as_py()
    assert ts == epoch + ns(first.start)
    assert r["Duration"] == ns(first.end) - ns(first.start)


def test_tree_without_epoch_keeps_its_own_base():
    tree = build([("a", 0.25, 3.5, [("b", 1.0, 2.0, [], {"x": 1})])])
    assert "epoch_ns" not in tree.extra
    table = pa.table(export.arrow(tree))
    assert table["Timestamp"].cast(pa.int64()).to_pylist() == [
        ns(T0 + 0.25),
        ns(T0 + 1.0),
    ]
    assert table["Duration"].to_pylist() == [3250, 1000]
    assert table["Thread"].to_pylist() == ["MainThread"] * 2
    assert table["TraceId"][0].as_py() == "0" * 31 + "1"


def test_open_nodes_close_at_now_and_are_flagged():
    rec = orvel.Recorder()
    with rec.span("outer"):
        with rec.span("done"):
            pass
        tree = rec.trees()[0]
        start = tree.root.nodes[0].start
        out = rows(rec, now_us=start + 5.0)
        before = time.time_ns() - rec.epoch_ns
        later = rows(rec)
        after = time.time_ns() - rec.epoch_ns
        early = rows(rec, now_us=start - 100)
    assert [(r["SpanName"], r["Open"]) for r in out] == [
        ("outer", True),
        ("done", False),
    ]
    assert out[0]["Duration"] == ns(start + 5.0) - ns(start)
    # By default at the tree's now: after the export was asked for, not 0.
    # (the wall clock and the recording's clock may part by a little)
    assert later[0]["Open"]
    slack = 1_000_000
    assert before - slack <= ns(start) + later[0]["Duration"] <= after + slack
    # Closed before it started: no negative duration.
    assert early[0]["Duration"] == 0 and early[0]["Open"]


@pytest.mark.parametrize(
    ("value", "text"),
    [
        ("plain", "plain"),
        ("lone \udc80", "lone \\udc80"),
        (True, "true"),
        (False, "false"),
        (-42, "-42"),
        (2**70, str(2**70)),
        (0.1, "0.1"),
        (1e300, "1e+300"),
        (3.0, "3.0"),
        (float("nan"), "nan"),
        (float("-inf"), "-inf"),
        (None, "None"),
        ([1, "a"], "[1, 'a']"),
        (b"\xff", "b'\\xff'"),
    ],
    ids=repr,
)
def test_attribute_values_as_text(value, text):
    tree = build([("a", 0, 1, [], {"v": value, 7: "seven", "orvel.x": 1})])
    (r,) = rows(tree)
    assert r["SpanAttributes"] == [("v", text), ("7", "seven")]


def test_attribute_whose_repr_raises():
    class Bad:
        def __repr__(self):
            raise RuntimeError("no")

    (r,) = rows(build([("a", 0, 1, [], {"v": Bad()})]))
    assert r["SpanAttributes"] == [("v", "<unrepresentable Bad>")]


def test_a_repr_that_changes_the_tree_while_it_is_read():
    tree = build([("a", 0, 10, [("b", 1, 2, []), ("c", 3, 4, [])])])
    a = tree.root.nodes[0]

    class Grows:
        def __repr__(self):
            a.nodes[1].extra.clear()
            a.append(_orvel.Node("late", 5, 6, {}))
            return "grows"

    a.nodes[1].extra["g"] = Grows()
    a.nodes[1].extra["h"] = Grows()
    out = rows(tree)
    assert [r["SpanName"] for r in out] == ["a", "b", "c", "late", "late"]
    assert out[2]["SpanAttributes"] == [("g", "grows"), ("h", "grows")]


def test_trace_context_from_the_extra_is_kept():
    trace = "0AF7651916CD43DD8448EB211C80319C"
    layout = [
        (
            "in",
            0,
            10,
            [("child", 1, 2, [])],
            {
                "trace_id": trace,
                "span_id": "b7ad6b7169203331",
                "parent_span_id": "00f067aa0ba902b7",
                "kept": 1,
            },
        ),
        ("bad ids", 11, 12, [], {"trace_id": "xyz", "span_id": "0" * 16}),
    ]
    first, child, bad = rows(build(layout))
    assert (first["TraceId"], first["SpanId"], first["ParentSpanId"]) == (
        trace.lower(),
        "b7ad6b7169203331",
        "00f067aa0ba902b7",
    )
    assert first["SpanAttributes"] == [("kept", "1")]
    assert (child["TraceId"], child["ParentSpanId"]) == (
        trace.lower(),
        "b7ad6b7169203331",
    )
    # Ids that are not W3C ids stay attributes and get ids of the export.
    assert bad["TraceId"] != trace.lower() and bad["SpanId"] != "0" * 16
    assert dict(bad["SpanAttributes"]) == {"trace_id": "xyz", "span_id": "0" * 16}


def test_thread_lanes_name_their_thread():
    layout = [
        (
            "main",
            0,
            10,
            [
                (
                    "pool-1",
                    1,
                    5,
                    [("inner", 2, 3, [])],
                    {"thread": "pool-1", "orvel.lane": "thread"},
                )
            ],
        )
    ]
    out = rows(build(layout))
    assert [(r["Thread"], r["Lane"]) for r in out] == [
        ("MainThread", ""),
        ("pool-1", "pool-1"),
        ("pool-1", "pool-1"),
    ]


@pytest.mark.parametrize(
    ("arg", "env", "name", "want"),
    [
        ("given", "from-env", "rec", "given"),
        (None, "from-env", "rec", "from-env"),
        (None, None, "rec", "rec"),
        (None, None, "", "orvel"),
    ],
)
def test_service_name(monkeypatch, arg, env, name, want):
    if env is None:
        monkeypatch.delenv("OTEL_SERVICE_NAME", raising=False)
    else:
        monkeypatch.setenv("OTEL_SERVICE_NAME", env)
    rec = orvel.Recorder(name)
    with rec.span("a"):
        pass
    assert rows(rec, service_name=arg)[0]["ServiceName"] == want


def test_batches_share_the_columns():
    layout = [
        (f"n{i}", i, i + 1, [("kid", i, i + 0.5, [], {"i": i})]) for i in range(7)
    ]
    tree = build(layout)
    cols = export.arrow(tree, batch_rows=3)
    reader = pa.RecordBatchReader.from_stream(cols)
    batches = list(reader)
    assert [b.num_rows for b in batches] == [3, 3, 3, 3, 2]
    whole = pa.table(export.arrow(tree))
    assert pa.Table.from_batches(batches).to_pylist() == whole.to_pylist()
    assert len(cols) == cols.num_rows == 14
    # The arrays outlive the object and the tree they came from.
    table = pa.table(cols)
    del cols, tree, reader, batches
    gc.collect()
    assert table.to_pylist() == whole.to_pylist()


def test_empty_sources():
    tree = _orvel.Tree("t", {})
    table = pa.table(export.arrow(tree))
    assert table.num_rows == 0 and table.column_names == list(columns.COLUMNS)
    assert pa.table(export.arrow([])).num_rows == 0


def test_capsules_of_the_pycapsule_interface():
    cols = export.arrow(build([("a", 0, 1, [])]))
    schema = pa.schema(cols)
    assert schema.field("Timestamp").type == pa.timestamp("ns")
    assert schema.field("Duration").type == pa.uint64()
    assert pa.types.is_dictionary(schema.field("SpanName").type)
    # A capsule never consumed is freed by its destructor.
    cols.__arrow_c_stream__()
    cols.__arrow_c_schema__()
    assert pa.table(cols).num_rows == 1


# -- bad input ----------------------------------------------------------------


@pytest.mark.parametrize("bad", [float("nan"), float("inf"), -float("inf"), 1e300])
def test_non_finite_times_name_the_node(bad):
    tree = _orvel.Tree("t", {})
    node = _orvel.Node("n", T0, T0 + 1, {})
    node.append(_orvel.Node("bad", bad, T0 + 1, {}))
    tree.add_node(node)
    with pytest.raises(ValueError, match="node 'bad'"):
        export.arrow(tree)


def test_end_before_start_names_the_node():
    tree = _orvel.Tree("t", {})
    tree.root.append(_orvel.Node("backwards", T0 + 2, T0 + 1, {}))
    with pytest.raises(ValueError, match="node 'backwards': it ends before"):
        export.arrow(tree)


def test_cycles_refused_as_the_other_exports_refuse_them():
    a = _orvel.Node("a", T0, T0 + 2, {})
    b = _orvel.Node("b", T0, T0 + 1, {})
    a.append(b)
    b.append(a)
    tree = _orvel.Tree("t", {})
    tree.add_node(a)
    with pytest.raises(ValueError) as other:
        export.chrome_trace(tree)
    with pytest.raises(ValueError) as ours:
        export.arrow(tree)
    assert str(ours.value) == str(other.value)


@pytest.mark.parametrize(
    ("kwargs", "error"),
    [
        ({"batch_rows": 0}, ValueError),
        ({"batch_rows": 1.5}, TypeError),
        ({"now_us": "now"}, TypeError),
        ({"now_us": float("nan")}, ValueError),
        ({"service_name": 3}, TypeError),
    ],
)
def test_bad_arguments(kwargs, error):
    with pytest.raises(error):
        export.arrow(build([("a", 0, 1, [])]), **kwargs)


@pytest.mark.parametrize("epoch", ["0", 1.5, True, 2**63])
def test_bad_epoch(epoch):
    tree = build([("a", 0, 1, [])])
    tree.extra["epoch_ns"] = epoch
    with pytest.raises((TypeError, ValueError), match="epoch_ns"):
        export.arrow(tree)


def test_timestamp_beyond_int64_names_the_node():
    tree = build([("far", 0, 1, [])])
    tree.extra["epoch_ns"] = 2**63 - 1
    with pytest.raises(ValueError, match="node 'far'"):
        export.arrow(tree)


def test_not_a_source():
    with pytest.raises(TypeError, match="expected an _orvel.Tree"):
        export.arrow("spans.parquet")
    with pytest.raises(TypeError):
        columns.SpanColumns()


# -- Parquet ------------------------------------------------------------------


def test_parquet_destinations_hold_the_same_table(recording, tmp_path):
    want = pa.table(export.arrow(recording)).to_pylist()
    data = export.parquet(recording)
    path = tmp_path / "out.parquet"
    assert export.parquet(recording, path) is None
    buf = io.BytesIO()
    export.parquet(recording, buf)
    assert data == path.read_bytes() == buf.getvalue()
    table = pq.read_table(path)
    assert table.to_pylist() == want
    meta = pq.ParquetFile(path).metadata.row_group(0)
    names = [meta.column(i) for i in range(meta.num_columns)]
    span_name = next(c for c in names if c.path_in_schema == "SpanName")
    assert span_name.compression == "ZSTD"
    assert "RLE_DICTIONARY" in span_name.encodings


def test_parquet_without_pyarrow_names_the_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    monkeypatch.setitem(sys.modules, "pyarrow.parquet", None)
    with pytest.raises(ImportError, match=r"orvel\[arrow\]"):
        export.parquet(build([("a", 0, 1, [])]))
