"""The position operations of a high-level file over a stream: a descriptor without file offsets.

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

Where a descriptor is not enough (the standard streams and wrapped file
objects, whose own Python buffers must see every call), ``_stdio`` runs the
object's methods off the loop instead.
"""

from __future__ import annotations

import asyncio
import errno
import os
from typing import Any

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
