"""Rows a, b, c1, f2, i1, i3 and k1 under trio.run: quorvex on trio beside
trio's own file API (``trio.open_file``, ``trio.Path``, ``trio.to_thread``),
each as a ratio to the synchronous call timed in the same run.

quorvex runs twice: with full checkpoints (every awaited call a schedule
point, the default) and budgeted (``set_trio_checkpoints("budgeted")``: a
cancel check per call, a schedule point once per inline budget). The
contenders are interleaved cell by cell and every cell is repeated; the
figure is each cell's best repetition.

    python -m quorvex._bench.trio_rows [--reps N] [--scale S]
"""

from __future__ import annotations

import argparse
import os
import random
import tempfile
import time
from typing import Any, Awaitable, Callable, Dict, List

import quorvex
import quorvex.os

READ = 4096
DATA_FILE = 16 << 20
TEXT_LINES = 20000
CONTENDERS = ("sync", "quorvex", "quorvex-budgeted", "trio")


def _trio() -> Any:
    import trio

    return trio


class Files:
    """The run's files: a cached data file, a cold one, a text file."""

    def __init__(self, folder: str, scale: float) -> None:
        self.folder = folder
        self.scale = scale
        self.data = os.path.join(folder, "data.bin")
        self.cold = os.path.join(folder, "cold.bin")
        self.text = os.path.join(folder, "text.txt")
        block = os.urandom(1 << 20)
        for path in (self.data, self.cold):
            with open(path, "wb") as out:
                for _ in range(DATA_FILE >> 20):
                    out.write(block)
        rng = random.Random(7)
        words = ["alpha", "beta", "gamma", "δέλτα", "文字列", "x" * 40]
        with open(self.text, "w", encoding="utf-8") as out:
            for _ in range(self.n(TEXT_LINES)):
                out.write(" ".join(rng.choice(words) for _ in range(rng.randint(1, 12))) + "\n")
        self.offsets = [rng.randrange(DATA_FILE // READ) * READ for _ in range(self.n(5000))]

    def n(self, count: int) -> int:
        return max(10, int(count * self.scale))

    def evict(self, path: str) -> None:
        fd = os.open(path, os.O_RDONLY)
        try:
            os.fsync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


# --- one cell per (row, contender): each returns seconds -----------------------

def _sync_reads(path: str, offsets: List[int]) -> float:
    fd = os.open(path, os.O_RDONLY)
    try:
        start = time.perf_counter()
        for off in offsets:
            os.pread(fd, READ, off)
        return time.perf_counter() - start
    finally:
        os.close(fd)


async def _quorvex_reads(path: str, offsets: List[int], warm: bool) -> float:
    async with await quorvex.open_async(path, "rb") as qf:
        if warm:
            await qf.read_at(0, READ)
        start = time.perf_counter()
        for off in offsets:
            await qf.read_at(off, READ)
        return time.perf_counter() - start


async def _row_a(c: str, fx: Files, offsets: List[int]) -> float:
    trio = _trio()
    if c == "sync":
        return _sync_reads(fx.data, offsets)
    if c == "trio":
        async with await trio.open_file(fx.data, "rb") as f:
            start = time.perf_counter()
            for off in offsets:
                await f.seek(off)
                await f.read(READ)
            return time.perf_counter() - start
    return await _quorvex_reads(fx.data, offsets, warm=True)


async def _row_b(c: str, fx: Files) -> float:
    trio = _trio()
    offsets = fx.offsets
    if c == "sync":
        return await _row_a("sync", fx, offsets)
    start = time.perf_counter()
    if c == "trio":
        fd = os.open(fx.data, os.O_RDONLY)
        async with trio.open_nursery() as nursery:
            for off in offsets:
                nursery.start_soon(trio.to_thread.run_sync, os.pread, fd, READ, off)
        seconds = time.perf_counter() - start
        os.close(fd)
        return seconds
    async with await quorvex.open_async(fx.data, "rb") as qf:
        start = time.perf_counter()
        futures = [qf.read_at(off, READ) for off in offsets]
        for future in futures:
            await future
        return time.perf_counter() - start


async def _row_c1(c: str, fx: Files) -> float:
    trio = _trio()
    offsets = fx.offsets[:fx.n(500)]
    fx.evict(fx.cold)
    if c == "sync":
        return _sync_reads(fx.cold, offsets)
    if c == "trio":
        fd = os.open(fx.cold, os.O_RDONLY)
        start = time.perf_counter()
        for off in offsets:
            await trio.to_thread.run_sync(os.pread, fd, READ, off)
        seconds = time.perf_counter() - start
        os.close(fd)
        return seconds
    return await _quorvex_reads(fx.cold, offsets, warm=False)


async def _row_f2(c: str, fx: Files) -> float:
    trio = _trio()
    cycles = fx.n(2000)
    start = time.perf_counter()
    if c == "sync":
        for _ in range(cycles):
            open(fx.data, "rb").close()
    elif c == "trio":
        for _ in range(cycles):
            f = await trio.open_file(fx.data, "rb")
            await f.aclose()
    else:
        for _ in range(cycles):
            async with quorvex.open(fx.data, "rb"):
                pass
    return time.perf_counter() - start


async def _row_i1(c: str, fx: Files) -> float:
    trio = _trio()
    start = time.perf_counter()
    if c == "sync":
        with open(fx.text, encoding="utf-8") as f:
            for _ in f:
                pass
    elif c == "trio":
        async with await trio.open_file(fx.text, encoding="utf-8") as tf:
            async for _ in tf:
                pass
    else:
        async with quorvex.open(fx.text, encoding="utf-8") as qf:
            async for _ in qf:
                pass
    return time.perf_counter() - start


async def _row_i3(c: str, fx: Files) -> float:
    trio = _trio()
    calls = fx.n(3000)
    start = time.perf_counter()
    if c == "sync":
        for _ in range(calls):
            os.stat(fx.data)
    elif c == "trio":
        path = trio.Path(fx.data)
        for _ in range(calls):
            await path.stat()
    else:
        for _ in range(calls):
            await quorvex.os.stat(fx.data)
    return time.perf_counter() - start


async def _row_k1(c: str, fx: Files) -> float:
    """The longest gap of a ticker task beside a readline() loop, in seconds."""
    trio = _trio()
    cap = time.perf_counter() + 2.0
    longest = 0.0
    done = False

    async def ticker() -> None:
        nonlocal longest
        last = time.perf_counter()
        while not done:
            await trio.lowlevel.checkpoint()
            now = time.perf_counter()
            longest = max(longest, now - last)
            last = now

    async def reader() -> None:
        nonlocal done
        if c == "sync":
            with open(fx.text, encoding="utf-8") as f:
                while f.readline():
                    pass
        elif c == "trio":
            async with await trio.open_file(fx.text, encoding="utf-8") as tf:
                while await tf.readline() and time.perf_counter() < cap:
                    pass
        else:
            async with quorvex.open(fx.text, encoding="utf-8") as qf:
                while await qf.readline():
                    pass
        done = True

    async with trio.open_nursery() as nursery:
        nursery.start_soon(ticker)
        await trio.lowlevel.checkpoint()
        nursery.start_soon(reader)
    return longest


ROWS: Dict[str, Callable[..., Awaitable[float]]] = {
    "a": lambda c, fx: _row_a(c, fx, fx.offsets),
    "b": _row_b,
    "c1": _row_c1,
    "f2": _row_f2,
    "i1": _row_i1,
    "i3": _row_i3,
    "k1": _row_k1,
}


def measure(reps: int, scale: float) -> Dict[str, Dict[str, float]]:
    """Best seconds per row and contender, the contenders interleaved."""
    trio = _trio()
    best: Dict[str, Dict[str, float]] = {row: {} for row in ROWS}
    with tempfile.TemporaryDirectory(prefix="quorvex-trio-bench-") as folder:
        fx = Files(folder, scale)

        async def main() -> None:
            for _ in range(reps):
                for row, cell in ROWS.items():
                    for c in CONTENDERS:
                        quorvex.set_trio_checkpoints("budgeted" if c == "quorvex-budgeted" else "full")
                        seconds = await cell(c, fx)
                        if seconds < best[row].get(c, float("inf")):
                            best[row][c] = seconds
            quorvex.set_trio_checkpoints("full")

        trio.run(main)
    return best


def report(best: Dict[str, Dict[str, float]]) -> str:
    lines = [f"{'row':<4} " + " ".join(f"{c:>17}" for c in CONTENDERS) + "   (x sync; k1: longest gap, ms)"]
    for row, cells in best.items():
        if row == "k1":
            lines.append(f"{row:<4} " + " ".join(f"{cells[c] * 1e3:>15.2f}ms" for c in CONTENDERS))
        else:
            sync = cells["sync"]
            lines.append(f"{row:<4} " + " ".join(f"{cells[c] / sync:>16.2f}x" for c in CONTENDERS))
    return "\n".join(lines)


def main(argv: Any = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--scale", type=float, default=1.0, help="fraction of the default operation counts")
    args = parser.parse_args(argv)
    print(report(measure(args.reps, args.scale)))


if __name__ == "__main__":
    main()
