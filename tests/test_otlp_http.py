"""OTLP over HTTP: the native protobuf requests, decoded with the official
opentelemetry-proto classes, sent to a receiver in the test and through a
real collector (rotel)."""

from __future__ import annotations

import base64
import gzip
import http.server
import importlib
import json
import os
import shutil
import socket
import subprocess
import threading
import time
import warnings
from pathlib import Path

import _orvel
import pytest
from _export_trees import NESTED, T0, FakeRecorder, build, expected, ns
from _invariants import check_tree
from google.protobuf.json_format import MessageToDict
from opentelemetry.proto.collector.trace.v1.trace_service_pb2 import (
    ExportTraceServiceRequest,
    ExportTraceServiceResponse,
)
from test_export_otlp import EXTRAS, tree_with

import orvel
from orvel import export
from orvel.export import OtlpExportError, OtlpHttpSink, otlp_http
from orvel.export.otlp_http import otlp_requests, rejected_spans

NOW = T0 + 50.0
SANITIZER = bool(os.environ.get("ORVEL_UNDER_SANITIZER"))
OTEL_VARS = [
    "OTEL_EXPORTER_OTLP_ENDPOINT",
    "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT",
    "OTEL_EXPORTER_OTLP_HEADERS",
    "OTEL_EXPORTER_OTLP_TRACES_HEADERS",
    "OTEL_EXPORTER_OTLP_TIMEOUT",
    "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT",
    "OTEL_EXPORTER_OTLP_COMPRESSION",
    "OTEL_EXPORTER_OTLP_TRACES_COMPRESSION",
    "OTEL_SERVICE_NAME",
    "OTEL_RESOURCE_ATTRIBUTES",
    "OTEL_SDK_DISABLED",
]


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for name in OTEL_VARS:
        monkeypatch.delenv(name, raising=False)


def decode(request: bytes) -> ExportTraceServiceRequest:
    return ExportTraceServiceRequest.FromString(request)


def spans_of(messages) -> list:
    """(resource attrs, span) of every span of decoded requests, in order."""
    out = []
    for m in messages:
        for rs in m.resource_spans:
            res = {a.key: a.value for a in rs.resource.attributes}
            for ss in rs.scope_spans:
                assert ss.scope.name == "orvel"
                out.extend((res, s) for s in ss.spans)
    return out


# -- the same spans as the OTLP/JSON export -----------------------------------


def _hex(b64: str) -> str:
    return base64.b64decode(b64).hex()


def normal(spans: list[dict]) -> list[dict]:
    """Spans with their ids numbered by first appearance (they are random per
    export) and the empty status left out."""
    seen: dict[str, int] = {}
    out = []
    for s in spans:
        s = dict(s, name=s.get("name", ""))
        for k in ("traceId", "spanId", "parentSpanId"):
            if k in s:
                s[k] = seen.setdefault(s[k], len(seen))
        if s.get("status") == {}:
            del s["status"]
        out.append(s)
    return out


def json_spans(data: bytes) -> list[tuple]:
    out = []
    for line in data.splitlines():
        for rs in json.loads(line)["resourceSpans"]:
            for ss in rs["scopeSpans"]:
                out.extend((rs["resource"], ss["scope"], s) for s in ss["spans"])
    return out


def proto_spans(requests) -> list[tuple]:
    out = []
    for request, _ in requests:
        d = MessageToDict(decode(request), use_integers_for_enums=True)
        for rs in d["resourceSpans"]:
            for ss in rs["scopeSpans"]:
                for s in ss["spans"]:
                    s = {"name": "", **s}  # proto3 leaves an empty name out
                    for k in ("traceId", "spanId", "parentSpanId"):
                        if k in s:
                            s[k] = _hex(s[k])
                    out.append((rs["resource"], ss["scope"], s))
    return out


def same_as_json(source, **kw):
    got = proto_spans(otlp_requests(source, now_us=NOW, **kw))
    want = json_spans(export.otlp_json(source, now_us=NOW, **kw))
    assert [r for r, _, _ in got] == [r for r, _, _ in want]
    assert [s for _, s, _ in got] == [s for _, s, _ in want]
    assert normal([s for _, _, s in got]) == normal([s for _, _, s in want])
    return got


@pytest.mark.parametrize("kind", sorted(EXTRAS))
def test_attributes_of_each_type_as_the_json_export_writes_them(kind):
    same_as_json(tree_with(EXTRAS[kind]))


@pytest.mark.parametrize("name", ['q"uo\\te', "ctl\x00\x1f", "é ☃ 𝄞", ""])
def test_names_as_the_json_export_writes_them(name):
    tree = _orvel.Tree("t", {"pid": 3})
    tree.discover(name, T0, {})
    tree.finish(name, T0 + 1, {})
    same_as_json(tree)


def test_tracks_open_failed_and_remote_spans_as_the_json_export():
    failed = {"error": "KeyError", "error.message": "'k'"}
    layout = [("top", 0.0, 9.0, [("mid", 1.0, 5.0, [("leaf", 2.0, 3.0, [], failed)])])]
    a = build(layout, thread_id=1, tid="a", open_path=("top", "mid"))
    b = build(NESTED, thread_id=None, thread_name="", tid="b", pid=77)
    remote = build(NESTED, tid="r")
    remote.extra["traceparent"] = "00-" + "ab" * 16 + "-" + "cd" * 8 + "-01"
    own = build(
        [("own", 0.0, 1.0, [], {"trace_id": "12" * 16, "span_id": "34" * 8})], tid="o"
    )
    source = FakeRecorder([a, b, remote, own])
    got = same_as_json(source, service_name='svc "é"')
    spans = [s for _, _, s in got]
    assert {r["attributes"][1]["value"]["intValue"] for r, _, _ in got} == {
        "4242",
        "77",
    }
    assert sum("unfinished" in json.dumps(s) for s in spans) == 2
    tops = [s for s in spans if s["name"] in ("main", "a") and "parentSpanId" in s]
    assert tops and all(s["traceId"] == "ab" * 16 for s in tops)
    assert spans[-1]["traceId"] == "12" * 16 and spans[-1]["spanId"] == "34" * 8


# -- cutting into requests -------------------------------------------------------


def wide_tree(n: int, pid: int = 4242, tid: str = "w", attr: str = "x"):
    """A root with n - 1 leaves, each with a string attribute."""
    tree = _orvel.Tree(tid, {"thread_id": 5, "thread_name": "w", "pid": pid})
    tree.mode = 2
    tree.discover("root", T0, {})
    for i in range(n - 1):
        tree.discover(f"leaf{i % 7}", T0 + i + 0.25, {"attr": attr, "i": i})
        tree.finish(f"leaf{i % 7}", T0 + i + 0.5, {})
    tree.finish("root", T0 + n, {})
    return tree


@pytest.mark.parametrize(
    ("max_spans", "max_bytes"),
    [(8000, 4 << 20), (1, 1 << 20), (100, 1 << 20), (10**6, 20_000)],
)
def test_requests_keep_within_their_limits_and_hold_every_span(max_spans, max_bytes):
    trees = [
        wide_tree(1500, pid=1, tid="a", attr="é" * 30),
        wide_tree(700, pid=2, tid="b"),
    ]
    requests = otlp_requests(
        FakeRecorder(trees), now_us=NOW, max_spans=max_spans, max_bytes=max_bytes
    )
    assert all(len(r) <= max_bytes and 0 < n <= max_spans for r, n in requests)
    messages = [decode(r) for r, _ in requests]
    assert [len(spans_of([m])) for m in messages] == [n for _, n in requests]
    spans = spans_of(messages)
    assert len(spans) == 2200
    assert [res["process.pid"].int_value for res, _ in spans] == [1] * 1500 + [2] * 700
    # Parents resolve across requests, times stay exact.
    by_id = {s.span_id: s for _, s in spans}
    roots = [s for _, s in spans if not s.parent_span_id]
    assert [s.name for s in roots] == ["root", "root"]
    assert all(
        by_id[s.parent_span_id].name == "root" for _, s in spans if s.parent_span_id
    )
    assert spans[1][1].start_time_unix_nano == ns(0.25)
    assert spans[1][1].end_time_unix_nano == ns(0.5)


def test_a_span_larger_than_the_byte_limit_goes_alone():
    tree = tree_with({"big": "x" * 5000})
    requests = otlp_requests(tree, now_us=NOW, max_bytes=1024)
    assert [n for _, n in requests] == [1, 1]
    assert (
        spans_of([decode(requests[0][0])])[0][1].attributes[0].value.string_value
        == "x" * 5000
    )


@pytest.mark.parametrize(
    ("kw", "error"),
    [
        ({"max_spans": 0}, ValueError),
        ({"max_bytes": 10}, ValueError),
        ({"max_spans": -1}, TypeError),
    ],
)
def test_bad_limits_are_refused(kw, error):
    with pytest.raises(error):
        otlp_requests(build(NESTED), **kw)


def test_bad_sources_are_refused():
    from orvel import _native

    with pytest.raises(TypeError, match="Tree or _orvel.Node"):
        _native._otlp_requests([(object(), 0.0, 0, "", None, b"", b"")], b"", 1, 2048)
    with pytest.raises(TypeError, match="each track"):
        _native._otlp_requests([(1, 2)], b"", 1, 2048)
    with pytest.raises(TypeError, match="resource must be bytes"):
        _native._otlp_requests(
            [(build(NESTED), 0.0, 0, "", None, "x", b"")], b"", 1, 2048
        )
    with pytest.raises(ValueError, match="finite"):
        _native._otlp_requests(
            [(build(NESTED), float("nan"), 0, "", None, b"", b"")], b"", 1, 2048
        )


# -- a receiver in the test ----------------------------------------------------------


class Receiver:
    """An OTLP/HTTP endpoint on 127.0.0.1: answers requests with the scripted
    replies (status, headers, body, delay in s) in turn, then 200; keeps what
    it was sent, decoded."""

    def __init__(self) -> None:
        self.replies: list[tuple[int, dict, bytes, float]] = []
        self.requests: list[dict] = []
        self.lock = threading.Lock()
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self) -> None:
                body = self.rfile.read(int(self.headers["Content-Length"]))
                with receiver.lock:
                    reply = (
                        receiver.replies.pop(0)
                        if receiver.replies
                        else (200, {}, b"", 0)
                    )
                    status, headers, answer, delay = reply
                    if status == 200:
                        raw = (
                            gzip.decompress(body)
                            if self.headers.get("Content-Encoding") == "gzip"
                            else body
                        )
                        receiver.requests.append(
                            {
                                "path": self.path,
                                "headers": dict(self.headers),
                                "message": decode(raw),
                            }
                        )
                    else:
                        receiver.requests.append({"path": self.path, "status": status})
                if delay:
                    time.sleep(delay)
                try:
                    self.send_response(status)
                    for k, v in headers.items():
                        self.send_header(k, v)
                    self.send_header("Content-Type", "application/x-protobuf")
                    self.send_header("Content-Length", str(len(answer)))
                    self.end_headers()
                    self.wfile.write(answer)
                except OSError:
                    pass

            def log_message(self, *args) -> None:
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}/v1/traces"
        self.thread = threading.Thread(
            target=self.server.serve_forever, args=(0.02,), daemon=True
        )
        self.thread.start()

    def messages(self):
        with self.lock:
            return [r["message"] for r in self.requests if "message" in r]

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def receiver():
    r = Receiver()
    yield r
    r.close()


def closed_port() -> int:
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


LAYOUT = [
    (
        "main",
        0.0,
        40.0,
        [
            ("load", 1.0, 9.75, [("read", 2.0, 3.5, [], {"n": 3, "ok": True})]),
            ("run", 10.0, 39.0, []),
        ],
        {"path": "/x", "ratio": 0.5},
    ),
    ("after", 41.0, 42.0, []),
]


def assert_arrived(spans, layout=LAYOUT):
    """Names, parent links, times to the ns and attributes equal the layout's."""
    want = expected(layout)
    assert len(spans) == len(want)
    by_id = {s.span_id: s for _, s in spans}
    depth = {}
    for (_, s), (d, name, start, end) in zip(spans, want, strict=True):
        depth[s.span_id] = 0 if not s.parent_span_id else depth[s.parent_span_id] + 1
        assert (
            depth[s.span_id],
            s.name,
            s.start_time_unix_nano,
            s.end_time_unix_nano,
        ) == (d, name, start, end)
        if s.parent_span_id:
            assert by_id[s.parent_span_id].trace_id == s.trace_id
    attrs = {a.key: MessageToDict(a.value) for a in spans[2][1].attributes}
    assert attrs == {
        "n": {"intValue": "3"},
        "ok": {"boolValue": True},
        "thread.id": {"intValue": "101"},
        "thread.name": {"stringValue": "MainThread"},
    }


@pytest.mark.parametrize("compression", ["gzip", "none"])
def test_otlp_http_sends_the_recording(receiver, compression):
    tree = build(LAYOUT)
    check_tree(tree)
    result = otlp_http(
        tree, receiver.url, compression=compression, headers={"x-k": "v"}, now_us=NOW
    )
    assert result == (5, 0, 0)
    (req,) = receiver.requests
    assert req["path"] == "/v1/traces"
    assert req["headers"]["Content-Type"] == "application/x-protobuf"
    assert req["headers"].get("Content-Encoding") == (
        "gzip" if compression == "gzip" else None
    )
    assert req["headers"]["x-k"] == "v"
    assert_arrived(spans_of(receiver.messages()))


def test_a_recorder_is_sent_with_its_times(receiver):
    rec = orvel.Recorder()
    with rec.span("outer", k="v"), rec.span("inner"):
        pass
    assert otlp_http(rec, receiver.url) == (2, 0, 0)
    (outer, inner) = [s for _, s in spans_of(receiver.messages())]
    assert inner.parent_span_id == outer.span_id
    assert outer.start_time_unix_nano <= inner.start_time_unix_nano
    assert inner.end_time_unix_nano <= outer.end_time_unix_nano
    assert abs(outer.start_time_unix_nano - time.time_ns()) < 60e9


@pytest.mark.parametrize(
    ("env", "path", "headers", "resource"),
    [
        ({"OTEL_EXPORTER_OTLP_ENDPOINT": "{base}/"}, "/v1/traces", {}, {}),
        (
            {
                "OTEL_EXPORTER_OTLP_ENDPOINT": "{base}/x",
                "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT": "{base}/custom",
            },
            "/custom",
            {},
            {},
        ),
        (
            {
                "OTEL_EXPORTER_OTLP_ENDPOINT": "{base}",
                "OTEL_EXPORTER_OTLP_HEADERS": "a=1, b = two%20words ,bad",
                "OTEL_EXPORTER_OTLP_TRACES_HEADERS": "a=3",
            },
            "/v1/traces",
            {"a": "3", "b": "two words"},
            {},
        ),
        (
            {
                "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT": "{base}/t",
                "OTEL_SERVICE_NAME": "shop",
                "OTEL_RESOURCE_ATTRIBUTES": "deployment.environment=prod,service.name=ignored",
            },
            "/t",
            {},
            {"service.name": "shop", "deployment.environment": "prod"},
        ),
        (
            {
                "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT": "{base}/t",
                "OTEL_RESOURCE_ATTRIBUTES": "service.name=from-attrs",
                "OTEL_EXPORTER_OTLP_COMPRESSION": "none",
                "OTEL_EXPORTER_OTLP_TIMEOUT": "2500",
            },
            "/t",
            {},
            {"service.name": "from-attrs"},
        ),
    ],
)
def test_the_environment_sets_endpoint_headers_and_resource(
    receiver, monkeypatch, env, path, headers, resource
):
    base = f"http://127.0.0.1:{receiver.port}"
    for k, v in env.items():
        monkeypatch.setenv(k, v.format(base=base))
    assert otlp_http(build(LAYOUT)).sent == 5
    (req,) = receiver.requests
    assert req["path"] == path
    for k, v in headers.items():
        assert req["headers"][k] == v
    assert ("Content-Encoding" in req["headers"]) == ("COMPRESSION" not in str(env))
    got = {
        a.key: a.value.string_value
        for a in req["message"].resource_spans[0].resource.attributes
        if a.value.HasField("string_value")
    }
    assert got["telemetry.sdk.name"] == "orvel"
    assert got["service.name"] == resource.get("service.name", "orvel")
    for k, v in resource.items():
        assert got[k] == v


def test_sdk_disabled_sends_nothing(receiver, monkeypatch):
    monkeypatch.setenv("OTEL_SDK_DISABLED", "true")
    assert otlp_http(build(LAYOUT), receiver.url) == (0, 0, 0)
    sink = OtlpHttpSink(receiver.url)
    rec = orvel.Recorder(sink=sink)
    with rec.span("a"):
        pass
    rec.close()
    assert receiver.requests == [] and sink.dropped == 0


@pytest.mark.parametrize(
    ("kw", "env", "match"),
    [
        ({"compression": "zstd"}, {}, "compression"),
        ({"timeout": 0}, {}, "timeout"),
        ({}, {"OTEL_EXPORTER_OTLP_TIMEOUT": "soon"}, "ms"),
        ({"endpoint": "localhost:4318"}, {}, "http"),
        ({}, {"OTEL_EXPORTER_OTLP_TRACES_COMPRESSION": "br"}, "compression"),
    ],
)
def test_settings_that_cannot_be_used_are_refused(monkeypatch, kw, env, match):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    kw.setdefault("endpoint", "http://127.0.0.1:9/v1/traces")
    with pytest.raises(ValueError, match=match):
        otlp_http(build(LAYOUT), **kw)
    with pytest.raises(ValueError, match=match):
        OtlpHttpSink(**kw)


def response(rejected: int, message: str = "") -> bytes:
    r = ExportTraceServiceResponse()
    r.partial_success.rejected_spans = rejected
    r.partial_success.error_message = message
    return r.SerializeToString()


@pytest.mark.parametrize(
    ("replies", "result", "tries"),
    [
        # Retried: 429, 503 with Retry-After, 502, 504.
        (
            [(429, {"Retry-After": "0"}, b"", 0), (503, {"Retry-After": "0"}, b"", 0)],
            (5, 0, 0),
            3,
        ),
        ([(502, {}, b"", 0), (504, {}, b"", 0)], (5, 0, 0), 3),
        # Final: the spans are rejected and not sent again.
        ([(413, {}, b"", 0)], (0, 5, 0), 1),
        ([(400, {}, b"", 0)], (0, 5, 0), 1),
        # Partial success.
        ([(200, {}, response(2, "too old"), 0)], (3, 2, 0), 1),
    ],
)
def test_answers_are_retried_or_final_as_otlp_says(receiver, replies, result, tries):
    receiver.replies = list(replies)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            got = otlp_http(build(LAYOUT), receiver.url)
        except OtlpExportError as e:
            got = e.result
            assert "HTTP" in str(e)
    assert got == result
    assert len(receiver.requests) == tries
    assert bool(caught) == (result[0] not in (0, 5))
    if result == (3, 2, 0):
        assert "too old" in str(caught[0].message)


@pytest.mark.parametrize(
    ("body", "rejected"),
    [
        (b"", 0),
        (b"\xff\xff\xff", 0),
        (b"\x0a\x05\x08", 0),
        (response(3, "m"), 3),
        (b"\x0a\x02\x08\x7f" + b"\x12\x00", 127),
        (response(-1), 0),
    ],
)
def test_answers_are_read_defensively(body, rejected):
    assert rejected_spans(body)[0] == rejected


@pytest.mark.parametrize(
    ("header", "seconds"),
    [
        ("120", 120.0),
        (" 3 ", 3.0),
        ("\u00b9", None),
        ("\u0663", None),
        ("soon", None),
        ("", None),
    ],
)
def test_retry_after_takes_ascii_seconds_only(header, seconds):
    # "¹" and "٣" are digits to str.isdigit() but not to float().
    read = importlib.import_module("orvel.export.otlp_http")._retry_after
    assert read(header) == seconds


def test_more_rejected_than_sent_counts_what_was_sent(receiver):
    receiver.replies = [(200, {}, response(999), 0)]
    with pytest.raises(OtlpExportError):
        otlp_http(build(LAYOUT), receiver.url)


def test_retry_after_beyond_the_timeout_gives_up_at_once(receiver):
    receiver.replies = [(503, {"Retry-After": "120"}, b"", 0)]
    t = time.monotonic()
    with pytest.raises(OtlpExportError, match="retries ran out") as e:
        otlp_http(build(LAYOUT), receiver.url, timeout=5)
    assert time.monotonic() - t < 5
    assert e.value.result == (0, 0, 5)


@pytest.mark.parametrize("where", ["closed port", "slow receiver"])
def test_an_unreachable_or_slow_collector_is_bounded_by_the_timeout(receiver, where):
    if where == "closed port":
        url = f"http://127.0.0.1:{closed_port()}/v1/traces"
    else:
        url = receiver.url
        receiver.replies = [(200, {}, b"", 3.0)] * 5
    secret = "Bearer s3cr3t-token"
    trees = FakeRecorder([wide_tree(50, tid="a"), wide_tree(50, tid="b", pid=9)])
    t = time.monotonic()
    with pytest.raises(OtlpExportError) as e:
        otlp_http(
            trees, url, timeout=0.6, max_spans=10, headers={"Authorization": secret}
        )
    # About one timeout: the requests after the first that failed are not tried.
    assert time.monotonic() - t < 2.5
    assert e.value.result == (0, 0, 100)
    assert secret not in str(e.value) and "s3cr3t" not in repr(e.value.args)


# -- the sink --------------------------------------------------------------------


def record(rec, n: int, width: int = 3) -> None:
    for i in range(n):
        with rec.span("top", i=i):
            for _ in range(width):
                with rec.span("leaf"):
                    pass


def test_the_sink_sends_each_subtree_from_its_thread(receiver):
    sink = OtlpHttpSink(receiver.url, max_spans=50)
    rec = orvel.Recorder(sink=sink)
    record(rec, 100)
    rec.close()
    assert (sink.sent, sink.rejected, sink.dropped) == (400, 0, 0)
    spans = [s for _, s in spans_of(receiver.messages())]
    assert len(spans) == 400 and all(len(m.resource_spans) for m in receiver.messages())
    assert max(len(spans_of([m])) for m in receiver.messages()) <= 50
    by_id = {s.span_id: s for s in spans}
    tops = [s for s in spans if s.name == "top"]
    assert sorted(
        MessageToDict(s.attributes[0].value)["intValue"] for s in tops
    ) == sorted(str(i) for i in range(100))
    assert all(by_id[s.parent_span_id].name == "top" for s in spans if s.name == "leaf")
    assert all(s.start_time_unix_nano <= s.end_time_unix_nano for s in spans)


def test_the_sink_drops_and_counts_when_its_queue_is_full(receiver):
    receiver.replies = [(200, {}, b"", 1.0)]  # holds the thread on its first request
    sink = OtlpHttpSink(receiver.url, queue_size=2, timeout=5)
    rec = orvel.Recorder(sink=sink)
    t = time.monotonic()
    record(rec, 50, width=1)
    assert time.monotonic() - t < 1.0  # the program never waits for the collector
    with pytest.warns(RuntimeWarning, match="dropped"):
        rec.close()
    assert sink.dropped > 0
    assert sink.sent + sink.dropped == 100
    assert len(spans_of(receiver.messages())) == sink.sent


def test_the_sink_holds_a_burst_of_small_subtrees_while_a_request_is_out(receiver):
    receiver.replies = [(200, {}, b"", 0.5)]
    sink = OtlpHttpSink(receiver.url)
    rec = orvel.Recorder(sink=sink)
    record(rec, 1, width=0)
    time.sleep(0.2)  # the thread is away on its first request
    record(rec, 6000, width=0)
    rec.close()
    assert (sink.sent, sink.dropped) == (6001, 0)


def test_the_sink_with_no_collector_never_fails_the_program():
    secret = "s3cr3t"
    sink = OtlpHttpSink(
        f"http://127.0.0.1:{closed_port()}/v1/traces",
        timeout=0.5,
        headers={"api-key": secret},
    )
    rec = orvel.Recorder(sink=sink)
    record(rec, 20)
    t = time.monotonic()
    with pytest.warns(RuntimeWarning) as caught:
        rec.close()
    assert time.monotonic() - t < 4
    assert (sink.sent, sink.dropped) == (0, 80)
    assert secret not in str(caught[0].message)
    sink(build(LAYOUT).root.nodes[0], build(LAYOUT))  # after close: counted, no error
    assert sink.dropped == 80 + 4


# -- a real collector ------------------------------------------------------------------

rotel_agent = None
try:
    import rotel as _rotel

    _agent = Path(_rotel.__file__).parent / "rotel-agent"
    rotel_agent = str(_agent) if _agent.exists() else shutil.which("rotel")
except ImportError:
    pass

needs_rotel = pytest.mark.skipif(
    SANITIZER or rotel_agent is None,
    reason="rotel is an external program (not under the sanitizer build)",
)


class Rotel:
    """rotel with an OTLP/HTTP receiver on 127.0.0.1, exporting OTLP/HTTP to
    `target`."""

    def __init__(self, target: Receiver, log: Path) -> None:
        self.port = closed_port()
        self.url = f"http://127.0.0.1:{self.port}/v1/traces"
        self.target = target
        self.log = log
        self.proc: subprocess.Popen | None = None

    def start(self) -> None:
        with self.log.open("ab") as log:
            self.proc = subprocess.Popen(
                [
                    rotel_agent,
                    "start",
                    "--otlp-http-endpoint",
                    f"127.0.0.1:{self.port}",
                    "--otlp-grpc-endpoint",
                    f"127.0.0.1:{closed_port()}",
                    "--exporter",
                    "otlp",
                    "--otlp-exporter-protocol",
                    "http",
                    "--otlp-exporter-endpoint",
                    f"http://127.0.0.1:{self.target.port}",
                    "--otlp-exporter-compression",
                    "none",
                    "--batch-timeout",
                    "50ms",
                ],
                stdout=log,
                stderr=subprocess.STDOUT,
            )
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return
            except OSError:
                assert self.proc.poll() is None, self.log.read_text()
                time.sleep(0.05)
        raise AssertionError("rotel did not start: " + self.log.read_text())

    def stop(self) -> None:
        if self.proc is not None:
            self.proc.terminate()
            self.proc.wait(10)
            self.proc = None


@pytest.fixture
def rotel(receiver, tmp_path):
    r = Rotel(receiver, tmp_path / "rotel.log")
    r.start()
    yield r
    r.stop()
    text = r.log.read_text(errors="replace")
    assert "dropping data" not in text.lower()


def wait_for(receiver, n: int, seconds: float = 30) -> list:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        spans = spans_of(receiver.messages())
        if len(spans) >= n:
            return spans
        time.sleep(0.05)
    return spans_of(receiver.messages())


def big_recording(n_tops: int, width: int):
    """A tree of n_tops top-level spans of `width` leaves each."""
    tree = _orvel.Tree("big", {"thread_id": 5, "thread_name": "w", "pid": 4242})
    tree.mode = 2
    t = T0
    for i in range(n_tops):
        tree.discover("top", t, {"i": i})
        t += 0.25
        for j in range(width):
            tree.discover(f"leaf{j % 5}", t, {})
            t += 0.5
            tree.finish(f"leaf{j % 5}", t, {})
        t += 0.25
        tree.finish("top", t, {})
    return tree


def assert_whole(spans, tops: int, width: int) -> None:
    assert len(spans) == tops * (width + 1)
    by_id = {s.span_id: s for _, s in spans}
    assert len(by_id) == len(spans)
    top_ids = sorted(
        MessageToDict(s.attributes[0].value)["intValue"]
        for _, s in spans
        if s.name == "top"
    )
    assert top_ids == sorted(str(i) for i in range(tops))
    for _, s in spans:
        if s.name != "top":
            p = by_id[s.parent_span_id]
            assert p.name == "top" and p.start_time_unix_nano <= s.start_time_unix_nano
            assert s.end_time_unix_nano - s.start_time_unix_nano == 500


@needs_rotel
def test_a_recording_goes_whole_through_a_real_collector(rotel, receiver):
    tree = big_recording(10_000, 9)  # 100,000 spans
    result = otlp_http(tree, rotel.url, now_us=NOW)
    assert result == (100_000, 0, 0)
    assert_whole(wait_for(receiver, 100_000), 10_000, 9)
    assert not any(r.get("status") for r in receiver.requests)


@needs_rotel
def test_the_sink_goes_whole_through_a_real_collector(rotel, receiver):
    sink = OtlpHttpSink(rotel.url)
    rec = orvel.Recorder(sink=sink)
    record(rec, 5000, width=4)
    rec.close()
    assert (sink.sent, sink.dropped, sink.rejected) == (25_000, 0, 0)
    spans = wait_for(receiver, 25_000)
    assert len(spans) == 25_000
    assert len({s.span_id for _, s in spans}) == 25_000


@needs_rotel
def test_a_collector_restarted_mid_run_loses_nothing(rotel, receiver):
    tree = big_recording(2000, 9)
    rotel.stop()
    out: list = []
    sender = threading.Thread(
        target=lambda: out.append(
            otlp_http(tree, rotel.url, timeout=20, max_spans=2000)
        )
    )
    sender.start()
    time.sleep(1.0)  # the first request is retrying against the closed port
    rotel.start()
    sender.join(60)
    assert out == [(20_000, 0, 0)]
    assert_whole(wait_for(receiver, 20_000), 2000, 9)


@needs_rotel
@pytest.mark.slow
def test_a_million_spans_go_whole_through_a_real_collector(rotel, receiver):
    tree = big_recording(100_000, 9)
    assert otlp_http(tree, rotel.url, now_us=NOW) == (1_000_000, 0, 0)
    assert_whole(wait_for(receiver, 1_000_000, 120), 100_000, 9)
