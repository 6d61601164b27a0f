"""Put first on PYTHONPATH by `orvel run` for the programs it follows: records
this Python's program (see orvel._children), then runs the sitecustomize
this one hides, if there is one, as python would have."""

import importlib
import os
import sys


def _follow() -> None:
    try:
        from orvel import _children
    except ImportError:
        return  # another Python, or one without orvel: it runs unrecorded
    try:
        _children.child_start()
    except Exception as e:  # noqa: BLE001 - the program runs unrecorded
        print(f"orvel run: cannot follow process {os.getpid()}: {e}", file=sys.stderr)


def _chain() -> None:
    here = os.path.dirname(os.path.abspath(__file__))
    # The program sees the path python would have given it.
    sys.path[:] = [p for p in sys.path if not p or os.path.abspath(p) != here]
    me = sys.modules.pop("sitecustomize")
    try:
        importlib.import_module("sitecustomize")  # the next one on the path
    except ImportError as e:
        sys.modules["sitecustomize"] = me  # what python's import then expects
        if e.name != "sitecustomize":
            raise


if __name__ == "sitecustomize":  # not when imported as orvel._boot's module
    # The hidden one first: its work is not the program's.
    _chain()
    _follow()
