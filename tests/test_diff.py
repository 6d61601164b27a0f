"""orvel.diff and `orvel diff`: rows joined on path or name, the largest
change first, and the thresholds that fail a run."""

import math
import subprocess
import sys

import _orvel
import pytest
from _invariants import check_nodes

import orvel
from orvel.diff import DiffRow
from orvel.recording import save


def tree_of(shape):
    """shape: [(name, start, end, [children...]), ...] at the top level."""
    t = _orvel.Tree()
    todo = [(t.root, shape)]
    while todo:
        parent, items = todo.pop()
        for name, a, b, kids in items:
            n = _orvel.Node(name, a, b)
            parent.append(n)
            todo.append((n, kids))
    return t


BASE = tree_of([("req", 0, 100, [("db", 10, 30, []), ("render", 40, 60, [])])])
HEAD = tree_of(
    [
        (
            "req",
            0,
            150,
            [("db", 10, 30, []), ("db", 30, 50, []), ("render", 60, 140, [])],
        ),
        ("req", 200, 220, []),
    ]
)


def by_key(rows):
    return {r.key: r for r in rows}


def test_rows_per_path():
    for t in (BASE, HEAD):
        check_nodes(t.root)
    rows = orvel.diff(BASE, HEAD).rows()
    got = by_key(rows)
    assert set(got) == {("req",), ("req", "db"), ("req", "render")}
    render = got[("req", "render")]
    assert (render.count_base, render.count_head, render.count_delta) == (1, 1, 0)
    assert (render.self_base, render.self_head, render.self_delta) == (20, 80, 60)
    req = got[("req",)]
    assert (req.count_delta, req.total_base, req.total_head) == (1, 100, 170)
    assert (req.self_base, req.self_head) == (60, 30 + 20)
    assert [r.status for r in rows] == ["changed"] * 3
    # The largest change of self time first.
    assert [r.key for r in rows] == [("req", "render"), ("req", "db"), ("req",)]


def test_rows_per_name_and_unchanged_rows():
    rows = orvel.diff(BASE, BASE).rows(by="name")
    assert {r.key for r in rows} == {"req", "db", "render"}
    assert all(r.status == "same" and r.self_delta == 0 for r in rows)
    assert orvel.diff(BASE, BASE).regressions() == []


def test_nothing_in_common_is_all_added_or_removed():
    other = tree_of([("job", 0, 5, [])])
    rows = orvel.diff(BASE, other).rows()
    status = {r.key: r.status for r in rows}
    assert status == {
        ("req",): "removed",
        ("req", "db"): "removed",
        ("req", "render"): "removed",
        ("job",): "added",
    }
    job = by_key(rows)[("job",)]
    assert (job.count_base, job.self_base, job.self_ratio) == (0, 0, math.inf)


@pytest.mark.parametrize(
    ("count", "ratio", "keys"),
    [
        (0, None, {("req",), ("req", "db")}),
        (1, None, set()),
        (None, 3.5, {("req", "render")}),
        (None, 4.0, set()),
        (None, 1.2, {("req", "render"), ("req", "db")}),
        (None, None, set()),
    ],
)
def test_regressions(count, ratio, keys):
    got = orvel.diff(BASE, HEAD).regressions(count=count, self_ratio=ratio)
    assert all(isinstance(r, DiffRow) for r in got)
    assert {r.key for r in got} == keys


@pytest.mark.parametrize(
    ("kwargs", "error"),
    [
        ({"self_ratio": 0}, ValueError),
        ({"self_ratio": math.nan}, ValueError),
        ({"self_ratio": "2"}, TypeError),
        ({"count": 1.5}, TypeError),
    ],
)
def test_bad_thresholds(kwargs, error):
    with pytest.raises(error):
        orvel.diff(BASE, HEAD).regressions(**kwargs)


def test_sources_as_query_takes_them(tmp_path):
    path = tmp_path / "base.orvel"
    save(BASE, path)
    rec = orvel.Recorder()
    with rec.span("req"):
        pass
    rows = orvel.diff(path, rec).rows()
    assert by_key(rows)[("req",)].status == "changed"
    with pytest.raises(TypeError):
        orvel.diff(BASE, 3)


def cli(*args):
    return subprocess.run(
        [sys.executable, "-m", "orvel", *map(str, args)], capture_output=True, text=True
    )


@pytest.fixture
def files(tmp_path):
    base, head = tmp_path / "base.orvel", tmp_path / "head.orvel"
    save(BASE, base)
    save(HEAD, head)
    return base, head


@pytest.mark.parametrize(
    ("extra", "status"),
    [
        ([], 0),
        (["--fail-on-count", "0"], 1),
        (["--fail-on-count", "1"], 0),
        (["--fail-on-self", "3.5"], 1),
        (["--fail-on-self", "4"], 0),
        (["--by", "name", "--fail-on-count", "0"], 1),
    ],
)
def test_cli_exit_status(files, extra, status):
    r = cli("diff", *files, *extra)
    assert r.returncode == status, r.stderr
    if status:
        assert (
            r.stderr.startswith("orvel diff: ") and "passed the thresholds" in r.stderr
        )
    else:
        assert r.stderr == ""


def test_cli_table(files):
    r = cli("diff", *files, "--limit", "2")
    lines = r.stdout.splitlines()
    assert lines[0].split()[:3] == ["base", "head", "dcount"]
    assert lines[0].endswith("path")
    assert [ln.rsplit("  ", 1)[-1] for ln in lines[1:]] == ["req > render", "req > db"]
    assert lines[1].split()[:3] == ["1", "1", "+0"]


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["--fail-on-self", "0"], "positive"),
        (["--fail-on-count", "-1"], "0 or more"),
        (["--by", "file"], "invalid choice"),
    ],
)
def test_cli_bad_arguments(files, args, message):
    r = cli("diff", *files, *args)
    assert r.returncode == 2 and message in r.stderr


def test_cli_not_a_recording(files, tmp_path):
    bad = tmp_path / "bad.orvel"
    bad.write_bytes(b"nope")
    r = cli("diff", files[0], bad)
    assert r.returncode == 1
    assert r.stderr.strip() == f"orvel diff: error: {bad}: not an orvel recording"
