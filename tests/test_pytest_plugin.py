"""The pytest plugin, run on small suites in a subprocess."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import _orvel
import pytest

import orvel
from orvel.pytest_plugin import file_name
from tests._invariants import check_tree

# Twenty items; ORVEL_EXTRA=1 makes each one call fetch() once more (an N+1).
SUITE = """
import os
import _orvel

import orvel

def fetch(i):
    with orvel.span("fetch"):
        return i

def handler(i):
    return fetch(i)

@pytest.mark.parametrize("i", range(20))
def test_item(i):
    with orvel.span("load"):
        for _ in range(3 + (os.environ.get("ORVEL_EXTRA") == "1")):
            handler(i)
"""


def _suite(tmp_path: Path, text: str = SUITE) -> Path:
    d = tmp_path / "suite"
    d.mkdir(parents=True)
    (d / "test_suite.py").write_text("import pytest\n" + text)
    (d / "pytest.ini").write_text("[pytest]\n")  # the suite is the rootdir
    return d


def _pytest(
    suite: Path, *args: str, extra: bool = False
) -> subprocess.CompletedProcess[str]:
    env = dict(os.environ, ORVEL_EXTRA="1" if extra else "0")
    env.pop("PYTEST_ADDOPTS", None)
    return subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *args],
        cwd=suite,
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )


def _ids() -> list[str]:
    return [f"test_suite.py::test_item[{i}]" for i in range(20)]


@pytest.mark.parametrize("trace", [False, True], ids=["spans", "tracer"])
def test_n_plus_one_fails_every_item_and_same_code_passes(
    tmp_path: Path, trace: bool
) -> None:
    suite = _suite(tmp_path)
    flags = ["--orvel-trace"] if trace else []
    base = _pytest(suite, f"--orvel={tmp_path / 'base'}", *flags)
    assert base.returncode == 0, base.stdout + base.stderr
    for nodeid in _ids():
        trees = orvel.load(tmp_path / "base" / file_name(nodeid))
        for t in trees:
            check_tree(t)
        if not trace:
            rows = {r.path: r.count for r in orvel.query(trees).summary("path")}
            assert rows[("load", "fetch")] == 3

    same = _pytest(
        suite,
        f"--orvel={tmp_path / 'same'}",
        f"--orvel-baseline={tmp_path / 'base'}",
        *flags,
    )
    assert same.returncode == 0, same.stdout + same.stderr
    assert "20 passed" in same.stdout
    assert "0 tests with call counts over the baseline, 0 with no baseline" in (
        same.stdout
    )

    worse = _pytest(
        suite,
        f"--orvel={tmp_path / 'worse'}",
        f"--orvel-baseline={tmp_path / 'base'}",
        *flags,
        extra=True,
    )
    assert worse.returncode == 1, worse.stdout + worse.stderr
    assert "20 failed" in worse.stdout
    assert "20 tests with call counts over the baseline" in worse.stdout
    if trace:
        assert "handler: base 3, head 4" in worse.stdout
    else:
        assert "load > fetch: base 3, head 4" in worse.stdout
    assert "CallCountRegression" in worse.stdout


def test_without_options_nothing_is_recorded(tmp_path: Path) -> None:
    suite = _suite(tmp_path)
    r = _pytest(suite)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "20 passed" in r.stdout
    assert "orvel" not in r.stdout
    assert not list(tmp_path.rglob("*.orvel"))
    made = {p.name for p in suite.iterdir()} - {"__pycache__"}
    assert made == {"pytest.ini", "test_suite.py"}
    # The suite's own spans went to the default recorder, as without the plugin.
    check = _suite(
        tmp_path / "c",
        SUITE
        + """
def test_zz_default_kept_the_spans():
    assert sum(t.count for t in orvel.recorder().trees()) == 20 * 4  # a load and three fetches each
""",
    )
    r = _pytest(check)
    assert r.returncode == 0, r.stdout + r.stderr


def test_no_baseline_passes_and_is_listed(tmp_path: Path) -> None:
    suite = _suite(tmp_path)
    (tmp_path / "empty").mkdir()
    r = _pytest(suite, f"--orvel-baseline={tmp_path / 'empty'}", "-k", "1]")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "no baseline: test_suite.py::test_item[1]" in r.stdout
    assert "0 tests with call counts over the baseline, 2 with no baseline" in (
        r.stdout
    )


def test_failing_test_keeps_its_own_exception_and_recording(tmp_path: Path) -> None:
    suite = _suite(
        tmp_path,
        """
import _orvel

import orvel

def test_boom():
    with orvel.span("before"):
        pass
    raise KeyError("the test's own")
""",
    )
    r = _pytest(suite, f"--orvel={tmp_path / 'out'}")
    assert r.returncode == 1
    assert 'KeyError: "the test\'s own"' in r.stdout
    trees = orvel.load(tmp_path / "out" / file_name("test_suite.py::test_boom"))
    assert [n.name for t in trees for n in t.root.nodes] == ["before"]


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["--orvel-trace"], "need --orvel or --orvel-baseline"),
        (["--orvel-baseline", "nowhere"], "no such folder: nowhere"),
        (["--orvel", "o", "--orvel-self-ratio", "x"], "is a number, not 'x'"),
        (["--orvel", "o", "--orvel-self-ratio", "0"], "is a positive number"),
    ],
)
def test_bad_options(tmp_path: Path, args: list[str], message: str) -> None:
    r = _pytest(_suite(tmp_path), *args)
    assert r.returncode == 4
    assert message in r.stderr


def test_file_names_are_safe_and_distinct() -> None:
    a = file_name("tests/t.py::test_x[a/b]")
    b = file_name("tests/t.py::test_x[a_b]")
    assert a != b
    assert a.startswith("tests_t.py_test_x_a_b_-") and a.endswith(".orvel")
    assert "/" not in file_name("../" * 100 + "x")
    assert len(file_name("y" * 1000)) == 120 + 1 + 8 + 6


# -- orvel show --merged: the summary by path as a tree ------------------------


def _tree(tid: str, events: list[tuple[str, float, bool]]) -> _orvel.Tree:
    t = _orvel.Tree(tid, {"thread_name": tid, "pid": 42, "thread_id": 1})
    for name, at, opening in events:
        (t.discover if opening else t.finish)(name, at, {})
    return t


def _request(tid: str, fetches: int) -> _orvel.Tree:
    """request: parse 1 ms, then `fetches` fetches of 2 ms, then log 5 us."""
    ev = [("request", 0.0, True), ("parse", 0.0, True), ("parse", 1000.0, False)]
    at = 1000.0
    for _ in range(fetches):
        ev += [("fetch", at, True), ("fetch", at + 2000, False)]
        at += 2000
    ev += [("log\x1b", at, True), ("log\x1b", at + 5, False)]
    ev += [("request", at + 5, False)]
    return _tree(tid, ev)


def _show(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "orvel", "show", *args],
        capture_output=True,
        text=True,
        timeout=120,
    )


@pytest.fixture
def two_threads(tmp_path: Path) -> Path:
    path = tmp_path / "in.orvel"
    trees = [_request("a", 1), _request("b", 3)]
    for t in trees:
        check_tree(t)
    orvel.save(trees, path)
    return path


def test_merged_sums_paths_over_threads_and_folds_small_ones(two_threads: Path) -> None:
    r = _show("--merged", str(two_threads))
    assert r.returncode == 0, r.stderr
    assert r.stdout == (
        "merged: 4 paths, 10.010 ms in 2 top-level calls\n"
        "  10.010 ms 100.0%         2x  request\n"
        "   8.000 ms  79.9%         4x    fetch\n"
        "   2.000 ms  20.0%         2x    parse\n"
        "  10.000 us   0.1%               (1 path under the share, folded)\n"
    )
    every = _show("--merged", "--min-share", "0", str(two_threads))
    assert every.stdout.endswith("  10.000 us   0.1%         2x    log\\x1b\n")
    top = _show("--merged", "--depth", "1", str(two_threads))
    assert top.stdout.splitlines()[1:] == ["  10.010 ms 100.0%         2x  request"]
    # The per-call view is as it was: one tree per thread.
    plain = _show(str(two_threads))
    assert plain.stdout.count("top-level\n") == 2


def test_merged_deep_chain_is_capped(tmp_path: Path) -> None:
    levels = 200
    t = _tree(
        "deep",
        [("f", float(i), True) for i in range(levels)]
        + [("f", float(2 * levels - i), False) for i in range(levels)],
    )
    orvel.save([t], tmp_path / "deep.orvel")
    r = _show("--merged", "--min-share", "0", str(tmp_path / "deep.orvel"))
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert len(lines) == 1 + levels
    assert lines[-1].endswith(" " * (2 * 63) + "[200] f")


@pytest.mark.parametrize("share", ["-1", "100.5", "nan"])
def test_merged_bad_share(two_threads: Path, share: str) -> None:
    r = _show("--merged", "--min-share", share, str(two_threads))
    assert r.returncode == 1
    assert "--min-share is a percentage from 0 to 100" in r.stderr
