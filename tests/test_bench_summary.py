"""bench/run_all.py's README table: the targets' rows and the text it may
replace (only between its markers)."""

import importlib.util
import os
import sys

import pytest

BENCH = os.path.join(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench"
)


def load(name):
    sys.path.insert(0, BENCH)
    try:
        found = importlib.util.spec_from_file_location(
            name, os.path.join(BENCH, name + ".py")
        )
        module = importlib.util.module_from_spec(found)
        found.loader.exec_module(module)
        return module
    finally:
        sys.path.remove(BENCH)


@pytest.fixture(scope="module")
def common():
    return load("_common")


@pytest.fixture(scope="module")
def run_all():
    return load("run_all")


@pytest.mark.parametrize(
    ("values", "limit", "unit", "cells"),
    [
        # the median is judged, not the best or worst round
        ([0.2, 0.6, 0.7], 0.5, "×", ["0.60 (0.20–0.70)", "≤ 0.5", "**no**"]),
        ([0.4, 0.5, 0.9], 0.5, "×", ["0.50 (0.40–0.90)", "≤ 0.5", "yes"]),
        ([140.0, 149.0, 400.0], 150, "ns", ["149 ns (140–400)", "≤ 150 ns", "yes"]),
        (73.0, 56, "B", ["73 B", "≤ 56 B", "**no**"]),
    ],
)
def test_target_rows(common, values, limit, unit, cells):
    report = common.Report.__new__(common.Report)
    report.command, report.targets = "python bench/x.py", []
    fig = common.Figure(values) if isinstance(values, list) else values
    report.target("what", fig, limit, unit, against="peer")
    row = common.target_row(report.targets[0])
    assert row == ["what", "peer", *cells]


def test_readme_only_between_markers(run_all, tmp_path, monkeypatch):
    readme = tmp_path / "README.md"
    before = "# Title\n\n## Performance\n\n"
    after = "\n\n## Next\n\ntext\n"
    readme.write_text(before + run_all.START + "\nold\n" + run_all.END + after)
    monkeypatch.setattr(run_all, "README", str(readme))
    target = {
        "what": "span",
        "against": "viztracer",
        "value": 0.8,
        "spread": [0.7, 0.9],
        "limit": 0.5,
        "unit": "×",
        "met": False,
        "command": "python bench/bench_spans.py",
    }
    block = run_all.readme_block(["Made at commit abc."], [target], None)
    assert run_all.write_readme(block)
    text = readme.read_text()
    assert text.startswith(before) and text.endswith(after)
    assert "old" not in text and "0 of 1 targets met." in text
    assert "| span | viztracer | 0.80 (0.70–0.90) | ≤ 0.5 | **no** |" in text
    # run again: the block replaces itself
    assert run_all.write_readme(block)
    assert readme.read_text() == text


@pytest.mark.parametrize(
    "body", ["no markers\n", "<!-- bench:end -->\n<!-- bench:start -->\n"]
)
def test_readme_without_markers_is_left_alone(run_all, tmp_path, monkeypatch, body):
    readme = tmp_path / "README.md"
    readme.write_text(body)
    monkeypatch.setattr(run_all, "README", str(readme))
    assert not run_all.write_readme("<!-- bench:start -->\nnew\n<!-- bench:end -->")
    assert readme.read_text() == body
