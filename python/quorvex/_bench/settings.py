"""How big each workload is, for a mode (quick or full) and a scale factor."""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass
from typing import NamedTuple

KiB = 1024
MiB = 1024 * KiB

# Chunk sizes are part of what a row measures, so scaling never touches them.
READ_SIZE = 4 * KiB
BULK_CHUNK = 1 * MiB
APPEND_SIZE = 4 * KiB
WRITE_CHUNK = 1 * MiB
COLD_IN_FLIGHT = 64
# Row h: a reader beside a coroutine that burns the CPU in slices.
BUSY_READ_SIZE = 256 * KiB
BUSY_SLICE_S = 0.002
BUSY_SLICES = 400
# Row g hands this many reads to the loop per turn: issuing 10,000 at once
# is one long step of the benchmark's own code and would hide what the
# I/O path itself does to the loop.
HEALTH_ISSUE_CHUNK = 64
# Rows l1-l10 (slow_fs.py), one per call on the slow mount; named here for the report too.
SLOW_FS_ROWS = tuple(f"l{i}" for i in range(1, 11))
# Rows n1-n8 (threads.py), one per number of threads each running a loop of its own.
THREAD_COUNTS = (1, 2, 4, 8)
THREAD_ROWS = tuple(f"n{n}" for n in THREAD_COUNTS)

_COUNT_FIELDS = ("latency_reads", "burst_reads", "cold_reads", "cold_burst_reads",
                 "appends", "open_cycles", "health_reads", "scan_entries", "walk_entries",
                 "fair_cap_ms", "server_ms", "slow_fs_delay_ms", "stream_ms", "thread_ms")
_BYTE_FIELDS = ("data_file", "bulk_file", "write_total", "copy_file", "fair_file", "served_file",
                "stream_file")
_MIN_COUNT = 16


@dataclass(frozen=True)
class Sizes:
    data_file: int          # the cached file of the random-read rows (a, b, g)
    latency_reads: int      # a: awaited one at a time
    burst_reads: int        # b: issued at once
    cold_reads: int         # c1: awaited one at a time, evicted file
    cold_burst_reads: int   # c2: COLD_IN_FLIGHT at a time, evicted file
    bulk_file: int          # d
    appends: int            # e1
    write_total: int        # e2
    open_cycles: int        # f1, f2
    health_reads: int       # g
    scan_entries: int       # j1: entries of the scanned directory
    walk_entries: int       # j2: entries of the walked tree (directories and files)
    copy_file: int          # j3: the copied file
    fair_file: int          # k1-k3: the cached text file one coroutine reads beside a ticker
    fair_cap_ms: int        # k1-k3: each cell stops after this long, read to the end or not
    server_ms: int          # s1, s2: how long the load runs for each figure
    served_file: int        # w1-w4: the evicted file each client downloads
    slow_fs_delay_ms: int   # l: how long the slow mount takes to answer each request
    stream_file: int        # m: each of the streamed files
    stream_ms: int          # m: how long the streaming load runs for each figure
    thread_ms: int          # n: how long the threads repeat their rounds, per thread count

    def scaled(self, factor: float) -> "Sizes":
        if factor == 1:
            return self
        changes = {}
        for name in _COUNT_FIELDS:
            changes[name] = max(_MIN_COUNT, round(getattr(self, name) * factor))
        for name in _BYTE_FIELDS:
            changes[name] = max(1, round(getattr(self, name) * factor / MiB)) * MiB
        return dataclasses.replace(self, **changes)

    def as_dict(self) -> dict:
        return dataclasses.asdict(self)


class _Size(NamedTuple):
    full: int    # --full at scale 1: the sizes the published table is measured at
    quick: int   # the default run: a, b, d, f and j in under a minute with every peer
    rows: str    # the rows it shapes, so a note names only what the run used


_TABLE = {
    "data_file":        _Size(64 * MiB,  64 * MiB, "abcgh"),
    "latency_reads":    _Size(20_000,    4_000,    "a"),
    "burst_reads":      _Size(10_000,    4_000,    "b"),
    "cold_reads":       _Size(20_000,    2_000,    "c"),
    "cold_burst_reads": _Size(10_000,    2_000,    "c"),
    "bulk_file":        _Size(512 * MiB, 64 * MiB, "d"),
    "appends":          _Size(20_000,    4_000,    "e"),
    "write_total":      _Size(64 * MiB,  16 * MiB, "e"),
    "open_cycles":      _Size(5_000,     1_000,    "f"),
    "health_reads":     _Size(10_000,    4_000,    "g"),
    "scan_entries":     _Size(5_000,     5_000,    "j"),
    "walk_entries":     _Size(3_000,     3_000,    "j"),
    "copy_file":        _Size(256 * MiB, 64 * MiB, "j"),
    "fair_file":        _Size(100 * MiB, 16 * MiB, "k"),
    "fair_cap_ms":      _Size(2_000,     500,      "k"),
    "server_ms":        _Size(1_500,     500,      "s"),
    "served_file":      _Size(64 * MiB,  64 * MiB, "w"),
    "slow_fs_delay_ms": _Size(300,       50,       "l"),
    "stream_file":      _Size(64 * MiB,  64 * MiB, "m"),
    "stream_ms":        _Size(2_000,     500,      "m"),
    "thread_ms":        _Size(500,       200,      "n"),
}
FULL = Sizes(**{name: size.full for name, size in _TABLE.items()})
QUICK = Sizes(**{name: size.quick for name, size in _TABLE.items()})


def sizes_for(full: bool, scale: float) -> Sizes:
    return (FULL if full else QUICK).scaled(scale)


def reduced_fields(sizes: Sizes, groups) -> list[str]:
    """Human-readable list of where `sizes` falls short of the full run."""
    out = []
    for field in dataclasses.fields(Sizes):
        if not set(_TABLE[field.name].rows) & set(groups):
            continue
        have, want = getattr(sizes, field.name), getattr(FULL, field.name)
        if have != want:
            if field.name in _BYTE_FIELDS:
                out.append(f"{field.name} {have // MiB} MiB (full: {want // MiB} MiB)")
            else:
                out.append(f"{field.name} {have:,} (full: {want:,})")
    return out
