"""Exports opened in a real headless Chromium: the flame chart SVG as it is, and
the Chrome trace through a minimal page that draws its slices (tests/trace_view.html)."""

from __future__ import annotations

import json
import os
import re
import shutil
import struct
import subprocess
import zlib
from pathlib import Path

import _orvel
import pytest
from _export_trees import NESTED, build, expected
from _invariants import check_nodes

import orvel
from orvel import export

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
pytestmark = pytest.mark.skipif(
    CHROMIUM is None, reason="chromium is not installed (CI installs it)"
)
VIEWER = Path(__file__).resolve().parent / "trace_view.html"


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


# -- zoom and search, driven by playwright ------------------------------------


def _tree(shape):
    """shape: [(name, start, end, [children...]), ...] at the top level, in µs."""
    t = _orvel.Tree("t", {"thread_name": "main"})
    todo = [(t.root, shape)]
    while todo:
        parent, items = todo.pop()
        for name, a, b, kids in items:
            n = _orvel.Node(name, a, b)
            parent.append(n)
            todo.append((n, kids))
    check_nodes(t.root)
    return t


_BASE = _tree([("req", 0, 100, [("db", 0, 60, []), ("render", 60, 80, [])])])
_HEAD = _tree(
    [
        ("req", 0, 100, [("db", 0, 20, []), ("render", 20, 90, [])]),
        ("req", 100, 130, [("db", 100, 110, [("render", 102, 104, [])])]),
    ]
)
_PICTURES = {
    "time-ordered": lambda: export.flame_svg(_HEAD, width=900),
    "merged": lambda: export.flame_svg(_HEAD, width=900, merged=True),
    "diff": lambda: export.flame_svg(orvel.diff(_BASE, _HEAD), width=900),
}

# Each box's name, drawn x and width, whether shown, and its fill, in order.
_BOXES = """() => Array.from(document.querySelectorAll('g.b')).map(g => {
  const r = g.querySelector('rect'), t = g.querySelector('text');
  const box = r.getBoundingClientRect();
  return {name: g.getAttribute('data-n') || (t ? t.textContent : ''),
          x: box.x, w: box.width, y: box.y, h: box.height,
          shown: g.style.display !== 'none', fill: r.getAttribute('fill'),
          match: g.getAttribute('data-match'), label: t ? t.textContent : null};
})"""


@pytest.fixture(scope="module")
def browser():
    if os.environ.get("ORVEL_UNDER_SANITIZER"):
        pytest.skip("the browser tests exercise no native code")
    pytest.importorskip("playwright")
    from _perfetto_ui import _browser_environ
    from playwright.sync_api import sync_playwright

    with _browser_environ():
        pw = sync_playwright().start()
    try:
        b = pw.chromium.launch(
            executable_path=CHROMIUM,
            headless=True,
            env=BROWSER_ENV,
            args=["--disable-gpu", "--disable-dev-shm-usage"],
        )
        yield b
        b.close()
    finally:
        pw.stop()


@pytest.fixture(params=list(_PICTURES))
def picture(request, browser, tmp_path):
    path = tmp_path / f"{request.param}.svg"
    path.write_bytes(_PICTURES[request.param]())
    page = browser.new_page(viewport={"width": 900, "height": 400})
    errors = []
    page.on("pageerror", lambda e: errors.append(str(e)))
    # Nothing but the file itself may load: the picture works offline.
    page.route(
        "**/*",
        lambda r: r.continue_() if r.request.url.startswith("file:") else r.abort(),
    )
    page.goto(path.as_uri())
    yield page
    page.close()
    assert errors == []


def test_click_zooms_and_reset_restores(picture):
    before = picture.evaluate(_BOXES)
    assert all(b["shown"] for b in before)
    # The narrower of the two top-level paths (the second `req` call, or
    # in the merged graphs `db`), so that zooming hides what is beside it.
    target = min((b for b in before if b["name"] == "db"), key=lambda b: b["w"])
    picture.mouse.click(target["x"] + target["w"] / 2, target["y"] + target["h"] / 2)
    after = picture.evaluate(_BOXES)
    i = before.index(target)
    assert after[i]["w"] == pytest.approx(900 - 20, abs=0.5)  # the chart's width
    assert after[i]["x"] == pytest.approx(10, abs=0.5)
    assert after[i]["label"] == "db"
    lo, hi = target["x"], target["x"] + target["w"]
    for b, a in zip(before, after, strict=True):
        outside = b["x"] + b["w"] <= lo + 1e-3 or b["x"] >= hi - 1e-3
        assert a["shown"] == (not outside), (b, a)
        if not outside and b["x"] >= lo and b["x"] + b["w"] <= hi:
            # Inside the zoomed range: stretched by the same factor.
            assert a["w"] == pytest.approx(b["w"] * 880 / target["w"], rel=1e-3)
    picture.click("#orvel-reset")
    restored = picture.evaluate(_BOXES)
    assert all(b["shown"] for b in restored)
    assert [v for b in restored for v in (b["x"], b["w"])] == pytest.approx(
        [v for b in before for v in (b["x"], b["w"])], abs=0.01
    )


def test_search_highlights_matches(picture):
    before = picture.evaluate(_BOXES)
    picture.once("dialog", lambda d: d.accept("^rend"))
    picture.click("#orvel-search")
    after = picture.evaluate(_BOXES)
    hits = [a for a in after if a["match"] == "1"]
    assert hits and all(a["name"] == "render" for a in hits)
    assert len(hits) == sum(1 for b in before if b["name"] == "render")
    assert {a["fill"] for a in hits} == {"rgb(230,0,230)"}
    others = [
        (a["fill"], b["fill"])
        for a, b in zip(after, before, strict=True)
        if a["match"] != "1"
    ]
    assert all(x == y for x, y in others)
    assert (
        picture.text_content("#orvel-matched")
        == f"{len(hits)} of {len(after)} boxes match"
    )
    picture.keyboard.press("Escape")
    assert [b["fill"] for b in picture.evaluate(_BOXES)] == [b["fill"] for b in before]
