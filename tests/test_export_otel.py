"""to_otel through the OpenTelemetry SDK's OTLP/HTTP exporter, received on
127.0.0.1 and decoded as the protocol's own ExportTraceServiceRequest; and
to_otel against otlp_json: the same spans, attributes and errors, each read
through the protocol's own definitions."""

from __future__ import annotations

import gzip
import http.server
import io
import threading

import pytest
from _export_trees import NESTED, T0, FakeRecorder, build, expected, ns
from hypothesis import given, settings
from hypothesis import strategies as st

import orvel
from orvel import export

otlp_http = pytest.importorskip("opentelemetry.exporter.otlp.proto.http.trace_exporter")
service_pb2 = pytest.importorskip(
    "opentelemetry.proto.collector.trace.v1.trace_service_pb2"
)
from opentelemetry.sdk.trace.export import SpanExportResult  # noqa: E402


@pytest.fixture
def receiver():
    requests = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):  # noqa: N802 - the handler protocol's name
            body = self.rfile.read(int(self.headers["Content-Length"]))
            if self.headers.get("Content-Encoding") == "gzip":
                body = gzip.decompress(body)
            msg = service_pb2.ExportTraceServiceRequest()
            msg.ParseFromString(body)
            requests.append((self.path, self.headers.get("Content-Type"), msg))
            reply = service_pb2.ExportTraceServiceResponse().SerializeToString()
            self.send_response(200)
            self.send_header("Content-Type", "application/x-protobuf")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_port}/v1/traces", requests
    server.shutdown()
    server.server_close()
    thread.join()


def value_of(any_value):
    kind = any_value.WhichOneof("value")
    return getattr(any_value, kind) if kind else None


def test_to_otel_over_otlp_http_delivers_every_span(receiver):
    url, requests = receiver
    layout = NESTED + [
        (
            "req",
            200,
            250,
            [
                (
                    "db",
                    201,
                    220,
                    [],
                    {
                        "rows": 7,
                        "ok": True,
                        "sql": "select 1",
                        "ratio": 0.25,
                        "tags": ["a", "b"],
                        "obj": object(),
                    },
                )
            ],
        )
    ]
    tree = build(layout, thread_id=77, thread_name="worker")
    exporter = otlp_http.OTLPSpanExporter(endpoint=url, timeout=10)
    try:
        result = export.to_otel(FakeRecorder([tree]), exporter, batch_size=4)
    finally:
        exporter.shutdown()
    assert result == SpanExportResult.SUCCESS
    assert requests and all(p == "/v1/traces" for p, _, _ in requests)
    assert all(ct == "application/x-protobuf" for _, ct, _ in requests)
    spans, resources = [], []
    for _, _, msg in requests:
        for rs in msg.resource_spans:
            resources.append({a.key: value_of(a.value) for a in rs.resource.attributes})
            for ss in rs.scope_spans:
                assert ss.scope.name == "orvel"
                spans.extend(ss.spans)
    assert all(
        r["service.name"] == "orvel" and r["process.pid"] == 4242 for r in resources
    )
    want = expected(layout)
    assert [(s.name, s.start_time_unix_nano, s.end_time_unix_nano) for s in spans] == [
        (n, s, e) for _, n, s, e in want
    ]
    by_id = {s.span_id: s for s in spans}
    assert all(len(s.trace_id) == 16 and len(s.span_id) == 8 for s in spans)
    depth = {}
    for s in spans:
        depth[s.span_id] = depth[s.parent_span_id] + 1 if s.parent_span_id else 0
        if s.parent_span_id:
            assert by_id[s.parent_span_id].trace_id == s.trace_id
    assert [depth[s.span_id] for s in spans] == [d for d, *_ in want]
    db = next(s for s in spans if s.name == "db")
    attrs = {a.key: value_of(a.value) for a in db.attributes}
    assert attrs["rows"] == 7 and attrs["ok"] is True and attrs["sql"] == "select 1"
    assert attrs["ratio"] == 0.25 and attrs["thread.id"] == 77
    assert [value_of(v) for v in attrs["tags"].values] == ["a", "b"]
    assert attrs["obj"].startswith("<object object at")
    assert by_id[db.parent_span_id].name == "req"
    assert db.start_time_unix_nano == ns(201) and T0 > 0


def test_to_otel_reports_a_failed_export():
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import (
        InMemorySpanExporter,
    )

    exporter = InMemorySpanExporter()
    assert export.to_otel(build(NESTED), exporter) == SpanExportResult.SUCCESS
    assert len(exporter.get_finished_spans()) == len(expected(NESTED))
    exporter.shutdown()  # a shut-down exporter refuses further batches
    assert export.to_otel(build(NESTED), exporter) == SpanExportResult.FAILURE


# -- one document from both paths --------------------------------------------

json_format = pytest.importorskip("google.protobuf.json_format")
trace_encoder = pytest.importorskip(
    "opentelemetry.exporter.otlp.proto.common.trace_encoder"
)
from opentelemetry.sdk.trace.export.in_memory_span_exporter import (  # noqa: E402
    InMemorySpanExporter,
)

NOW = T0 + 500.0


def request_spans(msg):
    return [s for rs in msg.resource_spans for ss in rs.scope_spans for s in ss.spans]


def json_path(source):
    """otlp_json's spans, each line read by the protocol's own definitions."""
    spans = []
    for line in export.otlp_json(source, now_us=NOW).splitlines():
        msg = json_format.Parse(line, service_pb2.ExportTraceServiceRequest())
        spans.extend(request_spans(msg))
    return spans


def sdk_path(source):
    """to_otel's spans, as the SDK's own OTLP encoder puts them on the wire."""
    exporter = InMemorySpanExporter()
    assert export.to_otel(source, exporter, now_us=NOW) == SpanExportResult.SUCCESS
    return request_spans(trace_encoder.encode_spans(exporter.get_finished_spans()))


def comparable(span):
    """The span as a dict without what is random (ids) or only the SDK writes
    (W3C flags)."""
    d = json_format.MessageToDict(span)
    for k in ("traceId", "spanId", "parentSpanId", "flags"):
        d.pop(k, None)
    return d


def both_paths(source):
    """The spans of both paths, asserted to be the same documents."""
    a = [comparable(s) for s in json_path(source)]
    b = [comparable(s) for s in sdk_path(source)]
    assert a == b
    return a


class Shade(int):
    """An int whose str() is not its digits."""

    def __str__(self):
        return "shade"


class Label(str):
    pass


class BadRepr:
    def __repr__(self):
        raise RuntimeError("no repr")


def arr(*values):
    return {"arrayValue": {"values": list(values)}}


def s(text):
    return {"stringValue": text}


def i(n):
    return {"intValue": str(n)}


# value -> the AnyValue both paths must give it
TYPED = [
    ("str", "héllo", s("héllo")),
    ("str subclass", Label("lab"), s("lab")),
    ("lone surrogate", "a\ud800", s("a\\ud800")),
    ("true", True, {"boolValue": True}),
    ("int", -7, i(-7)),
    ("int64 max", 2**63 - 1, i(2**63 - 1)),
    ("int64 min", -(2**63), i(-(2**63))),
    ("int beyond int64", 2**63, s("9223372036854775808")),
    ("int below int64", -(2**64), s("-18446744073709551616")),
    ("int subclass", Shade(5), i(5)),
    ("float", 0.25, {"doubleValue": 0.25}),
    ("nan", float("nan"), {"doubleValue": "NaN"}),
    ("-inf", -float("inf"), {"doubleValue": "-Infinity"}),
    ("str list", ["a", "b"], arr(s("a"), s("b"))),
    ("int tuple", (1, 2), arr(i(1), i(2))),
    ("bool list", [True, False], arr({"boolValue": True}, {"boolValue": False})),
    ("float list", [0.5, 2.0], arr({"doubleValue": 0.5}, {"doubleValue": 2.0})),
    ("None", None, s("None")),
    ("dict", {"k": 1, 2: None}, s("{'k': 1, 2: None}")),
    ("bytes", b"\xff\x00", s("b'\\xff\\x00'")),
    ("bytearray", bytearray(b"x"), s("bytearray(b'x')")),
    ("empty list", [], s("[]")),
    ("empty tuple", (), s("()")),
    ("int and float", [1, 2.5], s("[1, 2.5]")),
    ("bool and int", [True, 1], s("[True, 1]")),
    ("with None", ["a", None], s("['a', None]")),
    ("nested", [[1], [2]], s("[[1], [2]]")),
    ("big int in list", [1, 2**64], s("[1, 18446744073709551616]")),
    ("set", {3}, s("{3}")),
    ("bad repr", BadRepr(), s("<unrepresentable BadRepr>")),
]


@pytest.mark.parametrize(
    ("value", "want"), [t[1:] for t in TYPED], ids=[t[0] for t in TYPED]
)
def test_both_paths_type_an_attribute_value_alike(value, want):
    tree = build([("op", 0.0, 1.0, [], {"v": value, 3: "int key"})])
    (span,) = both_paths(tree)
    attrs = {a["key"]: a["value"] for a in span["attributes"]}
    assert attrs["v"] == want
    assert attrs["3"] == s("int key")
    assert span["status"] == {}


# -- spans closed by an exception --------------------------------------------


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no str")


ERROR = "STATUS_CODE_ERROR"

# how the exception is made -> (type, message) as both exports carry them
RAISED = {
    "message": (lambda: ValueError("boom\n2"), "ValueError", "boom\n2"),
    "key error": (lambda: KeyError("k"), "KeyError", "'k'"),
    "no message": (lambda: ValueError(), "ValueError", None),
    "class raised": (lambda: ValueError, "ValueError", None),
    "str fails": (Unprintable, "Unprintable", "<exception str() failed>"),
}

RAISES = (ValueError, KeyError, Unprintable)


def fail(rec, how, make):
    if how == "span":
        with pytest.raises(RAISES), rec.span("op", k=1):
            raise make()
    else:

        @rec.trace("op", k=1)
        def op():
            raise make()

        with pytest.raises(RAISES):
            op()


def error_view(span):
    """What marks the span as failed: status, events, and the attributes
    besides the thread's."""
    attrs = {
        a["key"]: a["value"]
        for a in span["attributes"]
        if not a["key"].startswith("thread.")
    }
    return span["status"], span.get("events", []), attrs


def want_error(kind, message, end, **attrs):
    status = {"code": ERROR, **({"message": message} if message else {})}
    event = [{"key": "exception.type", "value": s(kind)}]
    if message:
        event.append({"key": "exception.message", "value": s(message)})
    events = [{"timeUnixNano": end, "name": "exception", "attributes": event}]
    return status, events, attrs


@pytest.mark.parametrize("how", ["span", "traced"])
@pytest.mark.parametrize("case", sorted(RAISED))
def test_a_span_closed_by_an_exception_is_an_error_in_both_paths(how, case):
    make, kind, message = RAISED[case]
    rec = orvel.Recorder(mode=2)
    fail(rec, how, make)
    (node,) = rec.tree.root.nodes
    recorded = {"k": 1, "error": kind}
    if message:
        recorded["error.message"] = message
    assert node.extra == recorded
    (span,) = both_paths(rec)
    attrs = {"k": i(1), "error": s(kind)}
    if message:
        attrs["error.message"] = s(message)
    attrs["error.type"] = s(kind)
    assert error_view(span) == want_error(
        kind, message, span["endTimeUnixNano"], **attrs
    )


def test_the_exception_marks_every_span_it_leaves_and_no_other():
    rec = orvel.Recorder(mode=2)
    with pytest.raises(ValueError), rec.span("outer"):
        with rec.span("done"):
            pass
        with rec.span("inner"):
            raise ValueError("boom")
    outer, done, inner = both_paths(rec)
    assert [x["name"] for x in (outer, done, inner)] == ["outer", "done", "inner"]
    for span in (outer, inner):
        assert (
            error_view(span)[:2]
            == want_error("ValueError", "boom", span["endTimeUnixNano"])[:2]
        )
    assert error_view(done) == ({}, [], {})


# extra as a recording holds it -> whether the exports call the span failed
MARKS = [
    ("saved before messages", {"error": "Timeout"}, True),
    ("own error.type kept", {"error": "E", "error.type": "mine"}, True),
    ("message not a str", {"error": "E", "error.message": 3}, True),
    ("error not a str", {"error": True}, False),
    ("empty error", {"error": ""}, False),
    ("message alone", {"error.message": "m"}, False),
]


@pytest.mark.parametrize(
    ("extra", "failed"), [m[1:] for m in MARKS], ids=[m[0] for m in MARKS]
)
def test_what_the_exports_read_as_a_failed_span(extra, failed):
    (span,) = both_paths(build([("op", 0.0, 1.0, [], extra)]))
    status, events, attrs = error_view(span)
    if not failed:
        assert (status, events) == ({}, [])
        assert "error.type" not in attrs
        return
    kind = extra["error"]
    message = extra.get("error.message")
    message = message if isinstance(message, str) else None
    assert (status, events) == want_error(kind, message, span["endTimeUnixNano"])[:2]
    keys = [a["key"] for a in span["attributes"]]
    assert keys.count("error.type") == 1
    assert attrs["error.type"] == s(extra.get("error.type", kind))


def test_otlp_sink_writes_the_error_of_a_span_it_is_handed_at_close():
    out = io.BytesIO()
    sink = export.OtlpJsonSink(out)
    rec = orvel.Recorder(sink=sink, mode=2)
    with pytest.raises(KeyError), rec.span("op"):
        raise KeyError("k")
    rec.close()
    sink.close()
    (line,) = out.getvalue().splitlines()
    msg = json_format.Parse(line, service_pb2.ExportTraceServiceRequest())
    (span,) = [comparable(x) for x in request_spans(msg)]
    assert error_view(span) == want_error(
        "KeyError",
        "'k'",
        span["endTimeUnixNano"],
        error=s("KeyError"),
        **{"error.message": s("'k'"), "error.type": s("KeyError")},
    )


scalars = st.booleans() | st.integers() | st.floats() | st.text(max_size=4)
values = st.recursive(
    scalars
    | st.none()
    | st.binary(max_size=4)
    | st.lists(st.integers(), max_size=3)
    | st.lists(st.text(max_size=3), max_size=3).map(tuple),
    lambda inner: (
        st.lists(inner, max_size=3)
        | st.dictionaries(st.text(max_size=3), inner, max_size=2)
    ),
    max_leaves=6,
)
keys = st.text(max_size=5) | st.sampled_from(["error", "error.message", "error.type"])


@settings(max_examples=80, deadline=None)
@given(extra=st.dictionaries(keys, values, max_size=4))
def test_both_paths_agree_on_random_extras(extra):
    both_paths(build([("op", 0.0, 1.0, [("c", 0.25, 0.5, [], extra)], extra)]))
