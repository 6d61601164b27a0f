"""Following the processes a program started by `orvel run` starts itself.

`orvel run` hands its children two things through the environment: the
variable ``ORVEL_RUN_CHILDREN`` (a spool directory and the tracer's filters,
as JSON) and, first on ``PYTHONPATH``, the directory ``orvel/_boot``, whose
``sitecustomize`` starts recording a Python child before its program runs
(and then runs the ``sitecustomize`` it hides, if there is one). Each child
also gets ``TRACEPARENT``, naming the call or span open in its parent when
it was started, so that its top-level work continues that trace.

A forked child (``os.fork``, multiprocessing's fork and forkserver workers)
runs no start-up code: an at-fork hook stops the tracing it inherited in its
parent's state and traces on into a fresh recorder.

Each child writes its recording into the spool as ``<pid>.orvel`` when it
ends (at exit, at the end of a multiprocessing process, on SIGTERM), under a
temporary name renamed when complete, and marks that it started with
``<pid>.started``, which it removes once written. `collect` waits for the
children still writing and reads what they wrote.

None of this happens in a process that `orvel run` did not start: importing
orvel installs nothing that changes a child.
"""

from __future__ import annotations

import atexit
import contextlib
import itertools
import json
import os
import signal
import sys
import tempfile
import threading
import time
from collections.abc import Callable, Iterator
from types import FrameType
from typing import Any

import _orvel

from orvel import tracer
from orvel.context import TraceContext, extract, trace_root
from orvel.recorder import Recorder

ENV = "ORVEL_RUN_CHILDREN"
BOOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_boot")
_ENV_ENTRY = ENV.encode() + b"="
_PARENT_ENTRY = b"TRACEPARENT="
_DONE = ".orvel"
_STARTED = ".started"
_FORKING = ".forking"

# Helper processes of multiprocessing that live as long as the program: they
# are not recorded (the program would wait for them at its end), though a
# forkserver's workers are.
_RESOURCE_TRACKER = "multiprocessing.resource_tracker"
_FORKSERVER = "multiprocessing.forkserver"

# How long the end of a run waits for children still writing their recording.
WAIT_SECONDS = 5.0


class _Following:
    """This process's part: where children write, how they trace, and the
    recording of this process when it is a child itself."""

    def __init__(self, spool: str, filters: dict[str, Any]) -> None:
        self.spool = spool
        self.filters = filters
        self.child: _Child | None = None


_following: _Following | None = None
# By forking thread: the parent's traceparent and the file that stands for
# the child until it has started recording, across os.fork.
_at_fork: dict[int, tuple[str | None, str]] = {}
_forks = itertools.count(1)
_hooks_in = False


def _traceparent() -> str | None:
    """The traceparent of the call or span open now in the default recorder
    (its span id is made and kept in the parent's recording), or None."""
    from orvel.propagation import current_headers

    try:
        return current_headers().get("traceparent")
    except Exception:  # noqa: BLE001 - a hook must never fail the program's fork
        return None


def _before_fork() -> None:
    following = _following
    if following is None:
        return
    # Made by the parent, so that a run ending right after the fork waits for
    # the child; the child renames it to its own marker.
    token = os.path.join(following.spool, f"{os.getpid()}-{next(_forks)}{_FORKING}")
    try:
        with open(token, "w"):
            pass
    except OSError:
        return
    _at_fork[threading.get_ident()] = (_traceparent(), token)


def _after_fork_in_parent() -> None:
    _at_fork.pop(threading.get_ident(), None)


def _after_fork_in_child() -> None:
    following = _following
    held = _at_fork.pop(threading.get_ident(), None)
    _at_fork.clear()
    if following is None or held is None:
        return
    parent, token = held
    try:
        _Child(following, parent).begin(forked=True, token=token)
    except Exception as e:  # noqa: BLE001 - the program goes on untraced
        _warn(f"cannot follow process {os.getpid()}: {e}")


def _child_env(env: Any) -> Any:
    """The environment list `fork_exec` passes to a new program, with the
    traceparent of the call starting it; None (inherit) becomes our
    environment so changed. An environment the program made without our
    variable is its own and left alone."""
    parent = _traceparent()
    if parent is None:
        return env
    if env is None:
        items = [k + b"=" + v for k, v in os.environb.items() if k != b"TRACEPARENT"]
    else:
        if not any(isinstance(e, bytes) and e.startswith(_ENV_ENTRY) for e in env):
            return env
        items = [e for e in env if not e.startswith(_PARENT_ENTRY)]
    items.append(_PARENT_ENTRY + parent.encode("ascii"))
    return items


def _wrapped_fork_exec(real: Callable[..., int]) -> Callable[..., int]:
    def fork_exec(*args: Any) -> int:
        if _following is not None and len(args) > 5:
            args = (*args[:5], _child_env(args[5]), *args[6:])
        return real(*args)

    fork_exec.__wrapped__ = real  # type: ignore[attr-defined]
    return fork_exec


def _install_hooks() -> None:
    """The at-fork hooks (once a process: they cannot be taken back, and do
    nothing while nothing is followed) and the wrapper of the call that
    starts programs, through which subprocess and multiprocessing's spawn
    start theirs."""
    global _hooks_in
    if not _hooks_in:
        os.register_at_fork(
            before=_before_fork,
            after_in_parent=_after_fork_in_parent,
            after_in_child=_after_fork_in_child,
        )
        _hooks_in = True
    import _posixsubprocess
    import subprocess

    if not hasattr(_posixsubprocess.fork_exec, "__wrapped__"):
        _posixsubprocess.fork_exec = _wrapped_fork_exec(_posixsubprocess.fork_exec)
    sub: Any = subprocess
    if getattr(sub, "_fork_exec", None) is not None and not hasattr(
        sub._fork_exec, "__wrapped__"
    ):
        sub._fork_exec = _wrapped_fork_exec(sub._fork_exec)


def _remove_hooks() -> None:
    import _posixsubprocess
    import subprocess

    sub: Any = subprocess
    for owner, name in ((_posixsubprocess, "fork_exec"), (sub, "_fork_exec")):
        current = getattr(owner, name, None)
        real = getattr(current, "__wrapped__", None)
        if real is not None:
            setattr(owner, name, real)


def _warn(text: str) -> None:
    with contextlib.suppress(AttributeError, OSError, ValueError):
        print(f"orvel run: {text}", file=sys.stderr)


def process_name() -> str:
    """This process's name for its tracks: multiprocessing's name for its
    workers, else the program's file name."""
    mp = sys.modules.get("multiprocessing.process")
    if mp is not None:
        name = str(mp.current_process().name)
        if name != "MainProcess":
            return name
    argv0 = sys.argv[0] if sys.argv else ""
    if argv0 in ("", "-c"):
        return "python"
    return os.path.basename(argv0) or "python"


class _Child:
    """The recording of this process, a child of a followed program."""

    def __init__(self, following: _Following, parent: str | None) -> None:
        self.following = following
        self.parent = parent
        self.pid = os.getpid()
        self.done = False
        self.rec: Recorder | None = None
        spool = following.spool
        self.marker = os.path.join(spool, f"{self.pid}{_STARTED}")
        self.path = os.path.join(spool, f"{self.pid}{_DONE}")

    def begin(self, *, forked: bool, token: str | None = None) -> None:
        rec = Recorder("default")
        ctx = extract({"traceparent": self.parent}) if self.parent else None
        if ctx is not None:
            rec.context = ctx
        # orvel.span and orvel.trace in the child record here, not into the
        # parent's recording that the child holds a copy of.
        # (orvel.recorder the name is the function; the module is the one
        # that holds the default.)
        recorders: Any = sys.modules["orvel.recorder"]
        recorders._default = rec
        self.rec = rec
        if token is not None:
            os.rename(token, self.marker)
        else:
            with open(self.marker, "w"):
                pass
        self.following.child = self
        running = tracer.running_profile()
        if forked and running is not None:
            running._restart_into(rec)
        else:
            tracer.Profile(rec, **self.following.filters).start()
        atexit.register(self.finish)
        if forked:
            util = sys.modules.get("multiprocessing.util")
            if util is not None:
                # A multiprocessing process ends with os._exit: its exit
                # function's finalizers are the last code it runs. They are
                # set up from its start, which clears those inherited.
                util.register_after_fork(self, _Child._in_process)
        else:
            self._on_sigterm(replace=(signal.SIG_DFL,))

    def _in_process(self) -> None:
        if os.getpid() != self.pid:
            return
        import multiprocessing.util as util

        util.Finalize(None, self.finish, exitpriority=-1000)
        # The handler inherited from `orvel run` would unwind the worker
        # through multiprocessing, which reports it as a failure.
        self._on_sigterm(replace=(signal.SIG_DFL,), or_from="orvel.cli.run")

    def _on_sigterm(self, replace: tuple[object, ...], or_from: str = "") -> None:
        try:
            handler = signal.getsignal(signal.SIGTERM)
            if handler in replace or (
                or_from and getattr(handler, "__module__", None) == or_from
            ):
                signal.signal(signal.SIGTERM, self._terminated)
        except ValueError:  # not the main thread
            pass

    def _terminated(self, signum: int, frame: FrameType | None) -> None:
        """Writes the recording, then dies by the signal, as the process
        would have without orvel."""
        self.finish()
        with contextlib.suppress(AttributeError, OSError, ValueError):
            sys.stdout.flush()
        signal.signal(signum, signal.SIG_DFL)
        os.kill(os.getpid(), signum)

    def finish(self) -> None:
        """Stops the tracing and writes this process's recording, once."""
        if self.done or os.getpid() != self.pid or self.rec is None:
            return
        self.done = True
        # A SIGTERM meanwhile (multiprocessing terminates a pool's workers as
        # they end) waits until the recording is written.
        blocked = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
        try:
            self._write(self.rec)
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, blocked)

    def _write(self, rec: Recorder) -> None:
        from orvel.recording import save

        running = tracer.running_profile()
        if running is not None and running.recorder is rec:
            running.stop()
        trees = rec.trees()
        name = process_name()
        for t in trees:
            t.extra["process_name"] = name
            t.extra["parent_pid"] = os.getppid()
            if "traceparent" in t.extra:
                # Written out, so that the saved top-level calls name the
                # parent's span themselves.
                for node in t.root.nodes:
                    trace_root(node, t)
        try:
            save(trees, self.path)
        except Exception as e:  # noqa: BLE001 - the marker stays: reported as lost
            _warn(f"cannot save the recording of process {self.pid}: {e}")
            return
        with contextlib.suppress(OSError):
            os.unlink(self.marker)

    def drop(self) -> None:
        """Gives the recording up (the process records on its own)."""
        self.done = True
        running = tracer.running_profile()
        if running is not None and running.recorder is self.rec:
            running.stop()
        with contextlib.suppress(OSError):
            os.unlink(self.marker)
        recorders: Any = sys.modules["orvel.recorder"]
        if recorders._default is self.rec:
            recorders._default = None


def child_start() -> None:
    """Called by the bootstrap sitecustomize in every Python that a followed
    program starts."""
    global _following
    text = os.environ.get(ENV)
    if not text or _following is not None:
        return
    given = json.loads(text)
    spool, filters = given["spool"], given["filters"]
    if not isinstance(spool, str) or not isinstance(filters, dict):
        raise ValueError(f"{ENV} is not what orvel run sets")
    if not os.path.isdir(spool):
        return  # the run this was started by has ended
    command = " ".join(getattr(sys, "orig_argv", []))
    if _RESOURCE_TRACKER in command:
        return
    _following = _Following(spool, filters)
    _install_hooks()
    if _FORKSERVER in command:
        # Its workers continue the trace of the call that started it.
        context = extract()
        if context is not None:
            recorders: Any = sys.modules["orvel.recorder"]
            recorders.recorder().context = context
        return
    parent = extract()
    traceparent = parent.traceparent if isinstance(parent, TraceContext) else None
    _Child(_following, traceparent).begin(forked=False)


def leave_inherited() -> None:
    """In a process that records on its own (`orvel run` started by a
    followed program): no recording of it goes to the spool."""
    global _following
    if _following is not None and _following.child is not None:
        _following.child.drop()
    _following = None


@contextlib.contextmanager
def following(filters: tracer.Filters) -> Iterator[str]:
    """Children started meanwhile are followed; yields the spool directory,
    which the caller removes once it has collected from it."""
    global _following
    spool = tempfile.mkdtemp(prefix="orvel-run-")
    pid = os.getpid()
    saved = {k: os.environ.get(k) for k in (ENV, "PYTHONPATH")}
    kept: dict[str, Any] = {
        k: v for k, v in filters.items() if k not in ("top_level", "_hook")
    }
    kept["include"] = list(kept.get("include") or ())
    kept["exclude"] = list(kept.get("exclude") or ())
    os.environ[ENV] = json.dumps({"spool": spool, "filters": kept})
    path = saved["PYTHONPATH"]
    os.environ["PYTHONPATH"] = BOOT + (os.pathsep + path if path else "")
    _following = _Following(spool, kept)
    _install_hooks()
    try:
        yield spool
    finally:
        if os.getpid() == pid:
            _following = None
            _remove_hooks()
            for key, value in saved.items():
                if value is None:
                    os.environ.pop(key, None)
                else:
                    os.environ[key] = value


def finish_child() -> None:
    """In a forked child coming back through `orvel run`: writes its
    recording."""
    if _following is not None and _following.child is not None:
        _following.child.finish()


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            # "pid (comm) S ...": a zombie (Z) writes nothing any more.
            return f.read().rsplit(b")", 1)[1].split()[0] != b"Z"
    except (OSError, IndexError):
        return True


def collect(spool: str, wait: float = WAIT_SECONDS) -> tuple[list[_orvel.Tree], int]:
    """The trees the children wrote into `spool`, oldest first, once those
    still running have written theirs (for at most `wait` seconds); and how
    many children started but left no recording (killed, or still running)."""
    from orvel.recording import RecordingError, load

    deadline = time.monotonic() + wait
    while True:
        names = set(os.listdir(spool))
        started = {n[: -len(_STARTED)] for n in names if n.endswith(_STARTED)}
        pending = [
            p
            for p in started
            if p + _DONE not in names and p.isdigit() and _alive(int(p))
        ]
        # A fork whose child has not started recording yet (or that failed).
        forking = [n for n in names if n.endswith(_FORKING)]
        if not (pending or forking) or time.monotonic() >= deadline:
            break
        time.sleep(0.01)
    trees: list[_orvel.Tree] = []
    done = sorted(n for n in names if n.endswith(_DONE) and not n.startswith("."))
    for name in done:
        try:
            trees.extend(load(os.path.join(spool, name)))
        except (OSError, RecordingError) as e:
            _warn(f"cannot read the recording of process {name[: -len(_DONE)]}: {e}")
    lost = sum(1 for p in started if p + _DONE not in names) + len(forking)
    trees.sort(key=lambda t: (t.extra.get("epoch_ns", 0), t.extra.get("pid", 0)))
    return trees, lost
