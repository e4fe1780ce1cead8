"""Row u: what the first open + read + close of a fresh process costs its loop thread.

Each cell starts a fresh interpreter that imports the contender's library,
makes the cell's kind of loop and then, on it, opens the cached data file,
reads 4 KiB and closes it, through the contender as row a does (open_async
for quorvex). The figure is the loop thread's CPU time over those three
calls (thread CPU time, so threads the library starts meanwhile count only
for what starting them costs the loop thread), with their wall time beside;
the baseline is a plain open, pread and close. What a library does at import
is timed apart ('import'). One sample per repetition: the figures are
medians over the repetitions.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import importlib
import json
import time
from typing import Any

from .child import child_command
from .contenders import load_contenders
from .fixture import Fixture
from .loops import run_on_new_loop
from .model import Measurement, Row, RunEnv, ShortIO, Workload
from .settings import READ_SIZE

CHILD_TIMEOUT_S = 60.0


class FirstUseError(Exception):
    """The child failed, or printed no figures."""


class _QuorvexFirstUse:
    """quorvex's own calls, on the backend QUORVEX_BACKEND (set by the
    parent) names: the contender's adapter asks for the backend's details
    when it is made, which would start the backend before the timing."""

    def __init__(self) -> None:
        self._qv = importlib.import_module("quorvex")

    async def open(self, path: str, mode: str) -> Any:
        return await self._qv.open_async(path, mode=mode)

    def read_at(self, f: Any, offset: int, size: int) -> Any:
        return f.read_at(offset, size)

    async def close(self, f: Any) -> None:
        done = f.close()
        if done is not None:
            await done


def _load(name: str) -> Any:
    if name.startswith("quorvex"):
        return _QuorvexFirstUse()
    loaded = load_contenders([name])
    if not loaded.contenders:
        raise FirstUseError(f"{name} is not loaded: {loaded.skipped.get(name)}")
    return loaded.contenders[0]


async def _first_use(c: Any, path: str) -> dict:
    cpu_start, wall_start = time.thread_time(), time.perf_counter()
    h = await c.open(path, "rb")
    data = await c.read_at(h, 0, READ_SIZE)
    await c.close(h)
    wall, cpu = time.perf_counter() - wall_start, time.thread_time() - cpu_start
    if len(data) != READ_SIZE:
        raise ShortIO(f"first read: {len(data)} bytes, expected {READ_SIZE}")
    return {"loop_cpu_s": cpu, "wall_s": wall}


def first_use_child(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="quorvex-bench-first-use-child")
    parser.add_argument("--contender", required=True)
    parser.add_argument("--loop", required=True)
    parser.add_argument("path")
    args = parser.parse_args(argv)
    start = time.perf_counter()
    c = _load(args.contender)
    imported = time.perf_counter() - start
    figures = run_on_new_loop(args.loop, lambda: _first_use(c, args.path))
    print(json.dumps({**figures, "import_s": imported}), flush=True)
    return 0


async def run_first_use(c: Any, fx: Fixture, env: RunEnv) -> dict:
    if hasattr(c, "use_backend"):
        c.use_backend()   # the child inherits QUORVEX_BACKEND
    proc = await asyncio.create_subprocess_exec(
        *child_command("first_use_child", ["--contender", c.name, "--loop", env.loop_name,
                                           fx.data_path]),
        stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.PIPE,
        stderr=asyncio.subprocess.PIPE)
    try:
        out, err = await asyncio.wait_for(proc.communicate(), CHILD_TIMEOUT_S)
    except BaseException:   # the cell's timeout, or the run stopped: no child outlives it
        with contextlib.suppress(ProcessLookupError):
            proc.kill()
        await proc.wait()
        raise
    lines = out.decode().strip().splitlines()
    if proc.returncode != 0 or not lines:
        tail = (err.decode(errors="replace").strip().splitlines() or ["no output"])[-1]
        raise FirstUseError(f"child exit {proc.returncode}: {tail}")
    figures = json.loads(lines[-1])
    return {"u": Measurement(figures["wall_s"], 1, 0, {
        "loop_cpu_ms": figures["loop_cpu_s"] * 1e3,
        "wall_ms": figures["wall_s"] * 1e3,
        "import_ms": figures["import_s"] * 1e3})}


FIRST_USE = Workload("u", (
    Row("u", lambda s: "first use: loop-thread CPU time of the first open + 4 KiB read + close "
                       "in a fresh process (open_async for quorvex), one process per sample",
        ratioed=("loop_cpu_ms",)),
), run_first_use, memory=False,
    note=("row u: 'loop CPU' is the loop thread's CPU time over the first open, read and close "
          "of a fresh interpreter (after its imports and its loop are made; 'import' is the "
          "library's import), one child per repetition; 'per op' is their wall time"))
