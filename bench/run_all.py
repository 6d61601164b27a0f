"""Runs every benchmark once and writes bench/summary.md from that one run.

    python bench/run_all.py [--quick] [--only NAME ...] [--plot PATH]

Each script runs in its own interpreter, one after the other, as it would run
alone; its tables are taken from the JSON it writes (ORVEL_BENCH_JSON) or,
for a script that prints its tables only, from its output. The summary states
the command, the date, the machine and the load average before and after,
and holds every table of the run. With matplotlib installed, the tables that
name a headline column are drawn by bench/plot.py into --plot (default:
bench/summary.svg). --quick runs every script with its short settings (a few
minutes in all), for checking that the scripts work, not for figures.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from _common import load_average, machine, table  # noqa: E402

# name: (full arguments, quick arguments)
SCRIPTS = {
    "bench_tracer.py": ([], ["--quick"]),
    "bench_spans.py": ([], ["--quick"]),
    "bench_tree.py": ([], ["--quick"]),
    "bench_formats.py": ([], ["--quick"]),
    "bench_export.py": ([], ["--quick"]),
    "bench_cli.py": ([], ["--quick"]),
    "bench_saved_memory.py": ([], ["--nodes", "200000"]),
    "bench_dict_text.py": ([], ["--nodes", "100000", "--repeat", "3"]),
    "bench_records.py": ([], ["--sizes", "10000", "100000"]),
    "bench_runtime.py": ([], []),
    "bench_nemo.py": ([], ["--rounds", "3", "--batch-ms", "5"]),
    "bench_scrambler_dot.py": ([], ["--quick", "--nodes", "100000"]),
}


def run(script: str, args: list[str]) -> tuple[dict | None, str, float, int]:
    fd, path = tempfile.mkstemp(prefix="orvel-bench-", suffix=".json")
    os.close(fd)
    os.unlink(path)
    env = dict(os.environ, ORVEL_BENCH_JSON=path)
    t0 = time.monotonic()
    proc = subprocess.run(
        [sys.executable, os.path.join(HERE, script), *args],
        env=env,
        capture_output=True,
        text=True,
        cwd=os.path.dirname(HERE),
    )
    took = time.monotonic() - t0
    sys.stdout.write(proc.stdout)
    sys.stderr.write(proc.stderr)
    data = None
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        os.unlink(path)
    out = proc.stdout
    if proc.returncode:
        out += f"\n(exit status {proc.returncode})\n```\n{proc.stderr[-2000:]}\n```\n"
    return data, out, took, proc.returncode


def render(data: dict) -> str:
    parts = [f"`{data['command']}`", ""]
    for item in data["items"]:
        if "note" in item:
            parts += [item["note"], ""]
            continue
        if item["title"]:
            parts += [item["title"], ""]
        parts += [table(item["header"], item["rows"], item["align"]), ""]
    return "\n".join(parts)


def headline_tables(data: dict) -> list[str]:
    """The tables naming a headline column, cut to the label and that column,
    for bench/plot.py."""
    out = []
    for item in data["items"]:
        col = item.get("headline")
        if col is None:
            continue
        rows = [[r[0], r[col]] for r in item["rows"] if len(r) > col and r[col]]
        title = item["title"] or data["command"]
        out.append(
            title + "\n\n" + table([item["header"][0], item["header"][col]], rows)
        )
    return out


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="short runs, for checking")
    ap.add_argument("--only", nargs="+", help="run only these scripts")
    ap.add_argument("--plot", default=os.path.join(HERE, "summary.svg"))
    ap.add_argument("-o", "--output", default=os.path.join(HERE, "summary.md"))
    opts = ap.parse_args()

    command = "python bench/run_all.py" + (" --quick" if opts.quick else "")
    if opts.only:
        command += " --only " + " ".join(opts.only)
    started = datetime.datetime.now(datetime.UTC)
    load_before = load_average()
    sections = []
    plotted = []
    failed = []
    for script, (full, quick) in SCRIPTS.items():
        if opts.only and script not in opts.only:
            continue
        args = quick if opts.quick else full
        print(f"\n### {script} {' '.join(args)}\n", flush=True)
        data, out, took, status = run(script, args)
        if status:
            failed.append(script)
        body = render(data) if data else out.strip() + "\n"
        sections.append(f"## {script}\n\n{body}\n({took:.0f} s wall)\n")
        if data:
            plotted += headline_tables(data)

    head = [
        "# Benchmark summary",
        "",
        f"Made by `{command}` on {started:%Y-%m-%d %H:%M} UTC, in one run.",
        "",
        f"Machine: {machine().split('; load')[0]}.",
        "",
        f"Load average (1, 5, 15 min): {load_before} before, {load_average()} after.",
        "",
    ]
    if opts.quick:
        head += [
            "Quick settings: few rounds and small sizes, to check that the "
            "scripts run; not figures to quote.",
            "",
        ]
    if failed:
        head += [f"Failed: {', '.join(failed)} (their output is below).", ""]
    with open(opts.output, "w", encoding="utf-8") as f:
        f.write("\n".join(head) + "\n" + "\n".join(sections))
    print(f"wrote {opts.output}")

    try:
        import matplotlib  # noqa: F401
    except ImportError:
        print("matplotlib not installed: no plot")
    else:
        if plotted:
            with tempfile.NamedTemporaryFile(
                "w", suffix=".md", delete=False, encoding="utf-8"
            ) as f:
                f.write("\n\n".join(plotted) + "\n")
            subprocess.run(
                [
                    sys.executable,
                    os.path.join(HERE, "plot.py"),
                    f.name,
                    "-o",
                    opts.plot,
                ],
                check=False,
            )
            os.unlink(f.name)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
