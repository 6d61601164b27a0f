"""Turns the benchmarks' Markdown tables into one figure (PNG or SVG).

    python bench/bench_cli.py > cli.md
    python bench/plot.py cli.md [more.md ...] -o bench.svg [--column "x read"]

Each Markdown table found in the inputs becomes one panel: a horizontal bar
per row, labelled by the row's first cell, of the numeric column named by
--column (default: the table's last column that holds numbers). The text line
just above a table, if any, becomes the panel's title. Needs matplotlib (the
`bench` extra); the output format follows the file name's ending.
"""

import argparse
import re
import sys


def tables(text):
    """(title, header, rows) for each Markdown table in `text`."""
    found = []
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        if (
            lines[i].startswith("|")
            and i + 1 < len(lines)
            and re.match(r"^\|(\s*:?-+:?\s*\|)+\s*$", lines[i + 1])
        ):
            header = [c.strip() for c in lines[i].strip().strip("|").split("|")]
            rows = []
            j = i + 2
            while j < len(lines) and lines[j].startswith("|"):
                rows.append([c.strip() for c in lines[j].strip().strip("|").split("|")])
                j += 1
            title = ""
            k = i - 1
            while k >= 0 and not lines[k].strip():
                k -= 1
            if k >= 0 and not lines[k].startswith("|"):
                title = lines[k].strip()
            found.append((title, header, rows))
            i = j
        else:
            i += 1
    return found


def number(cell):
    m = re.search(r"-?\d+(?:\.\d+)?(?:[eE][-+]?\d+)?", cell.replace(",", ""))
    return float(m.group()) if m else None


def pick_column(header, rows, wanted):
    if wanted is not None:
        return header.index(wanted) if wanted in header else None
    for c in range(len(header) - 1, 0, -1):
        if rows and all(number(r[c]) is not None for r in rows if len(r) > c):
            return c
    return None


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("inputs", nargs="+", help="files holding Markdown tables")
    ap.add_argument("-o", "--output", required=True, help="figure file (.png, .svg)")
    ap.add_argument("--column", help="header of the column to plot")
    opts = ap.parse_args(argv)

    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        sys.exit("plot.py needs matplotlib: pip install '.[bench]'")

    panels = []
    for path in opts.inputs:
        with open(path, encoding="utf-8") as f:
            for title, header, rows in tables(f.read()):
                col = pick_column(header, rows, opts.column)
                if col is None:
                    continue
                labels = [r[0].replace("`", "") for r in rows if len(r) > col]
                values = [number(r[col]) or 0.0 for r in rows if len(r) > col]
                panels.append((title or path, header[col], labels, values))
    if not panels:
        sys.exit("no table with a numeric column found")

    height = sum(0.6 + 0.3 * len(p[2]) for p in panels)
    fig, axes = plt.subplots(
        len(panels), 1, figsize=(8, max(2.5, height)), squeeze=False
    )
    for ax, (title, column, labels, values) in zip(axes[:, 0], panels, strict=True):
        ax.barh(range(len(values)), values, color="#4c72b0")
        ax.set_yticks(range(len(values)), labels)
        ax.invert_yaxis()
        ax.set_xlabel(column)
        ax.set_title(title, fontsize=9, loc="left")
        for y, v in enumerate(values):
            ax.text(v, y, f" {v:g}", va="center", fontsize=8)
    fig.tight_layout()
    fig.savefig(opts.output)
    print(f"wrote {opts.output}")


if __name__ == "__main__":
    main()
