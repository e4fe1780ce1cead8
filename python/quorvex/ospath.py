"""Awaitable ``os.path`` queries (``quorvex.ospath``, also ``quorvex.os.path``).

The names and signatures are those of ``os.path``; each query runs off the
event loop and returns the same value or raises the same exception. The
queries made of stat calls run them natively (``quorvex.os.stat``);
``abspath`` and ``ismount`` run the ``os.path`` function on the generic path.
"""

from __future__ import annotations

import functools
import stat as _stat
from os import path as _path
from typing import Any

from . import _quorvex
from .os import wrap

__all__ = [
    "abspath",
    "exists",
    "getatime",
    "getctime",
    "getmtime",
    "getsize",
    "isdir",
    "isfile",
    "islink",
    "ismount",
    "samefile",
    "sameopenfile",
]

abspath = wrap(_path.abspath)
ismount = wrap(_path.ismount)


async def _stat_or_none(path: Any, follow_symlinks: bool = True) -> Any:
    """The stat of ``path``, or None where ``os.path``'s queries answer False."""
    try:
        return await _quorvex._os_stat(path, follow_symlinks)
    except (OSError, ValueError):
        return None


@functools.wraps(_path.exists)
async def exists(path: Any, *, loop: Any = None, executor: Any = None) -> bool:
    return await _stat_or_none(path) is not None


@functools.wraps(_path.isfile)
async def isfile(path: Any, *, loop: Any = None, executor: Any = None) -> bool:
    st = await _stat_or_none(path)
    return st is not None and _stat.S_ISREG(st.st_mode)


@functools.wraps(_path.isdir)
async def isdir(s: Any, *, loop: Any = None, executor: Any = None) -> bool:
    st = await _stat_or_none(s)
    return st is not None and _stat.S_ISDIR(st.st_mode)


@functools.wraps(_path.islink)
async def islink(path: Any, *, loop: Any = None, executor: Any = None) -> bool:
    if isinstance(path, int):  # lstat of a descriptor is an error: os.path says False
        return False
    st = await _stat_or_none(path, False)
    return st is not None and _stat.S_ISLNK(st.st_mode)


@functools.wraps(_path.getsize)
async def getsize(filename: Any, *, loop: Any = None, executor: Any = None) -> int:
    return int((await _quorvex._os_stat(filename, True)).st_size)


@functools.wraps(_path.getatime)
async def getatime(filename: Any, *, loop: Any = None, executor: Any = None) -> float:
    return float((await _quorvex._os_stat(filename, True)).st_atime)


@functools.wraps(_path.getmtime)
async def getmtime(filename: Any, *, loop: Any = None, executor: Any = None) -> float:
    return float((await _quorvex._os_stat(filename, True)).st_mtime)


@functools.wraps(_path.getctime)
async def getctime(filename: Any, *, loop: Any = None, executor: Any = None) -> float:
    return float((await _quorvex._os_stat(filename, True)).st_ctime)


@functools.wraps(_path.samefile)
async def samefile(f1: Any, f2: Any, *, loop: Any = None, executor: Any = None) -> bool:
    return _path.samestat(await _quorvex._os_stat(f1, True), await _quorvex._os_stat(f2, True))


@functools.wraps(_path.sameopenfile)
async def sameopenfile(fp1: int, fp2: int, *, loop: Any = None, executor: Any = None) -> bool:
    return _path.samestat(await _quorvex._os_fstat(fp1), await _quorvex._os_fstat(fp2))
