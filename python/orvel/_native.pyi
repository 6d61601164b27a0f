# Type information for orvel._native, the package's native module. Each
# native subsystem adds its functions here as it registers them.

from collections.abc import Callable

import _orvel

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
