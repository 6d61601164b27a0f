"""Writes the seed corpora of the fuzz targets from real records.

    python fuzz/make_corpus.py [OUT_DIR]     (default: fuzz/corpus)

One directory per target (see fuzz/targets.py), one UTF-8 file per seed. The
records are written by the module itself, so the seeds follow the writers as
they are; a few hand-written texts add the known malformed shapes. Nothing
here is committed: the seeds are made afresh before every run.
"""

import contextlib
import datetime
import decimal
import os
import shutil
import sys
import uuid
import zlib

import _orvel as o

from orvel import recording

INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1

# Dicts whose texts hold escapes, non-ASCII characters, the record's own
# structural characters and every literal form str() writes.
EXTRAS = [
    {"k": 1},
    {"k": "é"},
    {"q": 'it\'s "x"\n\t\\\r\x00\x7f', "u": "\U0001f600\u20ac", "s": "\ud800"},
    {"b": b"\x00\xff'\"\\", "e": b""},
    {"marks": "#$[],*%^\U0001f183", "#": "[", "]": 1},
    {"n": [1, -2.5, None, True, False, (1,), (), (1, 2)], "big": 10**40, "neg": -7},
    {"f": [-0.0, 5e-324, 1e16, 1e-07, 0.1 + 0.2, 1.7976931348623157e308]},
    {"nested": {"a": {"b": [{}, {"c": ({"d": [[]]},)}]}}},
    {1: "int key", 2.5: "float key", (1, "t"): "tuple key", None: 0, b"k": 1},
    {"x": float("inf")},  # not a literal: reading it warns and keeps {}
    {"c": 1 + 2j},
]


def chain(depth):
    """A node with `depth` levels below it, built without recursion; short
    fields keep the seed small."""
    top = cur = o.Node()
    for _ in range(1, depth):
        nxt = o.Node()
        cur.append(nxt)
        cur = nxt
    return top


def node_records():
    a = o.Node("a", 1.0, 2.5, {"k": 1})
    a.append(o.Node("b", 1.5, 2.0))
    yield o.serialize_node_(a)  # the worked example
    yield o.serialize_node_(o.Node())
    yield o.serialize_node_(None)
    for i, extra in enumerate(EXTRAS):
        n = o.Node(f"n{i}é#*", -1.5, float("inf"), extra)
        n.nid = 2**31 - 1 if i % 2 else i
        n.append(o.Node("child", float("nan"), -0.0, EXTRAS[(i + 1) % len(EXTRAS)]))
        yield o.serialize_node_(n)
    wide = o.Node("wide", 0.0, 1.0)
    for i in range(200):
        wide.append(o.Node(f"w{i}", i / 7, i / 3, {"i": i} if i % 3 else {}))
    yield o.serialize_node_(wide)
    yield o.serialize_node_(chain(1000))
    big = o.Node("big", 1e300, 5e-324)
    big.nid = 2**32 - 1
    yield o.serialize_node_(big)
    yield "n1*[a,1,2,3$0#]][b,1,2,3$0#]"  # a stray ']' and a second top section
    yield "n1*xy[a,1,2,3$0#]zz[b,0x1p3,-inf,-4$0#]]tail"
    yield "x1*[a,1,2,3$0#]"
    yield "n01*[a, 1e5 ,+2,  7x$3#{1:2}]"
    yield "n2*[a,1,2,3$0#]"
    yield "n1*[a,1,2,3$-1#]"
    yield "n1*[a,1,2,3$99#{}]"
    yield "n1*[a,1,2$0#]"
    yield "n1*[a,1,2,3$"
    yield "[a,1,2,3$0#]"


def event_tree(tid, depth=3, width=3):
    t = o.Tree(tid, {"host": "h1", "pid": 42}, True, 16)
    clock = 0.0
    for w in range(width):
        for d in range(depth):
            clock += 1.0
            t.discover(f"f{w}.{d}", clock, {"d": d} if d % 2 else {})
        for d in reversed(range(depth)):
            clock += 0.5
            t.finish(f"f{w}.{d}", clock, {"w": w, "s": "é"})
    return t


def deep_tree(depth):
    t = o.Tree("deep")
    for _ in range(depth):
        t.discover("", 1.0, {})
    for _ in range(depth):
        t.finish("", 2.0, {})
    return t


def tree_records():
    yield (
        "t1^demo,,0,1,2,1,1e-07,14#{'host': 'h1'}%"
        "n1*[None,inf,inf,0$0#[f,10.0,12.5,0$10#{'p': 'x'}]]"
    )  # worked example
    yield o.serialize_tree_(o.Tree())
    yield o.serialize_tree_(event_tree("events"))
    yield o.serialize_tree_(deep_tree(1000))
    t = event_tree("extras^cut", depth=2, width=2)
    t.non_mono()
    t.mode, t.count, t.depth = 2, -5, 2**31 - 1
    for i, extra in enumerate(EXTRAS):
        n = o.Node(f"e{i}", float(i), float(i + 1), extra)
        t.root.append(n)
    t.extra = {"k": "é", "marks": "%#,^"}
    yield o.serialize_tree_(t)
    t = o.Tree("rootless", {}, False)
    t.root = None
    yield o.serialize_tree_(t)
    yield ""
    yield "t1^a,b,1,2,3,0,nan,0#%n1*"
    yield "t1^a,b,1,2,4294967296,1,1e-07,0#%n1*"
    yield "t1^a,b,1,2,3,1,1e-07,5#{'k':%n1*"
    yield "t1^a,b,1,2,3,1,1e-07,0#xn1*[None,inf,inf,0$0#]"
    yield "t2^a,,0,0,1,1,1e-07,0#%n1*"
    yield "t1^a,,0,0,1,1,1e-07,0#%n2*[x,1,2,3$0#]"
    yield "s1^a,,0,0,1,1,1e-07,0#%n1*"
    yield "t1^a,,0,0,1"


def forest_records():
    s = o.ForestStats()
    yield o.serialize_forest_(s)
    s.init_time_us = 123
    yield o.serialize_forest_(s)
    s.enabled = s.attach_timestamp = s.fast_fail = True
    s.dio_bytes_r, s.dio_bytes_w = INT64_MIN, INT64_MAX
    s.sio_bytes_r, s.overhead_us = -1, 10**15
    s.orvel_tpl = "line ^ one\nline two é \U0001f600"
    yield o.serialize_forest_(s)
    sep = "\U0001f183"
    yield "x9^" + sep.join(
        [
            "1",
            "12abc",
            " -3",
            "+4",
            "0",
            "0",
            "0",
            "0",
            "2",
            "-1",
            "tpl^",
            "1",
            "extra",
            "",
        ]
    )
    yield "f1^" + sep.join(["0"] * 11)
    yield "f1^" + sep.join(["0"] * 8 + ["4294967296", "0", "", "0"])
    yield "f1" + sep.join(["0"] * 12)


def nemo_texts():
    yield ""
    yield "hello"
    yield "hello é \U0001f600 " * 3
    yield "".join(chr(32 + (i * 7919) % 95) for i in range(300))
    yield "ab" * 2000
    yield next(node_records())
    yield o.serialize_tree_(event_tree("nemo"))


def scrambled():
    for text in nemo_texts():
        yield o.nemo_transform(text)
    yield o.nemo_transform(b"\xff\xfe not utf-8")
    yield "aaaaaae=EnOd"  # the empty input before substitution
    yield ""
    yield "abc"


def extra_texts():
    for extra in EXTRAS:
        yield str(extra)
    yield from [
        "{}",
        "[(1, 2), ('a', 'b')]",
        "{(1, 2), (3, 4)}",
        "{'a': 1e999}",
        "0x10",
        "{'a': -(1)}",
        "{'a': +1, 'b': - 2}",
        "{'a': 1_000, 'b': 0o17, 'c': 0xff}",
        "{'a': u'x', 'b': r'\\d', 'c': 'x' 'y'}",
        "{'a': '''t\nq'''}",
        "{'a': f'x'}",
        "{ 'a' : 1 , }",
        "{'a': 1} # comment",
        "{'a': 1}\n",
        " {'a': 1}",
        "{'a':1}",
        "{'a': 01}",
        "{'a': 1.}",
        "{'a': .5, 'b': 1e5, 'c': 1E-5, 'd': 1_0.0_1}",
        "{'a': '\\N{BULLET}', 'b': '\\0', 'c': '\\777', 'd': '\\q'}",
        "{'a': b'\\x00\\n', 'b': B'x', 'c': rb'\\x'}",
        "{'a': ...}",
        "{'a': [1, 2,]}",
        "{'a': (1)}",
        "{'a': {1: 2}[1]}",
        "{'a': -0j, 'b': (-0-0j), 'c': 1e309j}",
        "{'a': 'é\U0001f600\\u00e9\\U0001f600\\ud800\\udc00'}",
        "{'k': True, True: 1}",
        "[" * 150 + "]" * 150,
        "{'a': " + "[" * 99 + "]" * 99 + "}",
        "9" * 5000,
        "{'a': 0x" + "f" * 4000 + "}",
        "{'a': 1" + "0" * 4300 + "}",
        "{'a': None, }",
        "dict(a=1)",
        "{'a': 'x\\\n'}",
        "{1: 2, 1: 3}",
        "{'a': 1, **{}}",
    ]


def saved_recordings():
    """Saved recordings of the tree records that read, a few cut or damaged,
    and the bare records themselves (which the reader also takes)."""
    trees = []
    for text in tree_records():
        yield text.encode("utf-8")
        with contextlib.suppress(ValueError, IndexError):
            trees.append(o.deserialize_tree_(text))
    for t in trees:
        yield recording.dumps(t)
    whole = recording.dumps(trees)
    yield whole
    yield recording.dumps([])
    yield whole[: len(whole) // 2]
    yield whole[:20]
    yield whole[:-1] + bytes([whole[-1] ^ 1])
    yield recording.MAGIC
    # What version 2 keeps beside the record: names with delimiters, typed
    # attributes, open nodes in and out of the tree; each also as the bare
    # payload, which the target wraps in a file (after a tree-count byte).
    for saved in edge_recordings():
        yield saved
        start = len(recording.MAGIC) + 8  # then the payload
        yield saved[start - 4 : start - 3] + zlib.decompress(saved[start:])


def edge_recordings():
    t = o.Tree("a,b^c", {"pid": 1, "when": datetime.date(2020, 1, 2)})
    t.discover("GET /items[0]", 1.0, {"nan": float("nan"), "big": 7**40})
    t.discover("cost $5", 2.0, {"s": {1, 2}, "d": decimal.Decimal("1.5")})
    t.finish("cost $5", 3.0, {})
    t.discover("open", 4.0, {"t": datetime.datetime(2020, 1, 2, 3, 4, 5)})
    outside = o.Node("outside]", 5.0, 0.0, {"u": uuid.UUID(int=7)})
    outside.append(o.Node("kid", 5.5, 6.0))
    t.stk = [*t.stk, outside]
    yield recording.dumps(t)
    yield recording.dumps([t, o.Tree("idle")])


def write(out, target, texts):
    folder = os.path.join(out, target)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    count = 0
    for count, text in enumerate(texts, 1):
        if isinstance(text, bytes):
            data = text
        else:
            data = text.encode("utf-8", "surrogatepass")
        with open(os.path.join(folder, f"seed-{count:03d}"), "wb") as f:
            f.write(data)
    return count


def trace_contexts():
    """Header values as requests carry them: traceparent, tracestate and
    baggage on three lines, valid and a little off."""
    trace, parent = "4bf92f3577b34da6a3ce929d0e0e4736", "00f067aa0ba902b7"
    for version in ("00", "01", "cc", "ff"):
        for flags in ("00", "01", "ff"):
            yield f"00-{trace}-{parent}-{flags}\nrojo=00f067aa0ba902b7\nk=v".replace(
                "00", version, 1
            )
    yield f"01-{trace}-{parent}-01-extra\na=1,b@v=2\n"
    yield f"00-{trace.upper()}-{parent}-01\n\n"
    yield f"00-{'0' * 32}-{parent}-01\n\n"
    yield "\n".join(
        [f"00-{trace}-{parent}-01", ",".join(f"k{i}=v" for i in range(40)), ""]
    )


def collector_answers():
    """ExportTraceServiceResponse bodies: empty, partial success with and
    without a message, a huge count, cut short; and Retry-After values."""

    def varint(n):
        out = bytearray()
        while True:
            b, n = n & 0x7F, n >> 7
            out.append(b | (0x80 if n else 0))
            if not n:
                return bytes(out)

    def field(number, payload):
        return varint(number << 3 | 2) + varint(len(payload)) + payload

    partial = varint(1 << 3) + varint(5) + field(2, b"too many spans")
    yield b""
    yield field(1, partial)
    yield field(1, varint(1 << 3) + varint(2**64 - 1))
    yield field(1, partial)[:-3]
    yield b"120"
    yield b"Wed, 21 Oct 2026 07:28:00 GMT"
    yield "\u00b9".encode()  # a digit to str.isdigit(), not to float()


def main():
    out = (
        sys.argv[1]
        if len(sys.argv) > 1
        else os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    )
    corpora = {
        "node": node_records,
        "tree": tree_records,
        "tree_live": tree_records,
        "forest": forest_records,
        "nemo": scrambled,
        "extra": extra_texts,
        "pickle_node": node_records,
        "pickle_tree": tree_records,
        "pickle_stats": forest_records,
        "recording": saved_recordings,
        "trace_context": trace_contexts,
        "collector_answer": collector_answers,
    }
    for target, texts in corpora.items():
        print(f"{target}: {write(out, target, texts())} seeds")


if __name__ == "__main__":
    main()
