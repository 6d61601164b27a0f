"""The `orvel` command line: argument parsing only; each subcommand lives in
orvel/cli/<name>.py."""

from __future__ import annotations

import argparse
import importlib
import os
import sys
from collections.abc import Sequence

from orvel.cli._common import CliError, parse_duration
from orvel.formats import FORMATS


def _duration(text: str) -> float:
    try:
        return parse_duration(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def _depth(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError("the depth is 0 or more")
    return value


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

    show = sub.add_parser("show", help="the recording as an indented tree")
    show.add_argument("input", metavar="IN")
    show.add_argument(
        "--min-duration",
        type=_duration,
        default=0.0,
        metavar="D",
        help="leave out nodes shorter than D (150us, 2ms, 0.5s; "
        "a bare number is microseconds)",
    )
    show.add_argument("--depth", type=_depth, metavar="N", help="show N levels at most")

    stats = sub.add_parser("stats", help="per-name count, total, self, min, max")
    stats.add_argument("input", metavar="IN")
    stats.add_argument(
        "--limit", type=_depth, metavar="N", help="the N names with the most self time"
    )
    return p


def _quiet_stdout() -> None:
    """Points stdout at /dev/null, so that the interpreter's final flush does
    not fail again after the reader of a pipe went away."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    os.close(devnull)


def main(argv: Sequence[str] | None = None) -> int:
    args = parser().parse_args(argv)
    command = importlib.import_module(f"orvel.cli.{args.command}")
    try:
        status: int = command.main(args)
        sys.stdout.flush()
    except CliError as e:
        print(f"orvel {args.command}: error: {e}", file=sys.stderr)
        return 1
    except BrokenPipeError:
        # The reader went away (orvel show ... | head): not an error of ours.
        _quiet_stdout()
        return 0
    except KeyboardInterrupt:
        print(f"orvel {args.command}: interrupted", file=sys.stderr)
        return 130
    return status


def entry() -> None:
    """The console script."""
    sys.exit(main())


if __name__ == "__main__":
    entry()
