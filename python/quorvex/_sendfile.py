"""sendfile: a file to a socket or an asyncio transport, read through quorvex's own read path.

The loop never waits on the disk: each chunk is a quorvex read (a cached one
settles inline under the inline budget, an uncached one runs on the ring or
on the workers), the next chunk is read while the current one is sent, and
a chunk is handed to the destination only when its write buffer has room.

Why chunks are fresh ``bytes`` and not a pool of reused buffers: a transport
keeps a reference to what it could not send at once (asyncio's selector
transport from Python 3.12 keeps a view of the caller's object, without a
copy), so a buffer handed to ``transport.write`` may be reused only once the
transport has sent all of it. The native read builds its result in place, so
a fresh ``bytes`` costs no copy of ours.
"""

from __future__ import annotations

import asyncio
import collections
import errno
import inspect
import os
import socket
from typing import Any, Awaitable, Callable, Deque, Optional, Protocol, Union

from _quorvex import AsyncFile

from ._base import FileBase
from ._binary import AsyncBufferedIOBase, AsyncFileIO
from ._open import open as _open

__all__ = ["sendfile"]

# The size of one read. Large enough that a chunk's Python work (a future, a
# write call) is small beside its copy; at most 1 MiB, so that a cached chunk
# is still served inline by the ring.
CHUNK_SIZE = 256 * 1024
# Reads in flight ahead of the chunk being sent, so the disk keeps busy while
# the socket drains. More did not pay where measured (64 MiB evicted files,
# one or four clients, a disk throttled to 100 MB/s or not: 0, 1, 2 and 4
# within the noise): the kernel's own readahead keeps a sequential read ahead.
READ_AHEAD = 1


class AwaitedWriter(Protocol):
    """A destination whose ``write`` waits for room itself (aiohttp's ``StreamResponse``)."""

    def write(self, data: bytes, /) -> Awaitable[Any]: ...


class _Sink(Protocol):
    async def send(self, data: bytes) -> None: ...

    def finish(self) -> None: ...


# -- the argument checks, with loop.sendfile's messages -------------------------


def _check_range(offset: Any, count: Any) -> None:
    if count is not None:
        if not isinstance(count, int):
            raise TypeError(f"count must be a positive integer (got {count!r})")
        if count <= 0:
            raise ValueError(f"count must be a positive integer (got {count!r})")
    if not isinstance(offset, int):
        raise TypeError(f"offset must be a non-negative integer (got {offset!r})")
    if offset < 0:
        raise ValueError(f"offset must be a non-negative integer (got {offset!r})")


# -- destinations ---------------------------------------------------------------


class _SocketSink:
    """A non-blocking stream socket: each chunk through ``loop.sock_sendall``."""

    def __init__(self, sock: socket.socket, loop: asyncio.AbstractEventLoop) -> None:
        if sock.type != socket.SOCK_STREAM:
            raise ValueError("only SOCK_STREAM type sockets are supported")
        if sock.gettimeout() != 0:
            raise ValueError("the socket must be non-blocking")
        self._sock = sock
        self._loop = loop

    async def send(self, data: bytes) -> None:
        await self._loop.sock_sendall(self._sock, data)

    def finish(self) -> None:
        pass


class _StreamWriterSink:
    """An ``asyncio.StreamWriter``: write, then ``drain()``."""

    def __init__(self, writer: asyncio.StreamWriter) -> None:
        if writer.transport.is_closing():
            raise RuntimeError("Transport is closing")
        self._writer = writer

    async def send(self, data: bytes) -> None:
        self._writer.write(data)
        await self._writer.drain()

    def finish(self) -> None:
        pass


class _AwaitedWriteSink:
    """An object whose ``write`` is a coroutine that does its own flow control
    (aiohttp's ``StreamResponse`` and its payload writer)."""

    def __init__(self, writer: Any) -> None:
        self._write = writer.write

    async def send(self, data: bytes) -> None:
        await self._write(data)

    def finish(self) -> None:
        pass


class _TransportSink(asyncio.Protocol):
    """Stands in for a transport's protocol while the file is written, as
    ``loop.sendfile`` does: reading is paused, the transport's pause and
    resume calls gate the writes, a lost connection fails the wait and still
    reaches the transport's own protocol.

    At the end the transport's protocol comes back, told of any change of the
    pause state it missed: the transport pauses and resumes a protocol only
    on crossings of its limits, and the last crossings were seen here.
    """

    def __init__(self, transport: asyncio.WriteTransport, loop: asyncio.AbstractEventLoop) -> None:
        if transport.is_closing():
            raise RuntimeError("Transport is closing")
        self._transport = transport
        self._loop = loop
        self._protocol = transport.get_protocol()
        self._resume_reading = transport.is_reading()  # type: ignore[attr-defined]
        self._was_paused = _transport_paused(transport)
        self._writable: Optional[asyncio.Future[None]] = None
        if self._was_paused:
            self.pause_writing()
        self._lost = False
        transport.pause_reading()  # type: ignore[attr-defined]
        transport.set_protocol(self)

    async def send(self, data: bytes) -> None:
        if self._writable is not None:
            await self._writable
        if self._lost or self._transport.is_closing():
            raise ConnectionError("Connection closed by peer")
        self._transport.write(data)

    def finish(self) -> None:
        self._transport.set_protocol(self._protocol)
        if self._lost:
            return
        paused = self._writable is not None
        if self._writable is not None:
            self._writable.cancel()
        if paused and not self._was_paused:
            self._protocol.pause_writing()
        elif self._was_paused and not paused:
            self._protocol.resume_writing()
        if self._resume_reading and not self._transport.is_closing():
            self._transport.resume_reading()  # type: ignore[attr-defined]

    # -- the protocol's calls, from the transport --

    def pause_writing(self) -> None:
        if self._writable is None:
            self._writable = self._loop.create_future()

    def resume_writing(self) -> None:
        if self._writable is not None:
            if not self._writable.done():
                self._writable.set_result(None)
            self._writable = None

    def connection_lost(self, exc: Optional[Exception]) -> None:
        self._lost = True
        if self._writable is not None and not self._writable.done():
            self._writable.set_exception(
                exc if exc is not None else ConnectionError("Connection is closed by peer"))
        self._protocol.connection_lost(exc)

    def data_received(self, data: bytes) -> None:
        # Reading is paused; a transport may still hand over what it had read.
        self._protocol.data_received(data)  # type: ignore[attr-defined]

    def eof_received(self) -> Optional[bool]:
        return self._protocol.eof_received()  # type: ignore[attr-defined,no-any-return]


def _transport_paused(transport: Any) -> bool:
    """Whether the transport has paused its protocol (asyncio's transports say
    so; for others, the buffer above its high-water mark means it has)."""
    paused = getattr(transport, "_protocol_paused", None)
    if isinstance(paused, bool):
        return paused
    return bool(transport.get_write_buffer_size() > transport.get_write_buffer_limits()[1])


def _is_transport(dest: Any) -> bool:
    return all(callable(getattr(dest, name, None)) for name in
               ("write", "is_closing", "set_protocol", "get_protocol", "pause_reading",
                "get_write_buffer_size"))


def _sink_for(dest: Any, loop: asyncio.AbstractEventLoop) -> _Sink:
    if isinstance(dest, socket.socket):
        return _SocketSink(dest, loop)
    if isinstance(dest, asyncio.StreamWriter):
        return _StreamWriterSink(dest)
    if _is_transport(dest):
        return _TransportSink(dest, loop)
    if inspect.iscoroutinefunction(getattr(dest, "write", None)):
        return _AwaitedWriteSink(dest)
    raise TypeError("sendfile() destination must be a socket, an asyncio transport or "
                    f"stream writer, or an object with an awaitable write(), not "
                    f"{type(dest).__name__}")


# -- sources ----------------------------------------------------------------------


Reader = Callable[[int, int], Awaitable[bytes]]


class _Source:
    """The low-level file under what was given, how to read it, and what to do
    after: a file object's position moves past what was sent, as with
    ``loop.sendfile``; a descriptor's offset is left alone, as with
    ``os.sendfile`` given an offset."""

    def __init__(self, raw: Any, owner: Any, opened_here: bool) -> None:
        self._raw = raw
        self._owner = owner  # the object given, or the file opened here over a descriptor
        self._opened_here = opened_here
        self.positional = bool(raw._at_offsets())

    def reader(self, offset: int) -> Reader:
        if self.positional:
            return self._raw.read_at  # type: ignore[no-any-return]
        if offset:  # a pipe or a device cannot start anywhere but where it is
            raise OSError(errno.ESPIPE, os.strerror(errno.ESPIPE))
        # In call order, through the file given: a buffered file's read-ahead comes first.
        read = self._owner.read
        return lambda _offset, size: read(size)

    async def finish(self, end: Optional[int]) -> None:
        if self._opened_here:
            await self._owner.close()
        elif end is not None and self.positional:
            await self._owner.seek(end)


async def _source_for(file: Any) -> _Source:
    if isinstance(file, AsyncFile):
        return _Source(file, file, False)
    if isinstance(file, FileBase):
        if "b" not in file.mode:
            raise ValueError("file should be opened in binary mode")
        file.fileno()  # raises on a closed file
        if file._writable:  # data still in the write buffer belongs to the file
            await file.flush()
        return _Source(file._raw, file, False)
    if isinstance(file, int) and not isinstance(file, bool):
        f = await _open(file, "rb", buffering=0, closefd=False)
        return _Source(f._raw, f, True)
    if "b" not in getattr(file, "mode", "b"):
        raise ValueError("file should be opened in binary mode")
    raise TypeError("sendfile() file must be a quorvex file, an AsyncFile or a descriptor, "
                    f"not {type(file).__name__}")


# -- the copy ---------------------------------------------------------------------


class _Copy:
    """Sends from ``offset`` until ``count`` bytes or the end of the file;
    ``sent`` counts what was handed to the destination, also when a send or
    a read fails.

    A file with offsets is read up to READ_AHEAD chunks ahead, and a short
    read is its end (quorvex's reads continue short counts). A stream (a
    pipe, a device) is read one chunk at a time, and only an empty read is
    its end. After a chunk that was read without waiting, the loop gets a
    turn before the next one. Reads still in flight when it stops (an error,
    a cancellation, the end of the file) are left to finish, their outcome
    dropped."""

    def __init__(self, read: Reader, sink: _Sink) -> None:
        self._read = read
        self._sink = sink
        self._pending: Deque[tuple[asyncio.Future[bytes], int]] = collections.deque()
        self.sent = 0

    async def _send(self, data: bytes) -> None:
        await self._sink.send(data)
        self.sent += len(data)

    async def positional(self, offset: int, count: Optional[int]) -> int:
        end = None if count is None else offset + count
        next_offset = offset
        try:
            while True:
                while len(self._pending) <= READ_AHEAD and (end is None or next_offset < end):
                    size = CHUNK_SIZE if end is None else min(CHUNK_SIZE, end - next_offset)
                    self._pending.append((asyncio.ensure_future(self._read(next_offset, size)), size))
                    next_offset += size
                if not self._pending:
                    return self.sent
                future, size = self._pending.popleft()
                ready = future.done()
                data = await future
                if data:
                    await self._send(data)
                if len(data) < size:  # the end of the file: what was read past it is not sent
                    return self.sent
                if ready:
                    await _next_turn()
        finally:
            _drop(self._pending)

    async def sequential(self, count: Optional[int]) -> int:
        while count is None or self.sent < count:
            size = CHUNK_SIZE if count is None else min(CHUNK_SIZE, count - self.sent)
            future = asyncio.ensure_future(self._read(0, size))
            ready = future.done()
            data = await future
            if not data:
                break
            await self._send(data)
            if ready:
                await _next_turn()
        return self.sent


async def _next_turn() -> None:
    """Lets the loop run what else is ready. A chunk that was cached costs a
    read and a send of CHUNK_SIZE without suspending (the inline budget
    counts the read, not the send), and a destination that keeps up never
    pauses the writer: without this turn, a transfer of cached data would
    keep the loop for as long as the socket takes it (over 10 ms measured
    with four transfers)."""
    await asyncio.sleep(0)


def _drop(pending: Deque[tuple[asyncio.Future[bytes], int]]) -> None:
    while pending:
        pending.popleft()[0].add_done_callback(_retrieve)


def _retrieve(future: asyncio.Future[Any]) -> None:
    if not future.cancelled():
        future.exception()


async def sendfile(dest: Union[asyncio.BaseTransport, asyncio.StreamWriter, AwaitedWriter, socket.socket],
                   file: Union[AsyncBufferedIOBase, AsyncFileIO, AsyncFile, int], offset: int = 0,
                   count: Optional[int] = None) -> int:
    """Send a file to a socket or an asyncio transport; return the number of bytes sent.

    ``file`` is a binary quorvex file (from ``quorvex.open``), an
    ``AsyncFile`` or a descriptor open for reading. ``offset`` is where
    sending starts; ``count`` how many bytes to send at most (``None``: to
    the end of the file). After it, a file's position is just past the last
    byte sent, as with ``loop.sendfile``, also when it raises; a
    descriptor's own offset is left alone.

    ``dest`` may be:

    - an ``asyncio`` transport (a stream's ``writer.transport``, aiohttp's
      ``request.transport``): while the file is sent the transport's
      protocol is set aside and reading paused, as ``loop.sendfile`` does,
      and each chunk waits until the transport's write buffer is below its
      low-water mark;
    - an ``asyncio.StreamWriter``: each chunk is written, then ``drain()``
      awaited;
    - an object whose ``write()`` is a coroutine that waits for the buffer to
      drain, such as a prepared ``aiohttp.web.StreamResponse``; with aiohttp,
      the response (or its payload writer) keeps aiohttp's own accounting and
      compression;
    - a connected, non-blocking stream socket: each chunk goes through
      ``loop.sock_sendall``.

    The loop never waits on the disk: the file is read in chunks through
    quorvex's reads (off the loop unless the data is cached), the next
    chunk while the current one is sent, and the loop gets a turn between
    chunks. What is held at once is bounded by the destination's
    write-buffer limits and two chunks.

    Raises as ``loop.sendfile`` does: ``ValueError`` for a text file, a
    non-stream socket, a negative ``offset`` or a ``count`` that is not
    positive (``TypeError`` if they are not integers); ``RuntimeError`` if
    the transport is closing; ``ConnectionError`` (or the error the
    connection was lost with) if the peer goes away; the read's error (a
    closed file: ``ValueError``) otherwise.
    """
    _check_range(offset, count)
    loop = asyncio.get_running_loop()
    source = await _source_for(file)
    copy: Optional[_Copy] = None
    try:
        read = source.reader(offset)
        sink = _sink_for(dest, loop)
        try:
            copy = _Copy(read, sink)
            if source.positional:
                return await copy.positional(offset, count)
            return await copy.sequential(count)
        finally:
            sink.finish()
    finally:
        sent = copy.sent if copy is not None else 0
        await source.finish(offset + sent if sent else None)
