"""The package's own imports: no module imports one that imports it back,
counting imports inside functions too."""

import ast
import os
import subprocess
import sys
import textwrap

import orvel

PACKAGE = os.path.dirname(orvel.__file__)


def modules():
    """{dotted name: path or None for a native module} of the installed package."""
    found = {}
    for dirpath, _, files in os.walk(PACKAGE):
        rel = os.path.relpath(dirpath, os.path.dirname(PACKAGE))
        prefix = rel.replace(os.sep, ".")
        for f in files:
            stem, _, ext = f.partition(".")
            if ext == "py":
                name = prefix if stem == "__init__" else f"{prefix}.{stem}"
                found[name] = os.path.join(dirpath, f)
            elif ext.endswith("so"):
                found.setdefault(f"{prefix}.{stem}", None)
    return found


def imports(name, path, known):
    """The package's modules that the module `name` at `path` imports."""
    package = name if path.endswith("__init__.py") else name.rpartition(".")[0]
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read())
    out = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            out |= {a.name for a in node.names}
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                parts = package.split(".")[: len(package.split(".")) - node.level + 1]
                base = ".".join([*parts, base] if base else parts)
            for a in node.names:
                sub = f"{base}.{a.name}"
                out.add(sub if sub in known else base)
    return {m for m in out if m in known and m != name}


def test_no_import_circles():
    known = modules()
    assert {"orvel", "orvel.tracer", "orvel.recorder", "orvel._native"} <= set(known)
    graph = {n: imports(n, p, known) if p else set() for n, p in known.items()}
    circles = []
    for start in graph:
        seen, todo = set(), [start]
        while todo:
            for dep in graph[todo.pop()]:
                if dep not in seen:
                    seen.add(dep)
                    todo.append(dep)
        if start in seen:
            circles.append(start)
    assert circles == [], {n: sorted(graph[n]) for n in circles}


def test_import_loads_only_what_recording_spans_needs():
    """`import orvel` leaves asyncio, ssl, the recording format's and the
    exporters' dependencies for first use; every public name still resolves,
    `dir` lists them, and importing the modules `diff` and `query` keeps the
    functions of those names in place."""
    code = textwrap.dedent("""
        import sys
        import orvel
        heavy = ["asyncio", "ssl", "socket", "inspect", "dataclasses", "datetime",
                 "decimal", "uuid", "zoneinfo", "tempfile", "runpy", "orvel.export",
                 "orvel.recording", "orvel.context", "orvel.query"]
        print(sorted(m for m in heavy if m in sys.modules))
        print(sorted(set(orvel.__all__) - set(dir(orvel))))
        import orvel.diff, orvel.query, orvel.cli.diff
        from orvel import *
        print([n for n in orvel.__all__ if getattr(orvel, n, None) is None])
        print(callable(orvel.diff) and callable(orvel.query), type(orvel.diff).__name__)
        print(orvel.load is orvel.recording.load, TraceContext is orvel.context.TraceContext)
        try:
            orvel.no_such_name
        except AttributeError as e:
            print(e)
    """)
    out = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=60
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "[]",
        "[]",
        "[]",
        "True function",
        "True True",
        "module 'orvel' has no attribute 'no_such_name'",
    ]
