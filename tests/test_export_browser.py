"""Exports opened in a real headless Chromium: the flame chart SVG as it is, and
the Chrome trace through the project's minimal viewer page (tools/trace_view.html)."""

from __future__ import annotations

import json
import os
import re
import shutil
import struct
import subprocess
import zlib
from pathlib import Path

import pytest
from _export_trees import NESTED, build, expected

from orvel import export

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
pytestmark = pytest.mark.skipif(
    CHROMIUM is None, reason="chromium is not installed (CI installs it)"
)
VIEWER = Path(__file__).resolve().parent.parent / "tools" / "trace_view.html"


# The browser is a program of its own: it gets none of a sanitizer run's
# preloads and allocator settings, which would make it crawl or abort.
BROWSER_ENV = {
    k: v
    for k, v in os.environ.items()
    if k not in ("LD_PRELOAD", "PYTHONMALLOC") and not k.endswith("SAN_OPTIONS")
}


def chromium(*args: str, timeout: float = 120) -> str:
    done = subprocess.run(
        [
            CHROMIUM,
            "--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--no-first-run",
            "--disable-dev-shm-usage",
            "--hide-scrollbars",
            *args,
        ],
        capture_output=True,
        timeout=timeout,
        check=False,
        env=BROWSER_ENV,
    )
    assert done.returncode == 0, done.stderr.decode(errors="replace")[-2000:]
    return done.stdout.decode("utf-8", "replace")


def png_pixels(path: Path) -> tuple[int, int, list[bytes]]:
    """(width, height, rows of RGB(A) bytes) of an 8-bit truecolour PNG."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, header = 8, b"", None
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos : pos + 4])
        kind = data[pos + 4 : pos + 8]
        body = data[pos + 8 : pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, bit_depth, colour, _, _, interlace = header
    assert bit_depth == 8 and colour in (2, 6) and interlace == 0
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1 : (y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (
                    line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)
                ) & 255
        rows.append(bytes(line))
        prev = line
    return (
        width,
        height,
        [bytes(r[i : i + 3]) for r in rows for i in range(0, stride, bpp)],
    )


def coloured(pixels: list[bytes]) -> int:
    """Pixels that are clearly coloured (not white, grey or black)."""
    return sum(1 for p in pixels if max(p) - min(p) > 60)


def test_flame_svg_renders_every_box(tmp_path):
    tree = build(NESTED)
    svg = tmp_path / "flame.svg"
    export.flame_svg(tree, svg, width=800)
    dom = chromium("--dump-dom", svg.as_uri())
    boxes = len(re.findall(r"<rect [^>]*fill=\"rgb", dom))
    assert boxes == len(expected(NESTED)) - 2  # zero-length boxes are left out
    shot = tmp_path / "flame.png"
    chromium(f"--screenshot={shot}", "--window-size=800,300", svg.as_uri())
    _, _, pixels = png_pixels(shot)
    assert coloured(pixels) > 2000  # the boxes were painted, not a blank page


def test_chrome_trace_opens_and_draws_every_slice(tmp_path):
    trees = [build(NESTED, thread_id=1, tid="a"), build(NESTED, thread_id=2, tid="b")]
    data = export.chrome_trace(trees).decode("utf-8").replace("</", "<\\/")
    page = tmp_path / "view.html"
    page.write_text(VIEWER.read_text().replace("TRACE_JSON", data), encoding="utf-8")
    dom = chromium("--dump-dom", page.as_uri())
    result = json.loads(re.search(r'<pre id="result">(.*?)</pre>', dom, re.S).group(1))
    n = 2 * len(expected(NESTED))
    assert result == {"slices": n, "drawn": n, "tracks": 2, "errors": []}
    shot = tmp_path / "view.png"
    chromium(f"--screenshot={shot}", "--window-size=1000,600", page.as_uri())
    _, _, pixels = png_pixels(shot)
    assert coloured(pixels) > 2000
