"""Deep structures are released without exhausting the C++ stack."""

import pytest

DEPTH = 1_000_000


@pytest.mark.parametrize(
    "build",
    [
        # discovered and never finished: the stack and the child links both hold it
        "for i in range(N): t.discover('n', float(i), {})",
        # finished in reverse: only the child links hold it
        "for i in range(N): t.discover('n', float(i), {})\n"
        "for i in range(N): t.finish('n', float(i) + 1.0, {})",
        # a chain made with append, only the Python handle of the head holds it
        "head = n = _orvel.Node('h')\n"
        "for i in range(N):\n"
        "    c = _orvel.Node('c')\n"
        "    n.append(c)\n"
        "    n = c\n"
        "del n, c\n"
        "t.root.append(head)\n"
        "del head",
    ],
    ids=["open", "finished", "appended"],
)
def test_million_level_tree_is_destroyed(run_py, build):
    code = (
        f"import _orvel\nN = {DEPTH}\nt = _orvel.Tree()\n{build}\n"
        "assert t.count >= 0\ndel t\nprint('ok')\n"
    )
    proc = run_py(code)
    assert proc.returncode == 0, proc.stderr.decode()[-2000:]
    assert proc.stdout == b"ok\n"


def test_shared_subtree_survives_parent(run_py):
    proc = run_py(
        """
        import _orvel
        keep = _orvel.Node("keep", 0, 1)
        keep.append(_orvel.Node("leaf", 0, 1))
        t = _orvel.Tree()
        for i in range(1000):
            t.discover("n", float(i), {})
        t.stk[-1].append(keep)
        del t
        assert [n.name for n in keep.nodes] == ["leaf"]
        print("ok")
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == b"ok\n"
