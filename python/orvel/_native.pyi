# Type information for orvel._native, the package's native module. Each
# native subsystem adds its functions here as it registers them.

import _orvel

# walk.cpp
def tree_view(
    tops: list[_orvel.Node], whole: float, min_us: float = 0.0, max_depth: int = -1
) -> str: ...
def name_stats(
    tops: list[_orvel.Node],
) -> list[tuple[str, int, float, float, float, float]]: ...
