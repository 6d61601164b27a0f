"""Shared helpers of the benchmarks: the machine, interleaved CPU-time rounds,
figures with their spread, tables (printed, and kept for bench/run_all.py), and
the no-op extension.

Every figure comes from rounds in which each contender runs once, in turn
(the order reversed every other round, so that no contender always follows the
same one), timed by this process's CPU time in nanoseconds. A contender times
itself, so that a peer's set-up (viztracer's buffer, a cProfile object, a
fresh tree) stays outside the measured part. The loop a figure subtracts is a
contender of the same rounds: each round's figure is that round's contender
minus that round's loop, and the table gives the median of those figures with
their min-max over the rounds.
"""

from __future__ import annotations

import gc
import json
import os
import platform
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time

# ---- the machine -----------------------------------------------------------


def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def load_average() -> str:
    try:
        return " ".join(f"{x:.2f}" for x in os.getloadavg())
    except OSError:
        return "n/a"


def machine() -> str:
    """One line: CPU model, cores (and those this process may use), Python,
    the load average (1, 5, 15 minutes) now."""
    try:
        usable = len(os.sched_getaffinity(0))
    except AttributeError:
        usable = os.cpu_count()
    return (
        f"{cpu_model()}, {os.cpu_count()} cores ({usable} usable), "
        f"Python {platform.python_version()}, {platform.system()} "
        f"{platform.release()}; load average {load_average()}"
    )


# ---- timing ----------------------------------------------------------------

cpu_ns = time.process_time_ns


def timed(fn, *args):
    """A contender that times `fn(*args)` whole, the collector emptied first
    (and left on: a user's program runs with it)."""

    def run() -> int:
        gc.collect()
        t0 = cpu_ns()
        fn(*args)
        return cpu_ns() - t0

    return run


def batch(fn, arg, calls: int):
    """A contender that times `calls` calls of `fn(arg)` in one loop."""
    loop = range(calls)

    def run() -> int:
        gc.collect()
        t0 = cpu_ns()
        for _ in loop:
            fn(arg)
        return cpu_ns() - t0

    return run


def calls_for(fn, arg, ns: int) -> int:
    """How many calls of `fn(arg)` take about `ns` of CPU time (at least 1)."""
    calls = 1
    while calls < 1 << 22:
        t0 = cpu_ns()
        for _ in range(calls):
            fn(arg)
        if cpu_ns() - t0 >= ns:
            break
        calls *= 2
    return calls


def per_call(samples, calls, name, loop="loop"):
    """Per call, round by round: `name`'s batch minus the empty loop's (calls of
    the builtin `id`, the cost of the loop and of a call from it)."""
    lp = [v / calls[loop] for v in samples[loop]]
    return Figure(v / calls[name] - b for v, b in zip(samples[name], lp, strict=True))


def rounds(contenders: dict, count: int) -> dict[str, list[int]]:
    """Runs every contender once per round, interleaved, `count` rounds; each
    contender returns the CPU ns it measured. Returns the samples per name."""
    names = list(contenders)
    samples: dict[str, list[int]] = {k: [] for k in names}
    for r in range(count):
        for k in names if r % 2 == 0 else reversed(names):
            samples[k].append(contenders[k]())
    return samples


class Figure:
    """A figure taken once per round: its median and its spread."""

    def __init__(self, values):
        self.values = sorted(values)
        self.median = statistics.median(self.values)
        self.min = self.values[0]
        self.max = self.values[-1]

    def __truediv__(self, other):
        if isinstance(other, Figure):
            return Figure(a / b for a, b in zip(self.values, other.values, strict=True))
        return Figure(v / other for v in self.values)

    def __sub__(self, other):
        return Figure(a - b for a, b in zip(self.values, other.values, strict=True))

    def __mul__(self, k):
        return Figure(v * k for v in self.values)

    def __format__(self, how: str) -> str:
        return format(self.median, how)

    def fmt(self, digits=0) -> str:
        return f"{self.median:,.{digits}f}"

    def spread(self, digits=0) -> str:
        return f"{self.min:,.{digits}f}–{self.max:,.{digits}f}"


def per_round(samples: dict[str, list[int]], name: str, loop: str | None = None):
    """A contender's figure per round, minus the loop's figure of the same round."""
    if loop is None:
        return Figure(samples[name])
    return Figure(a - b for a, b in zip(samples[name], samples[loop], strict=True))


def ratio(a: Figure, b: Figure) -> Figure:
    """Round by round: the ratio of two figures taken in the same rounds."""
    return a / b


# ---- reports ---------------------------------------------------------------


def table(header, rows, align=None):
    """A Markdown table; `align` gives "l" or "r" per column (default: all left)."""
    align = align or "l" * len(header)
    out = [
        "| " + " | ".join(header) + " |",
        "|" + "".join("---:|" if a == "r" else "---|" for a in align),
    ]
    out += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(out)


class Report:
    """Prints a benchmark's header, notes and tables; with ORVEL_BENCH_JSON
    set (bench/run_all.py sets it), also writes them there as JSON when done."""

    def __init__(self, command: str):
        self.command = command
        self.items: list[dict] = []
        self.targets: list[dict] = []
        print(f"`{command}`\n")
        print(f"Machine: {machine()}\n")

    def note(self, text: str) -> None:
        print(text + "\n")
        self.items.append({"note": text})

    def table(self, title, header, rows, align=None, headline=None) -> None:
        """`headline`: the column whose figures bench/plot.py draws, if the
        table belongs in the summary's figure."""
        if title:
            print(title + "\n")
        print(table(header, rows, align) + "\n")
        self.items.append(
            {
                "title": title,
                "header": header,
                "rows": [[str(c) for c in r] for r in rows],
                "align": align,
                "headline": headline,
            }
        )

    def target(self, what, figure, limit, unit="×", against="") -> None:
        """A figure that has a target (at most `limit`): printed at the end of
        the script's output, and gathered by bench/run_all.py into the
        README's table. `figure` is a Figure (its median is judged, its
        min-max shown) or a plain number."""
        if isinstance(figure, Figure):
            value, spread = figure.median, [figure.min, figure.max]
        else:
            value, spread = float(figure), None
        self.targets.append(
            {
                "what": what,
                "value": value,
                "spread": spread,
                "limit": limit,
                "unit": unit,
                "against": against,
                "met": value <= limit,
                "command": self.command,
            }
        )

    def finish(self) -> None:
        if self.targets:
            rows = [target_row(t) for t in self.targets]
            print(
                table(["what", "against", "figure (min–max)", "target", "met"], rows)
                + "\n"
            )
        print(f"Load average at the end: {load_average()}")
        path = os.environ.get("ORVEL_BENCH_JSON")
        if path:
            with open(path, "w", encoding="utf-8") as f:
                json.dump(
                    {
                        "command": self.command,
                        "machine": machine(),
                        "items": self.items,
                        "targets": self.targets,
                    },
                    f,
                )


def target_row(t: dict) -> list[str]:
    """what, against, figure (spread), target, met: a row of a targets table."""
    digits = 2 if abs(t["limit"]) < 10 else 0
    unit = t["unit"]
    fig = f"{t['value']:,.{digits}f}" + ("" if unit == "×" else f" {unit}")
    if t["spread"]:
        lo, hi = t["spread"]
        fig = f"{fig} ({lo:,.{digits}f}–{hi:,.{digits}f})"
    limit = f"≤ {t['limit']:g}" + ("" if unit == "×" else f" {unit}")
    return [t["what"], t["against"], fig, limit, "yes" if t["met"] else "**no**"]


def command_line() -> str:
    return "python " + " ".join(
        [os.path.relpath(sys.argv[0])] + [a for a in sys.argv[1:]]
    )


def rss() -> int:
    with open("/proc/self/statm", encoding="ascii") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


# ---- best of (kept for the benchmarks that report a best round) -------------


def best_of(fn, repeat=5):
    """Best CPU time of `fn()` over `repeat` runs, in seconds."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.process_time()
        fn()
        best = min(best, time.process_time() - t0)
    return best


# ---- the no-op extension ---------------------------------------------------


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
