"""Runs every workload for every contender under every loop, repetitions
interleaved, and reduces the timings to medians and ratios."""

from __future__ import annotations

import asyncio
import gc
import random
import statistics
import sys
import time
from dataclasses import dataclass, field

from .contenders import BASELINE
from .file_workloads import warm_up
from .fixture import Fixture
from .loops import new_counter, run_on_new_loop
from .model import RunEnv, Workload

# A generous ceiling for one workload run, so a wedged contender costs a
# note instead of the whole benchmark.
RUN_TIMEOUT_S = 300.0


def run_one(workload: Workload, contender, loop_name: str, fixture: Fixture):
    """One workload, one contender, one fresh loop: (rows, unsupported)."""
    env = RunEnv(counter=new_counter(loop_name) if workload.counts_wakeups else None,
                 loop_name=loop_name)

    async def body():
        await warm_up(contender, fixture)
        gc.collect()
        return await workload.run(contender, fixture, env)

    rows = run_on_new_loop(loop_name, lambda: asyncio.wait_for(body(), RUN_TIMEOUT_S),
                           env.counter)
    return rows, env.unsupported


class Progress:
    """One status line, rewritten in place on a terminal; on a pipe, one line
    per workload and repetition so logs stay short."""

    def __init__(self, total: int, enabled: bool = True, stream=None):
        self.total, self.done = total, 0
        self.enabled = enabled
        self.stream = stream or sys.stderr
        self.tty = self.stream.isatty()
        self.start = time.monotonic()
        self._last_stage = None
        self._width = 0

    def step(self, stage: str, detail: str) -> None:
        self.done += 1
        if not self.enabled:
            return
        line = f"[{self.done:>4}/{self.total}] {time.monotonic() - self.start:6.1f}s  {stage}  {detail}"
        if self.tty:
            self._width = max(self._width, len(line))
            self.stream.write("\r" + line.ljust(self._width))
            self.stream.flush()
        elif stage != self._last_stage:
            self.stream.write(line + "\n")
            self.stream.flush()
        self._last_stage = stage

    def finish(self) -> None:
        if self.enabled and self.tty and self._width:
            self.stream.write("\r" + " " * self._width + "\r")
            self.stream.flush()


@dataclass
class RawResults:
    # (row id, contender, loop) -> one Measurement per repetition
    measurements: dict = field(default_factory=dict)
    # (group, contender, loop) -> the error that stopped that combination
    errors: dict = field(default_factory=dict)
    # (row id, contender) -> why the contender cannot do that row
    unsupported: dict = field(default_factory=dict)


def run_benchmark(workloads, contenders, loops, fixture, reps, seed, progress) -> RawResults:
    raw = RawResults()
    order = random.Random(seed)
    for rep in range(reps):
        for workload in workloads:
            if rep >= reps_of(workload, reps):
                continue
            combos = [(c, loop) for c in contenders for loop in loops]
            order.shuffle(combos)   # interleave, so drift spreads over everyone
            for contender, loop in combos:
                progress.step(f"rep {rep + 1}/{reps} row {workload.group}",
                              f"{contender.name} on {loop}")
                _run_cell(raw, workload, contender, loop, fixture)
    progress.finish()
    return raw


def reps_of(workload: Workload, reps: int) -> int:
    """How many of the run's repetitions the workload takes part in."""
    return reps if workload.max_reps is None else min(reps, workload.max_reps)


def _run_cell(raw: RawResults, workload, contender, loop, fixture) -> None:
    key = (workload.group, contender.name, loop)
    if key in raw.errors:
        return
    try:
        rows, unsupported = run_one(workload, contender, loop, fixture)
    except asyncio.TimeoutError:
        raw.errors[key] = f"no result within {RUN_TIMEOUT_S:.0f} s"
        return
    except Exception as exc:   # recorded and shown; the other contenders go on
        raw.errors[key] = f"{type(exc).__name__}: {exc}"
        return
    for row_id, measurement in rows.items():
        raw.measurements.setdefault((row_id, contender.name, loop), []).append(measurement)
    for row_id, reason in unsupported.items():
        raw.unsupported[(row_id, contender.name)] = reason


# --- reduction ------------------------------------------------------------------

def _median_of(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def _cell(contender: str, loop: str, ms: list) -> dict:
    times = [m.seconds for m in ms]
    median = statistics.median(times)
    ops, nbytes = ms[0].ops, ms[0].nbytes
    extra_keys = sorted({k for m in ms for k in m.extra})
    return {
        "contender": contender,
        "loop": loop,
        "times_s": times,
        "median_s": median,
        "min_s": min(times),
        "max_s": max(times),
        "per_op_us": median / ops * 1e6 if ops else None,
        "mib_per_s": nbytes / median / 2**20 if nbytes and median > 0 else None,
        "ratio_to_sync": None,
        "extra": {k: _median_of([m.extra.get(k) for m in ms]) for k in extra_keys},
        "extra_per_rep": {k: [m.extra.get(k) for m in ms] for k in extra_keys},
    }


def summarize(raw: RawResults, workloads, sizes, contender_names, loops) -> list[dict]:
    rows = []
    for workload in workloads:
        for row in workload.rows:
            keys = [(row.id, name, loop) for name in contender_names for loop in loops
                    if (row.id, name, loop) in raw.measurements]
            cells = [_cell(name, loop, raw.measurements[(row.id, name, loop)])
                     for _, name, loop in keys]
            _add_ratios(cells, row.ratioed)
            first = raw.measurements[keys[0]][0] if keys else None
            rows.append({
                "id": row.id,
                "group": workload.group,
                "title": row.title(sizes),
                "ops": first.ops if first else None,
                "bytes": first.nbytes if first else None,
                "results": cells,
            })
    return rows


def _add_ratios(cells: list[dict], extras=()) -> None:
    baseline = {c["loop"]: c for c in cells if c["contender"] == BASELINE}
    for cell in cells:
        base = baseline.get(cell["loop"])
        if base is None:
            continue
        if base["median_s"]:
            cell["ratio_to_sync"] = cell["median_s"] / base["median_s"]
        for key in extras:
            mine, theirs = cell["extra"].get(key), base["extra"].get(key)
            cell["extra"][f"{key}_x_sync"] = mine / theirs if mine and theirs else None
