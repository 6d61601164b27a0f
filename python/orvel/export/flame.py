"""Flame graphs: speedscope's evented JSON and folded ("collapsed") stacks.

Both are relative: speedscope's times are ns from the earliest start (trees
with `extra["epoch_ns"]` first moved onto the earliest such epoch), folded
stacks hold durations only."""

from __future__ import annotations

import io
import json
import math
import sys
from typing import Any, overload

from orvel.export._sink import StreamSink
from orvel.export._walk import (
    Dest,
    Flat,
    Track,
    base_of,
    by_lane,
    emit,
    flatten,
    shift_of,
    text,
    tracks_of,
    wall_ns,
)
from orvel.export._walk import now_us as _now

_SCHEMA = "https://www.speedscope.app/file-format-schema.json"


@overload
def speedscope(
    source: Any, dest: None = None, *, name: str = ..., now_us: float | None = ...
) -> bytes: ...
@overload
def speedscope(
    source: Any, dest: Dest, *, name: str = ..., now_us: float | None = ...
) -> None: ...
def speedscope(
    source: Any, dest: Any = None, *, name: str = "orvel", now_us: float | None = None
) -> bytes | None:
    """Writes `source` as speedscope's evented JSON: one profile per track, and
    one per lane (a node whose extra has `"orvel.lane"`, and everything under
    it, named after the node) after its track's; frames shared by name, times
    in integer nanoseconds from the earliest start. Nodes still open are
    closed at export time."""
    _, tracks = tracks_of(source)
    at = wall_ns()
    base = base_of(tracks)
    frames: dict[str, int] = {}
    flats: list[tuple[str, list[Flat]]] = []
    for t in tracks:
        lanes = by_lane(
            t.tree, _now(now_us, t.epoch_ns, at), shift_of(t, base), t.also_open
        )
        flats.extend((t.name if lane is None else lane, flat) for lane, flat in lanes)
    starts = [flat[0][2] for _, flat in flats if flat]
    t0 = min(starts) if starts else 0
    # Written as text, event by event: the JSON a dict per event would give,
    # byte for byte, without the dicts.
    dumps = json.JSONEncoder(ensure_ascii=False, separators=(",", ":")).encode
    profiles: list[str] = []
    for profile_name, flat in flats:
        events: list[str] = []
        add = events.append
        stack: list[tuple[int, int, int]] = []  # (depth, frame, end)
        end_value = 0
        for depth, fname, start, end, _extra, _open in flat:
            while stack and stack[-1][0] >= depth:
                _, f, e = stack.pop()
                add(f'{{"type":"C","frame":{f},"at":{e - t0}}}')
            known = frames.get(fname)
            if known is None:
                known = frames[fname] = len(frames)
            f = known
            add(f'{{"type":"O","frame":{f},"at":{start - t0}}}')
            stack.append((depth, f, end))
            if end - t0 > end_value:
                end_value = end - t0
        while stack:
            _, f, e = stack.pop()
            add(f'{{"type":"C","frame":{f},"at":{e - t0}}}')
        start_value = (flat[0][2] - t0) if flat else 0
        profiles.append(
            f'{{"type":"evented","name":{dumps(text(profile_name))},'
            f'"unit":"nanoseconds","startValue":{start_value},'
            f'"endValue":{max(end_value, start_value)},'
            f'"events":[{",".join(events)}]}}'
        )
    shared = ",".join(f'{{"name":{dumps(n)}}}' for n in frames)
    doc = (
        f'{{"$schema":{dumps(_SCHEMA)},"shared":{{"frames":[{shared}]}},'
        f'"profiles":[{",".join(profiles)}],"name":{dumps(text(name))},'
        '"activeProfileIndex":0,"exporter":"orvel"}'
    )
    return emit(dest, [doc.encode()])


# What collapsed frames must not hold: ';' separates frames, and a line break
# (any that str.splitlines ends a line at) ends the stack.
_FRAME_CHARS = str.maketrans(
    {";": ":", **dict.fromkeys("\n\r\v\f\x1c\x1d\x1e\x85\u2028\u2029", " ")}
)
_NUMBER = "0123456789."
# Stands for the whitespace before a trailing number: not whitespace to any
# reader, and still reads as a gap.
_GAP = "\u00b7"


def _frame(name: str) -> str:
    """`name` as a frame no reader of folded stacks can misread: ';' as ':', line
    breaks as spaces, and the whitespace before a trailing run of digits and
    dots as '·' ("retry 3" becomes "retry·3"): a stack ending in " <number>"
    would make its line read as a differential one, with two counts. The
    native sink writes the same (`collapsed_frame` in export/text.hpp)."""
    frame = name.translate(_FRAME_CHARS)
    head = frame.rstrip(_NUMBER)
    if head[-1:].isspace() and frame[len(head) :].strip("."):
        return head[:-1] + _GAP + frame[len(head) :]
    return frame


def _fold(flat: list[Flat], totals: dict[str, int], prefix: str = "") -> None:
    paths: list[str] = []
    # Per open frame: its self time so far, and the latest end of a child.
    # Self time is what no child covers: children that ran at the same time
    # (lanes) take each instant once.
    selfs: list[list[int]] = []
    frames: dict[str, str] = {}  # names repeat: each is rewritten once
    for depth, name, start, end, _extra, _open in flat:
        while len(paths) > depth:
            _emit_fold(paths, selfs, totals)
        parent = paths[-1] + ";" if paths else prefix
        frame = frames.get(name)
        if frame is None:
            frame = frames[name] = _frame(name)
        paths.append(parent + frame)
        if selfs:
            up = selfs[-1]
            since = max(start, up[1])
            if end > since:
                up[0] -= end - since
                up[1] = end
        selfs.append([end - start, start])
    while paths:
        _emit_fold(paths, selfs, totals)


def _emit_fold(
    paths: list[str], selfs: list[list[int]], totals: dict[str, int]
) -> None:
    path = paths.pop()
    totals[path] = totals.get(path, 0) + max(selfs.pop()[0], 0)


def _lines(totals: dict[str, int]) -> bytes:
    return "".join(f"{p} {n}\n" for p, n in totals.items()).encode("utf-8")


@overload
def collapsed(
    source: Any, dest: None = None, *, by_thread: bool = ..., now_us: float | None = ...
) -> bytes: ...
@overload
def collapsed(
    source: Any, dest: Dest, *, by_thread: bool = ..., now_us: float | None = ...
) -> None: ...
def collapsed(
    source: Any,
    dest: Any = None,
    *,
    by_thread: bool = False,
    now_us: float | None = None,
) -> bytes | None:
    """Writes folded stacks: `a;b;c <self time in ns>`, one line per distinct
    path, in first-seen order. With `by_thread`, each path starts with its
    track's name. Names become frames that no reader can misread: ';' as ':',
    line breaks as spaces, and the whitespace before a trailing number as '·'
    (`retry 3` is written `retry·3`).

    For an `orvel.diff.Diff`, the two-column form that flame-graph tools read
    for differential graphs: `a;b;c <calls in base> <calls in head>`, one line
    per path found in either recording, sorted by path. The counts are calls
    on exactly that path (a tool adds a path's lines below it to its width),
    which are the same on any machine, where times are not; `by_thread` does
    not apply (a diff merges the threads)."""
    d = _diff_of(source)
    if d is not None:
        if by_thread:
            raise ValueError("by_thread does not apply to a Diff: it merges threads")
        return emit(dest, [_two_columns(d)])
    _, tracks = tracks_of(source)
    if not by_thread and all(_closed(t) for t in tracks):
        return emit(dest, [_fold_natively(tracks)])
    at = wall_ns()
    totals: dict[str, int] = {}
    for t in tracks:
        flat = flatten(t.tree, _now(now_us, t.epoch_ns, at), 0, t.also_open)
        _fold(flat, totals, _frame(t.name) + ";" if by_thread else "")
    return emit(dest, [_lines(totals)])


def _closed(t: Track) -> bool:
    """Whether the track's tree has nothing open, under a root that is no
    node of its own (the one a tree starts with: no times, no extra)."""
    root = t.tree.root
    return (
        not t.also_open
        and len(t.tree.stk) <= 1
        and (
            root is None
            or (
                root.start == math.inf
                and root.end == math.inf
                and root.name == "None"
                and not root.extra
            )
        )
    )


def _fold_natively(tracks: list[Track]) -> bytes:
    """The folded stacks of closed trees, through the sink's native fold: the
    same lines in the same order as `_fold` writes them."""
    out = io.BytesIO()
    sink = CollapsedSink(out)
    try:
        for t in tracks:
            root = t.tree.root
            for node in root.nodes if root is not None else ():
                sink(node, t.tree)
    finally:
        sink.close()
    return out.getvalue()


def _diff_of(source: Any) -> Any:
    # Without importing the diff module for the sources that are no Diff.
    mod = sys.modules.get("orvel.diff")
    return source if mod is not None and isinstance(source, mod.Diff) else None


def _two_columns(d: Any) -> bytes:
    counts: dict[str, list[int]] = {}
    for r in sorted(d.rows("path"), key=lambda r: r.key):
        stack = ";".join(_frame(n) for n in r.key)
        # Names that become the same frame (`a;b` and `a:b`) share a line.
        c = counts.setdefault(stack, [0, 0])
        c[0] += r.count_base
        c[1] += r.count_head
    return "".join(f"{s} {b} {h}\n" for s, (b, h) in counts.items()).encode("utf-8")


class CollapsedSink(StreamSink):
    """`Recorder(sink=CollapsedSink(path))`: folds each finished top-level
    subtree into per-path totals (memory grows with the distinct paths, not the
    spans) and writes them on `close()`, as `collapsed` writes the same trees.

    Subtrees are folded natively; a Recorder hands them over without a Python
    call. Calls are taken as they close, under calls still open (folded under
    their path, their time kept off the open call's self time), so a
    long-running call keeps only its open calls in memory."""

    _takes_nested = True

    def __init__(self, dest: Any, *, by_thread: bool = False) -> None:
        super().__init__("collapsed", dest)
        self._by_thread = by_thread

    def _head(self, track: Track, new: bool) -> bytes | None:
        # The frame the track's stacks start with.
        return _frame(track.name).encode("utf-8") if self._by_thread else None
