"""One service of test_three_services, run as its own process:

    python _service.py asgi|wsgi NAME FD [NEXT_URL]

serves an app behind orvel's middleware on the listening socket FD (uvicorn
for ASGI, wsgiref for WSGI). A request to it calls NEXT_URL with the
traceparent of a span of its own, or, with no NEXT_URL, does a little work;
the answer is the service's name followed by what the next one answered.
Each finished request goes to the collector through an OtlpHttpSink, which
reads its endpoint and service name from the OpenTelemetry environment.
Prints "ready" once it serves."""

from __future__ import annotations

import asyncio
import socket
import sys
import threading
import time
import urllib.request
from wsgiref.simple_server import WSGIRequestHandler, WSGIServer

import orvel
import orvel.asgi
import orvel.wsgi
from orvel.export import OtlpHttpSink


def fetch(url: str, headers: dict[str, str]) -> bytes:
    request = urllib.request.Request(url, headers=headers)
    with urllib.request.urlopen(request, timeout=10) as response:
        return response.read()


class Service:
    def __init__(self, name: str, next_url: str | None) -> None:
        self.name = name
        self.next_url = next_url
        self.rec = orvel.Recorder(name, mode=2, sink=OtlpHttpSink())

    def call_next(self) -> bytes:
        """Inside the request's span: the next service's answer."""
        if self.next_url is None:
            with self.rec.span(f"{self.name}.work"):
                return b""
        with self.rec.span(f"{self.name}.call"):
            headers = orvel.inject(recorder=self.rec)
            return fetch(self.next_url, headers)

    def asgi(self) -> orvel.asgi.Middleware:
        async def app(scope, receive, send):
            scope["route"] = "/" + self.name
            if self.next_url is None:
                body = self.call_next()
            else:
                # The call's span is opened on the event loop's thread, where
                # the request's span is the innermost one open.
                with self.rec.span(f"{self.name}.call"):
                    headers = orvel.inject(recorder=self.rec)
                    body = await asyncio.to_thread(fetch, self.next_url, headers)
            await send({"type": "http.response.start", "status": 200, "headers": []})
            await send(
                {"type": "http.response.body", "body": self.name.encode() + body}
            )

        return orvel.asgi.Middleware(app, recorder=self.rec)

    def wsgi(self) -> orvel.wsgi.Middleware:
        def app(environ, start_response):
            environ["orvel.span"].set(**{"http.route": "/" + self.name})
            body = self.call_next()
            start_response("200 OK", [("Content-Type", "text/plain")])
            return [self.name.encode() + body]

        return orvel.wsgi.Middleware(app, recorder=self.rec)


class _Quiet(WSGIRequestHandler):
    def log_message(self, *args) -> None:
        pass


def serve_wsgi(app, sock: socket.socket) -> None:
    server = WSGIServer(sock.getsockname(), _Quiet, bind_and_activate=False)
    server.socket.close()
    server.socket = sock
    server.server_address = sock.getsockname()
    server.server_name, server.server_port = server.server_address[:2]
    server.setup_environ()
    server.set_app(app)
    print("ready", flush=True)
    server.serve_forever(poll_interval=0.05)


def serve_asgi(app, sock: socket.socket) -> None:
    import uvicorn

    config = uvicorn.Config(app, log_level="critical", lifespan="off", ws="none")
    server = uvicorn.Server(config)

    def announce() -> None:
        while not server.started:
            time.sleep(0.005)
        print("ready", flush=True)

    threading.Thread(target=announce, daemon=True).start()
    server.run(sockets=[sock])


def main(argv: list[str]) -> None:
    kind, name, fd, *rest = argv
    service = Service(name, rest[0] if rest else None)
    sock = socket.socket(fileno=int(fd))
    if kind == "asgi":
        serve_asgi(service.asgi(), sock)
    else:
        serve_wsgi(service.wsgi(), sock)


if __name__ == "__main__":
    main(sys.argv[1:])
