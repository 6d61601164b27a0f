"""Lanes in the exports: a node whose extra has "orvel.lane" (an asyncio task, a
wrapped call in another thread) ran concurrently with its siblings, so it and
everything under it is a track of its own, at its own times."""

from __future__ import annotations

import json
import re

import pytest
from _export_trees import build
from test_export import chrome_slices, perfetto_slices, plain, speedscope_slices

from orvel import export

MS = 1000.0  # µs


def lane(name, start, end, children=(), kind="task"):
    return (name, start, end, list(children), {kind: name, "orvel.lane": kind})


# Three 50 ms tasks that ran at once under "gather", each with a step of its
# own, then a step of "gather" itself that overlaps them (it is on the thread's
# track: only the tasks ran concurrently, so it is not pushed after them).
GATHER = [
    (
        "gather",
        0.0,
        60 * MS,
        [
            ("setup", 0.0, 1 * MS, []),
            lane("task-1", 1 * MS, 51 * MS, [("io", 2 * MS, 50 * MS, [])]),
            lane("task-2", 1 * MS, 51 * MS, [("io", 3 * MS, 49 * MS, [])]),
            lane("task-3", 2 * MS, 52 * MS, [("io", 4 * MS, 48 * MS, [])]),
            ("collect", 52 * MS, 59 * MS, []),
        ],
    )
]


def ns(us):
    return round(us * 1000)


EPOCH = 1_735_689_600_000_000_000
THREAD = [
    (0, "gather", 0, ns(60 * MS)),
    (1, "setup", 0, ns(MS)),
    (1, "collect", ns(52 * MS), ns(59 * MS)),
]
LANES = {
    "task-1": [(0, "task-1", ns(MS), ns(51 * MS)), (1, "io", ns(2 * MS), ns(50 * MS))],
    "task-2": [(0, "task-2", ns(MS), ns(51 * MS)), (1, "io", ns(3 * MS), ns(49 * MS))],
    "task-3": [
        (0, "task-3", ns(2 * MS), ns(52 * MS)),
        (1, "io", ns(4 * MS), ns(48 * MS)),
    ],
}


def tree():
    return build(GATHER, thread_id=7, epoch_ns=EPOCH)


def chrome_by_name(data: bytes) -> dict:
    """{track name: slices} from Chrome JSON, each track's events checked to
    pair up and never go back (chrome_slices)."""
    doc = json.loads(data)
    names = {
        (e["pid"], e["tid"]): e["args"]["name"]
        for e in doc["traceEvents"]
        if e["ph"] == "M" and e["name"] == "thread_name"
    }
    pid = {e["tid"]: e["pid"] for e in doc["traceEvents"] if e["ph"] != "M"}
    return {names[pid[tid], tid]: plain(s) for tid, s in chrome_slices(data).items()}


def perfetto_by_name(data: bytes) -> tuple[dict, dict]:
    """({track name: slices}, {track name: parent track's name})."""
    tracks, desc = perfetto_slices(data)

    def name(uuid):
        d = desc[uuid]
        return d.thread.thread_name if d.HasField("thread") else d.name

    slices = {name(u): plain(s) for u, s in tracks.items()}
    parents = {
        name(u): name(desc[u].parent_uuid) for u in tracks if desc[u].HasField("name")
    }
    return slices, parents


def shifted(times, by):
    return [(d, n, s + by, e + by) for d, n, s, e in times]


def test_chrome_puts_each_lane_on_a_tid_of_its_own_at_its_own_times():
    got = chrome_by_name(export.chrome_trace(tree()))
    assert got == {"MainThread": THREAD, **LANES}


def test_perfetto_puts_each_lane_on_a_track_under_its_thread():
    slices, parents = perfetto_by_name(export.perfetto(tree()))
    assert slices == {
        "MainThread": shifted(THREAD, EPOCH),
        **{k: shifted(v, EPOCH) for k, v in LANES.items()},
    }
    assert parents == dict.fromkeys(LANES, "MainThread")


def test_speedscope_has_a_profile_per_lane():
    doc = json.loads(export.speedscope(tree()))
    names = [p["name"] for p in doc["profiles"]]
    assert names == ["MainThread", "task-1", "task-2", "task-3"]
    profiles = dict(
        zip(names, speedscope_slices(export.speedscope(tree())), strict=True)
    )
    assert profiles == {"MainThread": THREAD, **LANES}


def test_otlp_keeps_every_span_at_its_own_times_under_its_parent():
    (line,) = export.otlp_json(tree()).splitlines()
    spans = json.loads(line)["resourceSpans"][0]["scopeSpans"][0]["spans"]
    by_id = {s["spanId"]: s for s in spans}
    got = {
        (
            s["name"],
            int(s["startTimeUnixNano"]) - EPOCH,
            int(s["endTimeUnixNano"]) - EPOCH,
        ): by_id[s["parentSpanId"]]["name"] if "parentSpanId" in s else None
        for s in spans
        if s["name"] != "io"
    }
    assert got == {
        ("gather", 0, ns(60 * MS)): None,
        ("setup", 0, ns(MS)): "gather",
        ("task-1", ns(MS), ns(51 * MS)): "gather",
        ("task-2", ns(MS), ns(51 * MS)): "gather",
        ("task-3", ns(2 * MS), ns(52 * MS)): "gather",
        ("collect", ns(52 * MS), ns(59 * MS)): "gather",
    }


def test_flame_chart_draws_a_band_per_lane():
    svg = export.flame_svg(tree()).decode()
    bands = re.findall(r'<text class="track" x="10" y="\d+">([^<]*)</text>', svg)
    assert bands == ["MainThread", "task-1", "task-2", "task-3"]


# Lanes in lanes: a wrapped call in another thread that starts a task of its
# own, and a task at the top of the tree.
NESTED = [
    lane("top-task", 0.0, 10.0, [("a", 1.0, 2.0, [])]),
    (
        "main",
        0.0,
        100.0,
        [
            lane(
                "worker",
                5.0,
                80.0,
                [
                    ("w", 5.0, 20.0, []),
                    lane("inner", 10.0, 90.0, [("i", 11.0, 12.0, [])]),
                    ("w2", 15.0, 30.0, []),
                ],
                kind="wrapped",
            ),
            ("m", 6.0, 7.0, []),
        ],
    ),
]
NESTED_TRACKS = {
    "MainThread": [(0, "main", 0, 100_000), (1, "m", 6_000, 7_000)],
    "top-task": [(0, "top-task", 0, 10_000), (1, "a", 1_000, 2_000)],
    "worker": [
        (0, "worker", 5_000, 80_000),
        (1, "w", 5_000, 20_000),
        (1, "w2", 20_000, 30_000),
    ],
    "inner": [(0, "inner", 10_000, 90_000), (1, "i", 11_000, 12_000)],
}


def test_lanes_in_lanes_get_tracks_of_their_own():
    t = build(NESTED, epoch_ns=EPOCH)
    assert chrome_by_name(export.chrome_trace(t)) == NESTED_TRACKS
    slices, parents = perfetto_by_name(export.perfetto(t))
    assert slices == {k: shifted(v, EPOCH) for k, v in NESTED_TRACKS.items()}
    assert parents == {
        "top-task": "MainThread",
        "worker": "MainThread",
        "inner": "MainThread",
    }
    doc = json.loads(export.speedscope(t))
    profiles = dict(
        zip(
            [p["name"] for p in doc["profiles"]],
            speedscope_slices(export.speedscope(t)),
            strict=True,
        )
    )
    assert profiles == NESTED_TRACKS


def feed(sink, trees):
    for t in trees:
        for node in list(t.get_root().nodes):
            sink(node, t)


@pytest.mark.parametrize(
    "sink_cls, read",
    [
        (export.ChromeTraceSink, chrome_by_name),
        (export.PerfettoSink, lambda d: perfetto_by_name(d)[0]),
    ],
    ids=["chrome", "perfetto"],
)
def test_sinks_write_lanes_as_the_one_shot_exports_do(sink_cls, read, tmp_path):
    # Two subtrees handed over one after the other, each with lanes: lane
    # tracks never collide across hand-overs, and per track no time goes back
    # (the readers check it).
    first, second = (
        build(GATHER, thread_id=7, epoch_ns=EPOCH),
        build(NESTED, thread_id=8, tid="t1", thread_name="other", epoch_ns=EPOCH),
    )
    path = tmp_path / "out"
    with sink_cls(path) as sink:
        feed(sink, [first, second])
    one_shot = (
        export.chrome_trace if sink_cls is export.ChromeTraceSink else export.perfetto
    )
    got = read(path.read_bytes())
    assert got == read(one_shot([first, second]))
    assert len(got) == 2 + len(LANES) + 3


def test_a_deep_chain_of_lanes_walks_without_recursion():
    depth = 20_000
    node = None
    for i in reversed(range(depth)):
        node = lane(f"l{i}", float(i), float(2 * depth - i), [node] if node else [])
    layout = [node]
    t = build(layout, epoch_ns=EPOCH)
    data = export.chrome_trace(t)
    assert data.count(b'"thread_name"') == depth + 1
    doc = json.loads(export.speedscope(t))
    assert len(doc["profiles"]) == depth + 1
    assert len(perfetto_slices(export.perfetto(t))[0]) == depth


@pytest.mark.parametrize("fmt", ["chrome", "perfetto"])
def test_a_sink_writes_each_top_level_tasks_spans_on_its_own_track(fmt):
    # Gathered tasks with nothing open around them: each task is a lane at the
    # top level of the thread, whose spans the sink is handed one by one,
    # interleaved in time with the other tasks'.
    import asyncio
    import io

    import orvel

    out = io.BytesIO()
    sink = (export.ChromeTraceSink if fmt == "chrome" else export.PerfettoSink)(out)
    rec = orvel.Recorder(sink=sink)

    async def job(i):
        for step in range(3):
            with rec.span(f"job {i} step {step}"):
                await asyncio.sleep(0.002)

    async def main():
        await asyncio.gather(*(job(i) for i in range(3)))

    asyncio.run(main())
    rec.close()
    if fmt == "chrome":
        tracks = chrome_slices(out.getvalue())  # checks time never goes back
    else:
        tracks, descriptors = perfetto_slices(out.getvalue())
        for uuid, slices in tracks.items():
            starts = [s[2] for s in slices]
            assert starts == sorted(starts), "timestamps go back within a track"
            assert descriptors[uuid].name.startswith("Task-")  # the lane's track
    by_job = {
        frozenset(s[1].split(" step")[0] for s in slices) for slices in tracks.values()
    }
    assert by_job == {frozenset({f"job {i}"}) for i in range(3)}
    assert sorted(s[1] for slices in tracks.values() for s in slices) == sorted(
        f"job {i} step {k}" for i in range(3) for k in range(3)
    )


@pytest.mark.parametrize("streamed", [False, True], ids=["collapsed", "sink"])
def test_folded_self_time_counts_concurrent_lanes_once(streamed):
    import io

    import _orvel

    wait = _orvel.Node("wait", 0.0, 200.0, {})
    for i, (a, b) in enumerate([(0, 50), (0, 50), (25, 75), (150, 160)]):
        wait.append(_orvel.Node(f"job{i}", float(a), float(b), {"orvel.lane": "task"}))
    tree = _orvel.Tree("t")
    tree.root.append(wait)
    if streamed:
        out = io.BytesIO()
        sink = export.CollapsedSink(out)
        sink(wait, tree)
        sink.close()
        data = out.getvalue()
    else:
        data = export.collapsed(tree)
    totals = dict(line.rsplit(" ", 1) for line in data.decode().splitlines())
    # 200 µs less the 85 µs that some job covers (0-75 and 150-160).
    assert int(totals["wait"]) == 115_000
    assert int(totals["wait;job2"]) == 50_000


@pytest.mark.parametrize("fmt", ["chrome", "perfetto", "otlp"])
def test_an_export_while_tasks_run_shows_their_open_spans_on_their_tracks(fmt):
    # Nothing has closed in the tasks yet: their lanes have no times of their
    # own, and their spans are open on the lanes' stacks, not the thread's.
    import asyncio

    import orvel

    rec = orvel.Recorder()
    seen = {}

    async def job(i):
        with rec.span(f"job{i}"):
            await asyncio.sleep(0.05)

    async def main():
        tasks = [asyncio.create_task(job(i)) for i in range(2)]
        await asyncio.sleep(0.01)
        if fmt == "chrome":
            seen["data"] = chrome_slices(export.chrome_trace(rec))
        elif fmt == "perfetto":
            seen["data"] = perfetto_slices(export.perfetto(rec))[0]
        else:
            seen["data"] = export.otlp_json(rec)
        await asyncio.gather(*tasks)

    asyncio.run(main())
    if fmt == "otlp":
        spans = [
            s
            for line in seen["data"].splitlines()
            for r in json.loads(line)["resourceSpans"]
            for ss in r["scopeSpans"]
            for s in ss["spans"]
            if s["name"].startswith("job")
        ]
        assert len(spans) == 2
        for s in spans:
            ends = int(s["endTimeUnixNano"]) - int(s["startTimeUnixNano"])
            assert ends >= 5_000_000  # open for the 10 ms before the export
            assert any(a["key"] == "orvel.unfinished" for a in s["attributes"])
        return
    jobs = {}
    for slices in seen["data"].values():
        names = [s[1] for s in slices]
        for s in slices:
            if s[1].startswith("job"):
                jobs[s[1]] = (names, s)
    assert sorted(jobs) == ["job0", "job1"]
    for name, (names, s) in jobs.items():
        assert names == [names[0], name] and names[0].startswith("Task-")
        assert s[3] - s[2] >= 5_000_000 and s[4].get("orvel.unfinished") is True
