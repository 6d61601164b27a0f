"""to_otel through the OpenTelemetry SDK's OTLP/HTTP exporter, received on
127.0.0.1 and decoded as the protocol's own ExportTraceServiceRequest."""

from __future__ import annotations

import gzip
import http.server
import threading

import pytest
from _export_trees import NESTED, T0, FakeRecorder, build, expected, ns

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
