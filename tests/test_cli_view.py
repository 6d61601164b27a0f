"""`orvel view` and `orvel run --open`, in subprocesses, with urllib (or a
stand-in browser) as the UI fetching the trace; the real UI loads it in
test_perfetto_ui.py."""

import os
import signal
import subprocess
import sys
import textwrap
import urllib.error
import urllib.request

import pytest
from test_cli import cli, one_line_error, request_tree

import orvel
from orvel import export

UI = "http://127.0.0.1:1"  # never contacted: --no-browser, or the stand-in


@pytest.fixture
def saved(tmp_path):
    path = tmp_path / "run.orvel"
    orvel.save([request_tree()], str(path))
    return path


def start(*args):
    return subprocess.Popen(
        [sys.executable, "-m", "orvel", *map(str, args)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def get(url, origin=UI):
    req = urllib.request.Request(url, headers={"Origin": origin})
    with urllib.request.urlopen(req, timeout=30) as r:
        return r.status, dict(r.headers), r.read()


def test_serves_the_one_trace_to_the_ui_then_exits(saved):
    with start("view", "--no-browser", "--ui", UI + "/ui/", saved) as proc:
        try:
            url = proc.stdout.readline().strip()
            prefix = f"{UI}/ui/#!/?url=http://127.0.0.1:"
            assert url.startswith(prefix) and url.endswith("/run.perfetto-trace"), url
            served = url.split("?url=", 1)[1]
            base = served.rsplit("/", 1)[0]
            # Nothing else is served: not the directory, not the input.
            for other in ("/", "/run.orvel", "/../run.orvel", "/x.perfetto-trace"):
                with pytest.raises(urllib.error.HTTPError) as e:
                    get(base + other)
                e.value.close()
                assert e.value.code == 404
            status, headers, data = get(served)
            assert proc.wait(timeout=30) == 0
        finally:
            proc.kill()
        said = proc.stderr.read()
    assert status == 200
    assert headers["Access-Control-Allow-Origin"] == UI
    assert data == export.perfetto(orvel.load(str(saved)))
    assert said.splitlines()[-1] == "orvel view: the UI has the trace"


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["--ui", "file:///tmp/ui", "{saved}"], "--ui must be an http or https URL"),
        (["{missing}"], "cannot read"),
        (["--timeout", "0.3", "{saved}"], "did not fetch the trace within 0.3 s"),
    ],
    ids=["bad-ui", "missing-input", "timeout"],
)
def test_errors(saved, tmp_path, args, message):
    args = [a.format(saved=saved, missing=tmp_path / "nope.orvel") for a in args]
    r = cli("view", "--no-browser", *args)
    # Only the error, or (at the timeout) after the line saying what it serves.
    assert r.returncode == 1, r
    *before, last = r.stderr.splitlines()
    assert last.startswith("orvel view: error: ") and message in last, r.stderr
    assert len(before) == (1 if "timeout" in args[0] else 0), r.stderr


@pytest.mark.parametrize(
    ("flag", "message"),
    [("--port=70000", "the port is from 0 to 65535"), ("--timeout=-1", "more than 0")],
)
def test_bad_options(saved, flag, message):
    r = cli("view", flag, saved)
    assert r.returncode == 2 and message in r.stderr, r.stderr


def test_run_open_serves_what_the_program_recorded(tmp_path):
    """`run --open` opens the UI through webbrowser when the program ends; the
    stand-in browser (BROWSER) fetches the trace as the UI would."""
    browser = tmp_path / "browser.py"
    browser.write_text(
        textwrap.dedent(f"""\
        #!{sys.executable}
        import sys, urllib.request
        url = sys.argv[1].split("?url=", 1)[1]
        with urllib.request.urlopen(url, timeout=30) as r:
            open(sys.argv[0] + ".got", "wb").write(r.read())
        """)
    )
    browser.chmod(0o755)
    script = tmp_path / "app.py"
    script.write_text("def work():\n    return 1\n\nwork()\n")
    out = tmp_path / "app.orvel"
    r = subprocess.run(
        [sys.executable, "-m", "orvel", "run", "--open", "--ui", UI]
        + ["-o", str(out), str(script)],
        capture_output=True,
        text=True,
        timeout=120,
        env={**os.environ, "BROWSER": str(browser)},
        cwd=tmp_path,
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(f"{UI}/#!/?url=http://127.0.0.1:"), r.stdout
    assert r.stdout.strip().endswith("/app.perfetto-trace")
    got = (tmp_path / "browser.py.got").read_bytes()
    assert got == export.perfetto(orvel.load(str(out)))
    assert "orvel run: the UI has the trace" in r.stderr


def test_run_open_refuses_a_bad_ui_before_running(tmp_path):
    script = tmp_path / "app.py"
    script.write_text("open('ran', 'w').close()\n")
    r = cli("run", "--open", "--ui", "ftp://x", script, cwd=tmp_path)
    assert "--ui must be an http or https URL" in one_line_error(r, "run")
    assert not (tmp_path / "ran").exists()


def test_ctrl_c_while_waiting_stops_cleanly(saved):
    with start("view", "--no-browser", saved) as proc:
        try:
            proc.stdout.readline()
            assert "serving run.perfetto-trace" in proc.stderr.readline()
            proc.send_signal(signal.SIGINT)
            assert proc.wait(timeout=30) == 130
        finally:
            proc.kill()
        said = proc.stderr.read()
    assert said == "orvel view: interrupted\n"
