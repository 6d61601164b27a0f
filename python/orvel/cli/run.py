"""`orvel run [-o OUT] [--format F] script.py [args]` and `run -m module`:
runs a program under the call tracer and writes what it recorded."""

from __future__ import annotations

import argparse
import os
import sys
import traceback
from collections.abc import Callable

from orvel import tracer
from orvel.cli._common import CliError
from orvel.cli.convert import write_reporting
from orvel.formats import FORMATS
from orvel.recorder import Recorder
from orvel.recording import trees_of


def _exit_status(code: object) -> int:
    """The status `sys.exit(code)` gives the process."""
    if code is None:
        return 0
    if isinstance(code, int):
        return code & 0xFF if code >= 0 else code % 256
    print(code, file=sys.stderr)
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
    traceback.print_exception(type(e), e, tb)


def main(args: argparse.Namespace) -> int:
    fmt = args.format
    out = args.output or FORMATS[fmt].default_name
    rec = Recorder()
    start: Callable[..., object]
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
    status = 0
    try:
        start(target, list(argv), recorder=rec)
    except SystemExit as e:
        status = _exit_status(e.code)
    except KeyboardInterrupt:
        status = 130
        print(f"orvel run: {what} interrupted", file=sys.stderr)
    except BaseException as e:  # the program's own failure, reported as python would
        _print_program_error(e)
        status = 1
    trees = trees_of(rec)
    write_reporting(trees, out, fmt)
    nodes = sum(t.count for t in trees)
    print(
        f"orvel run: wrote {out} ({fmt}, {len(trees)} thread(s), {nodes} calls); "
        f"open with: {FORMATS[fmt].viewer.format(out)}",
        file=sys.stderr,
    )
    if status:
        print(f"orvel run: {what} exited with status {status}", file=sys.stderr)
    return status
