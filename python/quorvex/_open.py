"""``quorvex.open``: the built-in ``open`` as an awaitable, async-context-managed call."""

from __future__ import annotations

import asyncio
import codecs
import errno
import io
import locale
import os
import stat
import sys
import threading
import warnings
from types import TracebackType
from typing import (Any, cast, Callable, Generator, Generic, Literal, Optional, Tuple, Type,
                    TypeVar, Union, overload)

from ._quorvex import AsyncFile

from . import _offload
from ._binary import AsyncBufferedIOBase, AsyncBufferedReader, AsyncFileIO
from ._stream import DescriptorStream
from ._text import AsyncTextIOWrapper

_T = TypeVar("_T")

StrOrBytesPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
FileDescriptorOrPath = Union[int, StrOrBytesPath]
Opener = Callable[[str, int], int]

# Modes as typeshed spells them, so that type checkers pick the right file kind.
OpenTextMode = Literal[
    "r", "r+", "+r", "rt", "tr", "rt+", "r+t", "+rt", "tr+", "t+r", "+tr",
    "w", "w+", "+w", "wt", "tw", "wt+", "w+t", "+wt", "tw+", "t+w", "+tw",
    "a", "a+", "+a", "at", "ta", "at+", "a+t", "+at", "ta+", "t+a", "+ta",
    "x", "x+", "+x", "xt", "tx", "xt+", "x+t", "+xt", "tx+", "t+x", "+tx",
]
OpenBinaryModeUpdating = Literal[
    "rb+", "r+b", "+rb", "br+", "b+r", "+br", "wb+", "w+b", "+wb", "bw+", "b+w", "+bw",
    "ab+", "a+b", "+ab", "ba+", "b+a", "+ba", "xb+", "x+b", "+xb", "bx+", "b+x", "+bx",
]
OpenBinaryModeWriting = Literal["wb", "bw", "ab", "ba", "xb", "bx"]
OpenBinaryModeReading = Literal["rb", "br", "rbU", "rUb", "Urb", "brU", "bUr", "Ubr"]
OpenBinaryMode = Union[OpenBinaryModeUpdating, OpenBinaryModeReading, OpenBinaryModeWriting]

DEFAULT_BUFFER_SIZE = 64 * 1024
"""Write-buffer size of buffered files when ``buffering`` is -1."""


class OpenContext(Generic[_T]):
    """What ``quorvex.open`` returns: await it for the file, or use it in ``async with``.

    Awaiting it twice gives the same file. ``async with`` closes the file on
    exit (flushing first), also when the block raises or is cancelled.
    """

    __slots__ = ("_coro", "_obj")

    def __init__(self, coro: Any) -> None:
        self._coro = coro
        self._obj: Optional[_T] = None

    def __await__(self) -> Generator[Any, None, _T]:
        if self._obj is None:
            self._obj = yield from self._coro.__await__()
        return self._obj

    async def __aenter__(self) -> _T:
        return await self

    async def __aexit__(self, exc_type: Optional[Type[BaseException]],
                        exc: Optional[BaseException], tb: Optional[TracebackType]) -> None:
        obj = self._obj
        if obj is not None:
            await obj.close()  # type: ignore[attr-defined]


@overload
def open(file: FileDescriptorOrPath, mode: OpenTextMode = "r", buffering: int = -1,
         encoding: Optional[str] = None, errors: Optional[str] = None,
         newline: Optional[str] = None, closefd: bool = True, opener: Optional[Opener] = None,
         *, loop: Any = None, executor: Any = None) -> OpenContext[AsyncTextIOWrapper]: ...
@overload
def open(file: FileDescriptorOrPath, mode: OpenBinaryMode, buffering: Literal[0],
         encoding: None = None, errors: None = None, newline: None = None,
         closefd: bool = True, opener: Optional[Opener] = None,
         *, loop: Any = None, executor: Any = None) -> OpenContext[AsyncFileIO]: ...
@overload
def open(file: FileDescriptorOrPath, mode: Union[OpenBinaryModeUpdating, OpenBinaryModeReading],
         buffering: int = -1, encoding: None = None, errors: None = None,
         newline: None = None, closefd: bool = True, opener: Optional[Opener] = None,
         *, loop: Any = None, executor: Any = None) -> OpenContext[AsyncBufferedReader]: ...
@overload
def open(file: FileDescriptorOrPath, mode: OpenBinaryModeWriting, buffering: int = -1,
         encoding: None = None, errors: None = None, newline: None = None,
         closefd: bool = True, opener: Optional[Opener] = None,
         *, loop: Any = None, executor: Any = None) -> OpenContext[AsyncBufferedIOBase]: ...
@overload
def open(file: FileDescriptorOrPath, mode: str, buffering: int = -1,
         encoding: Optional[str] = None, errors: Optional[str] = None,
         newline: Optional[str] = None, closefd: bool = True, opener: Optional[Opener] = None,
         *, loop: Any = None, executor: Any = None) -> OpenContext[Any]: ...


def open(file: FileDescriptorOrPath, mode: str = "r", buffering: int = -1,
         encoding: Optional[str] = None, errors: Optional[str] = None,
         newline: Optional[str] = None, closefd: bool = True, opener: Optional[Opener] = None,
         *, loop: Any = None, executor: Any = None) -> OpenContext[Any]:
    """Open a file without blocking the event loop; the arguments are the built-in ``open``'s.

    Returns an object to ``await`` (giving the file) or to use in
    ``async with`` (closing the file on exit). The file is text
    (``AsyncTextIOWrapper``), buffered binary (``AsyncBufferedReader`` or
    ``AsyncBufferedIOBase``) or raw binary with ``buffering=0``
    (``AsyncFileIO``), and its methods are the built-in file's, awaitable.
    Errors are the built-in's: same class, errno, filename and message.
    ``loop`` and ``executor`` are accepted for compatibility and ignored.
    """
    return OpenContext(_open(file, mode, buffering, encoding, errors, newline, closefd, opener))


class _Mode:
    """A mode string checked and decoded as the built-in ``open`` does it."""

    def __init__(self, mode: str) -> None:
        if not isinstance(mode, str):
            raise TypeError(f"open() argument 'mode' must be str, not {type(mode).__name__}")
        chars = set(mode)
        if chars - set("axrwb+t") or len(mode) > len(chars):
            raise ValueError(f"invalid mode: {mode!r}")
        self.creating = "x" in chars
        self.reading = "r" in chars
        self.writing = "w" in chars
        self.appending = "a" in chars
        self.updating = "+" in chars
        self.text = "t" in chars
        self.binary = "b" in chars
        if self.text and self.binary:
            raise ValueError("can't have text and binary mode at once")
        if self.creating + self.reading + self.writing + self.appending > 1:
            raise ValueError("must have exactly one of create/read/write/append mode")
        if not (self.creating or self.reading or self.writing or self.appending):
            raise ValueError("Must have exactly one of create/read/write/append mode "
                             "and at most one plus")
        self.readable = self.reading or self.updating
        self.writable = not self.reading or self.updating

    def flags(self) -> int:
        flags = os.O_CLOEXEC
        if self.creating:
            flags |= os.O_EXCL | os.O_CREAT
        elif self.writing:
            flags |= os.O_CREAT | os.O_TRUNC
        elif self.appending:
            flags |= os.O_APPEND | os.O_CREAT
        if self.updating:
            return flags | os.O_RDWR
        return flags | (os.O_RDONLY if self.reading else os.O_WRONLY)

    def raw_mode(self) -> str:
        """The mode a raw binary file of this kind reports (``io.FileIO.mode``)."""
        plus = "+" if self.updating else ""
        if self.creating:
            return "xb" + plus
        if self.appending:
            return "ab" + plus
        if self.readable and self.writable:
            return "rb+"
        return "rb" if self.readable else "wb"

    def low_level_mode(self) -> str:
        """The mode handed to ``AsyncFile``: only appending and reading matter for a descriptor."""
        if self.appending:
            return "ab+" if self.readable else "ab"
        return "rb+" if self.readable else "wb"


def _check_text_arguments(mode: _Mode, buffering: int, encoding: Optional[str],
                          errors: Optional[str], newline: Optional[str]) -> None:
    if not isinstance(buffering, int):
        raise TypeError(f"'{type(buffering).__name__}' object cannot be interpreted as an integer")
    for argname, value in (("encoding", encoding), ("errors", errors), ("newline", newline)):
        if value is not None and not isinstance(value, str):
            raise TypeError(f"open() argument '{argname}' must be str or None, "
                            f"not {type(value).__name__}")
        if mode.binary and value is not None:
            raise ValueError(f"binary mode doesn't take an {argname} argument"
                             if argname != "newline" else "binary mode doesn't take a newline argument")
    if not mode.binary and buffering == 0:
        raise ValueError("can't have unbuffered text I/O")


def _resolve_encoding(encoding: Optional[str]) -> str:
    name = io.text_encoding(encoding, 4)
    if name == "locale":
        getencoding = getattr(locale, "getencoding", None)
        name = getencoding() if getencoding is not None else locale.getpreferredencoding(False)
    info = codecs.lookup(name)
    if not getattr(info, "_is_text_encoding", True):
        raise LookupError(f"{name!r} is not a text encoding; "
                          "use codecs.open() to handle arbitrary codecs")
    return name


def _check_newline(newline: Optional[str]) -> None:
    if newline not in (None, "", "\n", "\r", "\r\n"):
        raise ValueError(f"illegal newline value: {newline}")


class _Ticket:
    """Hands the opened file over to the loop, or closes it when the open was cancelled.

    The open runs on another thread; if the awaiting task is cancelled while
    it runs, whichever side comes second under the lock closes the file, so
    a cancelled open never leaks a descriptor.
    """

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.cancelled = False
        self.result: Any = None

    def deliver(self, raw: Any) -> bool:
        """Worker side: False (and the file closed) when the open was cancelled."""
        with self.lock:
            if not self.cancelled:
                self.result = raw
                return True
        _close_sync(raw)
        return False

    def cancel(self) -> None:
        """Loop side: closes a file that was delivered to nobody."""
        with self.lock:
            self.cancelled = True
            raw, self.result = self.result, None
        if raw is not None:
            _close_sync(raw)


def _close_sync(raw: Any) -> None:
    close_impl = getattr(raw, "_close_impl", None)
    if close_impl is not None:
        close_impl()


def _open_descriptor(file: Any, mode: _Mode, closefd: bool, opener: Optional[Opener],
                     ticket: _Ticket) -> Optional[Tuple[Any, os.stat_result]]:
    """The blocking part of ``open``: one trip off the loop.

    Opens the path (or takes the descriptor), refuses directories as the
    built-in does and builds the low-level file: an ``AsyncFile`` for files
    with offsets, a ``DescriptorStream`` for pipes, terminals and devices.
    """
    is_fd = isinstance(file, int)
    if is_fd:
        fd = file
    elif opener is not None:
        fd = opener(file, mode.flags())
        if not isinstance(fd, int):
            raise TypeError("expected integer from opener")
        if fd < 0:
            raise ValueError(f"opener returned {fd}")
    else:
        fd = os.open(file, mode.flags(), 0o666)
    try:
        st = os.fstat(fd)
        if stat.S_ISDIR(st.st_mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), file)
        if stat.S_ISREG(st.st_mode) or stat.S_ISBLK(st.st_mode):
            # The descriptor form of the constructor (typed loosely: older stubs list only the path form).
            raw: Any = cast(Any, AsyncFile)(fd, mode.low_level_mode(), closefd or not is_fd)
        else:
            raw = DescriptorStream(fd, closefd or not is_fd)
    except BaseException:
        if not is_fd:
            os.close(fd)
        raise
    return (raw, st) if ticket.deliver(raw) else None


async def _open(file: Any, mode_text: str, buffering: int, encoding: Optional[str],
                errors: Optional[str], newline: Optional[str], closefd: bool,
                opener: Optional[Opener]) -> Any:
    if isinstance(file, bool):
        warnings.warn("bool is used as a file descriptor", RuntimeWarning, stacklevel=3)
        file = int(file)
    if not isinstance(file, int):
        file = os.fspath(file)
    elif file < 0:
        raise ValueError("negative file descriptor")
    mode = _Mode(mode_text)
    _check_text_arguments(mode, buffering, encoding, errors, newline)
    if not closefd and not isinstance(file, int):
        raise ValueError("Cannot use closefd=False with file name")
    if mode.binary and buffering == 1:
        warnings.warn("line buffering (buffering=1) isn't supported in binary mode, "
                      "the default buffer size will be used", RuntimeWarning, stacklevel=3)
    ticket = _Ticket()
    try:
        opened = await _offload.call(_open_descriptor, file, mode, closefd, opener, ticket)
    except asyncio.CancelledError:
        ticket.cancel()
        raise
    assert opened is not None
    raw, st = opened
    seekable = isinstance(raw, AsyncFile)
    try:
        return _wrap(raw, st, file, mode, mode_text, buffering, encoding, errors, newline,
                     closefd, seekable)
    except BaseException:
        result = raw.close()
        if result is not None:
            await result
        raise


def _wrap(raw: Any, st: os.stat_result, file: Any, mode: _Mode, mode_text: str,
          buffering: int, encoding: Optional[str], errors: Optional[str],
          newline: Optional[str], closefd: bool, seekable: bool) -> Any:
    if buffering == 0:
        raw_file = AsyncFileIO(raw, file, mode.raw_mode(), mode.readable, mode.writable,
                               seekable, closefd)
        raw_file._low_mode = mode.low_level_mode()
        return raw_file
    line_buffering = buffering == 1 and not mode.binary
    if not seekable and buffering < 0 and not mode.binary:
        line_buffering = line_buffering or os.isatty(raw.fileno())
    size = buffering if buffering > 1 else DEFAULT_BUFFER_SIZE
    kind = AsyncBufferedReader if mode.readable else AsyncBufferedIOBase
    binary = kind(raw, file, mode.raw_mode(), mode.readable, mode.writable, seekable, closefd,
                  size)
    binary._low_mode = mode.low_level_mode()
    if mode.binary:
        return binary
    _check_newline(newline)
    name = _resolve_encoding(encoding)
    start = st.st_size if mode.appending else 0
    return AsyncTextIOWrapper(binary, mode_text, name, errors, newline, line_buffering, start)
