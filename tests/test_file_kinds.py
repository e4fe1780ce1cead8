"""Files that are not plain, unchanging regular files: pipes, FIFOs, sockets,
devices, procfs, files another process changes, and adopted descriptors."""

import asyncio
import contextlib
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


# ---- the high-level files over streams ---------------------------------------
#
# quorvex.open over a descriptor without file offsets: the transfers are the
# native file's, the position calls the descriptor's own, as the built-in
# file's are (a device has an offset; a pipe or socket refuses with ESPIPE;
# ftruncate of anything but a regular file fails with EINVAL).

ESPIPE = ("OSError", errno.ESPIPE)
EINVAL = ("OSError", errno.EINVAL)
NOT_WRITABLE = ("UnsupportedOperation", None)


def _outcome(exc):
    return (type(exc).__name__, getattr(exc, "errno", None))


async def _position_calls(f):
    seen = {"seekable": bool(f.seekable())}
    for name, call in [("tell", f.tell), ("seek", lambda: f.seek(0)), ("seek_end", lambda: f.seek(0, 2)),
                       ("seek_before_start", lambda: f.seek(-1)), ("truncate", lambda: f.truncate(0))]:
        try:
            seen[name] = await call()
        except Exception as exc:
            seen[name] = _outcome(exc)
    return seen


NO_OFFSET = dict(seekable=False, tell=ESPIPE, seek=ESPIPE, seek_end=ESPIPE, seek_before_start=EINVAL,
                 truncate=EINVAL)
DEVICE = dict(seekable=True, tell=0, seek=0, seek_end=0, seek_before_start=EINVAL, truncate=EINVAL)

POSITION_CASES = [
    # (what, mode, expected)
    ("pipe", "wb", NO_OFFSET),
    ("socket", "r+b", NO_OFFSET),
    ("/dev/null", "rb", dict(DEVICE, truncate=NOT_WRITABLE)),
    ("/dev/null", "wb", DEVICE),
    ("/dev/null", "r+b", DEVICE),
]


@contextlib.contextmanager
def _stream_descriptor(what, mode):
    """A descriptor of the kind ``what``, open for ``mode``; closed afterwards."""
    if what == "pipe":
        r, w = os.pipe()
        os.close(r)
        fds = [w]
    elif what == "socket":
        a, b = socket.socketpair()
        fds = [a.detach()]
        b.close()
    else:
        fds = [os.open(what, os.O_RDWR if "+" in mode else os.O_WRONLY if "w" in mode else os.O_RDONLY)]
    try:
        yield fds[0]
    finally:
        os.close(fds[0])


def _run_on(loop_kind, coro):
    if loop_kind == "uvloop":
        return pytest.importorskip("uvloop").run(coro)
    return run(coro)


@pytest.mark.parametrize("loop_kind", ["asyncio", "uvloop"])
@pytest.mark.parametrize("buffering", [0, -1])
@pytest.mark.parametrize("what,mode,expected", POSITION_CASES)
def test_position_calls_of_a_stream_are_its_descriptors(what, mode, expected, buffering, loop_kind):
    async def main():
        with _stream_descriptor(what, mode) as fd:
            async with quorvex.open(fd, mode, buffering=buffering, closefd=False) as f:
                return await _position_calls(f)

    assert _run_on(loop_kind, main()) == expected


@pytest.mark.parametrize("loop_kind", ["asyncio", "uvloop"])
@pytest.mark.parametrize("buffering", [0, -1])
def test_pseudo_file_read_as_a_stream_keeps_the_descriptors_offset(buffering, loop_kind):
    """procfs reports a size of 0: the file is read as a stream, and the
    positions are lseek's on it, as the built-in file reports them."""
    with open("/proc/self/status", "rb", buffering=buffering) as builtin:
        expected = (builtin.read(10), builtin.tell(), builtin.seek(0), builtin.read(4), builtin.readline())

    async def main():
        async with quorvex.open("/proc/self/status", "rb", buffering=buffering) as f:
            return (await f.read(10), await f.tell(), await f.seek(0), await f.read(4), await f.readline())

    assert _run_on(loop_kind, main()) == expected


@pytest.mark.parametrize("loop_kind", ["asyncio", "uvloop"])
@pytest.mark.parametrize("buffering", [0, -1])
def test_stream_transfers_of_high_level_files(buffering, loop_kind):
    """Over a socket: writes in call order, a read waits for the peer, lines
    and the rest come in order, and end of stream reads empty."""
    a, b = socket.socketpair()
    lines = [b"%d\n" % i * (1 + i % 7) for i in range(200)]

    async def main():
        async with quorvex.open(a.detach(), "r+b", buffering=buffering) as f:
            await asyncio.gather(*(f.write(line) for line in lines))
            await f.flush()
            loop = asyncio.get_running_loop()
            sent = await loop.run_in_executor(None, _read_all_socket, b, sum(map(len, lines)))
            waiting = asyncio.ensure_future(f.readline())
            await asyncio.sleep(0)
            assert not waiting.done()
            b.sendall(b"first\nsecond\nrest")
            b.shutdown(socket.SHUT_WR)
            got = (await waiting, await f.readline(), await f.read(), await f.read(1))
            return sent, got

    try:
        sent, got = _run_on(loop_kind, main())
    finally:
        b.close()
    assert sent == b"".join(lines)
    assert got == (b"first\n", b"second\n", b"rest", b"")


def _read_all_socket(sock, total):
    data = bytearray()
    while len(data) < total:
        data += sock.recv(65536)
    return bytes(data)


# A transfer queued behind another of its direction, whose caller is cancelled
# before its turn, issues nothing: the next transfer gets the bytes. Each case:
# (mode, the transfer made by the first, second and third caller, what a
# caller's transfer leaves behind to compare).

PIPE_CAPACITY_AND_MORE = 1 << 20  # a write this large waits for the reader
LATER_WRITE = 100_000  # more than the default write buffer


async def _read_transfer(f, tag):
    return await f.read(5)


async def _readinto_transfer(f, tag):
    buffer = bytearray(5)
    return bytes(buffer[: await f.readinto(buffer)])


async def _write_transfer(f, tag):
    # A mutable buffer larger than the write buffer: a buffered file too
    # waits for its own transfer.
    size = PIPE_CAPACITY_AND_MORE if tag == "first" else LATER_WRITE
    return await f.write(bytearray(tag[0].encode() * size))


CANCELLED_BEFORE_THEIR_TURN = [
    ("read", "rb", _read_transfer),
    ("readinto", "rb", _readinto_transfer),
    ("write", "wb", _write_transfer),
]


@pytest.mark.timeout(60)  # liveness only: the lost bytes' reader would wait for ever
@pytest.mark.parametrize("loop_kind", ["asyncio", "uvloop"])
@pytest.mark.parametrize("buffering", [0, -1])
@pytest.mark.parametrize("op,mode,transfer", CANCELLED_BEFORE_THEIR_TURN,
                         ids=[case[0] for case in CANCELLED_BEFORE_THEIR_TURN])
def test_a_stream_transfer_cancelled_before_its_turn_issues_nothing(pipe, op, mode, transfer, buffering,
                                                                     loop_kind):
    r, w = pipe
    reading = mode == "rb"

    async def main():
        f = await quorvex.open(r if reading else w, mode, buffering=buffering, closefd=False)
        first = asyncio.ensure_future(transfer(f, "first"))
        second = asyncio.ensure_future(transfer(f, "second"))
        await asyncio.sleep(0)  # one loop turn: both have started; the first is in flight
        assert not first.done() and not second.done()
        second.cancel()
        await asyncio.wait([second])
        if reading:
            os.write(w, b"hello")
            got = [await first]
            os.write(w, b"world")
            got.append(await asyncio.wait_for(transfer(f, "third"), 30))
        else:
            total = PIPE_CAPACITY_AND_MORE + LATER_WRITE
            drained = asyncio.get_running_loop().run_in_executor(None, _read_exactly, r, total)
            third = transfer(f, "third")
            await first
            await third
            await f.flush()
            got = await drained
            got = [got.count(letter) for letter in b"fst"]
            os.close(w)  # the end of stream shows whether anything else was written
            got.append(len(await asyncio.get_running_loop().run_in_executor(None, _read_rest, r)))
        await f.close()
        return got

    expected = [b"hello", b"world"] if reading else [PIPE_CAPACITY_AND_MORE, 0, LATER_WRITE, 0]
    assert _run_on(loop_kind, main()) == expected


@pytest.mark.timeout(60)  # liveness only: a write left waiting for its turn would hold the flush
@pytest.mark.parametrize("loop_kind", ["asyncio", "uvloop"])
@pytest.mark.parametrize("buffering", [0, -1])
def test_stream_writes_awaited_one_by_one_land_in_call_order(pipe, buffering, loop_kind):
    """Large writes of bytes, each awaited (a buffered file's return while
    in flight): a write asked for while the one before has just ended, its
    turn not yet handed on, still waits for those held before it."""
    r, w = pipe
    pieces = [bytes([65 + i % 26]) * (70_000 + i * 4099 % 50_000) for i in range(100)]

    async def main():
        drained = asyncio.get_running_loop().run_in_executor(None, _read_exactly, r, sum(map(len, pieces)))
        async with quorvex.open(w, "wb", buffering=buffering, closefd=False) as f:
            for piece in pieces:
                await f.write(piece)
            await f.flush()
        return await drained

    assert _run_on(loop_kind, main()) == b"".join(pieces)


def _read_exactly(fd, total):
    data = bytearray()
    while len(data) < total:
        chunk = os.read(fd, total - len(data))
        if not chunk:
            break
        data += chunk
    return bytes(data)


def _read_rest(fd):
    data = bytearray()
    while chunk := os.read(fd, 65536):
        data += chunk
    return bytes(data)


@pytest.mark.timeout(20)  # liveness only: a close that waits for the read holds the loop 30 s
def test_a_dropped_stream_file_with_a_read_in_flight_does_not_hold_the_loop(pipe):
    """The read of a cancelled task still waits for the pipe's writer; the
    file dropped meanwhile closes behind that read, not by waiting for it on
    the loop thread (which alone can let the writer write)."""
    r, w = pipe
    quorvex.configure({"close_timeout_ms": 30_000})

    async def main():
        f = await quorvex.open(os.dup(r), "rb", buffering=0)
        reading = asyncio.ensure_future(f.read(5))
        await asyncio.sleep(0)  # one loop turn: the read is under way
        reading.cancel()
        await asyncio.wait([reading])
        f._close_now()  # what dropping the file unclosed does (out of __del__, so a timeout reports)
        os.write(w, b"hello")  # reached only once that returned
        assert f.closed

    try:
        run(main())
    finally:
        quorvex.reset_config()
