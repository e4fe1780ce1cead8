"""Rows a to h: cached, cold and bulk reads, writes, open+close, loop health
and a busy loop, through each contender's low-level calls (contenders.py).

The read patterns are public: rows k4 and n repeat rows a and b's work.
"""

from __future__ import annotations

import asyncio
import os
import random
import time
from functools import partial
from typing import Awaitable, Callable

from .contenders import Unsupported
from .fixture import Fixture, evict
from .fs_workloads import open_close_row
from .loops import Ticker
from . import device_floor
from .model import (Measurement, Row, RunEnv, Workload, cost_per_op, expect, timed, timed_with_cost)
from .settings import (APPEND_SIZE, BULK_CHUNK, BUSY_READ_SIZE, BUSY_SLICE_S, BUSY_SLICES,
                       COLD_IN_FLIGHT, HEALTH_ISSUE_CHUNK, MiB, READ_SIZE, WRITE_CHUNK)


# --- read patterns ------------------------------------------------------------

async def awaited_reads(c, h, offsets) -> int:
    total = 0
    for offset in offsets:
        total += len(await c.read_at(h, offset, READ_SIZE))
    return total


async def gathered_reads(c, h, offsets) -> int:
    datas = await asyncio.gather(*(c.read_at(h, offset, READ_SIZE) for offset in offsets))
    return sum(map(len, datas))


async def _limited_reads(c, h, offsets, width: int) -> int:
    pending = iter(offsets)   # shared: each worker takes the next offset

    async def worker() -> int:
        total = 0
        for offset in pending:
            total += len(await c.read_at(h, offset, READ_SIZE))
        return total

    return sum(await asyncio.gather(*(worker() for _ in range(width))))


async def _chunked_burst(c, h, offsets) -> int:
    batches = []
    for start in range(0, len(offsets), HEALTH_ISSUE_CHUNK):
        chunk = offsets[start:start + HEALTH_ISSUE_CHUNK]
        batches.append(asyncio.gather(*(c.read_at(h, o, READ_SIZE) for o in chunk)))
        await asyncio.sleep(0)
    return sum(len(data) for batch in await asyncio.gather(*batches) for data in batch)


async def read_row(c, path: str, offsets, reader) -> Measurement:
    h = await c.open(path, "rb")
    try:
        seconds, cpu, enters, nbytes = await timed_with_cost(lambda: reader(c, h, offsets))
    finally:
        await c.close(h)
    expect("reads", nbytes, len(offsets) * READ_SIZE)
    return Measurement(seconds, len(offsets), nbytes, cost_per_op(c, cpu, enters, len(offsets)))


async def warm_up(c, fx: Fixture) -> None:
    """Start whatever threads or rings the contender starts lazily."""
    h = await c.open(fx.data_path, "rb")
    try:
        await awaited_reads(c, h, fx.burst_offsets[:8])
        await gathered_reads(c, h, fx.burst_offsets[:32])
    finally:
        await c.close(h)


# --- rows a to g --------------------------------------------------------------

async def run_latency(c, fx: Fixture, env: RunEnv) -> dict:
    return {"a": await read_row(c, fx.data_path, fx.latency_offsets, awaited_reads)}


async def run_concurrency(c, fx: Fixture, env: RunEnv) -> dict:
    return {"b": await read_row(c, fx.data_path, fx.burst_offsets, gathered_reads)}


async def run_cold(c, fx: Fixture, env: RunEnv) -> dict:
    out = {}
    limited = partial(_limited_reads, width=COLD_IN_FLIGHT)
    for row, offsets, reader in (("c1", fx.cold_offsets, awaited_reads),
                                 ("c2", fx.cold_burst_offsets, limited)):
        still_cached = evict(fx.cold_path)
        out[row] = await read_row(c, fx.cold_path, offsets, reader)
        out[row].extra["cached_after_evict"] = still_cached
    floor_us, by_fio = _floor_of(fx)
    if floor_us is not None:
        out["c2"].extra["floor_by_fio"] = float(by_fio)
        out["c2"].extra["floor_us"] = floor_us
        out["c2"].extra["x_floor"] = out["c2"].seconds / out["c2"].ops * 1e6 / floor_us
    return out


def _floor_of(fx: Fixture) -> tuple[float | None, bool]:
    """The device's floor under c2, measured once per fixture."""
    if not hasattr(fx, "device_floor"):
        fx.device_floor = device_floor.measure(fx.cold_path, fx.sizes.cold_burst_reads)
    return fx.device_floor


async def _read_whole(c, h, buf) -> int:
    return len(await c.read_all(h))


async def _read_chunks(c, h, buf) -> int:
    total = 0
    while chunk := await c.read(h, BULK_CHUNK):
        total += len(chunk)
    return total


async def _read_into(c, h, buf) -> int:
    total = 0
    while n := await c.readinto(h, buf):
        total += n
    return total


async def _released(reads: Awaitable[int]) -> int:
    """The reads, then one loop turn: the handle that resumed the task holds
    the last future, and with it the last result, until the task next
    yields. Freeing a 512 MiB result (d1's) takes tens of milliseconds of
    munmap; without the turn it landed on the next row's first read (d2's
    first pass, about 100 us more per read), while a sync read frees its
    result inside its own row."""
    nbytes = await reads
    await asyncio.sleep(0)
    return nbytes


async def _bulk_row(c, path: str, size: int, reader, ops: int) -> Measurement:
    buf = bytearray(BULK_CHUNK)
    h = await c.open(path, "rb")
    try:
        seconds, nbytes = await timed(lambda: _released(reader(c, h, buf)))
    finally:
        await c.close(h)
    expect("bulk read", nbytes, size)
    return Measurement(seconds, ops, nbytes)


async def run_bulk(c, fx: Fixture, env: RunEnv) -> dict:
    size = fx.sizes.bulk_file
    chunks = -(-size // BULK_CHUNK)
    out = {}
    for row, reader, ops in (("d1", _read_whole, 1), ("d2", _read_chunks, chunks),
                             ("d3", _read_into, chunks)):
        try:
            out[row] = await _bulk_row(c, fx.bulk_path, size, reader, ops)
        except Unsupported as exc:
            env.unsupported[row] = str(exc)
    return out


async def _write_blocks(c, h, block: bytes, count: int) -> int:
    total = 0
    for _ in range(count):
        total += await c.write(h, block)
    return total


async def _append_row(c, fx: Fixture) -> Measurement:
    block, count = random.Random(1).randbytes(APPEND_SIZE), fx.sizes.appends
    path = fx.scratch_path("append")
    try:
        h = await c.open(path, "ab")
        try:
            seconds, cpu, enters, _ = await timed_with_cost(lambda: _write_blocks(c, h, block, count))
        finally:
            await c.close(h)
        expect("appends", os.path.getsize(path), count * APPEND_SIZE)
    finally:
        os.unlink(path)
    return Measurement(seconds, count, count * APPEND_SIZE, cost_per_op(c, cpu, enters, count))


async def _bulk_write_rows(c, fx: Fixture) -> dict:
    total = fx.sizes.write_total
    block, count = random.Random(2).randbytes(WRITE_CHUNK), max(1, total // WRITE_CHUNK)
    path = fx.scratch_path("write")
    try:
        h = await c.open(path, "wb")
        try:
            write_s, _ = await timed(lambda: _write_blocks(c, h, block, count))
            flush_s, _ = await timed(lambda: c.sync(h))
        finally:
            await c.close(h)
        expect("1 MiB writes", os.path.getsize(path), count * WRITE_CHUNK)
    finally:
        os.unlink(path)
    return {"e2": Measurement(write_s, count, count * WRITE_CHUNK),
            "e3": Measurement(flush_s, 1, count * WRITE_CHUNK)}


async def run_writes(c, fx: Fixture, env: RunEnv) -> dict:
    return {"e1": await _append_row(c, fx), **await _bulk_write_rows(c, fx)}


async def run_open_close(c, fx: Fixture, env: RunEnv) -> dict:
    count = fx.sizes.open_cycles

    async def cycles():
        for _ in range(count):
            await c.close(await c.open(fx.data_path, "rb"))

    seconds, _ = await timed(cycles)
    return {"f1": Measurement(seconds, count), **await open_close_row(c, fx, env)}


async def run_health(c, fx: Fixture, env: RunEnv) -> dict:
    offsets = fx.health_offsets
    h = await c.open(fx.data_path, "rb")
    ticker = Ticker()
    ticking = asyncio.ensure_future(ticker.run())
    try:
        await asyncio.sleep(0)
        ticker.gaps.clear()
        calls_before, fds_before = env.counter.snapshot()
        seconds, nbytes = await timed(lambda: _chunked_burst(c, h, offsets))
        calls_after, fds_after = env.counter.snapshot()
        gaps = list(ticker.gaps)
    finally:
        ticker.stop()
        await ticking
        await c.close(h)
    expect("burst", nbytes, len(offsets) * READ_SIZE)
    extra = Ticker.summarize(gaps)
    extra["wakeups_per_op"] = (calls_after - calls_before) / len(offsets)
    extra["fd_events_per_op"] = (None if fds_before is None
                                 else (fds_after - fds_before) / len(offsets))
    return {"g": Measurement(seconds, len(offsets), nbytes, extra)}


def _burn(seconds: float) -> None:
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        pass


async def _beside_a_busy_loop(step: Callable[[], Awaitable[int]]) -> Measurement:
    """Runs `step` over and over, one at a time, beside a coroutine that burns
    the CPU in BUSY_SLICE_S slices with `await asyncio.sleep(0)` between them,
    as an ordinary busy server does. The measurement is the time per step
    (BUSY_SLICES slices / steps done), with steps per slice beside it."""
    stop = False
    steps = 0
    nbytes = 0
    slices = 0

    async def stepper():
        nonlocal steps, nbytes
        while not stop:
            before = slices
            nbytes += await step()
            steps += 1
            if slices == before:  # done without suspending (a blocking call): let the burner in
                await asyncio.sleep(0)

    task = asyncio.ensure_future(stepper())
    await asyncio.sleep(0)
    start = time.perf_counter()
    for slices in range(1, BUSY_SLICES + 1):
        _burn(BUSY_SLICE_S)
        await asyncio.sleep(0)
    elapsed = time.perf_counter() - start
    done = steps
    stop = True
    await task
    per_step = elapsed / done if done else elapsed * 10  # none in the whole run: off the chart
    return Measurement(per_step, 1, nbytes // max(steps, 1),
                       {"per_slice": done / BUSY_SLICES, "steps": done})


async def run_busy_loop(c, fx: Fixture, env: RunEnv) -> dict:
    h = await c.open(fx.data_path, "rb")
    size = fx.sizes.data_file
    offsets = iter(range(0, 1 << 62, BUSY_READ_SIZE))
    try:
        async def one_read() -> int:
            offset = next(offsets) % (size - BUSY_READ_SIZE)
            data = await c.read_at(h, offset, BUSY_READ_SIZE)
            expect("busy-loop read", len(data), BUSY_READ_SIZE)
            return len(data)

        reads = await _beside_a_busy_loop(one_read)
    finally:
        await c.close(h)

    async def open_close() -> int:
        await c.close(await c.open(fx.data_path, "rb"))
        return 0

    return {"h1": reads, "h2": await _beside_a_busy_loop(open_close)}


# --- the rows' table -----------------------------------------------------------

def _mib(n: int) -> str:
    return f"{n // MiB:,} MiB"


FILE_WORKLOADS = (
    Workload("a", (Row("a", lambda s: f"latency: {s.latency_reads:,} awaited 4 KiB reads, "
                                      f"random offsets, {_mib(s.data_file)} cached"),),
             run_latency, quick=True),
    Workload("b", (Row("b", lambda s: f"concurrency: {s.burst_reads:,} 4 KiB reads "
                                      f"issued at once, gathered"),),
             run_concurrency, quick=True),
    Workload("c", (Row("c1", lambda s: f"cold: {s.cold_reads:,} awaited 4 KiB reads, "
                                       f"pages evicted first"),
                   Row("c2", lambda s: f"cold: {s.cold_burst_reads:,} 4 KiB reads, "
                                       f"{COLD_IN_FLIGHT} in flight, evicted first")),
             run_cold, files=frozenset({"cold"})),
    Workload("d", (Row("d1", lambda s: f"bulk: {_mib(s.bulk_file)} cached file, whole in one call"),
                   Row("d2", lambda s: "bulk: same file in 1 MiB sequential reads"),
                   Row("d3", lambda s: "bulk: same file, readinto one reused 1 MiB buffer")),
             run_bulk, quick=True, files=frozenset({"bulk"})),
    Workload("e", (Row("e1", lambda s: f"writes: {s.appends:,} awaited 4 KiB appends"),
                   Row("e2", lambda s: f"writes: {_mib(s.write_total)} as 1 MiB writes"),
                   Row("e3", lambda s: "writes: one flush (fsync) after e2")),
             run_writes),
    Workload("f", (Row("f1", lambda s: f"open+close: {s.open_cycles:,} cycles of an existing file "
                                       f"(the low-level open: open_async for quorvex)"),
                   Row("f2", lambda s: f"open+close: {s.open_cycles:,} cycles through the high-level "
                                       f"open (quorvex.open, aiofiles.open, anyio.open_file, open)")),
             run_open_close, quick=True),
    Workload("g", (Row("g", lambda s: f"loop health: burst of {s.health_reads:,} 4 KiB reads, "
                                      f"{HEALTH_ISSUE_CHUNK} issued per loop turn"),),
             run_health, counts_wakeups=True),
    Workload("h", (Row("h1", lambda s: f"busy loop: {BUSY_READ_SIZE // 1024} KiB cached reads, one at a "
                                       f"time, beside {BUSY_SLICE_S * 1e3:g} ms CPU slices; time per read"),
                   Row("h2", lambda s: "busy loop: open+close cycles beside the same slices; time per cycle")),
             run_busy_loop),
)
