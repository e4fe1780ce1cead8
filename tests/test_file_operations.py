"""AsyncFile end to end: the position model, data integrity and every error outcome."""

import asyncio
import errno
import os
import pathlib
import threading

import pytest

import _quorvex

import quorvex
from conftest import open_fds, run


async def _await(awaitable):
    return await awaitable


async def closing(f):
    result = f.close()
    if result is not None:
        await result


def test_reads_follow_the_tracked_position(opener, data_file):
    path, data = data_file(10)

    async def main():
        f = opener(path)
        first, second = f.read(4), f.read(4)  # issued before either is awaited
        third = await f.read(4)
        assert (await first, await second, third) == (data[:4], data[4:8], data[8:])
        assert await f.tell() == 10
        assert await f.read() == b""
        assert await f.read(0) == b""
        assert await f.read_at(100, 5) == b""
        assert await f.read_at(2, 3) == data[2:5]
        assert await f.tell() == 10
        assert await f.seek(0) == 0
        assert await f.read() == data
        await closing(f)

    run(main())


@pytest.mark.parametrize("size", [1, 4096, 65537, 262143, 262144, 1 << 20, (3 << 20) + 17])
def test_large_reads_and_writes_are_byte_exact(opener, data_file, tmp_path, size):
    path, data = data_file(size)
    out_path = str(tmp_path / "copy.bin")

    async def main():
        f = opener(path)
        assert await f.read() == data
        assert await f.read_at(1, size) == data[1:]
        buf = bytearray(size + 10)
        await f.seek(0)
        assert await f.readinto(buf) == size
        assert buf[:size] == data
        await f.seek(0)
        assert await f.readinto(memoryview(buf)[5:]) == size
        assert buf[5 : size + 5] == data
        await closing(f)
        out = opener(out_path, "wb")
        half = size // 2
        assert await asyncio.gather(out.write(data[:half]), out.write(memoryview(data)[half:])) == [half, size - half]
        assert await out.tell() == size
        await closing(out)

    run(main())
    with open(out_path, "rb") as check:
        assert check.read() == data


def test_position_and_size_move_at_call_time(opener, tmp_path):
    path = str(tmp_path / "f.bin")

    async def main():
        f = opener(path, "w+b")
        futures = [f.write(bytes([i]) * 100) for i in range(20)]
        assert await f.tell() == 2000
        assert await asyncio.gather(*futures) == [100] * 20
        assert await f.write_at(3000, b"xyz") == 3
        assert await f.tell() == 2000
        assert await f.seek(-3, 2) == 3000
        assert await f.read() == b"xyz"
        assert await f.seek(5, 1) == 3008
        await f.truncate(4)
        assert await f.tell() == 4
        await f.truncate(20)
        assert await f.tell() == 4
        assert await f.read_at(0, -1) == bytes(4) + bytes(16)
        assert await f.write(b"") == 0
        await closing(f)

    run(main())
    assert os.path.getsize(path) == 20


def test_append_mode_writes_land_in_call_order(opener, tmp_path):
    path = str(tmp_path / "log.bin")
    with open(path, "wb") as pre:
        pre.write(b"head")
    pieces = [bytes([65 + i % 26]) * (1 + (i * 37) % 3000) for i in range(300)]

    async def main():
        f = opener(path, "ab")
        assert await f.tell() == 4
        await f.seek(0)
        futures = [f.write(p) for p in pieces]  # nothing awaited until all are issued
        assert await asyncio.gather(*futures) == [len(p) for p in pieces]
        assert await f.tell() == 4 + sum(map(len, pieces))
        with pytest.raises(ValueError, match="write_at\\(\\) does not support append mode"):
            f.write_at(0, b"x")
        await closing(f)

    run(main())
    with open(path, "rb") as check:
        assert check.read() == b"head" + b"".join(pieces)


def test_adopted_descriptor(tmp_path):
    path = str(tmp_path / "fd.bin")
    with open(path, "wb") as pre:
        pre.write(b"0123456789")
    fd = os.open(path, os.O_RDWR | os.O_APPEND)

    async def main():
        f = quorvex.AsyncFile(fd, "r+b")  # exact int selects the descriptor constructor
        assert await f.read() == b"0123456789"
        with pytest.raises(ValueError, match="append mode"):
            f.write_at(0, b"x")  # O_APPEND on the descriptor counts
        await closing(f)

    run(main())
    os.fstat(fd)  # owns_fd defaults to False: still open
    os.close(fd)

    fd = os.open(path, os.O_RDONLY)
    f = quorvex.AsyncFile(fd=fd, owns_fd=True)
    closed = f.close()  # never bound, no loop running: closed at once, still awaitable
    assert asyncio.run(_await(closed)) is None
    with pytest.raises(OSError):
        os.fstat(fd)


def test_errors_reported_through_the_future(opener, tmp_path, data_file):
    path, _ = data_file(10)

    async def main():
        f = opener(path, "rb")
        with pytest.raises(OSError) as info:
            await f.write(b"abc")  # read-only descriptor: position moves, the write fails
        assert info.value.errno == errno.EBADF and info.value.args[1] == "I/O operation failed"
        assert await f.tell() == 3
        for make, message in [
            (lambda: f.read_at(-1, 5), "negative offset not allowed"),
            (lambda: f.seek(0, 3), "Invalid whence value"),
            (lambda: f.seek(-20, 2), "negative seek position"),
            (lambda: f.truncate(-1), "negative size not allowed"),
            (lambda: f.readinto(b"immutable"), "readinto() requires a writable buffer"),
        ]:
            future = make()
            assert future.done()
            with pytest.raises(ValueError) as info:
                await future
            assert str(info.value) == message
        assert await f.tell() == 3
        assert await f.readinto(bytearray()) == 0
        await closing(f)
        for op in (lambda: f.read(), lambda: f.read_at(0), lambda: f.write_at(0, b"x"),
                   lambda: f.readinto(bytearray(4))):
            with pytest.raises(ValueError, match="I/O operation on closed file."):
                await op()
        with pytest.raises(OSError, match="flush on closed file"):
            await f.flush()
        assert await f.tell() == 3
        assert f.fileno() == -1

        full = opener("/dev/full", "wb")
        with pytest.raises(OSError) as info:
            await full.write(b"x" * 100)
        assert info.value.errno == errno.ENOSPC
        await closing(full)

    run(main())


def test_argument_checks_at_the_call(data_file):
    path, _ = data_file(10)

    async def main():
        f = quorvex.AsyncFile(path, "r+b")
        with pytest.raises(ValueError, match="offset must be non-negative"):
            f.write_at(-1, "not a buffer")  # the offset is checked before the data
        with pytest.raises(OverflowError, match="offset \\+ buffer size exceeds INT64_MAX"):
            f.write_at(2**63 - 1, b"x")
        assert await f.write_at(2**63 - 1, b"") == 0
        with pytest.raises(TypeError):
            f.write_at(0, "text")
        with pytest.raises(TypeError):
            f.write(data=b"x")
        with pytest.raises(TypeError):
            f.truncate()
        await closing(f)

    run(main())


@pytest.mark.parametrize(
    "args,error",
    [
        ((1.5,), TypeError),
        ((object(),), TypeError),
        ((2**40,), TypeError),
        (("/nonexistent-dir/x",), FileNotFoundError),
        (("/tmp/a\0b",), ValueError),
        (("/tmp/x", "r\0w"), ValueError),
        (("/tmp/x", "q"), ValueError),
        (("/tmp/x", "wx"), ValueError),
        (("/tmp/x", ""), ValueError),
        ((b"/nonexistent-dir/x",), FileNotFoundError),
        ((pathlib.Path("/nonexistent-dir/x"),), FileNotFoundError),
    ],
)
def test_constructor_failures(args, error):
    with pytest.raises(error) as info:
        quorvex.AsyncFile(*args)
    if error is FileNotFoundError:
        assert (info.value.errno, info.value.filename) == (2, os.fsdecode(args[0]))
        assert info.value.args[1] == "Failed to open file"


@pytest.mark.parametrize(
    "mode,message",
    [("b", "Invalid mode: missing mode character"), ("+", "Invalid mode: missing mode character")]
    + [(mode, "must have exactly one of create/read/write/append mode")
       for mode in ("wx", "rw", "wa", "xa", "ra+", "r++", "w++b")],
)
def test_mode_messages(tmp_path, mode, message):
    with pytest.raises(ValueError) as info:
        quorvex.AsyncFile(str(tmp_path / "m"), mode)
    assert str(info.value) == message
    assert not (tmp_path / "m").exists()


def test_errno_classes_of_real_failures(tmp_path):
    (tmp_path / "exists").write_bytes(b"")
    (tmp_path / "plain").write_bytes(b"")
    locked = tmp_path / "locked"
    locked.write_bytes(b"")
    cases = [
        (str(tmp_path), "wb", IsADirectoryError, errno.EISDIR),
        (str(tmp_path), "rb", IsADirectoryError, errno.EISDIR),
        (str(tmp_path / "exists"), "xb", FileExistsError, errno.EEXIST),
        (str(tmp_path / "plain" / "child"), "rb", FileNotFoundError, errno.ENOTDIR),
        (str(tmp_path / "missing"), "rb", FileNotFoundError, errno.ENOENT),
    ]
    for path, mode, cls, code in cases:
        with pytest.raises(cls) as info:
            quorvex.AsyncFile(path, mode)
        assert type(info.value) is cls and info.value.errno == code, path


def test_operations_outside_a_loop(data_file):
    path, data = data_file(10)
    f = quorvex.AsyncFile(path)
    for op in (f.read, f.tell, f.flush, lambda: f.seek(0), lambda: f.write(b"x")):
        with pytest.raises(ValueError, match="No running event loop"):
            op()

    async def main():
        assert await f.read() == data  # still unbound, so it binds now
        await closing(f)

    run(main())


def test_bound_to_the_first_loop(data_file):
    path, _ = data_file(10)
    f = quorvex.AsyncFile(path)
    first_loop = asyncio.new_event_loop()

    async def first():
        await f.tell()

    first_loop.run_until_complete(first())

    async def second():
        # Refused before any effect, through a future of the loop that asked.
        future = f.write(b"never written")
        assert future.get_loop() is asyncio.get_running_loop()
        with pytest.raises(RuntimeError, match="bound to a different event loop"):
            await future
        with pytest.raises(RuntimeError, match="bound to a different event loop"):
            await f.read(1)

    asyncio.run(second())

    async def back_on_the_first():
        assert await f.tell() == 0
        await f.close()

    first_loop.run_until_complete(back_on_the_first())
    first_loop.close()
    with open(path, "rb") as check:
        assert b"never" not in check.read()


def test_bound_to_a_loop_that_runs_on_another_thread(data_file):
    # Both loops run at once, each on its own thread: the file's loop runs,
    # just not here, and the call is refused all the same.
    path, data = data_file(10)
    f = quorvex.AsyncFile(path)
    other = asyncio.new_event_loop()
    runner = threading.Thread(target=other.run_forever)
    runner.start()
    try:
        async def first():
            return await f.read_at(0, 4)

        assert asyncio.run_coroutine_threadsafe(first(), other).result(timeout=30) == data[:4]

        async def here():
            with pytest.raises(RuntimeError, match="bound to a different event loop"):
                await f.read_at(0, 4)

        asyncio.run(here())

        async def there():
            await f.close()

        asyncio.run_coroutine_threadsafe(there(), other).result(timeout=30)
    finally:
        other.call_soon_threadsafe(other.stop)
        runner.join()
        other.close()


def test_no_descriptor_leaks(data_file):
    path, data = data_file(5000)
    before = open_fds()

    async def main():
        for _ in range(200):
            f = await quorvex.open_async(path)
            assert await f.read(10) == data[:10]
            await f.close()
        for _ in range(50):
            g = quorvex.AsyncFile(path)
            g._close_impl()
            g._close_impl()
            h = quorvex.AsyncFile(path)  # dropped unclosed: the destructor closes it
            del h

    run(main())
    assert open_fds() == before


def test_flush_and_truncate_on_a_pipe(tmp_path):
    r, w = os.pipe()

    async def main():
        f = quorvex.AsyncFile(w, "wb")
        assert await f.flush() is None  # nothing of a pipe's is held back for fsync
        with pytest.raises(OSError) as info:
            await f.truncate(0)
        assert info.value.errno == errno.ESPIPE
        await closing(f)

    run(main())
    os.close(r)
    os.close(w)


def test_descriptors_are_close_on_exec(opener, data_file):
    import fcntl

    path, _ = data_file(10)
    before = open_fds()
    f = opener(path)
    flags = [fcntl.fcntl(f.fileno(), fcntl.F_GETFD)]
    for fd in open_fds() - before:  # the file's own descriptor, and the channel's duplicate if any
        try:
            flags.append(fcntl.fcntl(int(fd), fcntl.F_GETFD))
        except OSError:
            pass  # the listing's own descriptor, gone by now
    assert all(flag & fcntl.FD_CLOEXEC for flag in flags)
    f._close_impl()


def test_failures_name_the_file(opener, tmp_path):
    path = str(tmp_path / "write-only.bin")
    with open(path, "wb") as pre:
        pre.write(b"x" * 300_000)

    async def main():
        g = quorvex.AsyncFile(os.open(path, os.O_WRONLY), "r+b", owns_fd=True)  # no name: a descriptor
        h = opener(path, "ab")  # write-only: reads fail with EBADF
        for handle, name in ((h, path), (g, None)):
            for start in (lambda: handle.read_at(0, 10), lambda: handle.read_at(0, 300_000)):
                with pytest.raises(OSError) as info:
                    await start()
                assert info.value.errno == errno.EBADF
                assert info.value.args[1] == "I/O operation failed" and info.value.filename == name
        for handle in (g, h):
            await handle.close()

    run(main())


GROWN = b"present at open|" + b"appended by another process" * 10


@pytest.mark.parametrize(
    "read,expected",
    [
        (lambda f: f.read(), GROWN),
        (lambda f: f.read(100), GROWN[:100]),
        (lambda f: f.read_at(0, 100), GROWN[:100]),
        (lambda f: f.read_at(5, -1), GROWN[5:]),
    ],
    ids=["read()", "read(100)", "read_at(0, 100)", "read_at(5, -1)"],
)
def test_a_read_inside_the_file_sees_what_another_process_appended(opener, tmp_path, read, expected):
    path = tmp_path / "grows.bin"
    path.write_bytes(GROWN[:16])

    async def main():
        f = opener(str(path))
        with open(path, "ab") as other:
            other.write(GROWN[16:])
        result = await read(f)
        await closing(f)
        return result

    assert run(main()) == expected


@pytest.mark.parametrize("high_level", [False, True], ids=["readinto", "quorvex.open"])
def test_readinto_and_the_high_level_file_see_appended_data(opener, tmp_path, high_level):
    path = tmp_path / "grows.bin"
    path.write_bytes(GROWN[:16])

    async def main():
        if high_level:
            async with quorvex.open(path, "rb") as f:
                with open(path, "ab") as other:
                    other.write(GROWN[16:])
                return await f.read()
        f = opener(str(path))
        with open(path, "ab") as other:
            other.write(GROWN[16:])
        buffer = bytearray(1000)
        filled = await f.readinto(buffer)
        await closing(f)
        return bytes(buffer[:filled])

    assert run(main()) == GROWN


def test_a_failed_truncate_leaves_reads_unclipped(opener, data_file):
    path, data = data_file(5000)

    async def main():
        f = opener(path)  # read-only: ftruncate fails with EINVAL, raised as ValueError
        with pytest.raises(ValueError):
            await f.truncate(10)
        assert await f.read_at(0, 4000) == data[:4000]
        await f.seek(0)
        assert await f.read(3000) == data[:3000]
        assert await f.read() == data[3000:]
        await closing(f)

    run(main())


def test_a_read_issued_behind_a_truncate_keeps_to_the_truncated_size(opener, data_file):
    path, data = data_file(400_000)
    size = 300_000  # above the inline limit: the read runs on a worker once the truncate is done

    async def main():
        f = opener(path, "r+b")
        truncated = f.truncate(size)
        head = f.read()  # waits for the truncate: the file's size now is not its size then
        assert await truncated is None
        assert await head == data[:size]
        assert await f.write(b"!") == 1
        await closing(f)

    run(main())
    assert pathlib.Path(path).read_bytes() == data[:size] + b"!"


@pytest.mark.parametrize("size", [1024, 65536 + 1, 256 * 1024 - 1])
@pytest.mark.parametrize("wrap", [bytearray, lambda b: memoryview(bytearray(b))], ids=["bytearray", "memoryview"])
@pytest.mark.parametrize("behind_flush", [False, True], ids=["started now", "behind a flush"])
def test_a_small_write_copies_the_buffer_at_the_call(opener, tmp_path, size, wrap, behind_flush):
    path = tmp_path / "reused.bin"
    pieces = [bytes([i]) * size for i in range(1, 9)]

    async def main():
        f = opener(str(path), "wb")
        buffer = wrap(pieces[0])
        pending = []
        for index, piece in enumerate(pieces):
            buffer[:] = piece  # the one buffer, reused as soon as each write returns
            pending.append(f.write(buffer))
            if behind_flush and index == 0:
                pending.append(f.flush())  # the writes after it wait in the file's gate
        buffer[:] = b"\xff" * size
        results = await asyncio.gather(*pending)
        assert [r for r in results if r is not None] == [size] * len(pieces)
        await closing(f)

    run(main())
    assert path.read_bytes() == b"".join(pieces)


@pytest.mark.parametrize("mode", ["rb", "r", "r+b", "wb", "ab"])
def test_opening_a_directory_raises_is_a_directory_error(tmp_path, mode):
    async def main():
        before = open_fds()
        with pytest.raises(IsADirectoryError):
            await quorvex.open_async(str(tmp_path), mode)
        with pytest.raises(IsADirectoryError):
            quorvex.AsyncFile(str(tmp_path), mode)
        assert open_fds() == before

    run(main())


def test_the_position_on_the_call_moves_as_the_builtin_seek_moves(opener, tmp_path):
    """_position and _set_position give, on the call, what tell and seek's
    futures resolve to, refused with the built-in file's errors; a read not
    yet awaited has moved the position already."""
    path = tmp_path / "positions"
    path.write_bytes(b"x" * 100)
    steps = [(10, 0), (5, 1), (-3, 1), (0, 2), (-20, 2), (1000, 0), (-1, 0), (-2000, 1), (-101, 2), (0, 7)]

    def builtin_outcome(builtin, offset, whence):
        try:
            return builtin.seek(offset, whence)
        except OSError as e:
            return type(e), e.errno, e.filename

    async def main():
        f = opener(str(path))
        with open(path, "rb", buffering=0) as builtin:
            for offset, whence in steps:
                expected = builtin_outcome(builtin, offset, whence)
                try:
                    got = f._set_position(offset, whence)
                except OSError as e:
                    got = type(e), e.errno, e.filename
                assert got == expected, (offset, whence)
                assert f._position() == builtin.tell() == await f.tell()
        assert f._set_position(90) == 90
        pending = f.read(20)
        assert f._position() == 100  # moved by the call, before the read completes
        assert await pending == b"x" * 10
        with open(path, "ab") as grow:
            grow.write(b"y" * 50)
        assert f._set_position(-1, 2) == 149  # the end is where the file ends now
        await closing(f)

    run(main())


def test_the_position_of_a_stream_is_refused_as_the_builtin_refuses_it(tmp_path):
    read_end, write_end = os.pipe()
    try:
        async def main():
            f = quorvex.AsyncFile(read_end, "rb")
            with open(read_end, "rb", buffering=0, closefd=False) as builtin:
                for query in (lambda file: file.tell(), lambda file: file.seek(0)):
                    with pytest.raises(OSError) as theirs:
                        query(builtin)
                    for ours in (f._position, lambda: f._set_position(0)):
                        with pytest.raises(OSError) as info:
                            ours()
                        assert (type(info.value), info.value.args) == (type(theirs.value), theirs.value.args)
            await closing(f)

        run(main())
    finally:
        os.close(read_end)
        os.close(write_end)


def test_the_creating_open_fails_as_the_builtin_open(tmp_path):
    """_open_creating's failures are the built-in open's own, on the call's
    cached way and on the waiting ways (a create goes to the ring or a
    worker), for every kind of path argument."""
    (tmp_path / "exists").write_bytes(b"")
    (tmp_path / "plain").write_bytes(b"")
    cases = [
        (tmp_path, "rb"),
        (tmp_path, "wb"),
        (tmp_path / "missing", "rb"),
        (tmp_path / "missing" / "child", "wb"),
        (tmp_path / "plain" / "child", "rb"),
        (tmp_path / "exists", "xb"),
    ]
    kinds = [str, os.fsencode, pathlib.Path]

    def outcome(error):
        return type(error), error.args, error.filename, error.filename2

    async def main():
        for path, mode in cases:
            for kind in kinds:
                name = kind(str(path))
                with pytest.raises(OSError) as theirs:
                    open(name, mode)
                with pytest.raises(OSError) as ours:
                    await _quorvex._open_creating(name, mode, 0o666)
                assert outcome(ours.value) == outcome(theirs.value), (path, mode, kind)

    run(main())
