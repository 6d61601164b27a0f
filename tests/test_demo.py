"""examples/demo.py, run as the README runs it: it works, writes only into its
output directory, and what it announces is what it wrote."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import orvel

DEMO = Path(__file__).resolve().parents[1] / "examples" / "demo.py"
WRITTEN = {
    "trace.json",
    "trace.perfetto-trace",
    "checkout.speedscope.json",
    "flame.svg",
    "tree.svg",
    "checkout.orvel",
    "base.orvel",
    "head.orvel",
    "diff.folded",
    "diff-flame.svg",
    "names.dot",
}


def files_under(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*"))


@pytest.fixture(scope="module")
def demo_run(tmp_path_factory):
    """One run with its own working directory, TMPDIR and HOME, so that any
    file written outside the output directory shows."""
    root = tmp_path_factory.mktemp("demo")
    cwd, tmp, home, out = (root / d for d in ("cwd", "tmp", "home", "out dir"))
    for d in (cwd, tmp, home):
        d.mkdir()
    env = {**os.environ, "TMPDIR": str(tmp), "HOME": str(home)}
    r = subprocess.run(
        [sys.executable, str(DEMO), str(out)],
        cwd=cwd,
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert r.returncode == 0, r.stderr
    return r, root, out


def test_demo_writes_only_into_its_output_directory(demo_run):
    r, root, out = demo_run
    assert r.stderr == ""
    for d in ("cwd", "tmp", "home"):
        assert files_under(root / d) == [], d
    written = set(files_under(out))
    # tree.svg needs Graphviz; the demo says so when it is missing.
    if "tree.svg" not in written:
        assert "tree.svg not written: Graphviz's dot is not installed" in r.stdout
    assert written == WRITTEN - ({"tree.svg"} - written)
    # Every file it names is one it wrote, in the output directory, named once.
    announced = re.findall(
        r"^(.+?\.(?:json|perfetto-trace|svg|orvel|dot|folded)): ", r.stdout, re.M
    )
    assert sorted(announced) == sorted(
        {str(out / f) for f in written}
        - {str(out / "base.orvel"), str(out / "head.orvel")}
    )


def test_demo_leads_with_the_package_and_ends_with_the_core(demo_run):
    r, _, _ = demo_run
    headings = re.findall(r"^== (.*)$", r.stdout, re.M)
    assert headings[0].startswith("spans")
    assert headings[-1] == "underneath: the _orvel core"
    assert "regression: __main__.digest ran +4 more times" in r.stdout


def test_demo_files_read_back(demo_run):
    _, _, out = demo_run
    rec = orvel.load(out / "checkout.orvel")
    names = {n.name for n in orvel.query(rec).select()}
    assert {"request", "parse", "db.query"} <= names
    rows = {
        r.key[-1]: r for r in orvel.diff(out / "base.orvel", out / "head.orvel").rows()
    }
    assert (rows["__main__.digest"].count_base, rows["__main__.digest"].count_head) == (
        4,
        8,
    )
    assert (out / "flame.svg").read_text(encoding="utf-8").lstrip().startswith("<")
