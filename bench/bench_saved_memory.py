"""Peak memory of saving and loading a recording, per node.

    python bench/bench_saved_memory.py [--nodes N]

Each measurement runs in a fresh interpreter: it builds a recording shaped
like `orvel run`'s (one top-level call, everything below it, no attributes),
reads its RSS, saves it (or loads it back) and reads the peak RSS. It prints
the recording's own bytes per node and the peak per node, for `orvel.save`
and for the version 1 writer it replaced (one record str per tree, then its
bytes, then zlib), and the peak of loading a 1 MB version 1 file that inflates to
the 1 GiB it declares.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import textwrap

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import Report, command_line  # noqa: E402

CHILD = textwrap.dedent("""
    import struct, sys, zlib
    import _orvel, orvel
    from orvel import recording

    def status(field):
        # This process's own mm: ru_maxrss would also count what the parent
        # held when it forked.
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024

    def rss():
        return status("VmRSS")

    def peak():
        return status("VmHWM")

    def v1_write(trees, write):
        # The version 1 writer as it was: every record whole, then its bytes.
        records = [_orvel.serialize_tree_(t).encode("utf-8", "surrogatepass")
                   for t in trees]
        size = sum(8 + len(r) for r in records)
        write(struct.pack("<8sHHIQ", recording.MAGIC, 1, 0, len(records), size))
        z = zlib.compressobj(1)
        for r in records:
            write(z.compress(struct.pack("<Q", len(r))))
            view = memoryview(r)
            for i in range(0, len(view), 1 << 20):
                write(z.compress(view[i : i + 1 << 20]))
        write(z.flush())

    how, n, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    base = rss()
    rec = orvel.Recorder("bench", mode=2)  # spans without attributes, all kept
    span = rec.span
    outer = max(1, round(n ** 0.5))
    with span("__main__.<module>"):
        for _ in range(outer):
            with span("mod.main"):
                for _ in range(n // outer - 1):
                    with span("mod.leaf"):
                        pass
    trees = recording.trees_of(rec)
    nodes = 1 + outer * (n // outer)
    own = rss() - base
    before = rss()
    if how == "load":
        del rec, trees
        before = rss()
        recording.load(path)
    else:
        with open(path, "wb") as f:
            if how == "v1":
                v1_write(trees, f.write)
            else:
                recording._write(trees, f.write)
    print(own / nodes, (peak() - base) / nodes, (peak() - before) / nodes)
""")

BOMB = textwrap.dedent("""
    import struct, time, zlib
    from orvel import recording
    gib = 1 << 30
    z = zlib.compressobj(9)
    body = [z.compress(struct.pack("<Q", gib - 8))]
    zero = b"\\0" * (1 << 24)
    body += [z.compress(zero) for _ in range(gib // len(zero))]
    body.append(z.flush())
    data = (recording.MAGIC + struct.pack("<HHIQ", 1, 0, 1, gib) + b"".join(body))
    del body, zero
    start = time.process_time()
    try:
        recording.loads(data)
    except recording.RecordingError:
        pass
    took = time.process_time() - start
    with open("/proc/self/status") as f:
        peak = next(int(x.split()[1]) for x in f if x.startswith("VmHWM:"))
    print(len(data), peak // 1024, took)
""")


def child(how: str, n: int, path: str) -> list[float]:
    out = subprocess.run(
        [sys.executable, "-c", CHILD, how, str(n), path],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    return [float(x) for x in out.split()]


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--nodes", type=int, default=1_000_000)
    p.add_argument("--path", default="/tmp/bench_saved_memory.orvel")
    args = p.parse_args()
    report = Report(command_line())
    rows = []
    for how, label in [("v1", "version 1 writer"), ("save", "orvel.save")]:
        own, peak, above = child(how, args.nodes, args.path)
        rows.append([label, f"{own:.0f}", f"{peak:.0f}", f"{above:.0f}"])
    own, peak, above = child("load", args.nodes, args.path)
    rows.append(
        ["orvel.load (of the file saved)", f"{own:.0f}", f"{peak:.0f}", f"{above:.0f}"]
    )
    if os.path.exists(args.path):
        os.unlink(args.path)
    report.table(
        f"{args.nodes:,} nodes in a fresh interpreter each; RSS bytes per node",
        ["writer", "recording", "peak while saving", "peak above the recording"],
        rows,
        "lrrr",
    )
    out = subprocess.run(
        [sys.executable, "-c", BOMB], check=True, capture_output=True, text=True
    ).stdout.split()
    report.note(
        f"1 GiB-declaring file of {int(out[0]):,} bytes: refused at a peak RSS "
        f"of {int(out[1])} MB (the process's, making the file included), in "
        f"{float(out[2]):.2f} s of CPU time"
    )
    report.finish()


if __name__ == "__main__":
    main()
