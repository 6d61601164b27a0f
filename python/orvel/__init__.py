"""Orvel: record nested intervals (calls, requests, traffic) as interval trees."""

from __future__ import annotations

import _orvel

from orvel import _native  # noqa: F401  (loads the native parts with the package)

__version__ = _orvel.__version__

from orvel.recorder import Recorder, recorder, span, trace  # noqa: E402

__all__ = ["__version__"]
__all__ += ["Recorder", "recorder", "span", "trace"]

from orvel.recording import load, save  # noqa: E402

__all__ += ["save", "load"]
