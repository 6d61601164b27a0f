"""`orvel run [-o OUT] [--format F] script.py [args]` and `run -m module`:
runs a program under the call tracer and writes what it recorded."""

from __future__ import annotations

import argparse
import contextlib
import os
import shutil
import signal
import sys
import traceback
from collections.abc import Callable, Iterator
from types import FrameType

import _orvel

from orvel import _children, tracer
from orvel.cli._common import CliError, Terminated, counted, resolve_output, say
from orvel.cli.convert import write_reporting
from orvel.formats import FORMATS
from orvel.recorder import Recorder, recorder
from orvel.recording import trees_of


def _to_program_stderr(text: str) -> None:
    """Where python itself would print for the program: its sys.stderr, which
    it may have closed or replaced (python then stays silent too)."""
    with contextlib.suppress(AttributeError, OSError, ValueError):
        print(text, file=sys.stderr)


def _exit_status(code: object) -> int:
    """The status `sys.exit(code)` gives the process."""
    if code is None:
        return 0
    if isinstance(code, int):
        return code & 0xFF if code >= 0 else code % 256
    _to_program_stderr(str(code))
    return 1


def _print_program_error(e: BaseException) -> None:
    """The program's own traceback, without the frames of orvel and runpy
    that ran it."""
    tb = e.__traceback__
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    while tb is not None:
        name = tb.tb_frame.f_code.co_filename
        if not (name.startswith(here) or name.endswith(("runpy.py", "<frozen runpy>"))):
            break
        tb = tb.tb_next
    with contextlib.suppress(AttributeError, OSError, ValueError):
        traceback.print_exception(type(e), e, tb)


def _module_not_found(e: SystemExit) -> str | None:
    """runpy's own message when it could not find or load the module to run
    (it exits with it before running anything), else None for an exit of the
    program itself."""
    tb = e.__traceback__
    if tb is None or not isinstance(e.code, str):
        return None
    while tb.tb_next is not None:
        tb = tb.tb_next
    if tb.tb_frame.f_code is not tracer._find_module.__code__:
        return None
    return e.code.removeprefix(f"{sys.executable}: ")


def _terminate(signum: int, frame: FrameType | None) -> None:
    raise Terminated


@contextlib.contextmanager
def _sigterm_unwinds() -> Iterator[None]:
    """SIGTERM (timeout, kill, a container or CI job stopped) unwinds the
    program as Ctrl-C does, so that what it recorded is still written. The
    handler stays for the writing too: stopped then, the partial file goes."""
    try:
        before = signal.signal(signal.SIGTERM, _terminate)
    except ValueError:  # not the main thread: keep the default
        yield
        return
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, before)


def _die_by(signum: int) -> None:
    """Ends a forked child of the program the way the signal it was stopped
    by would have: its parent may be waiting to see that."""
    with contextlib.suppress(AttributeError, OSError, ValueError):
        sys.stdout.flush()
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


def _with_children(
    rec: Recorder, trees: list[_orvel.Tree], spool: str, name: str
) -> tuple[list[_orvel.Tree], int]:
    """The recording with what the followed children wrote into `spool`
    (which goes), each process's trees named after it; and how many
    children left none."""
    try:
        found, lost = _children.collect(spool)
    finally:
        shutil.rmtree(spool, ignore_errors=True)
    if not found:
        return trees, lost
    for t in trees:
        t.extra.setdefault("process_name", name)
    return trees + rec.merge(found), lost


def main(args: argparse.Namespace) -> int:
    fmt = args.format
    shown = args.output or FORMATS[fmt].default_name
    start: Callable[..., object]
    keep: dict[str, str] = {}
    if args.module is not None:
        target, argv = args.module, args.args
        start = tracer.run_module
        what = f"module {target}"
    else:
        if not args.args:
            raise CliError("run: give a script (or -m module) to run")
        target, argv = args.args[0], args.args[1:]
        if not os.path.isfile(target):
            raise CliError(f"cannot run {target}: no such file")
        start = tracer.run_path
        what = target
        keep["the program to run"] = target
    out = resolve_output(shown, keep)
    if args.open:
        from orvel.cli import view

        view.ui_origin(args.ui)  # a bad URL is refused before the program runs
    # The default recorder, which orvel.span and orvel.trace in the program
    # record into: their spans and the traced calls nest in one recording.
    # A program a followed one started records on its own, into its file.
    _children.leave_inherited()
    rec = recorder()
    filters = tracer.Filters(
        min_duration=args.min_duration,
        max_depth=args.max_depth,
        include=args.include,
        exclude=args.exclude,
        c_calls=args.c_calls,
    )
    follow = (
        _children.following(filters) if args.children else contextlib.nullcontext(None)
    )
    pid = os.getpid()
    status = 0
    stopped_by = 0
    with _sigterm_unwinds(), follow as spool:
        try:
            start(target, list(argv), recorder=rec, **filters)
        except SystemExit as e:
            problem = _module_not_found(e)
            if problem is not None:
                raise CliError(f"cannot run {what}: {problem}") from None
            status = _exit_status(e.code)
        except KeyboardInterrupt:
            status, stopped_by = 130, signal.SIGINT
        except Terminated:
            status, stopped_by = 128 + signal.SIGTERM, signal.SIGTERM
        except (
            BaseException
        ) as e:  # the program's own failure, reported as python would
            _print_program_error(e)
            status = 1
        if os.getpid() != pid:
            # A child the program forked has come back through here: only
            # the process orvel started writes and reports; the child's own
            # recording goes to the spool.
            _children.finish_child()
            if stopped_by:
                _die_by(stopped_by)
            return status
        if stopped_by:
            how = "interrupted" if stopped_by == signal.SIGINT else "terminated"
            say(f"orvel run: {what} {how}")
        trees = trees_of(rec)
        lost = 0
        if spool is not None:
            trees, lost = _with_children(
                rec, trees, spool, args.module or os.path.basename(target)
            )
        write_reporting(trees, out, fmt, shown)
    nodes = sum(t.count for t in trees)
    processes = len({t.extra.get("pid") for t in trees})
    among = f"{counted(processes, 'process', 'processes')}, " if processes > 1 else ""
    if lost:
        say(
            f"orvel run: {counted(lost, 'child process', 'child processes')} "
            "left no recording (killed, or still running)"
        )
    say(
        f"orvel run: wrote {shown} ({fmt}, {among}{counted(len(trees), 'thread')}, "
        f"{counted(nodes, 'call')}); "
        f"open with: {FORMATS[fmt].viewer.format(shown)}"
    )
    if status:
        say(f"orvel run: {what} exited with status {status}")
    if args.open:
        view.serve(trees, view.trace_name(shown), ui=args.ui, prefix="orvel run")
    return status
