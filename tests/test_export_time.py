"""Time bases in the exports: trees that carry extra["epoch_ns"] hold µs since
their recording's start, and every export keeps each time to the nanosecond as
its consumer reads it."""

from __future__ import annotations

import json
import time

import pytest
from _export_trees import build
from test_export import chrome_slices, perfetto_slices, perfetto_trace, plain

from orvel import export

# Two recordings' starts, ns since the Unix epoch, 1.234567891 s apart.
EPOCH_A = 1_735_689_600_123_456_789
EPOCH_B = EPOCH_A + 1_234_567_891
# Times with nanoseconds in them, and one a day into the recording: µs values
# whose ns a double holds only once they are relative.
LAYOUT = [
    ("main", 1.5, 86_400_000_000.001, [("step", 2.125, 1_000.007, [])]),
]
TIMES_NS = [(0, "main", 1_500, 86_400_000_000_001), (1, "step", 2_125, 1_000_007)]


def at(times: list[tuple], shift: int) -> list[tuple]:
    return [(d, n, s + shift, e + shift) for d, n, s, e in times]


def trees():
    # The later recording comes first: the base is the earliest epoch, not the
    # first tree's.
    b = build(LAYOUT, thread_id=2, tid="b", epoch_ns=EPOCH_B)
    a = build(LAYOUT, thread_id=1, tid="a", epoch_ns=EPOCH_A)
    return [b, a]


def test_chrome_writes_us_since_the_earliest_epoch_exact_as_doubles():
    data = export.chrome_trace(trees())
    doc = json.loads(data)
    assert doc["otherData"]["epoch_ns"] == EPOCH_A
    tracks = chrome_slices(data)  # exact decimals
    assert plain(tracks[1]) == TIMES_NS
    assert plain(tracks[2]) == at(TIMES_NS, EPOCH_B - EPOCH_A)
    # As JavaScript and Perfetto's importer read them: doubles.
    got = sorted(round(e["ts"] * 1000) for e in doc["traceEvents"] if "ts" in e)
    want = sorted(
        t
        for s in TIMES_NS
        for shift in (0, EPOCH_B - EPOCH_A)
        for t in at([s], shift)[0][2:]
    )
    assert got == want


def test_otlp_writes_exact_epoch_nanoseconds():
    spans = [
        (s["name"], int(s["startTimeUnixNano"]), int(s["endTimeUnixNano"]))
        for line in export.otlp_json(trees()).splitlines()
        for s in json.loads(line)["resourceSpans"][0]["scopeSpans"][0]["spans"]
    ]
    want = [(n, s, e) for _, n, s, e in at(TIMES_NS, EPOCH_B)]
    want += [(n, s, e) for _, n, s, e in at(TIMES_NS, EPOCH_A)]
    assert spans == want


def test_perfetto_writes_epoch_ns_and_ties_its_clock_to_real_time():
    data = export.perfetto(trees())
    tracks, descriptors = perfetto_slices(data)
    by_tid = {descriptors[u].thread.tid: plain(s) for u, s in tracks.items()}
    assert by_tid == {1: at(TIMES_NS, EPOCH_A), 2: at(TIMES_NS, EPOCH_B)}
    pb, trace = perfetto_trace(data)
    (snapshot,) = [
        p.clock_snapshot for p in trace.packet if p.HasField("clock_snapshot")
    ]
    clocks = {c.clock_id: c.timestamp for c in snapshot.clocks}
    assert clocks == {
        pb.BUILTIN_CLOCK_BOOTTIME: EPOCH_A,
        pb.BUILTIN_CLOCK_REALTIME: EPOCH_A,
    }
    # The snapshot comes before any slice that needs it.
    first_slice = next(
        i for i, p in enumerate(trace.packet) if p.HasField("track_event")
    )
    assert any(p.HasField("clock_snapshot") for p in trace.packet[:first_slice])


def test_speedscope_and_flame_chart_place_trees_by_their_epochs():
    (p_b, p_a) = json.loads(export.speedscope(trees()))["profiles"]
    # Each profile's first event opens "main": the later recording 1.2 s on.
    assert p_b["events"][0]["at"] - p_a["events"][0]["at"] == EPOCH_B - EPOCH_A
    assert p_a["events"][0]["at"] == 0


def test_trees_without_an_epoch_export_in_their_own_times():
    plain_tree = build(LAYOUT, thread_id=1)
    doc = json.loads(export.chrome_trace(plain_tree))
    assert "epoch_ns" not in doc["otherData"]
    _, trace = perfetto_trace(export.perfetto(plain_tree))
    assert not any(p.HasField("clock_snapshot") for p in trace.packet)


def test_open_nodes_close_at_now_in_the_trees_own_time_base():
    # A recording that started 5 s ago, with a span still open since 1 µs in.
    epoch = time.time_ns() - 5_000_000_000
    tree = build([("run", 1.0, None, [])], epoch_ns=epoch, open_path=("run",))
    for fmt in (export.chrome_trace, export.perfetto, export.otlp_json):
        data = fmt(tree)
        if fmt is export.perfetto:
            ((_, _, start, end, _),) = next(iter(perfetto_slices(data)[0].values()))
            start, end = start - epoch, end - epoch
        elif fmt is export.otlp_json:
            span = json.loads(data)["resourceSpans"][0]["scopeSpans"][0]["spans"][0]
            start = int(span["startTimeUnixNano"]) - epoch
            end = int(span["endTimeUnixNano"]) - epoch
        else:
            ((_, _, start, end, _),) = chrome_slices(data)[101]
        assert start == 1_000
        assert 5e9 <= end < 5e9 + 120e9, fmt.__name__


SINKS = [
    (export.ChromeTraceSink, export.chrome_trace),
    (export.PerfettoSink, export.perfetto),
    (export.OtlpJsonSink, export.otlp_json),
]


def timeline(data: bytes, kind) -> list:
    if kind is export.ChromeTraceSink:
        return sorted(plain(v) for v in chrome_slices(data).values())
    if kind is export.PerfettoSink:
        return sorted(plain(v) for v in perfetto_slices(data)[0].values())
    return sorted(
        (s["name"], s["startTimeUnixNano"], s["endTimeUnixNano"])
        for line in data.splitlines()
        for s in json.loads(line)["resourceSpans"][0]["scopeSpans"][0]["spans"]
    )


@pytest.mark.parametrize("sink_cls, one_shot", SINKS, ids=lambda x: x.__name__)
def test_sinks_write_the_times_the_one_shot_exports_write(sink_cls, one_shot, tmp_path):
    a, b = (
        build(LAYOUT, tid="a", epoch_ns=EPOCH_A),
        build(LAYOUT, tid="b", thread_id=2, epoch_ns=EPOCH_B),
    )
    path = tmp_path / "out"
    with sink_cls(path) as sink:
        for tree in (a, b):
            for node in list(tree.get_root().nodes):
                sink(node, tree)
    data = path.read_bytes()
    assert timeline(data, sink_cls) == timeline(one_shot([a, b]), sink_cls)
    if sink_cls is export.ChromeTraceSink:
        assert json.loads(data)["otherData"]["epoch_ns"] == EPOCH_A
    if sink_cls is export.PerfettoSink:
        _, trace = perfetto_trace(data)
        assert sum(p.HasField("clock_snapshot") for p in trace.packet) == 1


FORMATS = [export.chrome_trace, export.perfetto, export.otlp_json, export.speedscope]


@pytest.mark.parametrize(
    "epoch, error",
    [
        ("1735689600", TypeError),
        (1.7e18, TypeError),
        (True, TypeError),
        (2**70, ValueError),
    ],
)
@pytest.mark.parametrize("fmt", FORMATS, ids=lambda f: f.__name__)
def test_bad_epochs_are_refused(fmt, epoch, error):
    bad = build([("x", 0.0, 1.0, [])], epoch_ns=epoch)
    with pytest.raises(error, match="epoch_ns"):
        fmt([build([("y", 0.0, 1.0, [])], tid="t1", epoch_ns=EPOCH_A), bad])


@pytest.mark.parametrize("fmt", FORMATS, ids=lambda f: f.__name__)
def test_times_beyond_int64_ns_in_the_export_base_are_refused(fmt):
    # Either far apart from another epoch (the relative formats) or past the
    # end of int64 nanoseconds since the Unix epoch (the absolute ones).
    trees = [
        build([("x", 0.0, 1.0, [])], epoch_ns=-(2**63)),
        build([("y", 0.0, 1.0, [])], tid="t1", epoch_ns=2**63 - 1),
    ]
    with pytest.raises(ValueError, match="out of range|too far apart"):
        fmt(trees, now_us=2.0)


class Recording:
    """What a sink asks of a Recorder at close: its clock (µs since the Unix
    epoch), its trees with spans still open, and its lanes' stacks."""

    def __init__(self, trees):
        self._trees = trees

    def _now(self):
        return time.time() * 1e6

    def _tops(self):
        return self._trees

    def _open_lanes(self):
        return []


@pytest.mark.parametrize("sink_cls", [s for s, _ in SINKS], ids=lambda c: c.__name__)
def test_sinks_close_open_spans_at_now_in_the_trees_own_time_base(sink_cls, tmp_path):
    epoch = time.time_ns() - 5_000_000_000
    tree = build([("run", 1.0, None, [])], epoch_ns=epoch, open_path=("run",))
    path = tmp_path / "out"
    sink = sink_cls(path)
    sink._close_for(Recording([tree]))
    (got,) = timeline(path.read_bytes(), sink_cls)
    if sink_cls is export.OtlpJsonSink:
        _, start, end = got
        start, end = int(start) - epoch, int(end) - epoch
    else:
        ((_, _, start, end),) = got
        if sink_cls is export.PerfettoSink:
            start, end = start - epoch, end - epoch
    assert start == 1_000
    assert 5e9 <= end < 5e9 + 120e9
