"""`orvel stats IN`: per node name, calls, total, self time, min and max."""

from __future__ import annotations

import argparse
import sys

from orvel import _native
from orvel.cli._common import escape, format_duration, read_recording, top_nodes

Row = list[float]  # count, total, self, min, max


def main(args: argparse.Namespace) -> int:
    trees = read_recording(args.input)
    rows: dict[str, Row] = {}
    for t in trees:
        for name, count, total, self_, lo, hi in _native.name_stats(top_nodes(t)):
            row = rows.get(name)
            if row is None:
                rows[name] = [count, total, self_, lo, hi]
            else:
                row[0] += count
                row[1] += total
                row[2] += self_
                row[3] = min(row[3], lo)
                row[4] = max(row[4], hi)
    ordered = sorted(rows.items(), key=lambda item: -item[1][2])
    if args.limit is not None:
        ordered = ordered[: args.limit]
    head = ("count", "total", "self", "min", "max")
    table = [
        (f"{int(r[0])}", *(format_duration(v) for v in r[1:]), escape(name))
        for name, r in ordered
    ]
    widths = [
        max([len(h), *(len(line[i]) for line in table)]) for i, h in enumerate(head)
    ]
    out = sys.stdout
    out.write(
        "  ".join(h.rjust(w) for h, w in zip(head, widths, strict=True)) + "  name\n"
    )
    for line in table:
        cells = "  ".join(c.rjust(w) for c, w in zip(line, widths, strict=False))
        out.write(f"{cells}  {line[-1]}\n")
    return 0
