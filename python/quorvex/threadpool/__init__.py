"""The ``aiofiles.threadpool`` names on quorvex: ``open``, ``wrap`` and the standard streams.

``quorvex.threadpool.open`` is ``quorvex.open``; ``wrap(file)`` makes an
existing file object awaitable. The class paths that annotations name
(``threadpool.text.AsyncTextIOWrapper``, ``threadpool.binary.AsyncBufferedReader``,
...) are quorvex's file classes.
"""

from __future__ import annotations

import io
from types import TracebackType
from typing import IO, Any, AnyStr, Iterable, Optional, Type, overload

from .._open import open as open
from .._stdio import (AsyncIndirectStream, stderr as stderr, stderr_bytes as stderr_bytes,
                      stdin as stdin, stdin_bytes as stdin_bytes, stdout as stdout,
                      stdout_bytes as stdout_bytes)

__all__ = ["open", "wrap", "AsyncFileWrapper", "stdin", "stdout", "stderr",
           "stdin_bytes", "stdout_bytes", "stderr_bytes"]


class AsyncFileWrapper(AsyncIndirectStream[AnyStr]):
    """An existing file object with awaitable methods (what ``wrap`` gives).

    Each call runs the object's own method off the event loop; calls run one
    at a time in call order, so the object is never used by two threads at
    once. ``async with`` closes it. The object is ``wrapped``.
    """

    def __init__(self, file: IO[AnyStr]) -> None:
        def lookup() -> IO[AnyStr]:
            return file

        super().__init__(repr(file), lookup)  # type: ignore[arg-type]  # (constrained type variable)
        self.wrapped: IO[AnyStr] = file

    def __repr__(self) -> str:
        return f"<quorvex wrapper of {self.wrapped!r}>"

    async def seek(self, offset: int, whence: int = 0) -> int:
        """Move the position; returns the new one."""
        return int(await self._call("seek", offset, whence))

    async def tell(self) -> int:
        """The current position."""
        return int(await self._call("tell"))

    async def truncate(self, size: Optional[int] = None) -> int:
        """Resize the file (to the position when ``size`` is None)."""
        return int(await self._call("truncate", size))

    async def read1(self, size: int = -1) -> bytes:
        """At most one underlying read (binary files)."""
        return bytes(await self._call("read1", size))

    async def readinto(self, buffer: Any) -> Optional[int]:
        """Read into ``buffer`` (binary files)."""
        return await self._call("readinto", buffer)  # type: ignore[no-any-return]

    async def readall(self) -> bytes:
        """Read to the end (raw files)."""
        return bytes(await self._call("readall"))

    async def writelines(self, lines: Iterable[AnyStr]) -> None:
        """Write each item of ``lines``."""
        await self._call("writelines", list(lines))

    def seekable(self) -> bool:
        """Whether the file supports ``seek``."""
        return bool(self.wrapped.seekable())

    async def close(self) -> None:
        """Close the file object (after every call made before)."""
        await self._call("close")

    async def __aenter__(self) -> "AsyncFileWrapper[AnyStr]":
        return self

    async def __aexit__(self, exc_type: Optional[Type[BaseException]],
                        exc: Optional[BaseException], tb: Optional[TracebackType]) -> None:
        await self.close()


@overload
def wrap(file: IO[str], *, loop: Any = None, executor: Any = None) -> AsyncFileWrapper[str]: ...
@overload
def wrap(file: IO[bytes], *, loop: Any = None, executor: Any = None) -> AsyncFileWrapper[bytes]: ...
@overload
def wrap(file: io.IOBase, *, loop: Any = None, executor: Any = None) -> AsyncFileWrapper[Any]: ...
def wrap(file: Any, *, loop: Any = None, executor: Any = None) -> AsyncFileWrapper[Any]:
    """Make the open file object ``file`` awaitable (``aiofiles.threadpool.wrap``, ``anyio.wrap_file``).

    ``loop`` and ``executor`` are accepted for compatibility and ignored.
    """
    if not hasattr(file, "read") and not hasattr(file, "write"):
        raise TypeError(f"Unsupported io type: {file}.")
    return AsyncFileWrapper(file)
