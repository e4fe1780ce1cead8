"""Each contender's file object, opened the way its users open one.

Rows k and s read lines, chunks and whole files and append log lines
through the object a user of each library holds: the built-in file inside
the coroutine (the baseline), the built-in file with every call handed to a
thread (executor, to_thread), or the library's own async file. Every object
answers ``await f.readline()``, ``async for line in f``, ``await
f.read(n)``, ``await f.write(data)`` and (but aiofile's) ``await
f.seek(offset, whence)``, and is opened with ``async with``.
"""

from __future__ import annotations

import importlib
from typing import Any, Awaitable, Callable

from .contenders import OffloadContender, Unsupported


class OpenThenEnter:
    """``async with`` over an open that must be awaited first (anyio.open_file)."""

    def __init__(self, opening: Awaitable[Any]) -> None:
        self._opening = opening
        self._file: Any = None

    async def __aenter__(self) -> Any:
        self._file = await self._opening
        return await self._file.__aenter__()

    async def __aexit__(self, *exc_info: Any) -> Any:
        return await self._file.__aexit__(*exc_info)


class _Inline:
    """The built-in file, called inside the coroutine: nothing ever suspends."""

    def __init__(self, path: str, mode: str, kwargs: dict):
        self._args = (path, mode, kwargs)
        self._file: Any = None

    async def __aenter__(self) -> "_Inline":
        path, mode, kwargs = self._args
        self._file = open(path, mode, **kwargs)
        return self

    async def __aexit__(self, *exc_info: Any) -> None:
        self._file.close()

    async def readline(self):
        return self._file.readline()

    def __aiter__(self) -> "_Inline":
        return self

    async def __anext__(self):
        line = self._file.readline()
        if not line:
            raise StopAsyncIteration
        return line

    async def read(self, size: int = -1):
        return self._file.read(size)

    async def write(self, data):
        return self._file.write(data)

    async def seek(self, offset: int, whence: int = 0):
        return self._file.seek(offset, whence)


class _Threaded(_Inline):
    """The built-in file with every call (open and close too) on a thread."""

    def __init__(self, submit: Callable[..., Any], path: str, mode: str, kwargs: dict):
        super().__init__(path, mode, kwargs)
        self._submit = submit

    async def __aenter__(self) -> "_Threaded":
        path, mode, kwargs = self._args
        self._file = await self._submit(lambda: open(path, mode, **kwargs))
        return self

    async def __aexit__(self, *exc_info: Any) -> None:
        await self._submit(self._file.close)

    async def readline(self):
        return await self._submit(self._file.readline)

    async def __anext__(self):
        line = await self._submit(self._file.readline)
        if not line:
            raise StopAsyncIteration
        return line

    async def read(self, size: int = -1):
        return await self._submit(self._file.read, size)

    async def write(self, data):
        return await self._submit(self._file.write, data)

    async def seek(self, offset: int, whence: int = 0):
        return await self._submit(self._file.seek, offset, whence)


def opener(c: Any) -> Callable[..., Any]:
    """``open(path, mode, **kwargs)`` for contender `c`, giving an async
    context manager over its file object. ``buffering`` is dropped where the
    library has no such argument (its writes are unbuffered anyway)."""
    name = c.name
    if name == "sync":
        return lambda path, mode="r", **kw: _Inline(path, mode, kw)
    if isinstance(c, OffloadContender):
        return lambda path, mode="r", **kw: _Threaded(c.submit, path, mode, kw)
    if name == "aiofiles":
        return importlib.import_module("aiofiles").open
    if name == "anyio":
        anyio = importlib.import_module("anyio")
        return lambda *a, **kw: OpenThenEnter(anyio.open_file(*a, **kw))
    if name == "aiofile":
        async_open = importlib.import_module("aiofile").async_open
        return lambda path, mode="r", buffering=None, **kw: async_open(path, mode, **kw)
    if name.startswith("quorvex"):
        qv = importlib.import_module("quorvex")
        if not hasattr(qv, "open"):
            raise Unsupported("this quorvex has no high-level open")

        def quorvex_open(*args: Any, **kwargs: Any) -> Any:
            c.use_backend()
            return qv.open(*args, **kwargs)
        return quorvex_open
    raise Unsupported("no file object of its own")
