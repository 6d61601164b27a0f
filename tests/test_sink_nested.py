"""Streaming sinks that take calls as they close under calls still open: the
output must nest exactly as the one-shot export of the whole tree does."""

from __future__ import annotations

import json
import os
import threading

import _orvel
import pytest
from _invariants import check_tree
from conftest import run_python
from test_export import chrome_slices, perfetto_slices, perfetto_trace
from test_export_otlp import otlp_requests, span_set

import orvel
from orvel import export

# (op, name, time): the calls of a hand-built thread, opened and closed in
# order; "feed" closes the call and hands it to the sink, "keep" closes it
# and leaves it in its parent (as a span closing under a traced call is).
PROGRAM = [
    ("open", "main", 1.0),
    ("open", "setup", 2.0),
    ("feed", "setup", 3.5),
    ("open", "rec", 4.0),
    ("open", "rec", 4.25),
    ("open", "rec", 4.5),
    ("feed", "rec", 5.0),
    ("feed", "rec", 5.0),
    ("open", "gen", 5.5),
    ("feed", "gen", 6.0),
    ("feed", "rec", 7.0),
    ("open", "kept", 7.5),
    ("keep", "kept", 8.0),
    ("open", 'odd "name"', 8.0),
    ("feed", 'odd "name"', 8.25),
    ("feed", "main", 9.0),
    ("open", "second", 10.0),
    ("open", "inner", 10.5),
    ("feed", "inner", 11.0),
    ("feed", "second", 12.0),
    ("open", "left", 13.0),
    ("open", "leaf", 13.5),
    ("feed", "leaf", 14.0),
    ("open", "still", 14.5),
]


def run_program(tree, program, sink=None):
    """Plays `program` on `tree`; with `sink`, hands each "feed" over the way
    a recording does: out of its parent, its ancestors open on the stack."""
    for op, name, t in program:
        if op == "open":
            tree.discover(name, t, {})
            continue
        tree.finish(name, t, {})
        parent = tree.stk[-1]
        if sink is not None and op == "feed":
            node = parent.nodes[-1]
            parent.nodes = parent.nodes[:-1]
            sink(node, tree)


def plain(tracks):
    return {tid: [tuple(s[:4]) for s in v] for tid, v in tracks.items()}


def chrome_unfinished_ends(data):
    """The end events that say their call was still open; checks that only
    that is said on an end."""
    ends = [e for e in json.loads(data)["traceEvents"] if e["ph"] == "E"]
    marked = [e for e in ends if "args" in e]
    assert all(e["args"] == {"orvel.unfinished": True} for e in marked)
    return len(marked)


def perfetto_unfinished_ends(data):
    """As chrome_unfinished_ends; also checks that times never go back on a
    track (perfetto_slices does not)."""
    pb, trace = perfetto_trace(data)
    last: dict = {}
    marked = 0
    for p in trace.packet:
        if not p.HasField("track_event"):
            continue
        ev = p.track_event
        assert p.timestamp >= last.get(ev.track_uuid, p.timestamp)
        last[ev.track_uuid] = p.timestamp
        if ev.type == pb.TrackEvent.TYPE_SLICE_END and ev.debug_annotations:
            (a,) = ev.debug_annotations
            assert (a.name, a.bool_value) == ("orvel.unfinished", True)
            marked += 1
    return marked


# name: (sink, one-shot writer, {track: slices}, unfinished ends)
FORMATS = {
    "chrome": (
        export.ChromeTraceSink,
        export.chrome_trace,
        chrome_slices,
        chrome_unfinished_ends,
    ),
    "perfetto": (
        export.PerfettoSink,
        export.perfetto,
        lambda d: perfetto_slices(d)[0],
        perfetto_unfinished_ends,
    ),
}


@pytest.mark.parametrize(
    ("cut", "begun_open"),
    [(16, 0), (19, 1), (len(PROGRAM), 1)],
    ids=["closed", "open-begun", "open-both"],
)
@pytest.mark.parametrize("fmt", sorted(FORMATS))
def test_hand_fed_matches_one_shot(tmp_path, fmt, cut, begun_open):
    sink_type, one_shot_of, slices, unfinished_ends = FORMATS[fmt]
    program = PROGRAM[:cut]
    ref = _orvel.Tree("t")
    run_program(ref, program)
    if len(ref.stk) == 1:
        check_tree(ref)
    fed = _orvel.Tree("t")
    path = tmp_path / "s.out"
    with sink_type(path) as sink:
        run_program(fed, program, sink)
        sink._feed_open(fed, 20.0)
    data = path.read_bytes()
    one_shot = slices(one_shot_of(ref, now_us=20.0))
    assert plain(slices(data)) == plain(one_shot)
    # Every call is in the output once, however it got there.
    assert sink.spans == sum(len(v) for v in one_shot.values())
    # The calls still open end unfinished: a begun one says so on its end.
    assert unfinished_ends(data) == begun_open


# "mid" closes without being handed over (a span under a traced call stays
# in its parent) after a call under it went out.
LEFT_IN_PARENT = [
    ("open", "main", 1.0),
    ("open", "mid", 2.0),
    ("open", "leaf", 3.0),
    ("feed", "leaf", 4.0),
    ("open", "span", 4.25),
    ("keep", "span", 4.5),
    ("keep", "mid", 5.0),
    ("open", "next", 6.0),
    ("feed", "next", 7.0),
    ("feed", "main", 8.0),
]


@pytest.mark.parametrize("fmt", sorted(FORMATS))
def test_begun_call_left_in_its_parent_is_written_once(tmp_path, fmt):
    sink_type, one_shot_of, slices, unfinished_ends = FORMATS[fmt]
    ref = _orvel.Tree("t")
    run_program(ref, LEFT_IN_PARENT)
    fed = _orvel.Tree("t")
    path = tmp_path / "s.out"
    with sink_type(path) as sink:
        run_program(fed, LEFT_IN_PARENT, sink)
    data = path.read_bytes()
    assert plain(slices(data)) == plain(slices(one_shot_of(ref)))
    assert sink.spans == 5
    if fmt == "chrome":
        ts = [e["ts"] for e in json.loads(data)["traceEvents"] if e["ph"] in "BEX"]
        assert ts == sorted(ts)
    unfinished_ends(data)  # Perfetto: times never go back on a track


@pytest.mark.parametrize("fmt", sorted(FORMATS))
def test_open_end_of_an_unseen_empty_tree_adds_no_track(tmp_path, fmt):
    sink_type, one_shot_of, slices, _ = FORMATS[fmt]
    path = tmp_path / "s.out"
    with sink_type(path) as sink:
        sink._feed_open(_orvel.Tree("t"), 1.0)
    assert path.read_bytes() == one_shot_of([])


def rec(n):
    return 0 if n == 0 else rec(n - 1) + 1


def gen(k):
    for i in range(k):
        yield rec(i)


def work():
    for _ in range(3):
        sum(gen(4))


def program():
    t = threading.Thread(target=work)
    t.start()
    work()
    t.join()


OURS = (__name__ + ".", "test_sink_nested.")


def our_calls(tracks):
    """Per track, (depth, name, parent name) of this module's calls, sorted by
    track content (thread ids differ between runs)."""
    out = []
    for slices in tracks.values():
        stack: list = []
        seq = []
        for depth, name, *_ in slices:
            del stack[depth:]
            if name.startswith(OURS):
                seq.append((depth, name, stack[-1] if stack else None))
            stack.append(name)
        if seq:
            out.append(seq)
    return sorted(out)


@pytest.mark.parametrize("fmt", sorted(FORMATS))
def test_traced_program_matches_one_shot(tmp_path, fmt):
    sink_type, one_shot_of, slices, _ = FORMATS[fmt]
    path = tmp_path / "s.out"
    sink = sink_type(path)
    rec_ = orvel.Recorder(sink=sink)
    with orvel.profile(recorder=rec_):
        program()
    rec_.close()
    plain_rec = orvel.Recorder()
    with orvel.profile(recorder=plain_rec):
        program()
    streamed = our_calls(slices(path.read_bytes()))
    one_shot = our_calls(slices(one_shot_of(plain_rec)))
    assert len(streamed) == 2
    assert streamed == one_shot
    # Recursion and the generator nest as they ran.
    assert (5, OURS[0] + "rec", OURS[0] + "rec") in streamed[0] + streamed[1]


@pytest.mark.skipif(
    bool(os.environ.get("ORVEL_UNDER_SANITIZER")), reason="RSS under a sanitizer"
)
@pytest.mark.parametrize("sink", ["ChromeTraceSink", "OtlpJsonSink"])
def test_nested_rss_stays_bounded(tmp_path, sink):
    out = tmp_path / "big.json"
    r = run_python(
        f"""
        import orvel
        from orvel import export

        def rss():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * 4096

        def leaf():
            pass

        def main():
            for _ in range(200_000):
                leaf()
            early = rss()
            for _ in range(1_800_000):
                leaf()
            return rss() - early

        rec = orvel.Recorder(sink=export.{sink}({str(out)!r}))
        with orvel.profile(recorder=rec):
            grew = main()
        rec.close()
        print(grew, rec.sink.spans)
        """
    )
    assert r.returncode == 0, r.stderr.decode()
    grew, spans = map(int, r.stdout.split())
    assert spans >= 2_000_000
    # Kept in memory, 1.8M calls would take over 200 MB.
    assert grew < 32 * 2**20


def folded(data):
    out = {}
    for line in data.decode().splitlines():
        path, _, total = line.rpartition(" ")
        assert path not in out, "a path written twice"
        out[path] = int(total)
    return out


@pytest.mark.parametrize("cut", [16, 19, len(PROGRAM)], ids=["closed", "open", "both"])
@pytest.mark.parametrize("by_thread", [False, True])
def test_collapsed_hand_fed_matches_one_shot(tmp_path, cut, by_thread):
    ref = _orvel.Tree("t")
    run_program(ref, PROGRAM[:cut])
    fed = _orvel.Tree("t")
    path = tmp_path / "s.folded"
    with export.CollapsedSink(path, by_thread=by_thread) as sink:
        run_program(fed, PROGRAM[:cut], sink)
        sink._feed_open(fed, 20.0)
    one_shot = folded(export.collapsed(ref, by_thread=by_thread, now_us=20.0))
    assert folded(path.read_bytes()) == one_shot
    calls = chrome_slices(export.chrome_trace(ref, now_us=20.0)).values()
    assert sink.spans == sum(map(len, calls))


def test_collapsed_traced_program_matches_one_shot(tmp_path):
    path = tmp_path / "s.folded"
    rec_ = orvel.Recorder(sink=export.CollapsedSink(path))
    with orvel.profile(recorder=rec_):
        program()
    rec_.close()
    plain_rec = orvel.Recorder()
    with orvel.profile(recorder=plain_rec):
        program()

    def ours(data):
        return {p for p in folded(data) if p.rpartition(";")[2].startswith(OURS)}

    streamed = ours(path.read_bytes())
    assert streamed == ours(export.collapsed(plain_rec))
    assert any(p.count(".rec") >= 4 for p in streamed)


# -- OTLP: each call written as it closes, under the ids of its open parents --


def otlp_hand_fed(tmp_path, program, now=20.0):
    ref = _orvel.Tree("t")
    run_program(ref, program)
    fed = _orvel.Tree("t")
    path = tmp_path / "s.otlp.json"
    with export.OtlpJsonSink(path) as sink:
        run_program(fed, program, sink)
        sink._feed_open(fed, now)
    return path.read_bytes(), export.otlp_json(ref, now_us=now), sink


@pytest.mark.parametrize("cut", [16, 19, len(PROGRAM)], ids=["closed", "open", "both"])
def test_otlp_hand_fed_matches_one_shot(tmp_path, cut):
    data, one_shot, sink = otlp_hand_fed(tmp_path, PROGRAM[:cut])
    streamed = span_set(data)
    assert streamed == span_set(one_shot)
    assert sink.spans == sum(streamed.values())
    # Calls went out before their parents closed: written in closing order.
    names = [
        s["name"]
        for r in otlp_requests(data)
        for s in r["resourceSpans"][0]["scopeSpans"][0]["spans"]
    ]
    assert names.index("setup") < names.index("main")


def test_otlp_begun_call_that_leaves_its_stack_keeps_its_children(tmp_path):
    # "mid" closes without being handed over (a span under a traced call stays
    # in its parent) after a call under it went out: it goes out with its
    # parent, under the id its child was written with, and only once.
    program = [
        ("open", "main", 1.0),
        ("open", "mid", 2.0),
        ("open", "leaf", 3.0),
        ("feed", "leaf", 4.0),
        ("keep", "mid", 5.0),
        ("open", "next", 6.0),
        ("feed", "next", 7.0),
        ("feed", "main", 8.0),
    ]
    data, one_shot, _ = otlp_hand_fed(tmp_path, program)
    assert span_set(data) == span_set(one_shot)


@pytest.mark.parametrize("remote", [False, True], ids=["new-trace", "remote-parent"])
def test_otlp_traced_calls_keep_the_ids_inject_hands_on(remote):
    import io

    valid = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"
    out = io.BytesIO()
    rec_ = orvel.Recorder(
        sink=export.OtlpJsonSink(out),
        context=orvel.extract({"traceparent": valid}) if remote else None,
    )

    def child():
        pass

    def main():
        child()  # written now, under main's id
        return orvel.inject(recorder=rec_)["traceparent"]

    with rec_.profile():
        handed = main()
    rec_.close()
    spans = {
        s["name"].rpartition(".")[2]: s
        for r in otlp_requests(out.getvalue())
        for s in r["resourceSpans"][0]["scopeSpans"][0]["spans"]
    }
    _, trace, span, _ = handed.split("-")
    assert spans["main"]["spanId"] == span
    assert spans["child"]["parentSpanId"] == span
    assert spans["main"]["traceId"] == spans["child"]["traceId"] == trace
    if remote:
        assert trace == valid.split("-")[1]
        assert spans["main"]["parentSpanId"] == valid.split("-")[2]


def test_otlp_traced_program_matches_one_shot(tmp_path):
    path = tmp_path / "s.otlp.json"
    rec_ = orvel.Recorder(sink=export.OtlpJsonSink(path))
    with orvel.profile(recorder=rec_):
        program()
    rec_.close()
    plain_rec = orvel.Recorder()
    with orvel.profile(recorder=plain_rec):
        program()

    def ours(data):
        # (name, parent's name) of this module's calls, counted: times and
        # thread ids differ between the two runs.
        out: dict = {}
        for (own, parent), n in span_set(data).items():
            if own[0].startswith(OURS):
                key = (own[0], parent and parent[0])
                out[key] = out.get(key, 0) + n
        return out

    streamed = ours(path.read_bytes())
    assert streamed == ours(export.otlp_json(plain_rec))
    assert streamed[(OURS[0] + "rec", OURS[0] + "rec")] > 0
