"""Cross-platform async file I/O module"""

import asyncio
import os
from typing import Any, Awaitable, overload

from typing_extensions import Buffer

class AsyncFile:
    @overload
    def __init__(self, path: str | bytes | os.PathLike[str] | os.PathLike[bytes], mode: str = "rb") -> None: ...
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
    def __aenter__(self) -> Awaitable[AsyncFile]: ...
    def __aexit__(self, *exc_info: object) -> Awaitable[None]: ...
    def tell(self) -> asyncio.Future[int]: ...
    def truncate(self, size: int) -> asyncio.Future[None]: ...
    def readinto(self, buf: Buffer) -> asyncio.Future[int]: ...
    def fileno(self) -> int: ...
    def _close_impl(self) -> None: ...

def cleanup() -> None:
    """Perform native cleanup (safe to call from Python atexit)"""

def open_async(path: str | bytes | os.PathLike[str] | os.PathLike[bytes], mode: str = "rb") -> asyncio.Future[AsyncFile]:
    """Open a file asynchronously: the OS open runs on the C++ thread pool, resolving to a ready-to-use AsyncFile."""

def debug_batcher_outstanding() -> int:
    """Current loop's in-flight op accounting (test/debug aid)"""

def _debug_wakeups() -> dict[str, int | bool]:
    """Wake-ups sent and batches drained for the running loop (test/debug aid)"""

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

def configure(options: dict[str, Any]) -> None:
    """Configure quorvex with a dictionary of options."""

def get_config() -> dict[str, Any]:
    """Get current configuration as a dictionary"""

def reset_config() -> None:
    """Reset configuration to defaults"""

def get_backend_info() -> dict[str, Any]:
    """Get current backend information."""
