"""``aiofiles.threadpool.binary``'s class names: quorvex's binary files and the byte streams' class."""

from .._binary import AsyncBufferedIOBase, AsyncBufferedReader, AsyncFileIO
from .._stdio import AsyncIndirectStream

AsyncIndirectBufferedIOBase = AsyncIndirectStream
AsyncIndirectBufferedReader = AsyncIndirectStream
AsyncIndirectFileIO = AsyncIndirectStream

__all__ = ["AsyncBufferedIOBase", "AsyncBufferedReader", "AsyncFileIO", "AsyncIndirectBufferedIOBase",
           "AsyncIndirectBufferedReader", "AsyncIndirectFileIO"]
