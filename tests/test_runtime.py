"""Clocks, the identifier pool, mod and _exe."""

import _thread
import importlib
import json
import os
import re
import shutil
import string
import subprocess
import sys
import textwrap
import time

import _orvel
import pytest


def preload_after_sanitizer(shim):
    """LD_PRELOAD with `shim` right after a sanitizer runtime already preloaded
    (which must stay first) and before the rest, such as libstdc++, so that the
    shim's definitions win."""
    libs = os.environ.get("LD_PRELOAD", "").split()
    first = [lib for lib in libs[:1] if "san" in os.path.basename(lib)]
    return " ".join(first + [str(shim)] + libs[len(first) :])


# ---------------------------------------------------------------------------
# Clocks


CLOCKS = [
    (_orvel.time_s, 1_000_000_000),
    (_orvel.time_ms, 1_000_000),
    (_orvel.time_us, 1_000),
]


@pytest.mark.parametrize("clock,ns_per_unit", CLOCKS, ids=["s", "ms", "us"])
def test_clock_reads_the_wall_clock(clock, ns_per_unit):
    # time.time_ns() reads the same realtime clock, so a reading taken between
    # two of its readings lies between their truncations.
    before = time.time_ns() // ns_per_unit
    value = clock()
    after = time.time_ns() // ns_per_unit
    assert type(value) is int
    assert before <= value <= after


def test_clock_units_agree_within_one_millisecond():
    for _ in range(1000):
        us_before = _orvel.time_us()
        ms = _orvel.time_ms()
        s = _orvel.time_s()
        us_after = _orvel.time_us()
        if us_before // 1000 == us_after // 1000:
            assert ms == us_before // 1000
            assert s == ms // 1000
            return
    pytest.fail("no two microsecond readings fell within one millisecond")


@pytest.mark.parametrize("name", ["time_s", "time_ms", "time_us", "uuid"])
@pytest.mark.parametrize(
    "args,kwargs",
    [((1,), {}), ((), {"x": 1}), ((None,), {})],
    ids=["pos", "kw", "none"],
)
def test_no_argument_functions_reject_arguments(name, args, kwargs):
    with pytest.raises(
        TypeError, match=rf"^{name}\(\): incompatible function arguments"
    ):
        getattr(_orvel, name)(*args, **kwargs)


UUID_DOC = (
    "uuid() -> str\n\n\na fast uuid generator by caching.\n\ncall uuid() for the first "
    "time will pre-generate 10240 uuids in memory\n\ncall it before the business logic "
    "starts to run\n\n"
)


@pytest.mark.parametrize(
    "name,doc",
    [
        ("time_s", "time_s() -> int\n"),
        ("time_ms", "time_ms() -> int\n"),
        ("time_us", "time_us() -> int\n"),
        ("uuid", UUID_DOC),
    ],
)
def test_fast_functions_keep_their_signature(name, doc):
    fn = getattr(_orvel, name)
    assert fn.__doc__ == doc
    assert type(fn).__name__ == "builtin_function_or_method"


# ---------------------------------------------------------------------------
# Identifier pool

ALPHABET = string.ascii_lowercase + string.ascii_uppercase + string.digits
POOL_SIZE = 102400

# Reference model of the pool's generator: minimal standard LCG and the
# uniform 0..61 draw with rejection of the incomplete top bucket.
MODULUS = 2147483647
MULTIPLIER = 16807
SCALE = 34636832
PAST = 2147483584


def draw_entries(state, count):
    """`count` 16-character entries drawn after generator state `state`."""
    out = []
    chars = []
    x = state
    while len(out) < count:
        x = x * MULTIPLIER % MODULUS
        if x - 1 < PAST:
            chars.append(ALPHABET[(x - 1) // SCALE])
            if len(chars) == 16:
                out.append("".join(chars))
                chars = []
    return out, x


def recover_state(entry):
    """The generator state right after drawing `entry`.

    Each character pins its output to one bucket of SCALE values. For the first
    two characters the candidates are enumerated bucket against bucket (one short
    run of first outputs per wrap of the multiplication); the remaining 14
    characters leave a single candidate. Assumes no rejected draw within the
    entry, which happens with a probability of about 1e-6."""
    idx = [ALPHABET.index(c) for c in entry]
    lo0, hi0 = idx[0] * SCALE + 1, idx[0] * SCALE + SCALE
    lo1, hi1 = idx[1] * SCALE + 1, idx[1] * SCALE + SCALE
    candidates = []
    for k in range(MULTIPLIER * lo0 // MODULUS, MULTIPLIER * hi0 // MODULUS + 1):
        first = max(lo0, -(-(lo1 + k * MODULUS) // MULTIPLIER))
        last = min(hi0, (hi1 + k * MODULUS) // MULTIPLIER)
        candidates.extend(x * MULTIPLIER % MODULUS for x in range(first, last + 1))
    for want in idx[2:]:
        candidates = [
            y
            for y in (x * MULTIPLIER % MODULUS for x in candidates)
            if y - 1 < PAST and (y - 1) // SCALE == want
        ]
    assert len(candidates) == 1, "identifier is not an output of the generator"
    return candidates[0]


def date_prefix(tm):
    return f"{tm.tm_mon}{tm.tm_mday}"


def test_model_recovers_the_state_it_drew():
    # Guards the reference model itself, independently of the module.
    entries, _ = draw_entries(123456789, 3)
    state = recover_state(entries[0])
    assert draw_entries(state, 2)[0] == entries[1:]


def test_uuid_format():
    ids = [_orvel.uuid() for _ in range(2000)]
    prefix = ids[0][:-16]
    assert re.fullmatch(r"[1-9]\d{1,3}", prefix)
    pattern = re.compile(re.escape(prefix) + "[a-zA-Z0-9]{16}")
    assert all(pattern.fullmatch(u) for u in ids)
    assert len(set(ids)) == len(ids)
    assert all(type(u) is str for u in ids)


def test_uuid_prefix_is_the_local_date_at_load(run_py):
    out = run_py(
        """
        import time
        before = time.localtime()
        import _orvel
        after = time.localtime()
        print(f"{before.tm_mon}{before.tm_mday} {after.tm_mon}{after.tm_mday}")
        print(_orvel.uuid())
        """
    )
    assert out.returncode == 0, out.stderr
    dates, ident = out.stdout.decode().split("\n")[:2]
    assert ident[:-16] in dates.split()


@pytest.fixture(scope="module")
def first_batches(tmp_path_factory):
    """The first POOL_SIZE + 2 identifiers of a fresh interpreter."""
    out = subprocess.run(
        [
            sys.executable,
            "-c",
            "import _orvel, sys\n"
            f"sys.stdout.write('\\n'.join(_orvel.uuid() for _ in range({POOL_SIZE + 2})))",
        ],
        capture_output=True,
        timeout=300,
    )
    assert out.returncode == 0, out.stderr
    ids = out.stdout.decode().split("\n")
    assert len(ids) == POOL_SIZE + 2
    return ids


def test_pool_is_one_generator_sequence_refilled_before_its_last_entry(first_batches):
    prefix = first_batches[0][:-16]
    assert all(u[:-16] == prefix for u in first_batches)
    entries = [u[-16:] for u in first_batches]
    assert "0" * 16 not in entries

    state = recover_state(entries[0])
    # The first fill makes POOL_SIZE entries; calls 1..POOL_SIZE-1 hand out
    # entries 0..POOL_SIZE-2 in order and the last one is never handed out.
    batch1, state = draw_entries(state, POOL_SIZE - 1)
    assert entries[1 : POOL_SIZE - 1] == batch1[: POOL_SIZE - 2]
    # Call POOL_SIZE refills, continuing the same generator sequence.
    batch2, _ = draw_entries(state, 3)
    assert entries[POOL_SIZE - 1 :] == batch2


FAILING_DEVICE = r"""
#include <dlfcn.h>
#include <stdexcept>

// Interposes std::random_device::_M_getval: the first draw fails, later ones
// are the real device's.
extern "C" unsigned int _ZNSt13random_device9_M_getvalEv(void* self) {
    static int calls = 0;
    if (calls++ == 0) {
        throw std::runtime_error("random_device could not be read");
    }
    using Real = unsigned int (*)(void*);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "_ZNSt13random_device9_M_getvalEv"));
    return real(self);
}
"""


@pytest.mark.skipif(shutil.which("c++") is None, reason="needs a C++ compiler")
def test_random_device_failure_leaves_the_pool_unused(tmp_path):
    src = tmp_path / "failing_device.cpp"
    src.write_text(FAILING_DEVICE)
    shim = tmp_path / "failing_device.so"
    subprocess.run(
        ["c++", "-shared", "-fPIC", "-O1", str(src), "-o", str(shim), "-ldl"],
        check=True,
    )
    code = """
        import _orvel
        try:
            _orvel.uuid()
        except RuntimeError as e:
            print("RuntimeError", e)
        print(_orvel.uuid())
        print(_orvel.uuid())
        """
    out = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        timeout=300,
        env={**os.environ, "LD_PRELOAD": preload_after_sanitizer(shim)},
    )
    assert out.returncode == 0, out.stderr
    lines = out.stdout.decode().split("\n")
    assert lines[0] == "RuntimeError random_device could not be read"
    # The retry fills the pool and hands out entry 0, then entry 1.
    first, second = lines[1][-16:], lines[2][-16:]
    assert first != "0" * 16
    assert draw_entries(recover_state(first), 1)[0] == [second]


# ---------------------------------------------------------------------------
# mod


@pytest.mark.parametrize(
    "name,attr,expected",
    [
        ("os", "", os),
        ("os", "path", os.path),
        ("json", "dumps", json.dumps),
        ("importlib.util", "", importlib.import_module("importlib.util")),
    ],
)
def test_mod_returns_module_or_attribute(name, attr, expected):
    assert _orvel.mod(name, attr, False) is expected
    assert _orvel.mod(module_name=name, attr=attr, verbose=False) is expected


@pytest.mark.parametrize(
    "name,attr",
    [
        ("no_such_module_xyz", ""),
        ("os", "no_such_attr"),
        ("os", "path.join"),
        ("", ""),
        (".relative", ""),
        ("\udcff", ""),
    ],
    ids=[
        "missing-module",
        "missing-attr",
        "dotted-attr",
        "empty",
        "relative",
        "surrogate",
    ],
)
def test_mod_failure_is_none(name, attr):
    assert _orvel.mod(name, attr, False) is None
    assert _orvel.mod(name, attr, verbose=False) is None


@pytest.mark.parametrize(
    "args,kwargs",
    [
        (("os", "", 1), {}),
        (("os", "", None), {}),
        ((b"os",), {}),
        (("os", b"path"), {}),
        ((), {"name": "os"}),
    ],
    ids=["verbose-int", "verbose-none", "bytes-name", "bytes-attr", "bad-keyword"],
)
def test_mod_rejects_argument_types(args, kwargs):
    with pytest.raises(TypeError, match=r"^mod\(\): incompatible function arguments"):
        _orvel.mod(*args, **kwargs)


@pytest.fixture
def failing_modules(tmp_path):
    (tmp_path / "raises_exit.py").write_text("raise SystemExit(3)\n")
    (tmp_path / "raises_interrupt.py").write_text("raise KeyboardInterrupt\n")
    (tmp_path / "raises_zero.py").write_text("x = 1\ny = x / 0\n")
    return tmp_path


def test_mod_reports_on_native_stdout(run_py, failing_modules):
    # sys.stdout is swapped for a buffer: the report must bypass it.
    out = run_py(
        f"""
        import io, sys
        sys.path.insert(0, {str(failing_modules)!r})
        import _orvel
        buf = io.StringIO()
        sys.stdout = buf
        results = [
            _orvel.mod("no_such_module_xyz"),
            _orvel.mod("os", "no_such_attr", True),
            _orvel.mod("raises_exit"),
            _orvel.mod("raises_interrupt"),
            _orvel.mod("raises_zero"),
            _orvel.mod("no_such_quiet", verbose=False),
            _orvel.mod("\\udcff"),
        ]
        sys.stdout = sys.__stdout__
        assert buf.getvalue() == "", buf.getvalue()
        assert results == [None] * 7, results
        print("END", flush=True)
        """
    )
    assert out.returncode == 0, out.stderr
    text = out.stdout.decode()
    reports = [r for r in re.split(r"\n(?=mod,)", text.rsplit("END", 1)[0])]
    assert text.endswith("END\n")
    assert [r.split(": ", 1)[0] for r in reports] == [
        "mod,129,no_such_module_xyz",
        "mod,129,os",
        "mod,129,raises_exit",
        "mod,129,raises_interrupt",
        "mod,129,raises_zero",
        "mod,129,\\udcff",
    ]
    assert reports[0].startswith(
        "mod,129,no_such_module_xyz: ModuleNotFoundError: "
        "No module named 'no_such_module_xyz'\n\nAt:\n"
    )
    assert reports[1].startswith(
        "mod,129,os: AttributeError: module 'os' has no attribute 'no_such_attr'"
    )
    assert reports[2].startswith("mod,129,raises_exit: SystemExit: 3\n\nAt:\n")
    assert reports[3].startswith("mod,129,raises_interrupt: KeyboardInterrupt")
    assert reports[4].startswith(
        "mod,129,raises_zero: ZeroDivisionError: division by zero"
    )
    assert "raises_zero.py(2): <module>" in reports[4]
    assert "no_such_quiet" not in text


def test_mod_leaves_no_error_behind():
    assert _orvel.mod("no_such_module_xyz", "", False) is None
    assert sys.exc_info() == (None, None, None)
    assert _orvel.mod("os", "", False) is os


# ---------------------------------------------------------------------------
# _exe

MARKER = "caller-global"


class Custom(Exception):
    pass


def test_exe_binds_into_locals_and_returns_them():
    d = {"w": 40}
    result = _orvel._exe("import math\nx = 1\nz = w + len([1, 2]) + x\ny = MARKER", d)
    assert result is d
    assert d["x"] == 1 and d["z"] == 43 and d["y"] == MARKER
    assert d["math"] is sys.modules["math"]
    assert "x" not in globals() and "z" not in globals()


def test_exe_functions_see_the_callers_globals():
    d = _orvel._exe("def f():\n    return MARKER\nclass C:\n    pass\n", {})
    assert d["f"]() == MARKER
    assert d["f"].__globals__ is globals()
    assert d["C"].__module__ == __name__


def test_exe_globals_are_the_calling_frames():
    def inner():
        hidden = 1  # noqa: F841 - a local of the caller is not visible
        return _orvel._exe(
            "g = globals() is G\ntry:\n    hidden\nexcept NameError:\n    h = 0",
            {"G": globals()},
        )

    d = inner()
    assert d["g"] is True and d["h"] == 0


def test_exe_without_a_frame_uses_main():
    # _thread runs its function straight from C, with no Python frame.
    d = {}
    source = (
        "n = __name__\nm = __import__('sys').modules['__main__'].__dict__ is globals()"
    )
    _thread.start_new_thread(_orvel._exe, (source, d))
    deadline = time.monotonic() + 30
    while "m" not in d and time.monotonic() < deadline:
        time.sleep(0.01)
    assert d["n"] == "__main__"
    assert d["m"] is True


def test_exe_default_dict_accumulates():
    first = _orvel._exe("exe_shared_a = 20")
    second = _orvel._exe("exe_shared_b = exe_shared_a + 1")
    assert first is second is _orvel._exe()
    assert first["exe_shared_a"] == 20 and first["exe_shared_b"] == 21
    assert _orvel._exe(s="") is first


@pytest.mark.parametrize(
    "source,exc,lineno",
    [
        ("x = (", SyntaxError, 2),
        ("x = 1\ny = 1 +* 2", SyntaxError, 3),
        ("x = 1\nraise Custom('boom')", Custom, 3),
        ("x = 1\n{}['missing']", KeyError, 3),
        ("x = 1\nraise SystemExit(7)", SystemExit, 3),
        ("x = 1\nraise KeyboardInterrupt", KeyboardInterrupt, 3),
    ],
)
def test_exe_exceptions_propagate_one_line_down(source, exc, lineno):
    d = {}
    with pytest.raises(exc) as info:
        _orvel._exe(source, d)
    assert type(info.value) is exc
    if exc is SyntaxError:
        assert info.value.lineno == lineno
    else:
        tb = info.value.__traceback__
        while tb.tb_next is not None:
            tb = tb.tb_next
        assert tb.tb_frame.f_code.co_filename == "<string>"
        assert tb.tb_lineno == lineno
        # Statements before the failure have run.
        assert d["x"] == 1


def test_exe_error_keeps_its_message():
    with pytest.raises(Custom, match="^boom$"):
        _orvel._exe("raise Custom('boom')", {})


@pytest.mark.parametrize(
    "source", [b"x = 5", bytearray(b"x = 5"), "x = 5", "x = '\u00e9'[:0] or 5"]
)
def test_exe_source_types(source):
    assert _orvel._exe(source, {})["x"] == 5


def test_exe_locals_dict_subclass_is_kept():
    class D(dict):
        pass

    d = D()
    assert _orvel._exe("x = 1", d) is d
    assert d == {"x": 1}


@pytest.mark.parametrize(
    "args,exc,match",
    [
        (("x = 1", []), TypeError, r"^_exe\(\): incompatible function arguments"),
        ((1, {}), TypeError, r"^_exe\(\): incompatible function arguments"),
        (
            ("x = 1\0y = 2", {}),
            ValueError,
            "^source code string cannot contain null bytes$",
        ),
        ((b"\xff = 1", {}), SyntaxError, "codec can't decode byte 0xff"),
    ],
    ids=["list-locals", "int-source", "nul", "bad-utf8"],
)
def test_exe_rejects_bad_input(args, exc, match):
    with pytest.raises(exc, match=match):
        _orvel._exe(*args)
    if exc is ValueError:
        assert "x" not in args[1]


def test_forked_children_draw_their_own_ids(run_py):
    # Parent and children draw after the fork from the same pool position;
    # also a child forked before the first fill, and a grandchild.
    out = run_py(
        """
        import os, _orvel
        def draw(n):
            return {_orvel.uuid() for _ in range(n)}
        def in_child(fn):
            r, w = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(r)
                os.write(w, "\\n".join(fn()).encode())
                os._exit(0)
            os.close(w)
            data = b""
            while chunk := os.read(r, 1 << 16):
                data += chunk
            os.waitpid(pid, 0)
            return set(data.decode().split("\\n"))
        early = in_child(lambda: draw(1000))          # before any fill
        mine = draw(1000)
        kids = [in_child(lambda: draw(1000)) for _ in range(3)]
        grand = in_child(lambda: in_child(lambda: draw(1000)) | draw(1000))
        mine |= draw(1000)
        sets = [early, mine, *kids, grand]
        print(sum(map(len, sets)), len(set().union(*sets)))
        """
    )
    assert out.returncode == 0, out.stderr
    total, distinct = map(int, out.stdout.split())
    assert total == 8000 and distinct == total
