"""orvel.logging: log records as instants in the recording, and in every
export at their times and on their tracks; trace ids on log records."""

from __future__ import annotations

import asyncio
import copy
import json
import logging
import math
import pickle
import subprocess
import sys
import threading
from fractions import Fraction

import pytest
from _invariants import check_nodes, check_tree
from test_export import chrome_slices, perfetto_slices, perfetto_trace

import orvel
import orvel.logging as olog
from orvel import export


def ns(us: float) -> int:
    """µs as integer ns, as the exporters round them."""
    return math.floor(Fraction(us) * 1000 + Fraction(1, 2))


@pytest.fixture
def log():
    """(a logger that goes to a fresh recorder's Handler only, the recorder)."""
    rec = orvel.Recorder()
    logger = logging.getLogger(f"orvel.test.{id(rec)}")
    logger.setLevel(logging.DEBUG)
    logger.propagate = False
    handler = olog.Handler(rec)
    logger.addHandler(handler)
    yield logger, rec
    logger.removeHandler(handler)


def walk(node):
    stack = [node]
    while stack:
        n = stack.pop()
        yield n
        stack.extend(reversed(n.nodes))


def instants(tree):
    return [n for n in walk(tree.root) if "orvel.instant" in n.extra]


def check_all(rec):
    for tree in rec.trees():
        lanes = [n for n in walk(tree.root) if "orvel.lane" in n.extra]
        if lanes:  # lanes may overlap their siblings: check below them
            for lane in lanes:
                check_nodes(lane)
        else:
            check_tree(tree)


class TestHandler:
    def test_records_go_into_the_innermost_open_span_in_order(self, log):
        logger, rec = log
        with rec.span("outer"):
            with rec.span("done"):
                pass
            before = rec._now()
            logger.warning("hello %s", "world")
            after = rec._now()
            with rec.span("inner"):
                try:
                    1 / 0
                except ZeroDivisionError:
                    logger.exception("it failed\nsecond line")
        (outer,) = rec.tree.root.nodes
        done, hello, inner = outer.nodes
        assert hello.name == "hello world"
        assert hello.extra == {
            "orvel.instant": "log",
            "level": "WARNING",
            "logger": logger.name,
            "message": "hello world",
        }
        # At the record's time (wall clock, so allow for the two clocks
        # disagreeing a little), after its previous sibling, never past now.
        assert hello.start == hello.end
        assert done.end <= hello.start <= after
        assert hello.start >= before - 1000
        (failed,) = inner.nodes
        assert failed.name == "it failed"
        assert failed.extra["exception.type"] == "ZeroDivisionError"
        assert failed.extra["message"] == "it failed\nsecond line"
        check_tree(rec.tree)

    def test_long_messages_are_clipped_in_the_name_only(self, log):
        logger, rec = log
        with rec.span("s"):
            logger.info("x" * 500)
        (n,) = rec.tree.root.nodes[0].nodes
        assert len(n.name) == 120 and n.name.endswith("…")
        assert n.extra["message"] == "x" * 500

    def test_outside_spans_a_record_is_a_top_level_instant(self, log):
        logger, rec = log
        logger.info("alone")
        with rec.span("after"):
            pass
        alone, after = rec.tree.root.nodes
        assert alone.name == "alone" and "orvel.instant" in alone.extra
        assert alone.end <= after.start
        check_tree(rec.tree)

    def test_kept_by_the_concise_rule_and_not_kept_when_disabled(self):
        rec = orvel.Recorder(zin_threshold=1e9)
        handler = olog.Handler(rec)
        record = logging.LogRecord("n", logging.INFO, "f", 1, "kept", None, None)
        with rec.span("short"):
            handler.handle(record)
        rec.enabled = False
        handler.handle(record)
        rec.enabled = True
        # The span has a child, so the concise rule keeps it too.
        assert [n.name for n in walk(rec.tree.root)][1:] == ["short", "kept"]
        check_tree(rec.tree)

    def test_tasks_and_wrapped_threads_log_on_their_lanes(self, log):
        logger, rec = log

        async def job():
            logger.info("task before")  # nothing of its own open yet
            with rec.span("job"):
                logger.info("in job")

        def work():
            logger.info("in thread")

        async def main():
            with rec.span("main"):
                await asyncio.create_task(job(), name="task-1")
                t = threading.Thread(target=rec.wrap(work))
                t.start()
                t.join()

        asyncio.run(main())
        (main_node,) = rec.tree.root.nodes
        task, wrapped = main_node.nodes
        assert [n.name for n in task.nodes] == ["task before", "job"]
        assert [n.name for n in task.nodes[1].nodes] == ["in job"]
        assert [n.name for n in wrapped.nodes] == ["in thread"]
        # Each lane grew to hold what it logged.
        for lane in (task, wrapped):
            assert lane.start <= lane.nodes[0].start and lane.nodes[-1].end <= lane.end
        check_all(rec)

    def test_a_sink_is_handed_top_level_instants(self, tmp_path):
        path = tmp_path / "out.json"
        rec = orvel.Recorder(sink=export.ChromeTraceSink(path))
        handler = olog.Handler(rec)
        handler.handle(logging.LogRecord("n", logging.INFO, "f", 1, "top", None, None))
        with rec.span("s"):
            handler.handle(
                logging.LogRecord("n", logging.INFO, "f", 1, "inside", None, None)
            )
        rec.close()
        assert rec.tree.root.nodes == []
        events = json.loads(path.read_bytes())["traceEvents"]
        assert [e["name"] for e in events if e["ph"] == "i"] == ["top", "inside"]

    @pytest.mark.parametrize(
        "recorder, error",
        [("rec", TypeError), (object(), TypeError)],
        ids=["str", "object"],
    )
    def test_refuses_what_is_not_a_recorder(self, recorder, error):
        with pytest.raises(error, match="orvel.Recorder"):
            olog.Handler(recorder)
        with pytest.raises(error, match="orvel.Recorder"):
            olog.Filter(recorder)

    def test_a_failure_goes_to_logging_not_to_the_program(self, capsys):
        rec = orvel.Recorder()

        class Bad:
            def __str__(self):
                raise RuntimeError("no text")

        record = logging.LogRecord("n", logging.ERROR, "f", 1, Bad(), None, None)
        with rec.span("s"):
            olog.Handler(rec).handle(record)  # the program goes on
        assert "RuntimeError: no text" in capsys.readouterr().err
        assert rec.tree.root.nodes[0].nodes == []

    def test_the_default_recorder(self):
        handler = olog.Handler()
        assert handler.recorder is orvel.recorder()


def test_the_package_module_leaves_the_standard_logging_alone():
    # orvel/logging.py shares its name with the standard library's module:
    # importing the package, and the module itself, must keep the two apart.
    code = (
        "import logging, orvel, orvel.logging as ol\n"
        "assert ol._logging is logging and logging.__file__ != ol.__file__\n"
        "assert issubclass(ol.Handler, logging.Handler)\n"
        "assert orvel.logging is ol\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


class TestFilter:
    def test_ids_are_those_inject_hands_on(self, log):
        logger, rec = log
        seen = []
        logger.addFilter(olog.Filter(rec))
        logger.addHandler(_Collect(seen))
        logger.info("outside")
        with rec.span("a"), rec.span("b"):
            logger.info("in b")
            parent = orvel.inject(recorder=rec)["traceparent"]
        outside, in_b = seen
        assert (outside.trace_id, outside.span_id) == ("", "")
        _, trace_id, span_id, _ = parent.split("-")
        assert (in_b.trace_id, in_b.span_id) == (trace_id, span_id)
        fmt = logging.Formatter("%(trace_id)s %(span_id)s %(message)s")
        assert fmt.format(in_b) == f"{trace_id} {span_id} in b"


class _Collect(logging.Handler):
    def __init__(self, into):
        super().__init__()
        self.into = into

    def emit(self, record):
        self.into.append(record)


# -- exports ---------------------------------------------------------------------


@pytest.fixture
def recorded(log):
    """A recording with records at the top level, in spans, and in a task."""
    logger, rec = log

    async def job():
        with rec.span("job"):
            logger.info("in job")

    async def main():
        logger.info("top")
        with rec.span("main"):
            logger.warning("in main")
            await asyncio.create_task(job(), name="task-1")
            try:
                with rec.span("fails"):
                    logger.error("before the failure")
                    raise KeyError("k")
            except KeyError:
                pass

    asyncio.run(main())
    return rec


def test_saved_pickled_and_merged_recordings_keep_instants(recorded, tmp_path):
    tree = recorded.tree
    want = [(n.name, n.start, n.end, dict(n.extra)) for n in instants(tree)]
    assert len(want) == 4
    orvel.save(recorded, tmp_path / "r.orvel")
    merged = orvel.Recorder()
    merged.merge(orvel.load(tmp_path / "r.orvel"))
    copies = [
        merged.trees()[0],
        pickle.loads(pickle.dumps(tree, 2)),
        pickle.loads(pickle.dumps(tree, pickle.HIGHEST_PROTOCOL)),
        copy.deepcopy(tree),
    ]
    for other in copies:
        got = [(n.name, n.start, n.end, dict(n.extra)) for n in instants(other)]
        assert got == want
    # And they still export as instants.
    events = json.loads(export.chrome_trace(copies[0]))["traceEvents"]
    assert sorted(e["name"] for e in events if e["ph"] == "i") == sorted(
        w[0] for w in want
    )


def test_chrome_and_perfetto_write_instants_on_their_spans_tracks(recorded):
    epoch = recorded.epoch_ns
    tree = recorded.tree
    by_name = {n.name: n for n in walk(tree.root)}
    # (track-holding node, depth on that track) of each instant.
    where = {
        "top": (None, 0),
        "in main": (None, 1),
        "before the failure": (None, 2),
        "in job": ("task-1", 2),
    }
    chrome_data = export.chrome_trace(recorded)
    perfetto_data = export.perfetto(recorded)
    chrome = chrome_slices(chrome_data)
    perfetto, _ = perfetto_slices(perfetto_data)
    doc = json.loads(chrome_data)
    base = doc["otherData"]["epoch_ns"]
    # Each is one event of the formats' own kind for a moment.
    kinds = {e.get("name"): e["ph"] for e in doc["traceEvents"]}
    kinds = {name: ph for name, ph in kinds.items() if name in where}
    assert kinds == dict.fromkeys(where, "i")
    pb, trace = perfetto_trace(perfetto_data)
    instant_iids = {
        p.track_event.name_iid
        for p in trace.packet
        if p.track_event.type == pb.TrackEvent.TYPE_INSTANT
    }
    assert len(instant_iids) == len(where)
    for tracks, origin in ((chrome, base), (perfetto, 0)):
        found = {}
        for slices in tracks.values():
            names = {s[1] for s in slices}
            for depth, name, start, end, args in slices:
                if args.get("orvel.instant") == "log":
                    lane = "task-1" if "task-1" in names else None
                    found[name] = ((lane, depth), start, end, args["level"])
        for name, (track, depth) in where.items():
            node = by_name[name]
            t = epoch + ns(node.start) - origin
            assert found[name] == ((track, depth), t, t, node.extra["level"]), name


def otlp_spans(data: bytes) -> dict:
    out = {}
    for line in data.splitlines():
        for rs in json.loads(line)["resourceSpans"]:
            for ss in rs["scopeSpans"]:
                for sp in ss["spans"]:
                    out[sp["name"]] = sp
    return out


def test_otlp_makes_instants_events_of_their_spans(recorded):
    epoch = recorded.epoch_ns
    by_name = {n.name: n for n in walk(recorded.tree.root)}
    spans = otlp_spans(export.otlp_json(recorded))
    # A top-level record has no span to go in: a zero-length span.
    assert "top" in spans
    assert spans["top"]["startTimeUnixNano"] == spans["top"]["endTimeUnixNano"]
    assert not {"in main", "in job", "before the failure"} & spans.keys()

    def events(span):
        return [
            (
                e["name"],
                int(e["timeUnixNano"]),
                {a["key"]: a["value"]["stringValue"] for a in e["attributes"]},
            )
            for e in span.get("events", [])
        ]

    for span, name in (("main", "in main"), ("job", "in job")):
        node = by_name[name]
        assert events(spans[span]) == [(name, epoch + ns(node.start), dict(node.extra))]
    # Log records first, then the exception that closed the span.
    fails = spans["fails"]
    assert [e[0] for e in events(fails)] == ["before the failure", "exception"]
    assert fails["status"]["code"] == 2


def test_sdk_spans_carry_the_same_events(recorded):
    pytest.importorskip("opentelemetry.sdk")
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import (
        InMemorySpanExporter,
    )

    exporter = InMemorySpanExporter()
    export.to_otel(recorded, exporter)
    sdk = {s.name: s for s in exporter.get_finished_spans()}
    spans = otlp_spans(export.otlp_json(recorded))
    assert sdk.keys() == spans.keys()
    for name, span in spans.items():
        got = [(e.name, e.timestamp, dict(e.attributes)) for e in sdk[name].events]
        want = [
            (
                e["name"],
                int(e["timeUnixNano"]),
                {a["key"]: a["value"]["stringValue"] for a in e["attributes"]},
            )
            for e in span.get("events", [])
        ]
        assert got == want, name
