"""nemo_recover and nemo_transform against Python's zlib + base64 floor.

    python bench/bench_nemo.py [--rounds N] [--batch-ms MS] [--transform]

For each size (100 B to 1 MB) and kind of text (ASCII JSON lines, repetitive
non-ASCII, random-ish mixed characters) the text is scrambled once; then
`nemo_recover(scrambled)` is timed against
`zlib.decompress(base64.b64decode(b64)).decode()`, where `b64` is the plain
Base64 text of the same level-9 stream. The floor skips the rotation, case
flip and emoji substitution that `nemo_recover` undoes on top of it.
`--transform` adds `nemo_transform(text)` against
`base64.b64encode(zlib.compress(text.encode(), 9)).decode()`.

Contenders alternate batch by batch (about --batch-ms of CPU time each, the
order reversed every other round), with an empty call loop of the same
rounds subtracted; the table gives the median per-call CPU time over the
rounds and the median of the ratios taken round by round.
"""

import argparse
import base64
import json
import os
import random
import sys
import zlib

import _orvel

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import (  # noqa: E402
    Report,
    batch,
    calls_for,
    command_line,
    per_call,
    rounds,
)

SIZES = [("100 B", 100), ("10 KB", 10_000), ("100 KB", 100_000), ("1 MB", 1_000_000)]


def ascii_text(size, seed=7):
    """JSON lines of nested calls with timestamps."""
    rng = random.Random(seed)
    names = ["load", "parse", "query", "render", "fetch", "encode", "commit", "auth"]
    out, total, t = [], 0, 1_623_000_000.0
    while total < size:
        t += rng.expovariate(50)
        rec = {
            "ts": round(t, 6),
            "name": rng.choice(names),
            "depth": rng.randint(0, 6),
            "span_ms": round(rng.lognormvariate(0, 1.2), 3),
            "rows": rng.randint(0, 5000),
            "tag": "".join(rng.choice("abcdef0123456789") for _ in range(8)),
        }
        line = json.dumps(rec) + "\n"
        out.append(line)
        total += len(line)
    return "".join(out)[:size]


def repetitive_text(size, seed=3):
    """Words in Cyrillic, Greek, CJK and emoji, drawn from a small vocabulary."""
    rng = random.Random(seed)
    words = ["привет", "мир", "данные", "αβγ", "λόγος", "世界", "数据", "🐍", "ok", "→"]
    out, total = [], 0
    while total < size:
        w = rng.choice(words) + rng.choice(" ,\n")
        out.append(w)
        total += len(w.encode())
    return _cut_utf8("".join(out), size)


def random_text(size, seed=5):
    """Independent characters: mostly ASCII, one in ten from Latin Extended."""
    rng = random.Random(seed)
    pool = [chr(c) for c in range(32, 127)] + [chr(c) for c in range(0xC0, 0x250)]
    weights = [9 / 95] * 95 + [1 / (0x250 - 0xC0)] * (0x250 - 0xC0)
    text = "".join(rng.choices(pool, weights, k=size))
    return _cut_utf8(text, size)


def _cut_utf8(text, size):
    """The longest prefix of `text` of at most `size` UTF-8 bytes."""
    data = text.encode()[:size]
    return data.decode(errors="ignore")


KINDS = [
    ("ASCII", ascii_text),
    ("non-ASCII repetitive", repetitive_text),
    ("random-ish", random_text),
]


def duel(ours, our_arg, floor, floor_arg, n_rounds, batch_ns):
    """Per-call CPU seconds of each (Figures), batches interleaved round by
    round, the empty call loop subtracted."""
    work = {"ours": (ours, our_arg), "floor": (floor, floor_arg), "loop": (id, None)}
    calls = {k: calls_for(fn, arg, batch_ns) for k, (fn, arg) in work.items()}
    samples = rounds(
        {k: batch(fn, arg, calls[k]) for k, (fn, arg) in work.items()}, n_rounds
    )
    return per_call(samples, calls, "ours") / 1e9, per_call(
        samples, calls, "floor"
    ) / 1e9


def fmt(seconds):
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds * 1e6:.2f} µs"


def recover_floor(b64):
    return zlib.decompress(base64.b64decode(b64)).decode()


def transform_floor(text):
    return base64.b64encode(zlib.compress(text.encode(), 9)).decode()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--batch-ms", type=float, default=20.0)
    parser.add_argument("--transform", action="store_true")
    args = parser.parse_args()
    batch_ns = int(args.batch_ms * 1e6)
    report = Report(command_line())
    rows = []
    for size_label, size in SIZES:
        for kind_label, make in KINDS:
            text = make(size)
            scrambled = _orvel.nemo_transform(text)
            b64 = base64.b64encode(zlib.compress(text.encode(), 9))
            assert _orvel.nemo_recover(scrambled) == text == recover_floor(b64)
            ours, floor = duel(
                _orvel.nemo_recover,
                scrambled,
                recover_floor,
                b64,
                args.rounds,
                batch_ns,
            )
            rows.append(row(size_label, kind_label, "recover", ours, floor))
            if args.transform:
                ours, floor = duel(
                    _orvel.nemo_transform,
                    text,
                    transform_floor,
                    text,
                    max(3, args.rounds // 3),
                    batch_ns,
                )
                rows.append(row(size_label, kind_label, "transform", ours, floor))
    report.table(
        f"Python {sys.version.split()[0]}, zlib {zlib.ZLIB_RUNTIME_VERSION}; per call, "
        f"median of {args.rounds} interleaved rounds of ~{args.batch_ms:g} ms CPU each",
        ["size", "text", "direction", "ours", "floor", "ratio (min–max)"],
        rows,
        "lllrrr",
    )
    report.finish()


def row(size_label, kind_label, direction, ours, floor):
    r = ours / floor
    return [
        size_label,
        kind_label,
        direction,
        fmt(ours.median),
        fmt(floor.median),
        f"{r.fmt(2)} × ({r.spread(2)})",
    ]


if __name__ == "__main__":
    main()
