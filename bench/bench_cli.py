"""How long `orvel show` and `orvel stats` take against reading the recording.

    python bench/bench_cli.py [--nodes 1000000] [--rounds 5] [--quick]

Builds one recording of --nodes nodes (a random call tree, 200 names, up to
60 levels), saves it, then runs each command as a user would (a fresh
`python -m orvel` process, output to /dev/null), interleaved round by round
(the order reversed every other round). Times are the children's CPU time
(user + system), medians and min-max over the rounds. The floor is reading
the recording, measured the same way: a fresh interpreter that imports orvel
and calls `orvel.load`. The start-up a figure subtracts is a fresh interpreter
that only imports orvel (for the read) or runs `orvel --help` (for the
commands), from the same round.
"""

import argparse
import os
import random
import resource
import subprocess
import sys
import tempfile
import time

import _orvel

import orvel

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import Figure, Report, command_line  # noqa: E402


def call_tree(nodes, seed=1):
    rnd = random.Random(seed)
    names = [f"module.function_{i}" for i in range(200)]
    t = _orvel.Tree(
        "MainThread", {"thread_name": "MainThread", "pid": 1, "thread_id": 1}
    )
    clock, made, stack = 0.0, 0, []
    while made < nodes:
        if stack and (rnd.random() < 0.45 or len(stack) > 60):
            clock += rnd.random()
            t.finish(stack.pop(), clock, {})
        else:
            name = rnd.choice(names)
            clock += rnd.random()
            t.discover(name, clock, {})
            stack.append(name)
            made += 1
    while stack:
        clock += 1.0
        t.finish(stack.pop(), clock, {})
    return t


def child_cpu(argv):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    with open(os.devnull, "wb") as devnull:
        subprocess.run(argv, stdout=devnull, stderr=devnull, check=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--nodes", type=int, default=None)
    ap.add_argument("--rounds", type=int, default=None)
    ap.add_argument("--quick", action="store_true", help="200,000 nodes, 3 rounds")
    opts = ap.parse_args()
    nodes = opts.nodes or (200_000 if opts.quick else 1_000_000)
    n_rounds = opts.rounds or (3 if opts.quick else 5)
    report = Report(command_line())

    work = tempfile.mkdtemp(prefix="orvel-bench-cli-")
    rec = os.path.join(work, "in.orvel")
    t = call_tree(nodes)
    t0 = time.process_time()
    orvel.save(t, rec)
    save_s = time.process_time() - t0
    del t

    py = [sys.executable, "-m", "orvel"]
    imp = [sys.executable, "-c", "import orvel"]
    read = [sys.executable, "-c", "import sys, orvel; orvel.load(sys.argv[1])", rec]
    start = "start-up only (`orvel --help`)"
    commands = {
        "import orvel": imp,
        "read (`orvel.load`)": read,
        start: py + ["--help"],
        "convert to record": py + ["convert", rec, "-o", os.path.join(work, "o.orvel")],
        "convert to dot": py + ["convert", rec, "-o", os.path.join(work, "o.dot")],
        "show": py + ["show", rec],
        "show --depth 3": py + ["show", rec, "--depth", "3"],
        "stats": py + ["stats", rec],
    }
    times = {name: [] for name in commands}
    names = list(commands)
    for r in range(n_rounds):
        for name in names if r % 2 == 0 else reversed(names):
            times[name].append(child_cpu(commands[name]))
    fig = {k: Figure(v) for k, v in times.items()}
    floor = fig["read (`orvel.load`)"] - fig["import orvel"]

    rows = []
    for name in names:
        s = fig[name]
        base = fig["import orvel"] if name.startswith("read") else fig[start]
        own = s - base
        rows.append(
            [
                name,
                f"{s.fmt(3)} ({s.spread(3)})",
                (s / fig["read (`orvel.load`)"]).fmt(2),
                "" if name in ("import orvel", start) else (own / floor).fmt(2),
            ]
        )
    size = os.path.getsize(rec)
    report.note(
        f"{nodes:,} nodes, recording {size / 1e6:.1f} MB, saved in {save_s:.2f} s "
        f"CPU; {n_rounds} interleaved rounds, children's CPU time, medians "
        "(min–max); ratios round by round"
    )
    report.table(
        "",
        ["what", "CPU s", "x read", "x read (each minus its start-up)"],
        rows,
        "lrrr",
        headline=3,
    )
    report.finish()


if __name__ == "__main__":
    main()
