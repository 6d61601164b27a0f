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

- Every call is kept by default, however short. Filters, each off unless
  given: ``min_duration`` (µs; shorter childless calls are not kept),
  ``max_depth`` (calls deeper than this many levels in the tree are not kept),
  ``include`` / ``exclude`` (module name prefixes, matched as packages: ``json``
  matches ``json`` and ``json.decoder``, a prefix ending in ``.`` matches any
  module starting with it), ``c_calls`` (also record calls of C functions,
  named like ``builtins.len``), and ``rec.stats.enabled`` (False pauses).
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

import asyncio
import builtins
import os
import runpy
import sys
import threading
import types
import weakref

import _orvel

from orvel import _native

__all__ = ["Profile", "profile", "run_module", "run_path"]


class _TaskTrees:
    """The tree provider the tracer calls per thread and per coroutine
    resumption: outside a task, the recorder's tree for the context; inside an
    asyncio task, a tree of the task's own (a track of its own in the exports,
    added to the recording as it starts), so that the resumptions of
    interleaved tasks never share a stack."""

    def __init__(self, recorder):
        self._recorder = recorder
        self._by_task = weakref.WeakKeyDictionary()

    def __call__(self):
        loop = asyncio._get_running_loop()
        task = asyncio.current_task(loop) if loop is not None else None
        if task is None:
            return self._recorder._tree_for_context()
        tree = self._by_task.get(task)
        if tree is None:
            thread = threading.current_thread()
            extra = {
                "thread_id": threading.get_ident(),
                "thread_name": thread.name,
                "pid": os.getpid(),
                "task_name": task.get_name(),
            }
            tree = _orvel.Tree(f"{os.getpid()}.{task.get_name()}", extra)
            tree.mode = 1
            self._recorder.merge([tree])
            self._by_task[task] = tree
        return tree


def _new_recorder():
    """The recorder orvel.profile() makes when it is given none."""
    from orvel.recorder import Recorder

    return Recorder()


_running = None  # the Profile that is tracing

# How Python calls are seen without c_calls: "frame" (the frame evaluation
# hook, the cheaper) or "profile" (the profile function, as with c_calls).
_default_hook = "frame"


class Profile:
    """Runs the call tracer into `recorder` between start() and stop(), or as a
    context manager whose ``with`` target is the recorder."""

    def __init__(
        self,
        recorder=None,
        *,
        c_calls=False,
        min_duration=0.0,
        max_depth=None,
        include=(),
        exclude=(),
        top_level=None,
        _hook=None,
    ):
        if recorder is None:
            recorder = _new_recorder()
        if isinstance(include, str) or isinstance(exclude, str):
            raise TypeError("include and exclude take a sequence of module prefixes")
        if max_depth is not None and (not isinstance(max_depth, int) or max_depth < 1):
            raise ValueError("max_depth must be a positive int or None")
        if not min_duration >= 0:
            raise ValueError("min_duration must be >= 0 (microseconds)")
        self.recorder = recorder
        # Without a callback of the caller's, each call closing directly under
        # a tree's root goes to the recorder's sink, natively, as a span does.
        sink = getattr(recorder, "sink", None) if top_level is None else None
        self._tracer = _native.Tracer(
            _TaskTrees(recorder)
            if hasattr(recorder, "merge")
            else recorder._tree_for_context,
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
        )
        self._prev_thread_hook = None

    @property
    def running(self):
        return self._tracer.running

    def start(self):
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

    def stop(self):
        global _running
        self._tracer.stop()
        _running = None
        threading.setprofile(self._prev_thread_hook)
        self._prev_thread_hook = None

    def __enter__(self):
        self.start()
        return self.recorder

    def __exit__(self, *exc):
        self.stop()
        return False


def _active_tracer():
    hook = threading.getprofile()
    return (
        getattr(hook, "__self__", None).__class__ is _native.Tracer
        and hook.__self__.running
    )


def profile(recorder=None, **filters):
    """Traces every call while the ``with`` block runs; yields the recorder.

    Filters: c_calls, min_duration (µs), max_depth, include, exclude (see the
    module's docstring)."""
    return Profile(recorder, **filters)


def _exec_main(code, globs):
    exec(code, globs)


def _run_main_module(name):
    runpy._run_module_as_main(name, alter_argv=True)


def _run(body, args, argv0, argv, recorder, filters):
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


def run_path(path, argv=(), *, recorder=None, **filters):
    """Runs the script at `path` as ``__main__`` under the tracer; returns the
    recorder. SystemExit and any other exception of the script pass through
    once the recording is complete (pass your own `recorder` to keep it)."""
    path = os.fspath(path)
    with open(path, "rb") as f:
        source = f.read()
    code = compile(source, path, "exec")
    main = types.ModuleType("__main__")
    main.__file__ = path
    main.__builtins__ = builtins
    saved_main = sys.modules.get("__main__")
    sys.modules["__main__"] = main
    try:
        if sys.path:
            sys.path[0] = os.path.dirname(os.path.abspath(path))
        return _run(_exec_main, (code, main.__dict__), path, argv, recorder, filters)
    finally:
        if saved_main is not None:
            sys.modules["__main__"] = saved_main


def run_module(name, argv=(), *, recorder=None, **filters):
    """Runs module `name` as ``__main__`` (like ``python -m``) under the tracer;
    returns the recorder. Exceptions pass through as with run_path."""
    saved_path0 = sys.path[0] if sys.path else None
    if sys.path:
        sys.path[0] = os.getcwd()
    try:
        return _run(_run_main_module, (name,), name, argv, recorder, filters)
    finally:
        if saved_path0 is not None:
            sys.path[0] = saved_path0


# Frames of the tracer's own machinery, never recorded (their callees are).
_HIDDEN = [
    Profile.__enter__.__code__,
    Profile.__exit__.__code__,
    Profile.start.__code__,
    Profile.stop.__code__,
    _exec_main.__code__,
    _run_main_module.__code__,
    runpy._run_module_as_main.__code__,  # type: ignore[attr-defined]
    runpy._run_code.__code__,  # type: ignore[attr-defined]
]


def _recorder_codes():
    # The recorder's own Python-level accessors (stats, enabled, tree, ...) are
    # the tool's frames, not the program's: a traced program that reads them
    # must not see them as calls.
    from orvel.recorder import Recorder

    codes = []
    for attr in vars(Recorder).values():
        funcs = [attr.fget, attr.fset] if isinstance(attr, property) else [attr]
        codes += [f.__code__ for f in funcs if hasattr(f, "__code__")]
    return codes


_HIDDEN += _recorder_codes() + [_TaskTrees.__call__.__code__]
