"""Awaitable ``os`` file-system calls (``quorvex.os``).

The names and signatures are those of the ``os`` module; each call runs off
the event loop (through quorvex's one blocking-call gateway) and returns the
same value or raises the same exception. ``quorvex.os.path`` is
``quorvex.ospath``. Every function also accepts, and ignores, the ``loop``
and ``executor`` keywords that thread-pool wrappers take.
"""

from __future__ import annotations

import functools
import os
import os as _os
import sys
from typing import Any, Awaitable, Callable, TypeVar

from . import _offload

if sys.version_info >= (3, 10):
    from typing import ParamSpec
else:  # pragma: no cover
    from typing_extensions import ParamSpec

_P = ParamSpec("_P")
_T = TypeVar("_T")

__all__ = [
    "path", "stat", "statvfs", "sendfile", "rename", "renames", "replace", "remove",
    "unlink", "mkdir", "makedirs", "rmdir", "removedirs", "link", "symlink", "readlink",
    "listdir", "scandir", "access", "getcwd", "fstat", "fsync", "fdatasync", "wrap",
]


def wrap(func: Callable[_P, _T]) -> Callable[_P, Awaitable[_T]]:
    """Make an awaitable version of the blocking function ``func``.

    The result has ``func``'s name, docstring and parameters; calling it runs
    ``func`` off the event loop. The ``loop`` and ``executor`` keywords are
    accepted for compatibility and ignored.
    """

    @functools.wraps(func)
    async def run(*args: Any, loop: Any = None, executor: Any = None, **kwargs: Any) -> _T:
        return await _offload.call(func, *args, **kwargs)

    return run


stat = wrap(_os.stat)
statvfs = wrap(_os.statvfs)
sendfile = wrap(_os.sendfile)
rename = wrap(_os.rename)
renames = wrap(_os.renames)
replace = wrap(_os.replace)
remove = wrap(_os.remove)
unlink = wrap(_os.unlink)
mkdir = wrap(_os.mkdir)
makedirs = wrap(_os.makedirs)
rmdir = wrap(_os.rmdir)
removedirs = wrap(_os.removedirs)
link = wrap(_os.link)
symlink = wrap(_os.symlink)
readlink = wrap(_os.readlink)
listdir = wrap(_os.listdir)


class ScandirIterator:
    """What ``await quorvex.os.scandir(path)`` gives: the ``os.scandir`` iterator, also async.

    Plain ``for`` and ``with`` work as on ``os.scandir``'s iterator;
    ``async for`` fetches each entry off the event loop and ``async with``
    closes it.
    """

    def __init__(self, iterator: Any) -> None:
        self._iterator = iterator

    def __iter__(self) -> "ScandirIterator":
        return self

    def __next__(self) -> Any:
        return next(self._iterator)

    def __enter__(self) -> "ScandirIterator":
        self._iterator.__enter__()
        return self

    def __exit__(self, *exc_info: Any) -> Any:
        return self._iterator.__exit__(*exc_info)

    def close(self) -> Any:
        """Release the directory handle."""
        return self._iterator.close()

    def __aiter__(self) -> "ScandirIterator":
        return self

    async def __anext__(self) -> Any:
        entry = await _offload.call(next, self._iterator, _END)
        if entry is _END:
            raise StopAsyncIteration
        return entry

    async def __aenter__(self) -> "ScandirIterator":
        self._iterator.__enter__()
        return self

    async def __aexit__(self, *exc_info: Any) -> Any:
        return self._iterator.__exit__(*exc_info)


_END = object()


async def scandir(path: Any = None, *, loop: Any = None, executor: Any = None) -> ScandirIterator:
    """Awaitable ``os.scandir``: the directory is opened off the event loop."""
    scan = os.scandir
    return ScandirIterator(await _offload.call(scan) if path is None else await _offload.call(scan, path))

access = wrap(_os.access)
getcwd = wrap(_os.getcwd)
fstat = wrap(_os.fstat)
fsync = wrap(_os.fsync)
fdatasync = wrap(_os.fdatasync)

from . import ospath as path  # noqa: E402  (ospath imports wrap from here)
