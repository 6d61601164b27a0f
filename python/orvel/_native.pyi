# Type information for orvel._native, the package's native module. Each
# native subsystem adds its names here as it registers them.
from typing import Any, Callable, final

from typing_extensions import disjoint_base

import _orvel

# spans.cpp
@final
class Span:
    name: str | None
    node: _orvel.Node | None
    is_open: bool
    def __enter__(self) -> Span: ...
    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> bool: ...
    async def __aenter__(self) -> Span: ...
    async def __aexit__(self, exc_type: Any, exc: Any, tb: Any) -> bool: ...
    def set(self, **attrs: Any) -> None: ...

@disjoint_base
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

@final
class Traced:
    def __new__(
        cls,
        recorder: RecorderBase,
        name: str,
        attrs: dict[str, Any] | None,
        func: Callable[..., Any],
        /,
    ) -> Traced: ...
    def __call__(self, *args: Any, **kwargs: Any) -> Any: ...

@final
class Lane: ...

@final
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

# tracer.cpp
@final
class ThreadTrace:
    def __call__(self, *args: Any, **kwargs: Any) -> Any: ...

class Tracer:
    def __init__(
        self,
        provider: object,
        anchor: tuple[float, int],
        stats: object = None,
        c_calls: bool = False,
        min_duration: float = 0.0,
        max_depth: int = 0,
        include: list[str] = ...,
        exclude: list[str] = ...,
        hidden: list[Any] = ...,
        top_level: object = None,
        frame_hook: bool = False,
        sink: object = None,
    ) -> None: ...
    @property
    def running(self) -> bool: ...
    def start(self) -> None: ...
    def stop(self) -> None: ...
    def thread_hook(self, frame: object, event: object, arg: object) -> None: ...

# export.cpp
def _chrome_events(
    source: object,
    pid: int,
    tid: int,
    now_us: float,
    first: bool,
    prefix: bytes = b"",
    suffix: bytes = b"",
) -> tuple[bytes, int]: ...
def _otlp_spans(
    source: object, now_us: float, prefix: bytes, track_attrs: bytes, suffix: bytes
) -> tuple[bytes, int]: ...
def _flatten(source: object, now_us: float) -> list[Any]: ...

class _StreamSink:
    def __init__(self, format: str) -> None: ...
    def __call__(self, node: _orvel.Node, tree: object) -> None: ...
    def _start(self, head: bytes = b"") -> None: ...
    def _finish(self, tail: bytes = b"") -> None: ...
    @property
    def _closed(self) -> bool: ...
    @property
    def spans(self) -> int: ...

class _PerfettoWriter:
    def __init__(self, sequence_id: int) -> None: ...
    def start(self) -> bytes: ...
    def process_track(self, arg0: int, arg1: int, arg2: str, /) -> bytes: ...
    def thread_track(
        self, arg0: int, arg1: int, arg2: int, arg3: int, arg4: str, /
    ) -> bytes: ...
    def named_track(self, arg0: int, arg1: int, arg2: str, /) -> bytes: ...
    def slices(
        self, source: object, track: int, now_us: float, prefix: bytes = b""
    ) -> tuple[bytes, int]: ...
