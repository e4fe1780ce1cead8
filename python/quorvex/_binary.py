"""Binary files: raw (``buffering=0``) and buffered, over one low-level file."""

from __future__ import annotations

import asyncio
import errno
import fcntl
import os
from typing import TYPE_CHECKING, Any, Awaitable, Dict, Iterable, List, Optional, Set, Tuple

from ._base import FileBase, FileName, close_low_level, issue_held
from . import _running
from ._linebuffer import inline_turn

# Buffered reads start with this much read-ahead and double it on every
# sequential refill up to MAX_READ_AHEAD: a random reader pays for small
# fills, a streaming reader (lines, copies) reaches large chunks at once.
MIN_READ_AHEAD = 64 * 1024
MAX_READ_AHEAD = 1024 * 1024
# Large writes of immutable bytes are not waited for (the file keeps a
# reference) until this many are in flight; flush, close, seek and reads wait.
MAX_WRITES_BEHIND = 4

if TYPE_CHECKING:
    # Any object with the buffer protocol, and no str: type checkers flag a
    # str written to a binary file (the call raises TypeError).
    from typing_extensions import Buffer
else:
    Buffer = Any

_get_running_loop = asyncio._get_running_loop
_TAKE_TURN: Any = object()  # _before_read's default: take the loop turn's budget there

# Data of one write transfer: where it belongs (None where the kernel decides:
# appending descriptors and streams), the data, and the transfer.
_Write = Tuple[Optional[int], Buffer, "asyncio.Future[Any]"]


def _einval() -> OSError:
    return OSError(errno.EINVAL, os.strerror(errno.EINVAL))


def _check_whence(whence: int) -> None:
    if whence not in (0, 1, 2):
        raise ValueError(f"whence value {whence} unsupported")


class AsyncFileIO(FileBase):
    """Raw binary file (``buffering=0``): every call is one low-level operation.

    Data written is handed to the operating system before ``write`` returns;
    nothing is buffered, so ``readline`` reads ahead and moves the position
    back to just after the line.
    """

    if TYPE_CHECKING:  # the line buffer's methods, typed for this kind of file
        def readline(self, size: Optional[int] = -1) -> Awaitable[bytes]:
            """Read one line, including its terminator; empty at end of file."""

        def __anext__(self) -> Awaitable[bytes]:
            """The next line; StopAsyncIteration at end of file."""

    __slots__ = ("_appending",)

    def __init__(self, raw: Any, name: FileName, mode: str, readable: bool,
                 writable: bool, seekable: bool, closefd: bool) -> None:
        super().__init__(raw, name, mode, readable, writable, seekable, closefd)
        self._appending = writable and (not seekable or _kernel_places_writes(raw, mode))

    def __repr__(self) -> str:
        if self._closed:
            return "<quorvex.AsyncFileIO [closed]>"
        return f"<quorvex.AsyncFileIO name={self._name!r} mode={self._mode!r} closefd={self._closefd!r}>"

    async def read(self, size: Optional[int] = -1) -> bytes:
        """Read up to ``size`` bytes (all remaining when negative or None); ``b""`` at end of file."""
        self._check_open()
        self._check_readable("File not open for reading")
        n = -1 if size is None else size
        # A short read (or one to the end) already looked at the file's
        # real size natively, so data appended by others is in it.
        return bytes(await self._transfers.read(n))

    async def readall(self) -> bytes:
        """Read until end of file."""
        return await self.read(-1)

    async def readinto(self, buffer: Buffer) -> int:
        """Read into a writable buffer; returns the number of bytes read (0 at end of file)."""
        self._check_open()
        self._check_readable("File not open for reading")
        return int(await self._transfers.readinto(buffer))

    async def _readline(self, size: Optional[int] = -1) -> bytes:
        """Read one line, up to and including ``b"\\n"``, at most ``size`` bytes when non-negative."""
        self._check_open()
        self._check_readable("File not open for reading")
        limit = -1 if size is None else size
        if self._positions is not self._raw:  # a stream, offset or not: one byte at a time, as io.FileIO
            return await self._readline_bytewise(limit)
        start = self._raw._position()
        parts: List[bytes] = []
        got = 0
        while limit < 0 or got < limit:
            want = 8192 if limit < 0 else min(8192, limit - got)
            chunk = await self._raw.read_at(start + got, want)
            if not chunk:
                break
            cut = chunk.find(b"\n")
            if cut >= 0:
                chunk = chunk[: cut + 1]
            parts.append(chunk)
            got += len(chunk)
            if cut >= 0:
                break
        self._raw._set_position(start + got)
        return b"".join(parts)

    async def _readline_bytewise(self, limit: int) -> bytes:
        line = bytearray()
        while limit < 0 or len(line) < limit:
            b = await self._transfers.read(1)
            if not b:
                break
            line += b
            if b == b"\n":
                break
        return bytes(line)

    async def readlines(self, hint: Optional[int] = -1) -> List[bytes]:
        """Read lines until end of file, or until their total size reaches ``hint``."""
        return await _readlines(self, hint)

    async def write(self, b: Buffer) -> int:
        """Write the bytes-like object ``b``; returns the number of bytes written."""
        self._check_open()
        self._check_writable("File not open for writing")
        start = _write_start(self._raw, self._appending)
        try:
            return int(await self._transfers.write(b))
        except OSError:
            _take_back(self._raw, start, memoryview(b).nbytes)  # as the built-in, it moved nothing
            raise

    async def writelines(self, lines: Iterable[Buffer]) -> None:
        """Write each bytes-like object of ``lines``, in order, as one transfer."""
        self._check_open()
        self._check_writable("File not open for writing")
        await self._transfers.write(b"".join(lines))

    async def seek(self, offset: int, whence: int = 0) -> int:
        """Move the position; returns the new absolute position."""
        self._check_open()
        if whence not in (0, 1, 2):
            raise _einval()
        return int(self._positions._set_position(offset, whence))

    async def tell(self) -> int:
        """The current position."""
        self._check_open()
        return int(self._positions._position())

    async def truncate(self, size: Optional[int] = None) -> int:
        """Resize the file to ``size`` bytes (the current position when None); the position stays."""
        self._check_open()
        self._check_writable("File not open for writing")
        if size is None:
            size = int(self._positions._position())
        await self._positions.truncate(size)
        return size

    async def flush(self) -> None:
        """Nothing to hand over: a raw file buffers nothing. Does not fsync."""
        self._check_open("I/O operation on closed file.")

    async def close(self) -> None:
        """Close the file (and its descriptor when ``closefd``); closing twice does nothing."""
        if self._closed:
            return
        self._closed = True
        await close_low_level(self)


# How a buffered file's fields relate
# ------------------------------------
#
# The logical position, what tell() reports, is the low-level position less
# what the read buffer holds plus what _wbuf holds; at most one of the two
# holds data at a time: a read first hands written data over (_flush_writes),
# a write first gives back what was read ahead (_drop_read_ahead moves the
# low-level position back by it).
#
# Reading (AsyncBufferedReader):
#   the line buffer (LineBuffer's _lb_* methods): bytes read ahead of the
#       logical position, handed out by count or by line.
#   _read_ahead: the size of the next refill; starts at max(MIN_READ_AHEAD,
#       _buffer_size), doubles on each refill up to MAX_READ_AHEAD, and
#       starts again after a seek.
#   _last_large_read: the size of the last large read served around the
#       buffer; a second one of the same size starts _prefetch.
#   _prefetch: (transfer, where it starts, size), the next large chunk read
#       while the caller works on this one. It has moved the low-level
#       position past itself: tell and seek settle it into the buffer first,
#       a write abandons it (and moves the position back).
#
# Writing (AsyncBufferedWriter):
#   _wbuf: data accepted by write but not yet handed over; handed over as
#       one transfer once it reaches _buffer_size (a write of that much or
#       more goes as a transfer of its own).
#   _wbuf_start: where _wbuf's first byte belongs; None when _appending.
#   _appending: writes land where the kernel puts them (O_APPEND, streams),
#       so no place is kept for them.
#
# Transfers in flight (both; AsyncBufferedIOBase keeps the books):
#   _in_flight: every transfer started and not yet accounted for: writes, and
#       the seeks that give read-ahead back. flush, close, seek and reads
#       wait for them.
#   _writes: for each write transfer in flight, its place and data.
#   _failed: transfers that failed with nobody awaiting them; the next call
#       reports the first of them, once.
#   _unwritten: the place and data of each failed write, handed over again
#       (first, at its place) with the next flush, as the built-in buffered
#       writer keeps its buffer.
# A failed write moves from _writes to _unwritten and _failed at once
# (_transfer_done); _retract takes it out of both when its failure is
# reported to its own caller and no later write holds the place after it.


class AsyncBufferedIOBase(FileBase):
    """What every buffered binary file is: ``AsyncBufferedReader``, ``AsyncBufferedWriter`` or ``AsyncBufferedRandom``.

    It keeps the books of the transfers in flight and answers position,
    flush and close for both roles; each role adds its own methods, and
    what a file of one role cannot do raises ``io.UnsupportedOperation``, as
    with ``io.BufferedIOBase``. Writes are appended to the buffer in call
    order, before the call first yields to the loop, and the buffer is
    handed to the low-level file in one transfer; so writes issued one after
    another on one handle land in call order, and concurrent writers never
    interleave inside one ``write``.
    """

    if TYPE_CHECKING:  # the line buffer's methods, typed for this kind of file
        def readline(self, size: Optional[int] = -1) -> Awaitable[bytes]:
            """Read one line, including its terminator; empty at end of file."""

        def __anext__(self) -> Awaitable[bytes]:
            """The next line; StopAsyncIteration at end of file."""

        # The line buffer holds bytes in a binary file.
        def _lb_take(self, n: int = -1, /) -> bytes: ...
        def _lb_pop_line(self, limit: int = -1, /) -> Optional[bytes]: ...
        def _lb_peek(self) -> bytes: ...

    # Every field of both roles (see the notes above): a class made of two
    # bases can only have one of them add slots.
    __slots__ = ("_buffer_size", "_read_ahead", "_wbuf", "_in_flight", "_failed", "_writes",
                 "_unwritten", "_appending")
    _closed_message = "I/O operation on closed file"
    # Immutable starting values live on the class (a file is made on every
    # open); the instance gets its own once they change.
    _wbuf_start: Optional[int] = None  # where the write buffer's first byte belongs
    # A sequential reader of large chunks gets the next chunk read while it
    # works on this one: (transfer, position it starts at, size).
    _prefetch: Optional[Tuple["asyncio.Future[Any]", int, int]] = None
    _last_large_read = -1

    def __init__(self, raw: Any, name: FileName, mode: str, readable: bool,
                 writable: bool, seekable: bool, closefd: bool, buffer_size: int) -> None:
        FileBase.__init__(self, raw, name, mode, readable, writable, seekable, closefd)
        # The line buffer starts empty, as bytes split at b"\n": what a binary file needs.
        self._buffer_size = max(1, buffer_size)
        self._read_ahead = max(MIN_READ_AHEAD, self._buffer_size)
        self._wbuf = bytearray()
        self._in_flight: Set["asyncio.Future[Any]"] = set()
        self._failed: List["asyncio.Future[Any]"] = []
        # Write transfers in flight, and the data of those that failed: data a
        # write accepted is kept until it is written, at the place it was
        # given, as the built-in buffered writer keeps its buffer.
        self._writes: Dict["asyncio.Future[Any]", _Write] = {}
        self._unwritten: List[_Write] = []
        self._appending = writable and (not seekable or _kernel_places_writes(raw, mode))

    def __repr__(self) -> str:
        kind = type(self).__name__
        if self._closed:
            return f"<quorvex.{kind} [closed]>"
        return f"<quorvex.{kind} name={self._name!r} mode={self._mode!r}>"

    @property
    def raw(self) -> Any:
        """The low-level ``quorvex.AsyncFile`` beneath the buffer."""
        return self._raw

    # -- the roles' hooks: what a file of the other role has nothing of ----

    async def _before_read(self, turn: Any = _TAKE_TURN) -> None:
        """Nothing to wait for in a file that does not read (its reads refuse first)."""

    async def _settle_prefetch(self) -> None:
        """Nothing read ahead in a file that does not read."""

    def _drop_read_ahead(self) -> None:
        """Nothing read ahead in a file that does not read."""

    def _drop_prefetch(self) -> None:
        """Nothing read ahead in a file that does not read."""

    def _issue_buffer(self) -> Optional[Any]:
        """Nothing buffered in a file that does not write."""
        return None

    def _write_now(self) -> None:
        """Nothing buffered in a file that does not write."""

    # -- what a file of one role cannot do (io's messages: "read", "write") --

    async def read(self, size: Optional[int] = -1) -> bytes:
        """Read up to ``size`` bytes (all remaining when negative or None); ``b""`` at end of file."""
        raise _unsupported("read")

    async def read1(self, size: Optional[int] = -1) -> bytes:
        """Read up to ``size`` bytes with at most one low-level read."""
        raise _unsupported("read")

    async def readall(self) -> bytes:
        """Read until end of file."""
        return await self.read(-1)

    async def readinto(self, buffer: Buffer) -> int:
        """Read into a writable buffer; returns the number of bytes read (0 at end of file)."""
        raise _unsupported("read")

    async def readinto1(self, buffer: Buffer) -> int:
        """Read into a writable buffer with at most one low-level read."""
        raise _unsupported("read")

    async def _readline(self, size: Optional[int] = -1) -> bytes:
        """Read one line (behind ``readline`` and ``async for``)."""
        raise _unsupported("read")

    async def readlines(self, hint: Optional[int] = -1) -> List[bytes]:
        """Read lines until end of file, or until their total size reaches ``hint``."""
        return await _readlines(self, hint)

    async def peek(self, size: int = 0) -> bytes:
        """Return buffered bytes without consuming them, reading once if none are buffered."""
        raise _unsupported("read")

    async def write(self, b: Buffer) -> int:
        """Buffer the bytes-like object ``b``; returns its length."""
        raise _unsupported("write")

    async def writelines(self, lines: Iterable[Buffer]) -> None:
        """Write each bytes-like object of ``lines``, in order, as one unit."""
        await self.write(b"".join(lines))

    async def truncate(self, size: Optional[int] = None) -> int:
        """Resize the file to ``size`` bytes (the current position when None); the position stays."""
        self._check_open()
        raise _unsupported("truncate")

    # -- transfers in flight ----------------------------------------------

    def _writes_pending(self) -> bool:
        """Whether written data or transfers (in flight, failed, to retry) are still held."""
        return bool(self._wbuf or self._in_flight or self._failed or self._unwritten)

    def _track(self, future: Any) -> Any:
        self._in_flight.add(future)
        future.add_done_callback(self._transfer_done)
        return future

    def _transfer_done(self, future: "asyncio.Future[Any]") -> None:
        if future in self._in_flight:
            self._in_flight.discard(future)
            write = self._writes.pop(future, None)
            if not future.cancelled() and future.exception() is not None:
                self._failed.append(future)
                if write is not None:  # a caller's mutable buffer is copied only now
                    start, data, _ = write
                    self._unwritten.append((start, data if isinstance(data, bytes) else bytes(data), future))

    def _raise_failed(self) -> None:
        """A transfer nobody waited for failed: report it once, to this caller."""
        if self._failed:
            failed, self._failed = self._failed, []
            raise failed[0].exception()  # type: ignore[misc]

    async def _flush_writes(self) -> None:
        """Issues the buffer, then waits for every transfer in flight on this handle.

        Raises the first failure among them (the task that issued a failed
        transfer sees it too).
        """
        self._issue_buffer()
        while True:
            pending = [f for f in self._in_flight if not f.done()]
            if not pending:
                break
            await _running.wait_all(pending)
        for future in list(self._in_flight):
            self._transfer_done(future)
        self._raise_failed()

    async def flush(self) -> None:
        """Hand buffered data (and transfers still in flight) to the operating system.

        This does not fsync: use ``fsync()`` or ``fdatasync()`` for durability.
        """
        if self._closed:
            raise ValueError("flush of closed file" if self._writable
                             else "I/O operation on closed file.")
        await self._flush_writes()

    # -- position ---------------------------------------------------------

    async def seek(self, offset: int, whence: int = 0) -> int:
        """Move the position; returns the new absolute position."""
        if self._closed:
            raise ValueError("seek of closed file")
        _check_whence(whence)
        await self._settle_prefetch()
        await self._flush_writes()
        if whence == 1:
            offset -= self._lb_available()
        self._lb_clear()
        self._last_large_read = -1
        self._read_ahead = max(MIN_READ_AHEAD, self._buffer_size)
        return int(self._positions._set_position(offset, whence))

    async def tell(self) -> int:
        """The logical position: the low-level one less what is read ahead, plus what is buffered."""
        self._check_open()
        await self._settle_prefetch()
        pos = int(self._positions._position())
        return pos - int(self._lb_available()) + len(self._wbuf)

    # -- lifetime ---------------------------------------------------------

    def detach(self) -> Any:
        """Separate the low-level file from the buffer and return it.

        Buffered data is handed to the low-level file first; afterwards this
        object is unusable, as with ``io.BufferedReader.detach``.
        """
        self._check_open("raw stream has been detached")
        self._issue_buffer()
        issue_held(self)
        self._drop_read_ahead()
        self._closed = self._detached = True
        self._last_large_read = -1
        return self._raw

    def _closing(self) -> Awaitable[None]:
        # With nothing to flush, the close is the low-level one, awaited
        # without a coroutine of ours (``async with`` leaves through here).
        if self._detached or self._closed or self._writes_pending():
            return self.close()
        self._drop_prefetch()
        self._closed = True
        self._lb_clear()
        return close_low_level(self)

    async def close(self) -> None:
        """Flush, then close the file (and its descriptor when ``closefd``).

        The file is closed even when the flush fails or is cancelled; closing
        twice does nothing.
        """
        if self._detached:
            raise ValueError("raw stream has been detached")
        if self._closed:
            return
        try:
            self._drop_prefetch()
            if self._writes_pending():
                await self._flush_writes()
        finally:
            self._closed = True
            self._lb_clear()
            await close_low_level(self)

    def _close_now(self) -> None:
        """Dropped unclosed: data that writes accepted is still written, then the file closes.

        With no loop running (or another loop than the file's) it is written
        here, synchronously, at its place, as the built-in file does when it
        is finalized. On the file's running loop it is handed over as a flush
        would, and the low-level files close behind their transfers; nothing
        here waits for them.
        """
        if not self._on_running_loop():
            self._write_now()
            super()._close_now()
            return
        self._closed = True
        self._lb_clear()
        self._drop_prefetch()
        self._issue_buffer()
        for future in self._in_flight:
            future.add_done_callback(_consume)
        issue_held(self)
        _close_behind(self._raw)

    def _on_running_loop(self) -> bool:
        """Whether the low-level file can start transfers here and now."""
        try:
            _running.running_loop()
        except RuntimeError:
            return False
        probe = self._raw.tell()  # a stream's fails with ESPIPE; any's with RuntimeError on another loop
        return not isinstance(probe.exception(), RuntimeError)  # bound to another loop


class AsyncBufferedReader(AsyncBufferedIOBase):
    """Buffered binary file opened for reading only (``"rb"``), as ``io.BufferedReader``.

    Reads come from a read-ahead buffer refilled in large chunks; a reader
    that asks for the same large size twice in a row gets the next chunk
    read while it works on the current one. ``AsyncBufferedRandom`` adds
    writing.
    """

    __slots__ = ()

    def _reading(self, op: str) -> None:
        # The direction is checked first, as io's buffered classes do.
        if not self._readable:
            raise _unsupported("read")
        if self._closed:
            raise ValueError(f"{op} of closed file")

    async def _before_read(self, turn: Any = _TAKE_TURN) -> None:
        # Every read, of this file or of a text file over it, passes here: one
        # served from the buffer spends the inline budget like a cached read.
        # ``read`` takes its turn itself and comes here only when there is
        # something to wait for (``_waits_before_read``).
        if turn is _TAKE_TURN:
            turn = inline_turn()
        if turn is not None:
            await turn
        await self._settle_prefetch()
        if self._writes_pending():
            await self._flush_writes()

    def _waits_before_read(self, turn: Any) -> bool:
        """Whether ``_before_read`` has something to wait for, given the turn already taken."""
        return turn is not None or self._prefetch is not None or self._writes_pending()

    async def _settle_prefetch(self) -> None:
        """Moves the chunk read ahead into the buffer, so the usual accounting holds."""
        if self._prefetch is not None:
            future, _, _ = self._prefetch
            self._prefetch = None
            chunk = await future
            if chunk:
                self._lb_feed(chunk)

    def _abandon_prefetch(self) -> None:
        """Forgets the chunk read ahead and moves the position back to where it started."""
        if self._prefetch is not None:
            future, start, _ = self._prefetch
            self._prefetch = None
            future.add_done_callback(_consume)
            self._raw._set_position(start)

    def _drop_read_ahead(self) -> None:
        """Moves the low-level position back to the logical one before a write."""
        self._abandon_prefetch()
        avail = self._lb_available()
        if avail:
            self._track(self._positions.seek(-avail, 1))
            self._lb_clear()

    def _drop_prefetch(self) -> None:
        """Forgets the chunk read ahead (closing: nobody will read it)."""
        if self._prefetch is not None:
            self._prefetch[0].add_done_callback(_consume)
            self._prefetch = None

    def _read_large(self, size: int) -> Any:
        """The transfer for a large sequential read: the chunk read ahead when it fits."""
        prefetch = self._prefetch
        if prefetch is not None and prefetch[2] == size:
            self._prefetch = None
            return prefetch[0]
        return self._transfers.read(size)

    def _maybe_prefetch(self, size: int) -> None:
        """From the second large read of one size in a row, reads the next chunk ahead."""
        if self._last_large_read == size and self._positions is self._raw and not self._closed:
            start = int(self._raw._position())
            self._prefetch = (self._transfers.read(size), start, size)
        self._last_large_read = size

    async def _fill(self, at_least: int = 0) -> bool:
        """Append one low-level read to the buffer; False at end of file."""
        size = max(self._read_ahead, at_least)
        chunk = await self._transfers.read(size)
        if self._read_ahead < MAX_READ_AHEAD:
            self._read_ahead *= 2
        if not chunk:
            return False
        self._lb_feed(chunk)
        return True

    async def read(self, size: Optional[int] = -1) -> bytes:
        """Read up to ``size`` bytes (all remaining when negative or None); ``b""`` at end of file."""
        self._reading("read")
        if (self._prefetch is not None and size == self._prefetch[2] and not self._wbuf
                and not self._lb_available()):
            return await self._read_sequential(size)
        turn = inline_turn()
        if self._waits_before_read(turn):
            await self._before_read(turn)
        if size is None or size < 0:
            # The native read to the end looks at the file's real size itself.
            head = self._lb_take(-1)
            rest = await self._transfers.read(-1)
            return head + rest if head else bytes(rest)
        if size == 0:
            return b""
        avail = self._lb_available()
        if avail >= size:
            return self._lb_take(size)
        if size - avail >= self._read_ahead:
            if avail == 0:  # the common streaming case: one transfer, no copy
                chunk = await self._read_large(size)
                if len(chunk) == size:
                    self._maybe_prefetch(size)
                    return bytes(chunk)
                parts = [chunk]
                got = len(chunk)
            else:
                parts = [self._lb_take(-1)]
                got = avail
            while got < size:
                chunk = await self._transfers.read(size - got)
                if not chunk:
                    break
                parts.append(chunk)
                got += len(chunk)
            return b"".join(parts)
        while self._lb_available() < size and await self._fill():
            pass
        return self._lb_take(size)

    async def _read_sequential(self, size: int) -> bytes:
        chunk = await self._read_large(size)
        if len(chunk) == size:
            self._maybe_prefetch(size)
            return bytes(chunk)
        self._last_large_read = -1
        rest = await self.read(size - len(chunk))  # at the end, or the file changed size
        return bytes(chunk) + rest

    async def read1(self, size: Optional[int] = -1) -> bytes:
        """Read up to ``size`` bytes with at most one low-level read."""
        self._reading("read")
        await self._before_read()
        n = -1 if size is None else size
        if n == 0:
            return b""
        if self._lb_available():
            return self._lb_take(n)
        want = n if n > 0 else self._read_ahead
        return bytes(await self._transfers.read(want))

    async def readinto(self, buffer: Buffer) -> int:
        """Read into a writable buffer; returns the number of bytes read (0 at end of file)."""
        self._reading("readinto")
        await self._before_read()
        view = memoryview(buffer).cast("B")
        n = len(view)
        avail = self._lb_available()
        if avail == 0 and n >= self._read_ahead:
            return int(await self._transfers.readinto(view))
        data = await self.read(n)
        view[: len(data)] = data
        return len(data)

    async def readinto1(self, buffer: Buffer) -> int:
        """Read into a writable buffer with at most one low-level read."""
        view = memoryview(buffer).cast("B")
        data = await self.read1(len(view))
        view[: len(data)] = data
        return len(data)

    async def _readline(self, size: Optional[int] = -1) -> bytes:
        """Read one line, up to and including ``b"\\n"``, at most ``size`` bytes when non-negative."""
        self._reading("readline")
        limit = -1 if size is None else size
        line = self._lb_pop_line(limit)
        if line is not None:
            return line
        await self._before_read()
        while True:
            if not await self._fill():
                return self._lb_take(limit)
            line = self._lb_pop_line(limit)
            if line is not None:
                return line

    async def peek(self, size: int = 0) -> bytes:
        """Return buffered bytes without consuming them, reading once if none are buffered."""
        self._reading("peek")
        await self._before_read()
        if not self._lb_available():
            await self._fill()
        return self._lb_peek()


class AsyncBufferedWriter(AsyncBufferedIOBase):
    """Buffered binary file opened for writing only (``"wb"``, ``"ab"``, ``"xb"``), as ``io.BufferedWriter``.

    Small writes collect in the write buffer, which goes to the low-level
    file as one transfer; a large write of immutable bytes is not waited for
    (write-behind, up to ``MAX_WRITES_BEHIND`` in flight), and data a write
    accepted is kept until it is written. ``AsyncBufferedRandom`` adds
    reading.
    """

    __slots__ = ()

    def _send(self, start: Optional[int], data: Buffer, again: bool = False) -> Any:
        """One write transfer of ``data``, which belongs at ``start``.

        A first transfer writes at the low-level position and moves it past
        the data; a transfer ``again`` writes at ``start`` and moves nothing.
        """
        if again and start is not None:
            future = self._raw.write_at(start, data)
        else:
            future = self._transfers.write(data)
        self._writes[future] = (start, data, future)
        return self._track(future)

    def _issue_buffer(self) -> Optional[Any]:
        """Hands the whole write buffer to the low-level file as one transfer.

        Data whose transfer failed before goes first, again at its place.
        """
        unwritten, self._unwritten = self._unwritten, []
        for start, data, _ in unwritten:
            self._send(start, data, again=True)
        if not self._wbuf:
            return None
        data = bytes(self._wbuf)
        self._wbuf.clear()
        return self._send(self._wbuf_start, data)

    def _retract(self, future: "asyncio.Future[Any]", start: Optional[int], n: int) -> None:
        """A write that failed for its own caller was not accepted: nothing of it is kept.

        As with the built-in, the position goes back to where that write
        began, unless a later write already holds the place after it (then
        its data stays, to be written with the next flush, so no hole is left).
        """
        if future in self._failed and _take_back(self._raw, start, n):
            self._failed.remove(future)
            self._unwritten = [each for each in self._unwritten if each[2] is not future]

    async def write(self, b: Buffer) -> int:
        """Buffer the bytes-like object ``b``; returns its length.

        The data joins the buffer before the call first yields, so writes
        land in the order they were issued.
        """
        if self._closed:
            raise ValueError("write to closed file")
        if isinstance(b, str):
            raise TypeError("a bytes-like object is required, not 'str'")
        # Under trio (no asyncio loop here) a write that takes effect without
        # awaiting the low-level file still checkpoints, as trio's calls do:
        # a cancel point before it takes effect, a schedule point after.
        under_trio = _get_running_loop() is None and _running.in_trio_run()
        if under_trio:
            await _running.trio_cancel_point()
        n = memoryview(b).nbytes
        self._raise_failed()
        self._drop_read_ahead()
        if n >= self._buffer_size:
            first = self._issue_buffer()
            start = _write_start(self._raw, self._appending)
            second = self._send(start, b)
            if isinstance(b, bytes):
                # Immutable: the transfer may finish after we return (write-behind).
                await self._limit_writes_behind()
                if under_trio:
                    await inline_turn()  # the schedule point: every call, or once per budget
                return n
            # A mutable buffer must stay untouched until written: wait for it
            # (and for the buffer before it, whose failure is reported first).
            transfers = [f for f in (first, second) if f is not None]
            try:
                await _running.wait_all(transfers)
            except _running.cancellations():
                if self._transfers is not self._raw:
                    self._transfers.withdraw(second)  # still waiting for its turn: not written
                raise
            for future in transfers:
                self._transfer_done(future)
            error = None if second.cancelled() else second.exception()
            self._retract(second, start, n)
            if second in self._failed:
                self._failed.remove(second)  # reported here, to its own caller
            self._raise_failed()
            if error is not None:
                raise error
            return n
        wbuf = self._wbuf
        if not wbuf:
            self._wbuf_start = _write_start(self._raw, self._appending)
        wbuf += b
        if len(wbuf) >= self._buffer_size:
            pending = self._issue_buffer()
            if pending is not None:
                await pending
                return n
        if under_trio:
            await inline_turn()  # the schedule point: every call, or once per budget
        return n

    async def _limit_writes_behind(self) -> None:
        while True:
            pending = [f for f in self._in_flight if not f.done()]
            if len(pending) <= MAX_WRITES_BEHIND:
                return
            await _running.wait_first(pending)

    async def truncate(self, size: Optional[int] = None) -> int:
        """Resize the file to ``size`` bytes (the current position when None); the position stays."""
        self._check_open()
        await self._flush_writes()
        self._drop_read_ahead()
        await self._flush_writes()
        if size is None:
            size = int(self._positions._position())
        await self._positions.truncate(size)
        return size

    def _write_now(self) -> None:
        """Writes what is buffered or failed before, with plain system calls (no loop runs)."""
        writes = [(start, data) for start, data, _ in self._unwritten]
        if self._wbuf:
            writes.append((self._wbuf_start, bytes(self._wbuf)))
        self._unwritten = []
        self._wbuf.clear()
        fd = self._raw.fileno()
        for start, data in writes:
            view = memoryview(data)
            while view:
                done = os.write(fd, view) if start is None else os.pwrite(fd, view, start)
                view = view[done:]
                if start is not None:
                    start += done


class AsyncBufferedRandom(AsyncBufferedWriter, AsyncBufferedReader):
    """Buffered binary file opened for reading and writing (``"r+b"``, ``"w+b"``, ``"a+b"``, ``"x+b"``).

    As ``io.BufferedRandom``, the two roles meet only at their edges, through
    the hooks the base class gives both: a read first hands what is written
    over and waits for it (``_before_read`` flushes), a write first gives
    back what is read ahead (``_drop_read_ahead``), and seek, tell and
    truncate account for both buffers.
    """

    __slots__ = ()


def _consume(future: "asyncio.Future[Any]") -> None:
    """Retrieves the outcome of a transfer whose result nobody wants."""
    if not future.cancelled():
        future.exception()


def _close_behind(raw: Any) -> None:
    """Closes the low-level file behind its transfers, without waiting here."""
    _running.spawn(raw.close()).add_done_callback(_consume)


def _write_start(raw: Any, appending: bool) -> Optional[int]:
    """Where the next low-level write lands; None where the kernel decides."""
    if appending:
        return None
    return int(raw._position())


def _take_back(raw: Any, start: Optional[int], n: int) -> bool:
    """Undoes the position move of a failed write of ``n`` bytes that began at ``start``.

    Possible unless a later write already holds the place after it; True
    when the write now counts as never issued.
    """
    if start is None:
        return True
    if raw._position() != start + n:
        return False
    raw._set_position(start)
    return True


def _kernel_places_writes(raw: Any, mode: str) -> bool:
    """Whether writes land where the kernel puts them (appending, streams), not at a position."""
    if "a" in mode or not raw._at_offsets():
        return True
    return bool(fcntl.fcntl(raw.fileno(), fcntl.F_GETFL) & os.O_APPEND)


def _unsupported(what: str) -> Exception:
    import io

    return io.UnsupportedOperation(what)


async def _readlines(f: Any, hint: Optional[int]) -> List[Any]:
    lines: List[Any] = []
    total = 0
    limit = -1 if hint is None else hint
    while True:
        line = await f.readline()
        if not line:
            return lines
        lines.append(line)
        total += len(line)
        if 0 < limit <= total:
            return lines
