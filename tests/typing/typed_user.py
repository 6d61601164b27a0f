"""A user's program as type checkers see it: spans that return from inside
`with`, decorated functions that keep their signatures, exports whose result
depends on `dest`. tests/test_typing.py checks it with mypy --strict and
pyright (basedpyright) in strict mode, and runs it.

A line ending in an ignore comment must be an error: both checkers report an
ignore that is not needed (mypy --strict's warn_unused_ignores, pyright's
reportUnnecessaryTypeIgnoreComment), so a signature lost to Any fails here
twice, by assert_type and by the ignore.
"""

from __future__ import annotations

import asyncio
import io
import os
import tempfile
from collections.abc import AsyncIterator, Iterator
from typing import assert_type

import _orvel

import orvel
from orvel import export

rec = orvel.Recorder()


def in_span(x: int) -> int:
    with rec.span("work", n=x):
        return x * 2


def in_default_span(x: int) -> int:
    with orvel.span("work"):
        return x


async def in_async_span(x: int) -> int:
    async with rec.span("work"):
        return x


@rec.trace
def add(a: int, b: int = 1) -> int:
    return a + b


@rec.trace("db.query", kind="sql")
def query(sql: str) -> list[str]:
    return [sql]


@orvel.trace
async def fetch(url: str) -> bytes:
    await asyncio.sleep(0)
    return url.encode()


@orvel.trace(name="count")
def count(n: int) -> Iterator[int]:
    yield from range(n)


@rec.trace
async def ticks(n: int) -> AsyncIterator[int]:
    for i in range(n):
        yield i


class Service:
    @rec.trace
    def handle(self, request: str) -> int:
        return len(request)

    @orvel.trace("service.fetch")
    async def fetch(self, request: str) -> str:
        return request


@orvel.profile
def main(argv: list[str]) -> int:
    return len(argv)


@orvel.profile(max_depth=10)
def scaled(x: float) -> float:
    return x * 2


@rec.profile
def into_rec(x: int) -> str:
    return str(x)


@rec.profile(min_duration=5.0)
async def into_rec_async(x: int) -> int:
    return x


async def run_async() -> None:
    assert_type(await fetch("u"), bytes)
    assert_type(await Service().fetch("r"), str)
    assert_type(await into_rec_async(1), int)
    assert_type(await in_async_span(1), int)
    assert_type([i async for i in ticks(2)], list[int])


def run(out_dir: str) -> None:
    assert_type(in_span(1), int)
    assert_type(in_default_span(1), int)
    assert_type(add(1, b=2), int)
    assert_type(query("select 1"), list[str])
    assert_type(list(count(3)), list[int])
    assert_type(Service().handle("r"), int)
    assert_type(main([]), int)
    assert_type(scaled(1.5), float)
    assert_type(into_rec(3), str)
    asyncio.run(run_async())

    with orvel.profile(rec) as same:
        assert_type(same, orvel.Recorder)
        add(1)
    with rec.profile(c_calls=True) as also:
        assert_type(also, orvel.Recorder)

    assert_type(export.chrome_trace(rec), bytes)
    assert_type(export.perfetto(rec), bytes)
    assert_type(export.collapsed(rec, by_thread=True), bytes)
    assert_type(export.perfetto(rec, os.path.join(out_dir, "t.pftrace")), None)
    assert_type(export.speedscope(rec, io.BytesIO()), None)
    with open(os.path.join(out_dir, "t.svg"), "wb") as f:
        assert_type(export.flame_svg(rec, f), None)

    path = os.path.join(out_dir, "t.orvel")
    orvel.save(rec, path)
    assert_type(orvel.load(path), list[_orvel.Tree])


def refused() -> None:
    """Calls the checkers must refuse (never run)."""
    add("1")  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]
    Service().handle(2)  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]
    main(1)  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]
    export.chrome_trace(rec, io.StringIO())  # type: ignore[call-overload]  # pyright: ignore[reportCallIssue, reportArgumentType]


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as out:
        run(out)
    print("ran")
