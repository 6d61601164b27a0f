"""The installed type information: stubs match the runtime, and a type checker
sees _orvel's real types rather than Any."""

import os
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("mypy")

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def mypy(*args, cwd=None):
    return subprocess.run(
        [sys.executable, "-m", "mypy", *args],
        capture_output=True,
        text=True,
        timeout=600,
        cwd=cwd,
    )


def test_stubs_match_runtime():
    out = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy.stubtest",
            "_orvel",
            "orvel",
            "--allowlist",
            os.path.join(ROOT, "tools", "stubtest-allowlist.txt"),
        ],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert out.returncode == 0, out.stdout + out.stderr


def test_checker_uses_the_stubs(tmp_path):
    code = textwrap.dedent("""
        import _orvel
        import orvel
        t = _orvel.Tree("t")
        reveal_type(t.root.nodes)
        reveal_type(_orvel.deserialize_node_(""))
        reveal_type(orvel.load)
        t.discover("a", "not a number", {})
    """)
    (tmp_path / "use.py").write_text(code)
    out = mypy("--strict", "--no-incremental", "use.py", cwd=tmp_path)
    text = out.stdout
    # Older mypy releases spell builtins with their module.
    assert re.search(r'Revealed type is "(builtins\.)?list\[_orvel\.Node\]"', text), (
        text
    )
    assert re.search(
        r'Revealed type is "Union\[_orvel\.Node, None\]"|'
        r'Revealed type is "_orvel\.Node \| None"',
        text,
    ), text
    assert re.search(r"def \(path: .*\) -> (builtins\.)?list\[_orvel\.Tree\]", text), (
        text
    )
    assert 'Argument 2 to "discover" of "Tree" has incompatible type "str"' in text, (
        text
    )
    assert out.returncode == 1


TYPED = os.path.join(ROOT, "tests", "typing")


def basedpyright():
    if os.environ.get("ORVEL_UNDER_SANITIZER"):
        # node, under the sanitizer runtime the suite preloads: an outside
        # program, checked in the plain suite.
        pytest.skip("basedpyright runs node, not under the sanitizer build")
    found = shutil.which("basedpyright", path=os.path.dirname(sys.executable))
    if found is None:
        pytest.skip("basedpyright is not installed (the test extra installs it)")
    # Told which interpreter to read the installed orvel from, as a user's
    # editor is; strict mode and the ignore rules come from the directory's
    # pyrightconfig.json.
    return [found, "--pythonpath", sys.executable]


CHECKERS = {
    "mypy": lambda: [sys.executable, "-m", "mypy", "--strict", "--no-incremental"],
    "basedpyright": basedpyright,
}


@pytest.mark.parametrize("checker", list(CHECKERS))
def test_typed_user_script_checks_clean(checker):
    """Spans returning from `with`, decorators keeping signatures and the
    exporters' overloads, as each checker reads them: clean, and (through
    ignores that must be needed) refusing calls of the wrong types."""
    out = subprocess.run(
        [*CHECKERS[checker](), "typed_user.py"],
        capture_output=True,
        text=True,
        timeout=600,
        cwd=TYPED,
    )
    assert out.returncode == 0, out.stdout + out.stderr


def test_typed_user_script_runs():
    out = subprocess.run(
        [sys.executable, "-W", "error", "typed_user.py"],
        capture_output=True,
        text=True,
        timeout=120,
        cwd=TYPED,
    )
    assert (out.returncode, out.stdout, out.stderr) == (0, "ran\n", "")
