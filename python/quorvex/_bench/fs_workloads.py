"""Row f2 and rows j1-j3: the file-system calls people port first, written
as each library's user writes them.

f2 opens and closes an existing file with the library's high-level open
(``quorvex.open``, ``aiofiles.open``, ``anyio.open_file``, the built-in
``open`` for the baseline); j1 iterates a directory of 5,000 entries, j2
walks a tree of 3,000, j3 copies a cached file with the library's copy.
The offloading contenders hand the whole synchronous loop or copy to a
thread in one hop, as their users would. A library without the call, or a
quorvex that lacks it, reports the row as not run. Each contender's stat
(stat_call) serves rows l8 and n.
"""

from __future__ import annotations

import importlib
import os
import shutil
from typing import Any, Awaitable, Callable, Dict

from .api_workloads import check, copy_source
from .contenders import OffloadContender, Unsupported
from .fixture import Fixture
from .model import Measurement, Row, RunEnv, Workload, timed
from .settings import MiB

# Directories per level of the walked tree: 10 at the top, 10 inside each.
_TREE_FAN_OUT = 10


def _scan_sync(path: str) -> int:
    n = 0
    for entry in os.scandir(path):
        n += bool(entry.name)
    return n


def _walk_sync(path: str) -> int:
    return sum(len(dirs) + len(files) for _, dirs, files in os.walk(path))


def _open_close_sync(path: str) -> None:
    with open(path, "rb"):
        pass


class _Calls:
    """One contender's way of doing each row's operation; None: it has none."""

    open_close: Callable[[str], Awaitable[None]] | None = None
    scan: Callable[[str], Awaitable[int]] | None = None
    walk: Callable[[str], Awaitable[int]] | None = None
    copyfile: Callable[[str, str], Awaitable[Any]] | None = None
    why_not = "no such call in its API"


def _sync_calls() -> _Calls:
    calls = _Calls()

    async def open_close(path: str) -> None:
        _open_close_sync(path)

    async def scan(path: str) -> int:
        return _scan_sync(path)

    async def walk(path: str) -> int:
        return _walk_sync(path)

    async def copyfile(src: str, dst: str) -> Any:
        return shutil.copyfile(src, dst)

    calls.open_close, calls.scan, calls.walk, calls.copyfile = open_close, scan, walk, copyfile
    return calls


def _offload_calls(submit: Callable[..., Awaitable[Any]]) -> _Calls:
    """The synchronous operation, whole, on a thread: one hop per call."""
    calls = _Calls()
    calls.open_close = lambda path: submit(_open_close_sync, path)
    calls.scan = lambda path: submit(_scan_sync, path)
    calls.walk = lambda path: submit(_walk_sync, path)
    calls.copyfile = lambda src, dst: submit(shutil.copyfile, src, dst)
    return calls


def _quorvex_calls(contender: Any) -> _Calls:
    qv = importlib.import_module("quorvex")
    qos = importlib.import_module("quorvex.os")
    calls = _Calls()

    async def open_close(path: str) -> None:
        contender.use_backend()
        async with qv.open(path, "rb"):
            pass

    async def scan(path: str) -> int:
        n = 0
        async for entry in await qos.scandir(path):
            n += bool(entry.name)
        return n

    calls.open_close, calls.scan = open_close, scan
    if hasattr(qos, "walk"):
        async def walk(path: str) -> int:
            n = 0
            async for _, dirs, files in qos.walk(path):
                n += len(dirs) + len(files)
            return n

        calls.walk = walk
    try:
        qshutil = importlib.import_module("quorvex.shutil")
    except ImportError:
        qshutil = None
    if qshutil is not None and hasattr(qshutil, "copyfile"):
        calls.copyfile = qshutil.copyfile
    calls.why_not = "not available in this quorvex"
    return calls


def _aiofiles_calls() -> _Calls:
    aiofiles = importlib.import_module("aiofiles")
    aos = importlib.import_module("aiofiles.os")
    calls = _Calls()

    async def open_close(path: str) -> None:
        async with aiofiles.open(path, "rb"):
            pass

    async def scan(path: str) -> int:
        n = 0
        for entry in await aos.scandir(path):   # the directory is read as it iterates
            n += bool(entry.name)
        return n

    calls.open_close, calls.scan = open_close, scan
    return calls


def _anyio_calls() -> _Calls:
    anyio = importlib.import_module("anyio")
    calls = _Calls()

    async def open_close(path: str) -> None:
        f = await anyio.open_file(path, "rb")
        await f.aclose()

    async def scan(path: str) -> int:
        n = 0
        async for entry in anyio.Path(path).iterdir():
            n += bool(entry.name)
        return n

    calls.open_close, calls.scan = open_close, scan
    return calls


def _aiofile_calls() -> _Calls:
    aiofile = importlib.import_module("aiofile")
    calls = _Calls()

    async def open_close(path: str) -> None:
        async with aiofile.async_open(path, "rb"):
            pass

    calls.open_close = open_close
    return calls


def calls_for(contender: Any) -> _Calls:
    name = contender.name
    if name == "sync":
        return _sync_calls()
    if isinstance(contender, OffloadContender):   # to_thread, executor
        return _offload_calls(contender.submit)
    if name.startswith("quorvex"):
        return _quorvex_calls(contender)
    makers = {"aiofiles": _aiofiles_calls, "anyio": _anyio_calls, "aiofile": _aiofile_calls}
    if name in makers:
        return makers[name]()
    return _Calls()


def stat_call(c: Any) -> Callable[[str], Awaitable[os.stat_result]]:
    """``await stat(path)`` as a user of contender `c` writes it (quorvex.os.stat
    for every quorvex: a stat takes no file backend)."""
    if c.name == "sync":
        async def inline(path: str) -> os.stat_result:
            return os.stat(path)
        return inline
    if isinstance(c, OffloadContender):
        return lambda path: c.submit(os.stat, path)
    if c.name == "aiofiles":
        return importlib.import_module("aiofiles.os").stat
    if c.name == "anyio":
        anyio = importlib.import_module("anyio")
        return lambda path: anyio.Path(path).stat()
    if c.name.startswith("quorvex"):
        return importlib.import_module("quorvex.os").stat
    raise Unsupported("no stat of its own")


# --- fixture pieces, made once per run ---------------------------------------------

def _flat_dir(fx: Fixture, entries: int) -> str:
    path = os.path.join(fx.root, f"scan-{entries}")
    if not os.path.isdir(path):
        os.mkdir(path)
        for i in range(entries):
            os.close(os.open(os.path.join(path, f"entry-{i:05d}"), os.O_CREAT | os.O_WRONLY, 0o644))
    return path


def _tree(fx: Fixture, entries: int) -> str:
    """A two-level tree of directories with files spread over the lower
    level, `entries` directories and files in all (at least the directories)."""
    root = os.path.join(fx.root, f"tree-{entries}")
    if os.path.isdir(root):
        return root
    leaves = []
    for top in range(_TREE_FAN_OUT):
        for sub in range(_TREE_FAN_OUT):
            leaf = os.path.join(root, f"d{top}", f"d{sub}")
            os.makedirs(leaf)
            leaves.append(leaf)
    files = max(0, entries - _TREE_FAN_OUT - len(leaves))
    for i in range(files):
        leaf = leaves[i % len(leaves)]
        os.close(os.open(os.path.join(leaf, f"f{i:05d}"), os.O_CREAT | os.O_WRONLY, 0o644))
    return root


def tree_entries(entries: int) -> int:
    return max(entries, _TREE_FAN_OUT + _TREE_FAN_OUT * _TREE_FAN_OUT)


# --- the rows -----------------------------------------------------------------------

async def open_close_row(contender: Any, fx: Fixture, env: RunEnv) -> Dict[str, Measurement]:
    """Row f2: open+close cycles through the library's high-level open."""
    open_close = calls_for(contender).open_close
    if open_close is None:
        env.unsupported["f2"] = "no high-level open of its own"
        return {}
    count = fx.sizes.open_cycles

    async def cycles() -> None:
        for _ in range(count):
            await open_close(fx.data_path)

    seconds, _ = await timed(cycles)
    return {"f2": Measurement(seconds, count)}


async def run_tree(contender: Any, fx: Fixture, env: RunEnv) -> Dict[str, Measurement]:
    if contender.name.startswith("quorvex["):
        env.not_run(("j1", "j2", "j3"),
                    "directory calls and copies take no file backend: see quorvex")
        return {}
    calls = calls_for(contender)
    out: Dict[str, Measurement] = {}
    scan_entries = fx.sizes.scan_entries
    walk_entries = tree_entries(fx.sizes.walk_entries)
    if calls.scan is None:
        env.unsupported["j1"] = calls.why_not
    else:
        path = _flat_dir(fx, scan_entries)
        scan = calls.scan
        seconds, n = await timed(lambda: scan(path))
        check("j1 entries", n, scan_entries)
        out["j1"] = Measurement(seconds, n)
    if calls.walk is None:
        env.unsupported["j2"] = calls.why_not
    else:
        root = _tree(fx, walk_entries)
        walk = calls.walk
        seconds, n = await timed(lambda: walk(root))
        check("j2 entries", n, walk_entries)
        out["j2"] = Measurement(seconds, n)
    if calls.copyfile is None:
        env.unsupported["j3"] = calls.why_not
    else:
        size = fx.sizes.copy_file
        src, dst = copy_source(fx, size), fx.scratch_path("copyfile")
        copyfile = calls.copyfile
        try:
            seconds, _ = await timed(lambda: copyfile(src, dst))
            check("j3 bytes", os.path.getsize(dst), size)
        finally:
            os.unlink(dst)
        out["j3"] = Measurement(seconds, 1, size)
    return out


TREE = Workload("j", (
    Row("j1", lambda s: f"directory: async for over scandir of {s.scan_entries:,} "
                        f"entries (the baseline: a sync loop)"),
    Row("j2", lambda s: f"directory: walk of a {tree_entries(s.walk_entries):,}-entry tree "
                        f"(the baseline: os.walk)"),
    Row("j3", lambda s: f"copy: copyfile of a {s.copy_file // MiB:,} MiB cached file "
                        f"(the baseline: shutil.copyfile inline)"),
), run_tree, quick=True)
