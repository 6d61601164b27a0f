import copy
import pickle
import time

import _orvel
import pytest

SEP = "\U0001f183"
COUNTERS = [
    "dio_bytes_r",
    "dio_bytes_w",
    "sio_bytes_r",
    "sio_bytes_w",
    "nio_bytes_r",
    "nio_bytes_w",
]
INTS = ["init_time_us", *COUNTERS, "overhead_us"]
SWITCHES = ["enabled", "attach_timestamp", "fast_fail"]
FIELDS = [*INTS, *SWITCHES, "orvel_tpl"]
I64_MAX = 2**63 - 1
I64_MIN = -(2**63)


def fields(stats):
    return {name: getattr(stats, name) for name in FIELDS}


def record(*pieces, tag="f1"):
    return tag + "^" + SEP.join(str(p) for p in pieces)


DEFAULT_PIECES = [123, 0, 0, 0, 0, 0, 0, 0, 0, 0, "", 0]


# ForestStats ----------------------------------------------------------------


def test_fresh_record():
    before = time.time_ns() // 1000
    stats = _orvel.ForestStats()
    after = time.time_ns() // 1000
    assert before - 2000 <= stats.init_time_us <= after + 2000
    assert {name: getattr(stats, name) for name in INTS[1:]} == dict.fromkeys(
        INTS[1:], 0
    )
    assert [getattr(stats, name) for name in SWITCHES] == [False, False, False]
    assert stats.orvel_tpl == ""
    assert _orvel.ForestStats().init_time_us >= stats.init_time_us


@pytest.mark.parametrize("name", COUNTERS)
@pytest.mark.parametrize("value", [-5, I64_MAX, I64_MIN])
def test_counter_and_its_getter(name, value):
    stats = _orvel.ForestStats()
    setattr(stats, name, value)
    assert getattr(stats, name) == value
    assert getattr(stats, "get_" + name)() == value


@pytest.mark.parametrize("name", INTS)
@pytest.mark.parametrize("bad", [I64_MAX + 1, I64_MIN - 1, 1.0, "1", None])
def test_integer_fields_reject_floats_and_overflow(name, bad):
    stats = _orvel.ForestStats()
    setattr(stats, name, 7)
    with pytest.raises(TypeError):
        setattr(stats, name, bad)
    assert getattr(stats, name) == 7


@pytest.mark.parametrize("name", SWITCHES)
def test_switches(name):
    stats = _orvel.ForestStats()
    for value, expected in [
        (True, True),
        (False, False),
        (1, True),
        (0, False),
        (None, False),
    ]:
        setattr(stats, name, value)
        assert getattr(stats, name) is expected


@pytest.mark.parametrize(
    "value, stored",
    [
        ("h\u00e9\U0001f41f", "h\u00e9\U0001f41f"),
        (b"raw\0bytes", "raw\0bytes"),
        (bytearray(b"ba"), "ba"),
    ],
    ids=["str", "bytes", "bytearray"],
)
def test_template_property(value, stored):
    stats = _orvel.ForestStats()
    stats.orvel_tpl = value
    assert stats.orvel_tpl == stored


def test_non_utf8_template_is_stored_but_cannot_be_read():
    stats = _orvel.ForestStats()
    stats.orvel_tpl = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        _ = stats.orvel_tpl
    with pytest.raises(UnicodeDecodeError):
        _orvel.serialize_forest_(stats)
    stats.orvel_tpl = "ok"
    assert stats.orvel_tpl == "ok"


def test_unknown_attribute_is_rejected():
    with pytest.raises(AttributeError):
        _orvel.ForestStats().foo = 1


@pytest.fixture
def abc():
    stats = _orvel.ForestStats()
    stats.orvel_tpl = "abc"
    return stats


@pytest.mark.parametrize(
    "content",
    [
        b"line one\nline two\n",
        b"",
        b"nul\0inside\0",
        b"\r\n\x1a",
        bytes(range(128)) * 1000,
    ],
    ids=["two-lines", "empty", "nul", "crlf", "large"],
)
def test_load_tpl_reads_the_file_whole(tmp_path, abc, content):
    path = tmp_path / "tpl.txt"
    path.write_bytes(content)
    abc.load_tpl(str(path))
    assert abc.orvel_tpl.encode() == content


def test_load_tpl_path_as_bytes_and_non_ascii(tmp_path, abc):
    path = tmp_path / "t\u00e9mpl\u00e4te"
    path.write_bytes(b"x")
    abc.load_tpl(bytes(path))
    assert abc.orvel_tpl == "x"
    abc.orvel_tpl = ""
    abc.load_tpl(str(path))
    assert abc.orvel_tpl == "x"


def test_load_tpl_empty_path_keeps_template(abc):
    abc.load_tpl("")
    assert abc.orvel_tpl == "abc"


@pytest.mark.parametrize("kind", ["missing", "directory"])
def test_load_tpl_unreadable_path_gives_empty_template(tmp_path, abc, kind):
    path = tmp_path / "nothing" if kind == "missing" else tmp_path
    abc.load_tpl(str(path))
    assert abc.orvel_tpl == ""


def test_load_tpl_non_utf8_file(tmp_path, abc):
    path = tmp_path / "latin1.txt"
    path.write_bytes(b"caf\xe9")
    abc.load_tpl(str(path))
    with pytest.raises(UnicodeDecodeError):
        _ = abc.orvel_tpl


# Forest record ----------------------------------------------------------------


def test_record_of_defaults():
    stats = _orvel.ForestStats()
    stats.init_time_us = 123
    text = _orvel.serialize_forest_(stats)
    assert text == "f1^123" + (SEP + "0") * 9 + SEP + SEP + "0"
    assert text == stats.__getstate__() == record(*DEFAULT_PIECES)


def full_stats():
    stats = _orvel.ForestStats()
    for i, name in enumerate(INTS):
        setattr(stats, name, [I64_MAX, I64_MIN, -1][i % 3])
    stats.enabled = True
    stats.fast_fail = True
    stats.orvel_tpl = "a^b^\nline\r\n\t\U0001f41f\0end"
    return stats


def test_record_round_trip():
    stats = full_stats()
    text = _orvel.serialize_forest_(stats)
    assert text.startswith(f"f1^{I64_MAX}{SEP}{I64_MIN}{SEP}-1{SEP}")
    assert "True" not in text and "False" not in text
    back = _orvel.deserialize_forest_(text)
    assert isinstance(back, _orvel.ForestStats) and back is not stats
    assert fields(back) == fields(stats)


@pytest.mark.parametrize("protocol", [2, pickle.HIGHEST_PROTOCOL])
def test_pickle(protocol):
    stats = full_stats()
    back = pickle.loads(pickle.dumps(stats, protocol))
    assert back is not stats and fields(back) == fields(stats)


@pytest.mark.parametrize("clone", [copy.copy, copy.deepcopy])
def test_copy(clone):
    stats = full_stats()
    back = clone(stats)
    assert back is not stats and fields(back) == fields(stats)
    back.dio_bytes_r = 5
    assert stats.dio_bytes_r != 5


def test_setstate_on_initialised_object_changes_nothing():
    stats = full_stats()
    before = fields(stats)
    assert stats.__setstate__(record(*DEFAULT_PIECES)) is None
    assert fields(stats) == before


@pytest.mark.parametrize(
    "pieces, tag, check",
    [
        pytest.param(DEFAULT_PIECES, "x9", {"init_time_us": 123}, id="other-tag"),
        pytest.param(DEFAULT_PIECES, "", {"init_time_us": 123}, id="empty-tag"),
        pytest.param(
            [1, "12abc", " -3", "+4", "\t5", 6, 7, 8, 2, -1, "t", "0x"],
            "f1",
            {
                "dio_bytes_r": 12,
                "dio_bytes_w": -3,
                "sio_bytes_r": 4,
                "sio_bytes_w": 5,
                "enabled": True,
                "attach_timestamp": True,
                "fast_fail": False,
            },
            id="lenient-numbers",
        ),
        pytest.param(
            [*DEFAULT_PIECES, "junk", "more"],
            "f1",
            {"fast_fail": False},
            id="extra-pieces",
        ),
        pytest.param(
            [9, 0, 0, 0, 0, 0, 0, 0, 0, 0, "x^y", 1],
            "f1",
            {"orvel_tpl": "x^y", "fast_fail": True},
            id="caret-in-template",
        ),
    ],
)
def test_reading_records(pieces, tag, check):
    stats = _orvel.deserialize_forest_(record(*pieces, tag=tag))
    assert {name: getattr(stats, name) for name in check} == check


def test_reading_overwrites_every_field():
    stats = _orvel.deserialize_forest_(record(*DEFAULT_PIECES))
    assert fields(stats) == {
        **dict.fromkeys(INTS, 0),
        "init_time_us": 123,
        **dict.fromkeys(SWITCHES, False),
        "orvel_tpl": "",
    }


def with_piece(index, value):
    pieces = list(DEFAULT_PIECES)
    pieces[index] = value
    return record(*pieces)


@pytest.mark.parametrize(
    "text, error, message",
    [
        pytest.param(with_piece(1, ""), ValueError, "stoll", id="empty-counter"),
        pytest.param(with_piece(0, "abc"), ValueError, "stoll", id="word-time"),
        pytest.param(with_piece(7, "-"), ValueError, "stoll", id="sign-only"),
        pytest.param(with_piece(2, 2**63), IndexError, "stoll", id="counter-overflow"),
        pytest.param(
            with_piece(3, -(2**63) - 1), IndexError, "stoll", id="counter-underflow"
        ),
        pytest.param(
            with_piece(8, 4294967296), IndexError, "stoi", id="switch-overflow"
        ),
        pytest.param(with_piece(9, 2**31), IndexError, "stoi", id="switch-int32"),
        pytest.param(with_piece(11, ""), ValueError, "stoi", id="empty-switch"),
        pytest.param(
            with_piece(10, "a" + SEP + "b"), ValueError, "stoi", id="sep-in-template"
        ),
        pytest.param(
            SEP.join(map(str, DEFAULT_PIECES)), ValueError, "'\\^'", id="no-caret"
        ),
        pytest.param("f1^", ValueError, "0 fields", id="nothing-after-caret"),
        pytest.param(
            record(*DEFAULT_PIECES[:11]), ValueError, "11 fields", id="eleven"
        ),
        pytest.param(record(*DEFAULT_PIECES) + SEP, None, None, id="trailing-sep-ok"),
    ],
)
def test_malformed_records(text, error, message):
    if error is None:
        assert _orvel.deserialize_forest_(text).init_time_us == 123
        return
    with pytest.raises(
        error, match=f"^{message}$" if message in ("stoi", "stoll") else message
    ):
        _orvel.deserialize_forest_(text)


def test_failed_setstate_creates_nothing():
    stats = _orvel.ForestStats.__new__(_orvel.ForestStats)
    with pytest.raises(ValueError):
        stats.__setstate__(with_piece(1, "x"))
    # Still uninitialised: a later valid state can be installed.
    stats.__setstate__(record(*DEFAULT_PIECES))
    assert stats.init_time_us == 123


@pytest.mark.parametrize(
    "arg, error",
    [(b"f1^1", TypeError), (None, TypeError), ("f1^\ud800", UnicodeEncodeError)],
    ids=["bytes", "none", "surrogate"],
)
def test_reader_argument_types(arg, error):
    with pytest.raises(error):
        _orvel.deserialize_forest_(arg)


def test_serialize_none_is_rejected():
    # pybind11 2.11 turns the failed reference cast into a failed overload.
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _orvel.serialize_forest_(None)


def test_python_surface():
    members = [
        name
        for name in vars(_orvel.ForestStats)
        if not name.startswith("__")
        or name in ("__init__", "__getstate__", "__setstate__")
    ]
    assert members == [
        "__init__",
        "load_tpl",
        *("get_" + c for c in COUNTERS),
        *COUNTERS,
        "overhead_us",
        "enabled",
        "attach_timestamp",
        "orvel_tpl",
        "fast_fail",
        "init_time_us",
        "__getstate__",
        "__setstate__",
    ]
    docs = [
        (
            _orvel.ForestStats.load_tpl,
            "load_tpl(self: _orvel.ForestStats, arg0: str) -> None\n",
        ),
        (
            _orvel.ForestStats.__setstate__,
            "__setstate__(self: _orvel.ForestStats, arg0: str) -> None\n",
        ),
        (
            _orvel.serialize_forest_,
            "serialize_forest_(arg0: _orvel.ForestStats) -> str\n",
        ),
        (
            _orvel.deserialize_forest_,
            "deserialize_forest_(arg0: str) -> _orvel.ForestStats\n",
        ),
    ]
    assert [f.__doc__ for f, _ in docs] == [doc for _, doc in docs]
