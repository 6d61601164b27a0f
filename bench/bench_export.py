"""Exporters side by side: Chrome JSON against json.dumps of the same events,
Perfetto against the tree record, bytes per span of every format, and the cost
a streaming sink adds to each recorded span.

    python bench/bench_export.py [--quick]          # exporters
    python bench/bench_export.py --sinks [--quick]  # streaming sinks

Runs interleave the contenders (the order reversed every other round) and
report medians of CPU time (process_time_ns) with the min-max of the rounds,
ratios taken round by round, so the ratios hold on a shared machine. An export
is one call, so no loop is subtracted; a sink's figure is its run minus the
paired run of the same spans without a sink, both from the first span to the
recorder's release."""

from __future__ import annotations

import gc
import json
import os
import statistics
import sys
import time

import _orvel

from orvel import _native, export

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import Figure, Report, command_line, rounds, timed  # noqa: E402

T0 = 1_700_000_000_000_000.0


def make_tree(fanout: int, depth: int, extra_every: int = 10) -> tuple[object, int]:
    """A tree of `fanout`**k nodes per level k = 1..depth, built as a recorder
    builds it (discover/finish); every `extra_every`-th node has an extra."""
    tree = _orvel.Tree("bench", {"thread_id": 1, "thread_name": "main", "pid": 1})
    t = [T0]
    count = 0
    stack = [(0, 0)]  # (level, children done)
    names = ["handler", "query", "parse", "render", "io", "compute"]
    while stack:
        level, done = stack[-1]
        if level < depth and done < fanout:
            stack[-1] = (level, done + 1)
            t[0] += 0.25
            count += 1
            tree.discover(
                names[level % len(names)],
                t[0],
                {"n": count} if count % extra_every == 0 else {},
            )
            stack.append((level + 1, 0))
        else:
            stack.pop()
            if stack:
                t[0] += 0.5
                tree.finish(names[(level - 1) % len(names)], t[0], {})
    return tree, count


REPORT: Report


def interleaved(funcs: dict, count: int) -> dict:
    """Figures in seconds per round, the contenders interleaved."""
    samples = rounds({k: timed(f) for k, f in funcs.items()}, count)
    return {k: Figure(v) / 1e9 for k, v in samples.items()}


_title = [""]


def heading(text: str) -> None:
    """The title of the next table."""
    _title[0] = text.strip().lstrip("#").strip()


def show_table(header, rows, align) -> None:
    REPORT.table(_title[0], header, rows, align)
    _title[0] = ""


def event_dicts(tree) -> list:
    """The B/E events a user would build by hand for json.dumps."""
    out = []
    stack = []
    for depth, name, s, e, extra, _open in _native._flatten(tree, T0):
        while len(stack) > depth:
            out.append({"ph": "E", "pid": 1, "tid": 1, "ts": stack.pop() / 1000})
        ev = {"ph": "B", "name": name, "pid": 1, "tid": 1, "ts": s / 1000}
        if extra:
            ev["args"] = extra
        out.append(ev)
        stack.append(e)
    while stack:
        out.append({"ph": "E", "pid": 1, "tid": 1, "ts": stack.pop() / 1000})
    return out


def main() -> None:
    global REPORT
    REPORT = Report(command_line())
    quick = "--quick" in sys.argv
    if "--sinks" in sys.argv:
        sink_overhead(rounds=5 if quick else 15)
        REPORT.finish()
        return
    rounds = 3 if quick else 5
    big_shape = (10, 5) if quick else (10, 6)  # 111,110 or 1,111,110 nodes
    small, n_small = make_tree(10, 4)  # 11,110 nodes
    big, n_big = make_tree(*big_shape)
    events = event_dicts(big)
    reps = max(1, n_big // n_small)  # the small tree as often as it fits in the big one
    m = interleaved(
        {
            "chrome_trace": lambda: export.chrome_trace(big, now_us=T0),
            "json.dumps": lambda: json.dumps({"traceEvents": events}),
            "perfetto": lambda: export.perfetto(big, now_us=T0),
            "serialize_tree_": lambda: _orvel.serialize_tree_(big),
            "small": lambda: [
                export.chrome_trace(small, now_us=T0) for _ in range(reps)
            ],
        },
        rounds,
    )
    per = {k: v / n_big * 1e9 for k, v in m.items()}
    per_small = m["small"] / (reps * n_small) * 1e9
    heading(
        f"## Speed, {n_big:,} nodes (medians of {rounds} interleaved runs, CPU time)\n"
    )
    show_table(
        ["exporter", "ns/node", "ratio", "target"],
        [
            ["chrome_trace", f"{per['chrome_trace']:.0f}", "1.00", ""],
            [
                "json.dumps of the event dicts",
                f"{per['json.dumps']:.0f}",
                f"{per['json.dumps'] / per['chrome_trace']:.1f}× slower",
                "≥ 5×",
            ],
            [
                f"chrome_trace at {n_small:,} nodes",
                f"{per_small:.0f}",
                f"{per['chrome_trace'] / per_small:.2f} (big/small)",
                "≤ 1.3",
            ],
            [
                "perfetto",
                f"{per['perfetto']:.0f}",
                f"{per['perfetto'] / per['serialize_tree_']:.2f} × serialize_tree_",
                "≤ 1.5",
            ],
            ["serialize_tree_", f"{per['serialize_tree_']:.0f}", "", ""],
        ],
        "lrrr",
    )

    sizes = {
        "perfetto": len(export.perfetto(big, now_us=T0)),
        "chrome_trace": len(export.chrome_trace(big, now_us=T0)),
        "speedscope": len(export.speedscope(big, now_us=T0)),
        "otlp_json": len(export.otlp_json(small, now_us=T0)) * n_big / n_small,
        "serialize_tree_ (own record)": len(_orvel.serialize_tree_(big)),
    }
    heading(f"\n## Size (bytes per span; otlp_json measured at {n_small:,} nodes)\n")
    show_table(
        ["format", "bytes/span"],
        [[k, f"{v / n_big:.1f}"] for k, v in sorted(sizes.items(), key=lambda x: x[1])],
        "lr",
    )

    otlp_before_after(small, n_small, rounds)
    # The sinks run with --sinks only, in a process of their own: run here,
    # after the big trees above were made and freed, their overhead read
    # 0.03 (Perfetto, 1 span a subtree) and 0.10 (Chrome, 10) against 0.55
    # and 0.38 in a fresh process, in the same quick run_all.
    REPORT.finish()


def otlp_before_after(tree, n: int, rounds: int) -> None:
    """otlp_json against the Python writer it replaced (kept in the tests as
    the reference its output is compared with)."""
    sys.path.insert(
        0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests")
    )
    from _otlp_reference import otlp_json_reference

    m = interleaved(
        {
            "native": lambda: export.otlp_json(tree, now_us=T0),
            "python": lambda: otlp_json_reference(tree, now_us=T0),
        },
        rounds,
    )
    per = {k: v / n * 1e9 for k, v in m.items()}
    heading(f"\n## otlp_json, {n:,} nodes (medians of {rounds} interleaved runs)\n")
    show_table(
        ["writer", "ns/node", "ratio"],
        [
            ["native (now)", f"{per['native']:.0f}", "1.00"],
            [
                "Python (before)",
                f"{per['python']:.0f}",
                f"{per['python'] / per['native']:.1f}× slower",
            ],
        ],
        "lrr",
    )


def _drop(node, tree):
    pass


def sink_overhead(rounds: int) -> None:
    """The cost a streaming sink adds to a recorded span: the same spans
    recorded by a Recorder with and without the sink, rounds interleaved, each
    round a fresh recorder from its first span to its release (a sink drops
    each subtree as it closes; without one the tree is freed at the end)."""
    import tempfile

    import orvel

    spans_per_round = 100_000
    shapes = {"1 span": 1, "10 spans": 10}  # spans per top-level subtree

    class Null:
        """A binary file that keeps nothing: the sink's own cost, without the
        kernel's cost of taking the bytes into a file."""

        def write(self, data):
            return len(data)

    sinks = {
        "ChromeTraceSink": (export.ChromeTraceSink, True),
        "PerfettoSink": (export.PerfettoSink, True),
        "OtlpJsonSink": (export.OtlpJsonSink, True),
        "CollapsedSink": (export.CollapsedSink, True),
        "ChromeTraceSink, null writer": (export.ChromeTraceSink, False),
        "PerfettoSink, null writer": (export.PerfettoSink, False),
        "OtlpJsonSink, null writer": (export.OtlpJsonSink, False),
        # Each subtree handed over and dropped, nothing written: what a sink
        # saves by freeing each subtree as it closes, against keeping the tree.
        "a Python sink that does nothing": (None, None),
    }
    tmp = tempfile.mkdtemp(prefix="orvel-bench-sink-")

    def loop(per: int) -> int:
        """The loops of a round without their spans: subtracted from the span's
        own cost, which the overhead is a share of."""
        outer = spans_per_round // per
        inner = range(per - 1)
        t = time.process_time_ns()
        for _ in range(outer):
            for _ in inner:
                pass
        return time.process_time_ns() - t

    def run(kind, per: int) -> int:
        path = os.path.join(tmp, "out")
        sink = None
        if kind is not None:
            cls, to_file = kind
            if cls is None:
                sink = _drop
            elif to_file:
                sink = cls(path)
            else:
                sink = cls(Null())
        outer = spans_per_round // per
        gc.collect()
        t = time.process_time_ns()
        # mode=2 keeps every span: in the default mode, spans around an empty
        # block mostly read as zero-length and never reach the sink.
        rec = orvel.Recorder(sink=sink, mode=2)
        span = rec.span
        if per == 1:
            for _ in range(outer):
                with span("work"):
                    pass
        else:
            inner = range(per - 1)
            for _ in range(outer):
                with span("request"):
                    for _ in inner:
                        with span("work"):
                            pass
        rec.close()
        del rec
        dt = time.process_time_ns() - t
        if os.path.exists(path) and kind[0] is not None:
            sizes[(kind[0].__name__, per)] = os.path.getsize(path) / spans_per_round
            os.unlink(path)
        return dt

    def write_cost() -> float:
        """CPU ns per byte of os.write in 256 KiB blocks to a new file in the
        same directory: what the kernel charges for taking bytes into a file,
        whoever formats them."""
        block = b"x" * (1 << 18)
        count = 256  # 64 MiB
        costs = []
        raw = os.path.join(tmp, "raw")
        for _ in range(5):
            fd = os.open(raw, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
            t = time.process_time()
            for _ in range(count):
                os.write(fd, block)
            costs.append((time.process_time() - t) / (count * len(block)) * 1e9)
            os.close(fd)
            os.unlink(raw)
        return statistics.median(costs)

    sizes: dict[tuple[str, int], float] = {}
    per_byte = write_cost()

    for shape, per in shapes.items():
        # Each sink is timed right after its own run without one, and the
        # overhead is the median of those paired ratios: on a shared machine
        # the load drifts between contenders of a round, much less within a
        # pair. Pairs take turns in both orders.
        times: dict[str, list[float]] = {"no sink": []}
        ratios: dict[str, list[float]] = {k: [] for k in sinks}
        for r in range(rounds):
            for k, kind in sinks.items():
                t_loop = loop(per)
                if r % 2:
                    t_sink, t_base = run(kind, per), run(None, per)
                else:
                    t_base, t_sink = run(None, per), run(kind, per)
                times["no sink"].append(t_base - t_loop)
                times.setdefault(k, []).append(t_sink - t_loop)
                ratios[k].append((t_sink - t_base) / (t_base - t_loop))
        med = {k: Figure(v) / spans_per_round for k, v in times.items()}
        for k, want in (("PerfettoSink", 1), ("ChromeTraceSink", 10)):
            if want == per:
                REPORT.target(
                    f"`{k}` to a file, {shape} per subtree",
                    Figure(ratios[k]),
                    0.3,
                    against='the same `rec.span("x")` (mode 2) without a sink',
                )
        base = med["no sink"]
        heading(
            f"\n## Streaming sinks: {shape} per top-level subtree "
            f"({spans_per_round:,} Recorder spans per round, medians of {rounds}; "
            "CPU ns, the loops subtracted)\n"
        )
        show_table(
            [
                "",
                "ns/span",
                "overhead × span (median of paired runs)",
                "min–max",
                "target",
            ],
            [["Recorder.span, no sink", f"{base:.0f}", "", "", ""]]
            + [
                [
                    k,
                    f"{med[k]:.0f}",
                    Figure(ratios[k]).fmt(2),
                    Figure(ratios[k]).spread(2),
                    "" if sinks[k][0] is None else "≤ 0.3",
                ]
                for k in sinks
            ],
            "lrrrr",
        )
        heading(
            f"\nThe file system's floor: os.write of 256 KiB blocks costs "
            f"{per_byte:.2f} ns per byte here, so the bytes alone cost (× span):\n"
        )
        show_table(
            ["sink", "B per span", "write floor × span"],
            [
                [
                    k,
                    f"{sizes[(cls.__name__, per)]:.1f}",
                    f"{sizes[(cls.__name__, per)] * per_byte / base.median:.2f}",
                ]
                for k, (cls, to_file) in sinks.items()
                if to_file and (cls.__name__, per) in sizes
            ],
            "lrr",
        )
    os.rmdir(tmp)


if __name__ == "__main__":
    main()
