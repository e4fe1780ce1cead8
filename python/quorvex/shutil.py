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

``copyfileobj`` copies between file objects: quorvex's (awaiting their
reads and writes) or synchronous ones (run off the loop), in any mix.
``disk_usage`` and ``chown`` with numeric ids are native calls; ``chown``
looks user and group names up on the loop's default executor (the lookup
may ask a directory service). ``which``, ``make_archive`` and
``unpack_archive`` are Python code over many calls and run whole on the
loop's default executor. ``ignore_patterns`` touches no file and is
``shutil``'s own.
"""

from __future__ import annotations

import concurrent.futures
import errno
import functools
import inspect
import io
import os
import shutil as _shutil
import stat
import sys
import threading
from typing import (Any, AnyStr, Awaitable, Callable, Iterable, NamedTuple, Optional, Protocol,
                    TypeVar, Union)

from . import _offload, _quorvex, os as _qos
from ._pathtypes import FileDescriptorOrPath, StrOrBytesPath, StrPath, twin_of

__all__ = ["copyfile", "copy", "copy2", "copymode", "copystat", "copytree", "move", "rmtree",
           "copyfileobj", "ignore_patterns", "disk_usage", "which", "chown", "make_archive",
           "unpack_archive", "Error", "SameFileError", "SpecialFileError", "ReadError",
           "RegistryError"]

Error = _shutil.Error
SameFileError = _shutil.SameFileError
SpecialFileError = _shutil.SpecialFileError
ReadError = _shutil.ReadError
RegistryError = _shutil.RegistryError
ignore_patterns = _shutil.ignore_patterns
COPY_BUFSIZE: int = _shutil.COPY_BUFSIZE  # type: ignore[attr-defined]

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


# ---- file objects, space, owners, programs, archives ----------------------------


class _Reader(Protocol):
    def read(self, size: int, /) -> Any: ...  # data, or an awaitable of it


class _Writer(Protocol):
    def write(self, data: Any, /) -> Any: ...


def _step(file: Any, name: str) -> Callable[[Any], Awaitable[Any]]:
    """``file.<name>`` as an awaitable call.

    A file object of the io module runs its call off the loop (in memory,
    inline); any other object's method is called on the loop and its result
    awaited when it is awaitable, as quorvex's files and other async files
    give.
    """
    method = getattr(file, name)
    if isinstance(file, (io.BytesIO, io.StringIO)):
        return _ready(method)
    if isinstance(file, io.IOBase):
        return functools.partial(_offload.call, method)

    async def call(arg: Any) -> Any:
        result = method(arg)
        return await result if inspect.isawaitable(result) else result

    return call


def _ready(method: Callable[[Any], Any]) -> Callable[[Any], Awaitable[Any]]:
    async def call(arg: Any) -> Any:
        return method(arg)

    return call


@twin_of(_shutil.copyfileobj, """Awaitable: reads and writes quorvex's files (and other async files) on
the loop, awaiting their results; a file object of the io module is read
or written off the loop (an in-memory one inline).""")
async def copyfileobj(fsrc: _Reader, fdst: _Writer, length: int = 0) -> None:
    if not length:
        length = COPY_BUFSIZE
    read, write = _step(fsrc, "read"), _step(fdst, "write")
    while data := await read(length):
        await write(data)


class _DiskUsage(NamedTuple):
    total: int
    used: int
    free: int


_usage: Any = getattr(_shutil, "_ntuple_diskusage", _DiskUsage)


@twin_of(_shutil.disk_usage)
async def disk_usage(path: FileDescriptorOrPath) -> _DiskUsage:
    st = await _qos.statvfs(path)
    free = st.f_bavail * st.f_frsize
    total = st.f_blocks * st.f_frsize
    used = (st.f_blocks - st.f_bfree) * st.f_frsize
    return _usage(total, used, free)  # type: ignore[no-any-return]


def _owner_ids(user: Union[str, int, None], group: Union[str, int, None]) -> tuple[int, int]:
    """Worker: the uid and gid ``shutil.chown`` passes to ``os.chown`` (names looked up)."""
    ids = []
    for value, lookup, kind in ((user, _shutil._get_uid, "user"),  # type: ignore[attr-defined]
                                (group, _shutil._get_gid, "group")):  # type: ignore[attr-defined]
        if value is None:
            ids.append(-1)
        elif isinstance(value, str):
            found = lookup(value)
            if found is None:
                raise LookupError("no such {}: {!r}".format(kind, value))
            ids.append(found)
        else:
            ids.append(value)
    return ids[0], ids[1]


@twin_of(_shutil.chown, """Awaitable: numeric ids go to the native chown; user and group names are
looked up on the loop's default executor (the lookup may ask a directory
service). dir_fd and follow_symlinks are os.chown's, on every Python.""")
async def chown(path: FileDescriptorOrPath, user: Union[str, int, None] = None,
                group: Union[str, int, None] = None, *, dir_fd: Optional[int] = None,
                follow_symlinks: bool = True) -> None:
    sys.audit("shutil.chown", path, user, group)
    if user is None and group is None:
        raise ValueError("user and/or group must be set")
    if isinstance(user, str) or isinstance(group, str):
        uid, gid = await _offload.call(_owner_ids, user, group)
    else:
        uid, gid = _owner_ids(user, group)  # numbers only: nothing to look up
    await _qos.chown(path, uid, gid, dir_fd=dir_fd, follow_symlinks=follow_symlinks)


@twin_of(_shutil.which, """Awaitable: runs whole on the loop's default executor (it tests every
directory of the search path).""")
async def which(cmd: "AnyStr | os.PathLike[AnyStr]", mode: int = os.F_OK | os.X_OK,
                path: Optional["AnyStr | os.PathLike[AnyStr]"] = None) -> Optional[AnyStr]:
    return await _offload.call(_shutil.which, cmd, mode, path)


@twin_of(_shutil.make_archive, """Awaitable: runs whole on the loop's default executor. A registered
format that does not take root_dir makes shutil change the process's
working directory while it runs, as it does synchronously: relative paths
elsewhere in the program mean something else meanwhile.""")
async def make_archive(base_name: str, format: str, root_dir: Optional[StrPath] = None,
                       base_dir: Optional[StrPath] = None, verbose: bool = False,
                       dry_run: bool = False, owner: Optional[str] = None,
                       group: Optional[str] = None, logger: Optional[Any] = None) -> str:
    return await _offload.call(_shutil.make_archive, base_name, format,
                               root_dir, base_dir, verbose, dry_run, owner, group, logger)


@twin_of(_shutil.unpack_archive, """Awaitable: runs whole on the loop's default executor.""")
async def unpack_archive(filename: StrPath, extract_dir: Optional[StrPath] = None,
                         format: Optional[str] = None, *, filter: Any = None) -> None:
    kwargs = {} if filter is None else {"filter": filter}  # where shutil takes it (3.12, backports)
    await _offload.call(_shutil.unpack_archive, filename, extract_dir, format, **kwargs)
