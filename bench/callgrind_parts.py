"""Where a span's, a traced call's and the tracer's instructions go (callgrind).

    python bench/callgrind_parts.py [--n N] [--top K] [--keep DIR]

For the notes, not for CI: needs valgrind. Builds the package once with
symbols (the same -O3 as a release build, `-g` added, nothing stripped) into a
directory of its own (default: under the system's temporary directory, one per
commit), then runs each workload under `valgrind --tool=callgrind` twice, with
N and 3N events. The difference of the two runs, divided by 2N, is what one
event costs: start-up, imports and everything else a run does once cancel out.
Each workload's figure is that minus the same figure of the loop it stands in
(an empty `for`, or a loop of plain calls), so what is left is what the span,
the traced call or the tracer adds, its recording's release included (every
run drops what it recorded before it exits).

Instructions (Ir) are split by where they run: the interpreter (libpython),
its small-object allocator (obmalloc.c), the C and C++ libraries, and orvel's
own code by source file under src/ (its function groups: the span, the thread
or task stack, the node, the clock, the tracer's hook, ...), each with its
most expensive functions.
"""

from __future__ import annotations

import argparse
import collections
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

LOOP = """
for _ in range(n):
    pass
"""

CALLS = """
def f():
    pass

for _ in range(n):
    f()
"""

# name: (code run with `n` set, the workload it is measured against, per what)
WORKLOADS = {
    "empty loop": (LOOP, None, "iteration"),
    "plain calls": (CALLS, None, "call"),
    '`with rec.span("x")` (mode 2)': (
        """
        import orvel
        rec = orvel.Recorder(mode=2)
        span = rec.span
        for _ in range(n):
            with span("x"):
                pass
        del rec, span
        """,
        "empty loop",
        "span",
    ),
    "`@rec.trace`d empty call": (
        """
        import orvel
        rec = orvel.Recorder()

        @rec.trace
        def f():
            pass

        for _ in range(n):
            f()
        del rec, f
        """,
        "plain calls",
        "traced call",
    ),
    "tracer (`orvel.profile`), empty calls": (
        """
        import orvel

        def f():
            pass

        p = orvel.profile()
        p.start()
        for _ in range(n):
            f()
        p.stop()
        rec = p.recorder
        del p, rec
        """,
        "plain calls",
        "traced call",
    ),
}


def build(out: str) -> None:
    """The package with symbols, into `out` (kept between runs)."""
    if os.path.exists(os.path.join(out, "orvel")):
        return
    cmd = [
        sys.executable,
        "-m",
        "pip",
        "install",
        "-q",
        "--no-build-isolation",
        "--no-deps",
        "--target",
        out,
        "-C",
        "cmake.build-type=RelWithDebInfo",
        "-C",
        "cmake.define.CMAKE_CXX_FLAGS_RELWITHDEBINFO=-O3 -DNDEBUG -g",
        "-C",
        f"build-dir={out}-build",
        "-C",
        "install.strip=false",
        ROOT,
    ]
    print("building the package with symbols into", out, flush=True)
    subprocess.run(cmd, check=True)


LINE = re.compile(r"^\s*([\d,]+)\s+(?:\([^)]*\)\s+)?(.*?)\s+\[([^\[\]]+)\]\s*$")


def short(fn: str) -> str:
    """A C++ function's name without its namespaces, arguments or clone tag."""
    fn = fn.replace("(anonymous namespace)::", "")
    fn = re.sub(r"'\d+$", "", fn)  # callgrind's recursion depth
    fn = fn.split(" [clone")[0]
    depth = 0
    for i, c in enumerate(fn):
        depth += c == "<"
        depth -= c == ">"
        if c == "(" and depth == 0:
            fn = fn[:i]
            break
    return re.split(r"::(?![^<]*>)", fn)[-1]


def profile(code: str, n: int, site: str, work: str, tag: str) -> dict:
    """Self instructions per (object, file, function) of one run."""
    script = os.path.join(work, f"{tag}.py")
    with open(script, "w", encoding="utf-8") as f:
        # In a function, as a program's loops run: locals, not module globals.
        body = textwrap.indent(textwrap.dedent(code), "    ")
        f.write(f"def main(n):\n{body}\n\nmain({n})\n")
    out = os.path.join(work, f"{tag}.callgrind")
    env = dict(os.environ, PYTHONPATH=site, PYTHONDONTWRITEBYTECODE="1")
    subprocess.run(
        ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"]
        + [sys.executable, script],
        check=True,
        env=env,
        capture_output=True,
    )
    text = subprocess.run(
        ["callgrind_annotate", "--threshold=100", "--inclusive=no", out],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    costs: dict = collections.Counter()
    for line in text.splitlines():
        m = LINE.match(line)
        if m:
            ir, where, obj = m.groups()
            if obj.startswith("clone "):  # a clone's tag, its object left out
                where, obj = f"{where} [{obj}]", ""
            file, _, fn = where.partition(":")
            costs[obj, file, short(fn)] += int(ir.replace(",", ""))
    return costs


def component(key: tuple[str, str, str]) -> str:
    obj, file, _fn = key
    base = os.path.basename(obj)
    m = re.search(
        r"(?:^|/)src/((?:core|module|package|pickle|render|stats|util)/.*)$", file
    )
    if m and not base.startswith(("_native", "_orvel")):
        # a clone the annotation names without its object
        return "orvel: src/" + m.group(1)
    if "libpython" in base or base.startswith("python"):
        if file.endswith("obmalloc.c"):
            return "interpreter: small-object allocator (obmalloc.c)"
        return "interpreter (libpython)"
    if base.startswith(("_native", "_orvel")):
        m = re.search(r"src/(.*)$", file)
        if m:
            return "orvel: src/" + m.group(1)
        if "pybind11" in file:
            return "orvel: pybind11 (inlined into orvel's modules)"
        return f"orvel: {base.split('.')[0]}, other ({os.path.basename(file)})"
    if base.startswith(("libc.", "libc-")):
        return "C library (libc)"
    if base.startswith("libstdc++"):
        return "C++ library (libstdc++)"
    return f"other: {base}"


def per_event(site: str, n: int, work: str, name: str) -> dict:
    code = WORKLOADS[name][0]
    small = profile(code, n, site, work, f"{slug(name)}-1")
    large = profile(code, 3 * n, site, work, f"{slug(name)}-3")
    return {
        k: (large.get(k, 0) - small.get(k, 0)) / (2 * n)
        for k in set(small) | set(large)
    }


def slug(name: str) -> str:
    return re.sub(r"[^a-z0-9]+", "-", name.lower()).strip("-")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=20_000, help="events of the small run")
    ap.add_argument("--top", type=int, default=3, help="functions shown per group")
    ap.add_argument("--build", help="where the package with symbols goes")
    ap.add_argument("--keep", help="keep the callgrind files in this directory")
    opts = ap.parse_args()
    if shutil.which("valgrind") is None:
        sys.exit("callgrind_parts.py needs valgrind (apt-get install valgrind)")
    head = subprocess.run(
        ["git", "rev-parse", "--short=10", "HEAD"],
        cwd=ROOT,
        capture_output=True,
        text=True,
    ).stdout.strip()
    site = opts.build or os.path.join(tempfile.gettempdir(), f"orvel-callgrind-{head}")
    build(site)
    work = opts.keep or tempfile.mkdtemp(prefix="orvel-callgrind-")
    os.makedirs(work, exist_ok=True)

    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
        futures = {
            name: pool.submit(per_event, site, opts.n, work, name) for name in WORKLOADS
        }
        costs = {name: f.result() for name, f in futures.items()}

    print(
        f"Instructions (callgrind Ir) per event at commit {head}: runs of "
        f"{3 * opts.n:,} minus runs of {opts.n:,} events, ÷ {2 * opts.n:,}, "
        "minus the loop each stands in.\n"
    )
    for name, (_code, base, per) in WORKLOADS.items():
        own = costs[name]
        sub = costs[base] if base else {}
        parts: dict = collections.defaultdict(float)
        funcs: dict = collections.defaultdict(collections.Counter)
        for key in set(own) | set(sub):
            v = own.get(key, 0.0) - sub.get(key, 0.0)
            group = component(key)
            parts[group] += v
            funcs[group][key[2]] += v
        total = sum(parts.values())
        against = f", minus the {base}" if base else ""
        print(f"### {name}: {total:,.0f} instructions per {per}{against}\n")
        print("| component | Ir | top functions |")
        print("|---|---:|---|")
        for group, v in sorted(parts.items(), key=lambda kv: -abs(kv[1])):
            if abs(v) < 0.5:
                continue
            top = ", ".join(
                f"`{fn}` {c:,.0f}"
                for fn, c in funcs[group].most_common(opts.top)
                if c >= 0.5
            )
            print(f"| {group} | {v:,.0f} | {top} |")
        print()
    if not opts.keep:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
