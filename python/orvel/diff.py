"""Two recordings side by side: per call path (or name), how count, total and
self time moved from `base` to `head`.

``orvel.diff(base, head)`` takes two sources as ``orvel.query`` does. Rows are
joined on their key; a key only in `head` is "added", only in `base`
"removed" (its other side's numbers are 0), so two recordings with nothing in
common give every row added or removed. Times are each recording's own unit;
durations compare across recordings whatever their time 0.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

from orvel.query import NameRow, PathRow, Query, Rows

__all__ = ["Diff", "DiffRow", "diff"]


@dataclass(slots=True)
class DiffRow:
    """One key (a path tuple or a name) in both recordings; deltas are head
    less base."""

    key: Any
    status: str  # "added", "removed", "changed" or "same"
    count_base: int
    count_head: int
    total_base: float
    total_head: float
    self_base: float
    self_head: float
    count_delta: int
    total_delta: float
    self_delta: float

    @property
    def self_ratio(self) -> float:
        """head's self time over base's (inf when base had none and head some)."""
        if self.self_base > 0:
            return self.self_head / self.self_base
        return math.inf if self.self_head > 0 else 1.0


def _key(r: NameRow | PathRow) -> Any:
    return r.name if isinstance(r, NameRow) else r.path


def _change(r: DiffRow) -> tuple[float, float, int]:
    return (-abs(r.self_delta), -abs(r.total_delta), -abs(r.count_delta))


class Diff:
    """The comparison of two recordings (see the module's docstring)."""

    def __init__(self, base: object, head: object) -> None:
        self.base = base if isinstance(base, Query) else Query(base)
        self.head = head if isinstance(head, Query) else Query(head)

    def rows(self, by: str = "path") -> Rows[DiffRow]:
        """One row per key found in either recording, the largest change of
        self time first (then of total, then of count)."""
        before = {_key(r): r for r in self.base.summary(by)}
        after = {_key(r): r for r in self.head.summary(by)}
        out: list[DiffRow] = []
        for key in [*before, *(k for k in after if k not in before)]:
            b, h = before.get(key), after.get(key)
            cb, tb, sb = (b.count, b.total, b.self) if b is not None else (0, 0.0, 0.0)
            ch, th, sh = (h.count, h.total, h.self) if h is not None else (0, 0.0, 0.0)
            if b is None:
                status = "added"
            elif h is None:
                status = "removed"
            elif (cb, tb, sb) == (ch, th, sh):
                status = "same"
            else:
                status = "changed"
            out.append(
                DiffRow(key, status, cb, ch, tb, th, sb, sh, ch - cb, th - tb, sh - sb)
            )
        out.sort(key=_change)
        return Rows(out)

    def regressions(
        self,
        count: int | None = 0,
        self_ratio: float | None = None,
        by: str = "path",
    ) -> Rows[DiffRow]:
        """The rows whose count grew by more than `count`, or whose self time
        grew to more than `self_ratio` times base's (a key new in head with
        any self time passes every ratio). None leaves that test out."""
        if count is not None and (
            isinstance(count, bool) or not isinstance(count, int)
        ):
            raise TypeError(f"count must be an int or None, not {type(count).__name__}")
        if self_ratio is not None:
            if isinstance(self_ratio, bool) or not isinstance(self_ratio, (int, float)):
                raise TypeError(
                    f"self_ratio must be a number or None, not {type(self_ratio).__name__}"
                )
            if not self_ratio > 0 or math.isinf(self_ratio):
                raise ValueError(
                    f"self_ratio must be a positive number, not {self_ratio!r}"
                )
        picked = [
            r
            for r in self.rows(by)
            if (count is not None and r.count_delta > count)
            or (
                self_ratio is not None
                and r.self_head > r.self_base
                and r.self_head > r.self_base * self_ratio
            )
        ]
        return Rows(picked)


def diff(base: object, head: object) -> Diff:
    """A Diff of two sources: Recorders, Trees, lists of trees or saved
    recordings' paths."""
    return Diff(base, head)
