"""Exports read back and checked against the trees they came from."""

from __future__ import annotations

import decimal
import io
import json
import math
import os
import xml.etree.ElementTree as ET

import _orvel
import pytest
from _export_trees import EQUAL, NESTED, SHAPES, T0, FakeRecorder, build, expected, ns

from orvel import _native, export

NOW = 200.0  # export time of still-open nodes, µs after T0


# -- readers ---------------------------------------------------------------


def chrome_slices(data: bytes) -> dict:
    """{tid: [(depth, name, start_ns, end_ns)]} from B/E events, checking that
    they pair up on each track and that timestamps never go back. An instant
    ("i") is a slice of its own that ends where it starts; flow events ("s",
    "f") only join the check of timestamps."""
    doc = json.loads(data, parse_float=decimal.Decimal)
    tracks: dict = {}
    stacks: dict = {}
    last: dict = {}
    for ev in doc["traceEvents"]:
        if ev["ph"] == "M":
            continue
        tid = ev["tid"]
        t = int(decimal.Decimal(ev["ts"]) * 1000)
        assert t >= last.get(tid, t), "timestamps go back within a track"
        last[tid] = t
        stack = stacks.setdefault(tid, [])
        out = tracks.setdefault(tid, [])
        if ev["ph"] == "B":
            out.append([len(stack), ev["name"], t, None, ev.get("args", {})])
            stack.append(len(out) - 1)
        elif ev["ph"] == "i":
            assert ev["s"] == "t", "an instant of another scope than its thread"
            out.append([len(stack), ev["name"], t, t, ev.get("args", {})])
        elif ev["ph"] in ("s", "f"):
            continue
        else:
            assert ev["ph"] == "E" and stack, "end without a begin"
            out[stack.pop()][3] = t
    assert all(not s for s in stacks.values()), "begin without an end"
    return tracks


def speedscope_slices(data: bytes) -> list[list[tuple]]:
    doc = json.loads(data)
    frames = [f["name"] for f in doc["shared"]["frames"]]
    profiles = []
    for p in doc["profiles"]:
        assert p["unit"] == "nanoseconds" and p["type"] == "evented"
        out, stack, last = [], [], p["startValue"]
        for ev in p["events"]:
            assert ev["at"] >= last
            last = ev["at"]
            if ev["type"] == "O":
                out.append([len(stack), frames[ev["frame"]], ev["at"], None])
                stack.append(len(out) - 1)
            else:
                i = stack.pop()
                assert frames[ev["frame"]] == out[i][1], "close of another frame"
                out[i][3] = ev["at"]
        assert not stack and last <= p["endValue"]
        profiles.append([tuple(x) for x in out])
    return profiles


def perfetto_trace(data: bytes):
    pb = pytest.importorskip("perfetto.protos.perfetto.trace.perfetto_trace_pb2")
    trace = pb.Trace()
    trace.ParseFromString(data)
    return pb, trace


def perfetto_slices(data: bytes) -> tuple[dict, dict]:
    """({track_uuid: [(depth, name, start, end, args)]}, {uuid: descriptor}).
    An instant is a slice that ends where it starts."""
    pb, trace = perfetto_trace(data)
    names: dict = {}
    keys: dict = {}
    tracks: dict = {}
    descriptors: dict = {}
    stacks: dict = {}
    for p in trace.packet:
        if p.HasField("track_descriptor"):
            descriptors[p.track_descriptor.uuid] = p.track_descriptor
            continue
        if p.sequence_flags & 1:
            names.clear()
            keys.clear()
        for e in p.interned_data.event_names:
            names[e.iid] = e.name
        for e in p.interned_data.debug_annotation_names:
            keys[e.iid] = e.name
        if not p.HasField("track_event"):
            continue
        assert p.trusted_packet_sequence_id == 1
        ev = p.track_event
        out = tracks.setdefault(ev.track_uuid, [])
        stack = stacks.setdefault(ev.track_uuid, [])
        if ev.type in (pb.TrackEvent.TYPE_SLICE_BEGIN, pb.TrackEvent.TYPE_INSTANT):
            args = {}
            for a in ev.debug_annotations:
                kind = a.WhichOneof("value")
                args[keys[a.name_iid]] = getattr(a, kind)
            out.append([len(stack), names[ev.name_iid], p.timestamp, None, args])
            if ev.type == pb.TrackEvent.TYPE_INSTANT:
                out[-1][3] = p.timestamp
            else:
                stack.append(len(out) - 1)
        else:
            assert ev.type == pb.TrackEvent.TYPE_SLICE_END and stack
            out[stack.pop()][3] = p.timestamp
    assert all(not s for s in stacks.values())
    return tracks, descriptors


def plain(slices) -> list[tuple]:
    return [tuple(s[:4]) for s in slices]


# -- nesting and durations, per format --------------------------------------


@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_chrome_trace_nests_exactly_in_tree_order(shape):
    layout = SHAPES[shape]
    tracks = chrome_slices(export.chrome_trace(build(layout)))
    assert list(tracks) == [101]
    assert plain(tracks[101]) == expected(layout)


@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_perfetto_nests_exactly_in_tree_order(shape):
    layout = SHAPES[shape]
    tracks, descriptors = perfetto_slices(export.perfetto(build(layout)))
    ((uuid, slices),) = tracks.items()
    assert plain(slices) == expected(layout)
    thread = descriptors[uuid].thread
    assert (thread.pid, thread.tid, thread.thread_name) == (4242, 101, "MainThread")
    assert descriptors[descriptors[uuid].parent_uuid].process.pid == 4242


@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_speedscope_nests_exactly(shape):
    layout = SHAPES[shape]
    (profile,) = speedscope_slices(export.speedscope(build(layout)))
    t0 = min(s for _, _, s, _ in expected(layout))
    assert profile == [(d, n, s - t0, e - t0) for d, n, s, e in expected(layout)]


def test_open_nodes_closed_at_export_time_and_marked():
    layout = [("run", 0.0, None, [("done", 1.0, 2.0, []), ("step", 3.0, None, [])])]
    tree = build(layout, open_path=("run", "step"))
    want = expected(layout, now=NOW, open_path=("run", "step"))
    tracks = chrome_slices(export.chrome_trace(tree, now_us=T0 + NOW))
    assert plain(tracks[101]) == want
    assert [s[4].get("orvel.unfinished", False) for s in tracks[101]] == [
        True,
        False,
        True,
    ]
    ptracks, _ = perfetto_slices(export.perfetto(tree, now_us=T0 + NOW))
    (slices,) = ptracks.values()
    assert plain(slices) == want
    assert [s[4].get("orvel.unfinished", False) for s in slices] == [True, False, True]
    # The tree itself is left as it was: still open.
    assert len(tree.stk) == 3


def test_nodes_clamped_into_parent_and_after_previous_sibling():
    root = _orvel.Node("p", T0 + 10, T0 + 20, {})
    for name, s, e in [("before", 5, 12), ("a", 11, 15), ("overlap", 14, 30)]:
        root.append(_orvel.Node(name, T0 + s, T0 + e, {}))
    tree = _orvel.Tree("t", {"thread_id": 1})
    tree.add_node(root)
    tracks = chrome_slices(export.chrome_trace(tree))
    assert plain(tracks[1]) == [
        (0, "p", ns(10), ns(20)),
        (1, "before", ns(10), ns(12)),
        (1, "a", ns(12), ns(15)),
        (1, "overlap", ns(15), ns(20)),
    ]


def test_deep_chain_walks_without_recursion():
    depth = 200_000
    tree = _orvel.Tree("deep", {"thread_id": 1})
    for i in range(depth):
        tree.discover("f", T0 + i, {})
    for i in range(depth):
        tree.finish("f", T0 + 2 * depth - i, {})
    data = export.chrome_trace(tree)
    assert data.count(b'"ph":"B"') == depth == data.count(b'"ph":"E"')
    # Every slice-begin packet carries the one interned name: same size each.
    assert len(export.perfetto(tree)) > depth * 2 * 10


def test_collapsed_self_times_per_distinct_path():
    layout = [
        (
            "a",
            0,
            10,
            [("b", 0, 4, [("c", 1, 2, [])]), ("b", 5, 7, []), ("d", 7, 9, [])],
        ),
        ("a", 20, 21, []),
    ]
    lines = export.collapsed(build(layout)).decode().splitlines()
    assert lines == ["a;b;c 1000", "a;b 5000", "a;d 2000", "a 3000"]
    by_thread = export.collapsed(
        build(layout, thread_name="w;1"), by_thread=True
    ).decode()
    assert by_thread.splitlines()[0] == "w:1;a;b;c 1000"


LANE = {"orvel.lane": "task"}


@pytest.mark.parametrize(
    "layouts",
    [
        [NESTED],
        [EQUAL],
        [NESTED, EQUAL],
        [
            [
                ("a;b", 0, 3, [("x\ny", 1, 2, []), ("retry 3", 2, 3, [])]),
                ("v 1.5", 4, 4, []),
            ]
        ],
        # Lanes that ran at once under one span, and a log instant.
        [
            [
                (
                    "req",
                    0,
                    10,
                    [
                        ("t1", 1, 8, [("w", 2, 7, [])], LANE),
                        ("t2", 2, 9, [("w", 3, 6, [])], LANE),
                        ("log", 4, 4, [], {"orvel.instant": "log", "level": "INFO"}),
                    ],
                )
            ]
        ],
    ],
    ids=["nested", "equal", "two-trees", "odd-names", "lanes"],
)
def test_collapsed_of_closed_trees_is_the_python_fold(layouts):
    # Closed trees fold natively; the Python fold (taken for open trees and
    # by_thread) must say the same, line for line.
    from orvel.export import flame
    from orvel.export._walk import flatten, tracks_of

    trees = [
        build(lay, tid=f"t{i}", thread_id=100 + i) for i, lay in enumerate(layouts)
    ]
    _, tracks = tracks_of(trees)
    assert all(flame._closed(t) for t in tracks)  # the native path is taken
    totals: dict[str, int] = {}
    for t in tracks:
        flame._fold(flatten(t.tree, 0.0, 0, t.also_open), totals)
    assert export.collapsed(trees) == flame._lines(totals)


def test_extras_as_args_with_their_types():
    extra = {
        "i": -7,
        "big": 2**80,
        "f": 0.5,
        "nan": float("nan"),
        "b": True,
        "s": "x",
        "none": None,
        "list": [1, "a"],
        "obj": object(),
    }
    tree = build([("n", 0, 1, [], extra)])
    (slices,) = chrome_slices(export.chrome_trace(tree)).values()
    args = slices[0][4]
    assert args["i"] == -7 and args["big"] == 2**80 and args["b"] is True
    assert (
        args["f"] == decimal.Decimal("0.5")
        and args["s"] == "x"
        and args["none"] is None
    )
    assert args["list"] == [1, "a"] and args["nan"] == "nan"
    assert args["obj"].startswith("<object object at")
    (pslices,) = perfetto_slices(export.perfetto(tree))[0].values()
    pargs = pslices[0][4]
    assert pargs["i"] == -7 and pargs["f"] == 0.5 and pargs["b"] is True
    assert pargs["s"] == "x" and pargs["big"] == str(2**80)


def test_every_tree_is_a_thread_track_even_when_the_os_reused_its_ident():
    # "later" ran after "a" had ended, on the thread ident the OS handed on.
    a = build(NESTED, thread_id=11, thread_name="MainThread", tid="a")
    b = build(EQUAL, thread_id=22, thread_name="worker", tid="b")
    later = build(EQUAL, thread_id=11, thread_name="Thread-3", tid="c")
    rec = FakeRecorder([a, b, later])
    tracks = chrome_slices(export.chrome_trace(rec))
    assert len(tracks) == 3 and plain(tracks[11]) == expected(NESTED)
    assert plain(tracks[22]) == expected(EQUAL)
    doc = json.loads(export.chrome_trace(rec))
    names = {
        e["tid"]: e["args"]["name"]
        for e in doc["traceEvents"]
        if e.get("name") == "thread_name"
    }
    assert sorted(names.values()) == ["MainThread", "Thread-3", "worker"]
    assert names[11] == "MainThread" and names[22] == "worker"
    ptracks, desc = perfetto_slices(export.perfetto(rec))
    assert len(ptracks) == 3
    threads = {desc[u].thread.thread_name: desc[u] for u in ptracks}
    assert sorted(threads) == ["MainThread", "Thread-3", "worker"]
    # A thread of its own, under the process, not a child of the first thread.
    process = threads["MainThread"].parent_uuid
    assert all(d.parent_uuid == process for d in threads.values())
    assert len({d.thread.tid for d in threads.values()}) == 3
    assert export.chrome_trace([a, b, later]).count(b'"ph":"B"') == export.chrome_trace(
        rec
    ).count(b'"ph":"B"')


def test_otlp_json_spans_parents_times_and_attributes():
    tree = build(NESTED)
    lines = export.otlp_json(tree).splitlines()
    assert len(lines) == 1
    doc = json.loads(lines[0])
    (rs,) = doc["resourceSpans"]
    spans = rs["scopeSpans"][0]["spans"]
    want = expected(NESTED)
    assert [
        (s["name"], int(s["startTimeUnixNano"]), int(s["endTimeUnixNano"]))
        for s in spans
    ] == [(n, s, e) for _, n, s, e in want]
    by_id = {s["spanId"]: s for s in spans}
    depth = {}
    for s in spans:
        parent = s.get("parentSpanId")
        depth[s["spanId"]] = depth[parent] + 1 if parent else 0
        if parent:
            assert by_id[parent]["traceId"] == s["traceId"]
    assert [depth[s["spanId"]] for s in spans] == [d for d, *_ in want]
    assert len({s["traceId"] for s in spans}) == 2  # one trace per top-level node
    parse = next(s for s in spans if s["name"] == "parse")
    attrs = {a["key"]: a["value"] for a in parse["attributes"]}
    assert attrs["n"] == {"intValue": "3"} and attrs["thread.id"] == {"intValue": "101"}


# -- bad input ----------------------------------------------------------------

FORMATS = {
    "chrome": (export.chrome_trace, lambda d: chrome_slices(d)),
    "perfetto": (export.perfetto, lambda d: perfetto_slices(d)),
    "speedscope": (export.speedscope, lambda d: speedscope_slices(d)),
    "collapsed": (export.collapsed, lambda d: d.decode("utf-8")),
    "flame_svg": (export.flame_svg, lambda d: ET.fromstring(d)),
    "otlp_json": (export.otlp_json, lambda d: [json.loads(x) for x in d.splitlines()]),
}


class BadRepr:
    def __repr__(self):
        raise RuntimeError("no repr")


def nested_list(depth):
    v = []
    for _ in range(depth):
        v = [v]
    return v


@pytest.mark.parametrize("fmt", sorted(FORMATS))
def test_hostile_names_and_extras_keep_output_valid(fmt):
    func, parse = FORMATS[fmt]
    weird = 'q"uo\\te\x00\x01\x1f\n<&>;\ud800 \udcff é ☃'
    extra = {
        weird: weird,
        "bytes": b"\xff\xfe\x00",
        "s": "\udc80",
        3: BadRepr(),
        "deep": nested_list(100),
    }
    name = weird.replace("\ud800 \udcff", "\U0001f600")  # names are always valid str
    tree = build([(name, 0, 10, [("x\x7f\u2028", 1, 2, [], extra)], extra)])
    data = func(tree)
    if fmt != "perfetto":  # binary; its strings are checked by the parse
        data.decode("utf-8")
    parse(data)


# Chrome's writer escapes every other control character as \u00XX; OTLP's
# writes what json.dumps writes, \b and \f by letter.
@pytest.mark.parametrize(
    "fmt, escaped",
    [
        ("chrome", rb'"a\u0008b\u000cc\u0001\"\\\n\t\r"'),
        ("otlp_json", rb'"a\bb\fc\u0001\"\\\n\t\r"'),
    ],
)
def test_control_characters_escaped_as_each_format_writes_them(fmt, escaped):
    text = 'a\bb\fc\x01"\\\n\t\r'
    if fmt == "otlp_json":
        assert escaped == json.dumps(text, ensure_ascii=False).encode()
    data = FORMATS[fmt][0](build([(text, 0, 10, [], {"v": text})]))
    assert data.count(escaped) == 2  # the name and the attribute's value


@pytest.mark.parametrize("fmt", sorted(FORMATS))
@pytest.mark.parametrize("source", ["empty", "root-none"])
def test_empty_sources_export_valid_empty_output(fmt, source):
    func, parse = FORMATS[fmt]
    tree = _orvel.Tree("t", {"thread_id": 1})
    if source == "root-none":
        tree.root = None
    data = func(tree)
    parse(data)
    assert b"n" not in data or fmt != "collapsed"


@pytest.mark.parametrize("fmt", sorted(FORMATS))
def test_cycles_refused(fmt):
    func, _ = FORMATS[fmt]
    a = _orvel.Node("a", T0, T0 + 2, {})
    b = _orvel.Node("b", T0, T0 + 1, {})
    a.append(b)
    b.append(a)
    tree = _orvel.Tree("t", {})
    tree.add_node(a)
    with pytest.raises(ValueError, match="cycle"):
        func(tree)


@pytest.mark.parametrize("fmt", sorted(FORMATS))
@pytest.mark.parametrize("bad", [float("nan"), float("inf"), -float("inf"), 1e300])
def test_non_finite_times_refused(fmt, bad):
    func, _ = FORMATS[fmt]
    tree = _orvel.Tree("t", {})
    node = _orvel.Node("n", T0, T0 + 1, {})
    node.append(_orvel.Node("bad", bad, T0 + 1, {}))
    tree.add_node(node)
    with pytest.raises(ValueError, match="'bad'"):
        func(tree)


def test_shared_subtrees_are_not_cycles():
    leaf = _orvel.Node("leaf", T0, T0 + 1, {})
    parent = _orvel.Node("p", T0, T0 + 10, {})
    parent.append(leaf)
    parent.append(leaf)
    tree = _orvel.Tree("t", {"thread_id": 1})
    tree.add_node(parent)
    assert len(chrome_slices(export.chrome_trace(tree))[1]) == 3


def test_bad_sources_refused():
    with pytest.raises(TypeError, match="trees"):
        export.chrome_trace(42)
    with pytest.raises(TypeError, match="_orvel.Tree"):
        export.perfetto([build(NESTED), "nope"])


# -- destinations --------------------------------------------------------------


@pytest.mark.parametrize(
    "name", ["chrome_trace", "perfetto", "speedscope", "collapsed", "flame_svg"]
)
def test_dest_path_pathlike_and_file_object_match_bytes(name, tmp_path):
    func = getattr(export, name)
    tree = build(NESTED)
    at = T0 + NOW
    want = func(tree, now_us=at)
    assert func(tree, str(tmp_path / "a"), now_us=at) is None
    func(tree, tmp_path / "b", now_us=at)
    buf = io.BytesIO()
    func(tree, buf, now_us=at)
    assert (tmp_path / "a").read_bytes() == want == (tmp_path / "b").read_bytes()
    assert buf.getvalue() == want
    assert sorted(os.listdir(tmp_path)) == ["a", "b"]  # no temp files left
    with pytest.raises(TypeError, match="binary"):
        func(tree, io.StringIO())


def test_unwritable_path_raises_os_error_and_leaves_nothing(tmp_path):
    with pytest.raises(FileNotFoundError):
        export.chrome_trace(build(NESTED), tmp_path / "missing-dir" / "t.json")
    (tmp_path / "ro").mkdir()
    os.chmod(tmp_path / "ro", 0o500)
    try:
        if os.access(tmp_path / "ro", os.W_OK):  # root ignores the mode
            pytest.skip("running with privileges that write anywhere")
        with pytest.raises(PermissionError):
            export.perfetto(build(NESTED), tmp_path / "ro" / "t.pftrace")
    finally:
        os.chmod(tmp_path / "ro", 0o700)


def test_failed_export_leaves_previous_file_untouched(tmp_path):
    a = _orvel.Node("a", T0, T0 + 2, {})
    a.append(a)
    tree = _orvel.Tree("t", {})
    tree.add_node(a)
    out = tmp_path / "trace.json"
    out.write_bytes(b"previous")
    with pytest.raises(ValueError):
        export.chrome_trace(tree, out)
    assert out.read_bytes() == b"previous"
    assert os.listdir(tmp_path) == ["trace.json"]


# -- pictures ------------------------------------------------------------------


def test_flame_svg_boxes_and_tooltips():
    svg = ET.fromstring(export.flame_svg(build(NESTED, thread_name="Main<1>")))
    ns_ = {"s": "http://www.w3.org/2000/svg"}
    groups = svg.findall("s:g", ns_)
    assert (
        len(groups) == len(expected(NESTED)) - 2
    )  # the two zero-length boxes are hidden
    tips = [g.find("s:title", ns_).text for g in groups]
    assert any(t.startswith("parse (30.250 µs)") and "n = 3" in t for t in tips)
    assert svg.findall("s:text", ns_)[1].text == "Main<1>"
    rects = {
        g.find("s:title", ns_).text.split(" (")[0]: g.find("s:rect", ns_)
        for g in groups
    }
    main, load = rects["main"], rects["load"]
    assert float(load.get("y")) > float(main.get("y"))
    assert float(load.get("width")) == pytest.approx(
        float(main.get("width")) * 0.405, rel=1e-3
    )


def test_dot_svg_renders_with_graphviz_or_names_the_missing_program(tmp_path):
    tree = build(NESTED)
    with pytest.raises(export.GraphvizMissing, match="no-such-dot"):
        export.dot_svg(tree, dot="no-such-dot")
    if not __import__("shutil").which("dot"):
        pytest.skip("Graphviz's dot is not installed")
    svg = ET.fromstring(export.dot_svg(tree))
    assert svg.tag.endswith("svg")
    both = ET.fromstring(export.dot_svg(FakeRecorder([tree, build(EQUAL)])))
    assert len(both.findall("{http://www.w3.org/2000/svg}svg")) == 2


# -- random well-formed trees ------------------------------------------------------

from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402


@st.composite
def layouts(draw, start=0.0, end=64.0, depth=0):
    """Nested intervals on a quarter-µs grid inside [start, end], siblings in
    order, zero lengths and shared endpoints included."""
    n = draw(st.integers(0, 3 if depth < 4 else 0))
    cuts = sorted(
        draw(
            st.lists(
                st.integers(int(start * 4), int(end * 4)),
                min_size=2 * n,
                max_size=2 * n,
            )
        )
    )
    out = []
    for i in range(n):
        s, e = cuts[2 * i] / 4, cuts[2 * i + 1] / 4
        name = draw(st.sampled_from(["a", "b", 'c"', "d;e", "é"]))
        out.append((name, s, e, draw(layouts(s, e, depth + 1))))
    return out


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(layouts())
def test_random_trees_nest_exactly_in_every_timeline_format(layout):
    tree = build(layout)
    want = expected(layout)
    chrome = chrome_slices(export.chrome_trace(tree))
    assert plain(chrome.get(101, [])) == want
    tracks, _ = perfetto_slices(export.perfetto(tree))
    assert plain(next(iter(tracks.values()), [])) == want
    (profile,) = speedscope_slices(export.speedscope(tree))
    t0 = want[0][2] if want else 0
    assert profile == [(d, n, s - t0, e - t0) for d, n, s, e in want]


def _ns_reference(us: float) -> int:
    # Whole µs and the fraction apart, the fraction rounded half away from zero.
    whole = math.floor(us)
    frac = (us - whole) * 1000.0
    return whole * 1000 + math.floor(frac) + (frac - math.floor(frac) >= 0.5)


@settings(max_examples=300, deadline=None)
@given(
    st.one_of(
        st.floats(-9.1e15, 9.1e15),
        st.integers(-(10**9), 10**9).map(lambda k: k / 2000),  # half-ns ties
        st.sampled_from([0.0, -0.0, 0.0005, -0.0005, 0.4995, 1e-9, -1e-9, T0 + 0.25]),
    )
)
def test_times_become_nanoseconds_exactly(us):
    ((_, _, start, end, _, _),) = _native._flatten(_orvel.Node("n", us, us, {}), 0.0)
    assert start == end == _ns_reference(us)
    # Chrome writes the same integer as µs with three decimals.
    doc = json.loads(
        export.chrome_trace([_tree_of(us)], now_us=0.0), parse_float=decimal.Decimal
    )
    begin = next(e for e in doc["traceEvents"] if e["ph"] == "B")
    assert begin["ts"] * 1000 == _ns_reference(us)
    # OTLP writes it as a decimal string of nanoseconds.
    line = json.loads(export.otlp_json([_tree_of(us)]).splitlines()[0])
    (span,) = line["resourceSpans"][0]["scopeSpans"][0]["spans"]
    assert (
        span["startTimeUnixNano"] == span["endTimeUnixNano"] == str(_ns_reference(us))
    )


def _tree_of(us: float):
    tree = _orvel.Tree("t", {"thread_id": 1, "pid": 1})
    tree.mode = 2
    tree.discover("n", us, {})
    tree.finish("n", us, {})
    return tree


@pytest.mark.parametrize(
    "base", [1e8, T0 - T0 % 1e8, 1e11], ids=["1e8", "epoch", "1e11"]
)
def test_chrome_times_across_a_change_of_high_digits(base):
    # Times within one walk on both sides of a multiple of 10^8 µs.
    times = [base - 0.25, base - 0.001, base, base + 0.001, base + 1e8 - 0.5]
    tree = _orvel.Tree("t", {"thread_id": 1, "pid": 1})
    tree.mode = 2
    tree.discover("outer", times[0], {})
    for t in times[1:]:
        tree.discover("n", t, {})
        tree.finish("n", t, {})
    tree.finish("outer", times[-1] + 1, {})
    doc = json.loads(export.chrome_trace(tree), parse_float=decimal.Decimal)
    got = [e["ts"] * 1000 for e in doc["traceEvents"] if e["ph"] in "BE"]
    want = [_ns_reference(t) for t in [times[0]] + [t for t in times[1:] for _ in "BE"]]
    assert got == want + [_ns_reference(times[-1] + 1)]
