"""OTLP/HTTP encoding: orvel's native protobuf requests against the
OpenTelemetry SDK's OTLP/HTTP exporter encoder, on the same spans.

    python bench/bench_otlp_http.py [--n 20] [--spans 20000] [--rounds 7]

Two recordings: `orvel.profile` of fib(n) (spans without attributes of their
own) and `--spans` spans of a Recorder, each with three attributes (a str, an
int, a float). For each, the SDK's spans are made first, outside the timed
part, by handing the recording to `export.to_otel` with an exporter that only
keeps them. Then, round by round and interleaved (the order reversed every
other round), the CPU time of:

- orvel: `otlp_requests(rec)`, the uncompressed ExportTraceServiceRequests
  `export.otlp_http` POSTs (8,000 spans a request), ids made and all;
- SDK: `encode_spans(spans).SerializePartialToString()` of
  `opentelemetry.exporter.otlp.proto.common`, what the SDK's OTLP/HTTP
  exporter runs on each batch before compressing it.

Compression and the network are left out of both. Medians and min-max over
the rounds, per span; the ratio is taken round by round.
"""

from __future__ import annotations

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from _common import Figure, Report, command_line, ratio, rounds, timed  # noqa: E402
from opentelemetry.exporter.otlp.proto.common.trace_encoder import (  # noqa: E402
    encode_spans,
)
from opentelemetry.sdk.trace.export import (  # noqa: E402
    SpanExporter,
    SpanExportResult,
)

import orvel  # noqa: E402
from orvel import export  # noqa: E402
from orvel.export.otlp_http import otlp_requests  # noqa: E402


def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)


class Keep(SpanExporter):
    """An exporter that keeps what it is given."""

    def __init__(self) -> None:
        self.spans: list = []

    def export(self, spans):
        self.spans.extend(spans)
        return SpanExportResult.SUCCESS

    def shutdown(self) -> None:
        pass


def sdk_spans(rec) -> list:
    keep = Keep()
    export.to_otel(rec, keep, batch_size=8000)
    return keep.spans


def recordings(n: int, spans: int) -> dict:
    with orvel.profile() as traced:
        fib(n)
    rec = orvel.Recorder()
    for i in range(spans // 5):
        with rec.span("request", route="/items/{id}", status=200, ratio=0.25):
            for _ in range(4):
                with rec.span("query", table="items", rows=i, cost=1.5):
                    pass
    return {f"orvel.profile(fib({n}))": traced, f"{spans} spans, 3 attributes": rec}


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=20)
    ap.add_argument("--spans", type=int, default=20000)
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()
    report = Report(command_line())
    rows = []
    for label, rec in recordings(args.n, args.spans).items():
        spans = sdk_spans(rec)
        count = sum(n for _, n in otlp_requests(rec))
        assert count == len(spans), (count, len(spans))
        samples = rounds(
            {
                "orvel": timed(otlp_requests, rec),
                "sdk": timed(
                    lambda s=spans: encode_spans(s).SerializePartialToString()
                ),
            },
            args.rounds,
        )
        ours = Figure(samples["orvel"]) / count
        sdk = Figure(samples["sdk"]) / count
        faster = ratio(sdk, ours)
        report.target(
            f"`otlp_http` encoding per span, {label}",
            ratio(ours, sdk),
            0.2,
            against="the OpenTelemetry SDK's encoder",
        )
        rows.append(
            [
                label,
                f"{count:,}",
                f"{ours.fmt(0)} ({ours.spread(0)})",
                f"{sdk.fmt(0)} ({sdk.spread(0)})",
                f"{faster.fmt(1)}x ({faster.spread(1)})",
            ]
        )
    report.table(
        f"CPU ns a span, median (min-max) of {args.rounds} interleaved rounds",
        ["recording", "spans", "orvel otlp_requests", "SDK encode_spans", "faster"],
        rows,
        "lrrrr",
        headline=4,
    )
    report.note("Target: orvel encodes at least 5x faster per span than the SDK.")
    report.finish()


if __name__ == "__main__":
    main()
