"""Memory stays flat over a hundred thousand rounds of every operation,
failing ones included (RSS for native memory, tracemalloc for Python's)."""

import json
import os

import pytest

ROUNDS = int(os.environ.get("ORVEL_LEAK_ROUNDS", 100_000))

SCRIPT = r"""
import copy, gc, json, os, pickle, sys, tracemalloc
import _orvel

# Diagnostic lines (debug info, warnings, mod reports) go to the C stdout.
devnull = os.open(os.devnull, os.O_WRONLY)
os.dup2(devnull, 1)

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

def fails(fn, *exc):
    try:
        fn()
    except exc:
        return
    raise AssertionError("expected a failure")

tree = _orvel.Tree("leak", {"k": 1})
tree.discover("a", 1.0, {"x": 1})
tree.finish("a", 2.0, {"y": "z"})
tree_rec = _orvel.serialize_tree_(tree)
node_rec = _orvel.serialize_node_(tree.root)
stats = _orvel.ForestStats()
forest_rec = _orvel.serialize_forest_(stats)
scrambled = _orvel.nemo_transform("hello " * 20)

def one_round():
    t = _orvel.Tree("r", {}, True, 8)
    t.discover("a", 1.0, {})
    t.discover("b", 1.0, {})
    t.finish("b", 1.0, {})            # dropped
    fails(lambda: t.finish("x", 2.0, {}), RuntimeError)
    t.finish("a", 3.0, {"k": [1, 2]})
    fails(lambda: t.discover("a,b", 1.0, {}), RuntimeError)
    fails(lambda: t.discover(1, 1.0, {}), TypeError)
    fails(lambda: _orvel.Tree(capacity=-1), ValueError)
    t.add_node(_orvel.Node("n", 0.0, 1.0))
    t.add_node(None)
    t.add_node(_orvel.Node("z", 1.0, 1.0))
    n = _orvel.Node("p", 0.0, 2.0, {"q": 1})
    n.add_child(t.root)
    n.append(_orvel.Node())
    fails(lambda: n.append(None), ValueError)
    fails(lambda: _orvel.Node("a,b"), RuntimeError)
    n.nodes = n.nodes[:1]
    str(n); repr(t); str(t.root)
    _orvel.consolidate(_orvel.create_virtual_node_())
    _orvel.create_tmp_tree(); _orvel.create_tmp_node()
    lazy = _orvel.create_tmp_node()   # no dict until read
    n.add_child(lazy); lazy.extra["k"] = 1; lazy.name = "renamed"
    _orvel.deserialize_node_(node_rec).nodes[0].extra
    t.to_dot_string("box")
    _orvel.deserialize_tree_(_orvel.serialize_tree_(t)) == t
    _orvel.deserialize_node_(_orvel.serialize_node_(n))
    _orvel.deserialize_node_(node_rec)
    tree.deserialize(tree_rec)
    fails(lambda: _orvel.deserialize_tree_("t1^x,,z,0,1,1,1e-07,0#%n1*"), ValueError)
    fails(lambda: _orvel.deserialize_node_("n1*[a,x,2.0,0$0#]"), ValueError)
    fails(lambda: _orvel.deserialize_node_("nope"), ValueError)
    _orvel.deserialize_node_("n1*[a,1.0,2.0,0$9#{'x': inf}]")   # warning path
    pickle.loads(pickle.dumps(t)); copy.deepcopy(n); copy.copy(stats)
    _orvel.deserialize_forest_(forest_rec)
    fails(lambda: _orvel.deserialize_forest_("f1^1"), ValueError)
    _orvel.nemo_recover(_orvel.nemo_transform("abc"))
    _orvel.nemo_recover(scrambled)
    fails(lambda: _orvel.nemo_recover("abc"), RuntimeError)
    fails(lambda: _orvel.nemo_recover(""), RuntimeError)
    _orvel.uuid(); _orvel.time_us(); _orvel.time_s()
    _orvel.mod("json", "dumps", False)
    _orvel.mod("", "", True)  # fails at once, without a search of sys.path
    _orvel.mod("json", "no_such_attr", False)
    _orvel._exe("x = 1", {})
    fails(lambda: _orvel._exe("raise KeyError(1)", {}), KeyError)

for _ in range(WARM_ROUNDS):
    one_round()
gc.collect()
tracemalloc.start()
rss0, py0 = rss(), tracemalloc.get_traced_memory()[0]
for _ in range(MEASURED_ROUNDS):
    one_round()
gc.collect()
rss1, py1 = rss(), tracemalloc.get_traced_memory()[0]
sys.stderr.write(json.dumps({"rss0": rss0, "rss1": rss1, "py0": py0, "py1": py1}))
"""


@pytest.mark.slow
@pytest.mark.skipif(
    bool(os.environ.get("ORVEL_UNDER_SANITIZER")),
    reason="RSS under a sanitizer's allocator says nothing about leaks",
)
def test_memory_is_flat_over_many_rounds(run_py):
    script = SCRIPT.replace("WARM_ROUNDS", str(ROUNDS // 10))
    proc = run_py(script.replace("MEASURED_ROUNDS", str(ROUNDS)), timeout=1800)
    assert proc.returncode == 0, proc.stderr.decode()[-3000:]
    figures = json.loads(proc.stderr.decode().splitlines()[-1])
    rss_growth = figures["rss1"] - figures["rss0"]
    py_growth = figures["py1"] - figures["py0"]
    print(
        f"after {ROUNDS} rounds: RSS {figures['rss0']} -> {figures['rss1']} "
        f"({rss_growth:+d} B), Python heap {py_growth:+d} B"
    )
    # A leak of even one small object per round would show as megabytes.
    assert rss_growth < 2 * 1024 * 1024
    assert py_growth < 256 * 1024
