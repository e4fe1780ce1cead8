"""The dispatch backend: which path a read takes, cancellation at close, the
fallback to the thread-pool backend, and the backend report."""

import asyncio
import errno
import glob
import os

import pytest

import quorvex
from conftest import forced_backend, one_spare_descriptor, open_fds, run

PAGE = os.sysconf("SC_PAGESIZE")


@pytest.fixture(autouse=True)
def _dispatch_backend():
    """Every test here is about the dispatch backend, whatever the run forces."""
    with forced_backend("dispatch"):
        yield


def descriptors_held(make):
    """Descriptors an AsyncFile made by `make()` holds while open."""
    before = open_fds()
    f = make()
    held = len(open_fds() - before)
    f._close_impl()
    return held


@pytest.mark.parametrize("mode", ["rb", "r+b", "ab"])
def test_a_dispatch_file_holds_one_descriptor(data_file, mode):
    # The channel works on the file's own descriptor: a process with
    # thousands of files open needs no second descriptor for each.
    path, _ = data_file(100)
    assert descriptors_held(lambda: quorvex.AsyncFile(path, mode)) == 1


@pytest.mark.parametrize(
    "offset,size,inline",
    [
        (0, 100, True),
        (0, 262143, True),  # 64 pages from a page boundary
        (2, 262143, True),  # the same length over 65 pages: one preadv2 still gets it all
        (0, 262144, True),  # worker-sized, but the page cache holds all of it
        (0, 1 << 20, False),  # two parallel chunks
    ],
)
def test_read_path_by_size_and_residency(data_file, offset, size, inline):
    path, data = data_file(2 << 20)
    with open(path, "rb") as warm:  # pull every page into the cache
        warm.read()

    async def main():
        f = quorvex.AsyncFile(path, "r")
        future = f.read_at(offset, size)
        done_at_once = future.done()
        assert await future == data[offset : offset + size]
        await f.close()
        return done_at_once

    assert run(main()) is inline


def test_written_regions_and_unmapped_files_read_back_inline(tmp_path):
    # What was just written is in the page cache: preadv2 serves it at the
    # call, beyond the region mapped at open, or with no mapping at all.
    path = str(tmp_path / "grow.bin")
    with open(path, "wb") as pre:
        pre.write(b"a" * PAGE)

    async def main():
        f = quorvex.AsyncFile(path, "r+b")
        await f.write_at(PAGE, b"b" * 100)  # beyond what was mapped at open
        inside = f.read_at(0, 10)
        beyond = f.read_at(PAGE, 100)
        assert inside.done() and beyond.done()
        assert (await inside, await beyond) == (b"a" * 10, b"b" * 100)
        await f.close()
        g = quorvex.AsyncFile(path, "w+b")  # truncated and never mapped
        await g.write(b"xyz")
        first = g.read_at(0, 3)
        assert first.done() and await first == b"xyz"
        await g.close()

    run(main())


@pytest.mark.parametrize("size", [262143, 262144, (1 << 20) + 1])
def test_writes_by_size_are_byte_exact(tmp_path, size):
    path = str(tmp_path / "w.bin")
    payload = os.urandom(size)

    async def main():
        f = quorvex.AsyncFile(path, "wb")
        buffer = bytearray(payload)
        future = f.write(buffer)
        if size < 262144:
            buffer[:] = bytes(size)  # small writes were copied: reuse is safe at once
        assert await future == size
        await f.close()

    run(main())
    with open(path, "rb") as check:
        assert check.read() == payload


def test_large_read_in_many_chunks(data_file):
    size = 200 << 20
    path, data = data_file(size)

    async def main():
        f = quorvex.AsyncFile(path)
        result = await f.read()
        await f.close()
        return result

    assert run(main()) == data


def test_close_cancels_channel_reads_in_flight(data_file):
    path, _ = data_file(3000 * 4096)
    quorvex.configure({"close_timeout_ms": 1})

    async def attempt():
        fd = os.open(path, os.O_RDONLY)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)  # make the reads slower
        os.close(fd)
        f = quorvex.AsyncFile(path, "rb")
        futures = [f.readinto(bytearray(4096)) for _ in range(3000)]  # readinto is never inline
        f._close_impl()  # the bounded synchronous close stops the channel when its wait runs out
        return await asyncio.gather(*futures, return_exceptions=True)

    # Whether a read is still running at close is a race; every outcome must
    # be either the data or ECANCELED, and the cancellations carry ECANCELED.
    cancelled = []
    for _ in range(5):
        results = run(attempt())
        assert all(r == 4096 for r in results if not isinstance(r, OSError))
        cancelled += [r for r in results if isinstance(r, OSError)]
        if cancelled:
            break
    if not cancelled:  # the machine outran the close every time: nothing to check
        pytest.skip("every read finished before close in every attempt")
    assert all(r.errno == errno.ECANCELED and r.args[1] == "I/O operation failed" for r in cancelled)


def test_adopted_descriptor_stays_usable(data_file):
    path, data = data_file(1000)
    fd = os.open(path, os.O_RDONLY)
    before = open_fds()

    async def main():
        f = quorvex.AsyncFile(fd, "rb", False)
        assert await f.read(10) == data[:10]
        await f.close()
        assert f.fileno() == -1

    run(main())
    assert open_fds() == before
    assert os.pread(fd, 5, 0) == data[:5]
    os.close(fd)


def test_an_unknown_forced_backend_is_refused(data_file, monkeypatch):
    path, _ = data_file(10)
    monkeypatch.setenv("QUORVEX_BACKEND", "no_such_backend")
    with pytest.raises(ValueError, match="QUORVEX_BACKEND must be one of: io_uring, dispatch_io, thread_pool"):
        quorvex.AsyncFile(path)


@pytest.mark.parametrize(
    "make,held",
    [(lambda r: quorvex.AsyncFile(r), 0), (lambda r: quorvex.AsyncFile("/dev/zero"), 1)],
    ids=["adopted pipe", "device by path"],
)
def test_streams_go_to_the_thread_backend(make, held):
    r, w = os.pipe()
    try:
        assert descriptors_held(lambda: make(r)) == held
    finally:
        os.close(r)
        os.close(w)


def test_exclusive_create_with_room_for_one_descriptor_makes_the_file_once(tmp_path):
    path = str(tmp_path / "fresh.bin")
    with one_spare_descriptor():  # the file's descriptor is all the dispatch backend needs
        f = quorvex.AsyncFile(path, "xb")

    async def main():
        assert await f.write(b"once") == 4
        await f.close()

    run(main())
    with open(path, "rb") as check:
        assert check.read() == b"once"
    with pytest.raises(FileExistsError):
        quorvex.AsyncFile(path, "xb")


def test_backend_info():
    first = quorvex.get_backend_info()
    assert list(first) == ["platform", "backend", "is_truly_async", "description"]
    assert first == {
        "platform": "linux",
        "backend": "dispatch_io",
        "is_truly_async": True,
        "description": "Dispatch I/O - native async I/O (an I/O channel per file on a serial queue)",
    }
    assert quorvex.get_backend_info() == first
    assert glob.glob("/tmp/quorvex_test_*") == []
