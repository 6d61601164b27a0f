"""Questions asked of a recording: where the time went, what was running at an
instant, what bounds a node's end.

``orvel.query(source)`` takes a Recorder, a ``_orvel.Tree``, a list or tuple of
trees, or a saved recording's path, and reads it once: every time is checked
(a NaN or infinite time raises ValueError naming the node, a cycle ValueError
as the exporters raise it), and the recording's last time is noted. The query
reads the recording as it is then; after recording more, make a new one.

Times are in the recording's own unit, what ``node.start`` holds (µs since
the recording's start for recorded trees). A node still open (on its tree's
stack, or on an open lane's) counts as ending at the recording's last time
(``Query.last``): ``is_open(node)`` says which, ``end(node)`` gives the end a
query uses, and summary rows count their open nodes in ``open``. A closed
node that ends before it starts counts as lasting nothing.

Nodes returned are the recording's own ``_orvel.Node`` objects. Tracks are the
top-level trees and each lane (a node whose extra has ``"orvel.lane"``, with
what is under it): lanes ran concurrently and may overlap their siblings.
"""

from __future__ import annotations

import fnmatch
import math
import os
from dataclasses import dataclass, fields
from typing import Any, Generic, NamedTuple, TypeVar, overload

import _orvel

from orvel import _native, _trees
from orvel.recording import load

__all__ = ["NameRow", "PathRow", "Query", "Rows", "Stack", "query", "trees_and_open"]


@dataclass(slots=True, init=False)
class NameRow:
    """Per name: how often it ran, its total (a recursive name's instants
    counted once), its self time (what no child covers), its shortest and
    longest run, percentiles of its runs, and how many runs were still open."""

    name: str
    count: int
    total: float
    self: float
    min: float
    max: float
    p50: float
    p90: float
    p99: float
    open: int

    # Written out: a dataclass's own __init__ renames its receiver when a
    # field is called self, which no stub can say.
    def __init__(
        row,
        name: str,
        count: int,
        total: float,
        self: float,
        min: float,
        max: float,
        p50: float,
        p90: float,
        p99: float,
        open: int,
    ) -> None:
        row.name = name
        row.count, row.total, row.self = count, total, self
        row.min, row.max = min, max
        row.p50, row.p90, row.p99 = p50, p90, p99
        row.open = open


@dataclass(slots=True, init=False)
class PathRow:
    """As NameRow, per call path: the names from the top-level node down."""

    path: tuple[str, ...]
    count: int
    total: float
    self: float
    min: float
    max: float
    p50: float
    p90: float
    p99: float
    open: int

    # Written out: a dataclass's own __init__ renames its receiver when a
    # field is called self, which no stub can say.
    def __init__(
        row,
        path: tuple[str, ...],
        count: int,
        total: float,
        self: float,
        min: float,
        max: float,
        p50: float,
        p90: float,
        p99: float,
        open: int,
    ) -> None:
        row.path = path
        row.count, row.total, row.self = count, total, self
        row.min, row.max = min, max
        row.p50, row.p90, row.p99 = p50, p90, p99
        row.open = open


class Stack(NamedTuple):
    """What one track had open at an instant, outermost first. `lane` is the
    lane's node (also `nodes[0]`), or None for the tree's own stack."""

    tree: _orvel.Tree
    lane: _orvel.Node | None
    nodes: list[_orvel.Node]


R = TypeVar("R")


class Rows(list[R], Generic[R]):
    """A list of rows, with tables for the libraries that take them."""

    def _columns(self, fields: tuple[str, ...]) -> dict[str, list[Any]]:
        return {f: [getattr(r, f) for r in self] for f in fields}

    def _fields(self) -> tuple[str, ...]:
        if not self:
            return ()
        return tuple(f.name for f in fields(type(self[0])))  # type: ignore[arg-type]

    def to_pandas(self) -> Any:
        """The rows as a pandas DataFrame (pandas must be installed)."""
        import pandas  # type: ignore[import-not-found, import-untyped, unused-ignore]

        return pandas.DataFrame(self._columns(self._fields()))

    def to_arrow(self) -> Any:
        """The rows as a pyarrow Table (pyarrow must be installed)."""
        import pyarrow  # type: ignore[import-not-found, import-untyped, unused-ignore]

        return pyarrow.table(self._columns(self._fields()))


def _time(value: object, what: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{what} must be a number, not {type(value).__name__}")
    t = float(value)
    if math.isnan(t):
        raise ValueError(f"{what} must not be NaN")
    return t


def _count(value: object, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    if value < 0:
        raise ValueError(f"{what} must be >= 0, not {value}")
    return value


def trees_and_open(source: object) -> tuple[list[_orvel.Tree], list[_orvel.Node]]:
    """The trees of a source (a Recorder, a Tree, a list or tuple of trees, or a
    saved recording's path) and the nodes open in it beyond its trees' stacks."""
    if isinstance(source, (str, os.PathLike)):
        trees = load(source)
    else:
        trees = _trees.trees_of(source, any_iterable=False)
    # The trees' own stacks are read natively; a Recorder's open lanes (tasks,
    # wrapped calls, generators still running) keep stacks of their own.
    open_lanes = getattr(source, "_open_lanes", None)
    lanes: list[_orvel.Tree] = list(open_lanes()) if callable(open_lanes) else []
    return trees, [n for lane in lanes for n in lane.stk]


class Query:
    """One recording, read for questions (see the module's docstring)."""

    def __init__(self, source: object) -> None:
        trees, open_nodes = trees_and_open(source)
        self.trees: list[_orvel.Tree] = trees
        self._rec = _native._query_open(trees, open_nodes)

    def __repr__(self) -> str:
        return f"<orvel.Query: {len(self.trees)} trees, {self.first}..{self.last}>"

    @property
    def first(self) -> float:
        """The recording's earliest time (0.0 when it holds no node)."""
        return _native._query_bounds(self._rec)[0]

    @property
    def last(self) -> float:
        """The recording's latest time, where open nodes count as ending."""
        return _native._query_bounds(self._rec)[1]

    def is_open(self, node: _orvel.Node) -> bool:
        """Whether `node` was still open in the recording."""
        return _native._query_is_open(self._rec, node)

    def end(self, node: _orvel.Node) -> float:
        """`node`'s end as the query counts it."""
        return _native._query_end(self._rec, node)

    def summary(self, by: str = "name") -> Rows[Any]:
        """Per name (`by="name"`, NameRow) or per call path (`by="path"`,
        PathRow): count, total, self, min, max and the 50th, 90th and 99th
        percentiles of the durations (linear between ranks); most self time
        first."""
        if by == "name":
            return Rows(_native._query_summary(self._rec, False, NameRow))
        if by == "path":
            return Rows(_native._query_summary(self._rec, True, PathRow))
        raise ValueError(f"by must be 'name' or 'path', not {by!r}")

    def at(self, t: float) -> list[Stack]:
        """Per track, the nodes open at `t` (start <= t < end), outermost
        first: each tree's own stack (empty when nothing was open), then the
        lanes open at `t`, in the order they are found (outer levels first)."""
        return [
            Stack(*row) for row in _native._query_at(self._rec, _time(t, "the time"))
        ]

    def overlapping(self, a: float, b: float) -> list[_orvel.Node]:
        """The nodes whose interval meets [a, b] (start <= b and end >= a), in
        start order (a parent before a child that starts with it)."""
        return _native._query_overlapping(
            self._rec, _time(a, "the start"), _time(b, "the end")
        )

    @overload
    def critical_path(self, node: _orvel.Node) -> list[_orvel.Node]: ...
    @overload
    def critical_path(self, node: None = None) -> list[list[_orvel.Node]]: ...
    def critical_path(
        self, node: _orvel.Node | None = None
    ) -> list[_orvel.Node] | list[list[_orvel.Node]]:
        """The nodes that bound `node`'s end, `node` first, then in time
        order: going back from its end, the child (lanes included) that was
        running last before that point, that child's own critical path up to
        that point, and on back from where that child started; what no child
        covers is the node's own work. Without a node, one path per
        top-level node, in tree order."""
        if node is not None and not isinstance(node, _orvel.Node):
            raise TypeError(f"expected an _orvel.Node, got {type(node).__name__}")
        result: Any = _native._query_critical_path(self._rec, node)
        return result  # type: ignore[no-any-return]

    def top(self, n: int, by: str = "duration") -> list[_orvel.Node]:
        """The `n` nodes with the longest duration (or self time, by="self"),
        longest first; ties in tree order."""
        if by not in ("duration", "self"):
            raise ValueError(f"by must be 'duration' or 'self', not {by!r}")
        return _native._query_top(self._rec, _count(n, "n"), by == "self")

    def select(
        self,
        name: str | None = None,
        min_duration: float | None = None,
        max_depth: int | None = None,
    ) -> list[_orvel.Node]:
        """The nodes named `name` (exactly, or matching it as a glob when it
        holds *, ? or [), lasting at least `min_duration`, at most `max_depth`
        levels down (1: the top-level nodes), in start order."""
        names: list[str] | None = None
        if name is not None:
            if not isinstance(name, str):
                raise TypeError(f"name must be a str, not {type(name).__name__}")
            if any(c in name for c in "*?["):
                names = [
                    n
                    for n in _native._query_names(self._rec)
                    if fnmatch.fnmatchcase(n, name)
                ]
            else:
                names = [name]
        least = (
            -math.inf if min_duration is None else _time(min_duration, "min_duration")
        )
        depth = -1 if max_depth is None else _count(max_depth, "max_depth")
        return _native._query_select(self._rec, names, least, depth)


def query(source: object) -> Query:
    """A Query over a Recorder, a Tree, a list or tuple of trees, or a saved
    recording's path (read as orvel.load reads it)."""
    return Query(source)
