"""Rows n1-n8: one event loop per thread, on 1, 2, 4 and 8 threads at once.

Each thread makes a loop of the cell's kind, opens the cached data file
through the contender and, once every thread is ready, repeats rounds of
rows a and b's work (AWAITED_READS awaited 4 KiB reads at random offsets,
GATHERED_READS more issued at once and gathered) and STAT_CALLS awaited
stats of the file, until the row's time is up. The figure is the time per
round of all the threads together (the inverse of their throughput), and
beside it their throughput over one thread's in the same cell.

With the GIL, one thread at a time runs Python code, so the loops take
turns and the figures show what the lock costs them; on a free-threaded
interpreter with the GIL off, they are the scaling across cores. The note
says which the run had.
"""

from __future__ import annotations

import asyncio
import itertools
import sys
import sysconfig
import threading
import time
from typing import Any, Awaitable, Callable

from .contenders import Unsupported
from .file_workloads import awaited_reads, gathered_reads
from .fixture import Fixture
from .fs_workloads import stat_call
from .loops import run_on_new_loop
from .model import Measurement, Row, RunEnv, Workload, expect
from .settings import READ_SIZE, THREAD_COUNTS, THREAD_ROWS

AWAITED_READS = 64
GATHERED_READS = 256
STAT_CALLS = 16
ROUND_OPS = AWAITED_READS + GATHERED_READS + STAT_CALLS
ROUND_BYTES = (AWAITED_READS + GATHERED_READS) * READ_SIZE
# Only a thread that failed before it was ready keeps the others waiting
# this long, and it breaks the barrier first: this is a backstop.
READY_TIMEOUT_S = 120.0


def gil_enabled() -> bool:
    """Whether the GIL is on now (always, before Python 3.13)."""
    probe = getattr(sys, "_is_gil_enabled", None)
    return True if probe is None else bool(probe())


def _free_threaded_build() -> bool:
    return bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


class _Round:
    """One thread's rounds: its own walk through rows a and b's offsets,
    starting where the thread's share of them starts."""

    def __init__(self, c: Any, fx: Fixture, index: int, threads: int,
                 stat: Callable[[str], Awaitable[Any]]):
        self._c, self._path, self._stat = c, fx.data_path, stat
        self._awaited = _cycle_from(fx.latency_offsets, index, threads)
        self._gathered = _cycle_from(fx.burst_offsets, index, threads)

    async def run(self, h: Any) -> None:
        c = self._c
        got = await awaited_reads(c, h, list(itertools.islice(self._awaited, AWAITED_READS)))
        got += await gathered_reads(c, h, list(itertools.islice(self._gathered, GATHERED_READS)))
        expect("round of reads", got, ROUND_BYTES)
        for _ in range(STAT_CALLS):
            await self._stat(self._path)


def _cycle_from(offsets: list[int], index: int, threads: int):
    start = len(offsets) * index // threads
    return itertools.cycle(offsets[start:] + offsets[:start])


async def _thread_loop(c: Any, fx: Fixture, stat, index: int, threads: int,
                       ready: threading.Barrier, seconds: float) -> tuple[int, float, float, int]:
    """A thread's whole run on its own loop: (its thread, start, end, rounds done)."""
    h = await c.open(fx.data_path, "rb")
    try:
        rounds = _Round(c, fx, index, threads, stat)
        await rounds.run(h)   # untimed: starts whatever the contender starts lazily per loop
        # Blocks this loop's thread, which has nothing in flight, until
        # every thread is as far: all start their timed rounds together.
        ready.wait(READY_TIMEOUT_S)
        start = now = time.perf_counter()
        done = 0
        while now - start < seconds:
            await rounds.run(h)
            done += 1
            now = time.perf_counter()
        return threading.get_ident(), start, now, done
    finally:
        await c.close(h)


def _on_threads(c: Any, fx: Fixture, loop_name: str, stat, threads: int,
                seconds: float) -> Measurement:
    """`threads` threads, each running its rounds on a loop of its own."""
    ready = threading.Barrier(threads)
    outcomes: list[Any] = [None] * threads

    def thread_main(index: int) -> None:
        try:
            outcomes[index] = run_on_new_loop(
                loop_name, lambda: _thread_loop(c, fx, stat, index, threads, ready, seconds))
        except BaseException as exc:   # handed to the cell; the others must not wait for us
            ready.abort()
            outcomes[index] = exc

    workers = [threading.Thread(target=thread_main, args=(i,), name=f"bench-loop-{i}")
               for i in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    failures = [o for o in outcomes if isinstance(o, BaseException)]
    if failures:   # a thread's own failure, not the broken barrier it left the others
        raise next((f for f in failures if not isinstance(f, threading.BrokenBarrierError)),
                   failures[0])
    idents, starts, ends, rounds = zip(*outcomes)
    total = sum(rounds)
    return Measurement((max(ends) - min(starts)) / total, ROUND_OPS, ROUND_BYTES, {
        "threads": len(set(idents)), "rounds": total, "gil_enabled": float(gil_enabled())})


async def run_threads(c: Any, fx: Fixture, env: RunEnv) -> dict:
    try:
        stat = stat_call(c)
    except Unsupported as exc:
        env.not_run(THREAD_ROWS, exc)
        return {}
    if hasattr(c, "use_backend"):
        c.use_backend()   # chosen here, once: the threads' opens only read it
    seconds = fx.sizes.thread_ms / 1e3
    out = {}
    for threads, row in zip(THREAD_COUNTS, THREAD_ROWS):
        out[row] = await asyncio.to_thread(_on_threads, c, fx, env.loop_name, stat, threads,
                                           seconds)
    one = out[THREAD_ROWS[0]].seconds
    for m in out.values():
        m.extra["x_one_thread"] = one / m.seconds
    return out


def threads_note() -> str:
    """What the GIL did to rows n1-n8 in this run, asked when the notes are made."""
    about = (f"rows n1-n8: each thread repeats rounds of {AWAITED_READS} awaited and "
             f"{GATHERED_READS} gathered 4 KiB reads and {STAT_CALLS} stats on a loop of its own; "
             "the time is per round of all threads together, 'x one thread' their throughput "
             "over one thread's. ")
    version = "%d.%d" % sys.version_info[:2]
    if not gil_enabled():
        return about + (f"The GIL was off (free-threaded Python {version}): the threads ran in "
                        "parallel, so 'x one thread' is the scaling across cores")
    if _free_threaded_build():
        why = (f"this free-threaded Python {version} has the GIL on (PYTHON_GIL=1, or a module "
               "that does not declare itself safe without it turned it on)")
    else:
        why = f"Python {version} here is a build with the GIL"
    return about + (f"The GIL serialised the threads: {why}, so one thread runs Python code at "
                    "a time and the loops take turns; the figures show what the lock costs "
                    "them, not the scaling a free-threaded interpreter with the GIL off gives")


def _title(threads: int):
    if threads == 1:
        return lambda s: (f"threads: one loop on one thread repeating rounds of rows a and b's "
                          f"work ({AWAITED_READS} awaited and {GATHERED_READS} gathered cached "
                          f"4 KiB reads, {STAT_CALLS} stats) for {s.thread_ms / 1e3:g} s; "
                          f"time per round")
    return lambda s: (f"threads: {threads} loops on {threads} threads at once, each as n1; time "
                      f"per round of all the threads, and their throughput over n1's")


THREADS = Workload("n", tuple(Row(row, _title(threads))
                              for threads, row in zip(THREAD_COUNTS, THREAD_ROWS)),
                   run_threads, memory=False, max_reps=3, note=threads_note)
