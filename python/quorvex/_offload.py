"""The one place where quorvex's high-level API runs a blocking call off the event loop."""

from __future__ import annotations

import asyncio
import functools
import os
from typing import Any, Callable, TypeVar

from . import _quorvex

_T = TypeVar("_T")

# os functions with a native counterpart, by the number of positional
# arguments the native call takes for them. The native call runs the system
# call on quorvex's worker pool and settles the future on the loop thread.
_NATIVE: dict[Any, tuple[Callable[..., Any], tuple[int, ...]]] = {
    os.stat: (_quorvex._os_stat, (1,)),
    os.lstat: (lambda path: _quorvex._os_stat(path, False), (1,)),
    os.fstat: (_quorvex._os_fstat, (1,)),
    os.statvfs: (_quorvex._os_statvfs, (1,)),
    os.rename: (_quorvex._os_rename, (2,)),
    os.replace: (_quorvex._os_rename, (2,)),
    os.remove: (_quorvex._os_unlink, (1,)),
    os.unlink: (_quorvex._os_unlink, (1,)),
    os.mkdir: (_quorvex._os_mkdir, (1, 2)),
    os.rmdir: (_quorvex._os_rmdir, (1,)),
    os.link: (_quorvex._os_link, (2,)),
    os.symlink: (_quorvex._os_symlink, (2,)),
    os.readlink: (_quorvex._os_readlink, (1,)),
    os.access: (_quorvex._os_access, (2,)),
    os.fsync: (_quorvex._os_fsync, (1,)),
    os.fdatasync: (_quorvex._os_fdatasync, (1,)),
    os.sendfile: (_quorvex._os_sendfile, (4,)),
}


async def call(fn: Callable[..., _T], /, *args: Any, **kwargs: Any) -> _T:
    """Run ``fn(*args, **kwargs)`` without blocking the running event loop.

    Every blocking system call of the high-level API but the open of a path
    (``quorvex.open`` opens paths natively) goes through here: the
    ``quorvex.os`` helpers, fsync, a caller's ``opener``, transfers on
    descriptors that have no file offsets. The result or exception is
    delivered to the awaiting coroutine unchanged, so an ``OSError`` keeps
    its class, errno and filename.

    The os functions that have a native counterpart (stat, lstat, fstat,
    statvfs, rename, replace, remove, unlink, mkdir, rmdir, link, symlink,
    readlink, access, fsync, fdatasync, sendfile), called with positional
    arguments only, run their system call on quorvex's native worker pool
    and are settled on the loop thread: no Python thread per call. Anything
    else (``listdir`` of a descriptor, ``scandir`` iteration, ``getcwd``,
    opening through an ``opener``, what ``quorvex.os.wrap`` wraps) runs on
    the loop's default executor.
    """
    if not kwargs:
        try:
            native = _NATIVE.get(fn)
        except TypeError:  # an unhashable callable has no native counterpart
            native = None
        if native is not None and len(args) in native[1]:
            return await native[0](*args)  # type: ignore[no-any-return]
    loop = asyncio.get_running_loop()
    return await loop.run_in_executor(None, functools.partial(fn, *args, **kwargs))
