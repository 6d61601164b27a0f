import base64
import random
import re
import signal
import sys
import threading
import time
import zlib

import _orvel
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

# The module's substitution table, in its order.
TABLE = [
    ("0", "\U0001f41f"),
    ("5", "\U0001f420"),
    ("8", "\U0001f421"),
    ("==", "\U0001f988"),
]


def model_transform(data, level=9, trailer=b""):
    """The scrambling pipeline written out with Python's own zlib and base64."""
    text = base64.b64encode(zlib.compress(data, level) + trailer).decode("ascii")
    k = len(text) // 3
    text = (text[k:] + text[:k]).swapcase()
    for token, emoji in TABLE:
        text = text.replace(token, emoji)
    return text


MIXED = "Grüße, 世界! 🐟🌳 ok\t\n" + "".join(chr(c) for c in range(32, 127))


def test_table_constraints():
    tokens = [t for t, _ in TABLE]
    assert tokens == sorted(tokens, key=str.encode)
    assert sorted(map(len, tokens)) == [1, 1, 1, 2]
    assert all(t.isdigit() for t in tokens if len(t) == 1)
    emoji = [e for _, e in TABLE]
    assert len(set(emoji)) == 4
    assert all(len(e) == 1 and ord(e) > 0xFFFF and len(e.encode()) == 4 for e in emoji)


def test_empty_input():
    # Level-9 stream 78 DA 03 00 00 00 00 01 -> eNoDAAAAAAE= -> rotated and
    # flipped; it holds none of the tokens.
    assert _orvel.nemo_transform("") == "aaaaaae=EnOd"
    assert _orvel.nemo_recover("aaaaaae=EnOd") == ""


@pytest.mark.parametrize(
    "data",
    [
        b"",
        b"a",
        b"hello world",
        MIXED.encode(),
        b"\x00\xff" * 50,
        bytes(range(256)) * 40,
        # Incompressible: the compressed stream spans several 32 KiB windows.
        random.Random(1).randbytes(200_000),
    ],
    ids=["empty", "one", "ascii", "mixed", "binary", "all-bytes", "random-200k"],
)
def test_transform_matches_the_pipeline(data):
    assert _orvel.nemo_transform(data) == model_transform(data)


def test_transform_accepts_str_bytes_and_bytearray():
    expected = model_transform(MIXED.encode())
    assert _orvel.nemo_transform(MIXED) == expected
    assert _orvel.nemo_transform(MIXED.encode()) == expected
    assert _orvel.nemo_transform(bytearray(MIXED.encode())) == expected


def test_round_trip_every_length():
    text = (MIXED * 10)[:400]
    for n in range(len(text) + 1):
        scrambled = _orvel.nemo_transform(text[:n])
        assert scrambled  # never empty: even "" compresses to eight bytes
        assert _orvel.nemo_recover(scrambled) == text[:n]


@settings(max_examples=300, deadline=None)
@given(st.text())
def test_round_trip_any_text(text):
    assert _orvel.nemo_recover(_orvel.nemo_transform(text)) == text


@pytest.mark.parametrize(
    "text",
    ["a" * 5_000_000, "".join(random.Random(2).choice(MIXED) for _ in range(300_000))],
    ids=["compressible-5M", "mixed-300k"],
)
def test_round_trip_large(text):
    assert _orvel.nemo_recover(_orvel.nemo_transform(text)) == text


def test_output_alphabet():
    out = _orvel.nemo_transform(MIXED * 50)
    emoji = "".join(e for _, e in TABLE)
    assert re.fullmatch(f"[A-Za-z0-9+/={emoji}]+", out)
    assert not any(t in out for t, _ in TABLE)


@pytest.mark.parametrize(
    "level, trailer",
    [(1, b""), (0, b""), (9, b"trailing junk")],
    ids=["level1", "stored", "trailer"],
)
def test_recover_accepts_any_zlib_stream(level, trailer):
    data = (MIXED * 30).encode()
    assert _orvel.nemo_recover(model_transform(data, level, trailer)) == MIXED * 30


def scrambled_bytes(raw):
    """Scrambles `raw` as it is, without compressing it first."""
    text = base64.b64encode(raw).decode("ascii")
    k = len(text) // 3
    text = (text[k:] + text[:k]).swapcase()
    for token, emoji in TABLE:
        text = text.replace(token, emoji)
    return text


@pytest.mark.parametrize(
    "text, message",
    [
        pytest.param("", "Exception during zlib decompression: (-5) ", id="empty"),
        pytest.param(
            scrambled_bytes(zlib.compress(b"x" * 1000)[:-6]),
            "Exception during zlib decompression: (-5) ",
            id="truncated",
        ),
        pytest.param(
            scrambled_bytes(b"\x78\x00\x00\x00"),
            "Exception during zlib decompression: (-3) incorrect header check",
            id="bad-header",
        ),
        pytest.param(
            scrambled_bytes(b"\x00\x00\x00\x00"),
            "Exception during zlib decompression: (-3) unknown compression method",
            id="bad-method",
        ),
        pytest.param(
            scrambled_bytes(zlib.compress(b"hello")[:-1] + b"\x00"),
            "Exception during zlib decompression: (-3) incorrect data check",
            id="bad-checksum",
        ),
        pytest.param("abc", "Input data size is not a multiple of 4", id="length-3"),
        pytest.param("aaaaa", "Input data size is not a multiple of 4", id="length-5"),
        # A table emoji counts as its token: "aa" and the one for "==" make 4.
        pytest.param(
            "aa\U0001f988",
            "Exception during zlib decompression: (-3) unknown compression method",
            id="emoji",
        ),
    ],
)
def test_recover_errors(text, message):
    with pytest.raises(RuntimeError) as info:
        _orvel.nemo_recover(text)
    assert str(info.value) == message


@pytest.mark.parametrize("text", ["!!!!", "😀😀😀😀", "\x00" * 8, "é" * 4])
def test_recover_of_bytes_outside_the_alphabet_fails_cleanly(text):
    # Bytes outside the alphabet are not rejected by the decoder; they only
    # make a stream that zlib refuses.
    with pytest.raises(RuntimeError, match=r"^(Exception during zlib|Input data size)"):
        _orvel.nemo_recover(text)


def test_recovered_bytes_must_be_utf8():
    scrambled = _orvel.nemo_transform(b"\xff\xfe not text")
    with pytest.raises(UnicodeDecodeError):
        _orvel.nemo_recover(scrambled)


@pytest.mark.parametrize("arg", [b"aaaaaae=EnOd", bytearray(b"x"), None, 3])
def test_recover_takes_only_str(arg):
    with pytest.raises(TypeError):
        _orvel.nemo_recover(arg)


def test_recover_rejects_unencodable_str():
    with pytest.raises(UnicodeEncodeError):
        _orvel.nemo_recover("\ud800aaa")


def test_signatures():
    assert _orvel.nemo_transform.__doc__ == "nemo_transform(arg0: str) -> str\n"
    assert _orvel.nemo_recover.__doc__ == "nemo_recover(arg0: str) -> str\n"


# ---------------------------------------------------------------------------
# Recovering: the str is built from the inflated bytes by the module itself,
# the scrambled text read by its code points, and the zlib stream reused.

BAD_UTF8 = [
    b"\x80",  # stray continuation byte
    b"\xc0\x80",  # overlong
    b"\xe0\x80\xaf",  # overlong, three bytes
    b"\xf0\x80\x80\xaf",  # overlong, four bytes
    b"\xed\xa0\x80",  # surrogate
    b"\xf4\x90\x80\x80",  # past U+10FFFF
    b"\xf5\x80\x80\x80",  # invalid lead
    b"\xe2\x82",  # truncated
    b"\xc3",  # truncated at the end
]


@pytest.mark.parametrize("prefix", ["", "abcdefghij", "é", "中文", "😀"])
@pytest.mark.parametrize("bad", BAD_UTF8)
@pytest.mark.parametrize("tail", [b"", b"tail", b"\xc3\xa9" * 5])
def test_invalid_utf8_raises_what_bytes_decode_raises(prefix, bad, tail):
    data = prefix.encode() + bad + tail
    with pytest.raises(UnicodeDecodeError) as ours:
        _orvel.nemo_recover(_orvel.nemo_transform(data))
    with pytest.raises(UnicodeDecodeError) as python:
        data.decode()
    got, want = ours.value, python.value
    assert (got.start, got.end, got.reason, got.object) == (
        want.start,
        want.end,
        want.reason,
        want.object,
    )


@pytest.mark.parametrize(
    "text",
    [
        "ascii only " * 50,
        "latin-1: café naïve " * 50,
        "two bytes: привет αβγ " * 50,
        "three bytes: 世界 → " * 50,
        "four bytes: 🐍🐟 " * 50,
        "mixed: a é 中 😀 " * 50,
        "\x00\x7f\x80\xff\u0100\u07ff\u0800\uffff\U00010000\U0010ffff" * 20,
    ],
)
def test_recovered_str_has_the_canonical_kind(text):
    # The str is made at its final width: equal, same hash, and as large as
    # the interpreter's own str of that text.
    out = _orvel.nemo_recover(_orvel.nemo_transform(text))
    assert out == text and hash(out) == hash(text)
    assert sys.getsizeof(out) == sys.getsizeof(text.encode().decode())


def scrambled_with_junk(text, junk):
    """A scrambled `text` whose Base64 ends with `junk` characters after the
    zlib stream: they decode to bytes past its end, which inflate ignores."""
    stream = zlib.compress(text.encode(), 9)
    stream += b"\x00" * (-len(stream) % 3)  # no "=" inside the text
    b64 = base64.b64encode(stream) + junk.encode()
    pad = b"!"
    while len(b64) % 4 or not _splits_at_char(b64, len(b64) // 3):
        b64 += pad
    k = len(b64) // 3
    rotated = (b64[k:] + b64[:k]).swapcase().decode()
    for token, emoji in TABLE:
        rotated = rotated.replace(token, emoji)
    return rotated


def _splits_at_char(data, k):
    try:
        data[:k].decode()
        return True
    except UnicodeDecodeError:
        return False


@pytest.mark.parametrize(
    "junk", ["!!!!", "éééé", "中中中中", "😀😀😀😀", "\x00" * 8, "é中😀!"]
)
def test_recover_reads_any_str_kind_by_its_utf8_bytes(junk):
    # Characters outside the Base64 alphabet and the table are read by their
    # UTF-8 bytes whatever the str's width.
    text = MIXED * 5
    scrambled = scrambled_with_junk(text, junk)
    assert _orvel.nemo_recover(scrambled) == text


def test_recover_after_a_failure_and_from_many_threads():
    bad = scrambled_bytes(zlib.compress(b"hello")[:-1] + b"\x00")
    texts = [MIXED * n for n in (1, 50, 3000)]
    scrambled = [_orvel.nemo_transform(t) for t in texts]
    with pytest.raises(RuntimeError, match="incorrect data check"):
        _orvel.nemo_recover(bad)
    assert [_orvel.nemo_recover(s) for s in scrambled] == texts

    failures = []

    def work():
        for _ in range(30):
            for s, t in zip(scrambled, texts, strict=True):
                if _orvel.nemo_recover(s) != t:
                    failures.append(t[:10])
            try:
                _orvel.nemo_recover(bad)
                failures.append("no error")
            except RuntimeError:
                pass

    threads = [threading.Thread(target=work) for _ in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert failures == []


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs signal.setitimer")
def test_signal_handler_recovers_during_a_long_recover_then_interrupts_it():
    # A handler that runs while a large text inflates recovers a text of its
    # own on the same thread, then interrupts the large one; the thread can
    # recover again afterwards.
    big = _orvel.nemo_transform("z" * (80 << 20))  # one interrupt check at 64 MiB
    small = _orvel.nemo_transform(MIXED)
    seen = []

    def handler(signum, frame):
        seen.append(_orvel.nemo_recover(small))
        raise KeyboardInterrupt

    old = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.001)
        with pytest.raises(KeyboardInterrupt):
            _orvel.nemo_recover(big)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert seen == [MIXED]
    assert _orvel.nemo_recover(small) == MIXED


def test_long_transform_lets_other_threads_run_and_stops_on_interrupt():
    data = random.Random(3).randbytes(24 << 20)  # seconds of level-9 work
    ticks = []
    done = threading.Event()

    def tick():
        while not done.is_set():
            ticks.append(1)
            time.sleep(0.001)

    def handler(signum, frame):
        raise KeyboardInterrupt

    th = threading.Thread(target=tick)
    old = signal.signal(signal.SIGALRM, handler)
    th.start()
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        start = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            _orvel.nemo_transform(data)
        took = time.monotonic() - start
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
        done.set()
        th.join()
    assert len(ticks) >= 20
    assert took < 2.0  # the whole takes seconds; it stops after the slice under way
    assert _orvel.nemo_recover(_orvel.nemo_transform(MIXED)) == MIXED
