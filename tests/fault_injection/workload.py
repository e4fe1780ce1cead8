"""A workload run under the fault injector: random writes, reads, truncates,
flushes and reopens on a few files, each mirrored in memory. Injected EIO and
ENOSPC surface as OSError with that errno and the operation is retried;
EINTR and short counts must never surface. Writes the in-memory copies next
to `report` for the parent to compare byte for byte, and a JSON report.

Usage: workload.py FOLDER REPORT SECONDS SEED"""

import asyncio
import errno
import json
import os
import random
import sys
import time

import quorvex

RETRIED = {errno.EIO, errno.ENOSPC}


class Stats:
    def __init__(self):
        self.operations = 0
        self.failures = {}

    def failed(self, error):
        if not isinstance(error, OSError) or error.errno not in RETRIED:
            raise error
        self.failures[error.errno] = self.failures.get(error.errno, 0) + 1


async def until_done(stats, start):
    """Awaits `start()` again until it succeeds."""
    while True:
        stats.operations += 1
        try:
            return await start()
        except OSError as error:
            stats.failed(error)


def random_length(rng):
    kind = rng.random()
    if kind < 0.7:
        return rng.randint(1, 8000)
    if kind < 0.95:
        return rng.randint(200_000, 400_000)  # around the worker threshold
    return rng.randint(1 << 20, 3 << 20)  # parallel chunks


async def write_batch(f, model, rng, stats):
    # Non-overlapping ranges, issued together, so that the result does not
    # depend on the order in which they land.
    cursor = rng.randint(0, len(model) + 4096)
    planned = []
    for _ in range(rng.randint(1, 8)):
        length = random_length(rng)
        planned.append((cursor, rng.randbytes(length)))
        cursor += length + rng.randint(0, 4096)
    results = await asyncio.gather(*(f.write_at(o, d) for o, d in planned), return_exceptions=True)
    for (offset, data), result in zip(planned, results):
        stats.operations += 1
        if isinstance(result, BaseException):
            stats.failed(result)
            await until_done(stats, lambda o=offset, d=data: f.write_at(o, d))
        else:
            assert result == len(data), (result, len(data))
    for offset, data in planned:
        if offset > len(model):
            model.extend(bytes(offset - len(model)))
        model[offset:offset + len(data)] = data


async def sequential_writes(f, model, rng, stats):
    start = await f.seek(rng.randint(0, len(model)))
    pieces = [rng.randbytes(rng.randint(1, 3000)) for _ in range(rng.randint(1, 20))]
    results = await asyncio.gather(*(f.write(p) for p in pieces), return_exceptions=True)
    offset = start
    for piece, result in zip(pieces, results):
        stats.operations += 1
        if isinstance(result, BaseException):
            stats.failed(result)
            await until_done(stats, lambda o=offset, d=piece: f.write_at(o, d))
        model[offset:offset + len(piece)] = piece
        offset += len(piece)


async def read_batch(f, model, rng, stats):
    ranges = [(rng.randint(0, max(0, len(model) - 1)), random_length(rng)) for _ in range(rng.randint(1, 8))]
    results = await asyncio.gather(*(f.read_at(o, n) for o, n in ranges), return_exceptions=True)
    for (offset, length), result in zip(ranges, results):
        stats.operations += 1
        if isinstance(result, BaseException):
            stats.failed(result)
            result = await until_done(stats, lambda o=offset, n=length: f.read_at(o, n))
        assert result == bytes(model[offset:offset + length]), (offset, length, len(result))
    buf = bytearray(min(len(model), 100_000))

    async def from_the_start():  # a failed read has still moved the position
        await f.seek(0)
        return await f.readinto(buf)

    count = await until_done(stats, from_the_start)
    assert count == len(buf) and buf == model[:count]


async def exercise(path, model_path, seconds, rng, stats):
    model = bytearray()
    f = quorvex.AsyncFile(path, "w+b")
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        step = rng.random()
        if step < 0.4:
            await write_batch(f, model, rng, stats)
        elif step < 0.55:
            await sequential_writes(f, model, rng, stats)
        elif step < 0.85:
            await read_batch(f, model, rng, stats)
        elif step < 0.9:
            size = rng.randint(0, len(model))
            await until_done(stats, lambda: f.truncate(size))
            del model[size:]
        elif step < 0.95:
            await until_done(stats, f.flush)
        else:
            try:
                await f.close()
            except OSError as error:  # the descriptor is released either way
                stats.failed(error)
            f = quorvex.AsyncFile(path, "r+b")
    try:
        await f.close()
    except OSError as error:
        stats.failed(error)
    with open(model_path, "wb") as out:
        out.write(model)


async def main(folder, report, seconds, seed):
    stats = Stats()
    names = [f"file{i}.bin" for i in range(3)]
    await asyncio.gather(*(
        exercise(os.path.join(folder, name), f"{report}.{name}", seconds, random.Random(seed + i), stats)
        for i, name in enumerate(names)
    ))
    with open(report, "w") as out:
        json.dump({"names": names, "operations": stats.operations,
                   "failures": {errno.errorcode[e]: n for e, n in stats.failures.items()}}, out)


if __name__ == "__main__":
    folder, report, seconds, seed = sys.argv[1:5]
    asyncio.run(main(folder, report, float(seconds), int(seed)))
