# Type information for orvel._native, the package's native module. Each
# native subsystem adds its names here as it registers them.
from typing import Any, Callable

import _orvel

# spans.cpp
class Span:
    name: str | None
    node: _orvel.Node | None
    is_open: bool
    def __enter__(self) -> Span: ...
    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> bool: ...
    async def __aenter__(self) -> Span: ...
    async def __aexit__(self, exc_type: Any, exc: Any, tb: Any) -> bool: ...
    def set(self, **attrs: Any) -> None: ...

class RecorderBase:
    sink: Callable[[_orvel.Node, _orvel.Tree], Any] | None
    _clock_anchor: tuple[float, int]
    def span(self, name: str, /, **attrs: Any) -> Span: ...
    def _setup(
        self,
        stats: _orvel.ForestStats,
        mode: int,
        zin_threshold: float,
        sink: Callable[[_orvel.Node, _orvel.Tree], Any] | None,
        /,
    ) -> None: ...
    def _tree_for_context(self) -> _orvel.Tree: ...
    def _top_tree(self) -> _orvel.Tree: ...
    def _bind_lane(self) -> None: ...
    def _tops(self) -> list[_orvel.Tree]: ...
    def _now(self) -> float: ...

class Traced:
    def __init__(
        self,
        recorder: RecorderBase,
        name: str,
        attrs: dict[str, Any] | None,
        func: Callable[..., Any],
        /,
    ) -> None: ...
    def __call__(self, *args: Any, **kwargs: Any) -> Any: ...

class Lane: ...
class Done: ...

# walk.cpp
def tree_view(
    tops: list[_orvel.Node],
    whole: float,
    min_us: float,
    max_depth: int,
    write: Callable[[bytes], object],
) -> None: ...
def name_stats(
    tops: list[_orvel.Node],
) -> list[tuple[str, int, float, float, float, float]]: ...
