"""Fuzz targets for every reader of the module.

Each target takes the fuzzer's bytes, turns them into a `str` (UTF-8, invalid
bytes replaced by U+FFFD, so valid records in the corpus reach the readers
unchanged), calls one reader and accepts only the ordinary exceptions that
reader raises for bad input. Anything else propagates and counts as a crash.

Where a record reads back, the target writes it again, reads that text and
checks that the content is the same. A few values read from a record cannot
come back by design, and each target first settles them (see `settle_node`):
a nid or depth beyond the signed 32-bit reading rule (the writer writes them
unsigned), and an extra dictionary whose text is not a literal that reads back
as itself (such as {'x': inf}). These are set to values that do round-trip
before the record is written, so every other field is checked exactly.
"""

import ast
import contextlib
import copy
import copyreg
import importlib
import io
import pickle
import re
import struct
import sys
import zlib

import _orvel as o

from orvel import _values as values
from orvel import recording

INT_MAX = 2**31 - 1

# Errors a record reader raises for bad input: std::invalid_argument (the
# malformed-record and number-rule errors, ValueError), std::out_of_range
# (IndexError). The scrambler raises RuntimeError for zlib/Base64 failures and
# UnicodeDecodeError for bytes that are not UTF-8.
RECORD_ERRORS = (ValueError, IndexError)
SCRAMBLER_ERRORS = (RuntimeError, UnicodeDecodeError)

FOREST_FIELDS = (
    "init_time_us",
    "dio_bytes_r",
    "dio_bytes_w",
    "sio_bytes_r",
    "sio_bytes_w",
    "nio_bytes_r",
    "nio_bytes_w",
    "overhead_us",
    "enabled",
    "attach_timestamp",
    "orvel_tpl",
    "fast_fail",
)


class _Failed:
    """Marks a read that ended in an accepted error."""


FAILED = _Failed()


def text_of(data):
    return data.decode("utf-8", "replace")


def attempt(reader, arg, allowed=RECORD_ERRORS):
    """`reader(arg)`, or FAILED when it raises one of `allowed`.

    RecursionError is a RuntimeError, but no reader recurses, so it is never
    accepted."""
    try:
        return reader(arg)
    except RecursionError:
        raise
    except allowed:
        return FAILED


# --- extra texts --------------------------------------------------------------


def python_extra(text):
    """What the extra text decodes to by Python's own rule: MemoryError (which
    Python's parser also raises for text nested too deep) passes through, as in
    the module; every other failure gives an empty dict."""
    try:
        value = ast.literal_eval(text)
        return value if isinstance(value, dict) else dict(value)
    except MemoryError:
        raise
    except Exception:
        return {}


def decoded_or_memory_error(decode, text):
    """`decode(text)`, or MemoryError (the class) when it raised that."""
    try:
        return decode(text)
    except MemoryError:
        return MemoryError


def same_decoding(text):
    """Whether the module decodes `text` as Python does, a MemoryError included."""
    ours = decoded_or_memory_error(module_extra, text)
    theirs = decoded_or_memory_error(python_extra, text)
    if ours is MemoryError or theirs is MemoryError:
        return ours is theirs
    return same_dict(ours, theirs)


def module_extra(text):
    """What the module's reader decodes the extra text to."""
    record = f"n1*[,0.0,0.0,0${len(text)}#{text}]"
    return o.deserialize_node_(record).extra


@contextlib.contextmanager
def no_digit_limit():
    """Lets str() write ints of any size (a hex literal can make one)."""
    limit = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(0)
    try:
        yield
    finally:
        sys.set_int_max_str_digits(limit)


def same_dict(a, b):
    """Same items in the same order, compared by their texts."""
    with no_digit_limit():
        return type(a) is type(b) and str(a) == str(b)


def extra_settles(d, seen):
    """Whether the extra dict `d` reads back from its own text as itself.

    Also checks that the module decodes that text as Python does. `seen`
    keeps the answers by text, since many nodes share an extra text."""
    try:
        text = str(d)
    except ValueError:  # an int too long to write; the writer refuses it too
        return False
    if text == "{}":
        return True
    if text not in seen:
        assert same_decoding(text), text
        decoded = decoded_or_memory_error(module_extra, text)
        seen[text] = decoded is not MemoryError and str(decoded) == text
    return seen[text]


# --- nodes and trees --------------------------------------------------------


def walk(root):
    """Every node below and including `root`, without recursion."""
    stack = [root]
    while stack:
        n = stack.pop()
        yield n
        stack.extend(n.nodes)


def settle_node(root, seen=None):
    seen = {} if seen is None else seen
    for n in walk(root):
        if n.nid > INT_MAX:
            n.nid = 0
        if not extra_settles(n.extra, seen):
            n.extra = {}


def settle_tree(t):
    seen = {}
    if t.depth > INT_MAX:
        t.depth = 1
    if not extra_settles(t.extra, seen):
        t.extra = {}
    if t.root is not None:
        settle_node(t.root, seen)


EXTRA_RECORD = re.compile(r"n1\*\[,0\.0,0\.0,0\$(\d+)#(.*)\]", re.S)


def written_extra(d):
    """The extra text the node writer gives for `d`, with its count checked."""
    record = o.serialize_node_(o.Node("", 0.0, 0.0, d))
    m = EXTRA_RECORD.fullmatch(record)
    assert m and int(m.group(1)) == len(m.group(2)), record
    return m.group(2)


def check_extra_texts(root):
    """Every extra is written as exactly str() of it."""
    for n in walk(root):
        text = written_extra(n.extra)
        assert text == (str(n.extra) if n.extra else ""), text


def check_node_round_trip(n):
    settle_node(n)
    check_extra_texts(n)
    first = o.serialize_node_(n)
    assert n.__getstate__() == first
    again = o.deserialize_node_(first)
    assert o.serialize_node_(again) == first, first


def check_tree_round_trip(t):
    settle_tree(t)
    if t.root is not None:
        check_extra_texts(t.root)
    first = o.serialize_tree_(t)
    assert t.__getstate__() == first
    again = o.deserialize_tree_(first)
    assert o.serialize_tree_(again) == first, first
    # A NaN zin_threshold equals nothing; tid and aux read from a record hold
    # no comma, so the seventh header piece is the threshold.
    if first.split(",", 7)[6] != "nan":
        assert again == t and t == again, first


def forest_fields(s):
    return tuple(getattr(s, f) for f in FOREST_FIELDS)


def check_forest_round_trip(s):
    first = o.serialize_forest_(s)
    assert s.__getstate__() == first
    again = o.deserialize_forest_(first)
    assert forest_fields(again) == forest_fields(s), first
    assert o.serialize_forest_(again) == first


# --- targets ----------------------------------------------------------------


def fuzz_node(data):
    n = attempt(o.deserialize_node_, text_of(data))
    if n is not FAILED and n is not None:
        check_node_round_trip(n)


def fuzz_tree(data):
    t = attempt(o.deserialize_tree_, text_of(data))
    if t is not FAILED:
        check_tree_round_trip(t)


def live_tree():
    """A tree in the middle of recording: two nodes still open on its stack."""
    t = o.Tree("live", {"host": "h1"}, True, 8)
    t.discover("a", 1.0, {})
    t.discover("b", 2.0, {"k": 1})
    t.finish("b", 3.0, {"e": "x"})
    t.discover("c", 4.0, {})
    return t


def fuzz_tree_live(data):
    t = live_tree()
    stack = t.stk
    before = o.serialize_tree_(t)
    if attempt(t.deserialize, text_of(data)) is FAILED:
        # Every field is read before any is installed.
        assert o.serialize_tree_(t) == before
    after = t.stk
    assert len(after) == len(stack) and all(
        a is b for a, b in zip(after, stack, strict=True)
    )
    # Recording goes on on the kept stack, whatever root was read.
    t.discover("d", 5.0, {})
    t.finish("d", 6.0, {"z": 0})
    t.finish("c", 7.0, {})
    t.finish("a", 8.0, {})
    after = t.stk
    assert len(after) == 1 and after[0] is stack[0]
    check_tree_round_trip(t)


def fuzz_forest(data):
    s = attempt(o.deserialize_forest_, text_of(data))
    if s is not FAILED:
        check_forest_round_trip(s)


def fuzz_nemo(data):
    text = text_of(data)
    plain = attempt(o.nemo_recover, text, SCRAMBLER_ERRORS)
    if plain is not FAILED:
        assert o.nemo_recover(o.nemo_transform(plain)) == plain
    # The other direction on the same input: any text, and the raw bytes.
    assert o.nemo_recover(o.nemo_transform(text)) == text
    scrambled = o.nemo_transform(data)
    try:
        expected = data.decode("utf-8")
    except UnicodeDecodeError:
        expected = FAILED
    assert attempt(o.nemo_recover, scrambled, UnicodeDecodeError) == expected


def fuzz_extra(data):
    """The extra-text decoder against ast.literal_eval, on any text."""
    text = text_of(data)
    assert same_decoding(text), text


class _Shy(str):
    """A str whose repr is its own: the writer must leave it to str()."""

    def __repr__(self):
        return "<" + str.__repr__(self) + ">"


def dict_from_bytes(data):
    """A dict built by reading the bytes as a small program.

    One opcode byte at a time: scalars (str of any code points, ints small
    and huge, bool, None, floats of any bit pattern, bytes and a str subclass,
    which go through str()) are pushed into the open container; a list, tuple
    or dict opens, a closer ends the innermost. A dict takes its items in
    pairs, keys that are not hashable being dropped."""
    view = memoryview(data)
    pos = 0

    def take(k):
        nonlocal pos
        chunk = bytes(view[pos : pos + k])
        pos += k
        return chunk

    def text():
        size = take(1)
        chars = []
        for _ in range(size[0] % 8 if size else 0):
            b = take(1)
            if not b:
                break
            if b[0] < 0xC0:  # mostly ASCII and Latin-1, all of them controls too
                chars.append(chr(b[0]))
            else:
                chars.append(chr(int.from_bytes(take(3), "little") % 0x110000))
        return "".join(chars)

    stack = [([], "dict")]  # open containers: items so far, and kind

    def close(items, kind):
        if kind == "list":
            return items
        if kind == "tuple":
            return tuple(items)
        d = {}
        for key, value in zip(items[::2], items[1::2], strict=False):
            with contextlib.suppress(TypeError):  # an unhashable key
                d[key] = value
        return d

    while pos < len(view):
        op = take(1)[0] % 14
        items = stack[-1][0]
        if op in (0, 1):
            items.append(text())
        elif op == 2:
            items.append(int.from_bytes(take(1), "little", signed=True))
        elif op == 3:
            width = take(1)
            size = width[0] % 48 if width else 0
            items.append(int.from_bytes(take(size), "little", signed=True))
        elif op == 4:
            items.append(True)
        elif op == 5:
            items.append(False)
        elif op == 6:
            items.append(None)
        elif op == 7:
            items.append(struct.unpack("<d", take(8).ljust(8, b"\0"))[0])
        elif op == 8:
            items.append(b"x" if pos % 2 else _Shy(text()))
        elif op in (9, 10, 11):
            if len(stack) < 40:
                stack.append(([], ("list", "tuple", "dict")[op - 9]))
        elif len(stack) > 1:
            value = close(*stack.pop())
            stack[-1][0].append(value)
    while len(stack) > 1:
        value = close(*stack.pop())
        stack[-1][0].append(value)
    return close(*stack[0])


def fuzz_dict_writer(data):
    """The extra writer against str(), and the record read back."""
    d = dict_from_bytes(data)
    try:
        expected = str(d)
    except ValueError:  # an int past the digit limit
        expected = None
    if expected is None:
        try:
            written_extra(d)
        except ValueError:
            return
        raise AssertionError("the writer wrote an int str() refuses")
    assert written_extra(d) == (expected if d else ""), expected
    n = o.Node("d", 1.0, 2.0, d)
    n.append(o.Node("c", 1.5, 2.0, d))
    check_node_round_trip(n)


class _StatePickler(pickle.Pickler):
    """Pickles `target` as its class with `state` as the pickled state."""

    def __init__(self, file, target, state):
        super().__init__(file, protocol=pickle.HIGHEST_PROTOCOL)
        self._target = target
        self._state = state

    def reducer_override(self, obj):
        if obj is self._target:
            return copyreg.__newobj__, (type(obj),), self._state
        return NotImplemented


def pickle_with_state(obj, state):
    buf = io.BytesIO()
    _StatePickler(buf, obj, state).dump(obj)
    return buf.getvalue()


def _pickle_target(template, check):
    def target(data):
        state = text_of(data)
        obj = attempt(pickle.loads, pickle_with_state(template, state))
        if obj is FAILED:
            return
        before = obj.__getstate__()
        # A second __setstate__ on a built object changes nothing.
        assert obj.__setstate__(state) is None
        assert obj.__getstate__() == before
        check(obj)
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            copied = pickle.loads(pickle.dumps(obj, protocol=protocol))
            assert copied is not obj and copied.__getstate__() == obj.__getstate__()
        copied = copy.deepcopy(obj)
        assert copied is not obj and copied.__getstate__() == obj.__getstate__()

    return target


fuzz_pickle_node = _pickle_target(o.Node("p", 1.0, 2.0), check_node_round_trip)
fuzz_pickle_tree = _pickle_target(o.Tree("p"), check_tree_round_trip)
fuzz_pickle_stats = _pickle_target(o.ForestStats(), check_forest_round_trip)


def has_typed_form(d):
    try:
        values.encode(dict(d))
    except values.Unsupported:
        return False
    return True


def settle_saved(t):
    """What a saved recording cannot write back, set to what it can: a nid
    or depth past the reading rule, and the rare dict a record text reads
    as that has no typed form (an Ellipsis from ast.literal_eval, nesting
    past the typed limit)."""
    if t.depth > INT_MAX:
        t.depth = 1
    if not has_typed_form(t.extra):
        t.extra = {}
    nodes = [] if t.root is None else list(walk(t.root))
    for top in t.stk:  # open nodes that are not in the tree
        nodes.extend(walk(top))
    for n in nodes:
        if n.nid > INT_MAX:
            n.nid = 0
        if not has_typed_form(n.extra):
            n.extra = {}


def as_payload(data):
    """A version 2 recording whose payload is `data` (after one byte, the
    tree count), so that the fuzzer reaches the frames without having to
    make zlib streams."""
    count = data[0] % 4 if data else 0
    head = recording.MAGIC + struct.pack("<HHI", 2, 0, count)
    return head + zlib.compress(data[1:], 1)


def check_saved_round_trip(trees):
    """Saving what was read and reading it again gives the same bytes: the
    file holds everything the trees hold."""
    for t in trees:
        settle_saved(t)
    first = recording.dumps(trees)
    again = recording.loads(first)
    assert recording.dumps(again) == first
    assert [len(t.stk) for t in again] == [len(t.stk) for t in trees]


def fuzz_recording(data):
    """The saved-recording reader on any bytes, and on them as the payload of
    a version 2 file; what reads back is saved, read and saved again to the
    same bytes."""
    for raw in (data, as_payload(data)):
        trees = attempt(recording.loads, raw, recording.RecordingError)
        if trees is not FAILED:
            ask(trees)
            check_saved_round_trip(trees)


def ask(trees):
    """The queries walk what a file held: bad times are refused by name, and
    whatever else comes back is in order."""
    import orvel

    q = attempt(orvel.query, trees, ValueError)
    if q is FAILED:
        return
    rows = q.summary(by="name")
    assert all(r.count > 0 and r.self >= 0 for r in rows)
    q.summary(by="path")
    q.top(5)
    if q.first <= q.last:
        q.at(q.first)
        q.overlapping(q.first, q.last)


_HEX = re.compile("[0-9a-f]+")


def fuzz_trace_context(data):
    """Trace context from outside headers: never raises, and what it accepts is
    well formed and reads back the same from what inject writes."""
    import orvel
    from orvel import context

    text = text_of(data)
    parts = text.split("\n", 2) + ["", ""]
    carrier = {"traceparent": parts[0], "tracestate": parts[1], "baggage": parts[2]}
    ctx = orvel.extract(carrier)
    if ctx is None:
        return
    assert len(ctx.trace_id) == 32 and _HEX.fullmatch(ctx.trace_id)
    assert len(ctx.parent_id) == 16 and _HEX.fullmatch(ctx.parent_id)
    assert ctx.trace_id.strip("0") and ctx.parent_id.strip("0")
    again = orvel.extract(
        {"traceparent": context._traceparent(ctx.trace_id, ctx.parent_id, ctx.flags)}
    )
    assert again is not None
    assert (again.trace_id, again.parent_id) == (ctx.trace_id, ctx.parent_id)


def fuzz_collector_answer(data):
    """A collector's answer to an export: the response body (protobuf) and a
    Retry-After value never raise, and give what a sender can use."""
    # The module, not the export function of the same name.
    otlp_http = importlib.import_module("orvel.export.otlp_http")

    rejected, message = otlp_http.rejected_spans(data)
    assert isinstance(rejected, int) and 0 <= rejected < 1 << 63
    assert isinstance(message, str) and len(message) <= 500
    after = otlp_http._retry_after(text_of(data[:64]))
    assert after is None or after >= 0.0


TARGETS = {
    "node": fuzz_node,
    "tree": fuzz_tree,
    "tree_live": fuzz_tree_live,
    "forest": fuzz_forest,
    "nemo": fuzz_nemo,
    "extra": fuzz_extra,
    "dict_writer": fuzz_dict_writer,
    "pickle_node": fuzz_pickle_node,
    "pickle_tree": fuzz_pickle_tree,
    "pickle_stats": fuzz_pickle_stats,
    "recording": fuzz_recording,
    "trace_context": fuzz_trace_context,
    "collector_answer": fuzz_collector_answer,
}
