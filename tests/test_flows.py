"""Flows: a lane started inside a span (a task, a wrapped call in another
thread) is linked to that span in Chrome JSON and Perfetto."""

from __future__ import annotations

import asyncio
import io
import json
import threading

import pytest
from test_export import perfetto_trace

import orvel
from orvel import export


def record() -> orvel.Recorder:
    """main > [task-a, a task started in it with its own span; a wrapped
    thread], a top-level task started with nothing open, and task-b started
    inside task-a's span (a lane in a lane)."""
    rec = orvel.Recorder()

    async def inner():
        with rec.span("b.work"):
            await asyncio.sleep(0)

    async def job():
        with rec.span("a.work"):
            await asyncio.create_task(inner(), name="task-b")

    async def alone():
        with rec.span("alone.work"):
            pass

    def work():
        with rec.span("thread.work"):
            pass

    async def main():
        await asyncio.create_task(alone(), name="alone")
        with rec.span("main"):
            await asyncio.create_task(job(), name="task-a")
            t = threading.Thread(target=rec.wrap(work))
            t.start()
            t.join()

    asyncio.run(main())
    return rec


WRAPPED = "record.<locals>.work"
# (flow's start slice, its end slice): each lane's own slice.
FLOWS = {("main", "task-a"), ("a.work", "task-b"), ("main", WRAPPED)}


def chrome_flows(data: bytes) -> set:
    """{(start slice, end slice)} from Chrome JSON: a flow start binds to the
    slice open on its track at its time, an end with "bp": "e" to the slice
    that begins there on its track."""
    events = json.loads(data)["traceEvents"]
    open_: dict = {}
    starts: dict = {}
    ends: dict = {}
    for e in events:
        ph = e["ph"]
        stack = open_.setdefault(e.get("tid"), [])
        if ph == "B":
            stack.append((e["name"], e["ts"]))
        elif ph == "E":
            stack.pop()
        elif ph in ("s", "f"):
            assert e["cat"] == "orvel.flow" and e["name"] == "lane"
            name, ts = stack[-1]
            if ph == "s":
                assert e["id"] not in starts, "a flow id used twice"
                starts[e["id"]] = name
            else:
                assert e["bp"] == "e" and ts == e["ts"], "not at the lane's start"
                ends[e["id"]] = name
    assert starts.keys() == ends.keys(), "a flow with one end"
    return {(starts[i], ends[i]) for i in starts}


def test_chrome_json_links_each_lane_to_the_span_it_started_in():
    rec = record()
    assert chrome_flows(export.chrome_trace(rec)) == FLOWS


def test_perfetto_puts_flow_ids_on_the_span_and_its_lane():
    rec = record()
    pb, trace = perfetto_trace(export.perfetto(rec))
    names: dict = {}
    out: dict = {}
    ends: dict = {}
    for p in trace.packet:
        for e in p.interned_data.event_names:
            names[e.iid] = e.name
        if not p.HasField("track_event"):
            continue
        ev = p.track_event
        for i in ev.flow_ids:
            assert i not in out, "a flow id started twice"
            out[i] = names[ev.name_iid]
        for i in ev.terminating_flow_ids:
            ends[i] = names[ev.name_iid]
    assert out.keys() == ends.keys()
    assert {(out[i], ends[i]) for i in out} == FLOWS


@pytest.mark.parametrize(
    "sink_cls", [export.ChromeTraceSink, export.PerfettoSink], ids=["chrome", "pf"]
)
def test_sinks_write_the_flows_of_finished_spans(sink_cls):
    buf = io.BytesIO()
    rec = orvel.Recorder(sink=sink_cls(buf))

    async def job():
        with rec.span("job"):
            pass

    async def main():
        with rec.span("main"):
            await asyncio.create_task(job(), name="task-a")

    asyncio.run(main())
    rec.close()
    data = buf.getvalue()
    if sink_cls is export.ChromeTraceSink:
        assert chrome_flows(data) == {("main", "task-a")}
    else:
        _, trace = perfetto_trace(data)
        events = [p.track_event for p in trace.packet if p.HasField("track_event")]
        starts = [i for ev in events for i in ev.flow_ids]
        ends = [i for ev in events for i in ev.terminating_flow_ids]
        assert len(starts) == 1 and starts == ends
