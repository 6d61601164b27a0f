"""Notebook views: the %%orvel magic's options, the HTML it shows, a Recorder's
own HTML, and a real notebook run headless on an IPython kernel."""

from __future__ import annotations

import os
import re
import sys

import pytest

import orvel
from orvel import ipython as nb

NASTY = '<script>alert("x")</script>&amp;'


@pytest.fixture
def rec() -> orvel.Recorder:
    r = orvel.Recorder("nb")
    with r.span(NASTY):
        for i in range(3):
            with r.span(f"child{i}"):
                pass
    return r


@pytest.mark.parametrize(
    ("line", "spans", "filters"),
    [
        ("", False, {}),
        (
            "--min-duration 2.5 --max-depth 3",
            False,
            {"min_duration": 2.5, "max_depth": 3},
        ),
        (
            "--include a --include 'b c' --exclude d --c-calls",
            False,
            {"include": ["a", "b c"], "exclude": ["d"], "c_calls": True},
        ),
        ("--spans", True, {}),
    ],
)
def test_cell_args(line: str, spans: bool, filters: dict[str, object]) -> None:
    got_spans, got = nb.parse_cell_args(line)
    base = {
        "min_duration": 0.0,
        "max_depth": None,
        "include": [],
        "exclude": [],
        "c_calls": False,
    }
    assert got_spans is spans
    assert got == base | filters
    # what the magic hands the tracer must be accepted by it
    orvel.profile(**got)


@pytest.mark.parametrize(
    ("line", "message"),
    [
        ("--bogus", "unrecognized arguments: --bogus"),
        ("--max-depth x", "invalid int value: 'x'"),
        ("--max-depth 0", "--max-depth must be a positive int"),
        ("--min-duration -1", "--min-duration must be >= 0"),
        ("--min-duration nan", "--min-duration must be >= 0"),
        ("--include", "expected one argument"),
        ("--spans --max-depth 2", "--spans takes no tracer filters"),
        ("'unclosed", "No closing quotation"),
        ("extra", "unrecognized arguments: extra"),
    ],
)
def test_cell_args_errors(line: str, message: str) -> None:
    error = pytest.importorskip("IPython.core.error")
    with pytest.raises(error.UsageError, match=re.escape(message)):
        nb.parse_cell_args(line)


def test_view_escapes_and_holds_three_parts(rec: orvel.Recorder) -> None:
    out = nb.view_html(rec, title="<t>")
    assert "<script>" not in out and "&lt;t&gt;" in out
    assert out.count("<svg") == 2  # the flame chart and the timeline
    assert "<?xml" not in out
    flame = out[out.index('class="orvel-flame"') :]
    assert 'class="orvel-top"' in out and 'class="orvel-timeline"' in out
    table = out[out.index("<tbody>") : out.index("</tbody>")]
    rows = re.findall(r"<tr><td>(.*?)</td><td>(\d+)</td>", table)
    assert ("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;amp;", "1") in rows
    assert sorted(r for r in rows if r[0].startswith("child")) == [
        (f"child{i}", "1") for i in range(3)
    ]
    # one bar on the timeline: the single top-level span
    timeline = out[out.index('class="orvel-timeline"') :]
    assert timeline.count("<rect") == 1
    assert "child0" in flame


def test_view_top_fifteen_and_empty() -> None:
    r = orvel.Recorder()
    for i in range(20):
        with r.span(f"n{i:02}"):
            pass
    table = nb.view_html(r)
    assert table.count("<tr><td>") == nb.TOP
    empty = nb.view_html(orvel.Recorder())
    assert "<tbody></tbody>" in empty and empty.count("<svg") == 2


def test_recorder_repr_html(rec: orvel.Recorder) -> None:
    out = rec._repr_html_()
    assert "1 tree, 4 nodes" in out
    assert "<script>" not in out and "&lt;script&gt;" in out
    many = orvel.Recorder()
    for i in range(30):
        with many.span(f"name{i}"):
            pass
    short = many._repr_html_()
    assert "30 nodes" in short
    assert len(re.findall(r"name\d+ \(", short)) == 5  # a summary, not every node


def test_import_orvel_leaves_ipython_alone() -> None:
    import subprocess

    code = "import sys, orvel; assert 'IPython' not in sys.modules; print('ok')"
    out = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, check=True
    )
    assert out.stdout == "ok\n"


CELLS = [
    "%load_ext orvel",
    "%%orvel --max-depth 4\n"
    "def fib(n):\n    return n if n < 2 else fib(n - 1) + fib(n - 2)\n"
    "fib(10)",
    "%%orvel\nclass Mine(Exception): pass\nraise Mine('kept')",
    "import orvel\nwith orvel.span('before the cell'):\n    pass",
    "%%orvel --spans\nwith orvel.span('in <the> cell'):\n    pass",
    "rec = orvel.Recorder('shown')\nwith rec.span('s<1>'):\n    pass\n"
    "orvel.save(rec, SAVED)\nrec",
    "%orvel_view {saved}",
    "%%orvel --max-depth 0\n1",
    "import orvel.ipython\norvel.ipython.view_html = lambda *a: 1 / 0",
    "%%orvel\nraise KeyError('the cell')",
    "%%orvel\n1",
]


def _html(cell: object) -> str:
    outs = getattr(cell, "outputs", [])
    return "".join(o.get("data", {}).get("text/html", "") for o in outs)


@pytest.mark.skipif(
    bool(os.environ.get("ORVEL_UNDER_SANITIZER")),
    reason="a child kernel would load the sanitizer runtime badly",
)
def test_notebook_headless(tmp_path: object) -> None:
    nbformat = pytest.importorskip("nbformat")
    nbclient = pytest.importorskip("nbclient")
    pytest.importorskip("ipykernel")
    saved = os.path.join(str(tmp_path), "rec.orvel")
    cells = [c.format(saved=saved) for c in CELLS]
    cells[5] = cells[5].replace("SAVED", repr(saved))
    book = nbformat.v4.new_notebook(cells=[nbformat.v4.new_code_cell(c) for c in cells])
    client = nbclient.NotebookClient(
        book,
        timeout=60,
        startup_timeout=10,
        kernel_name="python3",
        allow_errors=True,
        resources={"metadata": {"path": str(tmp_path)}},
    )
    try:
        with client.setup_kernel():
            for i, cell in enumerate(book.cells):
                client.execute_cell(cell, i)
    except (RuntimeError, TimeoutError) as e:
        if "Kernel" in type(e).__name__ or "kernel" in str(e).lower():
            pytest.skip(f"IPython kernel did not start: {e}")
        raise
    c = book.cells
    assert all(o.output_type != "error" for o in c[0].outputs + c[1].outputs)
    traced = _html(c[1])
    assert traced.count("<svg") == 2 and 'class="orvel-top"' in traced
    assert 'class="orvel-timeline"' in traced and "<rect" in traced
    assert "<td>fib</td>" in traced or re.search(r"<td>[^<]*fib</td>", traced)
    # the cell's own exception, after the view
    failed = c[2].outputs
    assert [o.output_type for o in failed] == ["display_data", "error"]
    assert failed[-1].ename == "Mine" and failed[-1].evalue == "kept"
    assert "<svg" in _html(c[2])
    spans = _html(c[4])
    assert "in &lt;the&gt; cell" in spans and "before the cell" not in spans
    assert "<script" not in spans
    # the kernel runs cells in a task: its lane is the second node
    assert "1 tree, 2 nodes" in _html(c[5]) and "s&lt;1&gt;" in _html(c[5])
    viewed = _html(c[6])
    assert viewed.count("<svg") == 2 and "s&lt;1&gt;" in viewed
    # IPython shows a UsageError as one line on stderr, with no traceback
    (bad,) = c[7].outputs
    assert bad.output_type == "stream" and bad.name == "stderr"
    assert bad.text.startswith("UsageError: %%orvel: --max-depth must be a positive")
    # a view that fails gives way to the cell's own exception, else is raised
    shown_fail = c[9].outputs
    assert shown_fail[-1].ename == "KeyError" and "the cell" in shown_fail[-1].evalue
    assert any("could not show" in getattr(o, "text", "") for o in shown_fail)
    assert c[10].outputs[-1].ename == "ZeroDivisionError"
