"""The submission-ring backend: the probe's fallback, a full submission queue,
cancellation and close with transfers in flight, appends in call order, a
loop closed with transfers in flight, and cleanup. Scenarios that could hang
run in a subprocess with a timeout."""

import asyncio
import errno
import os
import subprocess
import sys
import textwrap

import pytest

from quorvex import _quorvex
import quorvex
from conftest import RING_WORKS, forced_backend, needs_ring, run

HERE = os.path.dirname(__file__)
BIG = (1 << 20) + 4096  # above the inline limits a transfer goes to kernel workers: truly in flight


def ring_descriptors():
    count = 0
    for name in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{name}") == "anon_inode:[io_uring]"
        except OSError:
            pass
    return count




@pytest.fixture(autouse=True)
def _ring_backend_first():
    with forced_backend("io_uring"):
        yield


def run_script(body, timeout=60):
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(body)], capture_output=True, text=True, timeout=timeout
    )
    assert result.returncode == 0, result.stderr
    return result.stdout, result.stderr


@pytest.mark.parametrize("error", [errno.EPERM, errno.ENOSYS, errno.EINVAL, errno.ENOMEM])
def test_a_failed_ring_setup_falls_back_to_the_dispatch_backend(data_file, error):
    path, data = data_file(1 << 16)
    _quorvex._force_io_uring_setup_error(error)
    try:
        info = quorvex.get_backend_info()
        assert info["backend"] == "dispatch_io" and info["is_truly_async"] is True

        async def main():
            f = quorvex.AsyncFile(path)
            assert await f.read_at(0, 100) == data[:100]
            await f.close()

        before = ring_descriptors()
        run(main())
        assert ring_descriptors() == before  # no ring was made for the new loop
    finally:
        _quorvex._force_io_uring_setup_error(0)
    if RING_WORKS:
        assert quorvex.get_backend_info()["backend"] == "io_uring"  # probed again


@pytest.mark.parametrize(
    "choice,reported",
    [("thread_pool", "thread_pool"), ("dispatch_io", "dispatch_io"), ("nonsense", None)],
)
def test_the_environment_picks_the_reported_backend(choice, reported, monkeypatch):
    monkeypatch.setenv("QUORVEX_BACKEND", choice)
    info = quorvex.get_backend_info()
    if reported is None:  # an unknown name is ignored: the default chain
        reported = "io_uring" if RING_WORKS else "dispatch_io"
    assert info["backend"] == reported
    assert info["is_truly_async"] is (reported != "thread_pool")


@needs_ring
def test_backend_report_and_one_ring_per_loop(data_file):
    path, data = data_file(4096)
    info = quorvex.get_backend_info()
    assert info == {
        "platform": "linux",
        "backend": "io_uring",
        "is_truly_async": True,
        "description": "io_uring - native async I/O (one submission ring per event loop)",
    }

    async def main():
        files = [quorvex.AsyncFile(path) for _ in range(3)]
        before = ring_descriptors()
        for f in files:
            assert await f.read_at(0, 10) == data[:10]
        made = ring_descriptors() - before
        for f in files:
            await f.close()
        return made

    assert run(main()) <= 1  # shared by every file of the loop (0: made by an earlier loop's sweep)


@needs_ring
@pytest.mark.parametrize("depth,sqpoll", [(1, False), (2, False), (2, True)])
def test_a_full_submission_queue_is_submitted_and_drained(tmp_path, depth, sqpoll):
    quorvex.configure({"io_uring_queue_depth": depth, "io_uring_sqpoll": sqpoll})
    path = str(tmp_path / "q.bin")
    data = os.urandom(4 << 20)
    with open(path, "wb") as f:
        f.write(data)

    async def main():
        f = quorvex.AsyncFile(path, "r+b")
        reads = [f.read_at(i * 4096, BIG) for i in range(200)]
        small = [f.read_at(i, 100) for i in range(200)]
        writes = [f.write_at((4 << 20) + i * 10, b"%010d" % i) for i in range(200)]
        results = await asyncio.gather(*reads, *small, *writes)
        await f.close()
        return results

    results = run(main())
    assert results[:200] == [data[i * 4096 : i * 4096 + BIG] for i in range(200)]
    assert results[200:400] == [data[i : i + 100] for i in range(200)]
    assert results[400:] == [10] * 200
    with open(path, "rb") as f:
        assert f.read()[4 << 20 :] == b"".join(b"%010d" % i for i in range(200))


@needs_ring
def test_cancelled_transfers_are_skipped_silently_and_keep_their_buffers(data_file, capfd):
    path, data = data_file(24 << 20)
    size = 2 << 20  # a kernel worker copies it well after the call returns

    async def main():
        f = quorvex.AsyncFile(path)
        targets = [bytearray(size) for _ in range(12)]
        futures, cancelled = [], []
        for n in range(24):
            future = f.read_at(n * 1000, size) if n < 12 else f.readinto(targets[n - 12])
            if n % 2 == 0 and future.cancel():  # cancelled while the kernel still works on it
                cancelled.append(n)
            futures.append(future)
        outcomes = await asyncio.gather(*futures, return_exceptions=True)
        for _ in range(10_000):  # the cancelled ones complete in the kernel meanwhile
            if quorvex.debug_batcher_outstanding() == 0:
                break
            await asyncio.sleep(0.001)
        for target in targets:  # no export left: the kernel is done with every buffer
            target.extend(b"x")
        outstanding = quorvex.debug_batcher_outstanding()
        await f.close()
        return outcomes, cancelled, targets, outstanding

    outcomes, cancelled, targets, outstanding = run(main())
    assert cancelled
    expected = [data[n * 1000 : n * 1000 + size] for n in range(12)] + [size] * 12
    for n, outcome in enumerate(outcomes):
        if n in cancelled:
            assert isinstance(outcome, asyncio.CancelledError)
        else:
            assert outcome == expected[n]
    for n in range(12):
        if 12 + n not in cancelled:
            assert targets[n][:size] == data[n * size : (n + 1) * size]
    assert outstanding == 0
    assert capfd.readouterr().err == ""


@needs_ring
def test_close_waits_for_the_transfers_in_flight(tmp_path):
    path = str(tmp_path / "c.bin")
    blocks = [os.urandom(BIG) for _ in range(16)]

    async def main():
        f = quorvex.AsyncFile(path, "wb")
        writes = [f.write_at(i * BIG, block) for i, block in enumerate(blocks)]
        fd = f.fileno()
        await f.close()
        with open(path, "rb") as check:  # every write has landed once close returned
            landed = check.read()
        results = await asyncio.gather(*writes)
        return landed, results, fd

    landed, results, fd = run(main())
    assert landed == b"".join(blocks)
    assert results == [BIG] * 16
    with pytest.raises(OSError):
        os.fstat(fd)


@needs_ring
def test_appends_land_in_call_order(tmp_path):
    path = str(tmp_path / "log.bin")
    # Small (inline) and big (kernel worker) appends mixed: only running
    # them one after another keeps their order.
    records = [(b"%06d;" % i) * (1 if i % 7 else 50000) for i in range(600)]

    async def main():
        f = quorvex.AsyncFile(path, "ab")
        counts = await asyncio.gather(*[f.write(r) for r in records])
        position = await f.tell()
        await f.close()
        return counts, position

    counts, position = run(main())
    assert counts == [len(r) for r in records]
    with open(path, "rb") as f:
        assert f.read() == b"".join(records)
    assert position == sum(map(len, records))


@needs_ring
def test_a_loop_closed_with_transfers_in_flight_is_torn_down_cleanly(data_file):
    path, data = data_file(8 << 20)
    out, err = run_script(
        f"""
        import asyncio, os, quorvex
        os.environ["QUORVEX_BACKEND"] = "io_uring"
        path = {path!r}

        def rings():
            return sum(os.readlink("/proc/self/fd/" + n) == "anon_inode:[io_uring]"
                       for n in os.listdir("/proc/self/fd") if os.path.exists("/proc/self/fd/" + n))

        for round in range(3):
            loop = asyncio.new_event_loop()
            f = quorvex.AsyncFile(path)
            target = bytearray(1 << 20)

            async def start():
                return [f.read_at(i << 16, 1 << 20) for i in range(64)] + [f.readinto(target)]

            futures = loop.run_until_complete(start())
            loop.close()  # every transfer still in flight
            del futures
        async def after():
            g = quorvex.AsyncFile(path)
            data = await g.read_at(0, 16)
            await g.close()
            return data, quorvex.debug_batcher_outstanding()
        print(asyncio.run(after()) == (open(path, "rb").read(16), 0), rings() <= 1)
        quorvex.cleanup()
        print(rings())
        """
    )
    assert out.split() == ["True", "True", "0"]
    assert err == ""


@needs_ring
def test_cleanup_settles_the_transfers_in_flight_and_the_file_goes_on(data_file):
    path, data = data_file(4 << 20)
    out, err = run_script(
        f"""
        import asyncio, os, quorvex
        os.environ["QUORVEX_BACKEND"] = "io_uring"
        path = {path!r}
        data = open(path, "rb").read()

        async def main():
            f = quorvex.AsyncFile(path)
            reads = [f.read_at(i * 4096, {BIG}) for i in range(64)]
            quorvex.cleanup()
            results = await asyncio.wait_for(asyncio.gather(*reads), 30)
            ok = results == [data[i * 4096 : i * 4096 + {BIG}] for i in range(64)]
            again = await f.read_at(100, 10) == data[100:110]  # a fresh ring for the same loop
            await f.close()
            return ok, again, quorvex.debug_batcher_outstanding()

        print(*asyncio.run(main()))
        quorvex.cleanup()
        """
    )
    assert out.split() == ["True", "True", "0"]
    assert err == ""


@needs_ring
@pytest.mark.parametrize("offset,size", [(0, 1 << 20), (4095, (3 << 20) + 5), ((6 << 20) - 100, 4 << 20)])
def test_large_reads_in_parallel_chunks_return_the_files_bytes(data_file, offset, size):
    path, data = data_file(6 << 20)  # the last case runs past the end

    async def main():
        f = quorvex.AsyncFile(path)
        got = await f.read_at(offset, size)
        target = bytearray(size)
        await f.seek(offset)
        count = await f.readinto(target)
        await f.close()
        return got, bytes(target[:count])

    got, into = run(main())
    assert got == into == data[offset : offset + size]


def evicted_file(tmp_path, size):
    """A file on disk whose pages were dropped from the page cache, or a skip
    where the file system keeps them (tmpfs). The check reads the last page
    only, with RWF_NOWAIT: the reads under test stay well before it."""
    path = str(tmp_path / "cold.bin")
    data = os.urandom(size)
    fd = os.open(path, os.O_RDWR | os.O_CREAT)
    try:
        os.write(fd, data)
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        try:
            os.preadv(fd, [bytearray(4096)], size - 4096, os.RWF_NOWAIT)
            pytest.skip("this file system keeps the pages of a file in memory")
        except BlockingIOError:
            pass
    finally:
        os.close(fd)
    return path, data


@needs_ring
@pytest.mark.parametrize("how", ["read_at", "readinto"])
def test_the_reads_one_turn_starts_reach_the_kernel_in_one_call(tmp_path, how):
    """64 reads of pages on the device, started in one turn of the loop:
    the first goes at once (it is alone in the ring), the other 63 in one
    io_uring_enter at the end of the turn, not one each."""
    path, data = evicted_file(tmp_path, 4 << 20)
    offsets = [i * 16384 for i in range(64)]

    async def main():
        f = quorvex.AsyncFile(path)
        buffers = [bytearray(4096) for _ in offsets]
        before = _quorvex._ring_enter_count()
        if how == "read_at":
            got = await asyncio.gather(*(f.read_at(o, 4096) for o in offsets))
        else:
            futures = []
            for o, buffer in zip(offsets, buffers):
                await f.seek(o)
                futures.append(f.readinto(buffer))
            counts = await asyncio.gather(*futures)
            got = [bytes(b[:n]) for b, n in zip(buffers, counts)]
        enters = _quorvex._ring_enter_count() - before
        await f.close()
        return got, enters

    got, enters = run(main())
    assert got == [data[o : o + 4096] for o in offsets]
    assert enters <= 3


RING_DESCRIPTORS_SCRIPT = """
import asyncio, os, sys, quorvex

def count(kind):
    found = 0
    for name in os.listdir("/proc/self/fd"):
        try:
            found += os.readlink(f"/proc/self/fd/{name}") == f"anon_inode:[{kind}]"
        except OSError:
            pass
    return found

def counts():
    return count("io_uring"), count("eventfd")

# readinto always goes through the ring (a cached read is one preadv2 instead).
async def use_the_ring():
    async with quorvex.AsyncFile(sys.argv[1]) as f:
        await f.readinto(bytearray(4096))
    return counts()

before = counts()
during = asyncio.run(use_the_ring())
after = counts()  # no quorvex call since the loop closed
print(before, during, after)
# One ring and one eventfd per loop: the ring signals the loop's own wake-up.
assert during == (before[0] + 1, before[1] + 1), (before, during)
assert after[0] == before[0] and after[1] <= during[1], (during, after)

async def read_head():
    async with quorvex.AsyncFile(sys.argv[1]) as f:
        head = bytearray(3)
        await f.readinto(head)
        return bytes(head)

expected = open(sys.argv[1], "rb").read(3)
loop = asyncio.new_event_loop()  # left open: its ring lives on in the parent
assert loop.run_until_complete(read_head()) == expected
parent = counts()
read_end, write_end = os.pipe()
pid = os.fork()
if pid == 0:
    child = counts()
    fresh = asyncio.new_event_loop()  # the child's own ring works
    works = fresh.run_until_complete(read_head()) == expected
    os.write(write_end, repr((child, works)).encode())
    os._exit(0)
os.waitpid(pid, 0)
child, works = eval(os.read(read_end, 100))
assert loop.run_until_complete(read_head()) == expected  # the parent's ring goes on
loop.close()
print(parent, child, works)
assert parent[0] == 1 and child[0] == 0 and works, (parent, child, works)
assert child[1] < parent[1], (parent, child)
"""


@needs_ring
def test_rings_are_released_when_their_loop_closes_and_in_a_forked_child(data_file):
    path, _ = data_file(4096)
    result = subprocess.run([sys.executable, "-c", RING_DESCRIPTORS_SCRIPT, path], capture_output=True,
                            text=True, timeout=60, env=dict(os.environ, QUORVEX_BACKEND="io_uring"))
    assert result.returncode == 0, result.stdout + result.stderr


@needs_ring
def test_completions_of_kernel_workers_always_wake_the_loop(data_file):
    """Transfers finished on kernel workers while the loop has nothing else
    to do: each must wake it (a completion lost across the eventfd's unmute
    would hang here)."""
    path, data = data_file(4 * BIG)
    run_script(f"""
        import asyncio, quorvex
        async def main():
            async with quorvex.AsyncFile({path!r}) as f:
                for i in range(3000):
                    offset = (i % 3) * {BIG}
                    assert len(await f.read_at(offset, {BIG})) == {BIG}
                for _ in range(200):
                    parts = await asyncio.gather(*(f.read_at(k * {BIG}, {BIG}) for k in range(4)))
                    assert sum(map(len, parts)) == {4 * BIG}
        asyncio.run(main())
    """, timeout=120)
