"""The command line's arguments as users type them: what `orvel run` hands the
program, the tracer's filters, --version, each subcommand's own errors, the
output format from a file's ending and the counts in messages."""

import importlib.metadata
import os
import subprocess
import sys
import textwrap

import _orvel
import pytest
from _invariants import check_tree

import orvel
from orvel import __main__ as cli_main
from orvel.cli._common import counted
from orvel.formats import FORMATS, by_suffix


def cli(*args, cwd=None, stdin=None):
    return subprocess.run(
        [sys.executable, "-m", "orvel", *map(str, args)],
        capture_output=True,
        text=True,
        cwd=cwd,
        input=stdin,
        timeout=300,
    )


ARGV_PROGRAM = "import sys\nprint(repr(sys.argv))\n"
PROGRAMS = ["-odd.py", "prog.py", "progmod.py"]


@pytest.fixture
def argv_dir(tmp_path):
    """prog.py, -odd.py and the module progmod, each printing its sys.argv."""
    for name in PROGRAMS:
        (tmp_path / name).write_text(ARGV_PROGRAM)
    return tmp_path


# Each a python command line; orvel run must give the program the same argv.
PROGRAM_ARGS = {
    "script": ["prog.py"],
    "script-options": ["prog.py", "--max-line-length=100", "f.py"],
    "script-orvel-options": ["prog.py", "-o", "x", "--format", "dot", "-m", "m"],
    "script-help": ["prog.py", "-h", "--version"],
    "script-dashdash": ["prog.py", "--", "--sort-keys"],
    "dashdash-script": ["--", "prog.py", "a"],
    "dashdash-odd-name": ["--", "-odd.py", "-o", "x"],
    "module-options": ["-m", "progmod", "--max-line-length=100", "f.py"],
    "module-attached": ["-mprogmod", "-o", "x", "--c-calls"],
    "module-dashdash": ["-m", "progmod", "--", "-m", "y"],
}


@pytest.mark.parametrize("argv", PROGRAM_ARGS.values(), ids=PROGRAM_ARGS)
def test_run_hands_the_program_its_arguments_as_python_does(argv_dir, argv):
    python = subprocess.run(
        [sys.executable, *argv], capture_output=True, text=True, cwd=argv_dir
    )
    assert python.returncode == 0, python.stderr
    out = argv_dir / "rec.orvel"
    r = cli("run", "-o", out, *argv, cwd=argv_dir)
    assert r.returncode == 0, r.stderr
    assert r.stdout == python.stdout
    # orvel's own -o held; the program's -o and --format did nothing to it.
    assert orvel.load(out)
    assert sorted(os.listdir(argv_dir)) == [*PROGRAMS, "rec.orvel"]


def test_run_options_before_the_program_are_orvels(argv_dir):
    r = cli(
        "run", "--output=a.orvel", "--form", "chrome", "-ob.json", "prog.py", "z",
        cwd=argv_dir,
    )  # fmt: skip
    assert r.returncode == 0, r.stderr
    assert r.stdout == "['prog.py', 'z']\n"
    assert b"traceEvents" in (argv_dir / "b.json").read_bytes()
    assert not (argv_dir / "a.orvel").exists()


WORK = textwrap.dedent("""\
    import json
    import time


    def inner():
        time.sleep(0.02)


    def tiny():
        return len("abc")


    def outer():
        inner()
        tiny()
        json.dumps({"a": [1, 2]})


    outer()
""")


def recorded(path):
    """Every node's name and the deepest level, of every tree at `path`."""
    names, deepest = set(), 0
    for t in orvel.load(path):
        check_tree(t)
        stack = [(n, 1) for n in t.root.nodes]
        while stack:
            n, depth = stack.pop()
            names.add(n.name)
            deepest = max(deepest, depth)
            stack.extend((c, depth + 1) for c in n.nodes)
    return names, deepest


def _unfiltered(names, deepest):
    return {"__main__.tiny", "json.dumps", "__main__.inner"} <= names and deepest > 3


FILTERS = {
    "none": ([], _unfiltered),
    "max-depth": (["--max-depth", "2"], lambda names, deepest: deepest == 2),
    "min-duration": (
        ["--min-duration", "5ms"],
        lambda names, deepest: (
            "__main__.inner" in names
            and "__main__.tiny" not in names
            and "json.dumps" not in names
        ),
    ),
    "include": (
        ["--include", "json"],
        lambda names, deepest: (
            "json.dumps" in names and all(n.startswith("json.") for n in names)
        ),
    ),
    "include-twice": (
        ["--include", "json", "--include", "__main__"],
        lambda names, deepest: (
            {"json.dumps", "__main__.tiny"} <= names
            and all(n.startswith(("json.", "__main__.")) for n in names)
        ),
    ),
    "exclude": (
        ["--exclude", "json", "--exclude=importlib."],
        lambda names, deepest: (
            "__main__.tiny" in names
            and not any(n.startswith(("json", "importlib")) for n in names)
        ),
    ),
    "c-calls": (
        ["--c-calls"],
        lambda names, deepest: {"builtins.len", "time.sleep"} <= names,
    ),
}


@pytest.mark.parametrize("options, check", FILTERS.values(), ids=FILTERS)
def test_run_filters(tmp_path, options, check):
    (tmp_path / "work.py").write_text(WORK)
    out = tmp_path / "w.orvel"
    r = cli("run", "-o", out, *options, "work.py", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    names, deepest = recorded(out)
    assert check(names, deepest), (sorted(names), deepest)
    if options != ["--c-calls"]:
        assert "builtins.len" not in names


def test_run_filter_names_after_the_script_are_the_programs(tmp_path):
    (tmp_path / "work.py").write_text(WORK + "import sys\nprint(sys.argv[1:])\n")
    out = tmp_path / "w.orvel"
    r = cli("run", "-o", out, "work.py", "--max-depth", "1", "--c-calls", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "['--max-depth', '1', '--c-calls']\n"
    assert _unfiltered(*recorded(out))


@pytest.mark.parametrize(
    "option, value, says",
    [
        ("--max-depth", "0", "the depth is 1 or more"),
        ("--max-depth", "two", "the depth is a whole number, not 'two'"),
        ("--max-depth", f"{2**64}", f"the depth is at most {sys.maxsize}"),
        ("--min-duration", "5 minutes", "not a duration: '5 minutes'"),
        ("--include", "", "not a module name prefix: ''"),
        ("--exclude", "my app", "not a module name prefix: 'my app'"),
        ("--format", "pdf", "invalid choice: 'pdf'"),
    ],
)
def test_run_bad_option_values(argv_dir, option, value, says):
    r = cli("run", option, value, "prog.py", cwd=argv_dir)
    assert r.returncode == 2 and r.stdout == "", r
    usage, error = r.stderr.splitlines()
    assert usage.startswith("usage: orvel run ")
    assert error.startswith(f"orvel run: error: argument {option}: {says}")
    assert sorted(os.listdir(argv_dir)) == PROGRAMS


def test_run_help_shows_the_filters_and_examples():
    r = cli("run", "--help")
    assert r.returncode == 0, r.stderr
    for option in ("--min-duration", "--max-depth", "--include", "--exclude"):
        assert option in r.stdout
    assert "--c-calls" in r.stdout
    assert "examples:" in r.stdout
    assert "orvel run --min-duration 50us --max-depth 30 --include myapp" in r.stdout


# --- version ------------------------------------------------------------------


def test_version():
    r = cli("--version")
    assert r.returncode == 0 and r.stderr == ""
    assert r.stdout == f"orvel {importlib.metadata.version('orvel')}\n"


def test_version_without_package_metadata(monkeypatch, capsys):
    def missing(name):
        raise importlib.metadata.PackageNotFoundError(name)

    monkeypatch.setattr(importlib.metadata, "version", missing)
    with pytest.raises(SystemExit) as e:
        cli_main.main(["--version"])
    assert e.value.code == 0
    assert capsys.readouterr().out == f"orvel {orvel.__version__}\n"


# --- each subcommand's own errors -------------------------------------------------


@pytest.fixture
def recording(tmp_path):
    t = _orvel.Tree("main")
    t.discover("f", 0.0, {})
    t.finish("f", 5.0, {})
    path = tmp_path / "in.orvel"
    orvel.save(t, path)
    return path


@pytest.mark.parametrize(
    "command, args, error",
    [
        ("show", ["--dpth", "3"], "unrecognized arguments: --dpth 3"),
        ("stats", ["--limt", "3"], "unrecognized arguments: --limt 3"),
        ("stats", ["--limit", "abc"], "argument --limit: the limit is a whole "
         "number, not 'abc'"),
        ("stats", ["extra.orvel"], "unrecognized arguments: extra.orvel"),
        ("convert", ["-o", "out.orvel", "--qiet"], "unrecognized arguments: --qiet"),
        ("run", ["--outptu", "x.orvel", "prog.py"], "unrecognized arguments: --outptu"),
    ],
)  # fmt: skip
def test_subcommand_errors_show_its_own_usage(recording, command, args, error):
    r = cli(command, *([] if command == "run" else [recording]), *args)
    assert r.returncode == 2 and "Traceback" not in r.stderr, r
    lines = r.stderr.splitlines()
    assert lines[0].startswith(f"usage: orvel {command} ")
    assert lines[-1] == f"orvel {command}: error: {error}"


def test_top_level_errors_show_the_top_level_usage(recording):
    r = cli("--bogus", "stats", recording)
    assert r.returncode == 2
    lines = r.stderr.splitlines()
    assert lines[0].startswith("usage: orvel [-h]")
    assert lines[-1] == "orvel: error: unrecognized arguments: --bogus"


# --- formats from the file name ----------------------------------------------------

# The names the demo, the README and the exporters' docstrings write, and
# each format's own default.
NAMED = {
    "app.orvel": "record",
    "tree.dot": "dot",
    "trace.json": "chrome",
    "demo-out/trace.json": "chrome",
    "app.trace.json": "chrome",
    "trace.perfetto-trace": "perfetto",
    "TRACE.PFTRACE": "perfetto",
    "flame.svg": "svg",
    "stacks.collapsed": "collapsed",
    **{f.default_name: f.name for f in FORMATS.values()},
}


@pytest.mark.parametrize("name, fmt", NAMED.items())
def test_format_by_ending(name, fmt):
    found = by_suffix(name)
    assert found is not None and found.name == fmt


@pytest.mark.parametrize(
    "name", ["out.json", "stacktrace.json", "notes.txt", "svg", "orvel", "x.trace"]
)
def test_no_format_by_ending(name):
    assert by_suffix(name) is None


@pytest.mark.parametrize(
    "name, fmt, looks",
    [
        ("out.perfetto-trace", "perfetto", lambda b: b[:1] == b"\n"),
        ("orvel.chrome.json", "chrome", lambda b: b"traceEvents" in b),
        ("orvel.otlp.json", "otlp", lambda b: b"resourceSpans" in b),
    ],
)
def test_convert_and_run_take_the_format_from_the_name(
    tmp_path, recording, name, fmt, looks
):
    out = tmp_path / name
    r = cli("convert", recording, "-o", out)
    assert r.returncode == 0, r.stderr
    assert r.stderr.startswith(f"wrote {out} ({fmt});")
    assert looks(out.read_bytes())
    out.unlink()
    (tmp_path / "prog.py").write_text("pass\n")
    r = cli("run", "-o", name, "prog.py", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert f"wrote {name} ({fmt}," in r.stderr
    assert looks(out.read_bytes())


# --- counts in messages ---------------------------------------------------------------


@pytest.mark.parametrize("n, text", [(0, "0 calls"), (1, "1 call"), (2, "2 calls")])
def test_counted(n, text):
    assert counted(n, "call") == text


def test_run_and_show_count_in_the_singular(tmp_path, recording):
    (tmp_path / "prog.py").write_text("pass\n")
    r = cli("run", "prog.py", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert "orvel run: wrote orvel.orvel (record, 1 thread, 1 call); " in r.stderr
    r = cli("show", recording)
    assert r.stdout.startswith("tree (tid 'main'): 1 node, 5.000 us in 1 top-level\n")
