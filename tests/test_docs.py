"""The code in docs/*.md runs as shown and prints what its comments say.

Each page's ```python blocks run in order in one fresh interpreter, in a
directory of their own. A `print(...)` line's expected output is its trailing
`# text`, or the whole-line `# text` comments right after it, one per line of
output; the page's output must be exactly those lines. The `orvel ...` lines
of ```sh blocks then run in the same directory (with a small app.py there)
and must succeed."""

import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

import pytest

DOCS = Path(__file__).resolve().parents[1] / "docs"
PAGES = sorted(DOCS.glob("*.md"))
FENCE = re.compile(r"^```(\w+)\n(.*?)^```$", re.S | re.M)

APP = """\
import json


def work(n):
    return [json.dumps({"i": i}) for i in range(n)]


work(50)
"""


def blocks(page, lang):
    return [
        m.group(2)
        for m in FENCE.finditer(page.read_text(encoding="utf-8"))
        if m.group(1) == lang
    ]


def expected_output(code):
    out, following = [], False
    for line in code.splitlines():
        stripped = line.strip()
        if following and stripped.startswith("# "):
            out.append(stripped[2:])
            continue
        following = stripped.startswith("print(")
        if following and "  # " in line:
            out.append(line.split("  # ", 1)[1])
    return out


def test_pages_have_code():
    assert {p.name for p in PAGES} >= {
        "index.md",
        "spans.md",
        "tracer.md",
        "exports.md",
        "cli.md",
        "formats.md",
    }
    assert all(
        blocks(p, "python")
        for p in PAGES
        if p.name not in ("cli.md", "limits.md", "api.md")
    )


@pytest.mark.parametrize("page", PAGES, ids=lambda p: p.name)
def test_page_code_runs(page, tmp_path):
    code = "\n\n".join(blocks(page, "python"))
    if code:
        r = subprocess.run(
            [sys.executable, "-c", code],
            cwd=tmp_path,
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert r.returncode == 0, r.stderr
        assert r.stdout.splitlines() == expected_output(code)
    commands = [
        line.split("  #", 1)[0].strip()
        for block in blocks(page, "sh")
        for line in block.splitlines()
        if line.startswith("orvel ")
    ]
    if commands:
        (tmp_path / "app.py").write_text(APP, encoding="utf-8")
    for command in commands:
        argv = [sys.executable, "-m", "orvel", *shlex.split(command)[1:]]
        r = subprocess.run(
            argv,
            cwd=tmp_path,
            capture_output=True,
            text=True,
            timeout=120,
            env={**os.environ, "COLUMNS": "100"},
        )
        assert r.returncode == 0, (command, r.stderr)
