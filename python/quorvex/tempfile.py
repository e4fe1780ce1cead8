"""Awaitable temporary files and directories (``quorvex.tempfile``).

``TemporaryFile``, ``NamedTemporaryFile`` and ``SpooledTemporaryFile`` take
the standard library's arguments and give quorvex file objects; each returns
an object to ``await`` or to use in ``async with`` (closing, and for named
files deleting, on exit). ``TemporaryDirectory`` gives the directory's path
in ``async with`` and removes the tree on exit (unless ``delete=False``, on
every supported Python). Creation and removal run off the event loop.

``mkstemp`` and ``mkdtemp`` make their name as the standard library does and
create it with quorvex's native calls; ``gettempdir`` and ``gettempdirb``
look for the directory off the loop the first time (the standard library
tries writing a file in each candidate), and answer from memory afterwards.
``gettempprefix`` and ``gettempprefixb`` touch no file and are the standard
library's own, not awaitable.
"""

from __future__ import annotations

import asyncio
import errno as _errno
import functools
import os as _os
import sys
import tempfile as _tempfile
from types import TracebackType
from typing import (Any, AnyStr, Awaitable, Callable, Generic, Iterable, List, Literal, Optional,
                    Tuple, Type, TypeVar, Union, overload)

from . import _offload, os as _qos
from . import _running
from ._binary import AsyncBufferedIOBase, AsyncBufferedReader, AsyncFileIO
from ._open import (OpenBinaryMode, OpenBinaryModeReading, OpenBinaryModeUpdating,
                    OpenBinaryModeWriting, OpenContext, OpenTextMode, open as _open)
from ._pathtypes import BytesPath, GenericPath, StrPath
from ._text import AsyncTextIOWrapper

_T = TypeVar("_T")

__all__ = ["TemporaryFile", "NamedTemporaryFile", "SpooledTemporaryFile", "TemporaryDirectory",
           "mkstemp", "mkdtemp", "gettempdir", "gettempdirb", "gettempprefix", "gettempprefixb",
           "TMP_MAX"]

TMP_MAX = _tempfile.TMP_MAX
gettempprefix = _tempfile.gettempprefix
gettempprefixb = _tempfile.gettempprefixb


# ---- names ------------------------------------------------------------------


async def _found_tempdir() -> None:
    """Has the standard library find the temporary directory (once, off the loop)."""
    if _tempfile.tempdir is None:
        await _offload.call(_tempfile.gettempdir)


async def gettempdir() -> str:
    """The directory for temporary files (``tempfile.gettempdir``); searched off the loop once."""
    await _found_tempdir()
    return _tempfile.gettempdir()


async def gettempdirb() -> bytes:
    """``gettempdir`` as bytes (``tempfile.gettempdirb``)."""
    await _found_tempdir()
    return _tempfile.gettempdirb()


async def _new_name(make: Callable[[Any], "asyncio.Future[_T]"], undo: Callable[[Any, _T], Awaitable[None]],
                    suffix: Optional[AnyStr], prefix: Optional[AnyStr], dir: Optional[GenericPath[AnyStr]],
                    event: str, kind: str) -> Tuple[Any, _T]:
    """Makes a fresh name in ``dir`` with ``make`` (an exclusive create), as the standard library does.

    A caller cancelled while ``make`` runs gets no name, and what ``make``
    made meanwhile is undone, not left behind.
    """
    if dir is None:
        await _found_tempdir()  # _sanitize_params would look it up on this thread
    prefix, suffix, dir, output_type = _tempfile._sanitize_params(prefix, suffix, dir)  # type: ignore[attr-defined]
    names = _tempfile._get_candidate_names()  # type: ignore[attr-defined]
    if output_type is bytes:
        names = map(_os.fsencode, names)
    for _ in range(TMP_MAX):
        file = _os.path.join(dir, prefix + next(names) + suffix)
        sys.audit(event, file)
        making = make(file)
        try:
            made = await _running.shield(making)
        except FileExistsError:
            continue  # try again
        except _running.cancellations():
            _undoing.add(making)
            making.add_done_callback(functools.partial(_undo_when_made, undo, file))
            raise
        return file, made
    raise FileExistsError(_errno.EEXIST, f"No usable temporary {kind} name found")


def _undo_when_made(undo: Callable[[Any, Any], Awaitable[None]], file: Any, making: "asyncio.Future[Any]") -> None:
    _undoing.discard(making)
    if not making.cancelled() and making.exception() is None:
        _undoing.add(task := _running.spawn(undo(file, making.result())))
        task.add_done_callback(_undoing.discard)


# Creates whose caller was cancelled, then their undoing: held until done.
_undoing: "set[asyncio.Future[Any]]" = set()


async def _remove_file(file: Any, fd: int) -> None:
    await _offload.call(_os.close, fd)
    await _qos.unlink(file)


async def _remove_directory(file: Any, _: None) -> None:
    await _qos.rmdir(file)


@overload
async def mkstemp(suffix: Optional[str] = None, prefix: Optional[str] = None,
                  dir: Optional[StrPath] = None, text: bool = False) -> Tuple[int, str]: ...
@overload
async def mkstemp(suffix: Optional[bytes] = None, prefix: Optional[bytes] = None,
                  dir: Optional[BytesPath] = None, text: bool = False) -> Tuple[int, bytes]: ...
async def mkstemp(suffix: Any = None, prefix: Any = None, dir: Any = None,
                  text: bool = False) -> Tuple[int, Any]:
    """Create and open a new temporary file (``tempfile.mkstemp``): ``(descriptor, absolute path)``.

    The file is readable and writable by its owner only; the caller closes
    the descriptor and removes the file.
    """
    flags = _tempfile._text_openflags if text else _tempfile._bin_openflags  # type: ignore[attr-defined]
    file, fd = await _new_name(lambda name: _running.spawn(_qos._open(name, flags, 0o600)), _remove_file,
                               suffix, prefix, dir, "tempfile.mkstemp", "file")
    return fd, _os.path.abspath(file)


@overload
async def mkdtemp(suffix: Optional[str] = None, prefix: Optional[str] = None,
                  dir: Optional[StrPath] = None) -> str: ...
@overload
async def mkdtemp(suffix: Optional[bytes] = None, prefix: Optional[bytes] = None,
                  dir: Optional[BytesPath] = None) -> bytes: ...
async def mkdtemp(suffix: Any = None, prefix: Any = None, dir: Any = None) -> Any:
    """Create a new temporary directory (``tempfile.mkdtemp``) and give its path.

    The directory is searchable and writable by its owner only; the caller
    removes it. The path is absolute from Python 3.12 on, as there.
    """
    file, _ = await _new_name(lambda name: _running.spawn(_qos.mkdir(name, 0o700)), _remove_directory,
                              suffix, prefix, dir, "tempfile.mkdtemp", "directory")
    return _os.path.abspath(file) if sys.version_info >= (3, 12) else file


# ---- files ------------------------------------------------------------------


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
        # The standard library's file, made with the caller's arguments, checks
        # them and raises its own errors; it holds the descriptor, ours does
        # the I/O on it.
        holder = await _offload.call(_tempfile.TemporaryFile, mode, buffering, encoding, newline,
                                     suffix, prefix, dir, errors=errors)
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
        holder = await _offload.call(_tempfile.NamedTemporaryFile, mode, buffering, encoding,
                                     newline, suffix, prefix, dir, delete, errors=errors, **extra)
        f = await _wrap_holder(holder, holder.name, mode, buffering, encoding, errors, newline)
        f.delete = delete
        return f

    return OpenContext(make())


class AsyncSpooledTemporaryFile(Generic[AnyStr]):
    """A temporary file kept in memory until it grows past ``max_size`` (or ``rollover()``).

    In memory, operations complete at once; after the roll-over they run off
    the event loop. ``AsyncSpooledTemporaryFile[str]`` in text modes,
    ``[bytes]`` in binary ones.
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

    async def write(self, data: AnyStr) -> int:
        """Write ``data``; rolls over when the file grows past ``max_size``."""
        rolled = getattr(self._file, "_rolled", True)
        if rolled:
            return int(await _offload.call(self._file.write, data))
        n = self._file._file.write(data)
        max_size = self._file._max_size
        if max_size and self._file._file.tell() > max_size:
            await self.rollover()
        return int(n)

    async def writelines(self, lines: Iterable[AnyStr]) -> None:
        """Write each item of ``lines``."""
        for line in lines:
            await self.write(line)

    async def read(self, size: Optional[int] = -1) -> AnyStr:
        """Read up to ``size`` (all when negative)."""
        data: AnyStr = await self._run(self._file.read, -1 if size is None else size)
        return data

    async def readline(self, size: Optional[int] = -1) -> AnyStr:
        """Read one line."""
        line: AnyStr = await self._run(self._file.readline, -1 if size is None else size)
        return line

    async def readlines(self, hint: Optional[int] = -1) -> List[AnyStr]:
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

    def __aiter__(self) -> "AsyncSpooledTemporaryFile[AnyStr]":
        return self

    async def __anext__(self) -> AnyStr:
        line = await self.readline()
        if not line:
            raise StopAsyncIteration
        return line

    async def __aenter__(self) -> "AsyncSpooledTemporaryFile[AnyStr]":
        return self

    async def __aexit__(self, exc_type: Optional[Type[BaseException]],
                        exc: Optional[BaseException], tb: Optional[TracebackType]) -> None:
        await self.close()


@overload
def SpooledTemporaryFile(max_size: int, mode: OpenTextMode, buffering: int = -1,
                         encoding: Optional[str] = None, newline: Optional[str] = None,
                         suffix: Optional[str] = None, prefix: Optional[str] = None,
                         dir: Optional[str] = None, *, errors: Optional[str] = None,
                         loop: Any = None,
                         executor: Any = None) -> OpenContext[AsyncSpooledTemporaryFile[str]]: ...
@overload
def SpooledTemporaryFile(max_size: int = 0, mode: OpenBinaryMode = "w+b", buffering: int = -1,
                         encoding: None = None, newline: None = None,
                         suffix: Optional[str] = None, prefix: Optional[str] = None,
                         dir: Optional[str] = None, *, errors: None = None,
                         loop: Any = None,
                         executor: Any = None) -> OpenContext[AsyncSpooledTemporaryFile[bytes]]: ...
@overload
def SpooledTemporaryFile(max_size: int = 0, *, mode: OpenTextMode, buffering: int = -1,
                         encoding: Optional[str] = None, newline: Optional[str] = None,
                         suffix: Optional[str] = None, prefix: Optional[str] = None,
                         dir: Optional[str] = None, errors: Optional[str] = None,
                         loop: Any = None,
                         executor: Any = None) -> OpenContext[AsyncSpooledTemporaryFile[str]]: ...
@overload
def SpooledTemporaryFile(max_size: int = 0, mode: str = "w+b", buffering: int = -1,
                         encoding: Optional[str] = None, newline: Optional[str] = None,
                         suffix: Optional[str] = None, prefix: Optional[str] = None,
                         dir: Optional[str] = None, *, errors: Optional[str] = None,
                         loop: Any = None,
                         executor: Any = None) -> OpenContext[AsyncSpooledTemporaryFile[Any]]: ...
def SpooledTemporaryFile(max_size: int = 0, mode: str = "w+b", buffering: int = -1,
                         encoding: Optional[str] = None, newline: Optional[str] = None,
                         suffix: Optional[str] = None, prefix: Optional[str] = None,
                         dir: Optional[str] = None, *, errors: Optional[str] = None,
                         loop: Any = None,
                         executor: Any = None) -> OpenContext[AsyncSpooledTemporaryFile[Any]]:
    """A temporary file in memory until it exceeds ``max_size`` (``tempfile.SpooledTemporaryFile``)."""

    async def make() -> AsyncSpooledTemporaryFile[Any]:
        f = _tempfile.SpooledTemporaryFile(max_size, mode, buffering, encoding, newline,
                                           suffix, prefix, dir, errors=errors)
        return AsyncSpooledTemporaryFile(f)

    return OpenContext(make())


class AsyncTemporaryDirectory:
    """A temporary directory; ``cleanup()`` (or ``close()``) removes it and its contents.

    With ``delete=False`` leaving ``async with`` and garbage collection keep
    the directory; ``cleanup()`` still removes it.
    """

    def __init__(self, directory: Any, delete: bool = True) -> None:
        self._directory = directory
        self.delete = delete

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
        directory = await self
        if directory.delete:
            await directory.cleanup()


def TemporaryDirectory(suffix: Optional[str] = None, prefix: Optional[str] = None,
                       dir: Optional[StrPath] = None, ignore_cleanup_errors: bool = False, *,
                       delete: bool = True, loop: Any = None,
                       executor: Any = None) -> TemporaryDirectoryContext:
    """A temporary directory (``tempfile.TemporaryDirectory``).

    ``delete=False`` (Python 3.12's parameter, taken on every supported
    Python) keeps the directory when ``async with`` ends or the object is
    collected.
    """

    def make_blocking() -> Any:
        if sys.version_info >= (3, 12):
            return _tempfile.TemporaryDirectory(suffix, prefix, dir, ignore_cleanup_errors,
                                                delete=delete)
        directory: Any = _tempfile.TemporaryDirectory(suffix, prefix, dir, ignore_cleanup_errors)
        if not delete:
            directory._finalizer.detach()  # as 3.12's: collection removes nothing
        return directory

    async def make() -> AsyncTemporaryDirectory:
        return AsyncTemporaryDirectory(await _offload.call(make_blocking), delete)

    return TemporaryDirectoryContext(make())
