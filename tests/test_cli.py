"""The `orvel` command line, run in a subprocess as users run it."""

import os
import pty
import subprocess
import sys
import textwrap

import _orvel
import pytest

import orvel
from orvel import _native


def cli(*args, cwd=None, timeout=300):
    return subprocess.run(
        [sys.executable, "-m", "orvel", *map(str, args)],
        capture_output=True,
        text=True,
        cwd=cwd,
        timeout=timeout,
    )


def one_line_error(r, command):
    """Exit status 1 and exactly one line on stderr, naming the command."""
    assert r.returncode == 1, r
    lines = r.stderr.splitlines()
    assert len(lines) == 1, r.stderr
    assert lines[0].startswith(f"orvel {command}: error: "), r.stderr
    return lines[0]


def request_tree(tid="MainThread", offset=0.0):
    """request 10 ms: parse 1 ms, query 8 ms (fetch 1 ms, fetch 5 ms)."""
    t = _orvel.Tree(tid, {"thread_name": tid, "pid": 42, "thread_id": 1})
    for name, at, opening in [
        ("request", 0, True),
        ("parse", 0, True),
        ("parse", 1000, False),
        ("query", 1000, True),
        ("fetch", 2000, True),
        ("fetch", 3000, False),
        ("fetch", 3000, True),
        ("fetch", 8000, False),
        ("query", 9000, False),
        ("request", 10000, False),
    ]:
        (t.discover if opening else t.finish)(name, offset + at, {})
    return t


def recursive_tree():
    """f 10 us > f 6 us > f 2 us, plus g 4 us beside the outer f."""
    t = _orvel.Tree("rec")
    for name, at, opening in [
        ("f", 0, True),
        ("f", 2, True),
        ("f", 3, True),
        ("f", 5, False),
        ("f", 8, False),
        ("f", 10, False),
        ("g", 10, True),
        ("g", 14, False),
    ]:
        (t.discover if opening else t.finish)(name, float(at), {})
    return t


def chain(levels):
    t = _orvel.Tree("deep")
    for i in range(levels):
        t.discover("f", float(i), {})
    for i in range(levels):
        t.finish("f", float(2 * levels - i), {})
    return t


@pytest.fixture
def recording(tmp_path):
    path = tmp_path / "in.orvel"
    orvel.save([request_tree()], path)
    return path


@pytest.fixture
def bad_inputs(tmp_path, recording):
    data = recording.read_bytes()
    made = {
        "not-a-recording": b"just some text\n",
        "empty": b"",
        "truncated": data[: len(data) // 2],
        "corrupted": data[:-6] + bytes(b ^ 0x55 for b in data[-6:]),
    }
    paths = {}
    for name, content in made.items():
        paths[name] = tmp_path / name
        paths[name].write_bytes(content)
    paths["missing"] = tmp_path / "missing.orvel"
    paths["directory"] = tmp_path
    return paths


BAD = {
    "not-a-recording": "not an orvel recording",
    "empty": "not an orvel recording",
    "truncated": "truncated recording",
    "corrupted": "corrupted recording",
    "missing": "no such file",
    "directory": "is a directory",
}


# --- show --------------------------------------------------------------------


SHOW_BODY = [
    "  10.000 ms       -  request",
    "   8.000 ms  80.0%    query",
    "   5.000 ms  62.5%      fetch",
    "   1.000 ms  12.5%      fetch",
    "   1.000 ms  10.0%    parse",
]


@pytest.mark.parametrize(
    "options, lines",
    [
        ([], SHOW_BODY),
        (["--depth", "2"], SHOW_BODY[:2] + SHOW_BODY[4:]),
        (["--depth", "1"], SHOW_BODY[:1]),
        (["--min-duration", "2ms"], SHOW_BODY[:3]),
        (["--min-duration", "1000"], SHOW_BODY),
        (["--min-duration", "1001us"], SHOW_BODY[:3]),
        (["--min-duration", "0.02s"], []),
    ],
    ids=["all", "depth-2", "depth-1", "min-2ms", "min-bare-us", "min-us", "min-s"],
)
def test_show(recording, options, lines):
    r = cli("show", recording, *options)
    assert r.returncode == 0, r.stderr
    out = r.stdout.splitlines()
    assert out[0] == (
        "thread MainThread (tid 'MainThread', pid 42): 5 nodes, "
        "10.000 ms in 1 top-level"
    )
    # The one top-level node is the whole; its share is its parent's.
    expected = [line.replace("       -", " 100.0%") for line in lines]
    assert out[1:] == expected
    assert r.stderr == ""


def test_show_every_tree_and_bare_record(tmp_path):
    path = tmp_path / "two.orvel"
    orvel.save([request_tree("a"), request_tree("b", offset=5.0)], path)
    out = cli("show", path).stdout
    assert out.count("  request\n") == 2 and "thread a " in out and "thread b " in out
    bare = tmp_path / "tree.txt"
    bare.write_text(_orvel.serialize_tree_(request_tree()))
    assert (
        cli("show", bare).stdout
        == cli("show", tmp_path / "two.orvel")
        .stdout.split("\n\n")[0]
        .replace("thread a (tid 'a'", "thread MainThread (tid 'MainThread'")
        + "\n"
    )


@pytest.mark.parametrize(
    "option, value",
    [("--depth", "-1"), ("--depth", "x"), ("--min-duration", "5 minutes")],
)
def test_show_bad_options(recording, option, value):
    r = cli("show", recording, option, value)
    assert r.returncode == 2 and "Traceback" not in r.stderr
    assert f"argument {option}" in r.stderr


def test_tree_view_orders_and_shares():
    """Ties keep recorded order; a zero-length parent gives no share."""
    top = _orvel.Node("top", 0.0, 0.0)
    for name in ("a", "b", "c"):
        top.append(_orvel.Node(name, 0.0, 0.0))
    pieces = []
    _native.tree_view([top], 0.0, 0.0, -1, pieces.append)
    text = b"".join(pieces).decode()
    assert [line.split()[-1] for line in text.splitlines()] == ["top", "a", "b", "c"]
    assert all(" - " in line for line in text.splitlines())
    pieces.clear()
    _native.tree_view([top], 0.0, 0.0, 0, pieces.append)
    assert pieces == []


def test_tree_view_streams_in_pieces():
    """A long view arrives in pieces of about 1 MiB, split at line ends."""
    top = _orvel.Node("top", 0.0, 1e6)
    for i in range(60_000):
        top.append(_orvel.Node(f"child-{i:06d}", i * 10.0, i * 10.0 + 5.0))
    pieces = []
    _native.tree_view([top], 1e6, 0.0, -1, pieces.append)
    assert len(pieces) > 1 and all(p.endswith(b"\n") for p in pieces)
    assert all(len(p) < (1 << 20) + 4096 for p in pieces)
    lines = b"".join(pieces).decode().splitlines()
    assert len(lines) == 60_001 and lines[1].endswith("child-000000")


# --- stats -------------------------------------------------------------------


def stats_rows(stdout):
    lines = stdout.splitlines()
    assert lines[0].split() == ["count", "total", "self", "min", "max", "name"]
    return [line.split("  ") for line in lines[1:]]


def test_stats(recording):
    r = cli("stats", recording)
    assert r.returncode == 0, r.stderr
    rows = [
        " ".join(c.strip() for c in line.split("  ") if c.strip())
        for line in r.stdout.splitlines()[1:]
    ]
    assert rows == [
        # count total self min max name, by self time
        "2 6.000 ms 6.000 ms 1.000 ms 5.000 ms fetch",
        "1 8.000 ms 2.000 ms 8.000 ms 8.000 ms query",
        # a tie keeps the order names first occur in
        "1 10.000 ms 1.000 ms 10.000 ms 10.000 ms request",
        "1 1.000 ms 1.000 ms 1.000 ms 1.000 ms parse",
    ]


def test_stats_merges_trees_and_limits(tmp_path):
    path = tmp_path / "two.orvel"
    orvel.save([request_tree("a"), request_tree("b")], path)
    r = cli("stats", path, "--limit", "1")
    rows = r.stdout.splitlines()[1:]
    assert len(rows) == 1
    assert rows[0].split() == [
        "4",
        "12.000",
        "ms",
        "12.000",
        "ms",
        "1.000",
        "ms",
        "5.000",
        "ms",
        "fetch",
    ]


def test_name_stats_counts_recursion_once():
    stats = {row[0]: row[1:] for row in _native.name_stats(recursive_tree().root.nodes)}
    # count, total (outermost f only), self (10-6 + 6-2 + 2), min, max
    assert stats["f"] == (3, 10.0, 10.0, 2.0, 10.0)
    assert stats["g"] == (1, 4.0, 4.0, 4.0, 4.0)


def lanes_node(children):
    parent = _orvel.Node("wait", 0.0, 200.0, {})
    for i, (a, b) in enumerate(children):
        parent.append(
            _orvel.Node(f"job {i}", float(a), float(b), {"orvel.lane": "task"})
        )
    return parent


@pytest.mark.parametrize(
    ("children", "self_time"),
    [
        ([(0, 50)] * 4, 150.0),  # four tasks that ran at once
        ([(0, 50), (25, 75), (150, 160), (155, 170)], 105.0),  # partly overlapping
        ([(30, 40), (0, 10)], 180.0),  # out of order, apart
        ([(-10, 20), (190, 250)], 170.0),  # reaching past the parent
        ([(0, 50), (50, 100), (100, 200)], 0.0),  # one after another, end to end
    ],
)
def test_self_time_is_the_time_no_child_covers(children, self_time):
    rows = {row[0]: row[1:] for row in _native.name_stats([lanes_node(children)])}
    assert rows["wait"][2] == pytest.approx(self_time)
    assert all(row[2] >= 0 for row in rows.values())


def test_deep_tree(tmp_path):
    path = tmp_path / "deep.orvel"
    orvel.save(chain(200_000), path)
    r = cli("stats", path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[1].split()[0] == "200000"
    r = cli("show", path, "--depth", "3")
    assert r.returncode == 0 and len(r.stdout.splitlines()) == 4


# --- convert -----------------------------------------------------------------


def test_convert_record_and_dot(tmp_path, recording):
    bare = tmp_path / "tree.txt"
    bare.write_text(_orvel.serialize_tree_(request_tree()))
    r = cli("convert", bare, "-o", tmp_path / "out.orvel")
    assert r.returncode == 0, r.stderr
    assert "wrote" in r.stderr and r.stdout == ""
    (back,) = orvel.load(tmp_path / "out.orvel")
    assert back == request_tree()
    r = cli("convert", recording, "-o", tmp_path / "graph", "--format", "dot")
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "graph").read_text() == request_tree().to_dot_string()


def test_convert_needs_a_format(tmp_path, recording):
    r = cli("convert", recording, "-o", tmp_path / "out.json")
    assert "give --format" in one_line_error(r, "convert")
    assert not (tmp_path / "out.json").exists()


def test_convert_unknown_format(tmp_path, recording):
    r = cli("convert", recording, "-o", tmp_path / "x", "--format", "pdf")
    assert r.returncode == 2 and "invalid choice: 'pdf'" in r.stderr
    assert not (tmp_path / "x").exists()


@pytest.mark.parametrize("command", ["show", "stats", "convert"])
@pytest.mark.parametrize("kind", list(BAD))
def test_bad_input(tmp_path, bad_inputs, command, kind):
    out = tmp_path / "out.orvel"
    extra = ["-o", out] if command == "convert" else []
    r = cli(command, bad_inputs[kind], *extra)
    line = one_line_error(r, command)
    assert BAD[kind] in line and str(bad_inputs[kind]) in line
    assert not out.exists()
    assert r.stdout == ""


def test_unreadable_input(tmp_path, recording):
    if os.geteuid() == 0:
        pytest.skip("root reads any file")
    recording.chmod(0)
    assert "permission denied" in one_line_error(cli("stats", recording), "stats")


def test_unwritable_output(tmp_path, recording):
    r = cli("convert", recording, "-o", tmp_path / "no" / "such" / "dir.orvel")
    assert "cannot write" in one_line_error(r, "convert")


@pytest.mark.parametrize("fmt", ["record", "dot", "chrome", "perfetto"])
def test_convert_failing_at_the_rename_leaves_no_file(tmp_path, recording, fmt):
    # A directory where the output should go: every writer gets as far as
    # renaming its finished temporary file, which then must not stay behind.
    (tmp_path / "out").mkdir()
    r = cli("convert", recording, "-o", tmp_path / "out", "--format", fmt)
    assert "cannot write" in one_line_error(r, "convert")
    assert sorted(os.listdir(tmp_path)) == sorted([recording.name, "out"])
    assert os.listdir(tmp_path / "out") == []


EXPORT_CHECKS = {
    "chrome": lambda b: b.lstrip()[:1] in (b"{", b"[") and b"request" in b,
    "perfetto": lambda b: len(b) > 0,
    "speedscope": lambda b: b"speedscope" in b and b"fetch" in b,
    "collapsed": lambda b: b"request;query;fetch" in b,
    "otlp": lambda b: b"resourceSpans" in b,
    "svg": lambda b: b"<svg" in b and b"query" in b,
}


@pytest.mark.parametrize("fmt", list(EXPORT_CHECKS))
def test_convert_to_exporter_formats(tmp_path, recording, fmt):
    out = tmp_path / f"out.{fmt}"
    r = cli("convert", recording, "-o", out, "--format", fmt)
    assert r.returncode == 0, r.stderr
    assert EXPORT_CHECKS[fmt](out.read_bytes())
    assert sorted(os.listdir(tmp_path)) == sorted([recording.name, out.name])


# --- progress ----------------------------------------------------------------


@pytest.fixture
def big_recording(tmp_path):
    """A recording over the progress threshold even when compressed."""
    t = _orvel.Tree("big")
    import random

    rnd = random.Random(5)
    for i in range(300_000):
        name = f"n{rnd.getrandbits(64):x}"
        t.discover(name, float(i), {})
        t.finish(name, i + rnd.random(), {})
    path = tmp_path / "big.orvel"
    orvel.save(t, path)
    assert path.stat().st_size > 4 << 20
    return path


def test_progress_on_terminal_only(tmp_path, big_recording):
    out = tmp_path / "out.dot"
    piped = cli("convert", big_recording, "-o", out)
    assert piped.returncode == 0
    assert piped.stderr.count("\n") == 1 and "%" not in piped.stderr
    leader, follower = pty.openpty()
    proc = subprocess.Popen(
        [sys.executable, "-m", "orvel", "convert", str(big_recording), "-o", str(out)],
        stdout=subprocess.DEVNULL,
        stderr=follower,
    )
    os.close(follower)
    seen = b""
    while True:
        try:
            chunk = os.read(leader, 4096)
        except OSError:  # the terminal closes when the process ends
            break
        if not chunk:
            break
        seen += chunk
    os.close(leader)
    assert proc.wait(timeout=120) == 0
    assert b"reading big.orvel [" in seen and b"100%" in seen, seen


# --- run ---------------------------------------------------------------------


SCRIPT = textwrap.dedent("""
    import sys

    def inner(n):
        return sum(range(n))

    def outer():
        return [inner(i) for i in range(3)]

    print("args", sys.argv[1:])
    outer()
    if len(sys.argv) > 1 and sys.argv[1] == "fail":
        raise ValueError("the program failed")
    if len(sys.argv) > 1:
        sys.exit(int(sys.argv[1]))
""")


@pytest.fixture
def script(tmp_path):
    path = tmp_path / "prog.py"
    path.write_text(SCRIPT)
    return path


def recorded_names_of(t):
    names = set()
    stack = list(t.root.nodes)
    while stack:
        n = stack.pop()
        names.add(n.name)
        stack.extend(n.nodes)
    return names


def recorded_names(path):
    return set().union(*map(recorded_names_of, orvel.load(path)))


@pytest.mark.parametrize(
    "args, status", [([], 0), (["0"], 0), (["3"], 3), (["fail"], 1)]
)
def test_run_script(tmp_path, script, args, status):
    out = tmp_path / "rec.orvel"
    r = cli("run", "-o", out, script, *args, cwd=tmp_path)
    assert r.returncode == status, r.stderr
    assert f"args {args}" in r.stdout
    assert any("outer" in n for n in recorded_names(out))
    assert any("inner" in n for n in recorded_names(out))
    assert f"wrote {out}" in r.stderr
    if args == ["fail"]:
        assert "ValueError: the program failed" in r.stderr
        assert "orvel/" not in r.stderr.split("Traceback")[1].split("ValueError")[0]


def test_run_default_output(tmp_path, script):
    r = cli("run", script, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert orvel.load(tmp_path / "orvel.orvel")


def test_run_perfetto_default_output_is_a_protobuf_trace(tmp_path, script):
    pb = pytest.importorskip("perfetto.protos.perfetto.trace.perfetto_trace_pb2")
    r = cli("run", "--format", "perfetto", script, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert sorted(os.listdir(tmp_path)) == ["orvel.perfetto-trace", "prog.py"]
    assert "wrote orvel.perfetto-trace (perfetto" in r.stderr
    trace = pb.Trace()
    trace.ParseFromString((tmp_path / "orvel.perfetto-trace").read_bytes())
    names = {p.track_event.name for p in trace.packet} | {
        e.name for p in trace.packet for e in p.interned_data.event_names
    }
    assert any("inner" in n for n in names), names


def test_run_module(tmp_path, script):
    (tmp_path / "progmod.py").write_text(SCRIPT)
    out = tmp_path / "m.orvel"
    r = cli("run", "-o", out, "-m", "progmod", "5", cwd=tmp_path)
    assert r.returncode == 5, r.stderr
    assert "args ['5']" in r.stdout
    assert any("inner" in n for n in recorded_names(out))


def test_run_to_exporter_format(tmp_path, script):
    out = tmp_path / "t.json"
    r = cli("run", "-o", out, "--format", "chrome", script, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert b"inner" in out.read_bytes()


def test_run_bad_invocations(tmp_path, script):
    r = cli("run", tmp_path / "nope.py", cwd=tmp_path)
    assert "no such file" in one_line_error(r, "run")
    assert "give a script" in one_line_error(cli("run", cwd=tmp_path), "run")
    assert os.listdir(tmp_path) == ["prog.py"]


# --- entry points ---------------------------------------------------------------


def test_console_script_and_help(recording):
    exe = os.path.join(os.path.dirname(sys.executable), "orvel")
    r = subprocess.run([exe, "stats", str(recording)], capture_output=True, text=True)
    assert r.returncode == 0 and "fetch" in r.stdout
    r = cli("--help")
    assert r.returncode == 0
    for command in ("run", "convert", "show", "stats"):
        assert command in r.stdout
    assert cli().returncode == 2


def test_show_into_closed_pipe(tmp_path):
    path = tmp_path / "wide.orvel"
    t = _orvel.Tree("wide")
    for i in range(100_000):
        t.discover("x", float(i), {})
        t.finish("x", i + 0.5, {})
    orvel.save(t, path)
    proc = subprocess.Popen(
        [sys.executable, "-m", "orvel", "show", str(path)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    proc.stdout.readline()
    proc.stdout.close()
    err = proc.stderr.read()
    proc.stderr.close()
    assert proc.wait(timeout=60) == 0 and err == b""
