"""Pictures: a self-contained SVG flame chart, and the DOT export through
Graphviz."""

from __future__ import annotations

import math
import re
import shutil
import subprocess
import sys
from typing import Any, overload
from xml.sax.saxutils import escape, quoteattr

from orvel import _native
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


def _us(us: float) -> str:
    """A time in the recording's unit (µs) as `_duration` shows it."""
    return _duration(round(us * 1000))


# Left and right margin of every chart, in pixels: a zoomed box spans the
# width between them.
_PAD = 10
# Below this share of the largest change of self time, a differential box is
# drawn neutral: such changes are noise next to what moved most.
_NEUTRAL = 0.02

# Zoom on click, search by name, reset: plain DOM calls that every browser
# with SVG scripting runs, no network. Boxes keep their drawn x and width;
# zooming maps the clicked box's range onto the chart's width, hides what
# falls outside it and clips what crosses its edges, in every band and row.
_SCRIPT = """<script type="text/ecmascript"><![CDATA[
(function () {
  var svg = document.documentElement, P = %(pad)d;
  var W = parseFloat(svg.getAttribute("width")), full = W - 2 * P;
  var boxes = [], all = svg.getElementsByTagName("g");
  for (var i = 0; i < all.length; i++) {
    var g = all[i];
    if ((g.getAttribute("class") || "") !== "b") continue;
    var r = g.getElementsByTagName("rect")[0];
    var t = g.getElementsByTagName("text")[0] || null;
    boxes.push({g: g, r: r, t: t, x: parseFloat(r.getAttribute("x")),
      w: parseFloat(r.getAttribute("width")), fill: r.getAttribute("fill"),
      name: g.getAttribute("data-n") || (t ? t.textContent : "")});
  }
  function label(b, x, w) {
    var chars = Math.floor((w - 6) / 7), n = b.name;
    var s = n.length <= chars ? n : (chars > 2 ? n.slice(0, chars - 1) + "\u2026" : "");
    if (!b.t) {
      if (!s) return;
      b.t = document.createElementNS("http://www.w3.org/2000/svg", "text");
      b.t.setAttribute("y", parseFloat(b.r.getAttribute("y")) +
        parseFloat(b.r.getAttribute("height")) - 4);
      b.g.appendChild(b.t);
    }
    b.t.setAttribute("x", (x + 3).toFixed(2));
    b.t.textContent = s;
  }
  function place(X, Wd) {
    var k = full / Wd, eps = 1e-6;
    for (var i = 0; i < boxes.length; i++) {
      var b = boxes[i], a = Math.max(b.x, X), e = Math.min(b.x + b.w, X + Wd);
      if (e - a <= eps) { b.g.style.display = "none"; continue; }
      b.g.style.display = "";
      var x = P + (a - X) * k, w = (e - a) * k;
      b.r.setAttribute("x", x.toFixed(2));
      b.r.setAttribute("width", w.toFixed(2));
      label(b, x, w);
    }
  }
  function zoom(b) { place(b.x, b.w); }
  function reset() { place(P, full); }
  function search(term) {
    var re = null, hits = 0;
    if (term) {
      try { re = new RegExp(term); } catch (err) { re = null; }
    }
    for (var i = 0; i < boxes.length; i++) {
      var b = boxes[i], hit = !!term &&
        (re ? re.test(b.name) : b.name.indexOf(term) >= 0);
      b.r.setAttribute("fill", hit ? "rgb(230,0,230)" : b.fill);
      b.g.setAttribute("data-match", hit ? "1" : "0");
      if (hit) hits++;
    }
    var m = document.getElementById("orvel-matched");
    m.textContent = term ? hits + " of " + boxes.length + " boxes match" : "";
  }
  svg.addEventListener("click", function (ev) {
    var n = ev.target;
    if (n.id === "orvel-reset") { reset(); return; }
    if (n.id === "orvel-search") {
      var term = window.prompt("Search names (a regular expression)", "");
      if (term !== null) search(term);
      return;
    }
    while (n && n !== svg && (n.getAttribute("class") || "") !== "b") n = n.parentNode;
    if (!n || n === svg) return;
    for (var i = 0; i < boxes.length; i++) if (boxes[i].g === n) zoom(boxes[i]);
  });
  document.addEventListener("keydown", function (ev) {
    if (ev.key === "Escape") { reset(); search(""); }
  });
})();
]]></script>
"""


def _box(
    x: float, w: float, top: float, row_height: int, name: str, tip: str, fill: str
) -> str:
    """One box: a group with its tooltip, its rectangle and, when it fits, its
    label (cut with an ellipsis). A name the label does not show in full is
    kept in `data-n` for the script, which relabels boxes as they zoom."""
    chars = int((w - 6) / 7)
    label = (
        name
        if len(name) <= chars
        else (name[: max(chars - 1, 0)] + "…" if chars > 2 else "")
    )
    return (
        '<g class="b"'
        + (f" data-n={_attr(name)}" if label != name else "")
        + f'><title>{_xml(tip)}</title><rect x="{x:.2f}" y="{top}" width="{w:.2f}" '
        f'height="{row_height - 1}" fill="{fill}"/>'
        + (
            f'<text x="{x + 3:.2f}" y="{top + row_height - 5}">{_xml(label)}</text>'
            if label
            else ""
        )
        + "</g>"
    )


def _document(
    width: int,
    height: int,
    heading: str,
    body: list[str],
    boxes: int,
    script: bool = True,
) -> bytes:
    head = (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
        f'viewBox="0 0 {width} {height}" data-boxes="{boxes}">\n'
        "<style>text{font:12px sans-serif;fill:#000;pointer-events:none}"
        "text.track{font-weight:bold}rect{stroke:#fff;stroke-width:0.5}"
        "g.b{cursor:pointer}g.b:hover rect{stroke:#000}"
        "text.ctl{fill:#225;pointer-events:auto;cursor:pointer;"
        "text-decoration:underline}</style>\n"
        f'<rect width="100%" height="100%" fill="#fdfdf6"/>\n'
        f'<text x="{width / 2}" y="22" text-anchor="middle" style="font-size:16px">'
        f"{heading}</text>\n"
    )
    controls = (
        f'<text id="orvel-reset" class="ctl" x="{_PAD}" y="22">Reset zoom</text>\n'
        f'<text id="orvel-search" class="ctl" x="{width - _PAD}" y="22" '
        'text-anchor="end">Search</text>\n'
        f'<text id="orvel-matched" x="{width - _PAD}" y="{height - 2}" '
        'text-anchor="end"></text>\n'
    )
    doc = head + "\n".join(body) + "\n"
    if script:
        doc += controls + _SCRIPT % {"pad": _PAD}
    return (doc + "</svg>\n").encode("utf-8")


def _diff_of(source: Any) -> Any:
    """`source` when it is an orvel.diff.Diff, else None (without importing
    the diff module for the pictures that need none)."""
    mod = sys.modules.get("orvel.diff")
    return source if mod is not None and isinstance(source, mod.Diff) else None


@overload
def flame_svg(
    source: Any,
    dest: None = None,
    *,
    width: int = ...,
    row_height: int = ...,
    min_width: float = ...,
    title: str | None = ...,
    now_us: float | None = ...,
    merged: bool = ...,
    script: bool = ...,
) -> bytes: ...
@overload
def flame_svg(
    source: Any,
    dest: Dest,
    *,
    width: int = ...,
    row_height: int = ...,
    min_width: float = ...,
    title: str | None = ...,
    now_us: float | None = ...,
    merged: bool = ...,
    script: bool = ...,
) -> None: ...
def flame_svg(
    source: Any,
    dest: Any = None,
    *,
    width: int = 1200,
    row_height: int = 18,
    min_width: float = 1.0,
    title: str | None = None,
    now_us: float | None = None,
    merged: bool = False,
    script: bool = True,
) -> bytes | None:
    """Writes a flame chart as one self-contained SVG.

    By default time runs on x and depth on y: a row of boxes per depth, a
    band per track and per lane (a node whose extra has `"orvel.lane"`, and
    everything under it). With `merged=True`, a flame graph: boxes merge
    equal call paths (across tracks), widths by total time, children sorted
    by name, under an "all" box, drawn top down; open nodes count as ending
    at the recording's last time, as `orvel.query` counts them.

    `source` may also be an `orvel.diff.Diff`: a differential flame graph,
    merged, widths from head, colours from the change of self time per path
    (red slower, blue faster, grey for changes under 2 % of the largest),
    each tooltip with both recordings' figures.

    Each box carries its name and a tooltip (`<title>`). Boxes narrower than
    `min_width` pixels are folded into their parent (whose box covers their
    time): nothing is made for them, so size and memory follow what can be
    seen rather than the number of calls. A script inside the SVG zooms on a
    box when it is clicked ("Reset zoom" or Escape go back) and highlights
    the boxes whose names match a search ("Search"); without scripts (an
    `<img>`), the picture is the same, unzoomed. `script=False` leaves the
    script and its controls out, for an SVG put inside an HTML page."""
    if width < 2 * _PAD + 1:
        raise ValueError(f"width must be at least {2 * _PAD + 1} pixels, not {width}")
    d = _diff_of(source)
    if d is not None:
        doc = _diff_svg(d, width, row_height, min_width, title, script)
    elif merged:
        doc = _merged_svg(source, width, row_height, min_width, title, script)
    else:
        doc = _timed_svg(source, width, row_height, min_width, title, now_us, script)
    return emit(dest, [doc])


def _timed_svg(
    source: Any,
    width: int,
    row_height: int,
    min_width: float,
    title: str | None,
    now_us: float | None,
    script: bool,
) -> bytes:
    _, tracks = tracks_of(source)
    at = wall_ns()
    base = base_of(tracks)
    # The chart's time range first (a native walk that makes nothing per
    # node), so that what is too narrow to draw is never made.
    spans = []
    for t in tracks:
        ext = _native._flat_extent(
            t.tree, _now(now_us, t.epoch_ns, at), shift_of(t, base), t.also_open
        )
        if ext is not None:
            spans.append(ext[:2])
    t0 = min((s for s, _ in spans), default=0)
    t1 = max((e for _, e in spans), default=1)
    total = max(t1 - t0, 1)
    scale = (width - 2 * _PAD) / total
    min_ns = math.ceil(min_width / scale) if min_width > 0 else 0
    flats: list[tuple[str, list[Flat]]] = []
    for t in tracks:
        lanes = by_lane(
            t.tree,
            _now(now_us, t.epoch_ns, at),
            shift_of(t, base),
            t.also_open,
            min_ns,
        )
        flats.extend((t.name if lane is None else lane, flat) for lane, flat in lanes)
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
            x = _PAD + (start - t0) * scale
            top = y + depth * row_height
            tip = (
                f"{name} ({_duration(end - start)}{', unfinished' if is_open else ''})"
            )
            if extra:
                tip += "\n" + "\n".join(
                    f"{text(k)} = {repr_text(v)}" for k, v in extra.items()
                )
            body.append(_box(x, w, top, row_height, name, tip, _color(name)))
            boxes += 1
        y += (depth_max + 1) * row_height + row_height
    heading = (
        f"{_xml(title or 'orvel flame chart')} — "
        f"{_xml(_duration(t1 - t0 if spans else 0))}"
    )
    return _document(width, y + 10, heading, body, boxes, script)


def _layout(
    names: list[str],
    parents: list[int],
    totals: list[float],
    width: int,
    min_width: float,
) -> tuple[list[tuple[float, float, int, int]], float, int]:
    """Places merged paths, given per path its last name, the index of its
    parent path (-1 at the top) and its total: each under its parent,
    children by name from the parent's left edge, widths by total. Children
    whose totals add up to more than their parent's (lanes, which ran at the
    same time) share the parent's width in proportion. What is narrower than
    `min_width` is left out with everything under it. Returns (x, width,
    depth, path index) per box, the root ("all", index -1) first, the root's
    total and the deepest depth drawn."""
    kids: dict[int, list[int]] = {}
    for i, parent in enumerate(parents):
        kids.setdefault(parent, []).append(i)
    grand = sum(totals[i] for i in kids.get(-1, []))
    placed: list[tuple[float, float, int, int]] = []
    stack = [(float(_PAD), float(width - 2 * _PAD), 0, -1)]
    deepest = 0
    while stack:
        x, w, depth, at = stack.pop()
        placed.append((x, w, depth, at))
        deepest = max(deepest, depth)
        under = kids.get(at)
        total = grand if at < 0 else totals[at]
        if not under or total <= 0:
            continue
        under.sort(key=names.__getitem__)
        k = w / max(total, sum(totals[i] for i in under))
        out = []
        for i in under:
            cw = totals[i] * k
            if cw >= min_width:
                out.append((x, cw, depth + 1, i))
            x += cw
        stack.extend(reversed(out))
    return placed, grand, deepest


def _merged_svg(
    source: Any,
    width: int,
    row_height: int,
    min_width: float,
    title: str | None,
    script: bool,
) -> bytes:
    from orvel.query import Query

    q = source if isinstance(source, Query) else Query(source)
    # One row per path, its parent by index: no tuple of names per path,
    # which a deep recursion would make quadratic.
    table = _native._query_path_table(q._rec)
    names = [r[1] for r in table]
    placed, grand, deepest = _layout(
        names, [r[0] for r in table], [r[3] for r in table], width, min_width
    )
    body = []
    for x, w, depth, at in placed:
        top = 40 + depth * row_height
        if at < 0:
            tip = f"all ({_us(grand)}, 100 %)"
            body.append(_box(x, w, top, row_height, "all", tip, "rgb(190,190,190)"))
            continue
        _, name, count, total, self_, unfinished = table[at]
        share = 100.0 * total / grand if grand > 0 else 100.0
        tip = (
            f"{name} ({_us(total)}, {share:.2f} %, {count} "
            f"{'call' if count == 1 else 'calls'})\nself {_us(self_)}"
            + (f", {unfinished} unfinished" if unfinished else "")
        )
        body.append(_box(x, w, top, row_height, name, tip, _color(name)))
    heading = f"{_xml(title or 'orvel flame graph')} — {_xml(_us(grand))}"
    height = 40 + (deepest + 1) * row_height + 24
    return _document(width, height, heading, body, len(placed), script)


def _delta_fill(delta: float, largest: float) -> str:
    """Red for more self time in head, blue for less, grey for about none;
    the stronger the larger the change against the largest change."""
    share = abs(delta) / largest if largest > 0 else 0.0
    if share < _NEUTRAL:
        return "rgb(215,215,215)"
    # From the neutral grey to a red or blue light enough for black labels.
    v = round(215 - 155 * min(share, 1.0))
    return f"rgb(255,{v},{v})" if delta > 0 else f"rgb({v},{v},255)"


def _side(what: str, count: int, total: float, self_: float) -> str:
    return (
        f"{what}: {count} {'call' if count == 1 else 'calls'}, total {_us(total)}, "
        f"self {_us(self_)}"
    )


def _diff_svg(
    d: Any,
    width: int,
    row_height: int,
    min_width: float,
    title: str | None,
    script: bool,
) -> bytes:
    drawn = [r for r in d.rows("path") if r.count_head > 0]
    index = {r.key: i for i, r in enumerate(drawn)}
    placed, grand, deepest = _layout(
        [r.key[-1] for r in drawn],
        [index[r.key[:-1]] if len(r.key) > 1 else -1 for r in drawn],
        [r.total_head for r in drawn],
        width,
        min_width,
    )
    largest = max((abs(r.self_delta) for r in drawn), default=0.0)
    body = []
    for x, w, depth, at in placed:
        top = 40 + depth * row_height
        if at < 0:
            tip = f"all (head {_us(grand)})"
            body.append(_box(x, w, top, row_height, "all", tip, "rgb(190,190,190)"))
            continue
        r = drawn[at]
        name = r.key[-1]
        delta = r.self_delta
        sign = "+" if delta >= 0 else "-"
        rel = (
            f" ({sign}{abs(delta) / r.self_base * 100:.1f} %)"
            if r.self_base > 0
            else (" (new)" if r.status == "added" else "")
        )
        tip = (
            f"{name}\n{_side('base', r.count_base, r.total_base, r.self_base)}\n"
            f"{_side('head', r.count_head, r.total_head, r.self_head)}\n"
            f"self {sign}{_us(abs(delta))}{rel}, calls "
            f"{'+' if r.count_delta >= 0 else ''}{r.count_delta}"
        )
        fill = _delta_fill(delta, largest)
        body.append(_box(x, w, top, row_height, name, tip, fill))
    heading = (
        f"{_xml(title or 'orvel differential flame graph')} — head "
        f"{_xml(_us(grand))}; red: more self time than base, blue: less"
    )
    height = 40 + (deepest + 1) * row_height + 24
    return _document(width, height, heading, body, len(placed), script)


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
