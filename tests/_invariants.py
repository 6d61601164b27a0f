"""The invariants every recorded tree keeps, whoever closed its nodes.

``check_tree`` walks a tree without recursion and asserts:

- every node's interval is ordered (start <= end) and lies within its
  parent's, and siblings follow each other in time without overlapping,
  except lanes (a node whose extra has "orvel.lane"), which ran concurrently
  with their siblings;
- ``depth`` is the height of the deepest stack a kept node was closed on
  (the virtual root alone counts 1), when the whole recording is still in the
  tree (``exact_depth``), and never less than that otherwise;
- ``count`` is at least the number of nodes in the tree (dropped and
  handed-over nodes were counted too), exactly it with ``exact_count``;
- in mode 0 no childless node shorter than ``zin_threshold`` was kept, unless
  ``concise=False`` (the tracer keeps one node per call, however short), or
  it is an instant (a log record: "orvel.instant" in its extra), which is
  zero-length on purpose.
"""

from __future__ import annotations

import math

import _orvel


def _nodes_with_levels(root: _orvel.Node, level: int = 1):
    stack = [(root, level)]
    while stack:
        node, lv = stack.pop()
        yield node, lv
        stack.extend((child, lv + 1) for child in reversed(node.nodes))


def _is_lane(node: _orvel.Node) -> bool:
    return "orvel.lane" in node.extra


def _is_instant(node: _orvel.Node) -> bool:
    return "orvel.instant" in node.extra


def check_nodes(
    root: _orvel.Node, *, zin_threshold: float | None = None, level: int = 1
) -> tuple[int, int]:
    """Checks the nesting under ``root`` (and the concise rule when
    ``zin_threshold`` is given); returns (nodes below root, deepest level)."""
    count = 0
    deepest = level
    for node, lv in _nodes_with_levels(root, level):
        kids = node.nodes
        if node is not root:
            count += 1
            deepest = max(deepest, lv)
            assert node.start <= node.end, (node, "ends before it starts")
            if _is_instant(node):
                assert node.start == node.end and not kids, (
                    node,
                    "an instant with a length or children",
                )
            elif zin_threshold is not None and not kids:
                assert abs(node.end - node.start) >= zin_threshold, (
                    node,
                    "a zero-length childless node was kept",
                )
        bounded = not _orvel.is_virtual_node_(node) and not math.isinf(node.start)
        for i, kid in enumerate(kids):
            if bounded:
                assert node.start <= kid.start and kid.end <= node.end, (
                    kid,
                    "outside its parent",
                    node,
                )
            if i and not _is_lane(kid):
                prev = kids[i - 1]
                if not _is_lane(prev):
                    assert prev.end <= kid.start, (
                        prev,
                        "overlaps its next sibling",
                        kid,
                    )
    return count, deepest


def check_tree(
    tree: _orvel.Tree,
    *,
    concise: bool = True,
    exact_depth: bool = True,
    exact_count: bool = False,
) -> int:
    """Asserts the invariants above of ``tree``; returns its node count."""
    assert tree.is_valid()
    zin = tree.mode == 0 and concise
    # zin_threshold has no property: the tree record's header carries it.
    zin_threshold = float(_orvel.serialize_tree_(tree).split(",", 7)[6])
    count, deepest = check_nodes(
        tree.root, zin_threshold=zin_threshold if zin else None
    )
    if exact_depth:
        assert tree.depth == deepest, (tree.depth, deepest)
    else:
        assert tree.depth >= deepest, (tree.depth, deepest)
    if exact_count:
        assert tree.count == count, (tree.count, count)
    else:
        assert tree.count >= count, (tree.count, count)
    return count
