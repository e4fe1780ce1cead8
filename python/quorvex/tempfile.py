"""Awaitable temporary files and directories (``quorvex.tempfile``).

``TemporaryFile``, ``NamedTemporaryFile`` and ``SpooledTemporaryFile`` take
the standard library's arguments and give quorvex file objects; each returns
an object to ``await`` or to use in ``async with`` (closing, and for named
files deleting, on exit). ``TemporaryDirectory`` gives the directory's path
in ``async with`` and removes the tree on exit. Creation and removal run off
the event loop.
"""

from __future__ import annotations

import sys
import tempfile as _tempfile
from types import TracebackType
from typing import Any, Callable, Iterable, List, Literal, Optional, Type, Union, overload

from . import _offload
from ._binary import AsyncBufferedIOBase, AsyncBufferedReader, AsyncFileIO
from ._open import (OpenBinaryMode, OpenBinaryModeReading, OpenBinaryModeUpdating,
                    OpenBinaryModeWriting, OpenContext, OpenTextMode, open as _open)
from ._pathtypes import StrPath
from ._text import AsyncTextIOWrapper

__all__ = ["TemporaryFile", "NamedTemporaryFile", "SpooledTemporaryFile", "TemporaryDirectory"]


def _binary_mode(mode: str) -> str:
    mode = mode.replace("t", "")
    return mode if "b" in mode else mode + "b"


async def _wrap_holder(holder: Any, name: Any, mode: str, buffering: int,
                       encoding: Optional[str], errors: Optional[str],
                       newline: Optional[str]) -> Any:
    """Our file over the descriptor of ``holder``; closing it also closes ``holder``."""
    try:
        f = await _open(holder.fileno(), mode, buffering, encoding, errors, newline, closefd=False)
    except BaseException:
        await _offload.call(holder.close)
        raise
    binary = getattr(f, "buffer", f)
    binary._name = name
    binary._after_close = lambda: _offload.call(holder.close)
    return f


@overload
def TemporaryFile(mode: OpenTextMode, buffering: int = -1, encoding: Optional[str] = None,
                  newline: Optional[str] = None, suffix: Optional[str] = None,
                  prefix: Optional[str] = None, dir: Optional[StrPath] = None, *,
                  errors: Optional[str] = None, loop: Any = None,
                  executor: Any = None) -> OpenContext[AsyncTextIOWrapper]: ...
@overload
def TemporaryFile(mode: OpenBinaryMode, buffering: Literal[0], encoding: None = None,
                  newline: None = None, suffix: Optional[str] = None,
                  prefix: Optional[str] = None, dir: Optional[StrPath] = None, *,
                  errors: Optional[str] = None, loop: Any = None,
                  executor: Any = None) -> OpenContext[AsyncFileIO]: ...
@overload
def TemporaryFile(mode: Union[OpenBinaryModeUpdating, OpenBinaryModeReading] = "w+b",
                  buffering: int = -1, encoding: None = None,
                  newline: None = None, suffix: Optional[str] = None,
                  prefix: Optional[str] = None, dir: Optional[StrPath] = None, *,
                  errors: Optional[str] = None, loop: Any = None,
                  executor: Any = None) -> OpenContext[AsyncBufferedReader]: ...
@overload
def TemporaryFile(mode: OpenBinaryModeWriting, buffering: int = -1, encoding: None = None,
                  newline: None = None, suffix: Optional[str] = None,
                  prefix: Optional[str] = None, dir: Optional[StrPath] = None, *,
                  errors: Optional[str] = None, loop: Any = None,
                  executor: Any = None) -> OpenContext[AsyncBufferedIOBase]: ...
@overload
def TemporaryFile(mode: str, buffering: int = -1, encoding: Optional[str] = None,
                  newline: Optional[str] = None, suffix: Optional[str] = None,
                  prefix: Optional[str] = None, dir: Optional[StrPath] = None, *,
                  errors: Optional[str] = None, loop: Any = None,
                  executor: Any = None) -> OpenContext[Any]: ...
def TemporaryFile(mode: str = "w+b", buffering: int = -1, encoding: Optional[str] = None,
                  newline: Optional[str] = None, suffix: Optional[str] = None,
                  prefix: Optional[str] = None, dir: Optional[StrPath] = None, *,
                  errors: Optional[str] = None, loop: Any = None,
                  executor: Any = None) -> OpenContext[Any]:
    """An unnamed temporary file, removed when closed (``tempfile.TemporaryFile``)."""

    async def make() -> Any:
        holder = await _offload.call(_tempfile.TemporaryFile, _binary_mode(mode), 0,
                                     suffix=suffix, prefix=prefix, dir=dir)
        return await _wrap_holder(holder, holder.name, mode, buffering, encoding, errors, newline)

    return OpenContext(make())


@overload
def NamedTemporaryFile(mode: OpenTextMode, buffering: int = -1, encoding: Optional[str] = None,
                       newline: Optional[str] = None, suffix: Optional[str] = None,
                       prefix: Optional[str] = None, dir: Optional[StrPath] = None,
                       delete: bool = True, *, errors: Optional[str] = None,
                       delete_on_close: bool = True, loop: Any = None,
                       executor: Any = None) -> OpenContext[AsyncTextIOWrapper]: ...
@overload
def NamedTemporaryFile(mode: OpenBinaryMode, buffering: Literal[0], encoding: None = None,
                       newline: None = None, suffix: Optional[str] = None,
                       prefix: Optional[str] = None, dir: Optional[StrPath] = None,
                       delete: bool = True, *, errors: Optional[str] = None,
                       delete_on_close: bool = True, loop: Any = None,
                       executor: Any = None) -> OpenContext[AsyncFileIO]: ...
@overload
def NamedTemporaryFile(mode: Union[OpenBinaryModeUpdating, OpenBinaryModeReading] = "w+b",
                       buffering: int = -1, encoding: None = None,
                       newline: None = None, suffix: Optional[str] = None,
                       prefix: Optional[str] = None, dir: Optional[StrPath] = None,
                       delete: bool = True, *, errors: Optional[str] = None,
                       delete_on_close: bool = True, loop: Any = None,
                       executor: Any = None) -> OpenContext[AsyncBufferedReader]: ...
@overload
def NamedTemporaryFile(mode: OpenBinaryModeWriting, buffering: int = -1, encoding: None = None,
                       newline: None = None, suffix: Optional[str] = None,
                       prefix: Optional[str] = None, dir: Optional[StrPath] = None,
                       delete: bool = True, *, errors: Optional[str] = None,
                       delete_on_close: bool = True, loop: Any = None,
                       executor: Any = None) -> OpenContext[AsyncBufferedIOBase]: ...
@overload
def NamedTemporaryFile(mode: str, buffering: int = -1, encoding: Optional[str] = None,
                       newline: Optional[str] = None, suffix: Optional[str] = None,
                       prefix: Optional[str] = None, dir: Optional[StrPath] = None,
                       delete: bool = True, *, errors: Optional[str] = None,
                       delete_on_close: bool = True, loop: Any = None,
                       executor: Any = None) -> OpenContext[Any]: ...
def NamedTemporaryFile(mode: str = "w+b", buffering: int = -1, encoding: Optional[str] = None,
                       newline: Optional[str] = None, suffix: Optional[str] = None,
                       prefix: Optional[str] = None, dir: Optional[StrPath] = None,
                       delete: bool = True, *, errors: Optional[str] = None,
                       delete_on_close: bool = True, loop: Any = None,
                       executor: Any = None) -> OpenContext[Any]:
    """A temporary file with a visible name (``tempfile.NamedTemporaryFile``).

    With ``delete`` it is removed when closed; ``delete_on_close`` is passed
    to the standard library on Python 3.12 and later.
    """
    extra = {"delete_on_close": delete_on_close} if sys.version_info >= (3, 12) else {}

    async def make() -> Any:
        holder = await _offload.call(_tempfile.NamedTemporaryFile, _binary_mode(mode), 0,
                                     suffix=suffix, prefix=prefix, dir=dir, delete=delete,
                                     **extra)
        f = await _wrap_holder(holder, holder.name, mode, buffering, encoding, errors, newline)
        f.delete = delete
        return f

    return OpenContext(make())


class AsyncSpooledTemporaryFile:
    """A temporary file kept in memory until it grows past ``max_size`` (or ``rollover()``).

    In memory, operations complete at once; after the roll-over they run off
    the event loop.
    """

    def __init__(self, file: Any) -> None:
        self._file = file

    async def _run(self, fn: Callable[..., Any], *args: Any) -> Any:
        if getattr(self._file, "_rolled", True):
            return await _offload.call(fn, *args)
        return fn(*args)

    @property
    def closed(self) -> bool:
        """Whether the file is closed."""
        return bool(self._file.closed)

    @property
    def encoding(self) -> Any:
        """The text encoding (text modes)."""
        return self._file.encoding

    @property
    def mode(self) -> Any:
        """The file's mode."""
        return self._file.mode

    @property
    def name(self) -> Any:
        """The file's name (None while in memory)."""
        return self._file.name

    @property
    def newlines(self) -> Any:
        """Newline kinds met so far (text modes)."""
        return self._file.newlines

    async def rollover(self) -> None:
        """Move the data to a real temporary file now."""
        await _offload.call(self._file.rollover)

    async def fileno(self) -> int:
        """The descriptor (rolls the file over first, as the standard library does)."""
        return int(await _offload.call(self._file.fileno))

    async def write(self, data: Any) -> int:
        """Write ``data``; rolls over when the file grows past ``max_size``."""
        rolled = getattr(self._file, "_rolled", True)
        if rolled:
            return int(await _offload.call(self._file.write, data))
        n = self._file._file.write(data)
        max_size = self._file._max_size
        if max_size and self._file._file.tell() > max_size:
            await self.rollover()
        return int(n)

    async def writelines(self, lines: Iterable[Any]) -> None:
        """Write each item of ``lines``."""
        for line in lines:
            await self.write(line)

    async def read(self, size: Optional[int] = -1) -> Any:
        """Read up to ``size`` (all when negative)."""
        return await self._run(self._file.read, -1 if size is None else size)

    async def readline(self, size: Optional[int] = -1) -> Any:
        """Read one line."""
        return await self._run(self._file.readline, -1 if size is None else size)

    async def readlines(self, hint: Optional[int] = -1) -> List[Any]:
        """Read the remaining lines."""
        return list(await self._run(self._file.readlines, -1 if hint is None else hint))

    async def seek(self, offset: int, whence: int = 0) -> int:
        """Move the position."""
        return int(await self._run(self._file.seek, offset, whence))

    async def tell(self) -> int:
        """The current position."""
        return int(await self._run(self._file.tell))

    async def truncate(self, size: Optional[int] = None) -> Any:
        """Resize the file."""
        return await self._run(self._file.truncate, size)

    async def flush(self) -> None:
        """Flush buffered data."""
        await self._run(self._file.flush)

    async def isatty(self) -> bool:
        """Whether the file is a terminal (never)."""
        return bool(await self._run(self._file.isatty))

    async def close(self) -> None:
        """Close and remove the file."""
        await self._run(self._file.close)

    def __aiter__(self) -> "AsyncSpooledTemporaryFile":
        return self

    async def __anext__(self) -> Any:
        line = await self.readline()
        if not line:
            raise StopAsyncIteration
        return line

    async def __aenter__(self) -> "AsyncSpooledTemporaryFile":
        return self

    async def __aexit__(self, exc_type: Optional[Type[BaseException]],
                        exc: Optional[BaseException], tb: Optional[TracebackType]) -> None:
        await self.close()


def SpooledTemporaryFile(max_size: int = 0, mode: str = "w+b", buffering: int = -1,
                         encoding: Optional[str] = None, newline: Optional[str] = None,
                         suffix: Optional[str] = None, prefix: Optional[str] = None,
                         dir: Optional[str] = None, *, errors: Optional[str] = None,
                         loop: Any = None,
                         executor: Any = None) -> OpenContext[AsyncSpooledTemporaryFile]:
    """A temporary file in memory until it exceeds ``max_size`` (``tempfile.SpooledTemporaryFile``)."""

    async def make() -> AsyncSpooledTemporaryFile:
        f = _tempfile.SpooledTemporaryFile(max_size, mode, buffering, encoding, newline,
                                           suffix, prefix, dir, errors=errors)
        return AsyncSpooledTemporaryFile(f)

    return OpenContext(make())


class AsyncTemporaryDirectory:
    """A temporary directory; ``cleanup()`` (or ``close()``) removes it and its contents."""

    def __init__(self, directory: Any) -> None:
        self._directory = directory

    @property
    def name(self) -> str:
        """The directory's path."""
        return str(self._directory.name)

    async def cleanup(self) -> None:
        """Remove the directory tree."""
        await _offload.call(self._directory.cleanup)

    async def close(self) -> None:
        """Same as ``cleanup()``."""
        await self.cleanup()


class TemporaryDirectoryContext(OpenContext[AsyncTemporaryDirectory]):
    """Awaited: the ``AsyncTemporaryDirectory``; in ``async with``: its path, removed on exit."""

    __slots__ = ()

    async def __aenter__(self) -> str:  # type: ignore[override]
        return (await self).name

    async def __aexit__(self, exc_type: Optional[Type[BaseException]],
                        exc: Optional[BaseException], tb: Optional[TracebackType]) -> None:
        await (await self).cleanup()


def TemporaryDirectory(suffix: Optional[str] = None, prefix: Optional[str] = None,
                       dir: Optional[StrPath] = None, ignore_cleanup_errors: bool = False, *,
                       loop: Any = None, executor: Any = None) -> TemporaryDirectoryContext:
    """A temporary directory (``tempfile.TemporaryDirectory``)."""

    async def make() -> AsyncTemporaryDirectory:
        directory = await _offload.call(_tempfile.TemporaryDirectory, suffix, prefix, dir,
                                        ignore_cleanup_errors)
        return AsyncTemporaryDirectory(directory)

    return TemporaryDirectoryContext(make())
