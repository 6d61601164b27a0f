"""The module's Python surface: attributes, names, signatures, docstrings."""

import _orvel
import pytest


def test_attributes():
    assert _orvel.__version__ == "0.0.4"
    assert _orvel.__date__ == "2021-06-01"
    assert _orvel.__author__ == "Orvel developers"
    assert _orvel.__credits__ == "Orvel developers"
    assert _orvel.__doc__ == (
        "\n    Orvel (A Interval Tree Library for structural time series data)\n\n"
        "    Orvel is a high performance nary Interval Tree library designed for "
        "structural time series data.\n\n    "
    )


def test_names_in_registration_order():
    public = [k for k in vars(_orvel) if not k.startswith("__")]
    assert public == [
        "ForestStats",
        "Tree",
        "Node",
        "nemo_transform",
        "nemo_recover",
        "create_virtual_node_",
        "create_tmp_node",
        "create_tmp_tree",
        "is_virtual_node_",
        "consolidate",
        "time_s",
        "time_ms",
        "time_us",
        "serialize_node_",
        "serialize_tree_",
        "serialize_forest_",
        "deserialize_node_",
        "deserialize_tree_",
        "deserialize_forest_",
        "mod",
        "_exe",
        "uuid",
    ]


@pytest.mark.parametrize(
    "obj, doc",
    [
        (
            _orvel.Tree.add_node,
            "add_node(self: _orvel.Tree, node: _orvel.Node = None) -> bool\n\n"
            "add a new complete node into the tree, and return true if added or false is not\n",
        ),
        (
            _orvel.Tree.__init__,
            "__init__(self: _orvel.Tree, tid: str = '', extra: dict = {}, monotonic: bool = "
            "True, capacity: int = 1024, zin_threshold: float = 1e-07) -> None\n",
        ),
        (
            _orvel.Tree.discover,
            "discover(self: _orvel.Tree, arg0: str, arg1: float, arg2: dict) -> None\n",
        ),
        (
            _orvel.Tree.finish,
            "finish(self: _orvel.Tree, arg0: str, arg1: float, arg2: dict) -> None\n",
        ),
        (_orvel.Tree.__eq__, "__eq__(self: _orvel.Tree, arg0: _orvel.Tree) -> bool\n"),
        (
            _orvel.Tree.to_dot_string,
            "to_dot_string(self: _orvel.Tree, node_shape: str = 'circle') -> str\n",
        ),
        (_orvel.Tree.__getstate__, "__getstate__(self: _orvel.Tree) -> str\n"),
        (
            _orvel.Tree.__setstate__,
            "__setstate__(self: _orvel.Tree, arg0: str) -> None\n",
        ),
        (
            _orvel.Node.__init__,
            "__init__(self: _orvel.Node, name: str = '', start: float = 0.0, end: float = "
            "0.0, extra: dict = {}) -> None\n",
        ),
        (
            _orvel.Node.append,
            "append(self: _orvel.Node, arg0: _orvel.Node) -> None\n\n"
            "append as current node's children by referencing\n",
        ),
        (
            _orvel.Node.add_child,
            "add_child(self: _orvel.Node, arg0: _orvel.Node) -> None\n\n"
            "add as current node's children by shallow-copying\n",
        ),
        (
            _orvel.ForestStats.load_tpl,
            "load_tpl(self: _orvel.ForestStats, arg0: str) -> None\n",
        ),
        (
            _orvel.mod,
            "mod(module_name: str = '', attr: str = '', verbose: bool = True) -> object\n\n"
            "load python module with a string-type module_name, and optionally get its "
            "attribute(class/function...), without exception(None will be returned in case "
            "of exception)\n",
        ),
        (
            _orvel._exe,
            "_exe(s: str = '', l: dict = {}) -> dict\n\n\n"
            "execute python statement s with locals dictionary l, and return l\n\n",
        ),
        (
            _orvel.consolidate,
            "consolidate(arg0: _orvel.Node) -> _orvel.Node\n\n\nmerge virtual nodes into one\n\n",
        ),
        (_orvel.create_tmp_tree, "create_tmp_tree() -> _orvel.Tree\n"),
        (
            _orvel.serialize_forest_,
            "serialize_forest_(arg0: _orvel.ForestStats) -> str\n",
        ),
        (_orvel.time_us, "time_us() -> int\n"),
    ],
    ids=lambda v: getattr(v, "__qualname__", None) if callable(v) else "doc",
)
def test_rendered_signatures(obj, doc):
    assert obj.__doc__ == doc


@pytest.mark.parametrize(
    "prop, rendered",
    [
        (_orvel.Tree.stk, "(arg0: _orvel.Tree) -> List[_orvel.Node]\n"),
        (_orvel.Node.nodes, "(arg0: _orvel.Node) -> List[_orvel.Node]\n"),
        (_orvel.Tree.root, "(self: _orvel.Tree) -> _orvel.Node\n"),
        (_orvel.Node.span, "(arg0: _orvel.Node) -> float\n"),
    ],
)
def test_property_getters(prop, rendered):
    assert prop.fget.__doc__ == rendered


def test_property_docstrings_and_read_only_span():
    assert _orvel.Tree.mode.__doc__ == (
        "\n        0 - concise mode. do not record zero-span node [default]\n"
        "        1 - verbose mode. record zero-span node when extra is not empty\n"
        "        2 - debug mode. always record zero span node\n        "
    )
    assert _orvel.Tree.count.__doc__ == (
        "the total number of the childen not including the virtual root node"
    )
    assert _orvel.Tree.depth.__doc__ == (
        "the max depth of the nary tree, where virtual root has depth 1"
    )
    assert _orvel.Node.span.fset is None
    assert _orvel.Node.nodes.fset is not None


def test_class_docstrings():
    assert _orvel.Tree.__doc__.startswith("\n    Tree\n\n    In Orvel, tree is a nary")
    assert _orvel.Node.__doc__.endswith("can be stored in the extra dictionary.\n    ")
    assert _orvel.ForestStats.__doc__.endswith("id => key => interval tree\n\n    ")


def test_hashing_and_identity():
    with pytest.raises(TypeError):
        hash(_orvel.Tree())
    assert _orvel.Tree.__hash__ is None
    a, b = _orvel.Node("x", 1, 2), _orvel.Node("x", 1, 2)
    assert a != b and a == a
    assert hash(a) != hash(b)


@pytest.mark.parametrize("make", [_orvel.Node, _orvel.Tree, _orvel.ForestStats])
def test_no_extra_attributes(make):
    with pytest.raises(AttributeError):
        make().foo = 1


def test_keyword_rules():
    assert _orvel.Tree(capacity=8).is_valid()
    assert _orvel.Node(name="k").name == "k"
    with pytest.raises(TypeError):
        _orvel.Tree().discover(arg0="a", arg1=1.0, arg2={})


def test_shared_default_dicts():
    a, b = _orvel.Node(), _orvel.Node()
    assert a.extra is b.extra
    t, u = _orvel.Tree(), _orvel.Tree()
    assert t.extra is u.extra
    assert _orvel.Node(extra={}).extra is not a.extra


def test_version_check_refuses_other_interpreters(run_py, tmp_path):
    """The import check reads the running interpreter's version string: a
    stand-in Py_GetVersion preloaded into a fresh process reports 3.12."""
    import shutil
    import subprocess
    import sys

    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler to build the stand-in")
    src = tmp_path / "fakever.c"
    src.write_text('const char *Py_GetVersion(void) { return "3.12.1 (stand-in)"; }\n')
    lib = tmp_path / "fakever.so"
    subprocess.run([cc, "-shared", "-fPIC", "-o", str(lib), str(src)], check=True)
    import os

    # Keep any runtime already preloaded (a sanitizer's must stay first).
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(lib)]))
    env = dict(os.environ, LD_PRELOAD=preload)
    proc = subprocess.run(
        [sys.executable, "-c", "import _orvel"],
        capture_output=True,
        env=env,
        timeout=60,
    )
    err = proc.stderr.decode()
    if "Python version mismatch" not in err and proc.returncode == 0:
        pytest.skip(
            "the interpreter binds Py_GetVersion internally; cannot stand it in"
        )
    assert proc.returncode != 0
    assert (
        "ImportError: Python version mismatch: module was compiled for Python 3.11, "
        "but the interpreter version is incompatible: 3.12.1 (stand-in)." in err
    )
