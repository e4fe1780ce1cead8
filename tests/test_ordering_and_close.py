"""flush, truncate and close: ordered after the operations issued before
them, never blocking the loop, always awaitable; and writes that would wrap
the tracked position."""

import asyncio
import os

import pytest

import quorvex
from conftest import open_fds, run

BIG = 8 << 20


def test_truncate_takes_effect_after_earlier_writes_and_before_later_ones(opener, tmp_path):
    path = str(tmp_path / "t.bin")

    async def main():
        f = opener(path, "w+b")
        big = f.write(os.urandom(BIG))  # not awaited
        cut = f.truncate(0)
        after = f.write(b"kept")  # lands after the truncate, at position 0
        assert await asyncio.gather(big, cut, after) == [BIG, None, 4]
        assert await f.tell() == 4
        await f.close()

    run(main())
    with open(path, "rb") as check:
        assert check.read() == b"kept"


def test_flush_resolves_after_every_earlier_write(opener, tmp_path):
    path = str(tmp_path / "f.bin")
    order = []

    async def main():
        f = opener(path, "wb")
        writes = [f.write(os.urandom(size)) for size in (BIG, 100, 300_000, 5)]
        flushed = f.flush()
        assert not flushed.done()  # fsync runs off the loop, after the writes
        for i, future in enumerate(writes):
            future.add_done_callback(lambda _, i=i: order.append(i))
        flushed.add_done_callback(lambda _: order.append("flush"))
        await flushed
        await asyncio.gather(*writes)
        await f.close()

    run(main())
    assert order[-1] == "flush" and sorted(order[:-1]) == [0, 1, 2, 3]
    assert os.path.getsize(path) == BIG + 100 + 300_000 + 5


def test_close_is_always_awaitable_and_waits_for_earlier_operations(opener, data_file, tmp_path):
    path, data = data_file(1 << 20)
    out = str(tmp_path / "out.bin")
    before = open_fds()

    async def main():
        f = opener(path)
        reads = [f.read_at(i * 4096, 4096) for i in range(256)]
        closed = f.close()  # returns at once: any wait happens off the loop
        assert isinstance(closed, asyncio.Future)
        assert await closed is None
        assert all(r.done() for r in reads)
        assert b"".join(await asyncio.gather(*reads)) == data
        assert await f.close() is None  # a second close is still awaitable
        async with opener(out, "wb") as g:
            writes = [g.write(data[i:i + 1000]) for i in range(0, len(data), 1000)]
        assert all(w.done() for w in writes)

    run(main())
    assert open_fds() == before
    with open(out, "rb") as check:
        assert check.read() == data


def test_close_without_a_loop_is_still_awaitable(data_file):
    path, _ = data_file(10)
    f = quorvex.AsyncFile(path)
    closed = f.close()  # no loop: closed at once

    async def main():
        assert await closed is None
        with pytest.raises(ValueError, match="closed file"):
            await f.read()

    run(main())


def test_operations_after_close_report_a_closed_file(opener, data_file):
    path, _ = data_file(10)

    async def main():
        f = opener(path, "r+b")
        closing = f.close()
        for start in (f.read, lambda: f.write(b"x"), lambda: f.readinto(bytearray(2))):
            with pytest.raises(ValueError, match="I/O operation on closed file"):
                await start()
        with pytest.raises(OSError, match="flush on closed file"):
            await f.flush()
        await closing

    run(main())


def test_write_that_would_wrap_the_position_is_refused(opener, tmp_path):
    path = str(tmp_path / "sparse.bin")

    async def main():
        f = opener(path, "wb")
        edge = 2**63 - 2
        assert await f.seek(edge) == edge
        with pytest.raises(OverflowError, match="exceeds INT64_MAX"):
            f.write(b"abc")
        assert await f.tell() == edge
        await f.close()

    run(main())
    assert os.path.getsize(path) == 0
