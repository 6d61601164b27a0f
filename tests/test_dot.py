import math

import _orvel
import pytest

PLUS = '\t"+" [shape="doublecircle" color="orange" style="filled" fillcolor="green"];\n'


def header(shape="circle"):
    return (
        "digraph tree{\n"
        f"\tnode [shape={shape} margin=0 fontcolor=blue fontsize=9 width=0.5 "
        "style=filled]\n\tedge [fontsize=8]\n\trankdir=LR\n\n"
    )


def label(name, span):
    return (
        f'\t"{name}"[shape=record color=green style=filled fillcolor=yellow '
        f'label="{name} | {span} "];\n'
    )


def parse(text, shape="circle"):
    """Splits DOT text into its node lines and its runs of edges.

    Checks what holds whatever the hash order: the exact header, node lines
    before edge lines, each parent's edges in one contiguous run, and the final
    "}" with no line feed after it. Returns (sorted node lines, runs), where
    runs is a list of (parent, [children]). Every virtual name is drawn as "+",
    so several node lines and several runs may be the "+" ones."""
    assert text.startswith(header(shape))
    assert text.endswith("}") and not text.endswith("\n}\n")
    body = text[len(header(shape)) : -1]
    lines = body.splitlines(keepends=True)
    assert all(line.endswith(";\n") for line in lines)
    nodes = [line for line in lines if " -> " not in line]
    edges = [line for line in lines if " -> " in line]
    assert lines == nodes + edges
    runs = []
    for line in edges:
        parent, child = line[1:-2].split(" -> ")
        if not runs or runs[-1][0] != parent:
            runs.append((parent, []))
        runs[-1][1].append(child)
    return sorted(nodes), runs


def groups(runs):
    """The runs as a dict; a parent other than "+" must have a single run."""
    out = {}
    for parent, children in runs:
        assert parent not in out, f"edges of {parent} are split"
        out[parent] = children
    return out


def build(*children):
    """A tree whose virtual root has the given (name, start, end, [kids]) nodes."""
    tree = _orvel.Tree("t")
    pending = [(tree.root, list(children))]
    while pending:
        parent, kids = pending.pop()
        for name, start, end, *rest in kids:
            node = _orvel.Node(name, start, end)
            parent.append(node)
            pending.append((node, rest[0] if rest else []))
    return tree


def test_example_tree_from_events():
    tree = _orvel.Tree("job")
    tree.discover("A", 0.0, {})
    tree.discover("B", 0.0, {})
    tree.finish("B", 3.0, {})
    tree.discover("C", 3.0, {})
    tree.finish("C", 9.0, {})
    tree.finish("A", 10.0, {})
    nodes, runs = parse(tree.to_dot_string())
    assert nodes == sorted([PLUS, '\t"A";\n', '\t"B";\n', label("C", "6.000000")])
    assert groups(runs) == {'"+"': ['"A"'], '"A"': ['"B"', '"C"']}


def test_fresh_tree_is_only_the_virtual_root():
    assert _orvel.Tree().to_dot_string() == header() + PLUS + "}"


def test_node_shape_changes_only_the_attribute_block():
    tree = build(("A", 0, 1))
    nodes, _ = parse(tree.to_dot_string("box"), shape="box")
    assert nodes == sorted([PLUS, label("A", "1.000000")])
    # The shape is inserted as it is, even when it is not a Graphviz shape.
    assert tree.to_dot_string("a b%s").startswith(header("a b%s"))


def test_empty_root_exports_an_empty_graph():
    tree = _orvel.Tree()
    tree.root = None
    assert tree.to_dot_string() == header() + "}"


@pytest.mark.parametrize(
    "children, expected",
    [
        pytest.param(
            [("B", 0, 5), ("C", 10, 15)], label("B", "5.000000"), id="tie-first"
        ),
        pytest.param(
            [("B", 0, 5), ("C", 10, 15.5)], label("C", "5.500000"), id="greater"
        ),
        pytest.param(
            [("B", 5, 0), ("C", 9, 1)], label("B", "-5.000000"), id="negative"
        ),
        pytest.param(
            [("B", 0, math.nan), ("C", 0, 1e-9)], label("C", "0.000000"), id="nan-never"
        ),
        pytest.param(
            [("B", 0, -3e9), ("C", math.inf, math.inf)], None, id="none-qualifies"
        ),
    ],
)
def test_longest_leaf(children, expected):
    nodes, _ = parse(build(("A", 0, 100, children)).to_dot_string())
    labelled = [line for line in nodes if "label=" in line]
    assert labelled == ([expected] if expected else [])


def test_inner_nodes_never_compete():
    # A spans 100 but has a child; the only leaf spans 1.
    nodes, _ = parse(build(("A", 0, 100, [("B", 0, 1)])).to_dot_string())
    assert nodes == sorted([PLUS, '\t"A";\n', label("B", "1.000000")])


@pytest.mark.parametrize("span", [math.nan, -2147483648.0, -1e300])
def test_childless_ordinary_root_without_a_qualifying_span(span):
    tree = _orvel.Tree()
    tree.root = _orvel.Node("R", 0.0, span)
    assert tree.to_dot_string() == header() + label("R", "-2147483648.000000") + "}"


def test_childless_ordinary_root_is_its_own_longest_leaf():
    tree = _orvel.Tree()
    tree.root = _orvel.Node("R", 1.0, 3.5)
    assert tree.to_dot_string() == header() + label("R", "2.500000") + "}"


def test_names_shared_by_several_nodes():
    # Two parents named P: their links gather under one name in walk order,
    # including a P met inside the first P's subtree before its second child.
    tree = build(
        ("P", 0, 10, [("a", 0, 1, [("P", 0, 1, [("c", 0, 0.5)])]), ("b", 2, 2.5)]),
        ("P", 20, 30, [("B", 20, 21), ("B", 22, 23)]),
    )
    nodes, runs = parse(tree.to_dot_string())
    assert nodes == sorted(
        [PLUS, '\t"P";\n', '\t"a";\n', '\t"b";\n', '\t"c";\n', label("B", "1.000000")]
    )
    assert groups(runs) == {
        '"+"': ['"P"', '"P"'],
        '"P"': ['"a"', '"c"', '"b"', '"B"', '"B"'],
        '"a"': ['"P"'],
    }


def test_virtual_names_draw_as_plus():
    # Every name starting with "None" is a "+" node of its own, with its edges
    # leaving "+"; a child named None is still written by name as a target.
    tree = build(
        ("Nonexistent", 0, 5, [("x", 0, 1), ("None", 2, 4, [("y", 2, 3)])]),
        ("Non", 0, 1),
    )
    nodes, runs = parse(tree.to_dot_string())
    assert nodes == sorted(
        [PLUS, PLUS, label("x", "1.000000"), '\t"y";\n', '\t"Non";\n']
    )
    # The root and the nested None share one list, Nonexistent has its own;
    # both groups start at "+", in either order.
    assert [parent for parent, _ in runs] == ['"+"']
    by_none = ['"Nonexistent"', '"y"', '"Non"']
    by_nonexistent = ['"x"', '"None"']
    assert runs[0][1] in (by_none + by_nonexistent, by_nonexistent + by_none)


@pytest.mark.parametrize(
    "name, shown",
    [
        ("50%s %d", "50%s %d"),
        ("a\0b", "a"),
        ('q"uote', 'q"uote'),
        ("f\u00e9\U0001f41f", "f\u00e9\U0001f41f"),
    ],
    ids=["percent", "nul", "quote", "non-ascii"],
)
def test_names_are_written_unchanged_up_to_nul(name, shown):
    tree = build((name, 0, 1), ("k", 0, 0.5))
    nodes, runs = parse(tree.to_dot_string())
    assert nodes == sorted([PLUS, label(shown, "1.000000"), '\t"k";\n'])
    assert groups(runs) == {'"+"': [f'"{shown}"', '"k"']}


def test_non_utf8_name_fails_to_decode():
    tree = build(("A", 0, 1))
    tree.root.nodes[0].name = b"\xff\xfe"
    with pytest.raises(UnicodeDecodeError):
        tree.to_dot_string()


def test_shared_subtree_is_walked_per_occurrence():
    tree = build(("A", 0, 1), ("B", 0, 1))
    shared = _orvel.Node("S", 0, 9)
    shared.append(_orvel.Node("leaf", 0, 2))
    for parent in tree.root.nodes:
        parent.append(shared)
    edges = groups(parse(tree.to_dot_string())[1])
    assert edges['"S"'] == ['"leaf"', '"leaf"']
    assert edges['"A"'] == ['"S"'] and edges['"B"'] == ['"S"']


@pytest.mark.parametrize("length", [1, 2, 3])
def test_cycle_raises_value_error(length):
    tree = _orvel.Tree()
    ring = [_orvel.Node(f"n{i}", 0, 1) for i in range(length)]
    for i, node in enumerate(ring):
        node.append(ring[(i + 1) % length])
    tree.root.append(ring[0])
    with pytest.raises(ValueError, match="cycle"):
        tree.to_dot_string()
    for node in ring:  # break the ring so it can be freed
        node.nodes = []


def test_million_level_chain(run_py):
    proc = run_py(
        """
        import _orvel
        n = 1_000_000
        t = _orvel.Tree(capacity=n + 2)
        for i in range(n):
            t.discover(f"n{i}", float(i), {})
        for i in reversed(range(n)):
            t.finish(f"n{i}", float(2 * n - i), {})
        text = t.to_dot_string()
        lines = text.split("\\n")
        print(len(lines), text.count(" -> "), lines[-1])
        print(text.count("label="), '"n999999"[shape=record' in text)
        """
    )
    assert proc.returncode == 0, proc.stderr.decode()
    # 5 header lines (the last empty), the "+" line, n node lines, n edge
    # lines and "}".
    assert proc.stdout.decode().split() == ["2000007", "1000000", "}", "1", "True"]
