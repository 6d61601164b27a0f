"""Outputs that are not regular files: every writer of a path (save, the
exporters, the sinks, the command line) writes into a device, a FIFO or a
symlink's target instead of renaming a temporary file over it."""

from __future__ import annotations

import json
import os
import stat
import subprocess
import sys

import _orvel
import pytest

import orvel
from orvel import export
from orvel._files import AtomicFile


def small_tree():
    t = _orvel.Tree("t", {"thread_id": 1, "thread_name": "main", "pid": 1})
    t.discover("request", 1.7e15, {"user": "ada"})
    t.finish("request", 1.7e15 + 10, {})
    return t


def via_sink(tree, path):
    sink = export.ChromeTraceSink(path)
    sink(tree.get_root().nodes[0], tree)
    sink.close()


def via_cli(tree, path):
    src = os.path.join(os.path.dirname(os.path.realpath(path)), "in.orvel")
    orvel.save(tree, src)
    r = subprocess.run(
        [sys.executable, "-m", "orvel", "convert", src, "-o", str(path), "-q"]
        + ["--format", "chrome"],
        capture_output=True,
        text=True,
        timeout=120,
    )
    os.unlink(src)
    assert r.returncode == 0, r.stderr


WRITERS = {
    "save": lambda tree, path: orvel.save(tree, path),
    "chrome_trace": lambda tree, path: export.chrome_trace(tree, path),
    "sink": via_sink,
    "cli convert": via_cli,
}


def expected_bytes(writer, tmp_path):
    """What `writer` puts in a regular file, for comparing with a stream."""
    plain = tmp_path / "plain"
    WRITERS[writer](small_tree(), plain)
    data = plain.read_bytes()
    plain.unlink()
    return data


def comparable(writer, data):
    # A saved recording holds the save time; Chrome JSON holds the pid.
    if writer == "save":
        return orvel.recording.loads(data)[0].root.nodes[0].name
    return [e["name"] for e in json.loads(data)["traceEvents"] if e["ph"] != "E"]


@pytest.mark.parametrize("writer", sorted(WRITERS))
@pytest.mark.parametrize("through_link", [False, True], ids=["fifo", "link-to-fifo"])
def test_a_fifo_is_written_into_not_replaced(writer, through_link, tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    path = fifo
    if through_link:
        path = tmp_path / "link"
        path.symlink_to(fifo)
    want = expected_bytes(writer, tmp_path)
    assert len(want) < 16384  # fits the pipe: the writer never waits for us
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # a reader waiting
    try:
        WRITERS[writer](small_tree(), path)
        got = b""
        while chunk := os.read(reader, 65536):
            got += chunk
    finally:
        os.close(reader)
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert os.path.islink(path) == through_link
    assert comparable(writer, got) == comparable(writer, want)
    assert sorted(os.listdir(tmp_path)) == sorted({"fifo", path.name})


def char_device(tmp_path, name, minor):
    """A character device made here (1, minor): 3 is null, 7 is full."""
    path = tmp_path / name
    try:
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, minor))
        with open(path, "wb"):
            pass
    except (PermissionError, OSError) as e:
        pytest.skip(f"cannot make and open a character device here: {e}")
    return path


@pytest.mark.parametrize("writer", sorted(WRITERS))
def test_a_device_and_a_link_to_it_stay_what_they_are(writer, tmp_path):
    null = char_device(tmp_path, "null", 3)
    link = tmp_path / "stdout"
    link.symlink_to(null)
    for path in (null, link):
        WRITERS[writer](small_tree(), path)
    assert stat.S_ISCHR(os.lstat(null).st_mode) and os.path.islink(link)
    assert sorted(os.listdir(tmp_path)) == ["null", "stdout"]


def test_a_full_device_raises_and_stays(tmp_path):
    full = char_device(tmp_path, "full", 7)
    with pytest.raises(OSError, match="No space"):
        export.chrome_trace(small_tree(), full)
    sink = export.ChromeTraceSink(full)  # the header waits in the buffer
    with pytest.raises(export.SinkError, match="No space"):
        sink.close()
    assert stat.S_ISCHR(os.lstat(full).st_mode)
    assert os.listdir(tmp_path) == ["full"]


@pytest.mark.parametrize("writer", sorted(WRITERS))
def test_a_link_to_a_regular_file_keeps_the_link(writer, tmp_path):
    (tmp_path / "real").mkdir()
    target = tmp_path / "real" / "out"
    target.write_bytes(b"old")
    link = tmp_path / "link"
    link.symlink_to(target)
    WRITERS[writer](small_tree(), link)
    assert os.path.islink(link) and os.readlink(link) == str(target)
    want = expected_bytes(writer, tmp_path)
    assert comparable(writer, target.read_bytes()) == comparable(writer, want)
    assert os.listdir(tmp_path / "real") == ["out"]  # no temporary file left


def test_a_failed_write_to_a_regular_file_is_taken_back(tmp_path, monkeypatch):
    """A write cut short leaves the file as it was before it, so the same
    bytes can go out again without a hole or a repeat."""
    f = AtomicFile(tmp_path / "out")
    f.write(b"head:")
    real = os.pwrite
    calls = []

    def short_then_fail(fd, data, offset):
        calls.append(len(data))
        if len(calls) == 2:
            return real(fd, bytes(data[:1000]), offset)  # the disk fills up
        if len(calls) == 3:
            raise OSError(28, "No space left on device")
        return real(fd, data, offset)

    monkeypatch.setattr(os, "pwrite", short_then_fail)
    block = bytes(range(256)) * 1024
    with pytest.raises(OSError, match="No space"):
        f.write(block)
    f.write(block)  # room again
    f.commit()
    assert (tmp_path / "out").read_bytes() == b"head:" + block
