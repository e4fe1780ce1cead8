"""Files that are not plain, unchanging regular files: pipes, FIFOs, sockets,
devices, procfs, files another process changes, and adopted descriptors."""

import asyncio
import errno
import fcntl
import os
import pathlib
import socket
import subprocess
import sys

import pytest

import quorvex
from conftest import open_fds, run


async def closing(f):
    await f.close()


@pytest.fixture
def pipe():
    r, w = os.pipe()
    yield r, w
    for fd in (r, w):
        try:
            os.close(fd)
        except OSError:
            pass


def test_pipe_reads_wait_for_data_and_are_never_clipped(pipe):
    r, w = pipe

    async def main():
        f = quorvex.AsyncFile(r, "rb")
        first = f.read(5)  # issued before anything was written
        await asyncio.sleep(0.05)
        assert not first.done()
        os.write(w, b"hello world")
        assert await first == b"hello"
        rest = f.read()  # to the end of file: until the writer closes
        os.write(w, b"!" * 100_000)
        os.close(w)
        assert await rest == b" world" + b"!" * 100_000
        assert await f.read(10) == b""  # end of file
        await closing(f)

    run(main())


def test_pipe_writes_land_in_call_order(pipe):
    r, w = pipe
    pieces = [bytes([65 + i % 26]) * (1 + i * 97 % 5000) for i in range(200)]
    received = bytearray()

    async def main():
        f = quorvex.AsyncFile(w, "wb")
        loop = asyncio.get_running_loop()
        drain = loop.run_in_executor(None, lambda: _read_all(r, sum(map(len, pieces)), received))
        futures = [f.write(p) for p in pieces]
        assert await asyncio.gather(*futures) == [len(p) for p in pieces]
        await drain
        await closing(f)

    run(main())
    assert bytes(received) == b"".join(pieces)


def _read_all(fd, total, into):
    while len(into) < total:
        into += os.read(fd, 65536)


def test_socket_and_fifo(tmp_path):
    a, b = socket.socketpair()
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)

    async def main():
        f = quorvex.AsyncFile(a.fileno(), "r+b")
        assert await f.write(b"ping") == 4
        assert b.recv(4) == b"ping"
        b.sendall(b"pong")
        assert await f.read(100) == b"pong"
        await closing(f)
        # Each open of a FIFO waits for the other end.
        writer_open = asyncio.get_running_loop().run_in_executor(None, lambda: open(fifo, "wb", 0))
        reader, writer = await asyncio.gather(quorvex.open_async(fifo, "rb"), writer_open)
        writer.write(b"through the fifo")
        writer.close()
        assert await reader.read() == b"through the fifo"
        await closing(reader)

    try:
        run(main())
    finally:
        a.close()
        b.close()


@pytest.mark.parametrize(
    "path,check",
    [
        ("/dev/zero", lambda data: data == bytes(4096)),
        ("/dev/urandom", lambda data: len(data) == 4096 and data != bytes(4096)),
        ("/proc/self/status", lambda data: b"Name:" in data),
    ],
)
def test_devices_and_procfs_are_read_not_clipped(path, check):
    async def main():
        f = quorvex.AsyncFile(path)
        data = await f.read(4096) if not path.startswith("/proc") else await f.read()
        await closing(f)
        return data

    assert check(run(main()))


def test_positional_operations_on_a_stream_fail_with_espipe(pipe):
    r, w = pipe

    async def main():
        f = quorvex.AsyncFile(w, "wb")
        for start in (lambda: f.read_at(0, 1), lambda: f.write_at(0, b"x"), lambda: f.seek(0),
                      f.tell, lambda: f.truncate(0)):
            with pytest.raises(OSError) as info:
                await start()
            assert info.value.errno == errno.ESPIPE
        await closing(f)

    run(main())


def test_data_another_process_appends_is_seen(opener, tmp_path):
    path = str(tmp_path / "grow.log")
    with open(path, "wb") as pre:
        pre.write(b"start\n")

    async def main():
        reader = opener(path, "rb")
        assert await reader.read() == b"start\n"
        with open(path, "ab") as other:
            other.write(b"appended later\n")
        assert await reader.read() == b"appended later\n"  # the tracked end refreshed
        writer = opener(path, "r+b")
        with open(path, "ab") as other:
            other.write(b"more\n")
        assert await writer.seek(0, 2) == len(b"start\nappended later\nmore\n")
        await writer.write(b"mine\n")
        appender = opener(path, "ab")
        with open(path, "ab") as other:
            other.write(b"theirs\n")
        await appender.write(b"appended\n")
        assert await appender.tell() == os.path.getsize(path)
        for f in (reader, writer, appender):
            await closing(f)

    run(main())
    with open(path, "rb") as check:
        assert check.read() == b"start\nappended later\nmore\nmine\ntheirs\nappended\n"


@pytest.mark.parametrize("mode,flags", [("r+b", os.O_RDWR), ("ab", os.O_WRONLY | os.O_APPEND)])
def test_adopted_descriptor_keeps_its_offset(opener, tmp_path, mode, flags):
    path = str(tmp_path / "out.log")
    fd = os.open(path, flags | os.O_CREAT, 0o644)
    os.write(fd, b"header:")

    async def main():
        f = quorvex.AsyncFile(fd, mode)  # not owned
        assert await f.tell() == 7
        assert await f.write(b"body") == 4
        await closing(f)

    run(main())
    assert os.lseek(fd, 0, os.SEEK_CUR) == 11  # left where the handle stopped
    os.write(fd, b";tail")
    os.close(fd)
    with open(path, "rb") as check:
        assert check.read() == b"header:body;tail"


def test_standard_output_redirected_to_a_file_keeps_what_print_wrote(tmp_path):
    script = (
        "import asyncio, quorvex\n"
        "print('printed first', flush=True)\n"
        "async def main():\n"
        "    out = quorvex.AsyncFile(1, 'wb')\n"
        "    await out.write(b'written by the handle\\n')\n"
        "    await out.close()\n"
        "asyncio.run(main())\n"
        "print('printed last', flush=True)\n"
    )
    log = tmp_path / "out.log"
    with open(log, "wb") as stdout:  # like `python app.py > out.log`
        subprocess.run([sys.executable, "-c", script], stdout=stdout, check=True, timeout=60)
    assert log.read_bytes() == b"printed first\nwritten by the handle\nprinted last\n"


def test_invalid_descriptor_fails_at_construction():
    with pytest.raises(OSError) as info:
        quorvex.AsyncFile(99999)
    assert info.value.errno == errno.EBADF


def test_names_as_the_builtin_open_takes_them(tmp_path):
    raw = os.fsencode(str(tmp_path)) + b"/caf\xe9-\xff.bin"  # not valid UTF-8
    with open(raw, "wb") as pre:
        pre.write(b"named")
    names = [raw, os.fsdecode(raw), pathlib.Path(os.fsdecode(raw))]
    before = open_fds()

    async def main():
        for name in names:
            f = quorvex.AsyncFile(name)
            assert await f.read() == b"named"
            await closing(f)
        with pytest.raises(FileNotFoundError) as info:
            quorvex.AsyncFile(pathlib.Path(os.fsdecode(raw) + ".missing"))
        assert info.value.filename == os.fsdecode(raw) + ".missing"

    run(main())
    assert open_fds() == before


def test_open_async_takes_the_same_names(tmp_path):
    raw = os.fsencode(str(tmp_path)) + b"/caf\xe9.bin"
    with open(raw, "wb") as pre:
        pre.write(b"named")

    async def main():
        for name in (raw, os.fsdecode(raw), pathlib.Path(os.fsdecode(raw))):
            f = await quorvex.open_async(name)
            assert await f.read() == b"named"
            await closing(f)

    run(main())


@pytest.mark.parametrize("mode", ["rb", "r+b", "wb", "ab", "xb"])
def test_open_async_gives_a_blocking_descriptor_with_the_modes_flags(tmp_path, mode):
    """Opened without blocking (a FIFO could wait in open(2)), the descriptor
    is made blocking again: the ring would not wait on an O_NONBLOCK file.
    What a mode asks for stays: appends append, a read-only open cannot write."""
    path = tmp_path / "data.bin"
    if mode != "xb":
        path.write_bytes(b"kept")

    async def main():
        f = await quorvex.open_async(str(path), mode)
        try:
            flags = fcntl.fcntl(f.fileno(), fcntl.F_GETFL)
            if "+" in mode or mode[0] != "r":
                await f.write(b"more")
            return flags
        finally:
            await f.close()

    flags = run(main())
    assert not flags & os.O_NONBLOCK
    assert bool(flags & os.O_APPEND) == (mode == "ab")
    assert flags & os.O_ACCMODE == (os.O_RDONLY if mode == "rb" else os.O_RDWR if "+" in mode else os.O_WRONLY)
    expected = {"rb": b"kept", "r+b": b"more", "wb": b"more", "ab": b"keptmore", "xb": b"more"}[mode]
    assert path.read_bytes() == expected


@pytest.mark.parametrize("mode,other_ends", [
    ("r+b", ()),                                            # both ends at once
    ("wb", (os.O_RDONLY | os.O_NONBLOCK,)),                 # a reader is there
    ("rb", (os.O_RDONLY | os.O_NONBLOCK, os.O_WRONLY)),     # a writer is there
])
def test_open_async_gives_a_fifo_end_that_opens_at_once_a_blocking_descriptor(tmp_path, mode, other_ends):
    """A FIFO's end that opens without waiting is the open's outcome as it
    is, and is made blocking again like any other: a read then waits for
    data (a write for room) instead of failing with EAGAIN."""
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    others = [os.open(fifo, flags) for flags in other_ends]

    async def main():
        f = await quorvex.open_async(fifo, mode)
        try:
            flags = fcntl.fcntl(f.fileno(), fcntl.F_GETFL)
            if mode == "r+b":  # and data through it arrives
                reading = asyncio.ensure_future(f.read(5))
                writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
                try:
                    os.write(writer, b"hello")
                    assert await asyncio.wait_for(reading, 10) == b"hello"
                finally:
                    os.close(writer)
            return flags
        finally:
            await f.close()

    try:
        assert not run(main()) & os.O_NONBLOCK
    finally:
        for fd in others:
            os.close(fd)
