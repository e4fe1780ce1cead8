"""``quorvex.open``: the built-in ``open`` as an awaitable, async-context-managed call."""

from __future__ import annotations

import asyncio
import errno
import os
import stat
import threading
import warnings
from types import TracebackType
from typing import (Any, Awaitable, cast, Callable, Dict, Generator, Generic, Literal, Optional,
                    Tuple, Type, TypeVar, Union, overload)

from ._quorvex import AsyncFile, ReadyValue, _open_creating

from . import _offload, os as _qos
from . import _running
from ._binary import (AsyncBufferedIOBase, AsyncBufferedRandom, AsyncBufferedReader, AsyncBufferedWriter,
                      AsyncFileIO)
from ._stream import has_offset
from ._text import AsyncTextIOWrapper, resolve_encoding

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

    # Entering awaits the context itself and leaving awaits the file's own
    # close(): no coroutine of ours in between on either side.
    def __aenter__(self) -> Awaitable[_T]:
        return self

    def __aexit__(self, exc_type: Optional[Type[BaseException]],
                  exc: Optional[BaseException], tb: Optional[TracebackType]) -> Awaitable[None]:
        obj = self._obj
        if obj is None:
            return _NOTHING_TO_CLOSE
        return obj.close()  # type: ignore[attr-defined, no-any-return]


_NOTHING_TO_CLOSE: Awaitable[None] = ReadyValue(None)


class _FileOpening(OpenContext[Any]):
    """``quorvex.open``'s context: it holds the call's arguments instead of a coroutine.

    Awaiting it runs the checks, the open and the wrapping in ``_opening``,
    a plain generator under ``__await__``; leaving ``async with`` awaits the
    file's ``_closing``. Awaited again after a failed open it raises, as a
    coroutine awaited twice does.
    """

    __slots__ = ("_args",)

    def __init__(self, args: Tuple[Any, ...]) -> None:
        self._coro = None
        self._obj = None
        self._args: Optional[Tuple[Any, ...]] = args

    def __await__(self) -> Generator[Any, None, Any]:
        if self._obj is None:
            args, self._args = self._args, None
            if args is None:
                raise RuntimeError("cannot reuse already awaited coroutine")
            self._obj = yield from _opening(*args)
        return self._obj

    def __aexit__(self, exc_type: Optional[Type[BaseException]],
                  exc: Optional[BaseException], tb: Optional[TracebackType]) -> Awaitable[None]:
        obj = self._obj
        if obj is None:
            return _NOTHING_TO_CLOSE
        return obj._closing()  # type: ignore[no-any-return]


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
    (``AsyncTextIOWrapper``), buffered binary (``AsyncBufferedReader``,
    ``AsyncBufferedWriter`` or ``AsyncBufferedRandom``, all
    ``AsyncBufferedIOBase``) or raw binary with ``buffering=0``
    (``AsyncFileIO``), and its methods are the built-in file's, awaitable.
    Errors are the built-in's: same class, errno, filename and message.
    ``loop`` and ``executor`` are accepted for compatibility and ignored.
    """
    return _FileOpening((file, mode, buffering, encoding, errors, newline, closefd, opener))


class _Mode:
    """A mode string checked and decoded as the built-in ``open`` does it.

    Immutable: ``_mode_of`` keeps one per valid mode string, so an open pays
    for the decoding once per spelling, not once per call.
    """

    __slots__ = ("creating", "reading", "writing", "appending", "updating", "text", "binary",
                 "readable", "writable", "flags", "raw_mode", "open_mode", "low_level_mode")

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
        self.flags = self._flags()
        self.raw_mode = self._raw_mode()
        self.open_mode = self._open_mode()
        self.low_level_mode = self._low_level_mode()

    def _flags(self) -> int:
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

    def _raw_mode(self) -> str:
        """The mode a raw binary file of this kind reports (``io.FileIO.mode``)."""
        plus = "+" if self.updating else ""
        if self.creating:
            return "xb" + plus
        if self.appending:
            return "ab" + plus
        if self.readable and self.writable:
            return "rb+"
        return "rb" if self.readable else "wb"

    def _open_mode(self) -> str:
        """The mode handed to the native open: the kind (r, w, a, x) and the plus."""
        kind = "x" if self.creating else "w" if self.writing else "a" if self.appending else "r"
        return kind + "b+" if self.updating else kind + "b"

    def _low_level_mode(self) -> str:
        """The mode handed to ``AsyncFile``: only appending and reading matter for a descriptor."""
        if self.appending:
            return "ab+" if self.readable else "ab"
        return "rb+" if self.readable else "wb"


# Every valid spelling met so far (76 exist): invalid ones raise
# before they are stored, so the table cannot grow without bound. Loops on
# several threads may fill it at once (free-threaded CPython): each get and
# set of a dict is atomic there, and two threads meeting a new spelling
# store equal entries, so it needs no lock of its own.
_MODES: Dict[str, _Mode] = {}


def _mode_of(text: str) -> _Mode:
    mode = _MODES.get(text) if type(text) is str else None
    if mode is None:
        mode = _Mode(text)
        if type(text) is str:
            _MODES[text] = mode
    return mode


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


def _check_newline(newline: Optional[str]) -> None:
    if newline not in (None, "", "\n", "\r", "\r\n"):
        raise ValueError(f"illegal newline value: {newline}")


class _Ticket:
    """Hands a descriptor from an ``opener`` over to the loop, or closes it when the open was cancelled.

    The opener runs on another thread; if the awaiting task is cancelled
    while it runs, whichever side comes second under the lock closes the
    descriptor, so a cancelled open never leaks one.
    """

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.cancelled = False
        self.fd: Optional[int] = None

    def deliver(self, fd: int) -> bool:
        """Worker side: False (and the descriptor closed) when the open was cancelled."""
        with self.lock:
            if not self.cancelled:
                self.fd = fd
                return True
        os.close(fd)
        return False

    def cancel(self) -> None:
        """Loop side: closes a descriptor that was delivered to nobody."""
        with self.lock:
            self.cancelled = True
            fd, self.fd = self.fd, None
        if fd is not None:
            os.close(fd)


def _run_opener(file: Any, mode: _Mode, opener: Opener, ticket: _Ticket) -> Optional[int]:
    """The one open that still leaves the loop: a caller's ``opener`` may block."""
    fd = opener(file, mode.flags)
    if not isinstance(fd, int):
        raise TypeError("expected integer from opener")
    if fd < 0:
        raise ValueError(f"opener returned {fd}")
    return fd if ticket.deliver(fd) else None


def _is_directory(st: os.stat_result, file: Any) -> Optional[OSError]:
    if stat.S_ISDIR(st.st_mode):
        return IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), file)
    return None


# The opening below is one chain of generators under ``_FileOpening.__await__``:
# each native future is awaited through its own ``__await__``, so no coroutine
# object is made per open.

def _adopt(fd: int, file: Any, mode: _Mode, owns_fd: bool) -> Generator[Any, None, Tuple[Any, bool]]:
    """The low-level file over a descriptor, and whether it is seekable.

    Takes the descriptor only on success: a failure leaves it to the caller.
    The descriptor's ``fstat`` runs natively, off the loop where the file
    system may be slow. The native file decides from its own look whether
    it transfers at offsets or as a stream (a pipe, a device, a pseudo file
    system's file of size 0); a stream is seekable where ``lseek`` works on
    it, as the built-in asks.
    """
    st = yield from _qos.fstat(fd).__await__()
    error = _is_directory(st, file)
    if error is not None:
        raise error
    # The descriptor form of the constructor (typed loosely: older stubs list only the path form).
    raw = cast(Any, AsyncFile)(fd, mode.low_level_mode, owns_fd)
    return raw, raw._at_offsets() or has_offset(fd)


def _open_with_opener(file: Any, mode: _Mode, opener: Opener) -> Generator[Any, None, Tuple[Any, bool]]:
    ticket = _Ticket()
    try:
        fd = yield from _offload.call(_run_opener, file, mode, opener, ticket).__await__()
    except _running.cancellations():
        ticket.cancel()
        raise
    assert fd is not None
    try:
        return (yield from _adopt(fd, file, mode, True))
    except BaseException:
        os.close(fd)
        raise


def _checked_file(file: Any) -> Any:
    if isinstance(file, bool):
        warnings.warn("bool is used as a file descriptor", RuntimeWarning, stacklevel=4)
        return int(file)
    if not isinstance(file, int):
        return os.fspath(file)
    if file < 0:
        raise ValueError("negative file descriptor")
    return file


def _opening(file: Any, mode_text: str, buffering: int, encoding: Optional[str],
             errors: Optional[str], newline: Optional[str], closefd: bool,
             opener: Optional[Opener]) -> Generator[Any, None, Any]:
    if type(file) is not str:
        file = _checked_file(file)
    mode = _mode_of(mode_text)
    if encoding is not None or errors is not None or newline is not None or type(buffering) is not int:
        _check_text_arguments(mode, buffering, encoding, errors, newline)
    elif not mode.binary and buffering == 0:
        raise ValueError("can't have unbuffered text I/O")
    if not closefd and not isinstance(file, int):
        raise ValueError("Cannot use closefd=False with file name")
    if buffering == 1 and mode.binary:
        warnings.warn("line buffering (buffering=1) isn't supported in binary mode, "
                      "the default buffer size will be used", RuntimeWarning, stacklevel=3)
    if isinstance(file, int):
        raw, seekable = yield from _adopt(file, file, mode, closefd)
    elif opener is not None:
        raw, seekable = yield from _open_with_opener(file, mode, opener)
    else:
        # A path opens natively (the ring, or a native worker): no executor,
        # no Python thread.
        # It fails as the built-in open does: OSError(errno, strerror, name).
        raw = yield from _open_creating(file, mode.open_mode, 0o666).__await__()
        # The native open refused a directory and chose offsets or a stream
        # from its own fstat (a pseudo file system's file of size 0 is a
        # stream): no second look at the descriptor here.
        seekable = raw._at_offsets() or has_offset(raw.fileno())
    try:
        wrapped = _wrap(raw, file, mode, buffering, closefd, seekable)
        if mode.binary or buffering == 0:
            return wrapped
        return _wrap_text(wrapped, raw, file, mode, mode_text, buffering, encoding, errors, newline,
                          seekable)
    except BaseException:
        yield from raw.close().__await__()
        raise


def _wrap(raw: Any, file: Any, mode: _Mode, buffering: int, closefd: bool,
          seekable: bool) -> Any:
    """The raw or buffered binary file over ``raw``."""
    if buffering == 0:
        raw_file = AsyncFileIO(raw, file, mode.raw_mode, mode.readable, mode.writable,
                               seekable, closefd)
        raw_file._low_mode = mode.low_level_mode
        return raw_file
    size = buffering if buffering > 1 else DEFAULT_BUFFER_SIZE
    kind: Type[AsyncBufferedIOBase] = (
        (AsyncBufferedRandom if mode.writable else AsyncBufferedReader) if mode.readable
        else AsyncBufferedWriter)
    binary = kind(raw, file, mode.raw_mode, mode.readable, mode.writable, seekable, closefd,
                  size)
    binary._low_mode = mode.low_level_mode
    return binary


def _wrap_text(binary: AsyncBufferedIOBase, raw: Any, file: Any, mode: _Mode, mode_text: str,
               buffering: int, encoding: Optional[str], errors: Optional[str],
               newline: Optional[str], seekable: bool) -> AsyncTextIOWrapper:
    line_buffering = buffering == 1
    if not seekable and buffering < 0:
        line_buffering = line_buffering or os.isatty(raw.fileno())
    _check_newline(newline)
    name = resolve_encoding(encoding)
    # Where writing starts decides whether a BOM is due; only these can start past 0.
    start = 0
    if seekable and mode.writable and (mode.appending or isinstance(file, int)):
        start = int(binary._positions._position())
    return AsyncTextIOWrapper(binary, mode_text, name, errors, newline, line_buffering, start)
