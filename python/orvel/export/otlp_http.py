"""OTLP over HTTP: spans as protobuf `ExportTraceServiceRequest`s POSTed to a
collector's `/v1/traces`, written natively (no protobuf library).

The spans, ids, attributes, status, events and resource are those of
`otlp_json` (see orvel.export.otlp). Requests hold at most `max_spans` spans
(8,000) and about `max_bytes` bytes (4 MiB) before compression, which
collectors take whole.

Both `otlp_http` and `OtlpHttpSink` read the OpenTelemetry environment where
an argument is not given:

- `OTEL_EXPORTER_OTLP_TRACES_ENDPOINT` (used as is), else
  `OTEL_EXPORTER_OTLP_ENDPOINT` with `/v1/traces` appended, else
  `http://localhost:4318/v1/traces`;
- `OTEL_EXPORTER_OTLP_HEADERS` and `..._TRACES_HEADERS` (`k=v,k2=v2`, the
  values URL-decoded; the traces ones win);
- `OTEL_EXPORTER_OTLP_TIMEOUT` and `..._TRACES_TIMEOUT` in ms (default 10 s);
- `OTEL_EXPORTER_OTLP_COMPRESSION` and `..._TRACES_COMPRESSION`: `gzip`
  (the default) or `none`;
- `OTEL_SERVICE_NAME` and `OTEL_RESOURCE_ATTRIBUTES` for the resource;
- `OTEL_SDK_DISABLED=true`: nothing is sent.

Retries: a request answered 429, 502, 503 or 504, or that could not reach
the collector, is sent again after an exponential backoff with jitter (or
the `Retry-After` the collector asked for), while the timeout allows; any
other answer outside 2xx is final. Header values are never logged nor put
into messages: they often carry credentials.
"""

from __future__ import annotations

import atexit
import collections
import email.utils
import gzip
import http.client
import os
import random
import threading
import time
import urllib.parse
import warnings
import weakref
from collections.abc import Iterator, Mapping
from typing import Any, NamedTuple

import _orvel

from orvel import _native
from orvel.export._walk import TrackTable, sink_key, text, tracks_of, wall_ns
from orvel.export._walk import now_us as _now
from orvel.export.otlp import _traceparent

MAX_SPANS = 8000
MAX_BYTES = 4 << 20

_RETRYABLE = frozenset({429, 502, 503, 504})
_BACKOFF_START = 0.25  # s, doubled on each retry
_BACKOFF_MAX = 8.0


class OtlpExportError(OSError):
    """`otlp_http` could deliver none of the spans it had to send; `result`
    says how many were rejected or dropped."""

    def __init__(self, message: str, result: OtlpResult) -> None:
        super().__init__(message)
        self.result = result


class OtlpResult(NamedTuple):
    """What an export achieved, in spans: `sent` accepted by the collector,
    `rejected` refused by it (a final error answer, or partial success),
    `dropped` never delivered (collector unreachable, retries ran out)."""

    sent: int
    rejected: int
    dropped: int


# -- the environment ---------------------------------------------------------


def _env(name: str) -> str | None:
    """OTEL_EXPORTER_OTLP_TRACES_<name>, else OTEL_EXPORTER_OTLP_<name>."""
    for key in (f"OTEL_EXPORTER_OTLP_TRACES_{name}", f"OTEL_EXPORTER_OTLP_{name}"):
        value = os.environ.get(key, "").strip()
        if value:
            return value
    return None


def _pairs(value: str) -> Iterator[tuple[str, str]]:
    """`k=v,k2=v2` as W3C baggage-like lists are written, URL-decoded; items
    without '=' or with an empty key are skipped."""
    for item in value.split(","):
        key, eq, val = item.partition("=")
        key = urllib.parse.unquote(key.strip())
        if eq and key:
            yield key, urllib.parse.unquote(val.strip())


def _endpoint(endpoint: str | None) -> str:
    if endpoint is None:
        traces = os.environ.get("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "").strip()
        base = os.environ.get("OTEL_EXPORTER_OTLP_ENDPOINT", "").strip()
        if traces:
            endpoint = traces
        elif base:
            endpoint = base.rstrip("/") + "/v1/traces"
        else:
            endpoint = "http://localhost:4318/v1/traces"
    url = urllib.parse.urlsplit(endpoint)
    if url.scheme not in ("http", "https") or not url.hostname:
        raise ValueError(
            f"the OTLP endpoint must be an http:// or https:// URL, got {endpoint!r}"
        )
    return endpoint


def _headers(headers: Mapping[str, str] | None) -> dict[str, str]:
    if headers is not None:
        return {str(k): str(v) for k, v in headers.items()}
    out: dict[str, str] = {}
    for key in ("OTEL_EXPORTER_OTLP_HEADERS", "OTEL_EXPORTER_OTLP_TRACES_HEADERS"):
        out.update(_pairs(os.environ.get(key, "")))
    return out


def _timeout(timeout: float | None) -> float:
    if timeout is None:
        ms = _env("TIMEOUT")
        if ms is None:
            return 10.0
        try:
            timeout = float(ms) / 1000
        except ValueError:
            raise ValueError(
                f"OTEL_EXPORTER_OTLP_TIMEOUT must be ms, got {ms!r}"
            ) from None
    if not timeout > 0:
        raise ValueError(f"the timeout must be positive, got {timeout!r}")
    return float(timeout)


def _compression(compression: str | None) -> bool:
    """Whether to gzip."""
    value = compression if compression is not None else (_env("COMPRESSION") or "gzip")
    value = value.strip().lower()
    if value not in ("gzip", "none"):
        raise ValueError(f"compression must be 'gzip' or 'none', got {value!r}")
    return value == "gzip"


def _disabled() -> bool:
    return os.environ.get("OTEL_SDK_DISABLED", "").strip().lower() == "true"


def _resource(service_name: str | None, pid: int) -> bytes:
    """A Resource message: OTEL_RESOURCE_ATTRIBUTES, then the service name
    (the argument, OTEL_SERVICE_NAME, or "orvel"), pid and sdk name."""
    attrs: dict[str, Any] = dict(_pairs(os.environ.get("OTEL_RESOURCE_ATTRIBUTES", "")))
    name = service_name or os.environ.get("OTEL_SERVICE_NAME", "").strip()
    if name or "service.name" not in attrs:
        attrs["service.name"] = text(name or "orvel")
    attrs["process.pid"] = pid
    attrs["telemetry.sdk.name"] = "orvel"
    return _native._otlp_attributes(attrs, 1)


def _field(number: int, data: bytes) -> bytes:
    """A length-delimited protobuf field."""
    size = len(data)
    head = bytearray([number << 3 | 2])
    while size >= 0x80:
        head.append(size & 0x7F | 0x80)
        size >>= 7
    head.append(size)
    return bytes(head) + data


_SCOPE = _field(1, b"orvel") + _field(2, _orvel.__version__.encode())


def _track_attributes(thread_id: int | None, name: str) -> bytes:
    attrs: dict[str, Any] = {}
    if thread_id is not None:
        attrs["thread.id"] = thread_id
    attrs["thread.name"] = text(name)
    return _native._otlp_attributes(attrs, 9)


# -- the collector's answer ----------------------------------------------------


def _varint(data: bytes, i: int) -> tuple[int, int]:
    value = shift = 0
    while True:
        if i >= len(data) or shift > 63:
            raise ValueError("truncated varint")
        b = data[i]
        i += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return value, i


def _fields(data: bytes) -> Iterator[tuple[int, int | bytes]]:
    """(field number, value) of a protobuf message; raises ValueError when
    it is not one."""
    i = 0
    while i < len(data):
        key, i = _varint(data, i)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, i = _varint(data, i)
            yield number, value
        elif wire == 2:
            size, i = _varint(data, i)
            if i + size > len(data):
                raise ValueError("truncated field")
            yield number, data[i : i + size]
            i += size
        elif wire in (1, 5):
            i += 8 if wire == 1 else 4
            if i > len(data):
                raise ValueError("truncated field")
        else:
            raise ValueError(f"wire type {wire}")


def rejected_spans(body: bytes) -> tuple[int, str]:
    """`partial_success.rejected_spans` and its error message from an
    ExportTraceServiceResponse; (0, "") for an empty or unreadable one."""
    try:
        rejected, message = 0, ""
        for number, value in _fields(body):
            if number == 1 and isinstance(value, bytes):
                for n, v in _fields(value):
                    if n == 1 and isinstance(v, int):
                        rejected = v if v < 1 << 63 else 0
                    elif n == 2 and isinstance(v, bytes):
                        message = v.decode("utf-8", "replace")[:500]
        return rejected, message
    except ValueError:
        return 0, ""


def _retry_after(value: str | None) -> float | None:
    """Seconds from a Retry-After header (delay or HTTP date), or None."""
    if not value:
        return None
    value = value.strip()
    # ASCII digits only: str.isdigit() also takes "¹" and other digits that
    # float() refuses.
    if value.isascii() and value.isdigit():
        return float(value)
    try:
        when = email.utils.parsedate_to_datetime(value)
    except (TypeError, ValueError):
        return None
    if when.tzinfo is None:
        return None
    return max(0.0, when.timestamp() - time.time())


# -- sending -------------------------------------------------------------------


class _Outcome(NamedTuple):
    sent: int
    rejected: int
    dropped: int
    reason: str  # why spans were rejected or dropped, "" when none were


class _Sender:
    """POSTs requests to one endpoint over a kept-alive connection."""

    def __init__(
        self,
        endpoint: str,
        headers: dict[str, str],
        timeout: float,
        gzip_body: bool,
    ) -> None:
        self._url = urllib.parse.urlsplit(endpoint)
        self._path = self._url.path or "/"
        if self._url.query:
            self._path += "?" + self._url.query
        self._headers = {
            **headers,
            "Content-Type": "application/x-protobuf",
            "User-Agent": f"orvel/{_orvel.__version__}",
        }
        if gzip_body:
            self._headers["Content-Encoding"] = "gzip"
        self.timeout = timeout
        self._gzip = gzip_body
        self._conn: http.client.HTTPConnection | None = None
        self.wait: Any = time.sleep  # how backoffs wait (a sink's can be woken)

    def close(self) -> None:
        if self._conn is not None:
            self._conn.close()
            self._conn = None

    def _post(self, body: bytes, timeout: float) -> tuple[int, bytes, str | None]:
        if self._conn is None:
            cls = (
                http.client.HTTPSConnection
                if self._url.scheme == "https"
                else http.client.HTTPConnection
            )
            self._conn = cls(self._url.hostname or "", self._url.port, timeout=timeout)
        conn = self._conn
        conn.timeout = timeout
        if conn.sock is not None:
            conn.sock.settimeout(timeout)
        try:
            conn.request("POST", self._path, body=body, headers=self._headers)
            resp = conn.getresponse()
            data = resp.read(1 << 20)  # an answer is small; more is not read
            if resp.will_close or not resp.isclosed():
                self.close()
            return resp.status, data, resp.getheader("Retry-After")
        except BaseException:
            self.close()
            raise

    def send(
        self, request: bytes, spans: int, deadline: float | None = None
    ) -> _Outcome:
        """One request, retried while the timeout allows."""
        body = gzip.compress(request, compresslevel=5) if self._gzip else request
        # Each request has the timeout; `deadline` may cut it shorter.
        end = time.monotonic() + self.timeout
        deadline = end if deadline is None else min(end, deadline)
        backoff = _BACKOFF_START
        reason = ""
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return _Outcome(0, 0, spans, reason or "the timeout ran out")
            retry_after: float | None = None
            try:
                status, answer, after = self._post(body, left)
            except (OSError, http.client.HTTPException) as e:
                reason = f"could not reach {self._url.netloc} ({type(e).__name__}: {e})"
            else:
                if 200 <= status < 300:
                    rejected, message = rejected_spans(answer)
                    rejected = min(rejected, spans)
                    why = f"the collector rejected {rejected} spans"
                    if message:
                        why += f" ({message})"
                    return _Outcome(
                        spans - rejected, rejected, 0, why if rejected else ""
                    )
                reason = f"the collector answered HTTP {status}"
                if status not in _RETRYABLE:
                    return _Outcome(0, spans, 0, reason)
                retry_after = _retry_after(after)
            pause = (
                retry_after
                if retry_after is not None
                else backoff * random.uniform(0.5, 1.0)
            )
            backoff = min(backoff * 2, _BACKOFF_MAX)
            if time.monotonic() + pause >= deadline:
                return _Outcome(0, 0, spans, reason + "; retries ran out of time")
            if self.wait(pause):
                return _Outcome(0, 0, spans, reason + "; stopped while retrying")


def _tracks_for_requests(
    source: Any, now_us: float | None, service_name: str | None
) -> list[tuple[Any, ...]]:
    _, tracks = tracks_of(source)
    at = wall_ns()
    resources: dict[int, bytes] = {}
    entries = []
    for t in tracks:
        resource = resources.get(t.pid)
        if resource is None:
            resource = resources[t.pid] = _resource(service_name, t.pid)
        entries.append(
            (
                t.tree,
                _now(now_us, t.epoch_ns, at),
                t.epoch_ns or 0,
                _traceparent(t.tree),
                t.also_open,
                resource,
                _track_attributes(t.thread_id, t.name),
            )
        )
    return entries


def otlp_requests(
    source: Any,
    *,
    service_name: str | None = None,
    now_us: float | None = None,
    max_spans: int = MAX_SPANS,
    max_bytes: int = MAX_BYTES,
) -> list[tuple[bytes, int]]:
    """The OTLP/protobuf `ExportTraceServiceRequest`s `otlp_http` sends for
    `source`, uncompressed: a list of (request, number of spans in it)."""
    entries = _tracks_for_requests(source, now_us, service_name)
    return _native._otlp_requests(entries, _SCOPE, max_spans, max_bytes)


def otlp_http(
    source: Any,
    endpoint: str | None = None,
    *,
    headers: Mapping[str, str] | None = None,
    timeout: float | None = None,
    compression: str | None = None,
    service_name: str | None = None,
    now_us: float | None = None,
    max_spans: int = MAX_SPANS,
    max_bytes: int = MAX_BYTES,
) -> OtlpResult:
    """Sends every span of `source` to an OTLP/HTTP collector as protobuf.

    Unset arguments come from the OpenTelemetry environment (see the module's
    docstring): the endpoint, the headers, the timeout (10 s) and the
    compression ("gzip"; or "none"). `timeout` bounds each request with its
    retries; once a request could not be delivered in that time, the
    requests after it are not tried (the collector is taken to be away), so
    that the call returns within about one timeout.

    Returns an OtlpResult(sent, rejected, dropped) in spans, and warns when
    some were rejected or dropped. Raises OtlpExportError when there were
    spans and none was accepted (the collector is away or refuses them all),
    ValueError for an endpoint, timeout or compression that cannot be used.
    With OTEL_SDK_DISABLED=true, sends nothing and returns (0, 0, 0)."""
    url = _endpoint(endpoint)
    sender = _Sender(
        url, _headers(headers), _timeout(timeout), _compression(compression)
    )
    if _disabled():
        return OtlpResult(0, 0, 0)
    requests = otlp_requests(
        source,
        service_name=service_name,
        now_us=now_us,
        max_spans=max_spans,
        max_bytes=max_bytes,
    )
    sent = rejected = dropped = 0
    reasons: list[str] = []
    away = False  # a request could not be delivered: the rest are not tried
    try:
        for request, n in requests:
            if away:
                dropped += n
                continue
            out = sender.send(request, n)
            sent += out.sent
            rejected += out.rejected
            dropped += out.dropped
            away = out.dropped != 0
            if out.reason and out.reason not in reasons:
                reasons.append(out.reason)
    finally:
        sender.close()
    result = OtlpResult(sent, rejected, dropped)
    total = sent + rejected + dropped
    if total and not sent:
        raise OtlpExportError(
            f"otlp_http sent none of {total} spans to {url}: {'; '.join(reasons)}",
            result,
        )
    if rejected or dropped:
        warnings.warn(
            f"otlp_http: of {total} spans, {rejected} rejected and {dropped} "
            f"dropped ({'; '.join(reasons)})",
            RuntimeWarning,
            stacklevel=2,
        )
    return result


# -- the sink ------------------------------------------------------------------


def _count(node: Any) -> int:
    """The spans of a subtree."""
    n, stack = 0, [node]
    while stack:
        top = stack.pop()
        n += 1
        stack.extend(top.nodes)
    return n


_open_sinks: weakref.WeakSet[OtlpHttpSink] = weakref.WeakSet()


class OtlpHttpSink:
    """`Recorder(sink=OtlpHttpSink(...))`: each finished top-level subtree is
    queued and sent from a background daemon thread, batched into requests
    of at most `max_spans` spans and about `max_bytes` bytes.

    It never blocks nor fails the program: when the queue is full
    (`queue_size` subtrees, 65,536: a burst of small subtrees is what fills
    it), or the collector cannot be reached within the retry window, spans
    are dropped and counted. `close()` (a Recorder's `close()`
    calls it; so does interpreter exit) sends what is queued, waiting at most
    about the timeout, then warns with what it dropped or the collector
    rejected; `sent`, `rejected` and `dropped` count spans. Arguments and the
    environment are read as `otlp_http` reads them.

    A subtree handed over is encoded when the thread takes it, and must not
    change after the hand-over; spans still open at close are not sent."""

    def __init__(
        self,
        endpoint: str | None = None,
        *,
        headers: Mapping[str, str] | None = None,
        timeout: float | None = None,
        compression: str | None = None,
        service_name: str | None = None,
        max_spans: int = MAX_SPANS,
        max_bytes: int = MAX_BYTES,
        queue_size: int = 65536,
    ) -> None:
        if max_spans < 1 or max_bytes < 1024:
            raise ValueError("max_spans must be at least 1 and max_bytes 1024")
        if queue_size < 1:
            raise ValueError("queue_size must be at least 1")
        self.endpoint = _endpoint(endpoint)
        self._sender = _Sender(
            self.endpoint,
            _headers(headers),
            _timeout(timeout),
            _compression(compression),
        )
        self._service_name = service_name
        self._max_spans = max_spans
        self._max_bytes = max_bytes
        self._disabled = _disabled()
        # The hand-over appends and the thread pops, each under the GIL, so
        # that a span costs the program no lock: the thread is woken only
        # when it has said it is waiting.
        self._items: collections.deque[tuple[Any, Any]] = collections.deque()
        self._limit = queue_size
        self._wake = threading.Event()
        self._waiting = False
        self._ending = False  # close(): send what is queued, then stop
        self._table = TrackTable()
        self._resources: dict[int, bytes] = {}
        self._attrs: dict[int, bytes] = {}
        self._stop = threading.Event()  # close() is waiting: no more backoffs
        self._count_lock = threading.Lock()
        self._reasons: list[str] = []
        self._closed = False
        self._pid = os.getpid()
        self.sent = 0
        self.rejected = 0
        self.dropped = 0
        self._sender.wait = self._stop.wait
        self._deadline: float | None = None  # set by close(): when to give up
        self._thread = threading.Thread(
            target=self._run, name="orvel-otlp-http", daemon=True
        )
        if not self._disabled:
            self._thread.start()
        _open_sinks.add(self)

    def __call__(self, node: Any, tree: Any) -> None:
        if self._disabled:
            return
        if self._closed or _pid != self._pid:
            self._drop(_count(node), "handed over after close() or in another process")
            return
        items = self._items
        if len(items) >= self._limit:
            self._drop(_count(node), "the queue was full")
            return
        items.append((node, tree))
        if self._waiting:
            self._waiting = False
            self._wake.set()

    def _drop(self, n: int, reason: str) -> None:
        with self._count_lock:
            self.dropped += n
            if reason not in self._reasons:
                self._reasons.append(reason)

    def _entry(self, node: Any, tree: Any) -> tuple[Any, ...]:
        track, _ = self._table.get(tree, sink_key(tree), keep=False)
        resource = self._resources.get(track.pid)
        if resource is None:
            resource = self._resources[track.pid] = _resource(
                self._service_name, track.pid
            )
        attrs = self._attrs.get(track.uuid)
        if attrs is None:
            attrs = self._attrs[track.uuid] = _track_attributes(
                track.thread_id, track.name
            )
        return (
            node,
            0.0,
            track.epoch_ns or 0,
            _traceparent(tree),
            None,
            resource,
            attrs,
        )

    def _run(self) -> None:
        items = self._items
        while True:
            if not items:
                if self._ending:
                    return
                # Said before looking again, so that a hand-over made
                # meanwhile either is seen here or wakes the wait.
                self._waiting = True
                if not items and not self._ending:
                    self._wake.wait(0.5)
                self._waiting = False
                self._wake.clear()
                continue
            # What is waiting, up to about one request's worth.
            batch: list[tuple[Any, Any]] = []
            while items and len(batch) < self._max_spans:
                batch.append(items.popleft())
            self._send(batch)

    def _send(self, batch: list[tuple[Any, Any]]) -> None:
        try:
            entries = [self._entry(node, tree) for node, tree in batch]
            requests = _native._otlp_requests(
                entries, _SCOPE, self._max_spans, self._max_bytes
            )
        except Exception as e:  # noqa: BLE001 - the program must not fail
            self._drop(sum(_count(n) for n, _ in batch), f"could not encode ({e})")
            return
        for request, n in requests:
            out = self._sender.send(request, n, self._deadline)
            with self._count_lock:
                self.sent += out.sent
                self.rejected += out.rejected
                self.dropped += out.dropped
                if out.reason and out.reason not in self._reasons:
                    self._reasons.append(out.reason)

    def close(self) -> None:
        """Sends what is queued, waiting at most about the timeout, and stops
        the thread; warns with the spans dropped or rejected. Later calls do
        nothing."""
        if self._closed or _pid != self._pid:
            return
        self._closed = True
        _open_sinks.discard(self)
        if self._thread.is_alive():
            self._deadline = time.monotonic() + self._sender.timeout
            self._ending = True
            self._wake.set()
            self._thread.join(self._sender.timeout + 1.0)
            if self._thread.is_alive():
                self._stop.set()  # wakes a backoff: what is left is dropped
                self._thread.join(self._sender.timeout + 1.0)
        # What the thread did not take.
        while self._items:
            self._drop(
                _count(self._items.popleft()[0]), "close() could not wait for it"
            )
        self._sender.close()
        if self.dropped or self.rejected:
            warnings.warn(
                f"OtlpHttpSink ({self.endpoint}): {self.sent} spans sent, "
                f"{self.rejected} rejected, {self.dropped} dropped "
                f"({'; '.join(self._reasons)})",
                RuntimeWarning,
                stacklevel=2,
            )

    def __enter__(self) -> OtlpHttpSink:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


# This process's id, kept by fork rather than asked for at every hand-over.
_pid = os.getpid()


def _forked() -> None:
    global _pid
    _pid = os.getpid()


os.register_at_fork(after_in_child=_forked)


def _close_at_exit() -> None:
    for sink in list(_open_sinks):
        try:
            sink.close()
        except Exception as e:  # noqa: BLE001 - every other sink still closes
            _native._unraisable(e, sink)


atexit.register(_close_at_exit)
