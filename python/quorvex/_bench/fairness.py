"""Rows k1-k6: does a coroutine reading a cached file let its siblings run,
and what does letting them run cost.

k1-k3: one coroutine reads a cached text file (``readline()`` loop, ``async
for``, ``read(4096)`` loop) through each contender's own file object while a
ticker task yields with ``sleep(0)``; the figure is the ticker's longest gap,
the longest stretch the reader kept the loop. A contender that hops to a
thread per call is hundreds of times slower, so every cell stops after a
time cap and reports how much of the file it read by then. The baseline's
file never suspends: its stall is the whole run.

k4-k6: rows a, i1 and i2 timed as they are, and again with quorvex's inline
budget off (``configure({"inline_budget": 0})``), each on a fresh loop of
the cell's kind, so the price of the budget is measured beside its benefit.
Without that setting the second timing is skipped and a note says so.
"""

from __future__ import annotations

import asyncio
import importlib
import os
import time
from typing import Any, Awaitable, Callable

from .api_workloads import Builtin, async_flavour, text_path
from .contenders import Unsupported
from .fixture import Fixture, warm
from .file_workloads import awaited_reads, read_row
from .loops import Ticker, run_on_new_loop
from .model import Measurement, Row, RunEnv, Workload
from .settings import MiB, READ_SIZE
from . import userfiles

BUDGET_OPTION = "inline_budget"
NO_BUDGET_SETTING = (f"this quorvex has no '{BUDGET_OPTION}' setting: rows k4-k6 time the "
                     f"default only, without the budget-off figures")


# --- k1-k3: the longest stall ------------------------------------------------------

async def _by_readline(f):
    while line := await f.readline():
        yield line


async def _by_chunk(f):
    while chunk := await f.read(READ_SIZE):
        yield chunk


async def _consume(items, deadline: float) -> tuple[int, int]:
    """(items, their total length) until the end or the deadline."""
    count = length = 0
    async for item in items:
        count, length = count + 1, length + len(item)
        if time.perf_counter() > deadline:
            break
    return count, length


# row id -> (mode, what the reader iterates over: the file's own async for in k2)
_STALL_ROWS = {"k1": ("r", _by_readline), "k2": ("r", lambda f: f), "k3": ("rb", _by_chunk)}


def _warm(path: str) -> int:
    """Read the file once so it is cached; its length in characters."""
    with open(path, encoding="utf-8") as f:
        return sum(len(chunk) for chunk in iter(lambda: f.read(MiB), ""))


async def _stall_row(open_file, mode: str, items, path: str, cap_s: float,
                     total: int) -> Measurement:
    kwargs = {"encoding": "utf-8"} if mode == "r" else {}
    ticker = Ticker()
    ticking = asyncio.ensure_future(ticker.run())
    try:
        async with open_file(path, mode, **kwargs) as f:
            await asyncio.sleep(0)
            ticker.gaps.clear()
            start = time.perf_counter()
            ops, amount = await _consume(items(f), start + cap_s)
            seconds = time.perf_counter() - start
            await asyncio.sleep(0)   # the ticker's turn that closes the last gap
            gaps = list(ticker.gaps)
    finally:
        ticker.stop()
        await ticking
    stats = Ticker.summarize(gaps)
    share = amount / total
    return Measurement(seconds, max(ops, 1), round(share * os.path.getsize(path)), {
        "max_stall_ms": stats["max_block_ms"],
        "p99_stall_ms": stats["p99_block_ms"],
        "sibling_turns": len(gaps),
        "read_share": share,
    })


# --- k4-k6: the price of the budget --------------------------------------------------

def _budget_flavour(c: Any) -> tuple[Callable[..., Awaitable[int]], Callable[..., Awaitable[int]]]:
    """(text lines, binary lines) as rows i1 and i2 run them for `c`."""
    if c.name == "sync":
        return Builtin.text_lines, Builtin.binary_lines
    if not c.name.startswith("quorvex"):
        raise Unsupported("no inline budget: rows a, i1 and i2 time it as it is")
    stat = importlib.import_module("quorvex.os").stat
    flavour = async_flavour(userfiles.opener(c), stat, needs_lock=False)
    return flavour.text_lines, flavour.binary_lines


def _has_budget() -> bool:
    qv = importlib.import_module("quorvex")
    return BUDGET_OPTION in qv.get_config()


class _BudgetOff:
    """The inline budget off for what runs inside, restored afterwards."""

    def __enter__(self):
        self._qv = importlib.import_module("quorvex")
        self._before = self._qv.get_config()[BUDGET_OPTION]
        self._qv.configure({BUDGET_OPTION: 0})

    def __exit__(self, *exc_info: Any) -> None:
        self._qv.configure({BUDGET_OPTION: self._before})


def _timed_rows(c: Any, fx: Fixture, loop_name: str, text: str) -> dict:
    """Rows a, i1 and i2 on a fresh loop: seconds each.

    Both files are read whole first: the halves with the budget on and off
    run one after the other, and whichever found pages evicted (by a cold
    row, or by the machine's other work) would time disk reads, not the budget.
    """
    text_lines, binary_lines = _budget_flavour(c)
    for path in (fx.data_path, text):
        warm(path)

    async def body() -> dict:
        a = await read_row(c, fx.data_path, fx.latency_offsets, awaited_reads)
        out = {"k4": a.seconds}
        for row, fn in (("k5", text_lines), ("k6", binary_lines)):
            start = time.perf_counter()
            await fn(text)
            out[row] = time.perf_counter() - start
        return out

    return run_on_new_loop(loop_name, body)


async def _budget_rows(c: Any, fx: Fixture, env: RunEnv) -> dict:
    try:
        _budget_flavour(c)
    except Unsupported as exc:
        env.not_run(("k4", "k5", "k6"), exc)
        return {}
    text = text_path(fx, fx.sizes.fair_file)
    # A fresh loop each, on a thread of its own: a setting reaches only the
    # loops and files made after it.
    on = await asyncio.to_thread(_timed_rows, c, fx, env.loop_name, text)
    off = None
    if c.name != "sync" and _has_budget():
        def budget_off() -> dict:
            with _BudgetOff():
                return _timed_rows(c, fx, env.loop_name, text)
        off = await asyncio.to_thread(budget_off)
    if off is None and c.name == "sync":
        off = on   # no budget to turn off: the same code either way
    ops = {"k4": len(fx.latency_offsets), "k5": 1, "k6": 1}
    return {row: Measurement(seconds, ops[row], 0, {
        "budget_off_ms": off[row] * 1e3 if off else None,
        "budget_cost": seconds / off[row] if off else None})
        for row, seconds in on.items()}


# --- the group ------------------------------------------------------------------

async def run_fairness(c: Any, fx: Fixture, env: RunEnv) -> dict:
    out = {}
    try:
        open_file = userfiles.opener(c)
    except Unsupported as exc:
        env.not_run(_STALL_ROWS, exc)
    else:
        path = text_path(fx, fx.sizes.fair_file)
        cap_s = fx.sizes.fair_cap_ms / 1e3
        for row, (mode, items) in _STALL_ROWS.items():
            total = _warm(path) if mode == "r" else os.path.getsize(path)
            out[row] = await _stall_row(open_file, mode, items, path, cap_s, total)
    out.update(await _budget_rows(c, fx, env))
    return out


def _stall_title(what: str):
    return lambda s: (f"fairness: a sleep(0) ticker's longest stall beside {what} over a "
                      f"{s.fair_file // MiB:,} MiB cached text file (at most {s.fair_cap_ms / 1e3:g} s)")


FAIRNESS = Workload("k", (
    Row("k1", _stall_title("a readline() loop")),
    Row("k2", _stall_title("async for line in f")),
    Row("k3", _stall_title("a read(4096) loop (binary)")),
    Row("k4", lambda s: f"budget cost: row a ({s.latency_reads:,} awaited 4 KiB reads), "
                        f"inline budget on (off beside)",
        ratioed=("budget_off_ms",)),
    Row("k5", lambda s: f"budget cost: row i1's async for over the {s.fair_file // MiB:,} MiB "
                        f"text, inline budget on (off beside)", ratioed=("budget_off_ms",)),
    Row("k6", lambda s: "budget cost: row i2's binary readline loop, inline budget on "
                        "(off beside)", ratioed=("budget_off_ms",)),
), run_fairness)
