"""The ASGI and WSGI middleware, behind real servers on 127.0.0.1: uvicorn
for ASGI, the standard library's wsgiref for WSGI."""

import asyncio
import contextlib
import itertools
import socket
import threading
import time
import urllib.error
import urllib.request
from wsgiref.simple_server import WSGIRequestHandler, WSGIServer, make_server

import pytest
from _invariants import check_tree

import orvel
import orvel.asgi
import orvel.wsgi
from orvel import context as tc

uvicorn = pytest.importorskip("uvicorn")

TRACE = "4bf92f3577b34da6a3ce929d0e0e4736"
PARENT = "00f067aa0ba902b7"
VALID = f"00-{TRACE}-{PARENT}-01"


@contextlib.contextmanager
def asgi_server(app):
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    config = uvicorn.Config(app, log_level="critical", lifespan="off", ws="none")
    server = uvicorn.Server(config)
    thread = threading.Thread(target=server.run, kwargs={"sockets": [sock]})
    thread.start()
    try:
        deadline = time.monotonic() + 30
        while not server.started:
            assert thread.is_alive() and time.monotonic() < deadline
            time.sleep(0.005)
        yield f"http://127.0.0.1:{sock.getsockname()[1]}"
    finally:
        server.should_exit = True
        thread.join()
        sock.close()


class _Quiet(WSGIRequestHandler):
    def log_message(self, *args):
        pass


@contextlib.contextmanager
def wsgi_server(app):
    server = make_server("127.0.0.1", 0, app, WSGIServer, _Quiet)
    thread = threading.Thread(
        target=server.serve_forever, kwargs={"poll_interval": 0.01}
    )
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_port}"
    finally:
        server.shutdown()
        thread.join()
        server.server_close()


def get(url, headers=None):
    req = urllib.request.Request(url, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=30) as resp:
            return resp.status, resp.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def spans(rec, check=True):
    """name => (node, trace id, span id, parent span id), over the recording."""
    out = {}
    for tree in rec.trees():
        if check:
            check_tree(tree, exact_depth=False)
        for node, *ids in tc.trace_ids(tree):
            out.setdefault(node.name, []).append((node, *ids))
    return out


def request_spans(rec):
    """The request spans, once each has closed: a client may hold the whole
    response before the server's task has come back from sending it and
    closed the span (open nodes end before they start)."""
    deadline = time.monotonic() + 10
    while True:
        rows = [
            row
            for rows in spans(rec, check=False).values()
            for row in rows
            if "http.request.method" in row[0].extra
        ]
        if all(r[0].end >= r[0].start for r in rows) or time.monotonic() > deadline:
            spans(rec)  # the invariants, once the requests have closed
            return rows
        time.sleep(0.01)


# -- the apps ---------------------------------------------------------------------


def asgi_app(rec):
    async def app(scope, receive, send):
        path = scope["path"]
        if path == "/boom":
            raise RuntimeError("boom")
        status = 503 if path == "/fail" else 200
        if path == "/items/7":
            scope["route"] = "/items/{id}"
        await send({"type": "http.response.start", "status": status, "headers": []})
        if path == "/stream":
            for i in range(3):
                with rec.span(f"chunk {i}"):
                    await asyncio.sleep(0.002)
                await send(
                    {"type": "http.response.body", "body": b"x", "more_body": True}
                )
            with rec.span("last chunk"):
                await asyncio.sleep(0.002)
        await send({"type": "http.response.body", "body": b"end"})

    return app


def wsgi_app(rec):
    def app(environ, start_response):
        path = environ["PATH_INFO"]
        if path == "/boom":
            raise RuntimeError("boom")
        if path == "/items/7":
            environ["orvel.span"].set(**{"http.route": "/items/{id}"})
        start_response("503 Unavailable" if path == "/fail" else "200 OK", [])
        if path != "/stream":
            return [b"end"]

        def body():
            for i in range(3):
                with rec.span(f"chunk {i}"):
                    time.sleep(0.002)
                yield b"x"
            with rec.span("last chunk"):
                time.sleep(0.002)
            yield b"end"

        return body()

    return app


SERVERS = {
    "asgi": (asgi_server, asgi_app, orvel.asgi.Middleware),
    "wsgi": (wsgi_server, wsgi_app, orvel.wsgi.Middleware),
}


@pytest.fixture(params=sorted(SERVERS))
def served(request):
    """(recorder, base url) of an app behind the middleware on a real server."""
    serve, make_app, middleware = SERVERS[request.param]
    rec = orvel.Recorder(mode=2)
    with serve(middleware(make_app(rec), recorder=rec)) as url:
        yield rec, url


class TestRequests:
    def test_attributes_and_remote_parent(self, served):
        rec, url = served
        assert get(url + "/items/7", {"traceparent": VALID, "baggage": "k=v"}) == (
            200,
            b"end",
        )
        assert get(url + "/plain") == (200, b"end")
        first, second = sorted(request_spans(rec), key=lambda r: r[0].start)
        node, trace, _, parent = first
        assert node.name == "GET /items/{id}"
        attrs = {k: v for k, v in node.extra.items() if k.startswith(("http.", "url."))}
        assert attrs == {
            "http.request.method": "GET",
            "url.path": "/items/7",
            "url.scheme": "http",
            "http.route": "/items/{id}",
            "http.response.status_code": 200,
        }
        assert (trace, parent, node.extra["baggage"]) == (TRACE, PARENT, "k=v")
        assert "error" not in node.extra
        node, trace, _, parent = second
        assert node.name == "GET" and "http.route" not in node.extra
        assert trace != TRACE and parent != PARENT

    def test_streamed_response_is_covered_to_its_last_byte(self, served):
        rec, url = served
        assert get(url + "/stream") == (200, b"xxxend")
        ((node, *_),) = request_spans(rec)
        assert [c.name for c in node.nodes] == [
            "chunk 0",
            "chunk 1",
            "chunk 2",
            "last chunk",
        ]
        assert node.end >= node.nodes[-1].end

    def test_server_errors(self, served):
        rec, url = served
        assert get(url + "/fail")[0] == 503
        assert get(url + "/boom")[0] == 500
        by_path = {r[0].extra["url.path"]: r[0].extra for r in request_spans(rec)}
        assert by_path["/fail"]["error"] == "503"
        assert by_path["/fail"]["http.response.status_code"] == 503
        assert by_path["/boom"]["error"] == "RuntimeError"
        assert by_path["/boom"]["error.message"] == "boom"


# -- the program's own exception ------------------------------------------------


class Boom(Exception):
    pass


def test_asgi_exception_goes_on_unchanged_and_other_scopes_pass():
    rec = orvel.Recorder(mode=2)
    err = Boom("x")
    seen = []

    async def app(scope, receive, send):
        seen.append(scope["type"])
        if scope["type"] == "http":
            raise err

    async def nothing():
        return {}

    async def drop(message):
        pass

    mw = orvel.asgi.Middleware(app, recorder=rec)
    with pytest.raises(Boom) as info:
        asyncio.run(mw({"type": "http", "method": "GET", "path": "/"}, nothing, drop))
    assert info.value is err
    asyncio.run(mw({"type": "lifespan"}, nothing, drop))
    assert seen == ["http", "lifespan"]
    ((node, *_),) = request_spans(rec)
    assert node.extra["error"] == "Boom"


def test_wsgi_exception_while_streaming_and_in_close():
    rec = orvel.Recorder(mode=2)
    err = Boom("in the body")

    class Body:
        closed = False

        def __iter__(self):
            yield b"a"
            raise err

        def close(self):
            self.closed = True
            raise KeyError("close")

    body = Body()

    def app(environ, start_response):
        start_response("200 OK", [])
        return body

    mw = orvel.wsgi.Middleware(app, recorder=rec)
    out = mw({"REQUEST_METHOD": "POST", "PATH_INFO": "/up"}, lambda *a: None)
    it = iter(out)
    assert next(it) == b"a"
    with pytest.raises(Boom) as info:
        next(it)
    assert info.value is err
    with pytest.raises(KeyError):
        out.close()
    assert body.closed
    ((node, *_),) = request_spans(rec)
    assert node.extra["error"] == "KeyError"  # the last failure, the close's
    assert node.extra["http.response.status_code"] == 200
    assert not rec.tree.stk[1:]  # nothing left open


def test_bad_arguments():
    for mw in (orvel.asgi.Middleware, orvel.wsgi.Middleware):
        with pytest.raises(TypeError, match="app must be callable"):
            mw(None)
        with pytest.raises(TypeError, match="must be an orvel.Recorder"):
            mw(lambda *a: None, recorder="rec")


# -- three services -----------------------------------------------------------------


def test_three_services_chain_one_trace():
    """A (ASGI) calls B (WSGI), which calls C (ASGI), each handing on its
    traceparent; each service records on its own recorder."""
    recs = {name: orvel.Recorder(name, mode=2) for name in "abc"}

    async def c_app(scope, receive, send):
        with recs["c"].span("c.work"):
            pass
        await send({"type": "http.response.start", "status": 200, "headers": []})
        await send({"type": "http.response.body", "body": b"c"})

    with asgi_server(orvel.asgi.Middleware(c_app, recorder=recs["c"])) as c_url:

        def b_app(environ, start_response):
            with recs["b"].span("b.call-c"):
                status, body = get(c_url + "/c", orvel.inject(recorder=recs["b"]))
            start_response("200 OK", [])
            return [b"b" + body]

        with wsgi_server(orvel.wsgi.Middleware(b_app, recorder=recs["b"])) as b_url:

            async def a_app(scope, receive, send):
                with recs["a"].span("a.call-b"):
                    headers = orvel.inject(recorder=recs["a"])
                    status, body = await asyncio.to_thread(get, b_url + "/b", headers)
                await send(
                    {"type": "http.response.start", "status": 200, "headers": []}
                )
                await send({"type": "http.response.body", "body": b"a" + body})

            with asgi_server(orvel.asgi.Middleware(a_app, recorder=recs["a"])) as a_url:
                assert get(a_url + "/a", {"traceparent": VALID}) == (200, b"abc")

    rows = {name: spans(rec) for name, rec in recs.items()}

    def one(service, name):
        (row,) = rows[service][name]
        return row

    a_req, a_call = one("a", "GET"), one("a", "a.call-b")
    b_req, b_call = one("b", "GET"), one("b", "b.call-c")
    c_req, c_work = one("c", "GET"), one("c", "c.work")
    chain = [a_req, a_call, b_req, b_call, c_req, c_work]
    assert {row[1] for row in chain} == {TRACE}
    # Each span's parent is the one before it, across the three recordings.
    assert a_req[3] == PARENT
    for parent, child in itertools.pairwise(chain):
        assert child[3] == parent[2], (child[0].name, parent[0].name)
