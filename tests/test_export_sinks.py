"""Sinks fed as a Recorder feeds them: sink(node, tree) per finished top-level
subtree, then close()."""

from __future__ import annotations

import io
import json
import os
import sys
import threading
import time

import _orvel
import pytest
from _export_trees import EQUAL, NESTED, T0, build, expected
from test_export import chrome_slices, perfetto_slices, plain

import orvel
from orvel import export

SINKS = {
    "chrome": (
        export.ChromeTraceSink,
        lambda d: {k: plain(v) for k, v in chrome_slices(d).items()},
    ),
    "perfetto": (
        export.PerfettoSink,
        lambda d: sorted(plain(v) for v in perfetto_slices(d)[0].values()),
    ),
    "otlp_json": (
        export.OtlpJsonSink,
        lambda d: [
            s["name"]
            for line in d.splitlines()
            for s in json.loads(line)["resourceSpans"][0]["scopeSpans"][0]["spans"]
        ],
    ),
    "collapsed": (export.CollapsedSink, lambda d: d.decode().splitlines()),
}


def current_rss_kb() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def feed(sink, trees):
    """Each top-level node of each tree, interleaved across trees as threads
    would finish them."""
    tops = [(list(t.get_root().nodes), t) for t in trees]
    for i in range(max(len(n) for n, _ in tops)):
        for nodes, t in tops:
            if i < len(nodes):
                sink(nodes[i], t)


@pytest.mark.parametrize("fmt", sorted(SINKS))
def test_sink_output_matches_one_shot_export(fmt, tmp_path):
    cls, read = SINKS[fmt]
    trees = [build(NESTED, thread_id=1, tid="a"), build(EQUAL, thread_id=2, tid="b")]
    path = tmp_path / "out"
    sink = cls(path)
    feed(sink, trees)
    assert not path.exists()  # only a complete file takes the name
    sink.close()
    sink.close()  # closing twice is harmless
    one_shot = getattr(
        export,
        {
            "chrome": "chrome_trace",
            "otlp_json": "otlp_json",
            "perfetto": "perfetto",
            "collapsed": "collapsed",
        }[fmt],
    )
    got = read(path.read_bytes())
    want = read(one_shot(trees))
    if fmt == "otlp_json" or fmt == "collapsed":
        assert sorted(got) == sorted(want)
    else:
        assert got == want
    assert os.listdir(tmp_path) == ["out"]
    with pytest.raises(ValueError, match="closed"):
        sink(trees[0].get_root().nodes[0], trees[0])


def test_chrome_sink_to_file_object_and_context_manager():
    buf = io.BytesIO()
    tree = build(NESTED)
    with export.ChromeTraceSink(buf) as sink:
        feed(sink, [tree])
    assert plain(chrome_slices(buf.getvalue())[101]) == expected(NESTED)
    assert sink.spans == len(expected(NESTED))
    empty = io.BytesIO()
    export.ChromeTraceSink(empty).close()
    assert json.loads(empty.getvalue())["traceEvents"] == []


def test_perfetto_sink_recovers_interning_after_a_refused_subtree(tmp_path):
    bad = _orvel.Node("fresh-name", T0, T0 + 1, {"fresh-key": 1})
    bad.append(bad)  # a cycle: refused after the names were interned
    tree = build(NESTED)
    with export.PerfettoSink(tmp_path / "p") as sink:
        with pytest.raises(ValueError, match="cycle"):
            sink(bad, tree)
        sink(_orvel.Node("fresh-name", T0 + 500, T0 + 501, {"fresh-key": 2}), tree)
    (slices,) = perfetto_slices((tmp_path / "p").read_bytes())[0].values()
    assert [(s[1], s[4]) for s in slices] == [("fresh-name", {"fresh-key": 2})]


@pytest.mark.slow
@pytest.mark.parametrize("cls", [export.ChromeTraceSink, export.PerfettoSink])
def test_ten_million_spans_stream_with_flat_memory(cls, tmp_path):
    """10M spans through a sink, 1000 per top-level subtree, as a long run
    would hand them over: RSS stays flat and every span reaches the file."""
    per, batches = 1000, 10_000
    path = tmp_path / "long"
    sink = cls(path)
    rss = []
    for b in range(batches):
        tree = _orvel.Tree("t", {"thread_id": 1, "thread_name": "main", "pid": 1})
        base = T0 + b * 10_000.0
        tree.discover("batch", base, {})
        for i in range(per - 1):
            tree.discover("work", base + i * 4, {"i": i})
            tree.finish("work", base + i * 4 + 2, {})
        tree.finish("batch", base + per * 4, {})
        node = tree.get_root().nodes[0]
        sink(node, tree)
        del node, tree
        if b % 1000 == 999:
            rss.append(current_rss_kb())
    sink.close()
    assert sink.spans == per * batches
    growth_kb = rss[-1] - rss[1]  # after warm-up
    assert growth_kb < 20 * 1024, rss
    size = path.stat().st_size
    if cls is export.ChromeTraceSink:
        with open(path, "rb") as f:  # one event per line
            begins = sum(1 for line in f if line.startswith(b'{"ph":"B"'))
        assert begins == per * batches
    assert size > per * batches * 20
    print(
        f"{cls.__name__}: {size / (per * batches):.1f} bytes per span, RSS (kB) {rss}",
        file=sys.stderr,
    )


# -- the recorder's native path ---------------------------------------------

NATIVE = {
    "chrome": export.ChromeTraceSink,
    "perfetto": export.PerfettoSink,
    "otlp_json": export.OtlpJsonSink,
}


class Counting(io.BytesIO):
    """A binary file that counts its writes and can release the GIL in each."""

    def __init__(self, pause=False):
        super().__init__()
        self.writes = 0
        self.pause = pause

    def write(self, data):
        self.writes += 1
        if self.pause:
            time.sleep(0.001)  # lets other threads record while a block goes out
        return super().write(data)


@pytest.mark.parametrize("fmt", sorted(NATIVE))
def test_recorder_feeds_native_sinks_without_python_per_span(fmt):
    cls = NATIVE[fmt]
    calls = []

    class Watched(cls):
        def _track(self, tree):
            calls.append(tree)
            return super()._track(tree)

    out = Counting()
    sink = Watched(out)
    rec = orvel.Recorder(sink=sink, mode=2)  # keeps spans too short for the clock
    n = 30_000
    for i in range(n):
        with rec.span("request", i=i), rec.span("work"):
            pass
    assert rec.tree.get_root().nodes == []  # each subtree dropped once written
    rec.close()
    assert sink.spans == 2 * n
    assert len(calls) == 1  # one track, asked once
    # Blocks of 256 KiB, not a write per span (checked with room to spare).
    assert out.writes <= len(out.getvalue()) // (1 << 17) + 2
    names = SINKS[fmt][1](out.getvalue())
    if fmt == "chrome":
        (slices,) = names.values()
        names = [s[1] for s in slices]
    elif fmt == "perfetto":
        names = [s[1] for s in names[0]]
    assert sorted(set(names)) == ["request", "work"] and len(names) == 2 * n


def test_otlp_sink_lines_group_subtrees_of_one_track():
    a = build(NESTED, thread_id=1, tid="a")
    b = build(EQUAL, thread_id=2, thread_name="worker", tid="b")
    out = io.BytesIO()
    with export.OtlpJsonSink(out) as sink:
        for node in a.get_root().nodes:  # two subtrees in a row: one line
            sink(node, a)
        sink(b.get_root().nodes[0], b)
        sink(a.get_root().nodes[0], a)
    lines = [json.loads(x) for x in out.getvalue().splitlines()]
    threads = []
    for line in lines:
        spans = line["resourceSpans"][0]["scopeSpans"][0]["spans"]
        ids = {
            a["value"]["stringValue"]
            for s in spans
            for a in s["attributes"]
            if a["key"] == "thread.name"
        }
        threads.append((ids.pop(), len(spans)))
        assert not ids
    assert threads == [("MainThread", 8), ("worker", 4), ("MainThread", 7)]


@pytest.mark.parametrize("fmt", sorted(NATIVE))
def test_refused_subtree_leaves_the_stream_valid(fmt):
    cls, read = SINKS[fmt]
    tree = build(NESTED)
    bad = _orvel.Node("bad", T0, T0 + 1, {})
    bad.append(bad)
    nan = _orvel.Node("nan", float("nan"), T0, {})
    out = io.BytesIO()
    with cls(out) as sink:
        sink(tree.get_root().nodes[0], tree)
        for node, match in [(bad, "cycle"), (nan, "start time")]:
            with pytest.raises(ValueError, match=match):
                sink(node, tree)
        sink(tree.get_root().nodes[1], tree)
        with pytest.raises(TypeError):
            sink(None, tree)
    assert sink.spans == len(expected(NESTED))
    whole = io.BytesIO()
    with cls(whole) as one:
        feed(one, [tree])
    assert read(out.getvalue()) == read(whole.getvalue())


@pytest.mark.parametrize("fmt", sorted(NATIVE))
def test_threads_record_while_blocks_are_written(fmt):
    cls, read = SINKS[fmt]
    out = Counting(pause=True)
    sink = cls(out)
    rec = orvel.Recorder(sink=sink, mode=2)  # keeps spans too short for the clock
    per_thread = 20_000

    def work(k):
        for _ in range(per_thread):
            with rec.span(f"t{k}"):
                pass

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    rec.close()
    assert out.writes > 4  # several blocks went out while threads recorded
    data = out.getvalue()
    if fmt == "chrome":
        counts = {tid: len(s) for tid, s in read(data).items()}
        assert sorted(counts.values()) == [per_thread] * 4
    elif fmt == "perfetto":
        assert sorted(len(s) for s in read(data)) == [per_thread] * 4
    else:
        names = read(data)
        assert sorted(names.count(f"t{k}") for k in range(4)) == [per_thread] * 4


def test_write_errors_are_reported_not_raised_by_the_span(monkeypatch):
    class Failing(io.BytesIO):
        def write(self, data):
            if len(data) > 1000:
                raise OSError(28, "No space left on device")
            return super().write(data)

    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.exc_value))
    # mode=2 keeps spans too short for the clock, so that blocks fill.
    rec = orvel.Recorder(sink=export.ChromeTraceSink(Failing()), mode=2)
    for _ in range(100_000):
        with rec.span("work"):
            pass
    assert seen and all("No space" in str(e) for e in seen)
    with pytest.raises(export.SinkError, match="No space"):
        rec.close()


FOLD_LAYOUT = [
    ("a;b", 0, 10, [("x\ny", 0, 4, [("c", 1, 2, [])]), ("x\ny", 5, 7, [])]),
    ("ü\rd", 20, 21, []),
    ("a;b", 30, 36, [("c", 31, 40, [])]),  # a child past its parent is clamped
]


@pytest.mark.parametrize("by_thread", [False, True], ids=["plain", "by_thread"])
def test_collapsed_sink_writes_what_collapsed_writes(by_thread):
    trees = [
        build(FOLD_LAYOUT, thread_id=1, thread_name="w;1", tid="a"),
        build(FOLD_LAYOUT[:2], thread_id=2, thread_name="w2", tid="b"),
    ]
    bad = _orvel.Node("fresh", T0, T0 + 1, {})
    bad.append(bad)
    out = io.BytesIO()
    with export.CollapsedSink(out, by_thread=by_thread) as sink:
        for t in trees:
            for node in t.get_root().nodes:
                sink(node, t)
            with pytest.raises(ValueError, match="cycle"):
                sink(bad, t)  # refused: adds no path and no time
    assert out.getvalue() == export.collapsed(trees, by_thread=by_thread)
    assert sink.spans == 7 + 5
    assert b"fresh" not in out.getvalue()


def test_recorder_folds_into_collapsed_sink_natively():
    calls = []

    class Watched(export.CollapsedSink):
        def _track(self, tree):
            calls.append(tree)
            return super()._track(tree)

    out = Counting()
    sink = Watched(out)
    rec = orvel.Recorder(sink=sink, mode=2)
    for i in range(5000):
        with rec.span("request", i=i), rec.span("work"):
            pass
    assert out.writes == 0  # totals are written when the sink is closed
    rec.close()
    assert len(calls) == 1 and sink.spans == 10_000
    lines = [line.rsplit(" ", 1) for line in out.getvalue().decode().splitlines()]
    assert [p for p, _ in lines] == ["request;work", "request"]
    assert all(int(n) > 0 for _, n in lines)


# Trees of one process that must not share a track: two recorders on the
# main thread (one thread id, distinct tids), and thread ids that the tid
# range folds onto one value (2**31 - 1 apart: the same tid before; 7 and the
# fold of 5 + 2**31 - 1 now).
APART = [
    ("two recorders", [(101, "1.1"), (101, "2.1")]),
    ("folded ids", [(5, "a"), (5 + 2**31 - 1, "b"), (7, "c")]),
]


@pytest.mark.parametrize("cases", [c for _, c in APART], ids=[n for n, _ in APART])
@pytest.mark.parametrize("fmt", ["chrome", "perfetto"])
def test_trees_with_distinct_tids_never_share_a_track(fmt, cases, tmp_path):
    trees = [
        build(NESTED, thread_id=thread_id, tid=tid, thread_name=f"T{tid}")
        for thread_id, tid in cases
    ]
    cls, _ = SINKS[fmt]
    with cls(tmp_path / "out") as sink:
        feed(sink, trees)
    for data in (
        (tmp_path / "out").read_bytes(),
        (export.chrome_trace if fmt == "chrome" else export.perfetto)(trees),
    ):
        if fmt == "chrome":
            tracks = chrome_slices(data)
        else:
            tracks, desc = perfetto_slices(data)
            assert len({desc[u].thread.tid for u in tracks}) == len(trees)
        assert len(tracks) == len(trees)
        assert all(plain(t) == expected(NESTED) for t in tracks.values())
