"""Rebuilds nodes and trees from pickles that carry more than the record text.

The pickles are made by the copyreg reducers of `_orvel`: the record text,
the dicts it could not carry as (position, dict) pairs, positions counted in
record order, and for a tree its stack of open nodes (positions, or nodes
that are not in the tree). An object of a Python subclass also carries its
class and its instance attributes. Names the record cannot hold (a '[', ']',
'$' or ',' in them) are blank in the text and follow as (position, name)
pairs, and a tree's tid when its header cannot hold it (a ',' or '^').
Pickles made before names and tids travelled have fewer arguments.

Saved recordings (`orvel.recording`) are rebuilt by the same functions.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import Any, TypeVar

import _orvel

T = TypeVar("T", _orvel.Node, _orvel.Tree)
Aside = Sequence[tuple[int, dict[Any, Any]]]
Names = Sequence[tuple[int, str]]


def _in_order(root: _orvel.Node, last: int) -> list[_orvel.Node]:
    """The nodes of `root` in record order, up to position `last`."""
    out: list[_orvel.Node] = []
    todo = [root]
    while todo and len(out) <= last:
        n = todo.pop()
        out.append(n)
        todo.extend(reversed(n.nodes))
    return out


def _place(
    root: _orvel.Node | None,
    aside: Aside,
    stack: Sequence[int | _orvel.Node] = (),
    names: Names = (),
) -> list[_orvel.Node]:
    wanted = [i for i, _ in aside] + [i for i in stack if isinstance(i, int)]
    wanted += [i for i, _ in names]
    if root is None or not wanted:
        return []
    nodes = _in_order(root, max(wanted))
    for i, extra in aside:
        nodes[i].extra = extra
    for i, name in names:
        nodes[i].name = name
    return nodes


def _made(
    cls: type[T] | None, base: type[T], read: Callable[[str], object], record: str
) -> Any:
    """The object the record describes, of class `cls` (a subclass of `base`)."""
    if cls is None:
        return read(record)
    obj = cls.__new__(cls)
    base.__setstate__(obj, record)
    return obj


def _give(obj: T, attrs: dict[str, Any] | None) -> T:
    if attrs:
        obj.__dict__.update(attrs)
    return obj


def node(
    record: str,
    aside: Aside,
    cls: type[_orvel.Node] | None = None,
    attrs: dict[str, Any] | None = None,
    names: Names = (),
) -> _orvel.Node:
    n: _orvel.Node = _made(cls, _orvel.Node, _orvel.deserialize_node_, record)
    _place(n, aside, (), names)
    return _give(n, attrs)


def tree(
    record: str,
    extra: dict[Any, Any] | None,
    aside: Aside,
    stack: Sequence[int | _orvel.Node],
    cls: type[_orvel.Tree] | None = None,
    attrs: dict[str, Any] | None = None,
    names: Names = (),
    tid: str | None = None,
) -> _orvel.Tree:
    t: _orvel.Tree = _made(cls, _orvel.Tree, _orvel.deserialize_tree_, record)
    if extra is not None:
        t.extra = extra
    if tid is not None:
        t.tid = tid
    nodes = _place(t.root, aside, stack, names)
    t.stk = [nodes[i] if isinstance(i, int) else i for i in stack]
    return _give(t, attrs)
