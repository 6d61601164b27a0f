"""The formats the command line writes, in one table: for each `--format`,
the function that writes it, the file endings that name it, how to open the
result, and the file `orvel run` writes when not told where."""

from __future__ import annotations

import os
from collections.abc import Callable
from dataclasses import dataclass

import _orvel

from orvel._files import AtomicFile
from orvel.recording import Progress, save

# (trees, path, progress) -> None; `path` appears complete or not at all.
# Only the record writer reports progress.
Writer = Callable[[list[_orvel.Tree], str, "Progress | None"], None]


@dataclass(frozen=True)
class Format:
    name: str  # as --format takes it
    write: Writer
    viewer: str  # how to open the file, with {0} for its path
    default_name: str  # what `orvel run` writes without -o
    # Endings that name the format without --format, each with its dot; an
    # ending of two parts (".trace.json") also names the file that is just
    # it without the dot ("trace.json", as the demo and the README write).
    suffixes: tuple[str, ...] = ()


def _record(trees: list[_orvel.Tree], path: str, progress: Progress | None) -> None:
    save(trees, path, progress=progress)


def _dot(trees: list[_orvel.Tree], path: str, progress: Progress | None) -> None:
    with AtomicFile(path) as f:
        for t in trees:
            f.write(t.to_dot_string().encode("utf-8"))


def _exporter(name: str) -> Writer:
    """The writer that calls orvel.export's `name`. The export package is
    imported when a file is written, not with the table: `orvel show` and
    `orvel stats` read the table for their arguments and start faster without
    the exporters and what they import."""

    def write(trees: list[_orvel.Tree], path: str, progress: Progress | None) -> None:
        from orvel import export

        getattr(export, name)(trees, path)

    return write


def _in_order(tops: list[_orvel.Node]) -> bool:
    """Whether no top-level node starts before the one before it ends: the
    one-shot export clamps such a node after its sibling, a sink does not
    (its subtrees come one at a time)."""
    return all(a.end <= b.start for a, b in zip(tops, tops[1:], strict=False))


def _collapsed(trees: list[_orvel.Tree], path: str, progress: Progress | None) -> None:
    """Folded stacks through the streaming sink, one top-level subtree at a
    time: it folds paths into a trie and writes the lines in blocks, where
    the one-shot export holds every path's text, and the whole output, at
    once (a chain 20 000 calls deep made gigabytes)."""
    from orvel import export

    tops = [t.root.nodes for t in trees]
    if not all(_in_order(nodes) for nodes in tops):
        export.collapsed(trees, path)
        return
    with AtomicFile(path) as f:
        sink = export.CollapsedSink(f)
        for t, nodes in zip(trees, tops, strict=True):
            for node in nodes:
                sink(node, t)
        sink.close()


FORMATS: dict[str, Format] = {
    f.name: f
    for f in [
        Format(
            "record",
            _record,
            "orvel show {0}  (or orvel.load in Python)",
            "orvel.orvel",
            (".orvel",),
        ),
        Format(
            "dot",
            _dot,
            "dot -Tsvg {0} -o tree.svg  (Graphviz)",
            "orvel.dot",
            (".dot", ".gv"),
        ),
        Format(
            "chrome",
            _exporter("chrome_trace"),
            "chrome://tracing or https://ui.perfetto.dev (Open trace file)",
            "orvel.chrome.json",
            (".chrome.json", ".trace.json"),
        ),
        Format(
            "perfetto",
            _exporter("perfetto"),
            "https://ui.perfetto.dev (Open trace file)",
            "orvel.perfetto-trace",
            (".perfetto-trace", ".pftrace"),
        ),
        Format(
            "speedscope",
            _exporter("speedscope"),
            "https://www.speedscope.app (drop the file)",
            "orvel.speedscope.json",
            (".speedscope.json",),
        ),
        Format(
            "collapsed",
            _collapsed,
            "flamegraph.pl {0} > flame.svg, or https://www.speedscope.app",
            "orvel.folded",
            (".folded", ".collapsed"),
        ),
        Format(
            "otlp",
            _exporter("otlp_json"),
            # One JSON body per line (a line per thread), so each line is
            # its own POST.
            "an OpenTelemetry collector, POSTing each line on its own to "
            "/v1/traces: while IFS= read -r "
            "line; do printf '%s' \"$line\" | curl -sS -H 'Content-Type: "
            "application/json' --data-binary @- "
            "http://localhost:4318/v1/traces; done < {0}",
            "orvel.otlp.json",
            (".otlp.json",),
        ),
        Format(
            "svg",
            _exporter("flame_svg"),
            "any web browser",
            "orvel.svg",
            (".svg",),
        ),
    ]
}


def by_suffix(path: str) -> Format | None:
    """The format `path`'s ending names, if any: the longest ending that
    matches (".otlp.json" is not any ".json")."""
    name = os.path.basename(path).lower()
    best: Format | None = None
    longest = 0
    for f in FORMATS.values():
        for ending in f.suffixes:
            whole = ending.count(".") > 1 and name == ending[1:]
            if (whole or (name.endswith(ending) and name != ending)) and len(
                ending
            ) > longest:
                best, longest = f, len(ending)
    return best
