"""W3C trace context: reading a caller's headers, handing ours on, and where
the ids of a recording live."""

import asyncio
import copy
import pickle
import threading

import pytest
from _invariants import check_tree

import orvel
from orvel import context as tc

TRACE = "4bf92f3577b34da6a3ce929d0e0e4736"
PARENT = "00f067aa0ba902b7"
VALID = f"00-{TRACE}-{PARENT}-01"


@pytest.fixture
def rec():
    return orvel.Recorder(mode=2)


def ctx_of(**headers):
    return orvel.extract(headers)


def parse(header):
    return tc.parse_traceparent(header)


class TestTraceparent:
    @pytest.mark.parametrize(
        ("header", "expected"),
        [
            (VALID, (TRACE, PARENT, 1)),
            (f"00-{TRACE}-{PARENT}-00", (TRACE, PARENT, 0)),
            (f" \t{VALID} ", (TRACE, PARENT, 1)),  # HTTP's optional white space
            # A later version is read by the 00 layout, its own fields ignored.
            (f"cc-{TRACE}-{PARENT}-09", (TRACE, PARENT, 9)),
            (f"cc-{TRACE}-{PARENT}-01-what-the-future-holds", (TRACE, PARENT, 1)),
        ],
        ids=["sampled", "not-sampled", "blanks", "future", "future-fields"],
    )
    def test_accepted(self, header, expected):
        assert parse(header) == expected

    @pytest.mark.parametrize(
        "header",
        [
            f"ff-{TRACE}-{PARENT}-01",
            f"00-{TRACE}-{PARENT}-01-extra",
            f"00-{TRACE}-{PARENT}-01x",
            f"cc-{TRACE}-{PARENT}-01x",
            f"cc-{TRACE}-{PARENT}-0",
            f"00-{TRACE.upper()}-{PARENT}-01",
            f"00-{TRACE}-{PARENT.upper()}-01",
            f"0A-{TRACE}-{PARENT}-01",
            f"00-{TRACE}-{PARENT}-0A",
            f"00-{'0' * 32}-{PARENT}-01",
            f"00-{TRACE}-{'0' * 16}-01",
            f"00-{TRACE[:-1]}-{PARENT}-01",
            f"00-{TRACE}z-{PARENT}-01",
            f"00-{TRACE}-{PARENT}0-01",
            f"00-{TRACE[:-1]}g-{PARENT}-01",
            f"00_{TRACE}_{PARENT}_01",
            "",
            "00",
            None,
            42,
        ],
    )
    def test_rejected_quietly(self, header):
        assert parse(header) is None
        assert orvel.extract({"traceparent": header, "tracestate": "a=1"}) is None

    def test_flags_beyond_sampled_go_out_as_zero(self):
        ctx = ctx_of(traceparent=f"cc-{TRACE}-{PARENT}-ff")
        assert ctx.flags == 0xFF and ctx.sampled
        assert ctx.traceparent == f"00-{TRACE}-{PARENT}-01"


class TestTracestate:
    @pytest.mark.parametrize(
        "state",
        [
            "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE",
            "a=1, ,b=2,",
            "tenant1@sys=x,k_-*/9=v v",
            "a=" + "v" * 256,
            ",".join(f"k{i}=v" for i in range(32)),
            "",
        ],
        ids=["plain", "empty-members", "tenant", "longest-value", "32", "empty"],
    )
    def test_kept_as_given(self, state):
        assert ctx_of(traceparent=VALID, tracestate=state).tracestate == state

    @pytest.mark.parametrize(
        "state",
        [
            ",".join(f"k{i}=v" for i in range(33)),
            "a=1,a=2",
            "A=1",
            "1a=1",
            "a",
            "a=",
            "a=1\t2",
            "a=b=c",
            "a=\x7f",
            "a=" + "v" * 257,
            "t@" + "s" * 15 + "=1",
        ],
        ids=[
            "33",
            "repeated-key",
            "upper-key",
            "digit-key",
            "no-value",
            "empty-value",
            "tab",
            "equals",
            "control",
            "long-value",
            "long-system",
        ],
    )
    def test_invalid_list_is_dropped_and_the_parent_kept(self, state):
        ctx = ctx_of(traceparent=VALID, tracestate=state)
        assert (ctx.trace_id, ctx.tracestate) == (TRACE, "")


class TestExtract:
    def test_environment_by_default(self, monkeypatch):
        monkeypatch.setenv("TRACEPARENT", VALID)
        monkeypatch.setenv("TRACESTATE", "a=1")
        monkeypatch.setenv("BAGGAGE", "user=x;p=1, b=2")
        assert orvel.extract() == orvel.TraceContext(
            TRACE, PARENT, 1, "a=1", "user=x;p=1, b=2"
        )
        monkeypatch.delenv("TRACEPARENT")
        assert orvel.extract() is None

    def test_names_in_any_case_and_bytes(self):
        got = orvel.extract({b"TraceParent": VALID.encode(), "TRACESTATE": b"a=1"})
        assert (got.trace_id, got.tracestate) == (TRACE, "a=1")

    def test_repeated_fields(self):
        # Two spellings of a name are two fields: lists join, a second
        # traceparent makes it ambiguous, so none is taken.
        got = orvel.extract(
            {"traceparent": VALID, "tracestate": "a=1", "TraceState": "b=2"}
        )
        assert got.tracestate == "a=1,b=2"
        assert orvel.extract({"traceparent": VALID, "Traceparent": VALID}) is None

    def test_not_a_mapping(self):
        with pytest.raises(TypeError, match="mapping of headers, not list"):
            orvel.extract([("traceparent", VALID)])

    @pytest.mark.parametrize(
        ("fields", "error"),
        [
            ({"trace_id": TRACE.upper(), "parent_id": PARENT}, ValueError),
            ({"trace_id": TRACE, "parent_id": "0" * 16}, ValueError),
            ({"trace_id": TRACE, "parent_id": PARENT, "flags": 256}, ValueError),
            ({"trace_id": TRACE, "parent_id": PARENT, "tracestate": "A=1"}, ValueError),
            ({"trace_id": TRACE, "parent_id": PARENT, "baggage": b"x"}, TypeError),
        ],
    )
    def test_context_made_by_hand_is_checked(self, fields, error):
        with pytest.raises(error):
            orvel.TraceContext(**fields)


class TestInject:
    def test_nothing_open_writes_nothing(self, rec):
        carrier = {"traceparent": "stale"}
        assert orvel.inject(recorder=rec) == {}
        assert orvel.inject(carrier, recorder=rec) == {"traceparent": "stale"}

    def test_ids_asked_for_are_stored_where_they_belong(self, rec):
        with rec.span("top") as top, rec.span("mid"), rec.span("inner") as inner:
            first = orvel.inject(recorder=rec)
            again = orvel.inject(recorder=rec)
        version, trace, span, flags = first["traceparent"].split("-")
        assert (version, flags, first) == ("00", "01", again)
        assert inner.node.extra == {"span_id": span}
        # The trace id is the top-level span's, stored there alone.
        assert top.node.extra == {"trace_id": trace}
        (mid,) = top.node.nodes
        assert mid.extra == {}
        check_tree(rec.tree)

    def test_fills_a_carrier(self, rec):
        carrier = {"TraceParent": "stale", "TRACESTATE": "old=1", "accept": "*/*"}
        with rec.span("x", context=ctx_of(traceparent=VALID, baggage="k=v")):
            out = orvel.inject(carrier, recorder=rec)
            env = orvel.inject(recorder=rec, env=True)
        assert out is carrier
        assert sorted(carrier) == ["accept", "baggage", "traceparent"]
        assert carrier["traceparent"].startswith(f"00-{TRACE}-")
        assert env == {"TRACEPARENT": carrier["traceparent"], "BAGGAGE": "k=v"}

    def test_default_recorder_and_bad_arguments(self):
        with orvel.span("on the default recorder") as s:
            got = orvel.inject()
        assert got["traceparent"].split("-")[2] == s.node.extra["span_id"]
        with pytest.raises(TypeError, match="must be an orvel.Recorder"):
            orvel.inject(recorder=object())
        with pytest.raises(TypeError, match="mutable mapping"):
            orvel.inject(("a",))

    def test_an_attribute_in_the_way_is_named(self, rec):
        with (
            rec.span("x", trace_id="mine"),
            pytest.raises(ValueError, match="trace_id='mine'"),
        ):
            orvel.inject(recorder=rec)


class TestRemoteParent:
    def test_span_continues_the_callers_trace(self, rec):
        ctx = ctx_of(
            traceparent=f"00-{TRACE}-{PARENT}-00", tracestate="a=1", baggage="k=v"
        )
        with rec.span("request", context=ctx, route="/x") as s, rec.span("db"):
            out = orvel.inject(recorder=rec)
        assert s.node.extra == {
            "route": "/x",
            "trace_id": TRACE,
            "parent_span_id": PARENT,
            "trace_flags": 0,
            "tracestate": "a=1",
            "baggage": "k=v",
        }
        # Not sampled upstream stays not sampled; state and baggage go on.
        assert out["traceparent"].startswith(f"00-{TRACE}-") and out[
            "traceparent"
        ].endswith("-00")
        assert (out["tracestate"], out["baggage"]) == ("a=1", "k=v")

    def test_context_none_and_wrong_types(self, rec):
        with rec.span("a", context=None) as a:
            pass
        assert a.node.extra == {}
        with pytest.raises(TypeError, match="orvel.TraceContext or None, not str"):
            rec.span("b", context=VALID)
        # A keyword name made at run time is no interned str: still the context.
        name = "".join(["con", "text"])
        with rec.span("c", **{name: ctx_of(traceparent=VALID)}) as c:
            pass
        assert "context" not in c.node.extra and c.node.extra["trace_id"] == TRACE

    def test_nested_span_with_a_context_starts_its_part_of_that_trace(self, rec):
        ctx = ctx_of(traceparent=VALID)
        with rec.span("server"), rec.span("handler", context=ctx), rec.span("work"):
            out = orvel.inject(recorder=rec)
        rows = {n.name: row for n, *row in tc.trace_ids(rec.tree)}
        assert out["traceparent"].split("-")[1] == TRACE == rows["work"][0]
        assert rows["handler"][2] == PARENT  # its parent is the remote one
        assert rows["server"][0] != TRACE and rows["server"][2] is None
        assert rows["work"][2] == rows["handler"][1]

    def test_recorder_wide_context_and_changing_it(self):
        first = ctx_of(traceparent=VALID, baggage="a=1")
        second = orvel.TraceContext("1" * 32, "2" * 16)
        rec = orvel.Recorder(context=first)
        assert orvel.inject(recorder=rec) == first.headers()  # nothing open
        with rec.span("one"):
            pass
        with rec.span("open across the change"):
            rec.context = second
        with rec.span("two"):
            pass
        rec.context = None
        with rec.span("three"):
            pass
        rows = {n.name: row for n, *row in tc.trace_ids(rec.tree)}
        assert rows["one"][0] == rows["open across the change"][0] == TRACE
        assert rows["one"][2] == PARENT
        assert (rows["two"][0], rows["two"][2]) == ("1" * 32, "2" * 16)
        assert rows["three"][0] not in (TRACE, "1" * 32) and rows["three"][2] is None
        assert rec.tree.extra.get("traceparent") is None
        with pytest.raises(TypeError, match="context must be"):
            orvel.Recorder(context=VALID)

    def test_new_thread_trees_carry_the_recorder_context(self):
        rec = orvel.Recorder(context=ctx_of(traceparent=VALID, tracestate="a=1"))

        def work():
            with rec.span("in a thread"):
                pass

        t = threading.Thread(target=work)
        t.start()
        t.join()
        (tree,) = rec.trees()
        assert tree.extra["traceparent"] == VALID and tree.extra["tracestate"] == "a=1"
        ((node, trace, _, parent),) = tc.trace_ids(tree)
        assert (trace, parent) == (TRACE, PARENT)
        assert node.extra["tracestate"] == "a=1"


class TestLanes:
    """inject() from where lanes record names the span a callee hangs under."""

    def test_task_wrapped_thread_and_generator(self, rec):
        @rec.trace
        def gen():
            yield orvel.inject(recorder=rec)

        async def child():
            return orvel.inject(recorder=rec)  # records nothing itself

        async def main():
            with rec.span("async") as a:
                got = await asyncio.create_task(child())
            return got, a

        seen = {}
        with rec.span("top") as top:
            seen["task"], a = asyncio.run(main())
            with rec.span("pool") as pool:
                job = rec.wrap(lambda: seen.update(wrapped=orvel.inject(recorder=rec)))
            t = threading.Thread(target=job)
            t.start()
            t.join()
            (seen["generator"],) = list(gen())
        parents = {k: v["traceparent"].split("-")[2] for k, v in seen.items()}
        assert parents["task"] == a.node.extra["span_id"]
        assert parents["wrapped"] == pool.node.extra["span_id"]
        generator_node = top.node.nodes[-1]
        assert generator_node.name.endswith(".gen")
        assert parents["generator"] == generator_node.extra["span_id"]
        traces = {v["traceparent"].split("-")[1] for v in seen.values()}
        assert traces == {top.node.extra["trace_id"]}
        check_tree(rec.tree)

    def test_a_thread_that_never_recorded_has_nothing_open(self, rec):
        got = []
        with rec.span("main"):
            t = threading.Thread(target=lambda: got.append(orvel.inject(recorder=rec)))
            t.start()
            t.join()
        assert got == [{}]
        assert len(rec.trees()) == 1  # asking made no tree

    def test_task_at_the_top_level_hands_on_its_own_spans(self, rec):
        async def job():
            empty = orvel.inject(recorder=rec)
            with rec.span("job") as s:
                return empty, orvel.inject(recorder=rec), s

        async def main():
            return await asyncio.create_task(job())

        empty, got, s = asyncio.run(main())
        assert empty == {}
        (lane,) = rec.tree.root.nodes
        assert lane.extra["orvel.lane"] == "task"
        assert got["traceparent"].split("-")[1:3] == [
            lane.extra["trace_id"],
            s.node.extra["span_id"],
        ]


class TestIdsKept:
    def make(self, rec):
        with rec.span("top", context=ctx_of(traceparent=VALID, baggage="k=v")):
            with rec.span("a"):
                orvel.inject(recorder=rec)
            with rec.span("b"):
                pass
        with rec.span("fresh"):
            pass
        return rec.tree

    def test_trace_ids_chain_and_stay(self, rec):
        tree = self.make(rec)
        rows = [(n.name, *ids) for n, *ids in tc.trace_ids(tree)]
        assert [r[0] for r in rows] == ["top", "a", "b", "fresh"]
        top, a, b, fresh = rows
        assert top[1] == a[1] == b[1] == TRACE and top[3] == PARENT
        assert a[3] == b[3] == top[2]
        assert fresh[3] is None and fresh[1] != TRACE
        assert [list(r[1:]) for r in rows] == [ids for _, *ids in tc.trace_ids(tree)]

    @pytest.mark.parametrize(
        "through",
        [
            lambda t: pickle.loads(pickle.dumps(t, protocol=2)),
            lambda t: pickle.loads(pickle.dumps(t, protocol=pickle.HIGHEST_PROTOCOL)),
            copy.deepcopy,
        ],
        ids=["pickle-2", "pickle-highest", "deepcopy"],
    )
    def test_survive_copies(self, rec, through):
        tree = self.make(rec)
        rows = [ids for _, *ids in tc.trace_ids(tree)]
        assert [ids for _, *ids in tc.trace_ids(through(tree))] == rows

    def test_survive_saving(self, rec, tmp_path):
        tree = self.make(rec)
        rows = [ids for _, *ids in tc.trace_ids(tree)]
        orvel.save([tree], tmp_path / "r.orvel")
        (back,) = orvel.load(tmp_path / "r.orvel")
        assert [ids for _, *ids in tc.trace_ids(back)] == rows
        assert back.root.nodes[0].extra["baggage"] == "k=v"

    def test_sink_gets_the_ids_inject_handed_on(self):
        handed = []

        def sink(node, tree):
            handed.append([ids for _, *ids in tc.trace_ids(tree, [node])])

        rec = orvel.Recorder(mode=2, sink=sink, context=ctx_of(traceparent=VALID))
        with rec.span("request"), rec.span("call"):
            out = orvel.inject(recorder=rec)
        ((request, call),) = handed
        assert request[0] == call[0] == TRACE and request[2] == PARENT
        assert out["traceparent"] == f"00-{TRACE}-{call[1]}-01"
        assert rec.tree.root.nodes == []  # the sink took it

    def test_sink_gets_the_ids_a_top_level_task_handed_on(self):
        # The sink is handed the task's spans, not the task's node: the trace
        # handed on starts at the request.
        handed = []

        def sink(node, tree):
            handed.append([ids for _, *ids in tc.trace_ids(tree, [node])])

        rec = orvel.Recorder(mode=2, sink=sink)
        out = asyncio.run(task_calling(rec))
        ((request, call),) = handed
        assert out["traceparent"] == f"00-{request[0]}-{call[1]}-01"
        assert call[0] == request[0] and request[2] is None


async def task_calling(rec):
    """What a server does: each request in a task of its own, at the top
    level, handing the trace on from a call inside it."""

    async def request():
        with rec.span("request"), rec.span("call"):
            return orvel.inject(recorder=rec)

    return await asyncio.create_task(request())


# -- the ids in OTLP ------------------------------------------------------------


def recorded(streamed, **kw):
    """A recorder, streaming to an OTLP sink or not, and a reader of its spans
    by name."""
    import io
    import json

    from orvel import export

    out = io.BytesIO()
    rec = orvel.Recorder(sink=export.OtlpJsonSink(out) if streamed else None, **kw)

    def spans():
        if streamed:
            rec.close()
            data = out.getvalue()
        else:
            data = export.otlp_json(rec)
        return {
            s["name"]: s
            for line in data.splitlines()
            for r in json.loads(line)["resourceSpans"]
            for ss in r["scopeSpans"]
            for s in ss["spans"]
        }

    return rec, spans


@pytest.mark.parametrize("streamed", [False, True], ids=["otlp_json", "sink"])
def test_otlp_writes_the_ids_that_were_propagated(streamed):
    rec, read = recorded(streamed)
    with rec.span("request", context=orvel.extract({"traceparent": VALID})):
        outer = orvel.inject(recorder=rec)["traceparent"]
        with rec.span("call"):
            inner = orvel.inject(recorder=rec)["traceparent"]
            with rec.span("leaf"):
                pass
    spans = read()
    assert {s["traceId"] for s in spans.values()} == {TRACE}
    assert spans["request"]["parentSpanId"] == PARENT
    assert spans["request"]["spanId"] == outer.split("-")[2]
    assert spans["call"]["spanId"] == inner.split("-")[2]
    assert spans["call"]["parentSpanId"] == spans["request"]["spanId"]
    assert spans["leaf"]["parentSpanId"] == spans["call"]["spanId"]


@pytest.mark.parametrize("streamed", [False, True], ids=["otlp_json", "sink"])
def test_otlp_hangs_a_recorders_spans_under_its_remote_parent(streamed):
    rec, read = recorded(streamed, context=orvel.extract({"traceparent": VALID}))
    with rec.span("job"), rec.span("step"):
        pass  # nobody asks for ids
    with rec.span("other"):
        pass
    spans = read()
    assert {s["traceId"] for s in spans.values()} == {TRACE}
    assert spans["job"]["parentSpanId"] == spans["other"]["parentSpanId"] == PARENT
    assert spans["step"]["parentSpanId"] == spans["job"]["spanId"]


@pytest.mark.parametrize("streamed", [False, True], ids=["otlp_json", "sink"])
def test_otlp_writes_the_trace_a_top_level_task_handed_on(streamed):
    rec, read = recorded(streamed, mode=2)
    _, trace, call, _ = asyncio.run(task_calling(rec))["traceparent"].split("-")
    spans = read()
    assert {s["traceId"] for s in spans.values()} == {trace}
    assert spans["call"]["spanId"] == call
    assert spans["call"]["parentSpanId"] == spans["request"]["spanId"]
