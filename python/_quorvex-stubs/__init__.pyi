"""Cross-platform async file I/O module"""

import asyncio
import os
from collections.abc import Awaitable, Generator
from typing import Any, Generic, NoReturn, TypedDict, TypeVar, final, overload

from _typeshed import FileDescriptorLike
from typing_extensions import Buffer, Self

_T = TypeVar("_T")
_Path = str | bytes | os.PathLike[str] | os.PathLike[bytes]

class AsyncFile:
    @overload
    def __init__(self, path: _Path, mode: str = "rb") -> None: ...
    @overload
    def __init__(self, fd: int, mode: str = "rb", owns_fd: bool = False) -> None: ...
    def read(self, size: int = -1) -> asyncio.Future[bytes]: ...
    def read_at(self, offset: int, size: int = -1) -> asyncio.Future[bytes]: ...
    def write(self, data: Buffer, /) -> asyncio.Future[int]: ...
    def write_at(self, offset: int, data: Buffer) -> asyncio.Future[int]: ...
    def seek(self, offset: int, whence: int = 0) -> asyncio.Future[int]: ...
    def flush(self) -> asyncio.Future[None]: ...
    def close(self) -> Awaitable[None]:
        """Closes the file once the operations issued before it have ended. Always returns an
        awaitable: a future of the running loop that resolves when the descriptor is closed
        (or fails with the OSError of close(2)); with no loop running the file is closed at
        once and an already completed awaitable is returned."""
    def __aenter__(self) -> Awaitable[Self]: ...
    def __aexit__(self, *exc_info: object) -> Awaitable[None]: ...
    def tell(self) -> asyncio.Future[int]: ...
    def truncate(self, size: int) -> asyncio.Future[None]: ...
    def readinto(self, buf: Buffer) -> asyncio.Future[int]: ...
    def fileno(self) -> int: ...
    def _close_impl(self) -> None: ...

@final
class ReadyValue(Generic[_T]):
    """An awaitable that finishes at once with one value."""

    def __init__(self, value: _T) -> None: ...
    def __await__(self) -> Generator[Any, None, _T]: ...
    def __iter__(self) -> Self: ...
    def __next__(self) -> NoReturn: ...
    def send(self, value: object, /) -> NoReturn:
        """Finish with the value (StopIteration)."""
    def throw(self, kind: type[BaseException] | BaseException, value: object = None,
              traceback: object = None, /) -> NoReturn:
        """Raise the given exception."""
    def close(self) -> None:
        """Drop the value."""

class LineBuffer:
    """Read buffer of a high-level file, with a native async-for step.

    Holds ``str`` (text files) or ``bytes`` (binary files), whichever
    ``_lb_set_terminator`` was given. A subclass provides ``_readline(size)``
    and ``_anext_slow()``, which ``readline`` and ``__anext__`` call when no
    complete line is buffered.
    """

    def _lb_set_terminator(self, terminator: str | bytes | None, empty: str | bytes, /) -> None:
        """Set the line terminator (str, bytes or None) and empty the buffer to `empty`."""
    def _lb_feed(self, data: str | bytes, /) -> None:
        """Append data after what is still buffered."""
    def _lb_available(self) -> int:
        """Number of items not yet consumed."""
    def _lb_clear(self) -> None:
        """Drop everything buffered."""
    def _lb_peek(self) -> str | bytes:
        """Everything buffered, without consuming it."""
    def _lb_take(self, n: int = -1, /) -> str | bytes:
        """Consume and return up to n items (all when n is negative or omitted)."""
    def _lb_pop_line(self, limit: int = -1, /) -> str | bytes | None:
        """Consume and return the next line (at most `limit` items), or None if none is complete."""
    def readline(self, size: int | None = -1) -> Awaitable[str | bytes]:
        """Read one line, including its terminator, at most `size` items when
        non-negative; empty at end of file. Returns an awaitable (a buffered line is
        delivered at once)."""
    def __anext__(self) -> Awaitable[str | bytes]: ...

class BackendInfo(TypedDict):
    platform: str
    backend: str
    is_truly_async: bool
    description: str

def cleanup() -> None:
    """Perform native cleanup (safe to call from Python atexit)"""

def open_async(path: _Path, mode: str = "rb") -> asyncio.Future[AsyncFile]:
    """Open a file asynchronously: the OS open runs on the C++ thread pool, resolving to a ready-to-use AsyncFile."""

def debug_batcher_outstanding() -> int:
    """Current loop's in-flight op accounting (test/debug aid)"""

def _open_creating(path: _Path, mode: str, permissions: int) -> asyncio.Future[AsyncFile]:
    """open_async, with the permission bits of a file it creates (before the umask)."""

def _debug_wakeups() -> dict[str, int]:
    """Wake-ups sent and batches drained for the running loop (test/debug aid)"""

def _force_io_uring_setup_error(error: int) -> None:
    """Make every later io_uring setup fail with this errno, 0 to stop (test aid)"""

def _after_fork_in_child() -> None: ...

def set_handle_pool_limits(max_per_key: int, max_total: int) -> None:
    """Set handle pool max_per_key and max_total"""

def drain_handle_pool() -> None:
    """Drain all cached handles from the pool (useful between benchmark rounds)"""

def drain_buffer_pool() -> None:
    """Drain all cached I/O buffers from the buffer pool"""

def get_handle_pool_limits() -> tuple[int, int]:
    """Get current handle pool limits as (max_per_key, max_total)"""

def set_worker_count(count: int) -> None:
    """Set global IO worker count (cross-platform)"""

# Every option is an integer or a bool (a bool is an int); keys it does not
# know are ignored.
def configure(options: dict[str, int]) -> None:
    """Configure quorvex with a dictionary of options."""

def get_config() -> dict[str, int]:
    """Get current configuration as a dictionary"""

def reset_config() -> None:
    """Reset configuration to defaults"""

def get_backend_info() -> BackendInfo:
    """Get current backend information."""

# Native os calls: each returns a future of the running loop, resolved with what
# the os function returns or failed with the exception it raises.
def _os_stat(path: _Path | int, follow_symlinks: bool = True) -> asyncio.Future[os.stat_result]: ...
def _os_fstat(fd: int) -> asyncio.Future[os.stat_result]: ...
def _os_statvfs(path: _Path | int) -> asyncio.Future[os.statvfs_result]: ...
def _os_rename(src: _Path, dst: _Path) -> asyncio.Future[None]: ...
def _os_link(src: _Path, dst: _Path) -> asyncio.Future[None]: ...
def _os_symlink(src: _Path, dst: _Path) -> asyncio.Future[None]: ...
def _os_unlink(path: _Path) -> asyncio.Future[None]: ...
def _os_rmdir(path: _Path) -> asyncio.Future[None]: ...
def _os_mkdir(path: _Path, mode: int = 0o777) -> asyncio.Future[None]: ...
@overload
def _os_readlink(path: str | os.PathLike[str]) -> asyncio.Future[str]: ...
@overload
def _os_readlink(path: bytes | os.PathLike[bytes]) -> asyncio.Future[bytes]: ...
@overload
def _os_listdir(path: str | os.PathLike[str]) -> asyncio.Future[list[str]]: ...
@overload
def _os_listdir(path: bytes | os.PathLike[bytes]) -> asyncio.Future[list[bytes]]: ...
def _os_access(path: _Path, mode: int) -> asyncio.Future[bool]: ...
def _os_fsync(fd: FileDescriptorLike) -> asyncio.Future[None]: ...
def _os_fdatasync(fd: FileDescriptorLike) -> asyncio.Future[None]: ...
def _os_sendfile(out_fd: int, in_fd: int, offset: int | None, count: int) -> asyncio.Future[int]: ...
def _preallocate(fd: int, length: int) -> bool: ...
