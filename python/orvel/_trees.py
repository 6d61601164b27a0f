"""What saving and exporting take as a recording: a `_orvel.Tree`, a list of
trees, or anything with a `.trees()` method (a Recorder)."""

from __future__ import annotations

from collections.abc import Iterable
from typing import Protocol, cast

import _orvel


class HasTrees(Protocol):
    def trees(self) -> list[_orvel.Tree]: ...


Source = _orvel.Tree | Iterable[_orvel.Tree] | HasTrees


def trees_of(source: object, *, any_iterable: bool) -> list[_orvel.Tree]:
    """The trees of a source, in order.

    `any_iterable` is where the two callers differ on purpose: `save` takes
    any iterable of trees (a generator, a dict's values), while the exporters
    take only lists and tuples, so that an argument given in the wrong place
    (a path string, say) is named in the error instead of being iterated."""
    if isinstance(source, _orvel.Tree):
        return [source]
    trees_method = getattr(source, "trees", None)
    if callable(trees_method):
        trees = list(trees_method())
    elif any_iterable or isinstance(source, (list, tuple)):
        # list() raises the TypeError for what does not iterate
        trees = list(cast(Iterable[object], source))
    else:
        raise TypeError(
            "expected an _orvel.Tree, a list of trees or an object with .trees(), "
            f"got {type(source).__name__}"
        )
    out: list[_orvel.Tree] = []
    for t in trees:
        if not isinstance(t, _orvel.Tree):
            raise TypeError(f"expected _orvel.Tree items, got {type(t).__name__}")
        out.append(t)
    return out
