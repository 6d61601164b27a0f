"""`orvel query IN`: what was open at an instant, what overlaps an interval,
the critical paths, the longest nodes."""

from __future__ import annotations

import argparse
import sys
from typing import TYPE_CHECKING

from orvel.cli._common import (
    CliError,
    escape,
    format_duration,
    parse_duration,
    read_recording,
    tree_title,
)

if TYPE_CHECKING:
    import _orvel

    from orvel.query import Query


def _time(text: str) -> float:
    """A time in the recording (µs since its start for recorded trees), as
    --min-duration reads a duration: 150us, 2ms, 0.5s or a bare number."""
    try:
        return parse_duration(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def _count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"the count is a whole number, not {text!r}"
        ) from None
    if value < 0:
        raise argparse.ArgumentTypeError("the count is 0 or more")
    return value


def add_parser(sub: argparse._SubParsersAction) -> None:  # type: ignore[type-arg]
    p = sub.add_parser(
        "query",
        help="what was open at a time, what overlaps an interval, critical "
        "paths, the longest nodes",
        description="Times are the recording's own (µs since its start for "
        "recorded trees): 150us, 2ms, 0.5s or a bare number of µs. Nodes "
        "still open count as ending at the recording's last time and are "
        "marked (open).",
    )
    p.add_argument("input", metavar="IN")
    what = p.add_mutually_exclusive_group(required=True)
    what.add_argument("--at", type=_time, metavar="T", help="the stacks open at T")
    what.add_argument(
        "--overlapping",
        type=_time,
        nargs=2,
        metavar=("A", "B"),
        help="the nodes that meet [A, B], in start order",
    )
    what.add_argument(
        "--critical-path",
        action="store_true",
        help="each top-level node's critical path",
    )
    what.add_argument("--top", type=_count, metavar="N", help="the N longest nodes")
    p.add_argument(
        "--by",
        choices=("duration", "self"),
        default="duration",
        help="what --top ranks by (default: duration)",
    )


def _line(q: Query, n: _orvel.Node, indent: int = 0) -> str:
    mark = " (open)" if q.is_open(n) else ""
    end = q.end(n)
    return (
        f"{format_duration(n.start):>12} {format_duration(end - n.start):>12}  "
        f"{'  ' * indent}{escape(n.name)}{mark}\n"
    )


def main(args: argparse.Namespace) -> int:
    from orvel.query import Query

    trees = read_recording(args.input)
    try:
        q = Query(trees)
    except ValueError as e:
        raise CliError(f"{args.input}: {e}") from None
    out = sys.stdout
    head = f"{'start':>12} {'duration':>12}  name\n"
    if args.at is not None:
        # Each tree's own stack, then each lane open at T (a lane's stack
        # starts with the lane's node, so it is never empty).
        for stack in q.at(args.at):
            if stack.lane is None:
                out.write(f"{tree_title(stack.tree)}\n")
            else:
                name = escape(stack.lane.name)
                out.write(f"lane {name} ({tree_title(stack.tree)})\n")
            if not stack.nodes:
                out.write("  nothing open\n")
            for depth, n in enumerate(stack.nodes):
                out.write(_line(q, n, depth + 1))
        return 0
    if args.overlapping is not None:
        a, b = args.overlapping
        if a > b:
            raise CliError(f"--overlapping: {a} is after {b}")
        nodes = q.overlapping(a, b)
    elif args.top is not None:
        nodes = q.top(args.top, by=args.by)
    else:
        out.write(head)
        for path in q.critical_path():
            for n in path:
                out.write(_line(q, n))
            out.write("\n")
        return 0
    out.write(head)
    for n in nodes:
        out.write(_line(q, n))
    return 0
