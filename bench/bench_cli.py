"""How long `orvel show` and `orvel stats` take against reading the recording.

    python bench/bench_cli.py [--nodes 1000000] [--rounds 5]

Builds one recording of --nodes nodes (a random call tree, 200 names, up to
60 levels), saves it, then runs each command as a user would (a fresh
`python -m orvel` process, output to /dev/null), interleaved round by round.
Times are the children's CPU time (user + system), medians over the rounds.
The floor is `convert IN -o OUT.dot`'s reading part, measured in-process
(`orvel.load`); the commands' own lines include interpreter start-up.
"""

import argparse
import os
import random
import resource
import statistics
import subprocess
import sys
import tempfile
import time

import _orvel
from _common import table

import orvel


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
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=1_000_000)
    ap.add_argument("--rounds", type=int, default=5)
    opts = ap.parse_args()

    work = tempfile.mkdtemp(prefix="orvel-bench-cli-")
    rec = os.path.join(work, "in.orvel")
    t = call_tree(opts.nodes)
    t0 = time.process_time()
    orvel.save(t, rec)
    save_s = time.process_time() - t0
    del t

    py = [sys.executable, "-m", "orvel"]
    commands = {
        "start-up only (`orvel --help`)": py + ["--help"],
        "convert to record": py + ["convert", rec, "-o", os.path.join(work, "o.orvel")],
        "convert to dot": py + ["convert", rec, "-o", os.path.join(work, "o.dot")],
        "show": py + ["show", rec],
        "show --depth 3": py + ["show", rec, "--depth", "3"],
        "stats": py + ["stats", rec],
    }
    times = {name: [] for name in commands}
    loads = []
    for _ in range(opts.rounds):
        t0 = time.process_time()
        orvel.load(rec)
        loads.append(time.process_time() - t0)
        for name, argv in commands.items():
            times[name].append(child_cpu(argv))
    floor = statistics.median(loads)
    start = statistics.median(times["start-up only (`orvel --help`)"])

    rows = [["read (`orvel.load`, in-process)", f"{floor:.3f}", "1.00", "1.00"]]
    for name in commands:
        s = statistics.median(times[name])
        rows.append(
            [name, f"{s:.3f}", f"{s / floor:.2f}", f"{(s - start) / floor:.2f}"]
        )
    size = os.path.getsize(rec)
    print(
        f"{opts.nodes} nodes, recording {size / 1e6:.1f} MB, saved in {save_s:.2f} s "
        f"CPU; medians of {opts.rounds} interleaved rounds\n"
    )
    print(table(["what", "CPU s", "x read", "x read (minus start-up)"], rows, "lrrr"))


if __name__ == "__main__":
    main()
