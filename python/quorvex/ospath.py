"""Awaitable ``os.path`` queries (``quorvex.ospath``, also ``quorvex.os.path``).

The names and signatures are those of ``os.path``; each query runs off the
event loop and returns the same value or raises the same exception. The
queries made of stat calls run them natively (as ``quorvex.os.stat``, through
``_offload``'s table of native twins); ``abspath`` and ``ismount`` run the
``os.path`` function on the thread hop.
"""

from __future__ import annotations

import os
import stat as _stat
from os import path as _path
from typing import Any, AnyStr, Optional

from . import _offload
from ._pathtypes import FileDescriptorOrPath, GenericPath, StrOrBytesPath, twin_of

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

@twin_of(_path.abspath)
async def abspath(path: GenericPath[AnyStr], *, loop: Any = None, executor: Any = None) -> AnyStr:
    return await _offload.hop(_path.abspath, path)


@twin_of(_path.ismount)
async def ismount(path: StrOrBytesPath, *, loop: Any = None, executor: Any = None) -> bool:
    return await _offload.hop(_path.ismount, path)


async def _stat_or_none(path: FileDescriptorOrPath,
                        follow_symlinks: bool = True) -> Optional[os.stat_result]:
    """The stat of ``path``, or None where ``os.path``'s queries answer False."""
    try:
        return await _offload.call(os.stat, path, follow_symlinks=follow_symlinks)
    except (OSError, ValueError):
        return None


@twin_of(_path.exists)
async def exists(path: FileDescriptorOrPath, *, loop: Any = None, executor: Any = None) -> bool:
    return await _stat_or_none(path) is not None


@twin_of(_path.isfile)
async def isfile(path: FileDescriptorOrPath, *, loop: Any = None, executor: Any = None) -> bool:
    st = await _stat_or_none(path)
    return st is not None and _stat.S_ISREG(st.st_mode)


@twin_of(_path.isdir)
async def isdir(s: FileDescriptorOrPath, *, loop: Any = None, executor: Any = None) -> bool:
    st = await _stat_or_none(s)
    return st is not None and _stat.S_ISDIR(st.st_mode)


@twin_of(_path.islink)
async def islink(path: FileDescriptorOrPath, *, loop: Any = None, executor: Any = None) -> bool:
    if isinstance(path, int):  # lstat of a descriptor is an error: os.path says False
        return False
    st = await _stat_or_none(path, False)
    return st is not None and _stat.S_ISLNK(st.st_mode)


@twin_of(_path.getsize)
async def getsize(filename: FileDescriptorOrPath, *, loop: Any = None, executor: Any = None) -> int:
    return int((await _offload.call(os.stat, filename)).st_size)


@twin_of(_path.getatime)
async def getatime(filename: FileDescriptorOrPath, *, loop: Any = None, executor: Any = None) -> float:
    return float((await _offload.call(os.stat, filename)).st_atime)


@twin_of(_path.getmtime)
async def getmtime(filename: FileDescriptorOrPath, *, loop: Any = None, executor: Any = None) -> float:
    return float((await _offload.call(os.stat, filename)).st_mtime)


@twin_of(_path.getctime)
async def getctime(filename: FileDescriptorOrPath, *, loop: Any = None, executor: Any = None) -> float:
    return float((await _offload.call(os.stat, filename)).st_ctime)


@twin_of(_path.samefile)
async def samefile(f1: FileDescriptorOrPath, f2: FileDescriptorOrPath, *, loop: Any = None,
                   executor: Any = None) -> bool:
    return _path.samestat(await _offload.call(os.stat, f1), await _offload.call(os.stat, f2))


@twin_of(_path.sameopenfile)
async def sameopenfile(fp1: int, fp2: int, *, loop: Any = None, executor: Any = None) -> bool:
    return _path.samestat(await _offload.call(os.fstat, fp1), await _offload.call(os.fstat, fp2))
