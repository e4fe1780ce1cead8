"""Buffered and raw binary files: every method against io's own classes, visibility, closed and wrong-direction errors."""

import asyncio
import io
import os

import pytest

import quorvex
import quorvex.os

DATA = b"first line\nsecond\n\nno newline at the end"


def run(coro):
    return asyncio.run(coro)


@pytest.fixture
def data_path(tmp_path):
    path = tmp_path / "d.bin"
    path.write_bytes(DATA)
    return path


@pytest.mark.parametrize("buffering", [-1, 0, 7])
def test_reading_methods_match_io(data_path, buffering):
    async def main():
        async with quorvex.open(data_path, "rb", buffering=buffering) as f:
            with open(data_path, "rb", buffering=buffering) as g:
                assert await f.readline() == g.readline()
                assert await f.read(3) == g.read(3)
                assert await f.tell() == g.tell()
                assert await f.readline(4) == g.readline(4)
                assert await f.readlines() == g.readlines()
                assert await f.read() == g.read() == b""
                assert await f.readline() == b""
                assert await f.seek(-5, 2) == g.seek(-5, 2)
                assert await f.read(100) == g.read(100)
                assert await f.seek(2) == g.seek(2)
                buf, gbuf = bytearray(6), bytearray(6)
                assert await f.readinto(buf) == g.readinto(gbuf) and buf == gbuf
                assert await f.seek(3, 1) == g.seek(3, 1)
                assert await f.readall() == g.read()
                await f.seek(0)
                assert [line async for line in f] == DATA.splitlines(keepends=True)
                await f.seek(0)
                assert await f.readlines(12) == [b"first line\n", b"second\n"]

    run(main())


def test_buffered_extras(data_path):
    async def main():
        async with quorvex.open(data_path, "rb") as f:
            assert (await f.peek()).startswith(b"first")
            assert await f.read1(5) == b"first"
            assert await f.tell() == 5
            assert await f.read(0) == b""
            assert isinstance(f.raw, quorvex.AsyncFile)

    run(main())


@pytest.mark.parametrize("size", [100, (1 << 20) + 3, (3 << 20) + 11])
def test_large_round_trip_and_copy(tmp_path, size):
    data = os.urandom(size)
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.write_bytes(data)

    async def main():
        async with quorvex.open(src, "rb") as f, quorvex.open(dst, "wb") as g:
            while chunk := await f.read(65536):
                await g.write(chunk)
        async with quorvex.open(dst, "rb") as f:
            assert await f.read() == data
            await f.seek(0)
            buf = bytearray(size)
            assert await f.readinto(buf) == size and buf == data

    run(main())
    assert dst.read_bytes() == data


def test_write_methods_and_truncate(tmp_path):
    path = tmp_path / "w.bin"

    async def main():
        async with quorvex.open(path, "wb+") as f:
            assert await f.write(b"hello ") == 6
            assert await f.write(memoryview(b"world")) == 5
            await f.writelines([b"\n", bytearray(b"more")])
            assert await f.tell() == 16
            await f.seek(0)
            assert await f.read(5) == b"hello"
            assert await f.write(b"_") == 1  # lands at the logical position, not past the read-ahead
            assert await f.tell() == 6
            assert await f.truncate(11) == 11
            assert await f.tell() == 6
            await f.seek(0)
            assert await f.read() == b"hello_world"
            assert await f.truncate() == 11
        with pytest.raises(TypeError):
            async with quorvex.open(path, "wb") as f:
                await f.write("text")

    run(main())
    assert path.read_bytes() == b""


def test_append_mode_writes_at_the_end(tmp_path):
    path = tmp_path / "a.bin"
    path.write_bytes(b"start-")

    async def main():
        async with quorvex.open(path, "ab") as f:
            assert await f.tell() == 6
            await f.write(b"end")
        async with quorvex.open(path, "ab+", buffering=0) as f:
            await f.seek(0)
            await f.write(b"!")

    run(main())
    assert path.read_bytes() == b"start-end!"


def test_buffered_writes_become_visible_on_flush_raw_ones_at_once(tmp_path):
    path = tmp_path / "v.bin"

    async def main():
        async with quorvex.open(path, "wb") as f:
            await f.write(b"abc")
            assert path.read_bytes() == b""
            await f.flush()
            assert path.read_bytes() == b"abc"
            await f.fsync()
            await f.fdatasync()
        async with quorvex.open(path, "wb", buffering=0) as f:
            await f.write(b"xyz")
            assert path.read_bytes() == b"xyz"
        async with quorvex.open(path, "wb", buffering=4) as f:
            await f.write(b"12")
            assert path.read_bytes() == b""
            await f.write(bytearray(b"3456"))  # a mutable buffer of the buffer's size: written now
            assert path.read_bytes() == b"123456"
            await f.write(b"7890")  # immutable: may still be in flight ...
            await f.flush()  # ... until flush
            assert path.read_bytes() == b"1234567890"

    run(main())


@pytest.mark.parametrize("mode, buffering", [("rb", -1), ("rb", 0), ("wb", -1), ("wb", 0), ("r", -1), ("w", -1)])
def test_wrong_direction_and_closed_file_errors_match_io(tmp_path, mode, buffering):
    path = tmp_path / "e"
    path.write_bytes(b"data\n")
    payload = b"x" if "b" in mode else "x"

    def outcome_sync(call):
        try:
            call()
        except Exception as exc:  # noqa: BLE001
            return type(exc), str(exc)
        return "ok"

    async def outcome(call):
        try:
            await call()
        except Exception as exc:  # noqa: BLE001
            return type(exc), str(exc)
        return "ok"

    async def main():
        f = await quorvex.open(path, mode, buffering=buffering)
        g = open(path, mode, buffering=buffering)
        try:
            ops = [("read", ()), ("readline", ()), ("write", (payload,)), ("truncate", (0,)),
                   ("readinto", (bytearray(4),)), ("peek", (1,)),
                   ("readlines", ()), ("writelines", ([payload],))]
            for name, args in ops:
                if name == "truncate" and "w" in mode or not hasattr(g, name):
                    continue
                assert await outcome(lambda: getattr(f, name)(*args)) == outcome_sync(
                    lambda: getattr(g, name)(*args)), name
        finally:
            await f.close()
            g.close()
        for name, args in [("read", ()), ("write", (payload,)), ("seek", (0,)), ("tell", ()),
                           ("flush", ()), ("readline", ())]:
            assert await outcome(lambda: getattr(f, name)(*args)) == outcome_sync(
                lambda: getattr(g, name)(*args)), name
        assert outcome_sync(f.fileno) == outcome_sync(g.fileno)
        with pytest.raises(ValueError):
            [line async for line in f]

    run(main())


def test_seek_arguments(data_path):
    async def main():
        async with quorvex.open(data_path, "rb") as f:
            with pytest.raises(OSError) as info:
                await f.seek(-1)
            assert info.value.errno == 22
            with pytest.raises(ValueError):
                await f.seek(0, 7)
            assert await f.seek(0, 2) == len(DATA)

    run(main())


def test_non_seekable_descriptor(tmp_path):
    async def main():
        r, w = os.pipe()
        async with quorvex.open(w, "wb") as out, quorvex.open(r, "rb") as inp:
            assert not out.seekable()
            await out.write(b"piped\nlines\n")
            await out.flush()
            assert await inp.readline() == b"piped\n"
            with pytest.raises(OSError):
                await inp.tell()
            await out.close()
            assert await inp.read() == b"lines\n"

    run(main())


@pytest.mark.parametrize("mode, buffering", [("rb", -1), ("rb", 0), ("r", -1)])
def test_data_appended_by_others_is_seen(tmp_path, mode, buffering):
    """Another descriptor grows the file: reading on, and seeking to the end, see the new data."""
    path = tmp_path / "grow.log"
    path.write_bytes(b"one\n")

    async def main():
        async with quorvex.open(path, mode, buffering=buffering) as f:
            first = await f.read()
            with open(path, "ab") as other:
                other.write(b"two\n")
            second = await f.readline()
            with open(path, "ab") as other:
                other.write(b"three\n")
            end = await f.seek(0, 2)
        return first, second, end

    first, second, end = run(main())
    assert (first, second, end) == (("one\n", "two\n", 14) if "b" not in mode else (b"one\n", b"two\n", 14))


def test_sendfile_into_an_open_file_is_readable_through_it(tmp_path):
    src = tmp_path / "src"
    src.write_bytes(b"0123456789")

    async def main():
        async with quorvex.open(src, "rb") as inp, quorvex.open(tmp_path / "dst", "w+b") as out:
            await quorvex.os.sendfile(out.fileno(), inp.fileno(), 0, 10)
            await out.seek(0)
            return await out.read()

    assert run(main()) == b"0123456789"


def test_sequential_large_reads_and_writes_behind_keep_positions(tmp_path):
    """Large reads are read ahead and large bytes writes finish in the background:
    every other operation still sees the logical position and the data."""
    size = 5 * (1 << 20) + 123
    data = os.urandom(size)
    path = tmp_path / "big.bin"
    path.write_bytes(data)
    mib = 1 << 20

    async def main():
        async with quorvex.open(path, "rb+") as f:
            assert await f.read(mib) == data[:mib]
            assert await f.read(mib) == data[mib:2 * mib]  # from here the next MiB is read ahead
            assert await f.tell() == 2 * mib
            assert await f.read(mib) == data[2 * mib:3 * mib]
            assert await f.read(10) == data[3 * mib:3 * mib + 10]  # a different size
            assert await f.read(mib) == data[3 * mib + 10:4 * mib + 10]
            assert await f.read(mib) == data[4 * mib + 10:5 * mib + 10]
            await f.write(b"X" * mib)  # after a read-ahead: lands at the logical position
            assert await f.tell() == 6 * mib + 10
            await f.seek(0)
            assert await f.read(mib) == data[:mib]
            assert await f.read(mib) == data[mib:2 * mib]
            assert await f.readline() is not None  # switches to line mode mid-stream
            await f.seek(0)
            for _ in range(3):
                await f.write(bytes(mib))
        expected = bytes(3 * mib) + data[3 * mib:5 * mib + 10] + b"X" * mib
        assert path.read_bytes() == expected

    run(main())


def test_a_failed_write_behind_is_reported(tmp_path):
    path = tmp_path / "ro.bin"
    path.write_bytes(b"")
    fd = os.open(path, os.O_RDONLY)

    async def main():
        f = await quorvex.open(fd, "wb", closefd=False)  # writes will fail: the descriptor reads only
        await f.write(bytes(1 << 20))
        with pytest.raises(OSError):
            await f.flush()
        with pytest.raises(OSError):  # the data is kept, so closing tries it once more
            await f.close()
        assert f.closed

    try:
        run(main())
    finally:
        os.close(fd)
