"""Handing the trace on: the headers that make a callee's spans children of
the span open here (``orvel.inject``). Reading a caller's is
``orvel.extract``, in :mod:`orvel.context`, which says where the ids live."""

from __future__ import annotations

import os
from collections.abc import MutableMapping

from orvel import _native
from orvel import context as tc
from orvel.recorder import Recorder
from orvel.recorder import recorder as default_recorder

__all__ = ["inject"]


def current_headers(recorder: Recorder | None = None) -> dict[str, str]:
    """The headers ``inject()`` writes, as a new dict (lower-case names)."""
    rec = default_recorder() if recorder is None else recorder
    if not isinstance(rec, Recorder):
        raise TypeError(f"recorder must be an orvel.Recorder, not {type(rec).__name__}")
    found = _native._open_span(rec)
    if found is None:
        remote = rec.context
        return remote.headers() if remote is not None else {}
    node, holder, tree = found
    sink = getattr(rec, "sink", None)
    if isinstance(sink, _native._StreamSink):
        # Calls a sink has begun writing under ids of its own keep those.
        sink._keep_ids()
    # The ids asked for before are read as they are; the first time (or
    # for an id not checked yet) they are made or checked.
    extra = holder.extra
    trace = extra.get(tc.TRACE_ID)
    if not tc.known_id(trace, 32):
        trace = tc.trace_root(holder, tree)
    span = (extra if node is holder else node.extra).get(tc.SPAN_ID)
    if not tc.known_id(span, 16):
        span = tc.span_id(node)
    flags = extra.get(tc.TRACE_FLAGS, tc._SAMPLED)
    if isinstance(flags, bool) or not isinstance(flags, int):
        flags = tc._SAMPLED
    state = extra.get(tc.TRACESTATE, "")
    baggage = extra.get(tc.BAGGAGE, "")
    return tc._headers(
        tc._traceparent(trace, span, flags),
        state if state and isinstance(state, str) and tc._tracestate(state) else "",
        baggage if isinstance(baggage, str) else "",
    )


def inject(
    carrier: MutableMapping[str, str] | None = None,
    *,
    recorder: Recorder | None = None,
    env: bool | None = None,
) -> MutableMapping[str, str]:
    """The W3C headers that make a callee's spans children of the innermost
    span open here (of ``recorder``, by default the default recorder).

    ``traceparent``, and ``tracestate`` and ``baggage`` when the trace came
    with them. With nothing open, the recorder's own remote parent
    (``Recorder(context=)``) is handed on as it is, else nothing. Returns a
    new dict, or fills ``carrier`` (a mutable mapping) and returns it: an
    entry already there under another case of the name is replaced. Names are
    lower-case, as HTTP sends them, or upper-case (``TRACEPARENT``) with
    ``env=True``, the default when ``carrier`` is ``os.environ``, for a child
    process's environment."""
    headers = current_headers(recorder)
    if carrier is None:
        out: MutableMapping[str, str] = {}
        if env:
            headers = {k.upper(): v for k, v in headers.items()}
        out.update(headers)
        return out
    if not isinstance(carrier, MutableMapping):
        raise TypeError(
            f"inject() fills a mutable mapping, not {type(carrier).__name__}"
        )
    if not headers:
        return carrier  # nothing to hand on: what is there stays
    if env is None:
        env = carrier is os.environ
    names = {tc.TRACEPARENT, tc.TRACESTATE, tc.BAGGAGE}
    for key in [k for k in carrier if isinstance(k, str) and k.lower() in names]:
        del carrier[key]
    for key, value in headers.items():
        carrier[key.upper() if env else key] = value
    return carrier
