"""`orvel convert IN -o OUT --format F`: a recording in another format."""

from __future__ import annotations

import argparse
import importlib
import os
import sys
from collections.abc import Callable, Sequence
from typing import Any

import _orvel

from orvel._files import AtomicFile
from orvel.cli._common import CliError, ProgressBar, read_recording
from orvel.recording import save

# Exporter formats: the function of orvel.export that writes each.
EXPORTERS = {
    "chrome": "chrome_trace",
    "perfetto": "perfetto",
    "speedscope": "speedscope",
    "collapsed": "collapsed",
    "otlp": "otlp_json",
    "svg": "flame_svg",
}
FORMATS = ["record", "dot", *EXPORTERS]

# What a file name's ending says about the wanted format, when --format is
# not given.
SUFFIXES = {
    ".orvel": "record",
    ".dot": "dot",
    ".gv": "dot",
    ".svg": "svg",
    ".folded": "collapsed",
    ".collapsed": "collapsed",
}

# How to open each format, printed after writing.
VIEWERS = {
    "record": "orvel show {0}  (or orvel.load in Python)",
    "dot": "dot -Tsvg {0} -o tree.svg  (Graphviz)",
    "chrome": "chrome://tracing or https://ui.perfetto.dev (Open trace file)",
    "perfetto": "https://ui.perfetto.dev (Open trace file)",
    "speedscope": "https://www.speedscope.app (drop the file)",
    "collapsed": "flamegraph.pl {0} > flame.svg, or https://www.speedscope.app",
    "otlp": "an OpenTelemetry collector (POST to /v1/traces)",
    "svg": "any web browser",
}


def pick_format(fmt: str | None, out: str) -> str:
    if fmt is not None:
        return fmt
    guessed = SUFFIXES.get(os.path.splitext(out)[1].lower())
    if guessed is None:
        raise CliError(
            f"cannot tell the format from {out!r}: give --format ({'|'.join(FORMATS)})"
        )
    return guessed


def exporter(fmt: str) -> Callable[..., Any]:
    try:
        module = importlib.import_module("orvel.export")
    except ImportError as e:
        raise CliError(
            f"format {fmt!r} needs orvel.export, which cannot be imported here ({e})"
        ) from None
    fn: Callable[..., Any] | None = getattr(module, EXPORTERS[fmt], None)
    if fn is None:
        raise CliError(f"format {fmt!r}: orvel.export has no {EXPORTERS[fmt]}()")
    return fn


def write(trees: Sequence[_orvel.Tree], out: str, fmt: str) -> None:
    """Writes `trees` to `out` in `fmt`; `out` appears complete or not at all."""
    if fmt == "record":
        size = sum(t.count for t in trees) * 40  # about a record's bytes per node
        bar = ProgressBar(f"writing {os.path.basename(out)}", size)
        try:
            save(list(trees), out, progress=bar)
        finally:
            bar.done()
        return
    if fmt == "dot":
        with AtomicFile(out) as f:
            for t in trees:
                f.write(t.to_dot_string().encode("utf-8"))
        return
    exporter(fmt)(list(trees), out)  # which writes a path atomically itself


def write_reporting(trees: Sequence[_orvel.Tree], out: str, fmt: str) -> None:
    """`write`, with a file system problem as a one-line CliError."""
    try:
        write(trees, out, fmt)
    except OSError as e:
        raise CliError(f"cannot write {out}: {e.strerror or e}") from None


def main(args: argparse.Namespace) -> int:
    fmt = pick_format(args.format, args.output)
    if fmt not in FORMATS[:2]:
        exporter(fmt)  # a missing exporter fails before the input is read
    trees = read_recording(args.input)
    write_reporting(trees, args.output, fmt)
    if not args.quiet:
        print(
            f"wrote {args.output} ({fmt}); open with: "
            f"{VIEWERS[fmt].format(args.output)}",
            file=sys.stderr,
        )
    return 0
