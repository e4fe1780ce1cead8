"""Awaitable ``os`` file-system calls (``quorvex.os``).

The names and signatures are those of the ``os`` module; each call runs off
the event loop and returns the same value or raises the same exception. The
file-system calls run their system call on quorvex's native worker pool and
are settled on the loop thread; ``makedirs``, ``removedirs`` and ``renames``
are built from them. ``scandir`` iteration, ``getcwd``, ``wrap`` and the
arguments the native calls do not take (``dir_fd`` and the like) go through
the generic path, ``_offload.call``. ``quorvex.os.path`` is
``quorvex.ospath``. Every function also accepts, and ignores, the ``loop``
and ``executor`` keywords that thread-pool wrappers take.
"""

from __future__ import annotations

import functools
import os
import os as _os
import sys
from typing import Any, Awaitable, Callable, TypeVar

from . import _offload, _quorvex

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


def _native(os_func: Callable[..., Any]) -> Callable[[Callable[..., Any]], Callable[..., Any]]:
    """Give the awaitable version of ``os_func`` its name, docstring and signature."""
    return functools.wraps(os_func)


# The calls below run their system call on quorvex's native worker pool and
# are settled on the loop thread (no Python thread per call); arguments that
# the native calls do not take (dir_fd, src_dir_fd, effective_ids, ...) go
# through the generic path with the os function itself.


@_native(_os.stat)
async def stat(path: Any, *, dir_fd: Any = None, follow_symlinks: bool = True,
               loop: Any = None, executor: Any = None) -> _os.stat_result:
    if dir_fd is None and (follow_symlinks or not isinstance(path, int)):
        return await _quorvex._os_stat(path, follow_symlinks)
    return await _offload.call(_os.stat, path, dir_fd=dir_fd, follow_symlinks=follow_symlinks)


@_native(_os.statvfs)
async def statvfs(path: Any, *, loop: Any = None, executor: Any = None) -> _os.statvfs_result:
    return await _quorvex._os_statvfs(path)


@_native(_os.sendfile)
async def sendfile(out_fd: int, in_fd: int, offset: int | None, count: int, *args: Any,
                   loop: Any = None, executor: Any = None, **kwargs: Any) -> int:
    if args or kwargs:
        return await _offload.call(_os.sendfile, out_fd, in_fd, offset, count, *args, **kwargs)
    return await _quorvex._os_sendfile(out_fd, in_fd, offset, count)


@_native(_os.rename)
async def rename(src: Any, dst: Any, *, src_dir_fd: Any = None, dst_dir_fd: Any = None,
                 loop: Any = None, executor: Any = None) -> None:
    if src_dir_fd is None and dst_dir_fd is None:
        return await _quorvex._os_rename(src, dst)
    return await _offload.call(_os.rename, src, dst, src_dir_fd=src_dir_fd, dst_dir_fd=dst_dir_fd)


@_native(_os.replace)
async def replace(src: Any, dst: Any, *, src_dir_fd: Any = None, dst_dir_fd: Any = None,
                  loop: Any = None, executor: Any = None) -> None:
    if src_dir_fd is None and dst_dir_fd is None:
        return await _quorvex._os_rename(src, dst)  # rename(2) replaces on POSIX
    return await _offload.call(_os.replace, src, dst, src_dir_fd=src_dir_fd, dst_dir_fd=dst_dir_fd)


@_native(_os.remove)
async def remove(path: Any, *, dir_fd: Any = None, loop: Any = None, executor: Any = None) -> None:
    if dir_fd is None:
        return await _quorvex._os_unlink(path)
    return await _offload.call(_os.remove, path, dir_fd=dir_fd)


@_native(_os.unlink)
async def unlink(path: Any, *, dir_fd: Any = None, loop: Any = None, executor: Any = None) -> None:
    if dir_fd is None:
        return await _quorvex._os_unlink(path)
    return await _offload.call(_os.unlink, path, dir_fd=dir_fd)


@_native(_os.mkdir)
async def mkdir(path: Any, mode: int = 0o777, *, dir_fd: Any = None,
                loop: Any = None, executor: Any = None) -> None:
    if dir_fd is None:
        return await _quorvex._os_mkdir(path, mode)
    return await _offload.call(_os.mkdir, path, mode, dir_fd=dir_fd)


@_native(_os.rmdir)
async def rmdir(path: Any, *, dir_fd: Any = None, loop: Any = None, executor: Any = None) -> None:
    if dir_fd is None:
        return await _quorvex._os_rmdir(path)
    return await _offload.call(_os.rmdir, path, dir_fd=dir_fd)


@_native(_os.link)
async def link(src: Any, dst: Any, *, src_dir_fd: Any = None, dst_dir_fd: Any = None,
               follow_symlinks: bool = True, loop: Any = None, executor: Any = None) -> None:
    if src_dir_fd is None and dst_dir_fd is None and follow_symlinks:
        return await _quorvex._os_link(src, dst)  # link(2), which os.link calls for these arguments
    return await _offload.call(_os.link, src, dst, src_dir_fd=src_dir_fd, dst_dir_fd=dst_dir_fd,
                               follow_symlinks=follow_symlinks)


@_native(_os.symlink)
async def symlink(src: Any, dst: Any, target_is_directory: bool = False, *, dir_fd: Any = None,
                  loop: Any = None, executor: Any = None) -> None:
    if dir_fd is None:
        return await _quorvex._os_symlink(src, dst)  # target_is_directory matters on Windows only
    return await _offload.call(_os.symlink, src, dst, target_is_directory, dir_fd=dir_fd)


@_native(_os.readlink)
async def readlink(path: Any, *, dir_fd: Any = None, loop: Any = None, executor: Any = None) -> Any:
    if dir_fd is None:
        return await _quorvex._os_readlink(path)
    return await _offload.call(_os.readlink, path, dir_fd=dir_fd)


@_native(_os.listdir)
async def listdir(path: Any = None, *, loop: Any = None, executor: Any = None) -> list[Any]:
    if path is None:
        path = "."
    if isinstance(path, int):  # a directory descriptor: the os function reads a duplicate of it
        return await _offload.call(_os.listdir, path)
    return await _quorvex._os_listdir(path)


async def _makedirs(name: Any, mode: int, exist_ok: bool) -> None:
    head, tail = _os.path.split(name)
    if not tail:
        head, tail = _os.path.split(head)
    if head and tail and not await path.exists(head):
        try:
            await _makedirs(head, 0o777, exist_ok)
        except FileExistsError:
            pass  # made meanwhile by someone else
        if tail == (_os.curdir.encode("ascii") if isinstance(tail, bytes) else _os.curdir):
            return
    try:
        await mkdir(name, mode)
    except OSError:
        if not exist_ok or not await path.isdir(name):
            raise


@_native(_os.makedirs)
async def makedirs(name: Any, mode: int = 0o777, exist_ok: bool = False, *,
                   loop: Any = None, executor: Any = None) -> None:
    await _makedirs(name, mode, exist_ok)


@_native(_os.removedirs)
async def removedirs(name: Any, *, loop: Any = None, executor: Any = None) -> None:
    await rmdir(name)
    head, tail = _os.path.split(name)
    if not tail:
        head, tail = _os.path.split(head)
    while head and tail:
        try:
            await rmdir(head)
        except OSError:
            break
        head, tail = _os.path.split(head)


@_native(_os.renames)
async def renames(old: Any, new: Any, *, loop: Any = None, executor: Any = None) -> None:
    head, tail = _os.path.split(new)
    if head and tail and not await path.exists(head):
        await makedirs(head)
    await rename(old, new)
    head, tail = _os.path.split(old)
    if head and tail:
        try:
            await removedirs(head)
        except OSError:
            pass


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


@_native(_os.access)
async def access(path: Any, mode: int, *, dir_fd: Any = None, effective_ids: bool = False,
                 follow_symlinks: bool = True, loop: Any = None, executor: Any = None) -> bool:
    if dir_fd is None and not effective_ids and follow_symlinks:
        return await _quorvex._os_access(path, mode)
    return await _offload.call(_os.access, path, mode, dir_fd=dir_fd, effective_ids=effective_ids,
                               follow_symlinks=follow_symlinks)


@_native(_os.fstat)
async def fstat(fd: int, *, loop: Any = None, executor: Any = None) -> _os.stat_result:
    return await _quorvex._os_fstat(fd)


@_native(_os.fsync)
async def fsync(fd: Any, *, loop: Any = None, executor: Any = None) -> None:
    return await _quorvex._os_fsync(fd)


@_native(_os.fdatasync)
async def fdatasync(fd: Any, *, loop: Any = None, executor: Any = None) -> None:
    return await _quorvex._os_fdatasync(fd)


getcwd = wrap(_os.getcwd)  # no native counterpart: the generic path

from . import ospath as path  # noqa: E402  (ospath imports wrap from here)
