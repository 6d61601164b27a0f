"""Notebook views: ``%load_ext orvel``, the ``%%orvel`` cell magic, ``%orvel_view``
and the HTML a Recorder shows itself as.

``%%orvel [--min-duration D] [--max-depth N] [--include P] [--exclude P]
[--c-calls] [--spans]`` runs its cell under the call tracer (with ``--spans``,
it records the spans the cell opens on the default recorder instead) and then
shows a flame chart, the top functions by self time and a timeline of the
top-level calls per track. ``%orvel_view PATH`` shows a saved recording the
same way. The HTML parts need nothing from IPython; the magics import it when
the extension loads.
"""

from __future__ import annotations

import argparse
import copy
import html
import importlib
import shlex
import sys
from collections.abc import Callable
from typing import Any

import _orvel

from orvel.export.svg import flame_svg
from orvel.query import query
from orvel.recording import load
from orvel.tracer import profile

__all__ = ["register_magics", "parse_cell_args", "recorder_html", "view_html"]

TOP = 15  # rows of the self-time table


def _esc(value: object) -> str:
    return html.escape(str(value), quote=True)


def _trees(source: Any) -> list[_orvel.Tree]:
    if isinstance(source, _orvel.Tree):
        return [source]
    if isinstance(source, list | tuple):
        return list(source)
    return list(source.trees())


def _inline_svg(data: bytes) -> str:
    text = data.decode("utf-8")
    # An XML declaration is not allowed inside HTML.
    if text.startswith("<?xml"):
        text = text[text.index("?>") + 2 :].lstrip()
    return text


def _table(source: Any, n: int = TOP) -> str:
    rows = query(source).summary(by="name")[:n]
    body = "".join(
        f"<tr><td>{_esc(r.name)}</td><td>{r.count}</td>"
        f"<td>{r.total:.1f}</td><td>{r.self:.1f}</td></tr>"
        for r in rows
    )
    return (
        '<table class="orvel-top"><thead><tr><th>name</th><th>count</th>'
        "<th>total µs</th><th>self µs</th></tr></thead>"
        f"<tbody>{body}</tbody></table>"
    )


def _timeline(trees: list[_orvel.Tree], width: int = 800, row: int = 14) -> str:
    """One row per tree, a bar per top-level node (the tree root's children)."""
    tracks = [(t, list(t.root.nodes)) for t in trees]
    spans = [(n.start, n.end) for _, kids in tracks for n in kids if n.end >= n.start]
    t0 = min((s for s, _ in spans), default=0.0)
    t1 = max((e for _, e in spans), default=1.0)
    scale = (width - 10) / max(t1 - t0, 1e-9)
    parts: list[str] = []
    for i, (tree, kids) in enumerate(tracks):
        y = 4 + i * (row + 4)
        parts.append(
            f'<text x="2" y="{y + row - 3}" font-size="10">{_esc(tree.tid)}</text>'
        )
        for n in kids:
            if n.end < n.start:  # still open: nothing to draw
                continue
            x = 5 + (n.start - t0) * scale
            w = max((n.end - n.start) * scale, 1.0)
            parts.append(
                f'<rect x="{x:.1f}" y="{y}" width="{w:.1f}" height="{row}" '
                f'fill="#e8a33d" opacity="0.8"><title>{_esc(n.name)} '
                f"{n.end - n.start:.1f} µs</title></rect>"
            )
    height = 8 + len(tracks) * (row + 4)
    return (
        f'<svg class="orvel-timeline" xmlns="http://www.w3.org/2000/svg" '
        f'width="{width}" height="{height}">{"".join(parts)}</svg>'
    )


def view_html(source: Any, title: str = "orvel") -> str:
    """The flame chart, the top names by self time and the timeline of
    `source` (a Recorder, a Tree or a list of trees) as one HTML fragment."""
    trees = _trees(source)
    # Notebooks do not run a script in an output (nor should they), and
    # inside HTML it would not find its SVG: the picture comes without one.
    svg = flame_svg(trees, title=title, script=False)
    assert svg is not None
    return (
        f'<div class="orvel-view"><h4>{_esc(title)}</h4>'
        f'<div class="orvel-flame">{_inline_svg(svg)}</div>'
        f"<h4>Top {TOP} by self time</h4>{_table(trees)}"
        f"<h4>Timeline</h4>{_timeline(trees)}</div>"
    )


def recorder_html(rec: Any, n: int = 5) -> str:
    """A short summary of a Recorder: its trees, nodes and top names."""
    trees = _trees(rec)
    nodes = sum(t.count for t in trees)
    top = ", ".join(
        f"{_esc(r.name)} ({r.self:.1f} µs)" for r in query(trees).summary()[:n]
    )
    return (
        f"<div><b>orvel.Recorder</b> {_esc(getattr(rec, 'name', ''))}: "
        f"{len(trees)} tree{'s' if len(trees) != 1 else ''}, {nodes} node"
        f"{'s' if nodes != 1 else ''}"
        + (f"; top by self time: {top}" if top else "")
        + "</div>"
    )


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> Any:
        raise _usage_error(f"%%orvel: {message}")


def _usage_error(message: str) -> Exception:
    try:
        from IPython.core.error import UsageError
    except ImportError:  # the HTML parts are usable without IPython
        return ValueError(message)
    return UsageError(message)


def _parser() -> argparse.ArgumentParser:
    p = _Parser(prog="%%orvel", add_help=False, exit_on_error=False)
    p.add_argument("--min-duration", type=float, default=0.0, metavar="D")
    p.add_argument("--max-depth", type=int, default=None, metavar="N")
    p.add_argument("--include", action="append", default=[], metavar="P")
    p.add_argument("--exclude", action="append", default=[], metavar="P")
    p.add_argument("--c-calls", action="store_true")
    p.add_argument("--spans", action="store_true")
    return p


def parse_cell_args(line: str) -> tuple[bool, dict[str, Any]]:
    """(spans only, the tracer's filters) from the ``%%orvel`` line; bad
    options raise UsageError."""
    try:
        words = shlex.split(line)
    except ValueError as e:
        raise _usage_error(f"%%orvel: {e}") from None
    try:
        ns = _parser().parse_args(words)
    except argparse.ArgumentError as e:
        raise _usage_error(f"%%orvel: {e}") from None
    if ns.min_duration < 0 or ns.min_duration != ns.min_duration:
        raise _usage_error("%%orvel: --min-duration must be >= 0 (microseconds)")
    if ns.max_depth is not None and ns.max_depth < 1:
        raise _usage_error("%%orvel: --max-depth must be a positive int")
    filters = {
        "min_duration": ns.min_duration,
        "max_depth": ns.max_depth,
        "include": ns.include,
        "exclude": ns.exclude,
        "c_calls": ns.c_calls,
    }
    if ns.spans and words != ["--spans"]:
        raise _usage_error("%%orvel: --spans takes no tracer filters")
    return ns.spans, filters


# A node as _node_ids and _new_spans know it: its tree, depth, start and name
# (node ids are not kept by every tree; a start never changes once open).
_Key = tuple[str, int, float, str]


def _node_ids(rec: Any) -> set[_Key]:
    """Every node `rec` holds (walked with a stack)."""
    seen: set[_Key] = set()
    for t in rec.trees():
        stack = [(1, n) for n in t.root.nodes]
        while stack:
            depth, n = stack.pop()
            seen.add((t.tid, depth, n.start, n.name))
            stack.extend((depth + 1, c) for c in n.nodes)
    return seen


def _new_spans(rec: Any, before: set[_Key]) -> list[_orvel.Tree]:
    """Copies of the spans `rec` gained since `before` (see _node_ids), each
    with what is under it, one new tree per tree that gained any. A span
    gained under an older one (a task's lane that outlives the cell) comes up
    to the top level of the copy."""
    out: list[_orvel.Tree] = []
    for t in rec.trees():
        found: list[_orvel.Node] = []
        stack = [(1, n) for n in reversed(t.root.nodes)]
        while stack:
            depth, n = stack.pop()
            if (t.tid, depth, n.start, n.name) in before:
                stack.extend((depth + 1, c) for c in reversed(n.nodes))
            else:
                found.append(n)
        if found:
            nt = _orvel.Tree()
            for n in found:
                nt.add_node(copy.deepcopy(n))
            out.append(nt)
    return out


def _show(make: Any, failing: bool) -> None:
    # With the cell failing, a failure here must not replace the cell's
    # exception, so it is only reported.
    shown: Any = importlib.import_module("IPython.display")
    try:
        shown.display(shown.HTML(make()))
    except Exception as e:
        if not failing:
            raise
        print(f"orvel: could not show the recording: {e!r}", file=sys.stderr)


def _cell_magic(self: Any, line: str, cell: str, default: Any) -> None:
    spans, filters = parse_cell_args(line)
    start: Callable[[], object]
    stop: Callable[[], object]
    code = compile(self.shell.transform_cell(cell), "<%%orvel cell>", "exec")
    if spans:
        rec = default()
        before = _node_ids(rec)

        start = stop = lambda: None

        def view() -> str:
            return view_html(_new_spans(rec, before), "orvel spans")

    else:
        prof = profile(**filters)
        start, stop = prof.start, prof.stop

        def view() -> str:
            return view_html(prof.recorder, "orvel")

    start()
    try:
        exec(code, self.shell.user_ns)
    except BaseException:
        stop()
        _show(view, failing=True)
        raise
    stop()
    _show(view, failing=False)


def _view_magic(self: Any, line: str) -> None:
    try:
        words = shlex.split(line)
    except ValueError as e:
        raise _usage_error(f"%orvel_view: {e}") from None
    if len(words) != 1:
        raise _usage_error("%orvel_view takes one PATH")
    _show(lambda: view_html(load(words[0]), words[0]), failing=False)


def register_magics(ipython: Any, default_recorder: Callable[[], Any]) -> None:
    """Registers ``%%orvel`` and ``%orvel_view`` on `ipython`;
    `default_recorder` gives the recorder ``--spans`` reads (orvel.recorder,
    passed in so that this module need not import the one that uses it)."""
    # Through importlib, as Any: IPython is optional and only partly typed.
    magic: Any = importlib.import_module("IPython.core.magic")

    def orvel(self: Any, line: str, cell: str) -> None:
        _cell_magic(self, line, cell, default_recorder)

    # The magics are found by these functions' names.
    def orvel_view(self: Any, line: str) -> None:
        _view_magic(self, line)

    # Built with type(): a class statement here would be a name of this
    # module's to the type checker, which no runtime object matches.
    magics = type(
        "OrvelMagics",
        (magic.Magics,),
        {"orvel": magic.cell_magic(orvel), "orvel_view": magic.line_magic(orvel_view)},
    )
    ipython.register_magics(magic.magics_class(magics))
