"""`orvel show IN`: the recording as an indented tree in the terminal."""

from __future__ import annotations

import argparse
import sys

from orvel import _native
from orvel.cli._common import (
    format_duration,
    read_recording,
    top_nodes,
    tree_title,
)


def main(args: argparse.Namespace) -> int:
    trees = read_recording(args.input)
    out = sys.stdout
    for i, t in enumerate(trees):
        tops = top_nodes(t)
        whole = sum(n.end - n.start for n in tops)
        if i:
            out.write("\n")
        out.write(
            f"{tree_title(t)}: {t.count} nodes, {format_duration(whole)} "
            f"in {len(tops)} top-level\n"
        )
        depth = -1 if args.depth is None else args.depth
        out.flush()
        _native.tree_view(tops, whole, args.min_duration, depth, out.buffer.write)
    if not trees:
        out.write("(the recording holds no trees)\n")
    return 0
