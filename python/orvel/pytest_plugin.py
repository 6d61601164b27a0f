"""Call-count regressions in CI: record each test, compare it with a baseline.

Off unless asked for; installed with orvel as the ``orvel`` pytest plugin.

``pytest --orvel DIR`` runs each test's call with a fresh Recorder as the
default recorder (what ``orvel.span`` and ``orvel.trace`` use), and with
``--orvel-trace`` under the call tracer (``orvel.profile``) into the same
recorder, and saves it as ``DIR/<name>.orvel``. The name is the test's id with
every run of characters other than letters, digits, ``.``, ``-`` and ``_``
made one ``_`` (cut to 120 characters), then ``-`` and the first 8 hex digits
of the id's SHA-1, so that two ids never share a file:
``tests/test_a.py::test_b[1]`` is ``tests_test_a.py_test_b_1_-<hash>.orvel``.
Ids are relative to pytest's rootdir: give the suite an ini file (or
``--rootdir``) and write ``--orvel=DIR``, since pytest takes a bare folder
argument given before the plugin is loaded into its choice of rootdir.
Functions decorated with ``orvel.trace`` before the test started (at import)
keep the recorder that was the default then, and are not in the recording;
with ``--orvel-trace``, every call is. Only the test function's own call is
recorded (not its fixtures). Under ``--orvel-trace`` a test that starts a call
tracer of its own gets orvel's RuntimeError that one is already running: run
such tests without ``--orvel-trace``.

``--orvel-baseline BASE_DIR`` compares each test's call counts per call path
with BASE_DIR's recording of the same test and fails the test when a count
grew, listing path, base count and head count. A test with no baseline passes
and is listed as "no baseline" in the summary. Counts do not depend on the
machine, so baselines from one CI runner hold on another. ``--orvel-self-ratio
R`` also fails a path whose self time grew to more than R times the
baseline's: times are only comparable on one machine. Without ``--orvel``,
the recording goes to a temporary folder that is removed at the end.
"""

from __future__ import annotations

import hashlib
import math
import os
import re
import shutil
import sys
import tempfile
from collections.abc import Generator
from typing import Any

import pytest

_UNSAFE = re.compile(r"[^A-Za-z0-9._-]+")
_KEY = pytest.StashKey["_Session"]()


def file_name(nodeid: str) -> str:
    """The file name (without folder) a test's recording is saved as."""
    digest = hashlib.sha1(nodeid.encode("utf-8", "surrogatepass")).hexdigest()[:8]
    return f"{_UNSAFE.sub('_', nodeid)[:120]}-{digest}.orvel"


def _ratio(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise pytest.UsageError(
            f"--orvel-self-ratio is a number, not {text!r}"
        ) from None
    if not value > 0 or math.isinf(value):
        raise pytest.UsageError(f"--orvel-self-ratio is a positive number, not {text}")
    return value


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("orvel", "call-count regressions (orvel)")
    group.addoption(
        "--orvel",
        metavar="DIR",
        default=None,
        help="record each test's call into DIR/<test id>.orvel",
    )
    group.addoption(
        "--orvel-trace",
        action="store_true",
        default=False,
        help="record every call (the call tracer), not only orvel's spans",
    )
    group.addoption(
        "--orvel-baseline",
        metavar="BASE_DIR",
        default=None,
        help="fail tests whose call counts per path grew over BASE_DIR's "
        "recordings of them",
    )
    group.addoption(
        "--orvel-self-ratio",
        metavar="R",
        default=None,
        help="with --orvel-baseline, also fail a path whose self time grew "
        "over R times the baseline's (same machine only)",
    )


class CallCountRegression(AssertionError):
    """A test's call counts grew over its baseline."""


class _Session:
    def __init__(self, config: pytest.Config) -> None:
        opt = config.option
        self.trace: bool = opt.orvel_trace
        self.baseline: str | None = opt.orvel_baseline
        self.ratio = (
            None if opt.orvel_self_ratio is None else _ratio(opt.orvel_self_ratio)
        )
        if self.baseline is not None and not os.path.isdir(self.baseline):
            raise pytest.UsageError(
                f"--orvel-baseline: no such folder: {self.baseline}"
            )
        self.scratch: str | None = None
        if opt.orvel is None:
            self.scratch = tempfile.mkdtemp(prefix="orvel-pytest-")
            self.out = self.scratch
        else:
            self.out = opt.orvel
            os.makedirs(self.out, exist_ok=True)
        self.no_baseline: list[str] = []
        self.regressed: list[str] = []

    def message(self, rows: list[Any]) -> str:
        lines = [f"call counts grew over the baseline ({len(rows)} paths):"]
        for r in rows:
            path = " > ".join(r.key)
            line = f"  {path}: base {r.count_base}, head {r.count_head}"
            if r.count_delta <= 0:
                line += f" (self time {r.self_base:.3f} -> {r.self_head:.3f} us)"
            lines.append(line)
        return "\n".join(lines)


def _wanted(config: pytest.Config) -> bool:
    opt = config.option
    return opt.orvel is not None or opt.orvel_baseline is not None


def pytest_configure(config: pytest.Config) -> None:
    opt = config.option
    if not _wanted(config):
        if opt.orvel_trace or opt.orvel_self_ratio is not None:
            raise pytest.UsageError(
                "--orvel-trace and --orvel-self-ratio need --orvel or --orvel-baseline"
            )
        return
    config.stash[_KEY] = _Session(config)


def pytest_unconfigure(config: pytest.Config) -> None:
    s = config.stash.get(_KEY, None)
    if s is not None and s.scratch is not None:
        shutil.rmtree(s.scratch, ignore_errors=True)


@pytest.hookimpl(wrapper=True)
def pytest_pyfunc_call(
    pyfuncitem: pytest.Function,
) -> Generator[None, object, object]:
    # Around the test function's own call: fixtures and pytest's other hooks
    # stay out of the recording.
    item = pyfuncitem
    s = item.config.stash.get(_KEY, None)
    if s is None:
        return (yield)

    import orvel

    # The module, which the package's `recorder` function hides.
    recorder_module: Any = sys.modules["orvel.recorder"]

    rec = orvel.Recorder("default")
    saved = recorder_module._default
    path = os.path.join(s.out, file_name(item.nodeid))
    recorder_module._default = rec
    try:
        if s.trace:
            with orvel.profile(rec):
                result = yield
        else:
            result = yield
    except BaseException as e:
        recorder_module._default = saved
        # The recording of a failed test is kept too, but failing to save it
        # must not replace the test's own exception: it becomes a note.
        try:
            orvel.save(rec, path)
        except Exception as failure:  # noqa: BLE001 - the test's exception first
            e.add_note(f"orvel: could not save {path}: {failure}")
        raise
    recorder_module._default = saved
    orvel.save(rec, path)
    if s.baseline is not None:
        base = os.path.join(s.baseline, file_name(item.nodeid))
        if not os.path.exists(base):
            s.no_baseline.append(item.nodeid)
        else:
            rows = orvel.diff(base, path).regressions(count=0, self_ratio=s.ratio)
            if rows:
                s.regressed.append(item.nodeid)
                raise CallCountRegression(s.message(list(rows)))
    return result


def pytest_terminal_summary(terminalreporter: Any, config: pytest.Config) -> None:
    s = config.stash.get(_KEY, None)
    if s is None:
        return
    tr = terminalreporter
    tr.section("orvel")
    if s.scratch is None:
        tr.write_line(f"recordings in {s.out}")
    if s.baseline is not None:
        tr.write_line(
            f"{len(s.regressed)} tests with call counts over the baseline, "
            f"{len(s.no_baseline)} with no baseline"
        )
        for nodeid in s.no_baseline:
            tr.write_line(f"no baseline: {nodeid}")
