"""What `import orvel` costs a program, over `import json` as the baseline.

    python bench/bench_import.py [--rounds 30] [--python OTHER_PYTHON ...]

Each round starts one fresh interpreter per contender (as a user's program
starts), in turn, the order reversed every other round: the baseline
imports json; the others import json, then orvel. A child measures around its
own import (wall time and its CPU time, in ns) and counts `sys.modules`
before and after, so interpreter start-up stays outside every figure. The
table gives the medians (min-max) over the rounds of each contender's figures
minus the same round's baseline. `--python` adds the orvel installed in
another interpreter (say, a checkout before a change) as a contender of the
same rounds.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import Figure, Report, command_line, machine  # noqa: E402

CHILD = """
import sys, time
before = set(sys.modules)
w, c = time.perf_counter_ns(), time.process_time_ns()
import json
{extra}
w, c = time.perf_counter_ns() - w, time.process_time_ns() - c
print(w, c, len(set(sys.modules) - before))
"""


def run(python: str, extra: str) -> tuple[int, int, int]:
    out = subprocess.run(
        [python, "-c", CHILD.format(extra=extra)],
        capture_output=True,
        text=True,
        check=True,
        env={k: v for k, v in os.environ.items() if k != "PYTHONPROFILEIMPORTTIME"},
    ).stdout.split()
    wall, cpu, mods = (int(x) for x in out)
    return wall, cpu, mods


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--rounds", type=int, default=30)
    ap.add_argument("--python", action="append", default=[], metavar="PYTHON")
    args = ap.parse_args()

    contenders = {"json": (sys.executable, "")}
    contenders["orvel"] = (sys.executable, "import orvel")
    for other in args.python:
        contenders[f"orvel ({other})"] = (other, "import orvel")
    samples: dict[str, list[tuple[int, int, int]]] = {k: [] for k in contenders}
    for r in range(args.rounds):
        order = list(contenders)
        if r % 2:
            order.reverse()
        for name in order:
            samples[name].append(run(*contenders[name]))

    base = samples["json"]
    report = Report(command_line())
    print(f"import time over `import json`, {args.rounds} rounds; {machine()}\n")
    print("| contender | wall ms | CPU ms | modules added |")
    print("|---|---|---|---|")
    for name in contenders:
        if name == "json":
            continue
        cells = []
        for i, scale in ((0, 1e6), (1, 1e6), (2, 1)):
            diffs = [s[i] - b[i] for s, b in zip(samples[name], base, strict=True)]
            med = statistics.median(diffs) / scale
            lo, hi = min(diffs) / scale, max(diffs) / scale
            cells.append(f"{med:.0f}" if i == 2 else f"{med:.1f} ({lo:.1f}-{hi:.1f})")
        print(f"| {name} | " + " | ".join(cells) + " |")
        if name == "orvel":
            cpu = Figure(
                (s[1] - b[1]) / 1e6 for s, b in zip(samples[name], base, strict=True)
            )
            mods = Figure(s[2] - b[2] for s, b in zip(samples[name], base, strict=True))
            report.target("`import orvel`, CPU", cpu, 15, "ms", "over `import json`")
            report.target(
                "`import orvel`, modules", mods, 40, "modules", "over `import json`"
            )
    json_mods = statistics.median(s[2] for s in base)
    print(f"\n`import json` alone: {json_mods:.0f} modules")
    report.finish()


if __name__ == "__main__":
    main()
