"""A high-level file over a stream (a descriptor without file offsets): its positions and the turns of its transfers.

A pipe, FIFO, socket, terminal, device or pseudo file (procfs, sysfs) is
read and written by the native ``AsyncFile`` like any file: its transfers
run one at a time, in call order, on the worker pool's slow lane (they may
wait for a peer), and their futures are settled on the loop thread. The
native file answers positional operations on a stream with ESPIPE; the
high-level files follow the built-in file instead, whose ``seek``, ``tell``
and ``truncate`` are the system calls on the descriptor itself: a device or a
pseudo file has an offset that ``lseek`` moves, a pipe refuses with ESPIPE,
and ``ftruncate`` of anything but a regular file fails as the built-in's
does. ``lseek`` never waits, so it runs here, on the call, as the native
file answers its own position; ``ftruncate`` runs natively off the loop.

A stream's reads are taken from it, and its writes handed to it, in call
order (each direction on its own), and a transfer only starts when it is its
turn: ``StreamTransfers`` issues a transfer to the native file at once when
no other of its direction is in flight, and otherwise holds it back until
those before it have ended. A caller cancelled while its transfer waits for
its turn so issues nothing: a pipe's bytes stay for the next reader, a
write's data is not written.

Where a descriptor is not enough (the standard streams and wrapped file
objects, whose own Python buffers must see every call), ``_stdio`` runs the
object's methods off the loop instead.
"""

from __future__ import annotations

import asyncio
import collections
import errno
import os
from typing import Any, Callable, Deque, Optional, Tuple

from . import os as _qos
from . import _running


def has_offset(fd: int) -> bool:
    """Whether ``lseek`` works on ``fd``: what the built-in's ``seekable()`` asks."""
    try:
        os.lseek(fd, 0, os.SEEK_CUR)
    except OSError:
        return False
    return True


class StreamPositions:
    """A stream's answers to what a high-level file asks of its low-level file's position.

    The same names as the native file's (``_position``, ``_set_position``,
    ``seek``, ``truncate``), so the high-level files ask either alike.
    """

    __slots__ = ("_raw",)

    def __init__(self, raw: Any) -> None:
        self._raw = raw

    def _position(self) -> int:
        """The descriptor's offset (OSError ESPIPE where it has none)."""
        return os.lseek(self._raw.fileno(), 0, os.SEEK_CUR)

    def _set_position(self, offset: int, whence: int = 0) -> int:
        """``lseek`` on the descriptor; a negative position is refused with EINVAL, as for a file."""
        fd = self._raw.fileno()
        if offset < 0 and (whence == 0 or whence == 1 and os.lseek(fd, 0, os.SEEK_CUR) + offset < 0):
            raise OSError(errno.EINVAL, os.strerror(errno.EINVAL))
        return os.lseek(fd, offset, whence)

    def seek(self, offset: int, whence: int = 0) -> "asyncio.Future[int]":
        """``_set_position`` as a future settled at once (what the native file's ``seek`` gives)."""
        future: "asyncio.Future[int]" = _running.running_loop().create_future()
        try:
            future.set_result(self._set_position(offset, whence))
        except OSError as exc:
            future.set_exception(exc)
        return future

    async def truncate(self, size: int) -> None:
        """``ftruncate`` of the stream's descriptor, off the loop."""
        await _qos.ftruncate(self._raw.fileno(), size)


def positions_of(raw: Any) -> Any:
    """Where a high-level file sends its position operations: the native file, or its stream's descriptor."""
    return raw if raw._at_offsets() else StreamPositions(raw)


# A transfer held back for its turn: what its caller awaits, what starts it, its argument.
_Held = Tuple["asyncio.Future[Any]", Callable[[Any], "asyncio.Future[Any]"], Any]


class _Direction:
    """The reads, or the writes, of one stream: at most one transfer issued at a time.

    ``_issued`` is the native transfer in flight, or None. Once a caller
    cancels a transfer issued to the native file, its future is done but the
    transfer still runs to its end (a read's bytes are read and dropped: the
    descriptor has given them away; a write's data is written); its end can
    no longer be seen from here, so the next transfer is issued at once and
    the native file runs it after that one. A transfer held back is issued
    later, and awaited through a future of its own: its caller's
    cancellation then never reaches the native transfer, whose end hands the
    turn on.
    """

    __slots__ = ("_issued", "_held")

    def __init__(self) -> None:
        self._issued: Optional["asyncio.Future[Any]"] = None
        self._held: Deque[_Held] = collections.deque()

    def transfer(self, start: Callable[[Any], "asyncio.Future[Any]"], arg: Any) -> "asyncio.Future[Any]":
        """The native transfer ``start(arg)`` now if it is its turn, else a future of it issued at its turn."""
        issued = self._issued
        held = self._held
        if not held:
            if issued is None or issued.done():  # the common case: nothing ahead, nothing added
                future = self._issued = start(arg)
                return future
            # Done callbacks run a loop turn after the transfer ends; until
            # then this one, and those after it, are held too.
            issued.add_done_callback(self._next)
        waiter: "asyncio.Future[Any]" = issued.get_loop().create_future()  # type: ignore[union-attr]
        held.append((waiter, start, arg))
        return waiter

    def holds_next(self) -> bool:
        """Whether a transfer asked for now waits for its turn."""
        issued = self._issued
        return bool(self._held) or issued is not None and not issued.done()

    def _next(self, ended: "asyncio.Future[Any]") -> None:
        """The transfer in flight has ended: issues the first held transfer whose caller still waits."""
        if ended is not self._issued:  # closing issued what was held meanwhile
            return
        while self._held:
            waiter, start, arg = self._held.popleft()
            if not waiter.cancelled():
                self._issue_held(waiter, start, arg)
                if self._held:
                    self._issued.add_done_callback(self._next)
                return
        self._issued = None

    def _issue_held(self, waiter: "asyncio.Future[Any]", start: Callable[[Any], "asyncio.Future[Any]"],
                    arg: Any) -> None:
        try:
            issued = start(arg)
        except Exception as exc:  # refused at the call (a closed file's, an oversized write's)
            issued = waiter.get_loop().create_future()
            issued.set_exception(exc)
        self._issued = issued
        issued.add_done_callback(lambda done: _relay(done, waiter))

    def issue_held(self) -> None:
        """Issues every transfer still held back, in order (closing: the native file runs them first)."""
        while self._held:
            waiter, start, arg = self._held.popleft()
            if not waiter.cancelled():
                self._issue_held(waiter, start, arg)


def _relay(done: "asyncio.Future[Any]", waiter: "asyncio.Future[Any]") -> None:
    """Hands a held transfer's outcome to its caller's future (unless the caller has gone)."""
    if waiter.cancelled():
        if not done.cancelled():
            done.exception()  # retrieved: nobody wants it
    elif done.cancelled():
        waiter.cancel()
    elif done.exception() is not None:
        waiter.set_exception(done.exception())  # type: ignore[arg-type]
    else:
        waiter.set_result(done.result())


class StreamTransfers:
    """A stream's ``read``, ``readinto`` and ``write``, each issued to the native file at its turn.

    The same names as the native file's, so the high-level files ask either
    alike.
    """

    __slots__ = ("_raw", "_reads", "_writes")

    def __init__(self, raw: Any) -> None:
        self._raw = raw
        self._reads = _Direction()
        self._writes = _Direction()

    def read(self, size: int = -1) -> "asyncio.Future[bytes]":
        """Up to ``size`` bytes (until end of stream when negative)."""
        return self._reads.transfer(self._raw.read, size)

    def readinto(self, buffer: Any) -> "asyncio.Future[int]":
        """Read into ``buffer``; the count read."""
        return self._reads.transfer(self._raw.readinto, buffer)

    def write(self, data: Any) -> "asyncio.Future[int]":
        """Write all of ``data``, as it is at the call; the count written."""
        writes = self._writes
        if not isinstance(data, bytes) and writes.holds_next():
            data = bytes(memoryview(data))  # held back: the caller's buffer may change meanwhile
        return writes.transfer(self._raw.write, data)

    def withdraw(self, write: "asyncio.Future[Any]") -> None:
        """Cancels ``write`` if it still waits for its turn: its data is then never written."""
        if any(waiter is write for waiter, _, _ in self._writes._held):
            write.cancel()

    def issue_held(self) -> None:
        """Issues every transfer held back, so the native file's close follows them, as it follows those in flight."""
        self._reads.issue_held()
        self._writes.issue_held()


def transfers_of(raw: Any) -> Any:
    """Where a high-level file sends its transfers: the native file, or its stream's turns."""
    return raw if raw._at_offsets() else StreamTransfers(raw)
