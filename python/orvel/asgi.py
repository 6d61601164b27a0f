"""ASGI middleware: one top-level span per HTTP request.

``app = orvel.asgi.Middleware(app, recorder=None)`` records each request as a
span named ``"GET /items/{id}"`` (the method and ``http.route`` when the app
names it, else the method alone), with the attributes OpenTelemetry's HTTP
conventions name: ``http.request.method``, ``url.path``, ``url.scheme``,
``http.route`` when known (the app's router sets ``scope["route"]``, or the
app calls ``scope["orvel.span"].set(**{"http.route": ...})``) and
``http.response.status_code``. A 5xx response sets ``"error"`` to its status
code; an exception sets it to the exception's type and goes on unchanged.

The request's ``traceparent`` (and ``tracestate``, ``baggage``) is the span's
remote parent. The span ends with the last byte of the response (the
``http.response.body`` message without ``more_body``), or when the app
returns or fails before that. Other scopes (``lifespan``, ``websocket``) pass
through untouched.
"""

from __future__ import annotations

from collections.abc import Awaitable, Callable, MutableMapping
from typing import Any

from orvel import _native
from orvel import context as trace_context
from orvel.recorder import Recorder
from orvel.recorder import recorder as default_recorder

__all__ = ["Middleware"]

Scope = MutableMapping[str, Any]
Message = MutableMapping[str, Any]
Receive = Callable[[], Awaitable[Message]]
Send = Callable[[Message], Awaitable[None]]
App = Callable[[Scope, Receive, Send], Awaitable[None]]


def _route(scope: Scope) -> str | None:
    # Routers that know the matched route leave it in the scope: a str, or an
    # object whose `path` is the template (Starlette's routes).
    route = scope.get("route")
    if isinstance(route, str):
        return route
    path = getattr(route, "path", None)
    return path if isinstance(path, str) else None


def _name_after_route(span: Any, method: str) -> None:
    # Named "{method} {route}" once the route is known: at the request's start
    # it is not.
    node = span.node
    route = node.extra.get("http.route") if node is not None else None
    if isinstance(route, str) and route:
        node.name = _native.node_name(f"{method or 'HTTP'} {route}")


class Middleware:
    """Wraps an ASGI app; see the module's documentation."""

    def __init__(self, app: App, recorder: Recorder | None = None) -> None:
        if not callable(app):
            raise TypeError(f"app must be callable, not {type(app).__name__}")
        if recorder is not None and not isinstance(recorder, Recorder):
            raise TypeError(
                f"recorder must be an orvel.Recorder, not {type(recorder).__name__}"
            )
        self.app = app
        self.recorder = recorder

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope.get("type") != "http":
            await self.app(scope, receive, send)
            return
        rec = self.recorder if self.recorder is not None else default_recorder()
        method = str(scope.get("method", ""))
        remote = trace_context._from_fields(scope.get("headers") or ())
        span = rec.span(
            method or "HTTP",
            context=remote,
            **{
                "http.request.method": method,
                "url.path": str(scope.get("path", "")),
                "url.scheme": str(scope.get("scheme", "http")),
            },
        )
        span.__enter__()
        done = False

        def finish(exc: BaseException | None) -> None:
            nonlocal done
            if done:
                return
            done = True
            route = _route(scope)
            if route is not None:
                span.set(**{"http.route": route})
            _name_after_route(span, method)
            if exc is None:
                span.__exit__(None, None, None)
            else:
                span.__exit__(type(exc), exc, exc.__traceback__)

        async def send_through(message: Message) -> None:
            kind = message.get("type")
            if kind == "http.response.start":
                status = message.get("status")
                if isinstance(status, int):
                    span.set(**{"http.response.status_code": status})
                    if status >= 500:
                        span.set(error=str(status))
            await send(message)
            if kind == "http.response.body" and not message.get("more_body", False):
                finish(None)

        scope["orvel.span"] = span
        try:
            await self.app(scope, receive, send_through)
        except BaseException as exc:
            if done:
                # The response was whole; what failed after it still counts.
                span.set(error=type(exc).__name__)
            finish(exc)
            raise
        finish(None)
