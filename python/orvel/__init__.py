"""Orvel: record nested intervals (calls, requests, traffic) as interval trees."""

from __future__ import annotations

import _orvel

from orvel import _native  # noqa: F401  (loads the native parts with the package)

__version__ = _orvel.__version__

__all__ = ["__version__"]

from orvel.tracer import profile  # noqa: E402

__all__ += ["profile"]
