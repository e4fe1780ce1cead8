"""What a workload is, what one run of it measures, and the timing helpers.

Every module of rows builds its Workload from the names here and imports no
registry: workloads.py lists the rows by importing those modules, so this
module imports none of them.

A workload run opens what it needs, times only the operations the row is
about, checks that every byte arrived, and returns one Measurement per
sub-row. Everything outside the timed stretch (opening, closing, evicting,
allocating buffers) is the same for every contender.
"""

from __future__ import annotations

import sys
import time
from dataclasses import dataclass, field
from typing import Awaitable, Callable

from .loops import WakeCounter
from .settings import Sizes


@dataclass
class Measurement:
    seconds: float
    ops: int
    nbytes: int = 0
    extra: dict = field(default_factory=dict)


@dataclass
class RunEnv:
    counter: WakeCounter | None = None
    loop_name: str = "asyncio"   # the kind of loop the run is on
    unsupported: dict = field(default_factory=dict)   # row id -> reason

    def not_run(self, rows, reason: object) -> None:
        """Marks each of `rows` as not run by this contender, for `reason`."""
        for row in rows:
            self.unsupported[row] = str(reason)


class ShortIO(Exception):
    """A contender moved fewer bytes than asked: its timing would be a lie."""


def expect(what: str, got: int, want: int) -> None:
    if got != want:
        raise ShortIO(f"{what}: {got} bytes, expected {want}")


async def timed(fn: Callable[[], Awaitable]) -> tuple[float, object]:
    start = time.perf_counter()
    result = await fn()
    return time.perf_counter() - start, result


async def timed_with_cpu(fn: Callable[[], Awaitable]) -> tuple[float, float, object]:
    """Wall time, and the process's CPU time (every thread's) over the same stretch."""
    cpu_start = time.process_time()
    seconds, result = await timed(fn)
    return seconds, time.process_time() - cpu_start, result


def ring_enters() -> int:
    """io_uring_enter calls made by quorvex's rings so far (0 without quorvex)."""
    count = getattr(sys.modules.get("quorvex._quorvex"), "_ring_enter_count", None)
    return count() if count else 0


async def timed_with_cost(fn: Callable[[], Awaitable]) -> tuple[float, float, int, object]:
    """timed_with_cpu, and quorvex's io_uring_enter calls over the same stretch."""
    enters = ring_enters()
    seconds, cpu, result = await timed_with_cpu(fn)
    return seconds, cpu, ring_enters() - enters, result


def cost_per_op(contender, cpu: float, enters: int, ops: int) -> dict:
    """The extras of a row that shows what each operation costs: CPU time,
    and for quorvex the io_uring_enter calls (other contenders' rings are
    not ours to count)."""
    extra = {"cpu_us_per_op": cpu / ops * 1e6}
    if contender.name.startswith("quorvex"):
        extra["enters_per_op"] = enters / ops
    return extra


@dataclass(frozen=True)
class Row:
    id: str
    title: Callable[[Sizes], str]
    # Extras also given as ratios to the baseline's on the same loop, as "<key>_x_sync".
    ratioed: tuple = ()


@dataclass(frozen=True)
class Workload:
    group: str
    rows: tuple
    run: Callable
    quick: bool = False            # part of the default (quick) run
    files: frozenset = frozenset()   # fixture files beyond the cached data file
    counts_wakeups: bool = False   # needs the instrumented loop
    memory: bool = True            # runs in the memory children (not a row that spawns its own)
    max_reps: int | None = None    # fewer repetitions than the run's, for slow cells of steady figures
    # Printed under the table when one of its rows ran; a callable is asked
    # then, for a note about the run's state (the interpreter's, say).
    note: str | Callable[[], str] = ""

    def note_text(self) -> str:
        return self.note() if callable(self.note) else self.note
