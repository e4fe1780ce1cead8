"""Cross-platform async file I/O module"""

import asyncio
import os
from collections.abc import Awaitable, Callable, Generator
from typing import Any, AnyStr, Generic, NoReturn, TypedDict, TypeVar, final, overload

from _typeshed import FileDescriptorLike
from typing_extensions import Buffer, Self

_T = TypeVar("_T")
_Path = str | bytes | os.PathLike[str] | os.PathLike[bytes]

class AsyncFile:
    """A file whose operations return asyncio futures at once.

    Reads and writes run at the file's position (read, write, readinto) or at a given
    offset (read_at, write_at). Cached data is served inline, the rest on the backend's
    own threads or ring; each future resolves on the loop that issued it. `async with`
    closes the file on exit."""

    @overload
    def __init__(self, path: _Path, mode: str = 'rb') -> None:
        """Open the file `path`: `mode` is one of 'r', 'w', 'a', 'x' with an optional '+', as for
        the built-in open; the file is always binary."""
    @overload
    def __init__(self, fd: int, mode: str = 'rb', owns_fd: bool = False) -> None:
        """Use the open descriptor `fd`, which close() closes only when `owns_fd`."""
    def read(self, size: int = -1) -> asyncio.Future[bytes]:
        """Read up to `size` bytes at the file position (to end of file when negative) and advance it."""
    def read_at(self, offset: int, size: int = -1) -> asyncio.Future[bytes]:
        """Read up to `size` bytes at `offset` (to end of file when negative); the position stays."""
    def write(self, data: Buffer, /) -> asyncio.Future[int]:
        """Write all of `data` at the file position (at the end in append mode) and advance it."""
    def write_at(self, offset: int, data: Buffer) -> asyncio.Future[int]:
        """Write all of `data` at `offset`; the position stays."""
    def seek(self, offset: int, whence: int = 0) -> asyncio.Future[int]:
        """Move the position (whence: os.SEEK_SET, SEEK_CUR or SEEK_END); resolves to the new one."""
    def flush(self) -> asyncio.Future[None]:
        """Resolves once the writes issued before it have ended."""
    def close(self) -> Awaitable[None]:
        """Closes the file once the operations issued before it have ended. Always returns an
        awaitable: a future of the running loop that resolves when the descriptor is closed
        (or fails with the OSError of close(2)); with no loop running the file is closed at
        once and an already completed awaitable is returned."""
    def __aenter__(self) -> Awaitable[Self]:
        """An awaitable finishing with the file itself."""
    def __aexit__(self, *exc_info: object) -> Awaitable[None]:
        """close()."""
    def tell(self) -> asyncio.Future[int]:
        """Resolves to the file position."""
    def truncate(self, size: int) -> asyncio.Future[None]:
        """Cut or extend the file to `size` bytes."""
    def readinto(self, buf: Buffer) -> asyncio.Future[int]:
        """Read into the writable buffer `buf` at the file position; resolves to the count read."""
    def fileno(self) -> int:
        """The file's descriptor."""
    def _position(self) -> int:
        """The position, on the call: OSError ESPIPE for a stream."""
    def _set_position(self, offset: int, whence: int = 0) -> int:
        """seek on the call, returning the new position: OSError EINVAL for a bad whence or a
        negative position, ESPIPE for a stream, as the built-in file's seek."""
    def _at_offsets(self) -> bool:
        """Whether transfers run at offsets (False: the descriptor is read and written as a stream)."""
    def _close_impl(self) -> None:
        """Close at once, without waiting for a loop; an unowned descriptor stays open."""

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
    """open_async, with the permission bits of a file it creates (before the umask), failing
    as the built-in open does: OSError(errno, os.strerror(errno), os.fspath(path))."""

def _debug_wakeups() -> dict[str, int]:
    """Wake-ups sent and batches drained for the running loop (test/debug aid)"""

def _ring_enter_count() -> int:
    """io_uring_enter calls made so far by every ring in the process (benchmark aid)"""

def _force_io_uring_setup_error(error: int) -> None:
    """Make every later io_uring setup fail with this errno, 0 to stop (test aid)"""

def _set_loop_finder(finder: Callable[[], object] | None, loop_type: type | None) -> None:
    """Set what is asked for the running loop where asyncio has none (the loop of a trio run)"""

def _inline_turn() -> asyncio.Future[None] | None:
    """None when data served from a Python-side buffer may be handed over now, else a
    future resolved on the loop's next turn, to await first (the inline budget)."""

def _after_fork_in_child() -> None:
    """Make the module's threads, queues and loop state fresh in a forked child (run by os.fork)."""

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
    """Configure quorvex with a dictionary of options.

    Options:
        handle_pool_max_per_key (int): Max cached handles per file (Windows, default 64)
        handle_pool_max_total (int): Max total cached handles (Windows, default 2048)
        io_worker_count (int): IO worker threads, 0=auto (default 0, max 128)
        buffer_pool_max (int): Max cached buffers (default 512)
        buffer_size (int): Buffer size in bytes (default 65536)
        close_timeout_ms (int): Close timeout in ms (default 4000)
        iocp_batch_size (int): Max completions handed to the event loop per wake-up (default 64, 1-256)
        io_uring_queue_depth (int): io_uring queue depth (Linux, default 256)
        io_uring_sqpoll (bool): Enable SQPOLL mode (Linux, default False)
        adaptive_batch (bool): Size each loop's batches from the measured completion rate (default True)
        adaptive_target_latency_us (int): Longest a completion waits for its batch, in microseconds, when adaptive_batch is on (default 1000, 1-10000)
        inline_budget (int): Operations completed inline per loop turn before the next one waits for the loop, so that other tasks run; 0 turns it off (default 128, 0-65536)
        inline_budget_us (int): Longest run of inline work per loop turn, in microseconds, whatever the count, so that large cached reads give the loop its turn by their time; 0 means no time limit (default 500, 0-100000)

    Files, loops and the worker pool take the settings in force when they are created;
    buffer_pool_max applies at once, inline_budget and inline_budget_us from the loop's next
    turn. Unknown keys are ignored.

    Example:
        >>> quorvex.configure({
        ...     "io_worker_count": 8,
        ...     "buffer_size": 131072,
        ...     "close_timeout_ms": 2000,
        ... })

    """

def get_config() -> dict[str, int]:
    """Get current configuration as a dictionary"""

def reset_config() -> None:
    """Reset configuration to defaults"""

def get_backend_info() -> BackendInfo:
    """Get current backend information.

    Returns:
        Dictionary with keys:
            - platform: str ("windows", "linux", "macos", "posix")
            - backend: str ("iocp", "io_uring", "thread_pool")
            - is_truly_async: bool
            - description: str

    Example:
        >>> info = quorvex.get_backend_info()
        >>> print(info)
        {'platform': 'windows', 'backend': 'iocp', 'is_truly_async': True, 'description': '...'}

    """

# Native os calls: each returns a future of the running loop, resolved with what
# the os function returns or failed with the exception it raises.
def _os_stat(path: _Path | int, follow_symlinks: bool = True) -> asyncio.Future[os.stat_result]:
    """Future of os.stat(path, follow_symlinks=...) (a descriptor is fstat-ed)."""
def _os_fstat(fd: int) -> asyncio.Future[os.stat_result]:
    """Future of os.fstat(fd)."""
def _os_statvfs(path: _Path | int) -> asyncio.Future[os.statvfs_result]:
    """Future of os.statvfs(path)."""
def _os_rename(src: _Path, dst: _Path) -> asyncio.Future[None]:
    """Future of os.rename(src, dst) (also os.replace)."""
def _os_link(src: _Path, dst: _Path) -> asyncio.Future[None]:
    """Future of os.link(src, dst)."""
def _os_symlink(src: _Path, dst: _Path) -> asyncio.Future[None]:
    """Future of os.symlink(src, dst)."""
def _os_unlink(path: _Path) -> asyncio.Future[None]:
    """Future of os.unlink(path) (also os.remove)."""
def _os_rmdir(path: _Path) -> asyncio.Future[None]:
    """Future of os.rmdir(path)."""
def _os_mkdir(path: _Path, mode: int = 0o777) -> asyncio.Future[None]:
    """Future of os.mkdir(path, mode)."""
def _os_readlink(path: AnyStr | os.PathLike[AnyStr]) -> asyncio.Future[AnyStr]:
    """Future of os.readlink(path)."""
def _os_listdir(path: AnyStr | os.PathLike[AnyStr]) -> asyncio.Future[list[AnyStr]]:
    """Future of os.listdir(path)."""
def _os_access(path: _Path, mode: int) -> asyncio.Future[bool]:
    """Future of os.access(path, mode)."""
def _os_fsync(fd: FileDescriptorLike) -> asyncio.Future[None]:
    """Future of os.fsync(fd)."""
def _os_fdatasync(fd: FileDescriptorLike) -> asyncio.Future[None]:
    """Future of os.fdatasync(fd)."""
def _os_sendfile(out_fd: int, in_fd: int, offset: int | None, count: int) -> asyncio.Future[int]:
    """Future of os.sendfile(out_fd, in_fd, offset, count)."""
def _os_chown(path: _Path | int, uid: int, gid: int, follow_symlinks: bool = True) -> asyncio.Future[None]:
    """Future of os.chown(path, uid, gid, follow_symlinks=...) (a descriptor is fchown-ed)."""
def _os_truncate(path: _Path | int, length: int) -> asyncio.Future[None]:
    """Future of os.truncate(path, length) (a descriptor is ftruncate-d)."""
def _os_fchmod(fd: int, mode: int) -> asyncio.Future[None]:
    """Future of os.fchmod(fd, mode)."""
def _os_posix_fallocate(fd: int, offset: int, len: int) -> asyncio.Future[None]:
    """Future of os.posix_fallocate(fd, offset, len)."""
def _os_posix_fadvise(fd: int, offset: int, len: int, advice: int) -> asyncio.Future[None]:
    """Future of os.posix_fadvise(fd, offset, len, advice)."""
def _os_getxattr(path: _Path | int, attribute: _Path, follow_symlinks: bool = True) -> asyncio.Future[bytes]:
    """Future of os.getxattr(path, attribute, follow_symlinks=...)."""
def _os_setxattr(path: _Path | int, attribute: _Path, value: Buffer, flags: int = 0, follow_symlinks: bool = True) -> asyncio.Future[None]:
    """Future of os.setxattr(path, attribute, value, flags, follow_symlinks=...)."""
def _os_removexattr(path: _Path | int, attribute: _Path, follow_symlinks: bool = True) -> asyncio.Future[None]:
    """Future of os.removexattr(path, attribute, follow_symlinks=...)."""
def _os_listxattr(path: _Path | int, follow_symlinks: bool = True) -> asyncio.Future[list[str]]:
    """Future of os.listxattr(path, follow_symlinks=...)."""
def _os_copy_file_range(src: int, dst: int, count: int, offset_src: int | None = None, offset_dst: int | None = None) -> asyncio.Future[int]:
    """Future of os.copy_file_range(src, dst, count, offset_src, offset_dst)."""
def _os_open(path: _Path, flags: int, mode: int = 0o777) -> asyncio.Future[int]:
    """Future of os.open(path, flags, mode); the caller owns the descriptor once it is resolved."""
def _treat_file_systems_as_waiting(on: bool) -> None:
    """For tests: files opened while on take the ways of a file system whose calls may wait."""

def _preallocate(fd: int, length: int) -> bool:
    """Reserve the first length bytes of fd's file; False where the file system cannot."""
