"""Orvel: record nested intervals (calls, requests, traffic) as interval trees."""

from __future__ import annotations

import _orvel

from orvel import _native  # noqa: F401  (loads the native parts with the package)
from orvel.context import TraceContext, extract
from orvel.diff import diff as diff
from orvel.propagation import inject
from orvel.query import query as query
from orvel.recorder import Recorder, recorder, span, trace
from orvel.recording import load, save
from orvel.tracer import profile

__version__ = _orvel.__version__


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
