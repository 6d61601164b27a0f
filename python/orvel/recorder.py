"""Recordings: native spans, decorators, and one open-span stack per thread and task.

A :class:`Recorder` is one recording, a forest of ``_orvel.Tree`` objects:

- every thread that records without an inherited context gets a top-level tree
  of its own (``rec.trees()``); its ``extra`` holds ``thread_id``,
  ``thread_name`` and ``pid``, and its ``tid`` is ``"<pid>.<n>"``, unique
  within the process across recorders (so that recorders sharing a sink keep
  their trees apart);
- every asyncio task (and every call of a function wrapped by
  :meth:`Recorder.wrap`, and every thread run through
  ``contextvars.copy_context().run``) that records gets a lane: a node of its
  own, named after the task (or function, or thread), under the span that was
  open in the context the task was made from (for a task, when it first
  records; for ``wrap``, when ``wrap`` was called), or at the top level of
  its thread's tree when nothing was open there. That node's ``extra`` holds
  ``{"task": name}`` (``{"wrapped": qualname}`` for ``wrap``, else
  ``{"thread": name}``) and ``"orvel.lane"``: ``"task"``, ``"wrapped"`` or
  ``"thread"``; its start and end follow its children as they close. Lanes
  under one parent may overlap in time: they ran concurrently. The task
  records on its own stack, so tasks and threads never mix stacks and never
  make a ``finish`` fail. The task ``asyncio.run`` (or ``run_until_complete``)
  runs records straight into its thread's tree, as the code calling it would;
- a traced generator's span is a lane too (``"orvel.lane": "generator"``):
  opened at its first resume under what was open where it resumed, with a
  stack of its own for what opens inside it, and closed when it is exhausted,
  fails or is closed; generators consumed in turn never nest in one another.

``rec.forest`` maps ``pid => tid => tree`` (a recording merged from worker
processes keeps each worker's trees under the worker's pid).
"""

from __future__ import annotations

import contextvars
import functools
import itertools
import os
import sys
import threading
from collections.abc import Callable, Iterable
from typing import (
    TYPE_CHECKING,
    Any,
    Protocol,
    Self,
    TypeVar,
    Unpack,
    overload,
    runtime_checkable,
)

import _orvel

from orvel import _native, tracer

if TYPE_CHECKING:
    from orvel.context import TraceContext

__all__ = ["Recorder", "recorder", "span", "trace"]

# A decorated function: @trace gives back one of the same type, so that a
# checker sees its own signature (and that of a method, coroutine, generator).
F = TypeVar("F", bound=Callable[..., Any])


@runtime_checkable
class _HasTrees(Protocol):
    def trees(self) -> Iterable[_orvel.Tree]: ...


class Recorder(_native.RecorderBase):
    """One recording: a forest of interval trees, one per thread.

    ``Recorder(name="", *, mode=0, zin_threshold=None, sink=None, context=None)``

    ``mode`` and ``zin_threshold`` are those of ``_orvel.Tree``. Every span is
    kept by default; in the concise mode (0) with a ``zin_threshold`` given, a
    span shorter than that many µs and without children is not kept.

    Node times (``node.start``, ``node.end``) are µs since the recording's
    start, read from a monotonic clock, so they resolve to a nanosecond and
    never go back. The start's wall-clock time is ``epoch_ns`` (ns since the
    Unix epoch), which each top-level tree also carries as
    ``tree.extra["epoch_ns"]``, so that saved, pickled and merged trees keep it;
    the exporters add it where a format carries wall time.

    ``context``, an :class:`orvel.TraceContext` (see ``orvel.extract``), is
    the remote parent of every top-level span: see :attr:`context`.
    ``span(name, context=ctx, **attrs)`` gives one span a remote parent of its
    own (``context=None``: none); ``context`` is not an attribute.

    ``sink(node, tree)``, when given, is called each time a top-level span of a
    thread (a child of its tree's root) closes, after which the node is dropped
    from the tree so that a long recording keeps a flat memory footprint.
    ``close()`` calls the sink's ``close()`` when it has one.

    Names (of spans, traced functions, and the tasks and threads that lanes
    are named after) are kept as given, except what the recording cannot
    hold: each comma becomes U+201A SINGLE LOW-9 QUOTATION MARK ("‚"), which
    looks like one, and each lone surrogate its backslash escape (``"\\ud800"``),
    never an error. ``span.name``, ``node.name``, exports and saved
    recordings all carry the name so kept; a lane's ``extra`` keeps the task's
    or thread's own name.
    """

    def __init__(
        self,
        name: str = "",
        *,
        mode: int = 0,
        zin_threshold: float | None = None,
        sink: Callable[[_orvel.Node, _orvel.Tree], Any] | None = None,
        context: TraceContext | None = None,
    ) -> None:
        if not isinstance(name, str):
            raise TypeError(f"recorder name must be str, not {type(name).__name__}")
        if zin_threshold is not None:
            if isinstance(zin_threshold, bool) or not isinstance(
                zin_threshold, (int, float)
            ):
                raise TypeError(
                    "zin_threshold must be a number or None, not "
                    f"{type(zin_threshold).__name__}"
                )
            if not zin_threshold >= 0:  # also NaN
                raise ValueError(f"zin_threshold must be >= 0, not {zin_threshold!r}")
        self._context = _checked_context(context)
        self.name = name
        self._mode = mode
        self._zin_threshold = None if zin_threshold is None else float(zin_threshold)
        self._stats = _orvel.ForestStats()
        self._stats.enabled = True
        self._merged: list[_orvel.Tree] = []
        self._setup(self._stats, mode, self._zin_threshold or 0.0, sink)
        self._failures_told = 0
        attach = getattr(sink, "_attach", None)
        if isinstance(sink, _native._StreamSink) and attach is not None:
            attach(self)  # so that the sink can write our open spans at exit

    def __repr__(self) -> str:
        return f"<orvel.Recorder {self.name!r}: {len(self.trees())} trees>"

    # -- the recording's record -------------------------------------------------

    def _repr_html_(self) -> str:
        """A notebook's view: trees, nodes and top names, not the whole tree."""
        from orvel.ipython import recorder_html

        return recorder_html(self)

    @property
    def mode(self) -> int:
        """The trees' mode, as given."""
        return self._mode

    @property
    def zin_threshold(self) -> float | None:
        """The concise mode's threshold in µs as given; None keeps every span."""
        return self._zin_threshold

    @property
    def epoch_ns(self) -> int:
        """The recording's time 0 on the wall clock, in ns since the Unix epoch."""
        return self._clock_anchor[0]

    @property
    def context(self) -> TraceContext | None:
        """The remote parent of the top-level spans opened from now on, or None.

        Set it (``Recorder(context=orvel.extract())`` for a program started
        with ``TRACEPARENT``) and each top-level span opened afterwards
        continues that trace, unless it was given a ``context=`` of its own;
        the trees hold it in their extra (``"traceparent"``). Changing it
        gives the top-level spans recorded so far their ids first, so that
        they keep the parent they opened under."""
        return self._context

    @context.setter
    def context(self, value: TraceContext | None) -> None:
        value = _checked_context(value)
        if value == self._context:
            return
        from orvel.context import trace_root

        for tree in self._tops():
            for node in tree.root.nodes:
                trace_root(node, tree)
            extra = tree.extra
            for key in ("traceparent", "tracestate", "baggage"):
                extra.pop(key, None)
            if value is not None:
                extra.update(value._tree_extra())
        self._context = value

    @property
    def stats(self) -> _orvel.ForestStats:
        """The statistics record: ``enabled``, ``overhead_us``, ``init_time_us``."""
        return self._stats

    @property
    def enabled(self) -> bool:
        """Whether spans and traced functions record (``stats.enabled``)."""
        return self._stats.enabled

    @enabled.setter
    def enabled(self, value: bool) -> None:
        self._stats.enabled = bool(value)

    @property
    def tree(self) -> _orvel.Tree:
        """The top-level tree of the calling thread (made if needed)."""
        return self._top_tree()

    def trees(self) -> list[_orvel.Tree]:
        """Every top-level tree: one per thread that recorded, then merged ones."""
        return self._tops() + self._merged

    @property
    def forest(self) -> dict[int, dict[str, _orvel.Tree]]:
        """The recording as ``pid => tid => tree``."""
        out: dict[int, dict[str, _orvel.Tree]] = {}
        for t in self.trees():
            out.setdefault(t.extra.get("pid", 0), {})[t.tid] = t
        return out

    def merge(
        self, trees: Iterable[_orvel.Tree] | _orvel.Tree | _HasTrees
    ) -> list[_orvel.Tree]:
        """Adds trees recorded elsewhere (e.g. worker processes, through pickle).

        Takes a tree, an iterable of trees or anything with ``trees()``, such as
        another recorder. A tree already in this recording (the same object:
        one of ``rec.trees()``, or one given twice) is skipped, so that
        ``rec.merge(rec)`` adds nothing. A tree whose ``tid`` is already in the
        recording is added as a copy that shares its nodes under the tid with a
        ``#n`` suffix; the tree given keeps its own. Returns the trees added,
        as they are in the recording.
        """
        if isinstance(trees, _orvel.Tree):
            given = [trees]
        elif isinstance(trees, _HasTrees):
            given = list(trees.trees())
        else:
            given = list(trees)
        for t in given:
            if not isinstance(t, _orvel.Tree):
                raise TypeError(
                    f"merge() takes _orvel.Tree objects, not {type(t).__name__}"
                )
        present = self.trees()  # held, so that their ids stay theirs
        seen = {id(t) for t in present}
        taken = {t.tid for t in present}
        added = []
        for t in given:
            if id(t) in seen:
                continue
            seen.add(id(t))
            tid, n = t.tid, 1
            while tid in taken:
                n += 1
                tid = f"{t.tid}#{n}"
            taken.add(tid)
            added.append(t if tid == t.tid else _native._renamed(t, tid))
        self._merged.extend(added)
        return added

    def close(self) -> None:
        """Closes the sink: a streaming sink first gets the spans still open,
        marked ``orvel.unfinished`` (when they end later they are counted in
        its ``dropped``); any other sink's ``close()`` is called if it has one.

        Raises ``orvel.export.SinkError`` when the sink lost spans, including
        spans a plain callable sink failed to take since the last ``close()``
        (each of those failures was reported through ``sys.unraisablehook``
        as it happened)."""
        sink = self.sink
        close_for = getattr(sink, "_close_for", None)
        if isinstance(sink, _native._StreamSink) and close_for is not None:
            close_for(self)
        else:
            close = getattr(sink, "close", None)
            if close is not None:
                close()
        failures = self._sink_failures - self._failures_told
        if failures:
            self._failures_told += failures
            from orvel.export._sink import SinkError

            raise SinkError(
                f"the sink failed to take {failures} top-level spans "
                "(reported through sys.unraisablehook)",
                lost=failures,
                spans=0,
            )

    def __enter__(self) -> Self:
        return self

    def __exit__(self, exc_type: type[BaseException] | None, *rest: object) -> None:
        """Closes the recorder. While an exception is on its way out, a failure
        to close goes to ``sys.unraisablehook`` instead of replacing it."""
        if exc_type is None:
            self.close()
            return
        try:
            self.close()
        except Exception as e:  # noqa: BLE001 - the program's exception comes first
            _native._unraisable(e, self)

    # -- context propagation -----------------------------------------------------

    @overload
    def profile(
        self, fn: None = None, /, **filters: Unpack[tracer.Filters]
    ) -> tracer.Profile[Self]: ...
    @overload
    def profile(self, fn: F, /) -> F: ...
    def profile(self, fn: Any = None, /, **filters: Unpack[tracer.Filters]) -> Any:
        """Traces every call into this recording while the ``with`` block runs.

        Filters as for :func:`orvel.profile`; the ``with`` target is this
        recorder. As a decorator, bare (``@rec.profile``) or called
        (``@rec.profile(max_depth=20)``), traces each call of the function
        into this recording."""
        if fn is not None:
            if filters:
                raise TypeError("profile() takes filters when called: @profile(...)")
            return tracer.Profile(self)(fn)
        return tracer.Profile(self, **filters)

    def wrap(self, fn: Callable[..., Any]) -> Callable[..., Any]:
        """``fn`` bound to the current context, for other threads.

        Each call runs in a fresh copy of the context as it is now, so calls
        may run at once in several threads; the spans a call records nest
        under the span open now, in a node of the call's own.
        """
        if not callable(fn):
            raise TypeError(f"cannot wrap a non-callable {type(fn).__name__} object")
        ctx = contextvars.copy_context()
        name = getattr(fn, "__qualname__", None) or repr(fn)
        if not isinstance(name, str):
            name = repr(fn)
        ctx.run(self._bind_spot, (name, {"wrapped": name, "orvel.lane": "wrapped"}))

        @functools.wraps(fn)
        def run_in_context(*args: Any, **kwargs: Any) -> Any:
            return ctx.copy().run(fn, *args, **kwargs)

        return run_in_context

    def _lane_meta(self, top: bool) -> tuple[str, dict[str, Any]]:
        # Called natively once per new lane.
        thread = threading.current_thread()
        if top:
            tid = f"{os.getpid()}.{next(_tree_seq)}"
            meta = {
                "thread_id": threading.get_ident(),
                "thread_name": thread.name,
                "pid": os.getpid(),
                "epoch_ns": self._clock_anchor[0],
            }
            if self._context is not None:
                meta.update(self._context._tree_extra())
            return tid, meta
        task = _current_task()
        if task is not None:
            name = task.get_name()
            return name, {"task": name, "orvel.lane": "task"}
        return thread.name, {"thread": thread.name, "orvel.lane": "thread"}

    def _own_lane(self) -> bool:
        # Called natively when a context that inherited no lane records first:
        # a task gets a lane of its own, except the one its loop runs until
        # (the task of asyncio.run), which records as the code calling it.
        task = _current_task()
        return task is not None and not _is_main_task(task)

    # -- decorators ---------------------------------------------------------------

    @overload
    def trace(self, fn: F, /, name: str | None = None, **attrs: Any) -> F: ...
    @overload
    def trace(
        self, fn: str | None = None, /, name: str | None = None, **attrs: Any
    ) -> Callable[[F], F]: ...
    def trace(self, fn: Any = None, /, name: str | None = None, **attrs: Any) -> Any:
        """Records each call of a function as a span.

        Bare (``@rec.trace``: the name is the function's ``__qualname__``) or
        called (``@rec.trace("db.query", kind="sql")``). Plain functions,
        coroutine functions, generator functions (the span covers the
        generator's life, first ``next`` to exhaustion or close) and async
        generator functions.
        """
        if fn is None or isinstance(fn, str):
            if fn is not None and name is not None:
                raise TypeError("trace() got the span name twice")
            chosen = fn if fn is not None else name
            return lambda f: self._traced(f, chosen, attrs)
        return self._traced(fn, name, attrs)

    def _traced(self, fn: Any, name: str | None, attrs: dict[str, Any]) -> Any:
        if not callable(fn):
            raise TypeError(f"cannot trace a non-callable {type(fn).__name__} object")
        if name is None:
            name = getattr(fn, "__qualname__", None) or repr(fn)
        name = _native.node_name(name)  # once, not at every call
        span = self.span
        # At decoration, not with the package: inspect loads ast, dis and
        # tokenize, which a program that decorates nothing never needs.
        import inspect

        if inspect.iscoroutinefunction(fn):

            @functools.wraps(fn)
            async def traced_coroutine(*args: Any, **kwargs: Any) -> Any:
                with span(name, **attrs):
                    return await fn(*args, **kwargs)

            return traced_coroutine
        if inspect.isasyncgenfunction(fn):
            return functools.wraps(fn)(_traced_asyncgen(self, name, attrs, fn))
        if inspect.isgeneratorfunction(fn):
            traced_gen = _native.TracedGen
            given = attrs or None

            @functools.wraps(fn)
            def traced_generator(*args: Any, **kwargs: Any) -> Any:
                return (yield from traced_gen(self, name, given, fn(*args, **kwargs)))

            return traced_generator
        traced = _native.Traced(self, name, attrs or None, fn)
        return functools.wraps(fn)(traced)


def _traced_asyncgen(rec: Recorder, name: str, attrs: dict[str, Any], fn: Any) -> Any:
    traced_gen = _native.TracedGen
    given = attrs or None

    async def traced_asyncgen(*args: Any, **kwargs: Any) -> Any:
        agen = fn(*args, **kwargs)
        run = traced_gen(rec, name, given, agen)
        step = run.step
        try:
            item = await step(agen.__anext__())
        except StopAsyncIteration:
            return
        while True:
            try:
                sent = yield item
            except GeneratorExit:
                await step(agen.aclose())
                run.end()
                raise
            except BaseException as exc:  # thrown in: hand it to the generator
                try:
                    item = await step(agen.athrow(exc))
                except StopAsyncIteration:
                    return
            else:
                try:
                    item = await step(agen.asend(sent))
                except StopAsyncIteration:
                    return

    return traced_asyncgen


def _checked_context(value: object) -> TraceContext | None:
    from orvel.context import TraceContext

    if value is not None and not isinstance(value, TraceContext):
        raise TypeError(
            f"context must be an orvel.TraceContext or None, not {type(value).__name__}"
        )
    return value


def _current_task() -> Any:
    asyncio = sys.modules.get("asyncio")
    if asyncio is None:
        return None
    try:
        return asyncio.current_task()
    except RuntimeError:
        return None


def _is_main_task(task: Any) -> bool:
    # The task a loop runs until (asyncio.run's) is the one that carries the
    # loop's stopping callback; asyncio names it nowhere else. Without it
    # (another asyncio), every task gets a lane of its own.
    callbacks = getattr(task, "_callbacks", None) or ()
    for entry in callbacks:
        cb = entry[0] if isinstance(entry, tuple) else entry
        if getattr(cb, "__name__", "") == "_run_until_complete_cb":
            return True
    return False


# Top-level trees' tids, one count for the process: recorders that feed one
# sink keep their trees apart.
_tree_seq = itertools.count(1)

_default: Recorder | None = None
_default_lock = threading.Lock()


def recorder() -> Recorder:
    """The default recorder that ``orvel.span`` and ``orvel.trace`` use."""
    global _default
    if _default is None:
        with _default_lock:
            if _default is None:
                _default = Recorder("default")
    return _default


def span(name: str, /, **attrs: Any) -> _native.Span:
    """``recorder().span(name, **attrs)``."""
    return (_default or recorder()).span(name, **attrs)


@overload
def trace(fn: F, /, name: str | None = None, **attrs: Any) -> F: ...
@overload
def trace(
    fn: str | None = None, /, name: str | None = None, **attrs: Any
) -> Callable[[F], F]: ...
def trace(fn: Any = None, /, name: str | None = None, **attrs: Any) -> Any:
    """``recorder().trace(...)``."""
    return recorder().trace(fn, name, **attrs)


tracer.use_recorder_class(Recorder, recorder)
