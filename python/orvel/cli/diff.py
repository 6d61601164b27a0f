"""`orvel diff BASE HEAD`: per call path (or name), how count and time moved;
exits 1 when a --fail-on threshold is passed."""

from __future__ import annotations

import argparse
import math
import sys

from orvel.cli._common import CliError, escape, format_duration, read_recording, say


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


def _ratio(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"the ratio is a number, not {text!r}"
        ) from None
    if not value > 0 or math.isinf(value):
        raise argparse.ArgumentTypeError("the ratio is a positive number (1.2: +20%)")
    return value


def add_parser(sub: argparse._SubParsersAction) -> None:  # type: ignore[type-arg]
    p = sub.add_parser(
        "diff",
        help="how count, total and self time moved from one recording to another",
    )
    p.add_argument("base", metavar="BASE")
    p.add_argument("head", metavar="HEAD")
    p.add_argument(
        "--by",
        choices=("path", "name"),
        default="path",
        help="compare per call path (default) or per name",
    )
    p.add_argument(
        "--limit", type=_count, metavar="N", help="show the N largest changes"
    )
    p.add_argument(
        "--fail-on-count",
        type=_count,
        metavar="N",
        help="exit 1 when a row's count grew by more than N",
    )
    p.add_argument(
        "--fail-on-self",
        type=_ratio,
        metavar="R",
        help="exit 1 when a row's self time grew past R times base's (1.2: +20%%)",
    )


def _signed(us: float) -> str:
    return ("+" if us > 0 else "") + format_duration(us)


def _key(key: object) -> str:
    if isinstance(key, tuple):
        return escape(" > ".join(key))
    return escape(str(key))


def main(args: argparse.Namespace) -> int:
    from orvel.diff import Diff
    from orvel.query import Query

    queries = []
    for path in (args.base, args.head):
        trees = read_recording(path)
        try:
            queries.append(Query(trees))
        except ValueError as e:
            raise CliError(f"{path}: {e}") from None
    d = Diff(*queries)
    rows = d.rows(by=args.by)
    shown = rows if args.limit is None else rows[: args.limit]
    table = [
        (
            f"{r.count_base}",
            f"{r.count_head}",
            f"{r.count_delta:+d}",
            format_duration(r.self_base),
            format_duration(r.self_head),
            _signed(r.self_delta),
            _signed(r.total_delta),
            r.status,
            _key(r.key),
        )
        for r in shown
    ]
    head = ("base", "head", "dcount", "self base", "self head", "dself", "dtotal", "")
    widths = [
        max([len(h), *(len(line[i]) for line in table)]) for i, h in enumerate(head)
    ]
    out = sys.stdout
    cells = "  ".join(h.rjust(w) for h, w in zip(head, widths, strict=True))
    out.write(f"{cells}  {args.by}\n")
    for line in table:
        cells = "  ".join(c.rjust(w) for c, w in zip(line, widths, strict=False))
        out.write(f"{cells}  {line[-1]}\n")
    if args.fail_on_count is None and args.fail_on_self is None:
        return 0
    failed = d.regressions(
        count=args.fail_on_count, self_ratio=args.fail_on_self, by=args.by
    )
    if failed:
        say(
            f"orvel diff: {len(failed)} {'row' if len(failed) == 1 else 'rows'} "
            f"passed the thresholds, the first: {_key(failed[0].key)}"
        )
        return 1
    return 0
