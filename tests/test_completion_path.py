"""The completion path under stress: a loop thread that never lets go of the
interpreter, many completing threads, cleanup, fork and exit with operations
in flight. Scenarios that could hang run in a subprocess with a timeout."""

import asyncio
import os
import subprocess
import sys
import textwrap

import pytest

from quorvex import _quorvex
import quorvex
from conftest import open_with_backend, run

HERE = os.path.dirname(__file__)


def run_script(body, timeout=60):
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(body)], capture_output=True, text=True, timeout=timeout
    )
    assert result.returncode == 0, result.stderr
    return result.stdout, result.stderr


def test_files_and_os_calls_of_alternating_loops_get_their_own_loops_futures(data_file, backend):
    # Files of every kind and os calls share one cache of the last loop
    # bound: whatever bound last, on whichever loop, each operation's future
    # is its own loop's and reaches it.
    uvloop = pytest.importorskip("uvloop")
    path, data = data_file(100)
    fd = os.open(path, os.O_RDONLY)

    async def main():
        loop = asyncio.get_running_loop()
        futures = [_quorvex._os_fsync(fd)]
        f = open_with_backend(backend, path)
        futures += [f.read_at(10, 20), _quorvex._os_fstat(fd), f.read()]
        other = open_with_backend(backend, path)
        futures.append(other.read(5))
        assert all(future.get_loop() is loop for future in futures)
        results = [await future for future in futures]
        await f.close()
        await other.close()
        return results[1], results[2].st_size, results[3], results[4]

    try:
        for runner in [run, uvloop.run, uvloop.run, run, run]:
            assert runner(main()) == (data[10:30], 100, data, data[:5])
    finally:
        os.close(fd)


@pytest.mark.parametrize("loop_kind", ["asyncio", "uvloop"])
def test_completions_arrive_while_the_loop_thread_spins(data_file, backend, loop_kind):
    # The convoy case: the loop thread runs Python without ever blocking, so
    # it only lets go of the interpreter lock at the switch interval. The
    # completing threads never ask for that lock: each read is posted and
    # found by the loop's next poll. Measured as the number of reads done
    # across a fixed number of busy slices, which is ~0 when completions wait
    # for the lock (a read then takes seconds) and grows with the slices.
    if loop_kind == "uvloop":
        uvloop = pytest.importorskip("uvloop")
    path, data = data_file(1 << 20)

    async def main():
        f = open_with_backend(backend, path)
        stop = False
        done = 0

        async def reader():
            nonlocal done
            while not stop:
                assert await f.read_at(0, 300_000) == data[:300_000]  # past the inline size: a worker reads it
                done += 1

        task = asyncio.ensure_future(reader())
        for _ in range(200):  # about 2 ms of Python per slice
            x = 0
            for i in range(20000):
                x += i
            await asyncio.sleep(0)
        stop = True
        await task
        await f.close()
        return done, _quorvex._debug_wakeups()["reader"]

    done, reader = uvloop.run(main()) if loop_kind == "uvloop" else run(main())
    assert reader
    assert done >= 20  # a completion per couple of slices, not one per switch interval


def test_thousands_of_completions_from_several_threads(data_file):
    path, data = data_file(1 << 20)

    async def main():
        files = [open_with_backend("dispatch", path) for _ in range(4)]  # completed by its threads
        buffers = [bytearray(64) for _ in range(4000)]
        futures = [files[i % 4].readinto(b) for i, b in enumerate(buffers)]
        futures += [f.read_at(i * 4096, 300_000) for i, f in enumerate(files)]  # worker reads
        results = await asyncio.gather(*futures)
        for f in files:
            await f.close()
        wakeups = _quorvex._debug_wakeups()
        return buffers, results, wakeups, quorvex.debug_batcher_outstanding()

    buffers, results, wakeups, outstanding = run(main())
    assert results[:4000] == [64] * 4000
    assert all(b == data[(i // 4) * 64 : (i // 4 + 1) * 64] for i, b in enumerate(buffers))  # readinto moves on
    assert [len(r) for r in results[4000:]] == [300_000] * 4
    assert outstanding == 0
    assert wakeups["wakeups"] < 4004 and wakeups["drains"] >= 1


def test_a_loop_without_readers_is_woken_through_call_soon_threadsafe(data_file):
    path, data = data_file(1 << 16)

    class NoReaders(asyncio.SelectorEventLoop):
        def add_reader(self, *args):
            raise NotImplementedError

    async def main():
        f = quorvex.AsyncFile(path)
        buffers = [bytearray(16) for _ in range(500)]
        sizes = await asyncio.gather(*(f.readinto(b) for b in buffers))
        g = await quorvex.open_async(path)
        head = await g.read(10)
        await g.close()
        await f.close()
        return sizes, head, _quorvex._debug_wakeups()

    loop = NoReaders()
    try:
        sizes, head, wakeups = loop.run_until_complete(main())
    finally:
        loop.close()
    assert sizes == [16] * 500 and head == data[:10]
    assert not wakeups["reader"] and wakeups["wakeups"] < 500


def test_cleanup_settles_every_operation_in_flight(data_file, tmp_path):
    # One worker, parked on a FIFO's open: everything queued behind it is
    # dropped by cleanup and must fail with ECANCELED; the open itself
    # finishes once a writer appears (cleanup does not wait for it: it may
    # block for ever) and posts its result then. No future stays pending.
    path, data = data_file(1 << 20)
    fifo = str(tmp_path / "fifo")
    out, _ = run_script(
        f"""
        import asyncio, errno, os, sys, quorvex
        sys.path.insert(0, {HERE!r})
        from conftest import cleanup_behind_the_parked_worker, open_with_backend, park_the_worker, use_one_worker
        use_one_worker()
        os.environ["QUORVEX_BACKEND"] = "dispatch_io"  # opens queue on the one worker too

        async def main():
            results = []
            for backend in ("dispatch", "thread"):  # the backends that queue work on the pool
                f = open_with_backend(backend, {path!r})
                await f.tell()
                blocker = await park_the_worker({fifo!r} + backend)
                reads = [f.read_at(i, 300_000) for i in range(50)]
                # Opens that may create go to the worker (a cached name alone opens on the call).
                opens = [quorvex.open_async({path!r} + ".log", "ab") for _ in range(5)]
                await cleanup_behind_the_parked_worker({fifo!r} + backend, blocker)
                outcomes = await asyncio.wait_for(
                    asyncio.gather(*reads, *opens, return_exceptions=True), 30)
                cancelled = sum(isinstance(o, OSError) and o.errno == errno.ECANCELED for o in outcomes)
                results.append(cancelled)
                assert await f.read_at(0, 10) == open({path!r}, "rb").read(10)  # usable afterwards
                await f.close()
            print(*results, quorvex.debug_batcher_outstanding())

        asyncio.run(main())
        """
    )
    assert out.split() == ["55", "55", "0"]


def test_exit_with_operations_in_flight_is_prompt_and_clean(tmp_path):
    # Eight files, 32 reads of 4 MiB each, left in flight at the end of
    # asyncio.run (with and without cleanup). Run repeatedly: a fault at
    # interpreter finalisation shows only now and then.
    path = str(tmp_path / "big")
    with open(path, "wb") as f:
        f.write(os.urandom(4 << 20))
    script = textwrap.dedent(
        f"""
        import asyncio, sys, quorvex

        async def main():
            files = [quorvex.AsyncFile({path!r}) for _ in range(8)]
            global pending
            pending = [files[i % 8].read_at(0, 4 << 20) for i in range(32)]
            await asyncio.sleep(0)
            if sys.argv[1] == "cleanup":
                quorvex.cleanup()

        asyncio.run(main())
        """
    )
    for run_index in range(20):
        mode = "cleanup" if run_index % 2 else "plain"
        result = subprocess.run(
            [sys.executable, "-c", script, mode], capture_output=True, text=True, timeout=20
        )
        assert result.returncode == 0, (run_index, result.stderr)
        assert "Fatal" not in result.stderr


FORK_SCRIPT = """
import asyncio, multiprocessing, os, sys, quorvex
sys.path.insert(0, {here!r})
from conftest import open_with_backend
path = {path!r}
expected = open(path, "rb").read()

async def use(backend):
    f = open_with_backend(backend, path)
    parts = await asyncio.gather(*(f.read_at(i, 300_000) for i in range(0, 8)))
    small = await asyncio.gather(*(f.read_at(i, 100) for i in range(64)))
    g = await quorvex.open_async(path)
    whole = await g.read()
    await g.close()
    await f.close()
    return all(p == expected[i:i + 300_000] for i, p in enumerate(parts)) and whole == expected \\
        and all(s == expected[i:i + 100] for i, s in enumerate(small))

def child_work(queue):
    queue.put(all(asyncio.run(use(b)) for b in ("default", "thread")))

async def parent_with_work_in_flight():
    f = quorvex.AsyncFile(path)
    pending = [f.read_at(0, 300_000) for _ in range(16)]
    pid = os.fork()
    if pid == 0:
        ok = all(asyncio.run(use(b)) for b in ("default", "thread"))
        os._exit(0 if ok else 3)
    results = await asyncio.gather(*pending)
    _, status = os.waitpid(pid, 0)
    await f.close()
    return os.waitstatus_to_exitcode(status), all(r == expected[:300_000] for r in results)

print(asyncio.run(use("default")))
print(*asyncio.run(parent_with_work_in_flight()))
ctx = multiprocessing.get_context("fork")
queue = ctx.Queue()
proc = ctx.Process(target=child_work, args=(queue,))
proc.start()
print(queue.get(timeout=30))
proc.join(30)
print(proc.exitcode, asyncio.run(use("thread")))
"""


def test_the_module_works_after_fork(data_file):
    path, _ = data_file(1 << 20)
    out, _ = run_script(FORK_SCRIPT.format(here=HERE, path=path), timeout=90)
    assert out.split() == ["True", "0", "True", "True", "0", "True"]


def quorvex_readers(loop):
    """Descriptors the loop watches for reading, less its own self-pipe."""
    watched = loop._selector.get_map().values()
    return [key.fd for key in watched if key.events & 1 and key.fd != loop._ssock.fileno()]


def test_one_reader_per_loop_takes_ring_and_queued_completions(data_file, opener):
    # Reads (the ring's completions on io_uring) and stats (the worker pool's,
    # through the completion queue) in flight together when the file closes:
    # the close waits on the loop's one wake-up, and no queued record may be
    # left without one.
    path, data = data_file(4 << 20)

    async def main():
        loop = asyncio.get_running_loop()
        before = quorvex_readers(loop)
        f = opener(path)
        stats = [asyncio.ensure_future(quorvex.os.stat(path)) for _ in range(200)]
        reads = [f.read_at(offset, 1 << 20) for offset in range(0, len(data), 1 << 20)]
        during = quorvex_readers(loop)
        closing = f.close()
        got = await asyncio.gather(*reads, return_exceptions=True)
        await closing
        sizes = {s.st_size for s in await asyncio.gather(*stats)}
        return before, during, got, sizes

    before, during, got, sizes = run(main())
    assert len(during) == len(before) + 1
    assert sizes == {len(data)}
    for index, chunk in enumerate(got):
        assert isinstance(chunk, (bytes, OSError, ValueError)), chunk
        if isinstance(chunk, bytes):
            assert chunk == data[index << 20 : (index + 1) << 20]


@pytest.mark.parametrize("loop_kind", ["asyncio", "uvloop", "overriding"])
def test_futures_come_from_the_loop_and_honour_its_create_future(data_file, tmp_path, loop_kind):
    # The suite's loops make recording futures; this runs with the stock
    # ones (whose futures the module may make itself), and with a loop whose
    # own create_future must be the one that is called.
    if loop_kind == "uvloop":
        pytest.importorskip("uvloop")
    path, data = data_file(8192)
    run_script(f"""
        import asyncio, os, sys, quorvex

        faults = []
        sys.unraisablehook = faults.append

        class Marked(asyncio.Future):
            pass

        class Overriding(asyncio.SelectorEventLoop):
            def create_future(self):
                return Marked(loop=self)

        async def main():
            loop = asyncio.get_running_loop()
            async with quorvex.AsyncFile({path!r}) as f:
                futures = [f.read_at(0, 10), f.readinto(bytearray(3))]
                for future in futures:
                    assert future.get_loop() is loop
                    assert (type(future) is Marked) == ({loop_kind!r} == "overriding"), type(future)
                assert await futures[0] == {data[:10]!r}
                assert await futures[1] == 3
            # A read cancelled while it waits for data is skipped silently
            # when it finishes; the next one still gets its byte.
            fifo = {str(tmp_path / "fifo")!r}
            os.mkfifo(fifo)
            writer = os.open(fifo, os.O_RDWR)
            async with quorvex.AsyncFile(fifo, "rb") as pipe:
                cancelled = pipe.read(1)
                cancelled.cancel()
                os.write(writer, b"ab")
                assert await pipe.read(1) == b"b"
            os.close(writer)
            assert not faults, faults

        if {loop_kind!r} == "uvloop":
            import uvloop
            uvloop.run(main())
        elif {loop_kind!r} == "overriding":
            loop = Overriding()
            try:
                loop.run_until_complete(main())
            finally:
                loop.close()
        else:
            asyncio.run(main())
    """)
