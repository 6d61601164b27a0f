"""Clocks and identifiers against their standard-library peers.

Run in a fresh interpreter (the first identifier call is timed as the one-time
pool fill):

    python bench/bench_runtime.py

Prints a Markdown table. Every row is timed in interleaved rounds in one process
(the order reversed every other round), by the process's CPU time, so a busy
machine slows both sides of a ratio alike; the figure per call is the median
of the rounds, each round's empty timing loop subtracted. Fills are timed one
call at a time, as the median of several.

    python bench/bench_runtime.py [--rounds R]
"""

import argparse
import os
import statistics
import sys
import time
import timeit

import _orvel

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import Figure, Report, command_line, cpu_ns, rounds  # noqa: E402

POOL_SIZE = 102400  # entries per fill; one is never handed out
SERVED_PER_FILL = POOL_SIZE - 1
ROUNDS = 61
ROUND_NS = 2_000_000  # each case gets about this long per round, so all are
# exposed alike to whatever else the machine is doing


def time_fills():
    """The first uuid() call (random device, then a fill) and later refills."""
    t0 = time.perf_counter_ns()
    _orvel.uuid()
    first = time.perf_counter_ns() - t0
    refills = []
    uuid = _orvel.uuid
    for _ in range(7):
        for _ in range(SERVED_PER_FILL - 1):
            uuid()
        t0 = time.perf_counter_ns()
        uuid()
        refills.append(time.perf_counter_ns() - t0)
    return first, statistics.median(refills)


def time_token_hex_batch():
    setup = "from secrets import token_hex"
    stmt = f"for _ in range({POOL_SIZE}): token_hex(8)"
    return statistics.median(timeit.repeat(stmt, setup, number=1, repeat=7)) * 1e9


CASES = {
    "uuid()": ("uuid()", "from _orvel import uuid"),
    "uuid.uuid4().hex": ("uuid4().hex", "from uuid import uuid4"),
    "secrets.token_hex(8)": ("token_hex(8)", "from secrets import token_hex"),
    "time_us()": ("time_us()", "from _orvel import time_us"),
    "time.time_ns() // 1000": ("time_ns() // 1000", "from time import time_ns"),
    "time_ms()": ("time_ms()", "from _orvel import time_ms"),
    "time.time_ns() // 1000000": ("time_ns() // 1000000", "from time import time_ns"),
    "time_s()": ("time_s()", "from _orvel import time_s"),
    "time.time_ns() // 1000000000": (
        "time_ns() // 1000000000",
        "from time import time_ns",
    ),
    "time.time()": ("time()", "from time import time"),
}


LOOP = "(empty timing loop)"


def time_calls(n_rounds):
    """CPU ns per call of every case, the empty timing loop subtracted, median
    of interleaved rounds."""
    timers = {name: timeit.Timer(stmt, setup) for name, (stmt, setup) in CASES.items()}
    timers[LOOP] = timeit.Timer("pass")
    calls = {}
    for name, timer in timers.items():
        per_call = timer.timeit(1000) / 1000 * 1e9
        calls[name] = max(100, int(ROUND_NS / max(per_call, 1.0)))

    def contender(name):
        timer, n = timers[name], calls[name]

        def run() -> int:
            t0 = cpu_ns()
            timer.timeit(n)
            return cpu_ns() - t0

        return run

    samples = rounds({name: contender(name) for name in timers}, n_rounds)
    per_call = {name: Figure(v) / calls[name] for name, v in samples.items()}
    loop = per_call.pop(LOOP)
    return {name: (fig - loop).median for name, fig in per_call.items()}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=ROUNDS)
    args = ap.parse_args()
    report = Report(command_line())
    first_fill, refill = time_fills()
    token_batch = time_token_hex_batch()
    ns = time_calls(args.rounds)

    rows = []

    def row(ours, peer, target=None, ours_ns=None, peer_ns=None, unit="ns"):
        a = ns[ours] if ours_ns is None else ours_ns
        b = ns[peer] if peer_ns is None else peer_ns
        ratio = a / b
        verdict = ""
        if target is not None:
            verdict = f"≤ {target:g}: {'met' if ratio <= target else 'MISSED'}"
        scale = 1e6 if unit == "ms" else 1
        digits = 2 if unit == "ms" else 1
        rows.append(
            [
                f"`{ours}`",
                f"`{peer}`",
                f"{a / scale:.{digits}f} {unit}",
                f"{b / scale:.{digits}f} {unit}",
                f"{ratio:.3f}",
                verdict,
            ]
        )

    row("uuid()", "uuid.uuid4().hex", 0.05)
    row("uuid()", "secrets.token_hex(8)")
    amortised = ns["uuid()"] + refill / SERVED_PER_FILL
    row(
        "uuid() with refills amortised",
        "uuid.uuid4().hex",
        ours_ns=amortised,
        peer_ns=ns["uuid.uuid4().hex"],
    )
    row(
        "first uuid() (device + fill)",
        f"{POOL_SIZE} × secrets.token_hex(8)",
        ours_ns=first_fill,
        peer_ns=token_batch,
        unit="ms",
    )
    row(
        f"refill (call {POOL_SIZE})",
        f"{POOL_SIZE} × secrets.token_hex(8)",
        ours_ns=refill,
        peer_ns=token_batch,
        unit="ms",
    )
    row("time_us()", "time.time_ns() // 1000", 0.75)
    row("time_ms()", "time.time_ns() // 1000000")
    row("time_s()", "time.time_ns() // 1000000000")
    row("time_us()", "time.time()")

    report.table(
        f"Per call: CPU ns, median of {args.rounds} interleaved rounds of about "
        f"{ROUND_NS / 1e6:g} ms per case, the empty timing loop subtracted; "
        "fills: wall time, median of 7",
        ["orvel", "peer", "orvel", "peer", "ratio", "target"],
        rows,
        "llrrrl",
    )
    report.finish()


if __name__ == "__main__":
    main()
