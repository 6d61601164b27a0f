"""Pictures: a self-contained SVG flame chart, and the DOT export through
Graphviz."""

from __future__ import annotations

import re
import shutil
import subprocess
from typing import Any, overload
from xml.sax.saxutils import escape, quoteattr

from orvel.export._walk import (
    Dest,
    Flat,
    base_of,
    by_lane,
    emit,
    epoch_of,
    flatten,
    repr_text,
    shift_of,
    text,
    tracks_of,
    trees_of,
    wall_ns,
)
from orvel.export._walk import now_us as _now

# XML 1.0 cannot hold C0 controls other than tab, newline and carriage return,
# nor U+FFFE/U+FFFF; such characters are shown as U+FFFD.
_NOT_XML = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ufffe\uffff]")


def _xml(value: Any) -> str:
    return escape(_NOT_XML.sub("\ufffd", text(value)))


def _attr(value: Any) -> str:
    return quoteattr(_NOT_XML.sub("\ufffd", text(value)))


def _duration(ns: int) -> str:
    for unit, scale in (("s", 10**9), ("ms", 10**6), ("µs", 10**3)):
        if ns >= scale:
            return f"{ns / scale:.3f} {unit}"
    return f"{ns} ns"


def _color(name: str) -> str:
    # Warm colours, stable per name, as flame graphs are usually drawn.
    h = 0
    for ch in name[:32]:
        h = (h * 31 + ord(ch)) & 0xFFFFFFFF
    return f"rgb({205 + h % 50},{80 + (h >> 8) % 120},{(h >> 16) % 60})"


@overload
def flame_svg(
    source: Any,
    dest: None = None,
    *,
    width: int = ...,
    row_height: int = ...,
    min_width: float = ...,
    title: str = ...,
    now_us: float | None = ...,
) -> bytes: ...
@overload
def flame_svg(
    source: Any,
    dest: Dest,
    *,
    width: int = ...,
    row_height: int = ...,
    min_width: float = ...,
    title: str = ...,
    now_us: float | None = ...,
) -> None: ...
def flame_svg(
    source: Any,
    dest: Any = None,
    *,
    width: int = 1200,
    row_height: int = 18,
    min_width: float = 0.1,
    title: str = "orvel flame chart",
    now_us: float | None = None,
) -> bytes | None:
    """Writes a flame chart as one self-contained SVG: time on x, depth on y,
    a row of boxes per depth, a band per track and per lane (a node whose
    extra has `"orvel.lane"`, and everything under it). Each box carries its
    name and a tooltip (`<title>`) with name, duration and extra. Boxes
    narrower than `min_width` pixels are left out."""
    _, tracks = tracks_of(source)
    at = wall_ns()
    base = base_of(tracks)
    flats: list[tuple[str, list[Flat]]] = []
    for t in tracks:
        lanes = by_lane(
            t.tree, _now(now_us, t.epoch_ns, at), shift_of(t, base), t.also_open
        )
        flats.extend((t.name if lane is None else lane, flat) for lane, flat in lanes)
    spans = [(f[0][2], max(x[3] for x in f)) for _, f in flats if f]
    t0 = min((s for s, _ in spans), default=0)
    t1 = max((e for _, e in spans), default=1)
    total = max(t1 - t0, 1)
    scale = (width - 20) / total
    body: list[str] = []
    y = 40
    boxes = 0
    for band, flat in flats:
        body.append(f'<text class="track" x="10" y="{y + 12}">{_xml(band)}</text>')
        y += row_height
        depth_max = 0
        for depth, name, start, end, extra, is_open in flat:
            w = (end - start) * scale
            if w < min_width:
                continue
            depth_max = max(depth_max, depth)
            x = 10 + (start - t0) * scale
            top = y + depth * row_height
            tip = (
                f"{name} ({_duration(end - start)}{', unfinished' if is_open else ''})"
            )
            if extra:
                tip += "\n" + "\n".join(
                    f"{text(k)} = {repr_text(v)}" for k, v in extra.items()
                )
            chars = int((w - 6) / 7)
            label = (
                name
                if len(name) <= chars
                else (name[: max(chars - 1, 0)] + "…" if chars > 2 else "")
            )
            body.append(
                f'<g><title>{_xml(tip)}</title><rect x="{x:.2f}" y="{top}" width="{w:.2f}" '
                f'height="{row_height - 1}" fill="{_color(name)}"/>'
                + (
                    f'<text x="{x + 3:.2f}" y="{top + row_height - 5}">{_xml(label)}</text>'
                    if label
                    else ""
                )
                + "</g>"
            )
            boxes += 1
        y += (depth_max + 1) * row_height + row_height
    height = y + 10
    head = (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
        f'viewBox="0 0 {width} {height}" data-boxes="{boxes}">\n'
        "<style>text{font:12px sans-serif;fill:#000;pointer-events:none}"
        "text.track{font-weight:bold}rect{stroke:#fff;stroke-width:0.5}"
        "g:hover rect{stroke:#000}</style>\n"
        f'<rect width="100%" height="100%" fill="#fdfdf6"/>\n'
        f'<text x="{width / 2}" y="22" text-anchor="middle" style="font-size:16px">'
        f"{_xml(title)} — {_xml(_duration(t1 - t0 if spans else 0))}</text>\n"
    )
    doc = head + "\n".join(body) + "\n</svg>\n"
    return emit(dest, [doc.encode("utf-8")])


class GraphvizMissing(FileNotFoundError):
    """Graphviz's `dot` program is not on PATH."""


# Shapes that read their label as fields split at '|', '{}' and '<>'.
_RECORD_SHAPES = {"record", "mrecord"}


def _dot_string(value: str) -> str:
    """`value` as the inside of a quoted DOT string that Graphviz draws as
    exactly that text: the quote and backslash escaped (backslash sequences
    such as \\N mean something in a label), '&' as an entity (Graphviz reads
    entities in labels), line breaks as centred lines, and what XML cannot
    hold as U+FFFD."""
    s = _NOT_XML.sub("\ufffd", text(value))
    s = s.replace("\\", "\\\\").replace('"', '\\"').replace("&", "&amp;")
    return s.replace("\r\n", "\n").replace("\r", "\n").replace("\n", "\\n")


def _dot_text(tree: Any, at_us: float, shape: str) -> str:
    """The DOT text of `tree` itself: one node per tree node, named by its
    position (names repeat), labelled with its name and duration, and an edge
    from each node to each of its children."""
    out = [
        "digraph tree {",
        f'\tnode [shape="{_dot_string(shape)}" style="rounded,filled" '
        'fillcolor="#fdf1d6" fontname="sans-serif" fontsize=10]',
        "\tedge [arrowsize=0.6]",
        "\trankdir=LR",
    ]
    path: list[int] = []  # positions of the node's ancestors, outermost first
    for i, (depth, name, start, end, _extra, is_open) in enumerate(
        flatten(tree, at_us)
    ):
        del path[depth:]
        dur = _duration(end - start) + (", unfinished" if is_open else "")
        out.append(f'\tn{i} [label="{_dot_string(name)}\\n{dur}"];')
        if path:
            out.append(f"\tn{path[-1]} -> n{i};")
        path.append(i)
    out.append("}\n")
    return "\n".join(out)


@overload
def dot_svg(
    source: Any,
    dest: None = None,
    *,
    node_shape: str = ...,
    dot: str = ...,
    timeout: float = ...,
    now_us: float | None = ...,
) -> bytes: ...
@overload
def dot_svg(
    source: Any,
    dest: Dest,
    *,
    node_shape: str = ...,
    dot: str = ...,
    timeout: float = ...,
    now_us: float | None = ...,
) -> None: ...
def dot_svg(
    source: Any,
    dest: Any = None,
    *,
    node_shape: str = "box",
    dot: str = "dot",
    timeout: float = 120.0,
    now_us: float | None = None,
) -> bytes | None:
    """Draws each tree with Graphviz's `dot`: one `node_shape` per node,
    labelled with its name and duration (nodes still open are closed at export
    time), an arrow to each child. Several trees are stacked in one SVG.
    Raises GraphvizMissing (a FileNotFoundError) naming the program when it is
    not installed, ValueError for a cyclic tree or a record shape (which would
    read names as fields)."""
    if node_shape.lower() in _RECORD_SHAPES:
        raise ValueError(
            f"node_shape {node_shape!r} reads labels as fields; use another shape"
        )
    exe = shutil.which(dot)
    if exe is None:
        raise GraphvizMissing(
            f"dot_svg needs Graphviz's '{dot}' program, which is not on PATH "
            "(install graphviz, e.g. apt-get install graphviz)"
        )
    at = wall_ns()
    pictures = []
    for tree in trees_of(source):
        at_us = _now(now_us, epoch_of(tree), at)
        src = _dot_text(tree, at_us, node_shape).encode("utf-8")
        done = subprocess.run(
            [exe, "-Tsvg"], input=src, capture_output=True, timeout=timeout, check=False
        )
        if done.returncode != 0:
            raise RuntimeError(
                f"{dot} failed: {done.stderr.decode('utf-8', 'replace').strip()}"
            )
        pictures.append(done.stdout.decode("utf-8", "replace"))
    if len(pictures) == 1:
        return emit(dest, [pictures[0].encode("utf-8")])
    return emit(dest, [_stack(pictures).encode("utf-8")])


_SIZE = re.compile(r'<svg[^>]*?width="([\d.]+)pt"[^>]*?height="([\d.]+)pt"', re.S)


def _stack(pictures: list[str]) -> str:
    """Several SVG documents as one, one under the other."""
    parts = []
    y = 0.0
    width = 0.0
    for pic in pictures:
        start = pic.find("<svg")
        inner = pic[start:]
        m = _SIZE.search(inner)
        w, h = (float(m.group(1)), float(m.group(2))) if m else (100.0, 100.0)
        inner = inner.replace("<svg", f'<svg x="0" y="{y}"', 1)
        parts.append(inner)
        y += h
        width = max(width, w)
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        f'<svg xmlns="http://www.w3.org/2000/svg" '
        f'xmlns:xlink="http://www.w3.org/1999/xlink" width="{width}pt" '
        f'height="{y}pt" viewBox="0 0 {width} {y}">\n' + "\n".join(parts) + "\n</svg>\n"
    )
