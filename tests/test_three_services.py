"""Three services on 127.0.0.1, each its own process behind orvel's
middleware, calling each other with traceparent: front (ASGI, uvicorn) ->
middle (WSGI, wsgiref) -> back (ASGI, uvicorn). Each sends its spans through
a real collector (rotel) to a receiver in the test; they arrive as one trace,
checked again in chDB over the otel_traces columns."""

from __future__ import annotations

import csv
import itertools
import json
import os
import socket
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import pytest
from test_otlp_http import OTEL_VARS, Receiver, Rotel, needs_rotel, spans_of

# rotel and chDB are outside programs; chDB's RTLD_DEEPBIND load aborts under
# the sanitizer runtime, so the module is not even imported there.
if os.environ.get("ORVEL_UNDER_SANITIZER"):
    pytest.skip("external servers and chDB", allow_module_level=True)
pytest.importorskip("uvicorn")
chdb = pytest.importorskip("chdb")

pytestmark = needs_rotel

SERVICE = Path(__file__).with_name("_service.py")
# name, kind, in calling order
CHAIN = [("front", "asgi"), ("middle", "wsgi"), ("back", "asgi")]
COLUMNS = (
    "TraceId String, SpanId String, ParentSpanId String, SpanName String, "
    "ServiceName String, Duration UInt64"
)


@pytest.fixture
def collector(tmp_path):
    receiver = Receiver()
    rotel = Rotel(receiver, tmp_path / "rotel.log")
    try:
        rotel.start()
        yield rotel
    finally:
        rotel.stop()
        receiver.close()
    assert "dropping data" not in rotel.log.read_text(errors="replace").lower()


@pytest.fixture
def services(collector, tmp_path):
    """The three services' URLs, front first. Each listens on a socket the
    test binds (port from the OS) and hands over, so all start at once."""
    socks = [socket.create_server(("127.0.0.1", 0)) for _ in CHAIN]
    urls = [f"http://127.0.0.1:{s.getsockname()[1]}/" for s in socks]
    env = {k: v for k, v in os.environ.items() if k not in OTEL_VARS}
    env["OTEL_EXPORTER_OTLP_TRACES_ENDPOINT"] = collector.url
    procs, logs = [], []
    try:
        for i, ((name, kind), sock) in enumerate(zip(CHAIN, socks, strict=True)):
            args = [sys.executable, str(SERVICE), kind, name, str(sock.fileno())]
            logs.append((tmp_path / f"{name}.err").open("wb"))
            procs.append(
                subprocess.Popen(
                    args + urls[i + 1 : i + 2],
                    env=dict(env, OTEL_SERVICE_NAME=name),
                    pass_fds=[sock.fileno()],
                    stdout=subprocess.PIPE,
                    stderr=logs[-1],
                    text=True,
                )
            )
        for (name, _), proc in zip(CHAIN, procs, strict=True):
            line = proc.stdout.readline()
            assert line == "ready\n", (tmp_path / f"{name}.err").read_text()
        yield urls
    finally:
        for proc in procs:
            proc.terminate()
        for proc in procs:
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            proc.stdout.close()
        for f in [*socks, *logs]:
            f.close()


def arrived(receiver: Receiver, n: int, seconds: float = 10) -> list[dict]:
    """The first n spans the collector passed on, as otel_traces rows."""
    deadline = time.monotonic() + seconds
    while len(spans := spans_of(receiver.messages())) < n:
        assert time.monotonic() < deadline, f"{len(spans)} of {n} spans arrived"
        time.sleep(0.02)
    return [
        {
            "TraceId": s.trace_id.hex(),
            "SpanId": s.span_id.hex(),
            "ParentSpanId": s.parent_span_id.hex(),
            "SpanName": s.name,
            "ServiceName": res["service.name"].string_value,
            "Duration": s.end_time_unix_nano - s.start_time_unix_nano,
        }
        for res, s in spans
    ]


def sql(query: str, path: Path) -> list[list]:
    table = f"file('{path}', 'CSVWithNames', '{COLUMNS}')"
    result = chdb.query(query.format(t=table), "JSONCompact")
    return json.loads(result.bytes())["data"]


def test_the_three_services_arrive_as_one_trace(services, collector, tmp_path):
    with urllib.request.urlopen(services[0], timeout=10) as response:
        assert response.read() == b"frontmiddleback"
    rows = arrived(collector.target, 6)
    assert len(rows) == 6

    by_name = {r["SpanName"]: r for r in rows}
    chain = [
        ("front", "GET /front"),
        ("front", "front.call"),
        ("middle", "GET /middle"),
        ("middle", "middle.call"),
        ("back", "GET /back"),
        ("back", "back.work"),
    ]
    assert sorted(by_name) == sorted(name for _, name in chain)
    assert [by_name[name]["ServiceName"] for _, name in chain] == [s for s, _ in chain]
    # Front's request is the root; every other span's parent is the one
    # before it in the chain, across the processes.
    assert by_name["GET /front"]["ParentSpanId"] == ""
    for (_, parent), (_, child) in itertools.pairwise(chain):
        assert by_name[child]["ParentSpanId"] == by_name[parent]["SpanId"], child
    assert len({r["TraceId"] for r in rows}) == 1, [
        (r["SpanName"], r["TraceId"]) for r in rows
    ]
    assert len({r["SpanId"] for r in rows}) == 6

    # The same, as a ClickHouse otel_traces table holds it.
    path = tmp_path / "otel_traces.csv"
    with path.open("w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=list(rows[0]))
        writer.writeheader()
        writer.writerows(rows)
    assert sql("SELECT uniqExact(TraceId), count() FROM {t}", path) == [[1, 6]]
    calls = sql(
        "SELECT p.ServiceName, p.SpanName, c.ServiceName, c.SpanName"
        " FROM {t} AS c JOIN {t} AS p"
        " ON c.ParentSpanId = p.SpanId AND c.TraceId = p.TraceId"
        " WHERE c.ServiceName != p.ServiceName"
        " ORDER BY p.ServiceName = 'middle'",
        path,
    )
    assert calls == [
        ["front", "front.call", "middle", "GET /middle"],
        ["middle", "middle.call", "back", "GET /back"],
    ]
    roots = sql(
        "SELECT ServiceName, SpanName, Duration > 0 FROM {t} WHERE ParentSpanId = ''",
        path,
    )
    assert roots == [["front", "GET /front", 1]]
