"""Every operation gives back what it took: references, exports, memory, descriptors."""

import asyncio
import functools
import gc
import os
import subprocess
import sys
import textwrap
import tracemalloc
import types
import weakref

import pytest

import quorvex
from conftest import open_fds

SIZE = 400_000  # above the buffer size, so that large reads take the heap and chunked paths
REPEATS = 48


def run_bounded(coro, timeout=60):
    async def bounded():
        return await asyncio.wait_for(coro, timeout)

    return asyncio.run(bounded())


async def settle():
    """Returns once every operation issued so far has been resolved.

    The in-flight count reaches 0 once the last completion is queued, before
    the loop has drained it; a stat issued after that is queued behind it
    (an os call always completes through the queue, where an open of a
    local file may resolve at once, on the loop thread or the ring, with the
    earlier completions still queued), and drains run in order. The loop
    turn after it runs the callbacks the completions scheduled."""
    while quorvex.debug_batcher_outstanding():
        await asyncio.sleep(0.001)
    await quorvex.os.stat(__file__)
    await asyncio.sleep(0)


async def closing(f):
    result = f.close()
    if result is not None:
        await result


def _keep(sentinel, future):
    pass


def watch(futures, sentinel, cancel):
    """Ties the sentinel to every future until it is resolved, and cancels
    every other one when asked (a local loop variable would keep one alive)."""
    for future in futures:
        future.add_done_callback(functools.partial(_keep, sentinel))
    if cancel:
        for future in futures[::2]:
            future.cancel()


# Which file each case runs on: "data" read-only, "rw" read-write, "closed"
# read-write and already closed, "sparse" far larger than memory allows.
Case = types.SimpleNamespace
CASES = [
    Case(label="read", file="data", watched=None, start=lambda e: e.f.read(1000), outcome=bytes),
    Case(label="read to the end", file="data", watched=None, start=lambda e: e.f.read(), outcome=bytes),
    Case(label="read_at across EOF", file="data", watched=None,
         start=lambda e: e.f.read_at(SIZE - 10, 100), outcome=bytes),
    Case(label="read_at large", file="data", watched=None, start=lambda e: e.f.read_at(1, SIZE), outcome=bytes),
    Case(label="readinto bytearray", file="data", watched=lambda: bytearray(70_000),
         start=lambda e: e.f.readinto(e.watched), outcome=int),
    Case(label="readinto memoryview", file="data", watched=lambda: memoryview(bytearray(8192))[100:5000],
         start=lambda e: e.f.readinto(e.watched), outcome=int),
    Case(label="readinto read-only target", file="data", watched=lambda: b"r" * 100,
         start=lambda e: e.f.readinto(e.watched), outcome=ValueError),
    Case(label="readinto non-buffer", file="data", watched=object,
         start=lambda e: e.f.readinto(e.watched), outcome=ValueError),
    Case(label="write bytes", file="rw", watched=lambda: os.urandom(3000),
         start=lambda e: e.f.write(e.watched), outcome=int),
    Case(label="write bytearray", file="rw", watched=lambda: bytearray(b"w" * 3000),
         start=lambda e: e.f.write(e.watched), outcome=int),
    Case(label="write memoryview", file="rw", watched=lambda: memoryview(bytearray(5000))[7:4000],
         start=lambda e: e.f.write(e.watched), outcome=int),
    Case(label="write_at large bytearray", file="rw", watched=lambda: bytearray(300_000),
         start=lambda e: e.f.write_at(10, e.watched), outcome=int),
    Case(label="write to a read-only file", file="data", watched=lambda: bytearray(100),
         start=lambda e: e.f.write(e.watched), outcome=OSError),
    Case(label="read on a closed file", file="closed", watched=None, start=lambda e: e.f.read(10), outcome=ValueError),
    Case(label="readinto on a closed file", file="closed", watched=lambda: bytearray(10),
         start=lambda e: e.f.readinto(e.watched), outcome=ValueError),
    Case(label="write_at on a closed file", file="closed", watched=lambda: bytearray(10),
         start=lambda e: e.f.write_at(0, e.watched), outcome=ValueError),
    Case(label="open_async", file="data", watched=None, start=lambda e: quorvex.open_async(e.path),
         outcome=quorvex.AsyncFile),
    Case(label="open_async missing", file="data", watched=None,
         start=lambda e: quorvex.open_async(e.missing), outcome=FileNotFoundError),
    Case(label="open_async directory for writing", file="data", watched=None,
         start=lambda e: quorvex.open_async(e.directory, "wb"), outcome=IsADirectoryError),
    # Refused at the call: nothing may stay behind either.
    Case(label="read_at beyond memory", file="sparse", watched=None,
         start=lambda e: e.f.read_at(0), outcome=MemoryError, at_call=True),
    Case(label="write non-contiguous", file="rw", watched=lambda: memoryview(bytearray(100))[::2],
         start=lambda e: e.f.write(e.watched), outcome=BufferError, at_call=True),
]


def prepare_file(kind, opener, path, tmp_path):
    if kind == "data":
        return opener(path, "rb")
    if kind == "sparse":
        sparse = tmp_path / "sparse.bin"
        sparse.write_bytes(b"")
        os.truncate(sparse, 1 << 43)  # a read of it all cannot be allocated
        return opener(str(sparse), "rb")
    copy = tmp_path / "rw.bin"
    copy.write_bytes(b"\0" * SIZE)
    return opener(str(copy), "r+b")


def assert_unexported(watched):
    """No export of ours is left on a resizable or releasable buffer."""
    if isinstance(watched, bytearray):
        watched.append(0)  # BufferError while any view of it is still held
        del watched[-1]
    elif isinstance(watched, memoryview):
        watched.release()  # BufferError while it is still exported


def check_results(results, outcome):
    for result in results:
        if not isinstance(result, asyncio.CancelledError):
            assert isinstance(result, outcome), result
        if isinstance(result, bytes) and len(result) > 1:  # shorter ones are shared singletons
            count = sys.getrefcount(result)
            assert count == 3  # results, the loop variable, the call
        if isinstance(result, quorvex.AsyncFile):
            result._close_impl()


@pytest.mark.parametrize("cancel", [False, True], ids=["awaited", "cancelled"])
@pytest.mark.parametrize("case", CASES, ids=[c.label for c in CASES])
def test_every_operation_gives_back_what_it_took(case, cancel, opener, data_file, tmp_path):
    path, _ = data_file(SIZE)
    sentinel = object()
    sentinel_baseline = sys.getrefcount(sentinel)

    async def main():
        env = types.SimpleNamespace(path=path, missing=str(tmp_path / "missing"), directory=str(tmp_path))
        env.f = prepare_file(case.file, opener, path, tmp_path)
        if case.file == "closed":
            await closing(env.f)
        env.watched = case.watched() if case.watched else sentinel
        baseline = sys.getrefcount(env.watched)
        fds = open_fds()
        if getattr(case, "at_call", False):
            for _ in range(REPEATS):
                with pytest.raises(case.outcome):
                    case.start(env)
            futures = []
        else:
            futures = [case.start(env) for _ in range(REPEATS)]
        watch(futures, sentinel, cancel)
        results = await asyncio.gather(*futures, return_exceptions=True)
        await settle()
        future_refs = [weakref.ref(future) for future in futures]
        del futures
        gc.collect()
        assert not [ref for ref in future_refs if ref() is not None]
        check_results(results, case.outcome)  # with the futures gone, only `results` holds them
        del results
        assert open_fds() <= fds  # cancelled opens included: their files were closed
        count = sys.getrefcount(env.watched)  # taken apart: assert rewriting holds what it evaluates
        assert count == baseline
        assert_unexported(env.watched)
        assert quorvex.debug_batcher_outstanding() == 0
        await closing(env.f)

    run_bounded(main())
    gc.collect()
    count = sys.getrefcount(sentinel)
    assert count == sentinel_baseline


def test_buffers_are_free_when_the_awaiting_code_resumes(opener, data_file):
    # The request's own view must be gone before its result is delivered,
    # not merely at some point afterwards.
    path, _ = data_file(SIZE)

    async def main():
        rw = opener(path, "r+b")
        ro = opener(path, "rb")
        for _ in range(200):
            buf = bytearray(4096)
            for op in (lambda: rw.write(buf), lambda: rw.write_at(0, buf), lambda: rw.readinto(buf),
                       lambda: ro.write(buf)):
                try:
                    await op()
                except OSError:
                    pass  # the write to the read-only file
                buf.extend(b"xy")  # BufferError while the finished operation still exports it
                del buf[-2:]
            view = memoryview(bytearray(4096))
            await rw.readinto(view)
            await rw.write(view)
            view.release()
        await closing(rw)
        await closing(ro)

    run_bounded(main())


def test_repeated_work_keeps_memory_and_descriptors_flat(opener, data_file, tmp_path):
    path, data = data_file(SIZE)
    out_path = str(tmp_path / "out.bin")

    async def one_round():
        f = await quorvex.open_async(path)
        assert len(await f.read()) == SIZE
        parts = await asyncio.gather(*(f.read_at(i * 1000, 1000) for i in range(50)))
        assert b"".join(parts) == data[:50_000]
        target = bytearray(SIZE)
        assert await f.read_at(0, 0) == b"" and await f.seek(0) == 0 and await f.readinto(target) == SIZE
        await closing(f)
        g = opener(out_path, "wb")
        await asyncio.gather(g.write(data), g.write(bytearray(1000)), g.write_at(0, memoryview(data)[:5000]))
        await closing(g)
        for failing in (quorvex.open_async(str(tmp_path / "missing")), quorvex.open_async(str(tmp_path), "wb")):
            with pytest.raises(OSError):
                await failing
        quorvex.open_async(path).cancel()  # its file is closed when the completion is dropped
        await settle()

    async def main():
        for _ in range(3):
            await one_round()  # pools, caches and the loop's batcher reach their working size
        gc.collect()
        fds = open_fds()
        tracemalloc.start()
        try:
            before = tracemalloc.get_traced_memory()[0]
            for _ in range(20):
                await one_round()
            gc.collect()
            grown = tracemalloc.get_traced_memory()[0] - before
        finally:
            tracemalloc.stop()
        assert open_fds() <= fds
        assert grown < 256 * 1024, f"{grown} bytes kept by 20 rounds"  # one leaked read result alone is 400 kB

    run_bounded(main(), timeout=120)


def test_completions_reaching_a_closed_loop_are_let_go(tmp_path):
    # An open parked on a FIFO finishes after its loop has closed: its file,
    # its future and through them the loop must not be kept. No thread but a
    # loop's touches the interpreter, so what reached a closed loop is let go
    # when the module next runs on a loop; at most one line is printed for it.
    script = textwrap.dedent(
        f"""
        import asyncio, errno, gc, os, platform, select, time, weakref, quorvex

        fifo = {str(tmp_path / "fifo")!r}
        os.mkfifo(fifo)
        loops = []

        OPEN_CALLS = {{"257", "437"}} if platform.machine() == "x86_64" else {{"56", "437"}}  # openat, openat2

        def a_thread_waits_in_open():
            for tid in os.listdir("/proc/self/task"):
                try:
                    with open(f"/proc/self/task/{{tid}}/syscall") as status:
                        if status.read().split(" ", 1)[0] in OPEN_CALLS:
                            return True
                except OSError:  # the thread is gone
                    pass
            return False

        async def abandon():
            loops.append(weakref.ref(asyncio.get_running_loop()))
            quorvex.open_async(fifo, "rb")  # blocks a worker until a writer appears
            # Its loop closes only once a worker waits in that open: an open
            # whose first, non-blocking step had not come back to the loop yet
            # would be dropped with the loop, and no reader would ever appear.
            deadline = time.monotonic() + 30
            while not a_thread_waits_in_open() and time.monotonic() < deadline:
                await asyncio.sleep(0.001)

        def reader_closed(writer):  # the write end of a FIFO reports POLLERR once no reader is left
            poller = select.poll()
            poller.register(writer, select.POLLOUT)
            return any(events & select.POLLERR for _, events in poller.poll(0))

        def wait_until(condition):  # bounded: the subprocess timeout ends a hang
            deadline = time.monotonic() + 30
            while not (met := condition()) and time.monotonic() < deadline:
                time.sleep(0.001)
            return met

        def open_writer():  # fails with ENXIO until the worker has reached its open
            try:
                return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            except OSError as e:
                assert e.errno == errno.ENXIO
                return None

        asyncio.run(abandon())
        writers = []
        assert wait_until(lambda: writers.append(open_writer()) or writers[-1] is not None)
        writer = writers[-1]

        async def next_loop():  # a new loop's drains sweep what reached old ones
            deadline = time.monotonic() + 30
            while not reader_closed(writer) and time.monotonic() < deadline:
                (await quorvex.open_async(fifo + ".other", "wb"))._close_impl()
                await asyncio.sleep(0.001)

        asyncio.run(next_loop())
        file_closed = reader_closed(writer)
        os.close(writer)
        gc.collect()
        print(file_closed, loops[0]() is None)
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "True"]
    reported = {line for line in result.stderr.splitlines() if line and not line[0].isspace()}
    assert len(reported) <= 1
