"""The dispatch backend: which path a read takes, cancellation at close, the
fallback to the thread-pool backend, and the backend report."""

import asyncio
import errno
import glob
import os

import pytest

import hold_fs_mount
import quorvex
from conftest import forced_backend, one_spare_descriptor, open_fds, run

PAGE = os.sysconf("SC_PAGESIZE")
LIVENESS = 30  # seconds: reached only when something stood still


@pytest.fixture(autouse=True)
def _dispatch_backend():
    """Every test here is about the dispatch backend, whatever the run forces."""
    with forced_backend("dispatch"):
        yield


def descriptors_held(make):
    """Descriptors an AsyncFile made by `make()` holds while open."""
    # The first file of a process starts process-wide watches (the mount
    # table's, for the file-system rule) that are not the file's own.
    make()._close_impl()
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


@pytest.fixture(scope="module")
def hold_fs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("hold_fs")
    program = hold_fs_mount.build(folder)
    with hold_fs_mount.mounted(program, folder) as mount:
        mount.control.limit(LIVENESS)  # a read a failing test leaves held goes on by itself
        yield mount


def io_threads():
    """How many of the channels' I/O threads (named "qvx-io") are alive now."""
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as comm:
                names.append(comm.read().strip())
        except OSError:  # a thread that ended meanwhile
            pass
    return names.count("qvx-io")


@pytest.mark.parametrize("loop_kind", ["asyncio", "uvloop"])
def test_close_cancels_channel_reads_in_flight(hold_fs, loop_kind):
    # Every READ of the file parks in the file system, so no read can finish
    # before the bounded close gives up waiting and stops the channel. A
    # read whose pread was already under way then may bring its data; every
    # other must end with ECANCELED, and no outcome may be anything else.
    run_loop = pytest.importorskip("uvloop").run if loop_kind == "uvloop" else asyncio.run
    reads = 64  # far more than the channels have I/O threads
    data = os.urandom(reads * PAGE)
    name = f"in-flight-{loop_kind}.bin"
    with open(os.path.join(hold_fs.backing, name), "wb") as out:  # behind the mount: no page cached
        out.write(data)
    path = os.path.join(hold_fs.point, name)
    control = hold_fs.control
    quorvex.configure({"close_timeout_ms": 1})

    async def main():
        f = quorvex.AsyncFile(path, "rb")
        control.hold("READ", hold_fs.inner(path), every=True)
        try:
            buffers = [bytearray(PAGE) for _ in range(reads)]
            futures = [f.readinto(b) for b in buffers]  # readinto is never inline
            parked = control.wait_parked(LIVENESS)
            assert parked == ("READ", hold_fs.inner(path)), "no read reached the file system"
            f._close_impl()  # gives up after close_timeout_ms and stops the channel
            running = io_threads()  # a read under way at the stop is on one of them
        finally:
            control.release()
        results = await asyncio.wait_for(asyncio.gather(*futures, return_exceptions=True), LIVENESS)
        return buffers, results, running

    buffers, results, running = run_loop(main())
    assert control.expired() == 0, "a read went on before the close: the file system did not hold it"
    for i, (buffer, result) in enumerate(zip(buffers, results)):
        if isinstance(result, OSError):
            assert (result.errno, result.args[1]) == (errno.ECANCELED, "I/O operation failed")
        else:
            assert (result, buffer) == (PAGE, data[i * PAGE : (i + 1) * PAGE])
    delivered = sum(not isinstance(result, OSError) for result in results)
    assert delivered <= running, f"{delivered} reads ran after the stop ({running} I/O threads)"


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
