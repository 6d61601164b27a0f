"""WSGI middleware: one top-level span per HTTP request.

``app = orvel.wsgi.Middleware(app, recorder=None)`` records each request as a
span with the attributes of :mod:`orvel.asgi`'s (``http.request.method``,
``url.path``, ``url.scheme``, ``http.route`` when the app sets it through
``environ["orvel.span"].set(**{"http.route": ...})``,
``http.response.status_code``; ``"error"`` on a 5xx or an exception, which
goes on unchanged). The request's ``traceparent`` is the span's remote parent.

The span covers the response to its end: from the call of the app until the
server calls the response iterable's ``close()`` (PEP 3333 has every server
call it), so that a streamed body's spans nest under the request's.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable, Iterator
from typing import Any

from orvel import _native
from orvel import context as trace_context
from orvel.recorder import Recorder
from orvel.recorder import recorder as default_recorder

__all__ = ["Middleware"]

Environ = dict[str, Any]
StartResponse = Callable[..., Any]
App = Callable[[Environ, StartResponse], Iterable[bytes]]


def _fields(environ: Environ) -> Iterator[tuple[str, str]]:
    # The request's trace headers as header fields; the server has joined
    # repeated fields already.
    for name in ("traceparent", "tracestate", "baggage"):
        value = environ.get("HTTP_" + name.upper())
        if isinstance(value, str):
            yield name, value


class _Response:
    """The app's response iterable, ending the request's span when closed."""

    def __init__(self, body: Iterable[bytes], span: Any) -> None:
        self._body = body
        self._span = span
        self._it: Iterator[bytes] | None = None
        self._closed = False

    def __iter__(self) -> Iterator[bytes]:
        return self

    def __next__(self) -> bytes:
        if self._it is None:
            self._it = iter(self._body)
        try:
            return next(self._it)
        except StopIteration:
            raise
        except BaseException as exc:
            self._span.set(error=type(exc).__name__)
            message = str(exc)
            if message:
                self._span.set(**{"error.message": message})
            raise

    def close(self) -> None:
        if self._closed:
            return
        self._closed = True
        close = getattr(self._body, "close", None)
        try:
            if close is not None:
                close()
        except BaseException as exc:
            self._span.__exit__(type(exc), exc, exc.__traceback__)
            raise
        self._span.__exit__(None, None, None)


class Middleware:
    """Wraps a WSGI app; see the module's documentation."""

    def __init__(self, app: App, recorder: Recorder | None = None) -> None:
        if not callable(app):
            raise TypeError(f"app must be callable, not {type(app).__name__}")
        if recorder is not None and not isinstance(recorder, Recorder):
            raise TypeError(
                f"recorder must be an orvel.Recorder, not {type(recorder).__name__}"
            )
        self.app = app
        self.recorder = recorder

    def __call__(
        self, environ: Environ, start_response: StartResponse
    ) -> Iterable[bytes]:
        rec = self.recorder if self.recorder is not None else default_recorder()
        method = str(environ.get("REQUEST_METHOD", ""))
        path = environ.get("PATH_INFO", "")
        span = rec.span(
            method or "HTTP",
            context=trace_context._from_fields(_fields(environ)),
            **{
                "http.request.method": method,
                "url.path": (
                    str(environ.get("SCRIPT_NAME", "")) + path
                    if isinstance(path, str)
                    else ""
                ),
                "url.scheme": str(environ.get("wsgi.url_scheme", "http")),
            },
        )

        def start(status: str, headers: Any, exc_info: Any = None) -> Any:
            code = status.split(" ", 1)[0] if isinstance(status, str) else ""
            if code.isdigit():
                span.set(**{"http.response.status_code": int(code)})
                if int(code) >= 500:
                    span.set(error=code)
            if exc_info is None:
                return start_response(status, headers)
            return start_response(status, headers, exc_info)

        span.__enter__()
        environ["orvel.span"] = span
        try:
            body = self.app(environ, start)
        except BaseException as exc:
            _name_after_route(span, method)
            span.__exit__(type(exc), exc, exc.__traceback__)
            raise
        _name_after_route(span, method)
        return _Response(body, span)


def _name_after_route(span: Any, method: str) -> None:
    node = span.node
    route = node.extra.get("http.route") if node is not None else None
    if isinstance(route, str) and route:
        node.name = _native.node_name(f"{method or 'HTTP'} {route}")
