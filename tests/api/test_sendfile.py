"""quorvex.sendfile: every destination and source kind byte for byte, the
offset/count edges, flow control against a slow reader, and the errors of
loop.sendfile, side by side with loop.sendfile where asyncio offers it."""

import asyncio
import os
import socket
import struct
import threading

import pytest

import quorvex
import quorvex._sendfile as sendfile_module
import short_fs_mount

CHUNK = sendfile_module.CHUNK_SIZE
SIZE = 3 * CHUNK + 12_345  # several chunks and a partial one


def run_on(loop_kind, coro):
    if loop_kind == "uvloop":
        return pytest.importorskip("uvloop").run(coro)
    return asyncio.run(coro)


loops = pytest.mark.parametrize("loop_kind", ["asyncio", "uvloop"])


@pytest.fixture(scope="module")
def content(tmp_path_factory):
    data = os.urandom(SIZE)
    path = tmp_path_factory.mktemp("sendfile") / "data.bin"
    path.write_bytes(data)
    return str(path), data


class Receiver:
    """A loopback server that keeps what each connection sent, until its peer closes."""

    async def start(self):
        self.received = asyncio.Queue()
        self.server = await asyncio.start_server(self._collect, "127.0.0.1", 0)
        self.port = self.server.sockets[0].getsockname()[1]
        return self

    async def _collect(self, reader, writer):
        data = bytearray()
        while chunk := await reader.read(1 << 20):
            data += chunk
        writer.close()
        await self.received.put(bytes(data))

    async def stream(self):
        return await asyncio.open_connection("127.0.0.1", self.port)

    async def socket(self):
        sock = socket.socket()
        sock.setblocking(False)
        await asyncio.get_running_loop().sock_connect(sock, ("127.0.0.1", self.port))
        return sock

    async def close(self):
        self.server.close()
        await self.server.wait_closed()


async def until(condition, timeout=30):
    """Gives the loop turns until `condition()` holds (the timeout only fires on a failure)."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while not condition():
        if loop.time() >= deadline:
            pytest.fail("condition never held")
        await asyncio.sleep(0)


async def open_source(kind, path):
    """The file sendfile reads, and how to close it: a quorvex file, buffered or
    raw, a low-level AsyncFile, or a bare descriptor."""
    if kind == "buffered":
        f = await quorvex.open(path, "rb")
        return f, f.close
    if kind == "raw":
        f = await quorvex.open(path, "rb", buffering=0)
        return f, f.close
    if kind == "AsyncFile":
        f = await quorvex.open_async(path, "rb")
        return f, f.close
    fd = os.open(path, os.O_RDONLY)

    async def close():
        os.close(fd)
    return fd, close


async def position(source):
    if isinstance(source, int):
        return os.lseek(source, 0, os.SEEK_CUR)
    return await source.tell()


async def send_through(dest_kind, receiver, source, offset, count):
    """Sends with sendfile to a fresh connection; returns (result, what arrived)."""
    if dest_kind == "socket":
        sock = await receiver.socket()
        try:
            sent = await quorvex.sendfile(sock, source, offset, count)
        finally:
            sock.close()
    else:
        _, writer = await receiver.stream()
        dest = writer.transport if dest_kind == "transport" else writer
        try:
            sent = await quorvex.sendfile(dest, source, offset, count)
        finally:
            writer.close()
    return sent, await receiver.received.get()


SOURCES = ["buffered", "raw", "AsyncFile", "descriptor"]
DESTINATIONS = ["transport", "writer", "socket"]


@loops
def test_every_source_to_every_destination_byte_for_byte(content, loop_kind):
    path, data = content
    offset, count = 1000, 2 * CHUNK + 7

    async def main():
        receiver = await Receiver().start()
        for dest_kind in DESTINATIONS:
            for source_kind in SOURCES:
                source, close = await open_source(source_kind, path)
                sent, got = await send_through(dest_kind, receiver, source, offset, count)
                case = (dest_kind, source_kind)
                assert sent == count and got == data[offset:offset + count], case
                # A file object's position moves past what was sent, as with
                # loop.sendfile; a descriptor's own offset stays where it was.
                expect = 0 if source_kind == "descriptor" else offset + count
                assert await position(source) == expect, case
                await close()
        await receiver.close()

    run_on(loop_kind, main())


RANGES = [  # (offset, count) -> what is sent, as a slice of the file
    ((0, None), slice(0, SIZE)),
    ((CHUNK - 1, 2), slice(CHUNK - 1, CHUNK + 1)),  # across a chunk boundary
    ((0, CHUNK), slice(0, CHUNK)),  # exactly one chunk
    ((100, SIZE * 2), slice(100, SIZE)),  # count beyond the end
    ((SIZE - 1, None), slice(SIZE - 1, SIZE)),
    ((SIZE, None), slice(0, 0)),  # offset at the end
    ((SIZE + 10, 5), slice(0, 0)),  # offset past the end
]


@pytest.mark.parametrize("args,part", RANGES, ids=[str(a) for a, _ in RANGES])
def test_offset_and_count_edges(content, args, part):
    path, data = content
    offset, count = args

    async def main():
        receiver = await Receiver().start()
        for dest_kind in ("transport", "socket"):
            async with quorvex.open(path, "rb") as f:
                sent, got = await send_through(dest_kind, receiver, f, offset, count)
                assert (sent, got) == (len(data[part]), data[part]), dest_kind
                # Nothing sent leaves the position alone, as loop.sendfile does.
                assert await f.tell() == (offset + sent if sent else 0)
        await receiver.close()

    asyncio.run(main())


@loops
def test_a_stream_source_is_sent_until_its_end(loop_kind):
    """A pipe answers short whenever its writer is behind: only an empty read ends it."""
    data = os.urandom(5 * CHUNK + 3)

    async def main():
        receiver = await Receiver().start()
        read_end, write_end = os.pipe()

        def feed():
            with open(write_end, "wb", buffering=0) as out:
                for start in range(0, len(data), 10_000):
                    out.write(data[start:start + 10_000])
        feeder = threading.Thread(target=feed)
        feeder.start()
        async with quorvex.open(read_end, "rb") as f:
            sent, got = await send_through("transport", receiver, f, 0, None)
        feeder.join()
        assert (sent, got) == (len(data), data)
        await receiver.close()

    run_on(loop_kind, main())


@loops
@pytest.mark.parametrize("dest_kind", ["transport", "writer"])
def test_a_slow_reader_keeps_the_write_buffer_bounded(tmp_path, loop_kind, dest_kind):
    """The peer reads 64 KiB at a time; after each read the sender's buffer is
    at most its high-water mark plus one chunk, and everything arrives."""
    data = os.urandom(8 << 20)
    path = tmp_path / "big.bin"
    path.write_bytes(data)
    high = 64 * 1024

    async def main():
        accepted = asyncio.get_running_loop().create_future()
        server = await asyncio.start_server(lambda r, w: accepted.set_result(w), "127.0.0.1", 0)
        reader, client = await asyncio.open_connection(
            "127.0.0.1", server.sockets[0].getsockname()[1])
        writer = await accepted
        writer.transport.set_write_buffer_limits(high=high)
        dest = writer.transport if dest_kind == "transport" else writer
        async with quorvex.open(path, "rb") as f:
            sending = asyncio.ensure_future(quorvex.sendfile(dest, f))
            got, largest = bytearray(), 0
            while len(got) < len(data):
                chunk = await asyncio.wait_for(reader.read(64 * 1024), 30)
                assert chunk, "the connection ended early"
                got += chunk
                largest = max(largest, writer.transport.get_write_buffer_size())
            assert await sending == len(data)
        assert bytes(got) == data
        assert largest <= high + CHUNK
        client.close()
        writer.close()
        server.close()

    run_on(loop_kind, main())


async def connection():
    """Both ends of a loopback connection, as non-blocking sockets (server end first)."""
    loop = asyncio.get_running_loop()
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        listener.setblocking(False)
        client = socket.socket()
        client.setblocking(False)
        await loop.sock_connect(client, listener.getsockname())
        conn, _ = await loop.sock_accept(listener)
    conn.setblocking(False)
    return conn, client


async def reset_dest(kind):
    """A destination of `kind` whose peer then goes with a reset (a stream's
    reading paused first, so it has not noticed yet); and how to close it."""
    conn, client = await connection()
    if kind == "socket":
        dest, close = conn, conn.close
    else:
        _, writer = await asyncio.open_connection(sock=conn)
        writer.transport.pause_reading()
        dest, close = (writer.transport if kind == "transport" else writer), writer.close
    client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    client.close()
    return dest, close


async def outcome(coro):
    try:
        return "ok", await coro
    except Exception as exc:  # noqa: BLE001 - compared with loop.sendfile's
        return type(exc), str(exc)


def test_a_peer_gone_gives_loop_sendfiles_error(content):
    path, _ = content

    async def main():
        results = []
        for contender in ("loop", "quorvex"):
            transport, close = await reset_dest("transport")
            if contender == "loop":
                with open(path, "rb") as f:
                    results.append(await outcome(asyncio.get_running_loop().sendfile(transport, f)))
            else:
                async with quorvex.open(path, "rb") as f:
                    results.append(await outcome(quorvex.sendfile(transport, f)))
            close()
        assert results[0][0] != "ok" and issubclass(results[0][0], ConnectionError), results
        assert results[1] == results[0]

    asyncio.run(main())


@loops
@pytest.mark.parametrize("dest_kind", DESTINATIONS)
def test_a_peer_gone_raises_connection_error(content, loop_kind, dest_kind):
    path, _ = content

    async def main():
        dest, close = await reset_dest(dest_kind)
        async with quorvex.open(path, "rb") as f:
            with pytest.raises(ConnectionError):
                await quorvex.sendfile(dest, f)
            assert await f.tell() < SIZE
        close()

    run_on(loop_kind, main())


class NotAFile:
    mode = "r"


async def closed_quorvex_file(path):
    f = await quorvex.open(path, "rb")
    await f.close()
    return f


async def closed_async_file(path):
    f = await quorvex.open_async(path, "rb")
    await f.close()
    return f


# (what is wrong, the arguments after dest, with the built-in file where
# loop.sendfile can be asked the same) -> the exception and its message
ARGUMENT_ERRORS = [
    ("count zero", lambda p: (p, 0, 0), ValueError, "count must be a positive integer (got 0)"),
    ("count negative", lambda p: (p, 0, -1), ValueError, "count must be a positive integer (got -1)"),
    ("count float", lambda p: (p, 0, 1.5), TypeError, "count must be a positive integer (got 1.5)"),
    ("offset negative", lambda p: (p, -1, None), ValueError,
     "offset must be a non-negative integer (got -1)"),
    ("offset str", lambda p: (p, "1", None), TypeError,
     "offset must be a non-negative integer (got '1')"),
    ("text file", lambda p: (("text", p), 0, None), ValueError, "file should be opened in binary mode"),
]


@pytest.mark.parametrize("name,args,kind,message", ARGUMENT_ERRORS, ids=[e[0] for e in ARGUMENT_ERRORS])
def test_argument_errors_are_loop_sendfiles(content, name, args, kind, message):
    path, _ = content
    file_arg, offset, count = args(path)

    async def main():
        receiver = await Receiver().start()
        _, writer = await receiver.stream()
        text = isinstance(file_arg, tuple)
        with open(path, "r" if text else "rb") as builtin:
            theirs = await outcome(asyncio.get_running_loop().sendfile(
                writer.transport, builtin, offset, count))
        async with quorvex.open(path, "r" if text else "rb") as f:
            ours = await outcome(quorvex.sendfile(writer.transport, f, offset, count))
        assert ours == theirs == (kind, message)
        writer.close()
        await receiver.close()

    asyncio.run(main())


@loops
def test_destination_and_file_errors(content, loop_kind):
    path, _ = content

    async def main():
        receiver = await Receiver().start()
        _, writer = await receiver.stream()
        udp = socket.socket(type=socket.SOCK_DGRAM)
        blocking = socket.socket()
        closing_reader, closing = await receiver.stream()
        closing.close()
        cases = [
            (writer.transport, closed_quorvex_file(path), ValueError, "I/O operation on closed file"),
            (writer.transport, closed_async_file(path), ValueError, "I/O operation on closed file."),
            (udp, quorvex.open(path, "rb"), ValueError, "only SOCK_STREAM type sockets are supported"),
            (blocking, quorvex.open(path, "rb"), ValueError, "the socket must be non-blocking"),
            (closing.transport, quorvex.open(path, "rb"), RuntimeError, "Transport is closing"),
            (object(), quorvex.open(path, "rb"), TypeError, None),
            (writer.transport, asyncio.sleep(0, NotAFile()), ValueError,
             "file should be opened in binary mode"),
            (writer.transport, asyncio.sleep(0, path), TypeError, None),
        ]
        for dest, make_file, kind, message in cases:
            f = await make_file
            with pytest.raises(kind) as raised:
                await quorvex.sendfile(dest, f)
            assert message is None or str(raised.value) == message, (dest, f)
            if hasattr(f, "close"):
                await f.close()
        # The connection whose sendfile refused to start still works.
        async with quorvex.open(path, "rb") as f:
            assert await quorvex.sendfile(writer, f, 0, 10) == 10
        udp.close()
        blocking.close()
        writer.close()
        assert len(await receiver.received.get()) in (0, 10)
        await receiver.close()

    run_on(loop_kind, main())


@pytest.fixture(scope="module")
def failing_fs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("failing_fs")
    program = short_fs_mount.build(folder)
    with short_fs_mount.mounted(program, folder, max=100_003, short=0.3, eio=0.02, seed=5) as point:
        yield point


def test_a_failing_disk_sends_a_prefix_and_the_position_says_how_much(failing_fs):
    """Reads that answer short are continued; a read that fails raises its
    error, after which what arrived is exactly the file up to the position."""
    data = os.urandom(4 << 20)
    path = os.path.join(failing_fs, "data.bin")
    with open(path, "wb") as out:
        out.write(data)

    async def main():
        receiver = await Receiver().start()
        outcomes = set()
        for _ in range(4):
            _, writer = await receiver.stream()
            async with quorvex.open(path, "rb") as f:
                try:
                    sent = await quorvex.sendfile(writer.transport, f)
                except OSError as exc:
                    assert exc.errno == 5, exc
                    outcomes.add("EIO")
                    sent = await f.tell()
                else:
                    outcomes.add("whole")
                    assert sent == len(data)
            writer.close()
            assert await receiver.received.get() == data[:sent]
        await receiver.close()
        return outcomes

    assert "EIO" in asyncio.run(main())


@loops
def test_a_cancelled_send_gives_the_transport_back(tmp_path, loop_kind):
    """Cancelled while the peer is not reading: the stream's own protocol is
    back (its reading resumed, its drain working), the position says what
    was sent, and the connection goes on carrying data both ways."""
    data = os.urandom(8 << 20)
    path = tmp_path / "big.bin"
    path.write_bytes(data)

    async def main():
        loop = asyncio.get_running_loop()
        accepted = loop.create_future()
        server = await asyncio.start_server(lambda r, w: accepted.set_result((r, w)), "127.0.0.1", 0)
        client_reader, client_writer = await asyncio.open_connection(
            "127.0.0.1", server.sockets[0].getsockname()[1])
        reader, writer = await accepted
        protocol = writer.transport.get_protocol()
        async with quorvex.open(path, "rb") as f:
            sending = asyncio.ensure_future(quorvex.sendfile(writer.transport, f))
            await until(lambda: writer.transport.get_write_buffer_size() > 0)  # the peer's window is full
            sending.cancel()
            with pytest.raises(asyncio.CancelledError):
                await sending
            sent = await f.tell()
        assert writer.transport.get_protocol() is protocol
        assert 0 < sent < len(data)
        writer.write(b"after")
        drained = asyncio.ensure_future(writer.drain())
        got = await asyncio.wait_for(client_reader.readexactly(sent + 5), 30)
        await drained
        assert got == data[:sent] + b"after"
        client_writer.write(b"reply")
        assert await asyncio.wait_for(reader.readexactly(5), 30) == b"reply"
        client_writer.close()
        writer.close()
        server.close()

    run_on(loop_kind, main())
