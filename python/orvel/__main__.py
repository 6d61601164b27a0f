"""The `orvel` command line: argument parsing only; each subcommand lives in
orvel/cli/<name>.py."""

from __future__ import annotations

import argparse
import importlib
import os
import signal
import sys
from collections.abc import Callable, Sequence
from typing import Any

from orvel.cli import _common
from orvel.cli._common import CliError, Terminated, parse_duration
from orvel.cli.show import MAX_INDENT
from orvel.cli.view import DEFAULT_UI
from orvel.formats import FORMATS, by_suffix


def _duration(text: str) -> float:
    try:
        return parse_duration(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def _count(what: str, least: int = 0, most: int | None = None) -> Callable[[str], int]:
    """An argument type for a whole number from `least` to `most`, named
    `what` in the message when it is not one."""

    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(
                f"the {what} is a whole number, not {text!r}"
            ) from None
        if value < least:
            raise argparse.ArgumentTypeError(f"the {what} is {least} or more")
        if most is not None and value > most:
            raise argparse.ArgumentTypeError(f"the {what} is at most {most}")
        return value

    return parse


def _module_prefix(text: str) -> str:
    """A module name or the start of one: `json`, `json.decoder`, `myapp.`."""
    parts = text.removesuffix(".").split(".")
    if not all(part.isidentifier() for part in parts):
        raise argparse.ArgumentTypeError(
            f"not a module name prefix: {text!r} (use e.g. json, myapp.db, myapp.)"
        )
    return text


def _version() -> str:
    import importlib.metadata

    try:
        return importlib.metadata.version("orvel")
    except importlib.metadata.PackageNotFoundError:
        import orvel

        return str(getattr(orvel, "__version__", "(version unknown)"))


class _Version(argparse.Action):
    """--version, looked up only when asked for: reading the package's
    metadata costs every other command its start-up time."""

    def __init__(self, option_strings: Sequence[str], dest: str, **kw: Any) -> None:
        super().__init__(option_strings, dest, nargs=0, **kw)

    def __call__(self, parser: argparse.ArgumentParser, *args: object) -> None:
        sys.stdout.write(f"orvel {_version()}\n")
        parser.exit()


class _Subcommand(argparse.ArgumentParser):
    """A subcommand's parser reports arguments it does not know itself, with
    its own usage line, where argparse hands them up to the top level's."""

    def parse_known_args(  # type: ignore[override]
        self, args: Sequence[str] | None = None, namespace: Any = None
    ) -> tuple[argparse.Namespace, list[str]]:
        known, unknown = super().parse_known_args(args, namespace)
        if unknown:
            self.error(f"unrecognized arguments: {' '.join(unknown)}")
        return known, []


RUN_EXAMPLES = """\
Everything after the script (or after -m MODULE) goes to the program as it
is, as python passes it; orvel's options come before it, and -- ends them
(orvel run -- -odd-name.py).

examples:
  orvel run app.py --its-args
  orvel run -o app.perfetto-trace -m pkg.tool --verbose input.txt
  orvel run --min-duration 50us --max-depth 30 --include myapp app.py
  orvel run --exclude json --exclude logging. --c-calls app.py
  orvel run --open app.py
"""


def parser() -> argparse.ArgumentParser:
    return _parsers()[0]


def _parsers() -> tuple[argparse.ArgumentParser, argparse.ArgumentParser]:
    """The command line's parser and its `run` subcommand's."""
    p = argparse.ArgumentParser(
        prog="orvel", description="Record, convert and look at orvel recordings."
    )
    p.add_argument(
        "--version", action=_Version, help="show the version of orvel and exit"
    )
    sub = p.add_subparsers(
        dest="command", required=True, metavar="COMMAND", parser_class=_Subcommand
    )

    run = sub.add_parser(
        "run",
        help="run a Python program under the tracer and save what it recorded",
        usage="orvel run [options] (script.py | -m module) [args ...]",
        epilog=RUN_EXAMPLES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    run.add_argument(
        "-o", "--output", help="where to write (default: by format)", metavar="OUT"
    )
    run.add_argument(
        "--format",
        choices=list(FORMATS),
        help="what to write (default: from OUT's ending, else record, a saved "
        "recording)",
    )
    run.add_argument(
        "-m",
        dest="module",
        metavar="MODULE",
        help="run a module, as python -m does; what follows goes to it",
    )
    run.add_argument(
        "--min-duration",
        type=_duration,
        default=0.0,
        metavar="D",
        help="drop childless calls shorter than D (150us, 2ms, 0.5s; a bare "
        "number is microseconds)",
    )
    run.add_argument(
        "--max-depth",
        # The tracer counts levels in a machine word.
        type=_count("depth", least=1, most=sys.maxsize),
        metavar="N",
        help="drop calls more than N levels deep",
    )
    run.add_argument(
        "--include",
        action="append",
        type=_module_prefix,
        default=[],
        metavar="PREFIX",
        help="record only functions of the modules PREFIX names (json: json "
        "and json.decoder; a PREFIX ending in . any module name it starts); "
        "repeatable",
    )
    run.add_argument(
        "--exclude",
        action="append",
        type=_module_prefix,
        default=[],
        metavar="PREFIX",
        help="do not record functions of these modules (as --include); repeatable",
    )
    run.add_argument(
        "--c-calls",
        action="store_true",
        help="also record calls of C functions (builtins.len, ...)",
    )
    run.add_argument(
        "--open",
        action="store_true",
        help="when the program ends, open what it recorded in the Perfetto UI "
        "(as orvel view does)",
    )
    run.add_argument(
        "--ui",
        default=DEFAULT_UI,
        metavar="URL",
        help=f"with --open, the Perfetto UI to open (default {DEFAULT_UI})",
    )
    run.add_argument(
        "--no-children",
        dest="children",
        action="store_false",
        help="record this process only, not the Python processes it starts",
    )

    convert = sub.add_parser("convert", help="write a recording in another format")
    convert.add_argument("input", metavar="IN", help="saved recording or tree record")
    convert.add_argument("-o", "--output", required=True, metavar="OUT")
    convert.add_argument(
        "--format",
        choices=list(FORMATS),
        help="output format (default: from OUT's ending: "
        f"{', '.join(e for f in FORMATS.values() for e in f.suffixes)})",
    )
    convert.add_argument(
        "--merged",
        action="store_true",
        help="with --format svg: a flame graph that merges equal call paths "
        "(widths by total time), in place of the time-ordered chart",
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
    show.add_argument(
        "--merged",
        action="store_true",
        help="the summary by call path as one tree: each path's total, share "
        "of the whole and count, children by total",
    )
    show.add_argument(
        "--min-share",
        type=float,
        default=1.0,
        metavar="P",
        help="with --merged, fold paths under P percent of the whole into one "
        "line (default 1)",
    )

    stats = sub.add_parser("stats", help="per-name count, total, self, min, max")
    stats.add_argument("input", metavar="IN")
    stats.add_argument(
        "--limit",
        type=_count("limit"),
        metavar="N",
        help="the N names with the most self time",
    )
    importlib.import_module("orvel.cli.query").add_parser(sub)
    importlib.import_module("orvel.cli.diff").add_parser(sub)
    importlib.import_module("orvel.cli.view").add_parser(sub)
    return p, run


def _takes_value(run: argparse.ArgumentParser, option: str) -> bool | None:
    """Whether `run`'s option `option` (or the one it abbreviates, as argparse
    allows) is followed by a value; None for an option `run` does not know."""
    found = run._option_string_actions.get(option)
    if found is None and option.startswith("--"):
        named = {
            a for s, a in run._option_string_actions.items() if s.startswith(option)
        }
        found = named.pop() if len(named) == 1 else None
    return None if found is None else found.nargs != 0


def _split_run(
    run: argparse.ArgumentParser, argv: list[str]
) -> tuple[list[str], str | None, list[str]]:
    """`orvel run`'s own arguments, the module (-m) and what goes to the
    program: orvel's options end at the script, at -m MODULE or at `--`, and
    everything from there on is the program's, untouched, as python takes
    its own command line."""
    i = 0
    while i < len(argv):
        arg = argv[i]
        if arg == "--":
            return argv[:i], None, argv[i + 1 :]
        if arg == "-m" and i + 1 < len(argv):
            return argv[:i], argv[i + 1], argv[i + 2 :]
        if arg.startswith("-m") and len(arg) > 2:
            return argv[:i], arg[2:], argv[i + 1 :]
        if arg == "-" or not arg.startswith("-"):
            return argv[:i], None, argv[i:]
        name = arg.split("=", 1)[0] if arg.startswith("--") else arg[:2]
        attached = "=" in arg if arg.startswith("--") else len(arg) > 2
        i += 2 if _takes_value(run, name) and not attached else 1
    return argv, None, []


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


def parse(argv: Sequence[str] | None = None) -> argparse.Namespace:
    """The command line's namespace; for `run`, `module` and `args` (the
    script, then its arguments, or the module's arguments) come from
    `_split_run`, never from argparse, which would take the program's options
    for orvel's."""
    p, run = _parsers()
    words = list(sys.argv[1:] if argv is None else argv)
    at = next((i for i, w in enumerate(words) if not w.startswith("-")), None)
    if at is None or words[at] != "run":
        return p.parse_args(words)
    own, module, program = _split_run(run, words[at + 1 :])
    args = p.parse_args(words[: at + 1] + own)
    args.module, args.args = module, program
    if args.format is None:
        guessed = by_suffix(args.output) if args.output else None
        args.format = "record" if guessed is None else guessed.name
    return args


def main(argv: Sequence[str] | None = None) -> int:
    args = parse(argv)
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
