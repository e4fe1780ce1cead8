"""Awaitable standard streams: ``quorvex.stdin``, ``stdout``, ``stderr`` and their ``*_bytes``.

Each object looks ``sys.stdin`` / ``sys.stdout`` / ``sys.stderr`` (or their
``buffer``) up at every call, so a redirected stream is honoured. Calls on
one object run off the event loop one at a time, in call order, so lines
written by concurrent tasks keep their order and never interleave.

These cannot take the native stream transfers that files over descriptors
take (``_stream``): the object looked up may be no descriptor at all (a
``StringIO`` a test put in place), and where it is one, its own Python
buffer (what ``print`` and ``input`` see) must see every call, so the
object's methods are what runs, one at a time, on the thread hop. This is
also what ``quorvex.threadpool.wrap`` gives for any file object.
"""

from __future__ import annotations

import asyncio
import sys
from typing import IO, Any, AnyStr, Callable, Generic, Iterable, List, Optional

from . import _offload
from . import _running


class AsyncIndirectStream(Generic[AnyStr]):
    """An awaitable view of a standard stream, looked up at each call."""

    def __init__(self, name: str, lookup: Callable[[], IO[AnyStr]]) -> None:
        self._stream_name = name
        self._lookup: Callable[[], IO[AnyStr]] = lookup
        self._last: Optional["asyncio.Future[Any]"] = None

    def __repr__(self) -> str:
        return f"<quorvex stream {self._stream_name}>"

    def _call(self, method: str, *args: Any) -> "asyncio.Future[Any]":
        target = getattr(self._lookup(), method)
        previous = self._last

        async def run() -> Any:
            if previous is not None and not previous.done():
                await _running.wait_all([previous])
            return await _offload.call(target, *args)

        task = _running.spawn(run())
        self._last = task
        return task

    @property
    def name(self) -> Any:
        """The stream's ``name``."""
        return getattr(self._lookup(), "name", self._stream_name)

    @property
    def closed(self) -> bool:
        """Whether the stream is closed."""
        return bool(self._lookup().closed)

    @property
    def encoding(self) -> Optional[str]:
        """The text stream's encoding (None for the byte streams)."""
        return getattr(self._lookup(), "encoding", None)

    @property
    def mode(self) -> Any:
        """The stream's ``mode``."""
        return getattr(self._lookup(), "mode", None)

    def fileno(self) -> int:
        """The stream's descriptor."""
        return int(self._lookup().fileno())

    async def read(self, size: Optional[int] = -1) -> AnyStr:
        """Read up to ``size`` (all when negative)."""
        data: AnyStr = await self._call("read", -1 if size is None else size)
        return data

    async def readline(self, size: Optional[int] = -1) -> AnyStr:
        """Read one line."""
        line: AnyStr = await self._call("readline", -1 if size is None else size)
        return line

    async def readlines(self, hint: Optional[int] = -1) -> List[AnyStr]:
        """Read the remaining lines."""
        return list(await self._call("readlines", -1 if hint is None else hint))

    async def peek(self, size: int = 0) -> bytes:
        """Buffered bytes without consuming them (byte streams)."""
        return bytes(await self._call("peek", size))

    async def write(self, data: AnyStr) -> int:
        """Write ``data``; returns the count the stream reports."""
        return int(await self._call("write", data))

    async def writelines(self, lines: Iterable[AnyStr]) -> None:
        """Write each item of ``lines``, in order, as one call."""
        await self._call("writelines", list(lines))

    async def flush(self) -> None:
        """Flush the stream's buffer."""
        await self._call("flush")

    async def isatty(self) -> bool:
        """Whether the stream is a terminal."""
        return bool(self._lookup().isatty())

    def readable(self) -> bool:
        """Whether the stream reads."""
        return bool(self._lookup().readable())

    def writable(self) -> bool:
        """Whether the stream writes."""
        return bool(self._lookup().writable())

    def __aiter__(self) -> "AsyncIndirectStream[AnyStr]":
        return self

    async def __anext__(self) -> AnyStr:
        line = await self.readline()
        if not line:
            raise StopAsyncIteration
        return line


stdin: AsyncIndirectStream[str] = AsyncIndirectStream("sys.stdin", lambda: sys.stdin)
stdout: AsyncIndirectStream[str] = AsyncIndirectStream("sys.stdout", lambda: sys.stdout)
stderr: AsyncIndirectStream[str] = AsyncIndirectStream("sys.stderr", lambda: sys.stderr)
stdin_bytes: AsyncIndirectStream[bytes] = AsyncIndirectStream("sys.stdin.buffer", lambda: sys.stdin.buffer)
stdout_bytes: AsyncIndirectStream[bytes] = AsyncIndirectStream("sys.stdout.buffer",
                                                               lambda: sys.stdout.buffer)
stderr_bytes: AsyncIndirectStream[bytes] = AsyncIndirectStream("sys.stderr.buffer",
                                                               lambda: sys.stderr.buffer)
