"""Work that may block indefinitely (opens of FIFOs without writers) takes at
most half of the worker pool: with that lane full, reads, opens, ``quorvex.os``
calls and closes of unrelated files still complete. Runs in a subprocess with
a small configured pool and a deadline, so a stall fails instead of hanging."""

import subprocess
import sys
import textwrap

import pytest

SCRIPT = """
import asyncio, os, sys, quorvex
workers, folder, path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
quorvex.configure({"io_worker_count": workers})
fifos = [os.path.join(folder, f"fifo{i}") for i in range(workers)]
for fifo in fifos:
    os.mkfifo(fifo)

async def guarded(awaitable):
    return await asyncio.wait_for(awaitable, 30)

async def main():
    f = quorvex.AsyncFile(path, "rb")
    g = quorvex.AsyncFile(path, "rb")
    await guarded(g.read_at(0, 1))  # used, so that its close has work to order
    blocked = [quorvex.open_async(fifo, "rb") for fifo in fifos]  # as many as the pool has workers
    buffer = bytearray(100)
    count = await guarded(f.readinto(buffer))  # never served inline: it needs a worker or the ring
    opened = await guarded(quorvex.open_async(path, "rb"))
    size = (await guarded(quorvex.os.stat(path))).st_size
    pending_read = g.read_at(0, 10)
    await guarded(g.close())
    await guarded(pending_read)
    print(count, len(await guarded(opened.read())), size, all(not b.done() for b in blocked))
    other_ends = [os.open(fifo, os.O_RDWR) for fifo in fifos]  # reader and writer: the opens return
    for file in await guarded(asyncio.gather(*blocked)):
        await file.close()
    for fd in other_ends:
        os.close(fd)
    await opened.close()
    await f.close()

asyncio.run(main())
"""


@pytest.mark.parametrize("workers", [2, 4])
def test_blocked_opens_leave_the_rest_of_the_pool_serving(tmp_path, data_file, workers):
    path, data = data_file(1000)
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(SCRIPT), str(workers), str(tmp_path), path],
        capture_output=True, text=True, timeout=90,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["100", "1000", "1000", "True"]
