"""The `orvel` command line: argument parsing only; each subcommand lives in
orvel/cli/<name>.py."""

from __future__ import annotations

import argparse
import importlib
import os
import signal
import sys
from collections.abc import Callable, Sequence

from orvel.cli import _common
from orvel.cli._common import CliError, Terminated, parse_duration
from orvel.cli.show import MAX_INDENT
from orvel.formats import FORMATS


def _duration(text: str) -> float:
    try:
        return parse_duration(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def _count(what: str) -> Callable[[str], int]:
    """An argument type for a whole number of 0 or more, named `what` in the
    message when it is not one."""

    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(
                f"the {what} is a whole number, not {text!r}"
            ) from None
        if value < 0:
            raise argparse.ArgumentTypeError(f"the {what} is 0 or more")
        return value

    return parse


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="orvel", description="Record, convert and look at orvel recordings."
    )
    sub = p.add_subparsers(dest="command", required=True, metavar="COMMAND")

    run = sub.add_parser(
        "run",
        help="run a Python program under the tracer and save what it recorded",
        usage="orvel run [-o OUT] [--format F] (script.py | -m module) [args ...]",
    )
    run.add_argument("-o", "--output", help="where to write (default: by format)")
    run.add_argument(
        "--format",
        choices=list(FORMATS),
        default="record",
        help="what to write (default: record, a saved recording)",
    )
    run.add_argument(
        "-m", dest="module", metavar="MODULE", help="run a module, as python -m does"
    )
    run.add_argument(
        "args", nargs=argparse.REMAINDER, help="the script and its arguments"
    )

    convert = sub.add_parser("convert", help="write a recording in another format")
    convert.add_argument("input", metavar="IN", help="saved recording or tree record")
    convert.add_argument("-o", "--output", required=True, metavar="OUT")
    convert.add_argument(
        "--format",
        choices=list(FORMATS),
        help="output format (default: from OUT's ending)",
    )
    convert.add_argument(
        "-q", "--quiet", action="store_true", help="no message after writing"
    )

    show = sub.add_parser(
        "show",
        help="the recording as an indented tree",
        description="The recording as an indented tree: duration, share of the "
        f"parent, name. Levels past {MAX_INDENT} keep the indentation of level "
        f"{MAX_INDENT} and show their level as [N]; control characters in names "
        "are shown escaped (\\x1b).",
    )
    show.add_argument("input", metavar="IN")
    show.add_argument(
        "--min-duration",
        type=_duration,
        default=0.0,
        metavar="D",
        help="leave out nodes shorter than D (150us, 2ms, 0.5s; "
        "a bare number is microseconds)",
    )
    show.add_argument(
        "--depth", type=_count("depth"), metavar="N", help="show N levels at most"
    )

    stats = sub.add_parser("stats", help="per-name count, total, self, min, max")
    stats.add_argument("input", metavar="IN")
    stats.add_argument(
        "--limit",
        type=_count("limit"),
        metavar="N",
        help="the N names with the most self time",
    )
    return p


def _quiet_stdout() -> None:
    """Points stdout at /dev/null, so that the interpreter's final flush does
    not fail again after the reader of a pipe went away."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    os.close(devnull)


def _flush_stdout() -> None:
    """Flushes what the command (or the program `run` ran) left in stdout; a
    program may have closed it (python -m json.tool does), as the interpreter
    allows."""
    out = sys.stdout
    if out is not None and not getattr(out, "closed", False):
        out.flush()


def main(argv: Sequence[str] | None = None) -> int:
    args = parser().parse_args(argv)
    command = importlib.import_module(f"orvel.cli.{args.command}")
    _common.hold_stderr()
    say = _common.say
    try:
        status: int = command.main(args)
        _flush_stdout()
    except CliError as e:
        # One line, whatever the message quotes (a path, a file's text).
        say(f"orvel {args.command}: error: {_common.escape(str(e))}")
        return 1
    except BrokenPipeError:
        # The reader went away (orvel show ... | head): not an error of ours.
        _quiet_stdout()
        return 0
    except KeyboardInterrupt:
        say(f"orvel {args.command}: interrupted")
        return 130
    except Terminated:
        say(f"orvel {args.command}: terminated")
        return 128 + signal.SIGTERM
    return status


def entry() -> None:
    """The console script."""
    sys.exit(main())


if __name__ == "__main__":
    entry()
