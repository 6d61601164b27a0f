# Type information for orvel._saved, the streamed writer of saved recordings.
from collections.abc import Callable
from typing import Any

import _orvel

_Piece = Callable[
    [bytes, list[tuple[int, str]], list[tuple[int, dict[Any, Any]]]], object
]

def write_tree(
    tree: _orvel.Tree, write: _Piece, flush_at: int
) -> list[int | _orvel.Node]: ...
def write_node(node: _orvel.Node, write: _Piece, flush_at: int) -> None: ...
