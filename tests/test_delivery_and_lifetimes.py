"""Completion delivery (batches, cancellation), cleanup, and what outlives what."""

import asyncio
import gc
import os
import subprocess
import sys
import textwrap
import weakref

import pytest

from quorvex import _quorvex
import quorvex
from conftest import open_fds, open_with_backend, run


class Wakeups:
    """Wake-ups the running loop's batcher has sent since the last reset."""

    def __init__(self):
        self.base = 0

    def reset(self):
        self.base = _quorvex._debug_wakeups()["wakeups"]

    @property
    def count(self):
        return _quorvex._debug_wakeups()["wakeups"] - self.base


def run_counting(coro_fn):
    return run(coro_fn(Wakeups()))


async def read_pieces(f, count):
    """`count` 16-byte reads issued at once, through readinto: never served
    inline, so every completion travels through the loop's batcher."""
    buffers = [bytearray(16) for _ in range(count)]
    await f.seek(0)
    sizes = await asyncio.gather(*(f.readinto(b) for b in buffers))
    assert sizes == [16] * count
    return b"".join(buffers)


@pytest.mark.parametrize("backend", ["default", "thread"])
def test_a_burst_is_delivered_in_batches(data_file, backend):
    path, data = data_file(1 << 16)

    async def main(wakeups):
        f = open_with_backend(backend, path)
        await f.tell()  # bind outside the measured part
        wakeups.reset()
        ten = await read_pieces(f, 10)
        ten_wakeups = wakeups.count
        wakeups.reset()
        many = await read_pieces(f, 2000)
        burst = wakeups.count
        await f.close()
        assert ten == data[:160] and many == data[: 16 * 2000]
        return ten_wakeups, burst

    ten, burst = run_counting(main)
    assert ten <= 2  # ideally one: the completion that empties the in-flight count
    assert burst <= 2000 // 16


def test_batch_limit_one_hands_over_each_completion(data_file):
    path, _ = data_file(4096)
    quorvex.configure({"iocp_batch_size": 1, "adaptive_batch": False})

    async def main(wakeups):
        f = open_with_backend("thread", path)
        await f.tell()
        wakeups.reset()
        for _ in range(20):
            await f.readinto(bytearray(1))  # never served inline
        count = wakeups.count
        await f.close()
        return count

    assert run_counting(main) == 20


def test_cancelled_futures_are_skipped_silently(data_file, capfd):
    path, data = data_file(1 << 16)

    async def main():
        f = quorvex.AsyncFile(path)
        futures = [f.read_at(0, 100) for _ in range(50)]
        for fut in futures[::2]:
            fut.cancel()
        results = await asyncio.gather(*futures[1::2])
        opening = quorvex.open_async(path)
        opening.cancel()
        await asyncio.sleep(0)
        while quorvex.debug_batcher_outstanding():
            await asyncio.sleep(0.001)
        await asyncio.sleep(0.01)  # let the last drain run
        await f.close()
        return results

    before = open_fds()
    assert run(main()) == [data[:100]] * 25
    gc.collect()
    assert open_fds() == before  # the cancelled open's file was closed by its drain
    assert capfd.readouterr().err == ""


def test_outstanding_count_follows_an_open(data_file, tmp_path):
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)

    async def main():
        opening = quorvex.open_async(fifo, "rb")  # blocks a worker until a writer appears
        await asyncio.sleep(0.01)
        during = quorvex.debug_batcher_outstanding()
        writer = os.open(fifo, os.O_WRONLY)
        f = await opening
        after = quorvex.debug_batcher_outstanding()
        await f.close()
        os.close(writer)
        return during, after

    assert run(main()) == (1, 0)


@pytest.mark.parametrize("mode", ["rb", "r+b"])
def test_a_writer_waiting_in_open_keeps_its_reader(tmp_path, mode):
    # The open first tries without waiting; the FIFO end that try opens wakes
    # the writer waiting in open(2), which fills the pipe and blocks. Were
    # that end closed before the waiting open had its own, the writer would
    # meet a FIFO without readers (EPIPE: it dies of SIGPIPE) and the open
    # would wait for another writer for good.
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)

    async def main():
        writer = subprocess.Popen(["sh", "-c", f"exec yes hello > '{fifo}'"])
        try:
            await asyncio.sleep(0.05)  # the writer waits in open(2)
            f = await asyncio.wait_for(quorvex.open_async(fifo, mode), 10)
            data = await asyncio.wait_for(f.read(6), 10)
            alive = writer.poll() is None
            await f.close()
            return data, alive
        finally:
            writer.kill()
            writer.wait()

    assert run(main()) == (b"hello\n", True)


def test_a_fifo_opened_without_waiting_is_made_blocking_as_asked(tmp_path):
    # A FIFO end that opens at once (both ends, or a writer with a reader
    # there) is opened without blocking first, then made blocking as asked,
    # whichever way the open took: in a fresh interpreter the first open
    # takes the waiting way (on the ring where there is one), later ones may
    # take the cached way. Left non-blocking, its reads of an empty pipe fail
    # with BlockingIOError instead of waiting.
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    out = run_script(f"""
        import asyncio, fcntl, os
        import quorvex
        async def main():
            reader = os.open({fifo!r}, os.O_RDONLY | os.O_NONBLOCK)  # a reader for the writers
            flags = []
            for mode in ["r+b", "wb", "r+b", "wb"]:
                f = await quorvex.open_async({fifo!r}, mode)
                flags.append(fcntl.fcntl(f.fileno(), fcntl.F_GETFL) & os.O_NONBLOCK)
                await f.close()
            os.close(reader)
            print(flags)
        asyncio.run(main())
    """)
    assert out.split() == ["[0,", "0,", "0,", "0]"]


@pytest.mark.parametrize("backend", ["default", "thread"])
def test_a_slow_operation_does_not_hold_back_finished_ones(data_file, tmp_path, backend):
    path, data = data_file(100)
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)

    async def main():
        f = open_with_backend(backend, path)  # first: it may lower the descriptor limit meanwhile
        stuck = quorvex.open_async(fifo, "rb")  # in flight until a writer appears
        buffer = bytearray(10)
        # readinto is never served inline: its completion goes through the
        # batcher while the open keeps the loop's in-flight count above 0
        count = await asyncio.wait_for(f.readinto(buffer), 10)
        writer = os.open(fifo, os.O_WRONLY)
        (await stuck)._close_impl()
        os.close(writer)
        await f.close()
        return bytes(buffer[:count])

    assert run(main()) == data[:10]


def test_open_async_outcomes(data_file, tmp_path):
    path, data = data_file(100)

    async def main():
        f = await quorvex.open_async(path)
        assert f.fileno() >= 0 and await f.read() == data
        await f.close()
        missing = quorvex.open_async(str(tmp_path / "missing"))  # raises nothing yet
        with pytest.raises(FileNotFoundError) as info:
            await missing
        assert (info.value.errno, info.value.filename) == (2, str(tmp_path / "missing"))
        with pytest.raises(ValueError, match="Invalid mode: missing mode character"):
            await quorvex.open_async(path, "b")
        with pytest.raises(TypeError):
            quorvex.open_async(3.5)
        files = await asyncio.gather(*(quorvex.open_async(path) for _ in range(150)))
        for g in files:
            g._close_impl()

    with pytest.raises(RuntimeError):
        quorvex.open_async(path)
    run(main())


def test_loops_are_not_kept_alive(data_file):
    path, _ = data_file(64)
    loops = []

    async def use_module():
        loops.append(weakref.ref(asyncio.get_running_loop()))
        f = await quorvex.open_async(path)
        await f.read(8)
        await f.close()
        assert quorvex.debug_batcher_outstanding() == 0

    for _ in range(1000):
        asyncio.run(use_module())
    asyncio.run(use_module())  # one more loop: the thousand before it must all be gone
    gc.collect()
    assert sum(ref() is not None for ref in loops[:-1]) == 0


def run_script(body, timeout=60):
    """Runs `body` in a fresh interpreter; returns its standard output."""
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(body)], capture_output=True, text=True, timeout=timeout
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


@pytest.mark.parametrize("backend", ["dispatch", "thread"])  # a read queued behind a busy worker
def test_late_operation_outlives_close(tmp_path, backend):
    # One worker, parked on the open of a FIFO: a read queued behind it is
    # still outstanding when close gives up waiting. Its descriptor must stay
    # open (its number unreused) until it has run, and then be closed.
    out = run_script(
        f"""
        import asyncio, os, sys, quorvex
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from conftest import open_with_backend
        fifo = {str(tmp_path / "fifo")!r}
        path = {str(tmp_path / "data")!r}
        os.mkfifo(fifo)
        with open(path, "wb") as f:
            f.write(b"late data" * 40000)  # big enough for a worker read
        quorvex.set_worker_count(1)
        quorvex.configure({{"close_timeout_ms": 20, "io_worker_count": 1}})

        async def main():
            f = open_with_backend({backend!r}, path)
            await f.tell()
            blocker = quorvex.open_async(fifo, "rb")
            read = f.read()
            fd = f.fileno()
            f._close_impl()  # the bounded synchronous close gives up waiting
            os.fstat(fd)  # still open: the read has not run yet
            writer = os.open(fifo, os.O_WRONLY)
            data = await read
            (await blocker)._close_impl()
            os.close(writer)
            await asyncio.sleep(0.05)
            try:
                os.fstat(fd)
                closed = False
            except OSError:
                closed = True
            print(data == b"late data" * 40000, closed, f.fileno())

        asyncio.run(main())
        """
    )
    assert out.split() == ["True", "True", "-1"]


def test_cleanup_returns_while_workers_need_the_interpreter(data_file):
    path, _ = data_file(1 << 20)
    out = run_script(
        f"""
        import asyncio, quorvex

        async def main():
            f = quorvex.AsyncFile({path!r})
            pending = [f.read_at(i * 512, 512) for i in range(5000)]
            quorvex.cleanup()  # workers are completing reads, each needing the interpreter lock
            # a file bound before cleanup keeps working: fresh batcher, restarted pool
            print(len(await f.read_at(0, 100)))
            g = await quorvex.open_async({path!r})
            print(len(await g.read(10)), quorvex.debug_batcher_outstanding())
            await g.close()
            await f.close()

        asyncio.run(main())
        """,
        timeout=60,
    )
    assert out.split() == ["100", "10", "0"]


def test_uvloop_subset(data_file, tmp_path):
    uvloop = pytest.importorskip("uvloop")
    path, data = data_file(300_000)
    out_path = str(tmp_path / "out")

    async def main():
        f = await quorvex.open_async(path)
        parts = await asyncio.gather(*(f.read(1000) for _ in range(300)))
        assert b"".join(parts) == data
        assert await f.read_at(0, -1) == data
        await f.close()
        g = quorvex.AsyncFile(out_path, "ab")
        await asyncio.gather(*(g.write(bytes([i]) * 10) for i in range(100)))
        await g.close()

    uvloop.run(main())
    with open(out_path, "rb") as check:
        assert check.read() == b"".join(bytes([i]) * 10 for i in range(100))
