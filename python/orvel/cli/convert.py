"""`orvel convert IN -o OUT --format F`: a recording in another format."""

from __future__ import annotations

import argparse
import os
from collections.abc import Sequence

import _orvel

from orvel.cli._common import (
    CliError,
    ProgressBar,
    read_recording,
    resolve_output,
    say,
)
from orvel.formats import FORMATS, by_suffix


def pick_format(fmt: str | None, out: str) -> str:
    if fmt is not None:
        return fmt
    guessed = by_suffix(out)
    if guessed is None:
        raise CliError(
            f"cannot tell the format from {out!r}: give --format ({'|'.join(FORMATS)})"
        )
    return guessed.name


def write(
    trees: Sequence[_orvel.Tree], out: str, fmt: str, merged: bool = False
) -> None:
    """Writes `trees` to `out` in `fmt`; `out` appears complete or not at all.
    `merged`: the svg format's merged flame graph."""
    size = sum(t.count for t in trees) * 40  # about a record's bytes per node
    bar = ProgressBar(f"writing {os.path.basename(out)}", size)
    try:
        if merged:
            from orvel import export

            export.flame_svg(list(trees), out, merged=True)
        else:
            FORMATS[fmt].write(list(trees), out, bar)
    finally:
        bar.done()


def write_reporting(
    trees: Sequence[_orvel.Tree],
    out: str,
    fmt: str,
    shown: str | None = None,
    merged: bool = False,
) -> None:
    """`write`, with a file system problem, or a tree the format cannot hold
    (NaN times, a cycle: the exporters' ValueError), as a one-line CliError
    naming the output as the user gave it (`shown`)."""
    try:
        write(trees, out, fmt, merged)
    except OSError as e:
        raise CliError(f"cannot write {shown or out}: {e.strerror or e}") from None
    except ValueError as e:
        raise CliError(f"cannot write {shown or out}: {e}") from None


def main(args: argparse.Namespace) -> int:
    fmt = pick_format(args.format, args.output)
    merged = bool(getattr(args, "merged", False))
    if merged and fmt != "svg":
        raise CliError(f"--merged draws the svg format's flame graph, not {fmt}")
    out = resolve_output(args.output, {"the input": args.input})
    trees = read_recording(args.input)
    write_reporting(trees, out, fmt, args.output, merged)
    if not args.quiet:
        say(
            f"wrote {args.output} ({fmt}); open with: "
            f"{FORMATS[fmt].viewer.format(args.output)}"
        )
    return 0
