"""Rows i1-i5: the high-level file API (``quorvex.open``, ``quorvex.os``) against its peers.

Each row is written the way a user of each library writes it: ``async for
line in f`` over a text file, a binary ``readline`` loop, ``await stat``, 100
tasks appending JSON lines to one handle, and a chunked copy with
``async with`` on both ends. The baseline does the same with the built-in
``open`` and ``os`` inside the coroutine. Peers that need a lock to stay
correct (JSON lines) take one. A contender without such an API, or whose
library needs its own event loop (trio), reports the row as not run.

Sizes follow the run's mode: the full sizes at ``--full`` and scale 1,
scaled down with the bulk file otherwise.
"""

from __future__ import annotations

import asyncio
import importlib
import json
import os
import random
from typing import Any, Awaitable, Callable, Dict

from .contenders import Unsupported
from .fixture import Fixture
from .model import Measurement, Row, RunEnv, Workload, timed
from .settings import FULL, MiB
from .userfiles import OpenThenEnter

TEXT_FILE = 100 * MiB
COPY_FILE = 200 * MiB
STAT_CALLS = 20_000
JSON_TASKS = 100
JSON_LINES_PER_TASK = 1_000
COPY_CHUNK = 1 * MiB

_WORDS = ["alpha", "beta", "gamma", "delta", "x", "longerwordhere", "数据", "文件", "読み込み",
          "δέλτα", "🙂"]


def _factor(fx: Fixture) -> float:
    return fx.sizes.bulk_file / FULL.bulk_file


def _sizes(fx: Fixture) -> Dict[str, int]:
    f = _factor(fx)
    return {
        "text": max(MiB, round(TEXT_FILE * f)),
        "copy": max(MiB, round(COPY_FILE * f / MiB) * MiB),
        "stats": max(100, round(STAT_CALLS * f)),
        "lines": max(10, round(JSON_LINES_PER_TASK * f)),
    }


def text_path(fx: Fixture, size: int) -> str:
    """A UTF-8 file of mixed line lengths with some CJK text, made once per run."""
    path = os.path.join(fx.root, f"api-text-{size}.txt")
    if not os.path.exists(path):
        rng = random.Random(fx.seed)
        lines, total = [], 0
        while total < size:
            line = " ".join(rng.choice(_WORDS) for _ in range(rng.choice((0, 1, 3, 8, 15, 40))))
            line += "\n"
            lines.append(line)
            total += len(line.encode())
        with open(path, "w", encoding="utf-8") as out:
            out.writelines(lines)
    return path


def copy_source(fx: Fixture, size: int) -> str:
    path = os.path.join(fx.root, f"api-copy-{size}.bin")
    if not os.path.exists(path):
        block = random.Random(fx.seed + 9).randbytes(MiB)
        with open(path, "wb") as out:
            for _ in range(size // MiB):
                out.write(block)
    return path


# --- what each library's user writes ---------------------------------------------

class Builtin:
    """The baseline: the built-in open and os inside the coroutine."""

    @staticmethod
    async def text_lines(path: str) -> int:
        n = 0
        with open(path, encoding="utf-8") as f:
            for _ in f:
                n += 1
        return n

    @staticmethod
    async def binary_lines(path: str) -> int:
        n = 0
        with open(path, "rb") as f:
            while f.readline():
                n += 1
        return n

    @staticmethod
    async def stats(path: str, count: int) -> int:
        return sum(os.stat(path).st_size > 0 for _ in range(count))

    @staticmethod
    async def json_lines(path: str, tasks: int, lines: int) -> None:
        with open(path, "a", encoding="utf-8") as f:
            async def writer(task: int) -> None:
                for i in range(lines):
                    f.write(json.dumps({"task": task, "i": i}) + "\n")
                    await asyncio.sleep(0) if i % 16 == 0 else None

            await asyncio.gather(*(writer(t) for t in range(tasks)))

    @staticmethod
    async def copy(src: str, dst: str) -> int:
        total = 0
        with open(src, "rb") as f, open(dst, "wb") as g:
            while chunk := f.read(COPY_CHUNK):
                total += g.write(chunk)
        return total


def async_flavour(open_file: Callable[..., Any], stat: Callable[[str], Awaitable[Any]],
                   needs_lock: bool) -> Any:
    """The four rows for a library with an async ``open``; ``needs_lock`` adds the
    lock its concurrent line writers need to keep lines whole."""

    class Flavour:
        @staticmethod
        async def text_lines(path: str) -> int:
            n = 0
            async with open_file(path, encoding="utf-8") as f:
                async for _ in f:
                    n += 1
            return n

        @staticmethod
        async def binary_lines(path: str) -> int:
            n = 0
            async with open_file(path, "rb") as f:
                while await f.readline():
                    n += 1
            return n

        @staticmethod
        async def stats(path: str, count: int) -> int:
            return sum([(await stat(path)).st_size > 0 for _ in range(count)])

        @staticmethod
        async def json_lines(path: str, tasks: int, lines: int) -> None:
            lock = asyncio.Lock()
            async with open_file(path, "a", encoding="utf-8") as f:
                async def writer(task: int) -> None:
                    for i in range(lines):
                        line = json.dumps({"task": task, "i": i}) + "\n"
                        if needs_lock:
                            async with lock:
                                await f.write(line)
                        else:
                            await f.write(line)

                await asyncio.gather(*(writer(t) for t in range(tasks)))

        @staticmethod
        async def copy(src: str, dst: str) -> int:
            total = 0
            async with open_file(src, "rb") as f, open_file(dst, "wb") as g:
                while chunk := await f.read(COPY_CHUNK):
                    total += await g.write(chunk)
            return total

    return Flavour


def _flavour_for(contender: Any) -> Any:
    name = contender.name
    if name == "sync":
        return Builtin
    if name == "quorvex":
        qv = importlib.import_module("quorvex")
        if not hasattr(qv, "open"):
            raise Unsupported("this quorvex has no high-level open")
        import quorvex.os as qos
        return async_flavour(qv.open, qos.stat, needs_lock=False)
    if name == "aiofiles":
        aiofiles = importlib.import_module("aiofiles")
        aos = importlib.import_module("aiofiles.os")
        return async_flavour(aiofiles.open, aos.stat, needs_lock=True)
    if name == "anyio":
        anyio = importlib.import_module("anyio")
        return async_flavour(lambda *a, **k: OpenThenEnter(anyio.open_file(*a, **k)),
                              lambda p: anyio.Path(p).stat(), needs_lock=True)
    if name == "trio":
        raise Unsupported("trio runs only on its own event loop")
    if name.startswith("quorvex["):
        raise Unsupported("these rows time quorvex on its default backend only")
    raise Unsupported("no high-level file API of its own")


# --- the rows -------------------------------------------------------------------

async def run_api(c: Any, fx: Fixture, env: RunEnv) -> Dict[str, Measurement]:
    try:
        flavour = _flavour_for(c)
    except Unsupported as exc:
        env.not_run(("i1", "i2", "i3", "i4", "i5"), exc)
        return {}
    sizes = _sizes(fx)
    text = text_path(fx, sizes["text"])
    expected_lines = await Builtin.binary_lines(text)
    out: Dict[str, Measurement] = {}

    seconds, n = await timed(lambda: flavour.text_lines(text))
    check("i1 lines", n, expected_lines)
    out["i1"] = Measurement(seconds, n, os.path.getsize(text))

    seconds, n = await timed(lambda: flavour.binary_lines(text))
    check("i2 lines", n, expected_lines)
    out["i2"] = Measurement(seconds, n, os.path.getsize(text))

    seconds, n = await timed(lambda: flavour.stats(text, sizes["stats"]))
    check("i3 stats", n, sizes["stats"])
    out["i3"] = Measurement(seconds, sizes["stats"])

    path = fx.scratch_path("jsonl")
    try:
        seconds, _ = await timed(lambda: flavour.json_lines(path, JSON_TASKS, sizes["lines"]))
        _check_json_lines(path, JSON_TASKS, sizes["lines"])
    finally:
        os.unlink(path)
    out["i4"] = Measurement(seconds, JSON_TASKS * sizes["lines"])

    src, dst = copy_source(fx, sizes["copy"]), fx.scratch_path("copy")
    try:
        seconds, n = await timed(lambda: flavour.copy(src, dst))
        check("i5 copy", os.path.getsize(dst), sizes["copy"])
    finally:
        os.unlink(dst)
    out["i5"] = Measurement(seconds, -(-sizes["copy"] // COPY_CHUNK), sizes["copy"])
    return out


def check(what: str, got: int, want: int) -> None:
    if got != want:
        raise AssertionError(f"{what}: {got}, expected {want}")


def _check_json_lines(path: str, tasks: int, lines: int) -> None:
    """Every line whole, every task's lines in its own order."""
    seen = [0] * tasks
    with open(path, encoding="utf-8") as f:
        for line in f:
            record = json.loads(line)
            check("json line order", record["i"], seen[record["task"]])
            seen[record["task"]] += 1
    check("json lines", sum(seen), tasks * lines)


def _text_title(s: Any) -> str:
    return f"api: async for line over a {round(TEXT_FILE * s.bulk_file / FULL.bulk_file / MiB)} MiB UTF-8 text file"


API_WORKLOADS = (
    Workload("i", (
        Row("i1", lambda s: _text_title(s) + " (mixed lengths, some CJK)"),
        Row("i2", lambda s: "api: the same file, binary readline loop"),
        Row("i3", lambda s: f"api: {max(100, round(STAT_CALLS * s.bulk_file / FULL.bulk_file)):,} "
                            f"awaited stat calls"),
        Row("i4", lambda s: f"api: {JSON_TASKS} tasks appending JSON lines to one handle "
                            f"(peers hold a lock)"),
        Row("i5", lambda s: f"api: chunked 1 MiB copy of a "
                            f"{max(1, round(COPY_FILE * s.bulk_file / FULL.bulk_file / MiB))} MiB "
                            f"file, async with on both ends"),
    ), run_api),
)
