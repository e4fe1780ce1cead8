"""Awaitable ``os`` file-system calls (``quorvex.os``).

The names and signatures are those of the ``os`` module; each call runs off
the event loop and returns the same value or raises the same exception. The
file-system calls run their system call on quorvex's native worker pool and
are settled on the loop thread; ``makedirs``, ``removedirs`` and ``renames``
are built from them. ``scandir`` (whose ``async for`` fetches entries in
batches, one hop per batch), ``walk`` (an async generator listing many
directories per hop), ``chmod``, ``utime``, ``getcwd``, ``wrap`` and the
arguments the native calls do not take (``dir_fd`` and the like) take the
thread hop (``_offload.hop``). ``quorvex.os.path`` is
``quorvex.ospath``. Every function also accepts, and ignores, the ``loop``
and ``executor`` keywords that thread-pool wrappers take.

``chown``, ``fchmod``, ``truncate``, ``ftruncate``, ``posix_fallocate``,
``posix_fadvise``, the extended-attribute calls (``getxattr``,
``setxattr``, ``listxattr``, ``removexattr``) and ``copy_file_range`` are
native too; an argument the native call does not take as it stands (a
``dir_fd``, a value of another type or outside the C type's range) goes to
the ``os`` function itself on the thread hop, which raises its own error.

Each function here with a native counterpart is the one place that maps its
``os`` function to the native call and to the fallback: it registers itself
in ``_offload.NATIVE_TWINS``, so ``_offload.call`` (and ``wrap``) given the
``os`` function run it too.
"""

from __future__ import annotations

import collections
import functools
import itertools
import os as _os
import threading
from typing import (TYPE_CHECKING, Any, AnyStr, AsyncIterator, Awaitable, Callable, Generic, Iterator,
                    Optional, ParamSpec, Protocol, Tuple, TypeVar, Union, overload)

from . import _offload, _quorvex
from ._pathtypes import (BytesPath, FileDescriptorOrPath, GenericPath, StrOrBytesPath, StrPath,
                         twin_of)

if TYPE_CHECKING:
    from typing_extensions import Buffer

_P = ParamSpec("_P")
_T = TypeVar("_T")
_F = TypeVar("_F", bound=Callable[..., Awaitable[Any]])


class _HasFileno(Protocol):
    def fileno(self) -> int: ...

__all__ = [
    "path", "stat", "lstat", "chmod", "utime", "statvfs", "sendfile", "rename", "renames",
    "replace", "remove",
    "unlink", "mkdir", "makedirs", "rmdir", "removedirs", "link", "symlink", "readlink",
    "listdir", "scandir", "walk", "access", "getcwd", "fstat", "fsync", "fdatasync", "wrap",
    "chown", "fchmod", "truncate", "ftruncate", "posix_fallocate", "posix_fadvise",
    "getxattr", "setxattr", "listxattr", "removexattr", "copy_file_range",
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


def _native_twin(blocking: Callable[..., Any]) -> Callable[[_F], _F]:
    """``twin_of(blocking)``, and the twin ``_offload.call`` runs for ``blocking``."""

    def apply(func: _F) -> _F:
        return _offload.register_twin(blocking)(twin_of(blocking)(func))

    return apply


# The calls below run their system call on quorvex's native worker pool and
# are settled on the loop thread (no Python thread per call); arguments that
# the native calls do not take (dir_fd, src_dir_fd, effective_ids, ...) take
# the thread hop with the os function itself.


@_native_twin(_os.stat)
async def stat(path: FileDescriptorOrPath, *, dir_fd: Optional[int] = None, follow_symlinks: bool = True,
               loop: Any = None, executor: Any = None) -> _os.stat_result:
    if dir_fd is None and (follow_symlinks or not isinstance(path, int)):
        return await _quorvex._os_stat(path, follow_symlinks)
    return await _offload.hop(_os.stat, path, dir_fd=dir_fd, follow_symlinks=follow_symlinks)


@_native_twin(_os.statvfs)
async def statvfs(path: FileDescriptorOrPath, *, loop: Any = None,
                  executor: Any = None) -> _os.statvfs_result:
    return await _quorvex._os_statvfs(path)


@_native_twin(_os.sendfile)
async def sendfile(out_fd: int, in_fd: int, offset: int | None, count: int, *args: Any,
                   loop: Any = None, executor: Any = None, **kwargs: Any) -> int:
    if args or kwargs:
        return await _offload.hop(_os.sendfile, out_fd, in_fd, offset, count, *args, **kwargs)
    return await _quorvex._os_sendfile(out_fd, in_fd, offset, count)


@_native_twin(_os.rename)
async def rename(src: StrOrBytesPath, dst: StrOrBytesPath, *, src_dir_fd: Optional[int] = None,
                 dst_dir_fd: Optional[int] = None,
                 loop: Any = None, executor: Any = None) -> None:
    if src_dir_fd is None and dst_dir_fd is None:
        return await _quorvex._os_rename(src, dst)
    return await _offload.hop(_os.rename, src, dst, src_dir_fd=src_dir_fd, dst_dir_fd=dst_dir_fd)


@_native_twin(_os.replace)
async def replace(src: StrOrBytesPath, dst: StrOrBytesPath, *, src_dir_fd: Optional[int] = None,
                  dst_dir_fd: Optional[int] = None,
                  loop: Any = None, executor: Any = None) -> None:
    if src_dir_fd is None and dst_dir_fd is None:
        return await _quorvex._os_rename(src, dst)  # rename(2) replaces on POSIX
    return await _offload.hop(_os.replace, src, dst, src_dir_fd=src_dir_fd, dst_dir_fd=dst_dir_fd)


@_native_twin(_os.remove)
async def remove(path: StrOrBytesPath, *, dir_fd: Optional[int] = None, loop: Any = None,
                 executor: Any = None) -> None:
    if dir_fd is None:
        return await _quorvex._os_unlink(path)
    return await _offload.hop(_os.remove, path, dir_fd=dir_fd)


@_native_twin(_os.unlink)
async def unlink(path: StrOrBytesPath, *, dir_fd: Optional[int] = None, loop: Any = None,
                 executor: Any = None) -> None:
    if dir_fd is None:
        return await _quorvex._os_unlink(path)
    return await _offload.hop(_os.unlink, path, dir_fd=dir_fd)


@_native_twin(_os.mkdir)
async def mkdir(path: StrOrBytesPath, mode: int = 0o777, *, dir_fd: Optional[int] = None,
                loop: Any = None, executor: Any = None) -> None:
    if dir_fd is None:
        return await _quorvex._os_mkdir(path, mode)
    return await _offload.hop(_os.mkdir, path, mode, dir_fd=dir_fd)


@_native_twin(_os.rmdir)
async def rmdir(path: StrOrBytesPath, *, dir_fd: Optional[int] = None, loop: Any = None,
                executor: Any = None) -> None:
    if dir_fd is None:
        return await _quorvex._os_rmdir(path)
    return await _offload.hop(_os.rmdir, path, dir_fd=dir_fd)


@_native_twin(_os.link)
async def link(src: StrOrBytesPath, dst: StrOrBytesPath, *, src_dir_fd: Optional[int] = None,
               dst_dir_fd: Optional[int] = None,
               follow_symlinks: bool = True, loop: Any = None, executor: Any = None) -> None:
    if src_dir_fd is None and dst_dir_fd is None and follow_symlinks:
        return await _quorvex._os_link(src, dst)  # link(2), which os.link calls for these arguments
    return await _offload.hop(_os.link, src, dst, src_dir_fd=src_dir_fd, dst_dir_fd=dst_dir_fd,
                               follow_symlinks=follow_symlinks)


@_native_twin(_os.symlink)
async def symlink(src: StrOrBytesPath, dst: StrOrBytesPath, target_is_directory: bool = False, *,
                  dir_fd: Optional[int] = None,
                  loop: Any = None, executor: Any = None) -> None:
    if dir_fd is None:
        return await _quorvex._os_symlink(src, dst)  # target_is_directory matters on Windows only
    return await _offload.hop(_os.symlink, src, dst, target_is_directory, dir_fd=dir_fd)


@_native_twin(_os.readlink)
async def readlink(path: GenericPath[AnyStr], *, dir_fd: Optional[int] = None,
                   loop: Any = None, executor: Any = None) -> AnyStr:
    if dir_fd is None:
        target: AnyStr = await _quorvex._os_readlink(path)
        return target
    return await _offload.hop(_os.readlink, path, dir_fd=dir_fd)


@overload
async def listdir(path: Optional[StrPath] = None, *, loop: Any = None,
                  executor: Any = None) -> list[str]: ...
@overload
async def listdir(path: BytesPath, *, loop: Any = None, executor: Any = None) -> list[bytes]: ...
@overload
async def listdir(path: int, *, loop: Any = None, executor: Any = None) -> list[str]: ...
@_native_twin(_os.listdir)
async def listdir(path: Optional[FileDescriptorOrPath] = None, *, loop: Any = None,
                  executor: Any = None) -> Union[list[str], list[bytes]]:
    if path is None:
        path = "."
    if isinstance(path, int):  # a directory descriptor: the os function reads a duplicate of it
        return await _offload.hop(_os.listdir, path)
    return await _quorvex._os_listdir(path)


async def _makedirs(name: StrOrBytesPath, mode: int, exist_ok: bool) -> None:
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


@twin_of(_os.makedirs)
async def makedirs(name: StrOrBytesPath, mode: int = 0o777, exist_ok: bool = False, *,
                   loop: Any = None, executor: Any = None) -> None:
    await _makedirs(name, mode, exist_ok)


@twin_of(_os.removedirs)
async def removedirs(name: StrOrBytesPath, *, loop: Any = None, executor: Any = None) -> None:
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


@twin_of(_os.renames)
async def renames(old: StrOrBytesPath, new: StrOrBytesPath, *, loop: Any = None,
                  executor: Any = None) -> None:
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


class ScandirIterator(Generic[AnyStr]):
    """What ``await quorvex.os.scandir(path)`` gives: the ``os.scandir`` iterator, also async.

    Plain ``for`` and ``with`` work as on ``os.scandir``'s iterator;
    ``async for`` fetches the entries off the event loop in batches (one
    hop per batch, not per entry) and ``async with`` closes it.
    """

    _FIRST_BATCH = 256
    _LARGEST_BATCH = 4096

    def __init__(self, iterator: Any) -> None:  # os.scandir's iterator, which has no public type
        self._iterator: Any = iterator
        self._batch: collections.deque[_os.DirEntry[AnyStr]] = collections.deque()
        self._batch_size = self._FIRST_BATCH
        self._exhausted = False
        # A batch being read holds `_reading`; closing meanwhile (a cancelled
        # `async for` leaving `async with`) must not free the directory under
        # it: whichever side sees the other finish closes, both may.
        self._reading = threading.Lock()
        self._closed = False

    def __iter__(self) -> "ScandirIterator[AnyStr]":
        return self

    def __next__(self) -> "_os.DirEntry[AnyStr]":
        if self._batch:
            return self._batch.popleft()
        entry: _os.DirEntry[AnyStr] = next(self._iterator)
        return entry

    def __enter__(self) -> "ScandirIterator[AnyStr]":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def close(self) -> None:
        """Release the directory handle (once a batch being read has been read)."""
        self._batch.clear()
        self._closed = True
        self._close_if_idle()

    def _close_if_idle(self) -> None:
        if self._closed and self._reading.acquire(blocking=False):
            try:
                self._iterator.close()
            finally:
                self._reading.release()

    def _read_batch(self, count: int) -> "list[_os.DirEntry[AnyStr]]":
        """Worker: up to ``count`` entries."""
        with self._reading:
            entries = [] if self._closed else _take(self._iterator, count)
        self._close_if_idle()
        return entries

    def __aiter__(self) -> "ScandirIterator[AnyStr]":
        return self

    async def __anext__(self) -> "_os.DirEntry[AnyStr]":
        if not self._batch and not self._exhausted:
            size = self._batch_size
            self._batch_size = min(size * 2, self._LARGEST_BATCH)
            entries = await _offload.call(self._read_batch, size)
            self._exhausted = self._closed or len(entries) < size
            if not self._closed:
                self._batch.extend(entries)
        if not self._batch:
            raise StopAsyncIteration
        return self._batch.popleft()

    async def __aenter__(self) -> "ScandirIterator[AnyStr]":
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        self.close()


def _take(iterator: Iterator[_T], count: int) -> list[_T]:
    return list(itertools.islice(iterator, count))


@overload
async def scandir(path: None = None, *, loop: Any = None,
                  executor: Any = None) -> ScandirIterator[str]: ...
@overload
async def scandir(path: int, *, loop: Any = None, executor: Any = None) -> ScandirIterator[str]: ...
@overload
async def scandir(path: GenericPath[AnyStr], *, loop: Any = None,
                  executor: Any = None) -> ScandirIterator[AnyStr]: ...
async def scandir(path: Any = None, *, loop: Any = None, executor: Any = None) -> ScandirIterator[Any]:
    """Awaitable ``os.scandir``: the directory is opened off the event loop."""
    scan = _os.scandir
    return ScandirIterator(await _offload.call(scan) if path is None else await _offload.call(scan, path))


# ---- walk -------------------------------------------------------------------
#
# os.walk's traversal, with the directories listed off the loop and read
# ahead: one hop lists the directory the walk needs next and, in the order
# the walk will visit them, the ones after it (as if the caller prunes
# nothing), up to a budget that grows from hop to hop. The walk takes its
# listings from what was read ahead; when the caller has pruned or the
# read-ahead ran out, the next hop starts where the walk stands.


class _Listing:
    """One directory as os.walk reads it (on a worker): names split by kind, or the error."""

    __slots__ = ("dirs", "nondirs", "walk_dirs", "error", "skipped")

    def __init__(self, top: Any, topdown: bool, followlinks: bool, check_link: bool) -> None:
        self.dirs: list[Any] = []
        self.nondirs: list[Any] = []
        self.walk_dirs: list[Any] = []  # bottom-up: the subdirectories to descend into
        self.error: Optional[OSError] = None
        # Top-down, os.walk skips a subdirectory that is a link unless told to follow links.
        self.skipped = check_link and _os.path.islink(top)
        if self.skipped:
            return
        try:
            scandir_it = _os.scandir(top)
        except OSError as error:
            self.error = error
            return
        with scandir_it:
            while True:
                try:
                    try:
                        entry = next(scandir_it)
                    except StopIteration:
                        break
                except OSError as error:  # os.walk reports it and yields nothing for top
                    self.error = error
                    return
                try:
                    is_dir = entry.is_dir()
                except OSError:
                    is_dir = False
                (self.dirs if is_dir else self.nondirs).append(entry.name)
                if not topdown and is_dir:
                    if not followlinks:
                        try:
                            if entry.is_symlink():
                                continue
                        except OSError:
                            pass
                    self.walk_dirs.append(entry.path)


_FIRST_READ_AHEAD = 16
_LARGEST_READ_AHEAD = 512


def _read_ahead(pending: list[Tuple[Any, bool]], topdown: bool, followlinks: bool,
                budget: int) -> dict[Any, _Listing]:
    """Worker: lists the directories of ``pending`` (a walk's stack, next last) in walk order."""
    stack = list(pending)
    listed: dict[Any, _Listing] = {}
    while stack and len(listed) < budget:
        top, check_link = stack.pop()
        if top in listed:
            continue
        listing = listed[top] = _Listing(top, topdown, followlinks, check_link)
        if topdown:
            stack.extend((_os.path.join(top, name), not followlinks) for name in reversed(listing.dirs))
        else:
            stack.extend((name, False) for name in reversed(listing.walk_dirs))
    return listed


class _Visited:
    """Bottom-up: a directory's triple, yielded once its subdirectories are done."""

    __slots__ = ("triple",)

    def __init__(self, triple: Tuple[Any, list[Any], list[Any]]) -> None:
        self.triple = triple


async def walk(top: GenericPath[AnyStr], topdown: bool = True,
               onerror: Optional[Callable[[OSError], object]] = None,
               followlinks: bool = False) -> AsyncIterator[Tuple[AnyStr, list[AnyStr], list[AnyStr]]]:
    """Awaitable ``os.walk``: ``async for dirpath, dirnames, filenames in walk(top)``.

    Yields what ``os.walk`` yields, in its order, with its arguments: top-down
    the caller may prune ``dirnames`` in place; ``onerror`` is called (on the
    loop thread) with each ``OSError`` of listing a directory. Directories are
    listed off the event loop and read ahead of the caller, many per hop.
    """
    stack: list[Any] = [(_os.fspath(top), False)]
    listed: dict[Any, _Listing] = {}
    budget = _FIRST_READ_AHEAD
    while stack:
        item = stack.pop()
        if isinstance(item, _Visited):
            yield item.triple
            continue
        path, check_link = item
        listing = listed.pop(path, None)
        if listing is None:
            pending = [i for i in stack if not isinstance(i, _Visited)] + [item]
            listed = await _offload.call(_read_ahead, pending, topdown, followlinks, budget)
            budget = min(budget * 2, _LARGEST_READ_AHEAD)
            listing = listed.pop(path)
        if listing.skipped:
            continue
        if listing.error is not None:
            if onerror is not None:
                onerror(listing.error)
            continue
        if topdown:
            yield path, listing.dirs, listing.nondirs
            stack.extend((_os.path.join(path, name), not followlinks) for name in reversed(listing.dirs))
        else:
            stack.append(_Visited((path, listing.dirs, listing.nondirs)))
            stack.extend((name, False) for name in reversed(listing.walk_dirs))


@_native_twin(_os.access)
async def access(path: FileDescriptorOrPath, mode: int, *, dir_fd: Optional[int] = None,
                 effective_ids: bool = False,
                 follow_symlinks: bool = True, loop: Any = None, executor: Any = None) -> bool:
    if dir_fd is None and not effective_ids and follow_symlinks and not isinstance(path, int):
        return await _quorvex._os_access(path, mode)
    return await _offload.hop(_os.access, path, mode, dir_fd=dir_fd, effective_ids=effective_ids,
                               follow_symlinks=follow_symlinks)


@_native_twin(_os.lstat)
async def lstat(path: StrOrBytesPath, *, dir_fd: Optional[int] = None,
                loop: Any = None, executor: Any = None) -> _os.stat_result:
    if dir_fd is None:
        return await _quorvex._os_stat(path, False)
    return await _offload.hop(_os.lstat, path, dir_fd=dir_fd)


@twin_of(_os.chmod)
async def chmod(path: FileDescriptorOrPath, mode: int, *, dir_fd: Optional[int] = None,
                follow_symlinks: bool = True, loop: Any = None, executor: Any = None) -> None:
    return await _offload.hop(_os.chmod, path, mode, dir_fd=dir_fd, follow_symlinks=follow_symlinks)


@twin_of(_os.utime)
async def utime(path: FileDescriptorOrPath,
                times: Optional[Tuple[Union[int, float], Union[int, float]]] = None, *,
                ns: Optional[Tuple[int, int]] = None, dir_fd: Optional[int] = None,
                follow_symlinks: bool = True, loop: Any = None, executor: Any = None) -> None:
    if ns is None:
        return await _offload.hop(_os.utime, path, times, dir_fd=dir_fd,
                                   follow_symlinks=follow_symlinks)
    return await _offload.hop(_os.utime, path, times, ns=ns, dir_fd=dir_fd,
                               follow_symlinks=follow_symlinks)


@_native_twin(_os.fstat)
async def fstat(fd: int, *, loop: Any = None, executor: Any = None) -> _os.stat_result:
    return await _quorvex._os_fstat(fd)


@_native_twin(_os.fsync)
async def fsync(fd: "int | _HasFileno", *, loop: Any = None, executor: Any = None) -> None:
    return await _quorvex._os_fsync(fd)


@_native_twin(_os.fdatasync)
async def fdatasync(fd: "int | _HasFileno", *, loop: Any = None, executor: Any = None) -> None:
    return await _quorvex._os_fdatasync(fd)


@twin_of(_os.getcwd)
async def getcwd(*, loop: Any = None, executor: Any = None) -> str:
    return await _offload.hop(_os.getcwd)  # no native counterpart: the thread hop


@_native_twin(_os.open)
async def _open(path: StrOrBytesPath, flags: int, mode: int = 0o777, *, dir_fd: Optional[int] = None,
                loop: Any = None, executor: Any = None) -> int:
    # Private: the high-level API opens descriptors for its own files only
    # (``quorvex.tempfile``); users open files with ``quorvex.open``.
    if dir_fd is None and _is_path(path) and _in((-(1 << 31), 1 << 31), flags, mode):
        return await _quorvex._os_open(path, flags, mode)
    return await _offload.hop(_os.open, path, flags, mode, dir_fd=dir_fd)


# ---- ownership, size, space, extended attributes, in-kernel copies ----------
#
# The native calls take a path (str, bytes, os.PathLike) or a descriptor and
# C integers; whatever else the os function accepts or refuses is left to it.

_OFF_T = (-(1 << 63), 1 << 63)
_ID_T = (-1, 1 << 31)  # -1 leaves the id as it is; above 2**31 the os function judges


def _is_path(value: Any) -> bool:
    """A name the native calls take: str, bytes or os.PathLike, with no NUL (the os function words that error)."""
    try:
        name = _os.fspath(value)
    except TypeError:
        return False
    return (b"\0" if isinstance(name, bytes) else "\0") not in name


def _is_target(value: Any, follow_symlinks: bool = True) -> bool:
    """A path, or a descriptor where symbolic links are followed (the os function refuses the rest)."""
    return _is_path(value) or (type(value) is int and follow_symlinks)


def _in(bounds: Tuple[int, int], *values: object) -> bool:
    return all(type(v) is int and bounds[0] <= v < bounds[1] for v in values)


@_native_twin(_os.chown)
async def chown(path: FileDescriptorOrPath, uid: int, gid: int, *, dir_fd: Optional[int] = None,
                follow_symlinks: bool = True, loop: Any = None, executor: Any = None) -> None:
    if dir_fd is None and _is_target(path, follow_symlinks) and _in(_ID_T, uid, gid):
        return await _quorvex._os_chown(path, uid, gid, follow_symlinks)
    return await _offload.hop(_os.chown, path, uid, gid, dir_fd=dir_fd, follow_symlinks=follow_symlinks)


@_native_twin(_os.fchmod)
async def fchmod(fd: int, mode: int, *, loop: Any = None, executor: Any = None) -> None:
    if _in(_OFF_T, fd) and _in((0, 1 << 31), mode):
        return await _quorvex._os_fchmod(fd, mode)
    return await _offload.hop(_os.fchmod, fd, mode)


@_native_twin(_os.truncate)
async def truncate(path: FileDescriptorOrPath, length: int, *, loop: Any = None,
                   executor: Any = None) -> None:
    if _is_target(path) and _in(_OFF_T, length):
        return await _quorvex._os_truncate(path, length)
    return await _offload.hop(_os.truncate, path, length)


@_native_twin(_os.ftruncate)
async def ftruncate(fd: int, length: int, *, loop: Any = None, executor: Any = None) -> None:
    if type(fd) is int and _in(_OFF_T, length):
        return await _quorvex._os_truncate(fd, length)
    return await _offload.hop(_os.ftruncate, fd, length)


@_native_twin(_os.posix_fallocate)
async def posix_fallocate(fd: int, offset: int, len: int, /, *, loop: Any = None,
                          executor: Any = None) -> None:
    if type(fd) is int and _in(_OFF_T, offset, len):
        return await _quorvex._os_posix_fallocate(fd, offset, len)
    return await _offload.hop(_os.posix_fallocate, fd, offset, len)


@_native_twin(_os.posix_fadvise)
async def posix_fadvise(fd: int, offset: int, len: int, advice: int, /, *, loop: Any = None,
                        executor: Any = None) -> None:
    if type(fd) is int and _in(_OFF_T, offset, len) and _in((-(1 << 31), 1 << 31), advice):
        return await _quorvex._os_posix_fadvise(fd, offset, len, advice)
    return await _offload.hop(_os.posix_fadvise, fd, offset, len, advice)


@_native_twin(_os.getxattr)
async def getxattr(path: FileDescriptorOrPath, attribute: StrOrBytesPath, *,
                   follow_symlinks: bool = True, loop: Any = None, executor: Any = None) -> bytes:
    if _is_target(path, follow_symlinks) and _is_path(attribute):
        return await _quorvex._os_getxattr(path, attribute, follow_symlinks)
    return await _offload.hop(_os.getxattr, path, attribute, follow_symlinks=follow_symlinks)


@_native_twin(_os.setxattr)
async def setxattr(path: FileDescriptorOrPath, attribute: StrOrBytesPath, value: "Buffer",
                   flags: int = 0, *, follow_symlinks: bool = True, loop: Any = None,
                   executor: Any = None) -> None:
    if (_is_target(path, follow_symlinks) and _is_path(attribute)
            and isinstance(value, (bytes, bytearray, memoryview)) and _in((-(1 << 31), 1 << 31), flags)):
        return await _quorvex._os_setxattr(path, attribute, value, flags, follow_symlinks)
    return await _offload.hop(_os.setxattr, path, attribute, value, flags,
                               follow_symlinks=follow_symlinks)


@_native_twin(_os.removexattr)
async def removexattr(path: FileDescriptorOrPath, attribute: StrOrBytesPath, *,
                      follow_symlinks: bool = True, loop: Any = None, executor: Any = None) -> None:
    if _is_target(path, follow_symlinks) and _is_path(attribute):
        return await _quorvex._os_removexattr(path, attribute, follow_symlinks)
    return await _offload.hop(_os.removexattr, path, attribute, follow_symlinks=follow_symlinks)


@_native_twin(_os.listxattr)
async def listxattr(path: Optional[FileDescriptorOrPath] = None, *, follow_symlinks: bool = True,
                    loop: Any = None, executor: Any = None) -> list[str]:
    if path is not None and _is_target(path, follow_symlinks):
        return await _quorvex._os_listxattr(path, follow_symlinks)
    return await _offload.hop(_os.listxattr, path, follow_symlinks=follow_symlinks)


@_native_twin(_os.copy_file_range)
async def copy_file_range(src: int, dst: int, count: int, offset_src: Optional[int] = None,
                          offset_dst: Optional[int] = None, *, loop: Any = None,
                          executor: Any = None) -> int:
    offsets = [o for o in (offset_src, offset_dst) if o is not None]
    if type(src) is int and type(dst) is int and _in((0, 1 << 63), count) and _in(_OFF_T, *offsets):
        return await _quorvex._os_copy_file_range(src, dst, count, offset_src, offset_dst)
    return await _offload.hop(_os.copy_file_range, src, dst, count, offset_src, offset_dst)


# Last: ospath's calls reach the twins above through _offload's table.
from . import ospath as path  # noqa: E402
