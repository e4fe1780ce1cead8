"""What every high-level file object shares: state flags, closing, warnings, iteration."""

from __future__ import annotations

import asyncio
import io
import os
import warnings
from types import TracebackType
from typing import TYPE_CHECKING, Any, Awaitable, Callable, Generator, Optional, Type, TypeVar, Union

from ._quorvex import ReadyValue
from . import _running
from . import os as _qos
from ._linebuffer import LineBuffer
from ._stream import positions_of, transfers_of

_Self = TypeVar("_Self", bound="FileBase")

FileName = Union[str, bytes, int]


class AwaitableBool(int):
    """A bool that can also be awaited.

    ``readable()``, ``writable()``, ``seekable()`` and ``isatty()`` answer at
    once, but code written against thread-per-call file wrappers awaits some
    of them; both ``if f.readable():`` and ``if await f.readable():`` work.
    """

    def __new__(cls, value: object) -> "AwaitableBool":
        return super().__new__(cls, bool(value))

    def __repr__(self) -> str:
        return repr(bool(self))

    __str__ = __repr__

    def __await__(self) -> Generator[Any, None, bool]:
        return ReadyValue(bool(self)).__await__()


def close_low_level(f: "FileBase") -> Awaitable[None]:
    """Closes the low-level file of ``f``, then runs its after-close hook (temporary files).

    Starts the close at once and returns what to await; without a hook that
    is the low-level close itself, with no coroutine around it. A stream's
    transfers still waiting for their turn are issued first: the close
    follows them, as it follows those in flight.
    """
    issue_held(f)
    closing: Awaitable[None] = f._raw.close()
    if f._after_close is None:
        return closing
    return _close_then_hook(f, closing)


def issue_held(f: "FileBase") -> None:
    """Issues the transfers of a stream file that wait for their turn (nothing for other files)."""
    if f._transfers is not f._raw:
        f._transfers.issue_held()


async def _close_then_hook(f: "FileBase", closing: Awaitable[None]) -> None:
    await closing
    hook = f._after_close
    if hook is not None:
        f._after_close = None
        await hook()


# What the file classes keep besides their slots: a ``__dict__`` for the rare
# attributes (hooks, values that differ from the class's), and weak
# references. The native line buffer has neither; its pure-Python fallback has both.
OPEN_ENDED_SLOTS = tuple(name for name, offset in (("__dict__", LineBuffer.__dictoffset__),
                                                   ("__weakref__", LineBuffer.__weakrefoffset__))
                         if offset == 0)


class FileBase(LineBuffer):  # type: ignore[misc]
    """Shared state of the three file kinds: the low-level file, name, mode and flags."""

    # Slots: the attributes every call reads, which a subclass of the native
    # line buffer would otherwise keep in a dictionary of its own, at several
    # times the cost of each access.
    __slots__ = ("_raw", "_positions", "_transfers", "_name", "_mode", "_readable", "_writable", "_seekable",
                 "_closefd", "_closed") + OPEN_ENDED_SLOTS

    _closed_message = "I/O operation on closed file"
    _after_close: Optional[Callable[[], Awaitable[Any]]] = None
    _detached = False
    _low_mode = "rb"

    def __init__(self, raw: Any, name: FileName, mode: str, readable: bool,
                 writable: bool, seekable: bool, closefd: bool) -> None:
        self._raw = raw
        # seek, tell and truncate go to the native file, or for a stream to
        # its descriptor (see _stream).
        self._positions = positions_of(raw)
        # read, readinto and write go to the native file, or for a stream
        # through its turns, each issued when those before it have ended.
        self._transfers = transfers_of(raw)
        self._name = name
        self._mode = mode
        self._readable = readable
        self._writable = writable
        self._seekable = seekable
        self._closefd = closefd
        self._closed = False

    # -- plain properties -------------------------------------------------

    @property
    def name(self) -> FileName:
        """The path or descriptor the file was opened with (as the built-in's ``name``)."""
        return self._name

    @property
    def mode(self) -> str:
        """The mode, normalised as the built-in file object of this kind reports it."""
        return self._mode

    @property
    def closed(self) -> bool:
        """True once ``close()`` has been called."""
        return self._closed

    @property
    def closefd(self) -> bool:
        """Whether closing the file closes its descriptor."""
        return self._closefd

    def fileno(self) -> int:
        """The underlying descriptor."""
        self._check_open()
        return int(self._raw.fileno())

    def readable(self) -> AwaitableBool:
        """Whether the file was opened for reading (also awaitable)."""
        self._check_open()
        return AwaitableBool(self._readable)

    def writable(self) -> AwaitableBool:
        """Whether the file was opened for writing (also awaitable)."""
        self._check_open()
        return AwaitableBool(self._writable)

    def seekable(self) -> AwaitableBool:
        """Whether the file supports ``seek`` and ``tell`` (also awaitable)."""
        self._check_open()
        return AwaitableBool(self._seekable)

    def isatty(self) -> AwaitableBool:
        """Whether the descriptor is a terminal (also awaitable)."""
        self._check_open()
        return AwaitableBool(os.isatty(self._raw.fileno()))

    async def fsync(self) -> None:
        """Flush, then ask the operating system to write the file's data and metadata to storage."""
        await self.flush()
        await _qos.fsync(self._raw.fileno())

    async def fdatasync(self) -> None:
        """Flush, then ask the operating system to write the file's data to storage."""
        await self.flush()
        await _qos.fdatasync(self._raw.fileno())

    async def flush(self) -> None:  # pragma: no cover - every kind overrides it
        """Hand buffered data to the operating system."""

    async def close(self) -> None:  # pragma: no cover - every kind overrides it
        """Flush and close the file."""

    def _closing(self) -> Awaitable[None]:
        """``close()``, as what ``async with`` awaits on leaving (a kind may skip the coroutine)."""
        return self.close()

    # -- checks -----------------------------------------------------------

    def _check_open(self, message: Optional[str] = None) -> None:
        if self._closed:
            raise ValueError(message or self._closed_message)

    def _check_readable(self, message: str) -> None:
        if not self._readable:
            raise io.UnsupportedOperation(message)

    def _check_writable(self, message: str) -> None:
        if not self._writable:
            raise io.UnsupportedOperation(message)

    # -- async protocols --------------------------------------------------

    def __aiter__(self: _Self) -> _Self:
        return self

    async def _anext_slow(self) -> Any:
        line = await self._readline(-1)
        if not line:
            raise StopAsyncIteration
        return line

    async def _readline(self, size: Optional[int] = -1) -> Any:  # pragma: no cover
        raise NotImplementedError

    if TYPE_CHECKING:  # provided by the line buffer (native when the extension has it)
        def readline(self, size: Optional[int] = -1) -> Awaitable[Any]:
            """Read one line (the line buffer serves it when it is already buffered)."""

        def __anext__(self) -> Awaitable[Any]:
            """The next line; StopAsyncIteration at end of file."""

    async def __aenter__(self: _Self) -> _Self:
        return self

    def __aexit__(self, exc_type: Optional[Type[BaseException]],
                  exc: Optional[BaseException], tb: Optional[TracebackType]) -> Awaitable[None]:
        return self._closing()

    # -- lifetime ---------------------------------------------------------

    def _close_now(self) -> None:
        """Closes without awaiting: used when the object is dropped unclosed."""
        self._closed = True
        raw = self._raw
        if not raw._at_offsets() and _loop_running():
            # A stream's transfer may wait for its peer without end: the
            # close follows it without holding the loop thread up (the
            # synchronous close would wait for it, up to close_timeout_ms).
            issue_held(self)
            raw.close()
        else:
            raw._close_impl()

    def __del__(self) -> None:
        if getattr(self, "_closed", True):
            return
        try:
            warnings.warn(f"unclosed file {self!r}", ResourceWarning, stacklevel=2, source=self)
        except Exception:  # pragma: no cover - interpreter shutting down
            pass
        try:
            self._close_now()
        except Exception:  # pragma: no cover - nothing can report it here
            pass


def _loop_running() -> bool:
    try:
        _running.running_loop()
    except RuntimeError:
        return False
    return True
