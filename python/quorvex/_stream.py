"""A low-level file over a descriptor without file offsets (pipe, terminal, socket, device).

The native ``AsyncFile`` serves such descriptors too: its transfers then run
one at a time in call order, and positional ones fail with ESPIPE. The
high-level files take ``DescriptorStream`` for them instead, which offers the
same methods with each transfer run through ``_offload.call``; transfers run
one at a time, in call order, so writes still land in the order they were
issued.
"""

from __future__ import annotations

import asyncio
import errno
import os
from typing import Any, Awaitable, Callable, List, Optional


def _espipe() -> OSError:
    return OSError(errno.ESPIPE, os.strerror(errno.ESPIPE))


class DescriptorStream:
    """Sequential transfers on a descriptor, each one off the event loop."""

    def __init__(self, fd: int, owns_fd: bool) -> None:
        self._fd = fd
        self._owns_fd = owns_fd
        self._closed = False
        self._last: Optional["asyncio.Future[Any]"] = None

    def fileno(self) -> int:
        """The descriptor."""
        return self._fd

    def _queue(self, fn: Callable[..., Any], *args: Any) -> "asyncio.Future[Any]":
        """Runs ``fn(*args)`` off the loop after every transfer queued before it."""
        from . import _offload

        if self._closed:
            raise ValueError("I/O operation on closed file")
        previous = self._last

        async def run() -> Any:
            if previous is not None and not previous.done():
                await asyncio.wait([previous])
            return await _offload.call(fn, *args)

        task = asyncio.ensure_future(run())
        self._last = task
        return task

    def read(self, size: int = -1) -> Awaitable[bytes]:
        """Up to ``size`` bytes (until end of stream when negative)."""
        return self._queue(self._read_blocking, size)

    def _read_blocking(self, size: int) -> bytes:
        if size >= 0:
            return os.read(self._fd, size)
        parts: List[bytes] = []
        while True:
            chunk = os.read(self._fd, 1 << 16)
            if not chunk:
                return b"".join(parts)
            parts.append(chunk)

    def readinto(self, buffer: Any) -> Awaitable[int]:
        """Read into ``buffer``; the count read."""
        return self._queue(os.readv, self._fd, [buffer])

    def read_at(self, offset: int, size: int = -1) -> Awaitable[bytes]:
        """Positional read (fails with ESPIPE where the descriptor has no offsets)."""
        return self._queue(os.pread, self._fd, size, offset)

    def write(self, data: Any) -> Awaitable[int]:
        """Write all of ``data`` (copied at the call); the count written."""
        return self._queue(self._write_blocking, bytes(data))

    def _write_blocking(self, data: bytes) -> int:
        view = memoryview(data)
        while view:
            view = view[os.write(self._fd, view):]
        return len(data)

    def _now(self, fn: Callable[[], Any]) -> "asyncio.Future[Any]":
        future: "asyncio.Future[Any]" = asyncio.get_running_loop().create_future()
        try:
            future.set_result(fn())
        except OSError as exc:
            future.set_exception(exc)
        return future

    def seek(self, offset: int, whence: int = 0) -> Awaitable[int]:
        """``lseek`` on the descriptor, settled at once."""
        return self._now(lambda: os.lseek(self._fd, offset, whence))

    def tell(self) -> Awaitable[int]:
        """The descriptor's offset, settled at once."""
        return self._now(lambda: os.lseek(self._fd, 0, os.SEEK_CUR))

    def truncate(self, size: int) -> Awaitable[None]:
        """``ftruncate`` off the loop."""
        return self._queue(os.ftruncate, self._fd, size)

    def close(self) -> Optional[Awaitable[None]]:
        """Closes after the transfers already queued; returns an awaitable if any is still running."""
        last = self._last
        if last is None or last.done():
            self._close_impl()
            return None
        self._last = None

        async def close_after() -> None:
            await asyncio.wait([last])
            self._close_impl()

        return asyncio.ensure_future(close_after())

    def _close_impl(self) -> None:
        if not self._closed:
            self._closed = True
            if self._owns_fd:
                os.close(self._fd)

    def __del__(self) -> None:
        self._close_impl()
