"""`orvel convert IN -o OUT --format F`: a recording in another format."""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Sequence

import _orvel

from orvel.cli._common import CliError, ProgressBar, read_recording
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


def write(trees: Sequence[_orvel.Tree], out: str, fmt: str) -> None:
    """Writes `trees` to `out` in `fmt`; `out` appears complete or not at all."""
    size = sum(t.count for t in trees) * 40  # about a record's bytes per node
    bar = ProgressBar(f"writing {os.path.basename(out)}", size)
    try:
        FORMATS[fmt].write(list(trees), out, bar)
    finally:
        bar.done()


def write_reporting(trees: Sequence[_orvel.Tree], out: str, fmt: str) -> None:
    """`write`, with a file system problem as a one-line CliError."""
    try:
        write(trees, out, fmt)
    except OSError as e:
        raise CliError(f"cannot write {out}: {e.strerror or e}") from None


def main(args: argparse.Namespace) -> int:
    fmt = pick_format(args.format, args.output)
    trees = read_recording(args.input)
    write_reporting(trees, args.output, fmt)
    if not args.quiet:
        print(
            f"wrote {args.output} ({fmt}); open with: "
            f"{FORMATS[fmt].viewer.format(args.output)}",
            file=sys.stderr,
        )
    return 0
