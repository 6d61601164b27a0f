import subprocess
import sys
import textwrap

import pytest
from hypothesis import settings

# No per-example deadline: the suite runs beside other work and under the
# sanitizers, where one example can take several times its usual time, and a
# slow example is not a fault.
settings.register_profile("orvel", deadline=None)
settings.load_profile("orvel")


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
