"""Orvel: record nested intervals (calls, requests, traffic) as interval trees."""

from __future__ import annotations

import importlib
import sys
import types
from typing import TYPE_CHECKING, Any

import _orvel

from orvel import _native  # noqa: F401  (loads the native parts with the package)
from orvel.recorder import Recorder, recorder, span, trace

if TYPE_CHECKING:
    from orvel.context import TraceContext, extract
    from orvel.diff import diff as diff
    from orvel.propagation import inject
    from orvel.query import query as query
    from orvel.recording import load, save
    from orvel.tracer import profile

__version__ = _orvel.__version__

# The rest of the package's names load when first used: reading recordings,
# queries and trace contexts import much of the standard library (datetime,
# decimal, dataclasses, inspect ...) that a program recording spans never needs.
_LAZY = {
    "TraceContext": "orvel.context",
    "diff": "orvel.diff",
    "extract": "orvel.context",
    "inject": "orvel.propagation",
    "load": "orvel.recording",
    "profile": "orvel.tracer",
    "query": "orvel.query",
    "save": "orvel.recording",
}


def __getattr__(name: str) -> Any:
    where = _LAZY.get(name)
    if where is None:
        raise AttributeError(f"module 'orvel' has no attribute {name!r}")
    value = getattr(importlib.import_module(where), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_LAZY))


class _Package(types.ModuleType):
    """`orvel.diff` and `orvel.query` are functions named like the modules
    that hold them; importing such a module must not put the module in the
    function's place (the import system sets each submodule on its package)."""

    def __setattr__(self, name: str, value: Any) -> None:
        if name in ("diff", "query") and isinstance(value, types.ModuleType):
            return
        super().__setattr__(name, value)


sys.modules[__name__].__class__ = _Package


def load_ipython_extension(ipython: object) -> None:
    """``%load_ext orvel``: the ``%%orvel`` and ``%orvel_view`` magics. IPython
    is imported only here, never with the package."""
    from orvel import ipython as _ipython

    _ipython.register_magics(ipython, recorder)


__all__ = [
    "Recorder",
    "TraceContext",
    "__version__",
    "diff",
    "extract",
    "inject",
    "load",
    "profile",
    "query",
    "recorder",
    "save",
    "span",
    "trace",
]
