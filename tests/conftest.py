import subprocess
import sys
import textwrap

import pytest


def run_python(code, timeout=300):
    """Runs `code` in a fresh interpreter; returns the CompletedProcess.

    Used for anything written with C stdio and anything that might crash."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        timeout=timeout,
    )


@pytest.fixture
def run_py():
    return run_python
