"""Runs every benchmark once and writes bench/summary.md and the README's
performance table from that one run.

    python bench/run_all.py [--quick] [--only NAME ...] [--plot PATH] [--no-readme]

Each script runs in its own interpreter, one after the other, as it would run
alone; its tables are taken from the JSON it writes (ORVEL_BENCH_JSON) or,
for a script that prints its tables only, from its output. The summary states
the command, the date, the machine and the load average before and after,
and holds every table of the run. With matplotlib installed, the tables that
name a headline column are drawn by bench/plot.py into --plot (default:
bench/summary.svg). --quick runs every script with its short settings (a few
minutes in all), for checking that the scripts work, not for figures.

Every figure a script judges against a target (`Report.target`) goes into one
table, stamped with the commit, the machine and the load, that replaces the
text between README.md's `<!-- bench:start -->` and `<!-- bench:end -->`
(not with --only, which runs part of the set, nor with --no-readme).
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
from _common import load_average, machine, table, target_row  # noqa: E402

ROOT = os.path.dirname(HERE)
README = os.path.join(ROOT, "README.md")
START, END = "<!-- bench:start -->", "<!-- bench:end -->"

# (script, full arguments, quick arguments), in the order they run
SCRIPTS = [
    ("bench_tracer.py", [], ["--quick"]),
    ("bench_spans.py", [], ["--quick"]),
    ("bench_tree.py", [], ["--quick"]),
    ("bench_formats.py", [], ["--quick"]),
    ("bench_export.py", [], ["--quick"]),
    ("bench_export.py", ["--sinks"], ["--sinks", "--quick"]),
    ("bench_cli.py", [], ["--quick"]),
    ("bench_saved_memory.py", [], ["--nodes", "200000"]),
    ("bench_dict_text.py", [], ["--nodes", "100000", "--rounds", "3"]),
    ("bench_records.py", [], ["--sizes", "10000", "100000", "--rounds", "3"]),
    ("bench_columns.py", [], ["--n", "20", "--rounds", "3"]),
    ("bench_query.py", [], ["--quick"]),
    ("bench_otlp_http.py", [], ["--n", "16", "--spans", "5000", "--rounds", "3"]),
    ("bench_context.py", [], ["--quick"]),
    ("bench_import.py", [], ["--rounds", "5"]),
    ("bench_runtime.py", [], ["--rounds", "3"]),
    ("bench_nemo.py", [], ["--rounds", "3", "--batch-ms", "5"]),
    ("bench_scrambler_dot.py", [], ["--quick", "--nodes", "100000"]),
]


def commit() -> str:
    """The commit measured, and whether the tree differed from it (the files
    this script writes aside)."""

    def git(*args):
        return subprocess.run(
            ["git", *args], cwd=ROOT, capture_output=True, text=True
        ).stdout.strip()

    head = git("rev-parse", "--short=10", "HEAD") or "unknown"
    mine = {"README.md", "bench/summary.md", "bench/summary.svg"}
    dirty = [
        line[3:]
        for line in git("status", "--porcelain", "--untracked-files=no").splitlines()
        if line[3:] not in mine
    ]
    return head + (" (with uncommitted changes)" if dirty else "")


def readme_block(head: list[str], targets: list[dict], svg: str | None) -> str:
    rows = [target_row(t) + [f"`{t['command']}`"] for t in targets]
    met = sum(t["met"] for t in targets)
    out = [
        START,
        "<!-- made by bench/run_all.py: edits here are overwritten -->",
        "",
        *head,
        "Every figure is a median over interleaved rounds of the process's CPU "
        "time, each round's empty loop subtracted, with its min–max over the "
        "rounds; a ratio is taken round by round. Peers in their closest "
        "configuration: viztracer with `ignore_c_function=True`, cProfile "
        "with `builtins=False`, each one's set-up outside the measured part; "
        "orvel's figures include releasing what it recorded where the row "
        "says so. Full tables: `bench/summary.md`.",
        "",
        f"{met} of {len(targets)} targets met.",
        "",
        table(
            ["what", "against", "figure (min–max)", "target", "met", "command"],
            rows,
            "llrrll",
        ),
        "",
    ]
    if svg:
        out += [f"![benchmark summary]({svg})", ""]
    out.append(END)
    return "\n".join(out)


def write_readme(block: str) -> bool:
    with open(README, encoding="utf-8") as f:
        text = f.read()
    a, b = text.find(START), text.find(END)
    if a < 0 or b < a:
        print(f"README.md has no {START} ... {END}: table not written")
        return False
    text = text[:a] + block + text[b + len(END) :]
    with open(README, "w", encoding="utf-8") as f:
        f.write(text)
    return True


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
    ap.add_argument(
        "--no-readme", action="store_true", help="leave README.md's table alone"
    )
    opts = ap.parse_args()

    command = "python bench/run_all.py" + (" --quick" if opts.quick else "")
    if opts.only:
        command += " --only " + " ".join(opts.only)
    started = datetime.datetime.now(datetime.UTC)
    measured = commit()
    load_before = load_average()
    sections = []
    plotted = []
    failed = []
    targets = []
    t_all = time.monotonic()
    for script, full, quick in SCRIPTS:
        if opts.only and script not in opts.only:
            continue
        args = quick if opts.quick else full
        name = " ".join([script, *args])
        print(f"\n### {name}\n", flush=True)
        data, out, took, status = run(script, args)
        if status:
            failed.append(name)
        body = render(data) if data else out.strip() + "\n"
        sections.append(
            f"## {script} {' '.join(args)}\n\n{body}\n({took:.0f} s wall)\n"
        )
        if data:
            plotted += headline_tables(data)
            targets += data.get("targets", [])
    took_all = time.monotonic() - t_all

    head = [
        "# Benchmark summary",
        "",
        f"Made by `{command}` at commit {measured} on "
        f"{started:%Y-%m-%d %H:%M} UTC, in one run of {took_all / 60:.0f} min.",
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
    stamp = head[2:]
    if targets:
        head += [
            "## Targets",
            "",
            table(
                ["what", "against", "figure (min–max)", "target", "met", "command"],
                [target_row(t) + [f"`{t['command']}`"] for t in targets],
                "llrrll",
            ),
            "",
        ]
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
    if not (opts.only or opts.no_readme):
        svg = os.path.relpath(opts.plot, ROOT) if os.path.exists(opts.plot) else None
        if write_readme(readme_block(stamp, targets, svg)):
            print(f"wrote the table in {README}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
