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

Contenders alternate batch by batch (about --batch-ms of CPU time each); the
table gives the median per-call CPU time (`time.process_time`) over the
rounds and the ratio of the medians.
"""

import argparse
import base64
import json
import os
import random
import statistics
import sys
import time
import zlib

import _orvel

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import machine as _machine  # noqa: E402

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


def calls_for(fn, arg, batch):
    """How many calls of fn(arg) take about `batch` seconds of CPU time."""
    calls = 1
    while True:
        t0 = time.process_time()
        for _ in range(calls):
            fn(arg)
        took = time.process_time() - t0
        if took >= batch / 4 or calls >= 1 << 20:
            return max(1, int(calls * batch / max(took, 1e-9)))
        calls *= 4


def per_call(fn, arg, calls):
    t0 = time.process_time()
    for _ in range(calls):
        fn(arg)
    return (time.process_time() - t0) / calls


def duel(ours, our_arg, floor, floor_arg, rounds, batch):
    """Median per-call CPU time of each, batches alternated round by round."""
    n_ours = calls_for(ours, our_arg, batch)
    n_floor = calls_for(floor, floor_arg, batch)
    a, b = [], []
    for r in range(rounds):
        # Swap the order every round so that neither always runs first.
        if r % 2:
            b.append(per_call(floor, floor_arg, n_floor))
            a.append(per_call(ours, our_arg, n_ours))
        else:
            a.append(per_call(ours, our_arg, n_ours))
            b.append(per_call(floor, floor_arg, n_floor))
    return statistics.median(a), statistics.median(b)


def fmt(seconds):
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds * 1e6:.2f} µs"


def recover_floor(b64):
    return zlib.decompress(base64.b64decode(b64)).decode()


def transform_floor(text):
    return base64.b64encode(zlib.compress(text.encode(), 9)).decode()


def main():
    print(f"Machine: {_machine()}\n")
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--batch-ms", type=float, default=20.0)
    parser.add_argument("--transform", action="store_true")
    args = parser.parse_args()
    batch = args.batch_ms / 1e3
    print(
        f"Python {sys.version.split()[0]}, zlib {zlib.ZLIB_RUNTIME_VERSION}; "
        f"median of {args.rounds} alternated rounds of ~{args.batch_ms:g} ms CPU\n"
    )
    print("| size | text | direction | ours | floor | ratio |")
    print("|---|---|---|---:|---:|---:|")
    for size_label, size in SIZES:
        for kind_label, make in KINDS:
            text = make(size)
            scrambled = _orvel.nemo_transform(text)
            b64 = base64.b64encode(zlib.compress(text.encode(), 9))
            assert _orvel.nemo_recover(scrambled) == text == recover_floor(b64)
            ours, floor = duel(
                _orvel.nemo_recover, scrambled, recover_floor, b64, args.rounds, batch
            )
            print(
                f"| {size_label} | {kind_label} | recover | {fmt(ours)} | "
                f"{fmt(floor)} | {ours / floor:.2f} × |",
                flush=True,
            )
            if args.transform:
                ours, floor = duel(
                    _orvel.nemo_transform,
                    text,
                    transform_floor,
                    text,
                    max(3, args.rounds // 3),
                    batch,
                )
                print(
                    f"| {size_label} | {kind_label} | transform | {fmt(ours)} | "
                    f"{fmt(floor)} | {ours / floor:.2f} × |",
                    flush=True,
                )


if __name__ == "__main__":
    main()
