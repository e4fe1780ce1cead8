"""Awaitable ``shutil`` file copies and tree operations (``quorvex.shutil``).

``copyfile``, ``copy``, ``copy2``, ``copymode``, ``copystat``, ``copytree``,
``move`` and ``rmtree`` take ``shutil``'s arguments, return its values and
raise its exceptions (``SameFileError``, ``SpecialFileError``,
``IsADirectoryError``, ``shutil.Error``, ...); each runs off the event loop.

A large regular file is copied into preallocated space by several threads
at once, each moving its own range with positional reads and writes; a
small one with the kernel's in-place copy (``copy_file_range``), falling
back to ``sendfile`` and then to reads and writes as the kernel allows.
``copytree`` and ``move`` copy their files the same way. Cancelling the
awaiting task stops a copy between chunks; the descriptors are always
closed by the copy itself.

The callbacks of ``rmtree`` (``onerror``/``onexc``), ``copytree``'s
``ignore`` and a custom ``copy_function`` run on the worker thread.
"""

from __future__ import annotations

import concurrent.futures
import errno
import os
import shutil as _shutil
import stat
import sys
import threading
from typing import Any, Callable, Iterable, Optional, TypeVar, Union

from . import _offload, _quorvex
from ._pathtypes import StrOrBytesPath, StrPath, twin_of

__all__ = ["copyfile", "copy", "copy2", "copymode", "copystat", "copytree", "move", "rmtree",
           "Error", "SameFileError", "SpecialFileError"]

Error = _shutil.Error
SameFileError = _shutil.SameFileError
SpecialFileError = _shutil.SpecialFileError

_PathT = TypeVar("_PathT", bound=StrOrBytesPath)

_PARALLEL_FROM = 16 << 20   # smaller files: one thread, the kernel's in-place copy
_RANGES = 4                 # threads sharing a large copy
_CHUNK = 1 << 20            # bytes per positional read and write

_range_pool: Optional[concurrent.futures.ThreadPoolExecutor] = None
_range_pool_lock = threading.Lock()


def _pool() -> concurrent.futures.ThreadPoolExecutor:
    global _range_pool
    with _range_pool_lock:
        if _range_pool is None:
            _range_pool = concurrent.futures.ThreadPoolExecutor(
                _RANGES - 1, thread_name_prefix="quorvex-copy")
        return _range_pool


# ---- the blocking copy (worker threads) ---------------------------------------


def _copy_range(fin: int, fout: int, start: int, end: int, stop: threading.Event) -> int:
    """Copies [start, end) with positional calls; gives where the source ended (``end`` if not sooner)."""
    buf = bytearray(min(_CHUNK, max(end - start, 1)))
    view = memoryview(buf)
    offset = start
    while offset < end and not stop.is_set():
        n = os.preadv(fin, [view[:min(_CHUNK, end - offset)]], offset)
        if n == 0:
            return offset
        written = 0
        while written < n:
            written += os.pwrite(fout, view[written:n], offset + written)
        offset += n
    return end


def _copy_rest(fin: int, fout: int, offset: int) -> None:
    """Copies from ``offset`` to the source's end: in place, else by sendfile, else by reads and writes."""
    os.lseek(fin, offset, os.SEEK_SET)
    os.lseek(fout, offset, os.SEEK_SET)
    in_place = getattr(os, "copy_file_range", None)
    ways: list[Callable[[], int]] = [lambda: os.sendfile(fout, fin, None, 1 << 30)]
    if in_place is not None:
        ways.insert(0, lambda: in_place(fin, fout, 1 << 30))
    for way in ways:
        copied = 0
        try:
            while n := way():
                copied += n
        except OSError as e:
            # Not between these files on this kernel: the next way, if nothing was copied yet.
            if copied or e.errno not in (errno.EXDEV, errno.ENOSYS, errno.EINVAL, errno.EOPNOTSUPP,
                                         errno.ENOTSUP, errno.EBADF, errno.ETXTBSY):
                raise
            continue
        if copied:
            return
        # Nothing copied: an empty source, or one (such as /proc's files) these calls see as empty.
    while True:
        data = os.read(fin, _CHUNK)
        if not data:
            return
        view = memoryview(data)
        while view:
            view = view[os.write(fout, view):]


def _copy_contents(fin: int, fout: int, stop: threading.Event) -> None:
    size = os.fstat(fin).st_size
    if size < _PARALLEL_FROM or not stat.S_ISREG(os.fstat(fout).st_mode):
        _copy_rest(fin, fout, 0)
        return
    _quorvex._preallocate(fout, size)
    per = -(-size // _RANGES)
    bounds = [(i * per, min(size, (i + 1) * per)) for i in range(_RANGES)]
    others = [_pool().submit(_copy_range, fin, fout, a, b, stop) for a, b in bounds[1:]]
    for other in others:  # a failed range stops the rest: the copy fails as a whole
        other.add_done_callback(lambda f: stop.set() if f.exception() is not None else None)
    try:
        ends = [_copy_range(fin, fout, *bounds[0], stop)]
    except BaseException:
        stop.set()
        raise
    finally:
        concurrent.futures.wait(others)  # the descriptors outlive every range
    ends += [f.result() for f in others]
    if stop.is_set():
        return
    shrunk = [end for end, (_, bound) in zip(ends, bounds) if end < bound]
    if shrunk:  # the source was cut short meanwhile: the copy ends where it ended
        os.ftruncate(fout, min(shrunk))
    else:
        _copy_rest(fin, fout, size)  # and what was appended meanwhile


def _copyfile_blocking(src: Any, dst: Any, follow_symlinks: bool = True,
                       stop: Optional[threading.Event] = None) -> Any:
    """``shutil.copyfile`` with the fast copy of the contents."""
    sys.audit("shutil.copyfile", src, dst)
    if _samefile(src, dst):
        raise SameFileError("{!r} and {!r} are the same file".format(src, dst))
    for fn in (src, dst):
        try:
            st = os.stat(fn)
        except OSError:
            continue
        if stat.S_ISFIFO(st.st_mode):
            fn = fn.path if isinstance(fn, os.DirEntry) else fn
            raise SpecialFileError("`%s` is a named pipe" % fn)
    if not follow_symlinks and os.path.islink(src):
        os.symlink(os.readlink(src), dst)
        return dst
    with open(src, "rb") as fsrc:
        try:
            with open(dst, "wb") as fdst:
                _copy_contents(fsrc.fileno(), fdst.fileno(), stop or threading.Event())
        except IsADirectoryError as e:
            if not os.path.exists(dst):
                raise FileNotFoundError(f"Directory does not exist: {dst}") from e
            raise
    return dst


def _samefile(src: Any, dst: Any) -> bool:
    if isinstance(src, os.DirEntry) and hasattr(os.path, "samestat"):
        try:
            return os.path.samestat(src.stat(), os.stat(dst))
        except OSError:
            return False
    try:
        return os.path.samefile(src, dst)
    except OSError:
        return False


def _copy_with(copy_metadata: Callable[..., None]) -> Callable[..., Any]:
    """``shutil.copy`` (with ``copymode``) or ``copy2`` (with ``copystat``) over the fast copy."""

    def copy_file(src: Any, dst: Any, follow_symlinks: bool = True) -> Any:
        if os.path.isdir(dst):
            dst = os.path.join(dst, os.path.basename(src))
        _copyfile_blocking(src, dst, follow_symlinks)
        copy_metadata(src, dst, follow_symlinks=follow_symlinks)
        return dst

    return copy_file


_copy_blocking = _copy_with(_shutil.copymode)
_copy2_blocking = _copy_with(_shutil.copystat)


async def _run_stoppable(fn: Callable[..., Any], *args: Any) -> Any:
    """Runs the copy ``fn(*args, stop)`` off the loop; cancelling the caller stops it between chunks."""
    stop = threading.Event()
    try:
        return await _offload.call(fn, *args, stop)
    except BaseException:
        stop.set()
        raise


# ---- the awaitable API ----------------------------------------------------------


@twin_of(_shutil.copyfile)
async def copyfile(src: StrOrBytesPath, dst: _PathT, *, follow_symlinks: bool = True) -> _PathT:
    return await _run_stoppable(_copyfile_blocking, src, dst, follow_symlinks)  # type: ignore[no-any-return]


@twin_of(_shutil.copymode)
async def copymode(src: StrOrBytesPath, dst: StrOrBytesPath, *, follow_symlinks: bool = True) -> None:
    await _offload.call(_shutil.copymode, src, dst, follow_symlinks=follow_symlinks)


@twin_of(_shutil.copystat)
async def copystat(src: StrOrBytesPath, dst: StrOrBytesPath, *, follow_symlinks: bool = True) -> None:
    await _offload.call(_shutil.copystat, src, dst, follow_symlinks=follow_symlinks)


@twin_of(_shutil.copy)
async def copy(src: StrOrBytesPath, dst: _PathT, *,
               follow_symlinks: bool = True) -> Union[_PathT, str, bytes]:
    return await _offload.call(_copy_blocking, src, dst, follow_symlinks)  # type: ignore[no-any-return]


@twin_of(_shutil.copy2)
async def copy2(src: StrOrBytesPath, dst: _PathT, *,
                follow_symlinks: bool = True) -> Union[_PathT, str, bytes]:
    return await _offload.call(_copy2_blocking, src, dst, follow_symlinks)  # type: ignore[no-any-return]


def _blocking_copy_function(copy_function: Callable[..., Any]) -> Callable[..., Any]:
    """The function a worker thread calls for ``copy_function``: ours map to their blocking twins."""
    ours: dict[Any, Callable[..., Any]] = {copy2: _copy2_blocking, copy: _copy_blocking,
                                           copyfile: _copyfile_blocking}
    return ours.get(copy_function, copy_function)


@twin_of(_shutil.copytree)
async def copytree(src: StrPath, dst: _PathT, symlinks: bool = False,
                   ignore: Optional[Callable[[str, list[str]], Iterable[str]]] = None,
                   copy_function: Callable[[str, str], object] = copy2,
                   ignore_dangling_symlinks: bool = False,
                   dirs_exist_ok: bool = False) -> _PathT:
    return await _offload.call(
        _shutil.copytree, src, dst, symlinks, ignore, _blocking_copy_function(copy_function),
        ignore_dangling_symlinks, dirs_exist_ok)


@twin_of(_shutil.move)
async def move(src: StrPath, dst: StrPath,
               copy_function: Callable[[str, str], object] = copy2) -> Any:
    return await _offload.call(_shutil.move, src, dst, _blocking_copy_function(copy_function))


@twin_of(_shutil.rmtree)
async def rmtree(path: StrOrBytesPath, ignore_errors: bool = False,
                 onerror: Optional[Callable[[Callable[..., Any], str, Any], object]] = None, *,
                 onexc: Optional[Callable[[Callable[..., Any], str, BaseException], object]] = None,
                 dir_fd: Optional[int] = None) -> None:
    kwargs: dict[str, Any] = {}
    if onexc is not None:
        kwargs["onexc"] = onexc  # Python 3.12 and later, as shutil.rmtree
    if dir_fd is not None:
        kwargs["dir_fd"] = dir_fd
    await _offload.call(_shutil.rmtree, path, ignore_errors, onerror, **kwargs)
