"""`orvel show IN`: the recording as an indented tree in the terminal.

Levels deeper than MAX_INDENT are not indented further: such a line keeps
the indentation of level MAX_INDENT and says its level, as in `[65] name`.
A chain of calls 20 000 deep would otherwise print 400 MB of spaces.

`orvel show --merged IN` shows the summary by call path instead, as one tree
for the whole recording (every thread's paths merged): each path's total,
its share of the whole (the top-level paths' totals) and how often it ran,
children by total. The paths under `--min-share` percent of the whole (and
shorter than `--min-duration`) are folded into one line per parent, saying
how many and their summed total."""

from __future__ import annotations

import argparse
import math
import sys
from collections.abc import Callable

import _orvel

from orvel import _native
from orvel.cli._common import (
    CliError,
    counted,
    escape,
    format_duration,
    needs_escape,
    read_recording,
    top_nodes,
    tree_title,
)

MAX_INDENT = 64

Write = Callable[[bytes], object]

# Pieces of about this size go to `write`, as the native view sends them.
_PIECE = 1 << 20


def _duration(us: float) -> str:
    # As the native view writes it: 11 characters, right aligned.
    if not math.isfinite(us):
        return "          ?"
    if abs(us) >= 1e6:
        return f"{us / 1e6:9.3f} s"
    if abs(us) >= 1e3:
        return f"{us / 1e3:8.3f} ms"
    return f"{us:8.3f} us"


def _share(part: float, whole: float) -> str:
    if whole > 0.0 and math.isfinite(whole) and math.isfinite(part):
        return f" {100.0 * part / whole:5.1f}%"
    return "      -"


def _kept(nodes: list[_orvel.Node], min_us: float) -> list[_orvel.Node]:
    """The nodes not shorter than `min_us`, longest first; ties keep their
    recorded order (sorted() is stable, reversed or not)."""
    kept = [n for n in nodes if not (n.span < min_us)]
    kept.sort(key=lambda n: n.span, reverse=True)
    return kept


def python_view(
    tops: list[_orvel.Node],
    whole: float,
    min_us: float,
    max_depth: int,
    write: Write,
    skip: int = 0,
) -> None:
    """The native `tree_view`'s lines, with names escaped and levels past
    MAX_INDENT numbered instead of indented; the first `skip` lines are left
    out (the native view wrote them already). For the trees the native view
    cannot show as they are; an explicit stack, so any depth is fine."""
    if max_depth == 0:
        return
    limit = max_depth if max_depth > 0 else math.inf
    capped = " " * (2 * (MAX_INDENT - 1))
    stack = [(n, 1, whole) for n in reversed(_kept(tops, min_us))]
    lines: list[str] = []
    size = 0
    while stack:
        node, depth, parent_span = stack.pop()
        span = node.span
        if skip:
            skip -= 1
        else:
            indent = " " * (2 * (depth - 1)) if depth <= MAX_INDENT else capped
            level = "" if depth <= MAX_INDENT else f"[{depth}] "
            line = (
                f"{_duration(span)}{_share(span, parent_span)}  "
                f"{indent}{level}{escape(node.name)}\n"
            )
            lines.append(line)
            size += len(line)
            if size >= _PIECE:
                write("".join(lines).encode("utf-8", "backslashreplace"))
                lines.clear()
                size = 0
        if depth < limit:
            children = node.nodes
            if children:
                stack.extend(
                    (c, depth + 1, span) for c in reversed(_kept(children, min_us))
                )
    if lines:
        write("".join(lines).encode("utf-8", "backslashreplace"))


class _TooDeep(Exception):
    """Stops the native view at its first line past MAX_INDENT."""


def _native_until_deep(
    tops: list[_orvel.Node], whole: float, min_us: float, write: Write
) -> int | None:
    """The native view, written through `write` up to its first line deeper
    than MAX_INDENT: None when there is none, else the number of lines
    written. The view is asked for one level more than the cap, so that no
    line it makes is longer than the cap allows."""
    # A line's indentation follows the share column, which ends in '%' or
    # '-', and two spaces. A name holding the same text only makes the walk
    # hand over early, to a view that writes the same lines.
    marks = [c + b" " * (2 + 2 * MAX_INDENT) for c in (b"%", b"-")]
    written = 0

    def scan(piece: bytes) -> None:
        nonlocal written
        hits = [i for i in (piece.find(m) for m in marks) if i >= 0]
        if not hits:
            write(piece)
            written += piece.count(b"\n")
            return
        start = piece.rfind(b"\n", 0, min(hits)) + 1
        if start:
            write(piece[:start])
            written += piece.count(b"\n", 0, start)
        raise _TooDeep

    try:
        _native.tree_view(tops, whole, min_us, MAX_INDENT + 1, scan)
    except _TooDeep:
        return written
    return None


def tree_view(
    tops: list[_orvel.Node], whole: float, min_us: float, max_depth: int, write: Write
) -> None:
    """The tree under `tops` as text: natively, unless a name needs escaping
    or the tree is deeper than MAX_INDENT (then from where it first is)."""
    if any(needs_escape(row[0]) for row in _native.name_stats(tops)):
        python_view(tops, whole, min_us, max_depth, write)
    elif 0 <= max_depth <= MAX_INDENT:
        _native.tree_view(tops, whole, min_us, max_depth, write)
    else:
        done = _native_until_deep(tops, whole, min_us, write)
        if done is not None:
            python_view(tops, whole, min_us, max_depth, write, skip=done)


def merged_view(
    trees: list[_orvel.Tree],
    min_share: float,
    min_us: float,
    max_depth: int,
    write: Callable[[str], object],
) -> None:
    """The summary by path as an indented tree; an explicit stack, so any
    depth is fine."""
    from orvel.query import Query

    rows = Query(trees).summary("path")
    children: dict[tuple[str, ...], list[tuple[float, int, str]]] = {}
    for r in rows:
        children.setdefault(r.path[:-1], []).append((r.total, r.count, r.path[-1]))
    whole = sum(total for total, _, _ in children.get((), []))
    write(
        f"merged: {counted(len(rows), 'path')}, {format_duration(whole)} "
        f"in {counted(sum(c for _, c, _ in children.get((), [])), 'top-level call')}\n"
    )
    least = whole * min_share / 100.0
    limit = max_depth if max_depth >= 0 else math.inf
    capped = " " * (2 * (MAX_INDENT - 1))

    def level(path: tuple[str, ...]) -> list[tuple[tuple[str, ...], float, int]]:
        # Longest first; ties by name, so that the view does not depend on
        # the order the summary's rows came in.
        kids = sorted(children.get(path, []), key=lambda k: (-k[0], k[2]))
        shown = [k for k in kids if not (k[0] < least or k[0] < min_us)]
        folded = [k for k in kids if k[0] < least or k[0] < min_us]
        out = [(path + (name,), total, count) for total, count, name in shown]
        if folded:
            out.append((path, sum(k[0] for k in folded), -len(folded)))
        return out

    stack = list(reversed(level(()))) if limit > 0 else []
    lines: list[str] = []
    while stack:
        path, total, count = stack.pop()
        # A folded line carries its parent's path and minus how many it folds.
        depth = len(path) + (1 if count < 0 else 0)
        indent = " " * (2 * (depth - 1)) if depth <= MAX_INDENT else capped
        mark = "" if depth <= MAX_INDENT else f"[{depth}] "
        if count < 0:
            what = f"({counted(-count, 'path')} under the share, folded)"
            lines.append(
                f"{_duration(total)}{_share(total, whole)}  {'':>9}  "
                f"{indent}{mark}{what}\n"
            )
        else:
            lines.append(
                f"{_duration(total)}{_share(total, whole)}  {count:>8}x  "
                f"{indent}{mark}{escape(path[-1])}\n"
            )
            if depth < limit:
                stack.extend(reversed(level(path)))
        if len(lines) >= 4096:
            write("".join(lines))
            lines.clear()
    write("".join(lines))


def main(args: argparse.Namespace) -> int:
    trees = read_recording(args.input)
    if getattr(args, "merged", False):
        share = args.min_share
        if not 0.0 <= share <= 100.0:  # also NaN
            raise CliError(f"--min-share is a percentage from 0 to 100, not {share}")
        depth = -1 if args.depth is None else args.depth
        merged_view(trees, share, args.min_duration, depth, sys.stdout.write)
        return 0
    out = sys.stdout
    depth = -1 if args.depth is None else args.depth
    for i, t in enumerate(trees):
        tops = top_nodes(t)
        whole = sum(n.end - n.start for n in tops)
        if i:
            out.write("\n")
        out.write(
            f"{tree_title(t)}: {counted(t.count, 'node')}, {format_duration(whole)} "
            f"in {len(tops)} top-level\n"
        )
        out.flush()
        tree_view(tops, whole, args.min_duration, depth, out.buffer.write)
    if not trees:
        out.write("(the recording holds no trees)\n")
    return 0
