"""Shared helpers of the benchmarks: timing, tables, the no-op extension."""

import os
import subprocess
import sys
import sysconfig
import tempfile
import time


def best_of(fn, repeat=5):
    """Best CPU time of `fn()` over `repeat` runs, in seconds.

    CPU time of this process, not wall time: on a shared machine the run is
    preempted often, and the ratios between peers are what the table is for."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.process_time()
        fn()
        best = min(best, time.process_time() - t0)
    return best


def table(header, rows, align=None):
    """A Markdown table; `align` gives "l" or "r" per column (default: all left)."""
    align = align or "l" * len(header)
    out = [
        "| " + " | ".join(header) + " |",
        "|" + "".join("---:|" if a == "r" else "---|" for a in align),
    ]
    out += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(out)


def build_noop():
    """Compiles bench/noop_ext.cpp against the installed pybind11; returns the module."""
    import pybind11

    here = os.path.dirname(os.path.abspath(__file__))
    out_dir = os.path.join(tempfile.gettempdir(), "orvel-bench-noop")
    os.makedirs(out_dir, exist_ok=True)
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    target = os.path.join(out_dir, "_bench_noop" + suffix)
    src = os.path.join(here, "noop_ext.cpp")
    if not os.path.exists(target) or os.path.getmtime(target) < os.path.getmtime(src):
        cmd = [
            os.environ.get("CXX", "c++"),
            "-O2",
            "-shared",
            "-fPIC",
            "-std=c++17",
            "-I",
            pybind11.get_include(),
            "-I",
            sysconfig.get_paths()["include"],
            src,
            "-o",
            target,
        ]
        subprocess.run(cmd, check=True)
    sys.path.insert(0, out_dir)
    import _bench_noop

    return _bench_noop
