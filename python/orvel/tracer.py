"""Record every call: the native call tracer.

    with orvel.profile() as rec:
        main()
    rec.tree          # every Python call of this thread as a node

The tracer is a C-level profile function (orvel._native.Tracer) that feeds call
and return events straight into the recorder's trees. It asks the recorder for
the tree to record into once per thread and at each resumption of an asyncio
task's coroutine (``rec._tree_for_context()``), and reads the recorder's clock
(``rec._clock_anchor``).

Behaviour worth knowing:

- Every call is kept by default, however short. A recorder given a
  ``zin_threshold`` in the concise mode (``mode=0``) drops childless calls
  shorter than it, as ``min_duration`` does. Filters, each off unless
  given: ``min_duration`` (µs; shorter childless calls are not kept),
  ``max_depth`` (calls deeper than this many levels in the tree are not kept),
  ``include`` / ``exclude`` (module name prefixes, matched as packages: ``json``
  matches ``json`` and ``json.decoder``, a prefix ending in ``.`` matches any
  module starting with it), ``c_calls`` (also record calls of C functions,
  named like ``builtins.len``), and ``rec.stats.enabled`` (False pauses).
- The tool's own code (the ``orvel`` package: ``orvel.span``, decorating
  with ``orvel.trace``, the tracer's and the recorder's bookkeeping) is not
  recorded, nor what it calls; the functions that traced and wrapped
  functions run in are recorded as the program's calls.
- Each thread's tree starts with its ``Thread.run`` (or a subclass's
  ``run``), as viztracer's does.
- With a recorder's sink, each call closing directly under a thread's root
  is handed to it and dropped from the tree; a sink with a true
  ``_takes_nested`` gets every call as it closes (its parent is then
  ``tree.stk[-1]``), so that the tree keeps only the open calls.
- Under the frame hook each Python call takes some C stack (about half a
  KiB); a call that would leave too little fails with RecursionError, which
  the program sees as it sees one past its recursion limit.
- Tracing makes no dict per call: a traced call's node gets its own (empty)
  extra dict only when something reads it.
- Every thread that exists or starts while the tracer runs records into its own
  tree; calls that were already running when tracing started are not recorded.
- Stopping closes every open call at the stop time and gives each thread back
  the profile function it had before. Code that replaces the profile function
  itself (``sys.setprofile``) stops the tracing of its thread; calls still open
  then are closed at the stop time. Handing the tracer's object back to
  ``sys.setprofile`` resumes tracing.
- One tracer runs at a time: starting a second raises RuntimeError, and so does
  stopping one that is not running.
"""

from __future__ import annotations

import builtins
import os
import sys
import threading
import types
import weakref
from collections.abc import Callable, Sequence
from typing import (
    Any,
    Generic,
    Literal,
    Protocol,
    TypedDict,
    TypeVar,
    Unpack,
    cast,
    overload,
)

import _orvel

from orvel import _native

__all__ = ["Profile", "profile", "run_module", "run_path"]


class RecorderLike(Protocol):
    """What the tracer needs of a recorder: the tree to record into for the
    calling context, and the clock anchor its times are counted from."""

    @property
    def _clock_anchor(self) -> tuple[int, int]: ...

    def _tree_for_context(self) -> _orvel.Tree: ...


class _Merging(RecorderLike, Protocol):
    def merge(self, trees: list[_orvel.Tree]) -> list[_orvel.Tree] | None: ...


R = TypeVar("R", bound=RecorderLike)
F = TypeVar("F", bound=Callable[..., Any])


class Filters(TypedDict, total=False):
    """The keyword arguments of Profile, profile(), run_path() and run_module()
    besides the recorder, for the type checker."""

    c_calls: bool
    min_duration: float
    max_depth: int | None
    include: Sequence[str]
    exclude: Sequence[str]
    top_level: Callable[[_orvel.Node, _orvel.Tree], object] | None
    _hook: str | None


_asyncio: Any = None  # the asyncio module, once the program has imported it


class _TaskRef(weakref.ref):  # type: ignore[type-arg]
    __slots__ = ("key",)
    key: int


class _TaskTrees:
    """The tree provider the tracer calls per thread and per coroutine
    resumption: outside a task, the recorder's tree for the context; inside an
    asyncio task, a tree of the task's own (a track of its own in the exports,
    added to the recording as it starts), so that the resumptions of
    interleaved tasks never share a stack."""

    def __init__(self, recorder: _Merging) -> None:
        self._recorder = recorder
        # By id(task), each with a weak reference whose callback is ours: a
        # WeakKeyDictionary's would run as a call of the weakref module, that
        # is, as if the program had made it.
        self._by_task: dict[int, tuple[_TaskRef, _orvel.Tree]] = {}

    def _forget(self, ref: _TaskRef) -> None:
        held = self._by_task.get(ref.key)
        if held is not None and held[0] is ref:
            del self._by_task[ref.key]

    def __call__(self) -> _orvel.Tree:
        # asyncio loads with the program that uses it, never with orvel:
        # until it is imported no task can be running. Found once, it is a
        # global's lookup per resumption, as an import at the top would be.
        global _asyncio
        aio = _asyncio
        if aio is None:
            aio = _asyncio = sys.modules.get("asyncio")
            if aio is None:
                return self._recorder._tree_for_context()
        loop = aio._get_running_loop()
        task = aio.current_task(loop) if loop is not None else None
        if task is None:
            return self._recorder._tree_for_context()
        held = self._by_task.get(id(task))
        if held is not None and held[0]() is task:
            return held[1]
        thread = threading.current_thread()
        extra = {
            "thread_id": threading.get_ident(),
            "thread_name": thread.name,
            "pid": os.getpid(),
            "epoch_ns": self._recorder._clock_anchor[0],
            "task_name": task.get_name(),
        }
        # A task may be named anything; the tid takes the name rule, which
        # keeps the record format's separator out.
        tid = _native.node_name(f"{os.getpid()}.{task.get_name()}")
        tree = _orvel.Tree(tid, extra)
        tree.mode = 1
        # A task named like one before it joins as a renamed copy, which
        # is the tree to record into.
        tree = (self._recorder.merge([tree]) or [tree])[0]
        ref = _TaskRef(task, self._forget)
        ref.key = id(task)
        self._by_task[ref.key] = (ref, tree)
        return tree


# The class of the recorder orvel.profile() makes when it is given none.
# orvel.recorder names it (use_recorder_class) when it defines Recorder: that
# module imports this one for Recorder.profile(), so this one cannot import it.
_recorder_class: Callable[[], Any] | None = None
_default_recorder: Callable[[], Any] | None = None  # orvel.recorder()


def use_recorder_class(cls: type[Any], default: Callable[[], Any]) -> None:
    """Makes `cls` the recorder made when none is given, and `default` what
    gives the default recorder (which decorated functions record into). Like
    all of the package's code, its methods are never recorded, nor what they
    call; only the wrappers that traced and wrapped functions run in let the
    program's calls inside them be recorded."""
    global _recorder_class, _default_recorder
    _recorder_class = cls
    _default_recorder = default
    module = sys.modules[cls.__module__]
    todo = [
        f.__code__ for f in vars(module).values() if isinstance(f, types.FunctionType)
    ]
    todo += [
        f.__code__ for f in vars(cls).values() if isinstance(f, types.FunctionType)
    ]
    while todo:
        code = todo.pop()
        if code.co_name in _CALLING_BACK:
            _HIDDEN.append(code)
        todo.extend(c for c in code.co_consts if isinstance(c, types.CodeType))


# The recorder's wrappers around the program's functions.
_CALLING_BACK = frozenset(
    {"traced_coroutine", "traced_generator", "traced_asyncgen", "run_in_context"}
)


def _the_default_recorder() -> Any:
    if _default_recorder is None:
        raise RuntimeError("orvel.recorder is not imported")
    return _default_recorder()


def _new_recorder() -> Any:
    """The recorder orvel.profile() makes when it is given none."""
    if _recorder_class is None:
        raise RuntimeError("orvel.recorder has not named its Recorder class")
    return _recorder_class()


_running: Profile[Any] | None = None  # the Profile that is tracing

# How Python calls are seen without c_calls: "frame" (the frame evaluation
# hook, the cheaper) or "profile" (the profile function, as with c_calls).
_default_hook = "frame"


class Profile(Generic[R]):
    """Runs the call tracer into `recorder` between start() and stop(), or as a
    context manager whose ``with`` target is the recorder."""

    recorder: R

    @overload
    def __init__(
        self: Profile[Any], recorder: None = None, **filters: Unpack[Filters]
    ) -> None: ...
    @overload
    def __init__(self, recorder: R, **filters: Unpack[Filters]) -> None: ...
    def __init__(
        self,
        recorder: Any = None,
        *,
        c_calls: bool = False,
        min_duration: float = 0.0,
        max_depth: int | None = None,
        include: Sequence[str] = (),
        exclude: Sequence[str] = (),
        top_level: Callable[[_orvel.Node, _orvel.Tree], object] | None = None,
        _hook: str | None = None,
    ) -> None:
        given = recorder is not None
        if recorder is None:
            recorder = _new_recorder()
        self._filters: Filters = {
            "c_calls": c_calls,
            "min_duration": min_duration,
            "max_depth": max_depth,
            "include": include,
            "exclude": exclude,
            "top_level": top_level,
            "_hook": _hook,
        }
        if isinstance(include, str) or isinstance(exclude, str):
            raise TypeError("include and exclude take a sequence of module prefixes")
        if max_depth is not None and (not isinstance(max_depth, int) or max_depth < 1):
            raise ValueError("max_depth must be a positive int or None")
        if not min_duration >= 0:
            raise ValueError("min_duration must be >= 0 (microseconds)")
        self.recorder = recorder
        self._given = given
        # A threshold the user gave the recorder (None: none) drops childless
        # calls shorter than it in the concise mode, as it drops spans.
        zin = getattr(recorder, "zin_threshold", None)
        if zin is not None and getattr(recorder, "mode", 0) == 0:
            min_duration = max(float(min_duration), float(zin))
        # Without a callback of the caller's, each call closing directly under
        # a tree's root goes to the recorder's sink, natively, as a span does.
        sink = getattr(recorder, "sink", None) if top_level is None else None
        provider: Callable[[], _orvel.Tree] = (
            _TaskTrees(cast(_Merging, recorder))
            if hasattr(recorder, "merge")
            else recorder._tree_for_context
        )
        self._tracer = _native.Tracer(
            provider,
            recorder._clock_anchor,
            stats=getattr(recorder, "stats", None),
            c_calls=bool(c_calls),
            min_duration=float(min_duration),
            max_depth=max_depth or 0,
            include=list(include),
            exclude=list(exclude),
            hidden=_HIDDEN,
            top_level=top_level,
            frame_hook=(_hook or ("profile" if c_calls else _default_hook)) == "frame",
            sink=sink,
            # so that a sink's failures count towards Recorder.close()'s error
            recorder=recorder if isinstance(recorder, _native.RecorderBase) else None,
            nested_sink=_takes_nested(sink),
        )
        self._prev_thread_hook: Callable[..., object] | None = None

    @property
    def running(self) -> bool:
        return self._tracer.running

    def start(self) -> Profile[R]:
        global _running
        if _running is not None:
            raise RuntimeError("a call tracer is already running")
        # The hook goes in first, so that setting it is not traced; a thread
        # that starts before the tracer does finds it stopped and steps aside.
        self._prev_thread_hook = threading.getprofile()
        threading.setprofile(self._tracer.thread_hook)
        try:
            self._tracer.start()
        except BaseException:
            threading.setprofile(self._prev_thread_hook)
            raise
        _running = self
        return self

    def stop(self) -> None:
        global _running
        self._tracer.stop()
        _running = None
        threading.setprofile(self._prev_thread_hook)
        self._prev_thread_hook = None

    def _restart_into(self, recorder: Any) -> None:
        """In a forked child: stops the tracing the child inherited (its open
        calls are the parent's, closed in the parent's copy of the trees) and
        traces on into `recorder` with the same filters, so that the code that
        started this Profile stops the child's tracing when it stops it."""
        self.stop()
        fresh = Profile(recorder, **self._filters)
        self.recorder = recorder
        self._tracer = fresh._tracer
        self.start()

    def __enter__(self) -> R:
        self.start()
        return self.recorder

    def __exit__(self, *exc: object) -> Literal[False]:
        self.stop()
        return False

    def __call__(self, fn: F, /) -> F:
        """Decorates `fn` (a function, method or coroutine function): each call
        runs under the tracer with these filters, unless one is already
        tracing (a recursive call, or a call inside ``with orvel.profile()``),
        whose recording it then joins. Without a recorder of its own, it
        records into the default recorder, ``orvel.recorder()``."""
        if not callable(fn):
            raise TypeError(f"cannot profile a non-callable {type(fn).__name__} object")
        import functools
        import inspect

        if inspect.isgeneratorfunction(fn) or inspect.isasyncgenfunction(fn):
            raise TypeError(
                "cannot profile a generator function: its calls run between the "
                "consumer's; profile the code that consumes it"
            )
        recorder: Any = self.recorder if self._given else None
        filters = self._filters

        def fresh() -> Profile[Any] | None:
            if _running is not None:
                return None
            rec = recorder if recorder is not None else _the_default_recorder()
            return Profile(rec, **filters)

        if inspect.iscoroutinefunction(fn):

            async def profiled_coroutine(*args: Any, **kwargs: Any) -> Any:
                prof = fresh()
                if prof is None:
                    return await fn(*args, **kwargs)
                with prof:
                    return await fn(*args, **kwargs)

            return cast(F, functools.wraps(fn)(profiled_coroutine))

        def profiled(*args: Any, **kwargs: Any) -> Any:
            prof = fresh()
            if prof is None:
                return fn(*args, **kwargs)
            with prof:
                return fn(*args, **kwargs)

        return cast(F, functools.wraps(fn)(profiled))


def _takes_nested(sink: object) -> bool:
    """Whether `sink` takes calls that close under a call still open, each on
    its own with its parent open on the tree's stack (``tree.stk[-1]``) as it
    is handed over: then a long main() leaves only its open calls in the
    tree. A sink says so with a true ``_takes_nested``; the others get the
    calls directly under a thread's root, whole, as spans are handed over."""
    return bool(getattr(sink, "_takes_nested", False))


def running_profile() -> Profile[Any] | None:
    """The Profile that is tracing, or None."""
    return _running


def _active_tracer() -> bool:
    owner = getattr(threading.getprofile(), "__self__", None)
    return isinstance(owner, _native.Tracer) and owner.running


@overload
def profile(recorder: None = None, **filters: Unpack[Filters]) -> Profile[Any]: ...
@overload
def profile(recorder: R, **filters: Unpack[Filters]) -> Profile[R]: ...
@overload
def profile(recorder: F, /) -> F: ...
def profile(recorder: Any = None, **filters: Unpack[Filters]) -> Any:
    """Traces every call while the ``with`` block runs; yields the recorder.
    As a decorator, bare (``@orvel.profile``) or called
    (``@orvel.profile(max_depth=20)``), traces each call of the function
    (see ``Profile.__call__``).

    Filters: c_calls, min_duration (µs), max_depth, include, exclude (see the
    module's docstring)."""
    if callable(recorder) and not isinstance(recorder, _native.RecorderBase):
        if filters:
            raise TypeError("profile() takes filters when called: @profile(...)")
        return Profile()(recorder)
    return Profile(recorder, **filters)


def _exec_main(code: types.CodeType, globs: dict[str, Any]) -> None:
    exec(code, globs)


def _find_module(name: str) -> tuple[types.CodeType, Any]:
    """The code and import details (a ModuleSpec) of module `name` to run as
    ``__main__``, found (and its parent packages imported) before tracing
    starts, as python -m does before it runs anything: runpy's start-up is not
    the program's. Exits with runpy's own message when there is no such
    module."""
    import runpy

    try:
        _, found, code = runpy._get_module_details(name, runpy._Error)  # type: ignore[attr-defined]
    except runpy._Error as e:  # type: ignore[attr-defined]
        sys.exit(f"{sys.executable}: {e}")
    return code, found


def _run(
    body: Callable[..., None],
    args: tuple[Any, ...],
    argv0: str,
    argv: Sequence[str],
    recorder: Any,
    filters: Filters,
) -> Any:
    saved_argv = sys.argv[:]
    saved_main = sys.modules.get("__main__")
    saved_path0 = sys.path[0] if sys.path else None
    sys.argv[:] = [argv0, *argv]
    try:
        prof = Profile(recorder, **filters)
        with prof:
            body(*args)
    finally:
        sys.argv[:] = saved_argv
        if saved_main is not None:
            sys.modules["__main__"] = saved_main
        if saved_path0 is not None:
            sys.path[0] = saved_path0
    return prof.recorder


def run_path(
    path: str | os.PathLike[str],
    argv: Sequence[str] = (),
    *,
    recorder: Any = None,
    **filters: Unpack[Filters],
) -> Any:
    """Runs the script at `path` as ``__main__`` under the tracer; returns the
    recorder. SystemExit and any other exception of the script pass through
    once the recording is complete (pass your own `recorder` to keep it)."""
    path = os.fspath(path)
    with open(path, "rb") as f:
        source = f.read()
    code = compile(source, path, "exec")
    main = types.ModuleType("__main__")
    main.__file__ = path
    main.__builtins__ = builtins  # type: ignore[attr-defined]
    saved_main = sys.modules.get("__main__")
    sys.modules["__main__"] = main
    try:
        if sys.path:
            sys.path[0] = os.path.dirname(os.path.abspath(path))
        return _run(_exec_main, (code, main.__dict__), path, argv, recorder, filters)
    finally:
        if saved_main is not None:
            sys.modules["__main__"] = saved_main


def run_module(
    name: str,
    argv: Sequence[str] = (),
    *,
    recorder: Any = None,
    **filters: Unpack[Filters],
) -> Any:
    """Runs module `name` as ``__main__`` (like ``python -m``) under the tracer;
    returns the recorder. Exceptions pass through as with run_path."""
    saved_path0 = sys.path[0] if sys.path else None
    if sys.path:
        sys.path[0] = os.getcwd()
    saved_main = sys.modules.get("__main__")
    try:
        code, found = _find_module(name)
        main = types.ModuleType("__main__")
        # What runpy sets, set before tracing (reading `cached` and `parent`
        # runs importlib's code).
        main.__dict__.update(
            __file__=found.origin,
            __cached__=found.cached,
            __loader__=found.loader,
            __package__=found.parent,
            __spec__=found,
        )
        sys.modules["__main__"] = main
        return _run(
            _exec_main, (code, main.__dict__), found.origin, argv, recorder, filters
        )
    finally:
        if saved_main is not None:
            sys.modules["__main__"] = saved_main
        if saved_path0 is not None:
            sys.path[0] = saved_path0


# Frames that run the program, never recorded while their callees are (the
# rest of the package is recorded neither itself nor in what it calls);
# use_recorder_class adds the recorder's wrappers.
_HIDDEN: list[types.CodeType] = [
    _exec_main.__code__,
    *(
        c
        for c in Profile.__call__.__code__.co_consts
        if isinstance(c, types.CodeType) and c.co_name.startswith("profiled")
    ),
]
