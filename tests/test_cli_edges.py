"""The command line at its edges: programs that fork, close their streams,
change directory or are stopped; outputs that cannot be written or are the
input; hostile names, deep trees and endless inputs."""

import json
import os
import re
import signal
import struct
import subprocess
import sys
import textwrap

import _orvel
import pytest
from test_cli import (
    chain,
    cli,
    one_line_error,
    recorded_names,
    recorded_names_of,
    request_tree,
)

import orvel
from orvel import _native, export
from orvel.cli import show
from orvel.recording import MAGIC

# --- run: the program's streams, processes and directory ---------------------


def write_script(tmp_path, body, name="prog.py"):
    path = tmp_path / name
    path.write_text(textwrap.dedent(body))
    return path


@pytest.mark.parametrize(
    "argv, body",
    [
        (["-m", "json.tool", "in.json"], None),
        (["prog.py"], "import sys\nprint('out')\nsys.stdout.close()\n"),
        (["prog.py"], "import sys\nsys.stderr.close()\n"),
        (["prog.py"], "import os, sys\nsys.stderr.flush()\nos.close(2)\n"),
    ],
    ids=["json.tool", "closes-stdout", "closes-stderr", "closes-fd-2"],
)
def test_run_program_closing_its_streams(tmp_path, argv, body):
    (tmp_path / "in.json").write_text('{"a": [1, 2]}')
    if body is not None:
        write_script(tmp_path, body)
    r = subprocess.run(
        [sys.executable, "-m", "orvel", "run", *argv],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
        cwd=tmp_path,
        timeout=120,
    )
    assert r.returncode == 0, r.stderr
    assert "Traceback" not in r.stderr
    # orvel's own report still reaches the stderr it started with.
    assert "orvel run: wrote orvel.orvel" in r.stderr
    assert orvel.load(tmp_path / "orvel.orvel")


FORKING = """
    import os, sys, time

    def child_only():
        time.sleep(0.5)  # the parent is long done when the child returns

    def parent_only():
        pass

    if os.fork() == 0:
        child_only()
        sys.exit(7)
    parent_only()
"""


@pytest.mark.parametrize("follow", [True, False], ids=["children", "no-children"])
def test_run_forking_program_writes_from_the_parent_only(tmp_path, follow):
    write_script(tmp_path, FORKING)
    # The forked child keeps stderr open, so this returns after it has ended.
    options = [] if follow else ["--no-children"]
    r = cli("run", *options, "prog.py", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stderr.count("wrote") == 1, r.stderr
    assert sorted(os.listdir(tmp_path)) == ["orvel.orvel", "prog.py"]
    trees = orvel.load(tmp_path / "orvel.orvel")
    pids = {t.extra["pid"] for t in trees}
    assert len(pids) == (2 if follow else 1)
    for t in trees:
        names = recorded_names_of(t)
        child = "parent_pid" in t.extra
        assert any("parent_only" in n for n in names) == (not child)
        assert any("child_only" in n for n in names) == child


def test_run_program_changing_directory(tmp_path):
    (tmp_path / "elsewhere").mkdir()
    write_script(tmp_path, "import os\nos.chdir('elsewhere')\n")
    r = cli("run", "prog.py", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert "wrote orvel.orvel" in r.stderr
    assert orvel.load(tmp_path / "orvel.orvel")
    assert os.listdir(tmp_path / "elsewhere") == []


@pytest.mark.parametrize(
    "output, reason",
    [
        ("missing_dir/out.orvel", "no such directory"),
        ("a_dir", "is a directory"),
        ("prog.py", "is the program to run"),
    ],
    ids=["missing-dir", "directory", "the-script"],
)
def test_run_checks_its_output_before_running(tmp_path, output, reason):
    (tmp_path / "a_dir").mkdir()
    script = write_script(tmp_path, "open('ran', 'w').close()\n")
    before = script.read_bytes()
    r = cli("run", "-o", output, "prog.py", cwd=tmp_path)
    line = one_line_error(r, "run")
    assert f"cannot write {output}: {reason}" in line
    assert not (tmp_path / "ran").exists()  # the program never started
    assert script.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["a_dir", "prog.py"]


@pytest.mark.parametrize(
    "module, missing",
    [("nosuchmod", "nosuchmod"), ("json.nosuchmod", "json.nosuchmod")],
)
def test_run_missing_module_writes_nothing(tmp_path, module, missing):
    earlier = tmp_path / "orvel.orvel"
    orvel.save(request_tree(), earlier)
    before = earlier.read_bytes()
    r = cli("run", "-m", module, cwd=tmp_path)
    line = one_line_error(r, "run")
    assert f"No module named {missing}" in line
    assert earlier.read_bytes() == before
    assert os.listdir(tmp_path) == ["orvel.orvel"]


SLEEPER = """
    import time

    def waiting():
        print("ready", flush=True)
        time.sleep(60)

    waiting()
"""


def test_run_stopped_by_sigterm_writes_the_recording(tmp_path):
    write_script(tmp_path, SLEEPER)
    proc = subprocess.Popen(
        [sys.executable, "-m", "orvel", "run", "prog.py"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        cwd=tmp_path,
    )
    assert proc.stdout.readline() == "ready\n"
    proc.send_signal(signal.SIGTERM)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == 128 + signal.SIGTERM, err
    assert "prog.py terminated" in err and "Traceback" not in err
    assert any("waiting" in n for n in recorded_names(tmp_path / "orvel.orvel"))


def test_forked_child_stopped_by_sigterm_dies_by_it(tmp_path):
    """The handler the child inherits must not turn its death into an exit
    that writes or reports anything."""
    write_script(
        tmp_path,
        """
        import os, signal, time
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.write(w, b"!")  # a signal before the child is set up is dropped
            time.sleep(60)
            os._exit(0)
        os.read(r, 1)
        os.kill(pid, signal.SIGTERM)
        _, status = os.waitpid(pid, 0)
        print("child", os.WTERMSIG(status) if os.WIFSIGNALED(status) else "exited")
        """,
    )
    r = cli("run", "prog.py", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"child {int(signal.SIGTERM)}\n"
    assert r.stderr.count("orvel run:") == 1, r.stderr


# --- convert: never over its own input ---------------------------------------


@pytest.mark.parametrize("how", ["same", "dot-slash", "symlink", "hardlink"])
def test_convert_refuses_to_overwrite_its_input(tmp_path, how):
    src = tmp_path / "rec.orvel"
    orvel.save(request_tree(), src)
    before = src.read_bytes()
    out = {"same": "rec.orvel", "dot-slash": "./rec.orvel"}.get(how, "other.json")
    if how == "symlink":
        (tmp_path / out).symlink_to("rec.orvel")
    elif how == "hardlink":
        os.link(src, tmp_path / out)
    r = cli("convert", "rec.orvel", "-o", out, "--format", "chrome", cwd=tmp_path)
    assert "is the input" in one_line_error(r, "convert")
    assert src.read_bytes() == before


@pytest.mark.parametrize("fmt", ["chrome", "collapsed", "otlp"])
def test_convert_tree_the_format_cannot_hold(tmp_path, fmt):
    t = _orvel.Tree("n")
    t.root.append(_orvel.Node("a", 0.0, float("nan")))
    orvel.save(t, tmp_path / "nan.orvel")
    r = cli("convert", tmp_path / "nan.orvel", "-o", tmp_path / "out", "--format", fmt)
    assert "its end time is nan" in one_line_error(r, "convert")
    assert sorted(os.listdir(tmp_path)) == ["nan.orvel"]


# --- show and stats: names are escaped -----------------------------------------

HOSTILE = "a\x1bc\x07b\rforged\nline\x9b31m\u2028x"
ESCAPED = "a\\x1bc\\x07b\\rforged\\nline\\x9b31m\\u2028x"


@pytest.fixture
def hostile(tmp_path):
    t = _orvel.Tree("t\x1b[2J", {"thread_name": "w\x1b(0", "pid": 1, "thread_id": 1})
    t.discover(HOSTILE, 0.0, {})
    t.discover("plain", 1.0, {})
    t.finish("plain", 2.0, {})
    t.finish(HOSTILE, 10.0, {})
    path = tmp_path / "hostile.orvel"
    orvel.save(t, path)
    return path


@pytest.mark.parametrize("command", ["show", "stats"])
def test_names_reach_the_terminal_escaped(hostile, command):
    r = cli(command, hostile)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.split("\n")
    assert lines[-1] == ""
    assert all(c.isprintable() for line in lines for c in line), r.stdout
    assert len(lines) - 1 == {"show": 3, "stats": 3}[command]
    assert any(line.endswith(f"  {ESCAPED}") for line in lines), r.stdout
    if command == "show":
        assert lines[0].startswith("thread w\\x1b(0 (tid 't\\x1b[2J'")


# --- deep trees: bounded memory and bounded indentation -------------------------


def peak_rss_kb(*args, cwd):
    """Peak RSS of `python -m orvel ARGS`, measured by a parent made for it."""
    probe = textwrap.dedent(f"""
        import resource, subprocess, sys
        r = subprocess.run([sys.executable, "-m", "orvel", *{list(map(str, args))!r}],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        assert r.returncode == 0, r.stderr
        print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
    """)
    r = subprocess.run(
        [sys.executable, "-c", probe], capture_output=True, text=True, cwd=cwd
    )
    assert r.returncode == 0, r.stderr
    return int(r.stdout)


def long_chain(levels, name):
    t = _orvel.Tree("deep")
    for i in range(levels):
        t.discover(name, float(i), {})
    for i in range(levels):
        t.finish(name, float(2 * levels - i), {})
    return t


def test_convert_collapsed_of_a_deep_tree_streams(tmp_path):
    # 3000 levels: 50 MB of folded lines, which the output used to be built
    # as in memory several times over (225 MB at the peak).
    orvel.save(long_chain(3000, "function_x"), tmp_path / "deep.orvel")
    rss = peak_rss_kb("convert", "deep.orvel", "-o", "deep.folded", "-q", cwd=tmp_path)
    # A sanitizer's allocator keeps what is freed: its RSS says nothing here.
    assert rss < 100_000 or os.environ.get("ORVEL_UNDER_SANITIZER"), rss
    lines = (tmp_path / "deep.folded").read_bytes().splitlines()
    assert len(lines) == 3000
    assert {line.count(b";") for line in lines} == set(range(3000))


def test_convert_collapsed_writes_what_the_export_writes(tmp_path):
    path = tmp_path / "in.orvel"
    trees = [request_tree("a"), chain(3), request_tree("b", offset=5.0)]
    orvel.save(trees, path)
    r = cli("convert", path, "-o", tmp_path / "out.folded")
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "out.folded").read_bytes() == export.collapsed(orvel.load(path))


def test_show_caps_the_indentation(tmp_path):
    path = tmp_path / "deep.orvel"
    orvel.save(chain(20_000), path)
    r = cli("show", path)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()[1:]
    assert len(lines) == 20_000
    indent = " " * 2 * (show.MAX_INDENT - 1)
    assert lines[0][20:] == "f"
    assert lines[show.MAX_INDENT - 1][20:] == indent + "f"
    assert lines[show.MAX_INDENT][20:] == indent + f"[{show.MAX_INDENT + 1}] f"
    assert lines[-1][20:] == indent + "[20000] f"
    assert max(len(line) for line in lines) == len(lines[-1])


def view(tops, whole, min_us, depth, fn):
    pieces = []
    fn(tops, whole, min_us, depth, pieces.append)
    return b"".join(pieces).decode()


def odd_tree():
    """Ties, a zero-length parent, a child longer than its parent, a duration
    wider than its column, and levels past the indentation cap."""
    node = None
    for i in reversed(range(show.MAX_INDENT + 3)):
        child = _orvel.Node(f"d{i}", 0.0, 50.0 - i / 2)
        if node is not None:
            child.append(node)
        node = child
    wider = _orvel.Node("wider", 0.0, 100.0)
    wider.append(node)
    tie1 = _orvel.Node("tie1", 1.0, 3.0)
    tie1.append(wider)
    zero = _orvel.Node("zero", 5.0, 5.0)
    zero.append(_orvel.Node("inside-zero", 5.0, 5.0))
    top = _orvel.Node("top", 0.0, 9e12)
    for child in (tie1, _orvel.Node("tie2", 3.0, 5.0), zero):
        top.append(child)
    top.append(_orvel.Node("long", 6.0, 9e12))
    return [top]


@pytest.mark.parametrize("min_us", [0.0, 2.0, 1e9])
@pytest.mark.parametrize("depth", [-1, 0, 1, 3, show.MAX_INDENT, show.MAX_INDENT + 2])
def test_python_view_matches_the_native_view(min_us, depth):
    """Line for line the native view, but for the level number in place of
    the indentation past the cap."""
    tops = odd_tree()
    ours = view(tops, 9e12, min_us, depth, show.python_view).splitlines()
    native = view(tops, 9e12, min_us, depth, _native.tree_view).splitlines()
    assert len(ours) == len(native)
    capped = 0
    for a, b in zip(ours, native, strict=True):
        head, indent, name = NATIVE_LINE.fullmatch(b).groups()
        level = len(indent) // 2 + 1
        if level <= show.MAX_INDENT:
            assert a == b
        else:
            capped += 1
            assert a == f"{head}{' ' * 2 * (show.MAX_INDENT - 1)}[{level}] {name}"
    deep = depth in (-1, show.MAX_INDENT + 2) and min_us < 1e9
    assert (capped > 0) == deep


NATIVE_LINE = re.compile(r"(.*?[%-]  )( *)(.*)")


# --- unreadable, endless and damaged inputs -----------------------------------


@pytest.mark.parametrize("command", ["show", "stats", "convert"])
def test_endless_device_input(tmp_path, command):
    (tmp_path / "zero").symlink_to(os.devnull.replace("null", "zero"))
    extra = ["-o", tmp_path / "out.orvel"] if command == "convert" else []
    r = cli(command, tmp_path / "zero", *extra, timeout=60)
    assert "not an orvel recording" in one_line_error(r, command)


def test_endless_fifo_behind_a_valid_header(tmp_path):
    fifo = tmp_path / "in.fifo"
    os.mkfifo(fifo)
    header = MAGIC + struct.pack("<HHIQ", 1, 0, 1, 100)
    feeder = subprocess.Popen(
        [
            sys.executable,
            "-c",
            "import sys\n"
            "out = open(sys.argv[1], 'wb')\n"
            f"out.write({header!r})\n"
            "try:\n"
            "    while True: out.write(bytes(1 << 16))\n"
            "except (BrokenPipeError, OSError):\n"
            "    pass\n",
            str(fifo),
        ],
        stderr=subprocess.DEVNULL,
    )
    try:
        r = cli("show", fifo, timeout=60)
    finally:
        feeder.kill()
        feeder.wait()
    assert "corrupted recording" in one_line_error(r, "show")


@pytest.fixture
def damaged_extra(tmp_path):
    t = _orvel.Tree("w")
    t.discover("a", 0.0, {})
    t.finish("a", 5.0, {"x": float("inf")})  # str() of it is no literal
    # Saved recordings carry such values typed; a bare tree record (which
    # load reads too) still holds the dict's text for the native reader.
    path = tmp_path / "warn.orvel"
    path.write_text(_orvel.serialize_tree_(t), encoding="utf-8")
    return path


@pytest.mark.parametrize("command", ["show", "stats"])
def test_damaged_extra_warning_stays_off_stdout(damaged_extra, command):
    r = cli(command, damaged_extra)
    assert r.returncode == 0, r.stderr
    assert "warning:" not in r.stdout and "  a\n" in r.stdout
    assert r.stderr.startswith("warning: {'x': inf}")


def test_damaged_extra_warning_without_stderr(damaged_extra):
    r = subprocess.run(
        ["sh", "-c", 'exec 2>&-; exec "$0" -m orvel show "$1"', sys.executable]
        + [str(damaged_extra)],
        capture_output=True,
        text=True,
    )
    assert r.returncode == 0
    assert r.stdout.endswith("100.0%  a\n") and "warning:" not in r.stdout


@pytest.mark.parametrize(
    "command, option, word",
    [("show", "--depth", "depth"), ("stats", "--limit", "limit")],
)
def test_negative_counts_are_named(recording_path, command, option, word):
    r = cli(command, recording_path, option, "-1")
    assert r.returncode == 2 and "Traceback" not in r.stderr
    assert f"argument {option}: the {word} is 0 or more" in r.stderr


@pytest.fixture
def recording_path(tmp_path):
    path = tmp_path / "in.orvel"
    orvel.save([request_tree("a"), request_tree("b")], path)
    return path


def test_otlp_hint_sends_each_line(tmp_path, recording_path):
    out = tmp_path / "out.otlp.json"
    r = cli("convert", recording_path, "-o", out, "--format", "otlp")
    assert r.returncode == 0, r.stderr
    lines = out.read_bytes().splitlines()
    assert len(lines) == 2 and all("resourceSpans" in json.loads(x) for x in lines)
    hint = r.stderr
    assert "each line" in hint and str(out) in hint and "/v1/traces" in hint
