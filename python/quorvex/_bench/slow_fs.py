"""Rows l1-l10: how long one call keeps the loop on a file system that answers slowly.

A FUSE passthrough (tests/hold_fs/hold_fs.c of a checkout, built with the
system compiler and libfuse3) is mounted afresh for every cell over a folder
of the fixture and answers every request after a fixed delay (300 ms at
--full), as a remote or user-space file system may. Each row makes one call
through the contender, written as its user writes it, beside a sleep(0)
ticker; the figure is the ticker's longest gap while the call ran. A call
that hands the wait to a thread or the kernel leaves the loop its turns; one
that waits on the loop thread shows the mount's delay (or a multiple of it).
What a call needs first (the open before a read, a stat that puts the name
in the kernel's cache before an open) is done untimed, the same way for
every contender, each row on a file of its own. The baseline makes every
call inside the coroutine: its gap is the whole call.

Where the source is not found, or FUSE cannot be built or mounted, every row
is reported as not run with the reason.
"""

from __future__ import annotations

import asyncio
import importlib
import os
import select
import shutil
import subprocess
from pathlib import Path
from typing import Any, Awaitable, Callable

from .contenders import Unsupported
from .fixture import Fixture
from .fs_workloads import calls_for, stat_call
from .loops import Ticker, beside_ticker
from .model import Measurement, Row, RunEnv, Workload, expect
from .settings import KiB, READ_SIZE, SLOW_FS_ROWS
from . import userfiles

SOURCE = os.path.join("tests", "hold_fs", "hold_fs.c")
FILE_SIZE = 64 * KiB
DIR_ENTRIES = 16
MOUNT_TIMEOUT_S = 30.0
STOP_TIMEOUT_S = 10.0


class NoMount(Exception):
    """The slow mount cannot be made here: why."""


# --- the file system: found, built once per run, mounted per cell ---------------

def find_source() -> str | None:
    """tests/hold_fs/hold_fs.c of the checkout this package runs from, or of
    the current directory (an installed package has no tests beside it)."""
    checkout = Path(__file__).resolve().parents[3]   # python/quorvex/_bench/ -> the checkout
    for base in (checkout, Path.cwd()):
        candidate = base / SOURCE
        if candidate.is_file():
            return str(candidate)
    return None


def _build(folder: str) -> str:
    source = find_source()
    if source is None:
        raise NoMount(f"the slow file system's source ({SOURCE}) is in neither this "
                      f"checkout nor the current directory")
    compiler = shutil.which(os.environ.get("CC", "cc"))
    pkg_config = shutil.which("pkg-config")
    if not (compiler and pkg_config and os.path.exists("/dev/fuse")):
        raise NoMount("FUSE is not available here (a compiler, pkg-config or /dev/fuse is missing)")
    flags = subprocess.run([pkg_config, "--cflags", "--libs", "fuse3"], capture_output=True,
                           text=True)
    if flags.returncode != 0:
        raise NoMount("libfuse3's development files are not installed")
    os.makedirs(folder, exist_ok=True)
    program = os.path.join(folder, "hold_fs")
    built = subprocess.run([compiler, "-O1", "-pthread", "-o", program, source,
                            *flags.stdout.split()],
                           capture_output=True, text=True)
    if built.returncode != 0:
        raise NoMount(f"{SOURCE} does not build: {_last_line(built.stderr)}")
    return program


def _last_line(text: str) -> str:
    lines = text.strip().splitlines()
    return lines[-1] if lines else "no output"


# fixture root -> the built program, or why there is none (asked once per run)
_PROGRAMS: dict[str, str | NoMount] = {}


def _program(fx: Fixture) -> str:
    if fx.root not in _PROGRAMS:
        try:
            _PROGRAMS[fx.root] = _build(os.path.join(fx.root, "hold-fs-build"))
        except NoMount as exc:
            _PROGRAMS[fx.root] = exc
    found = _PROGRAMS[fx.root]
    if isinstance(found, NoMount):
        raise found
    return found


class _Mount:
    """hold_fs serving `backing` at `point`, every answer `delay_ms` late.
    Names stay in the kernel's cache for hold_fs's default second; attributes
    are never kept, so every stat and size look-up asks the file system, as
    on a mount without an attribute cache."""

    def __init__(self, program: str, backing: str, point: str, delay_ms: int):
        self.point = point
        self._log = point + ".log"
        os.makedirs(point, exist_ok=True)
        with open(self._log, "wb") as log:
            self._server = subprocess.Popen(
                [program, backing, point, "-f"], stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=log,
                env=dict(os.environ, HOLD_FS_DELAY_MS=str(delay_ms), HOLD_FS_ATTR_TIMEOUT="0"))

    def wait_mounted(self) -> None:
        """Until the server says "ready"; NoMount with its error if it does not."""
        ready, _, _ = select.select([self._server.stdout], [], [], MOUNT_TIMEOUT_S)
        if ready and self._server.stdout.readline().strip() == b"ready":
            return
        self.stop()
        with open(self._log, encoding="utf-8", errors="replace") as log:
            raise NoMount(f"FUSE cannot be mounted here: {_last_line(log.read())}")

    def stop(self) -> None:
        """Detach at once (a descriptor a contender still holds does not keep
        the mount), then end the server. Stopping twice is harmless."""
        unmount = shutil.which("fusermount3") or shutil.which("fusermount")
        subprocess.run([unmount, "-u", "-z", self.point] if unmount else
                       ["umount", "-l", self.point], capture_output=True)
        try:
            self._server.wait(timeout=STOP_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            self._server.kill()
            self._server.wait()
        self._server.stdout.close()


# --- the files every cell finds on the mount ----------------------------------------

def _backing(fx: Fixture) -> str:
    """The folder behind the mount: a file per row, and a directory to scan."""
    path = os.path.join(fx.root, "hold-backing")
    if not os.path.isdir(path):
        os.makedirs(os.path.join(path, "scan"))
        data = os.urandom(FILE_SIZE)
        for row in _ROWS:
            with open(os.path.join(path, f"{row}.bin"), "wb") as out:
                out.write(data)
        for i in range(DIR_ENTRIES):
            open(os.path.join(path, "scan", f"entry-{i:02d}"), "wb").close()
    return path


# --- each contender's calls ------------------------------------------------------

def _no_backend(c: Any) -> None:
    if c.name.startswith("quorvex["):
        raise Unsupported("stat and scandir take no file backend: see quorvex")


async def _prime(path: str) -> None:
    """The name (and its attributes) in the kernel's cache, as after any
    recent use: the open that follows is the cached-name open."""
    await asyncio.to_thread(os.stat, path)


async def _close(c: Any, h: Any) -> None:
    await c.close(h)


async def _measured(fn: Callable[[], Awaitable[Any]]) -> tuple[Measurement, Any]:
    seconds, result, gaps = await beside_ticker(fn)
    stats = Ticker.summarize(gaps)
    return Measurement(seconds, 1, 0, {"max_stall_ms": stats["max_block_ms"],
                                       "p99_stall_ms": stats["p99_block_ms"],
                                       "sibling_turns": len(gaps)}), result


async def _open_row(c: Any, path: str, mode: str) -> Measurement:
    await _prime(path)
    m, h = await _measured(lambda: c.open(path, mode))
    await c.close(h)
    return m


async def _close_row(c: Any, path: str) -> Measurement:
    h = await c.open(path, "rb")
    m, _ = await _measured(lambda: c.close(h))
    return m


async def _handle_row(c: Any, path: str, call: Callable[[Any], Awaitable[bytes]],
                      want: int) -> Measurement:
    """One call on a file the contender opened untimed just before."""
    h = await c.open(path, "rb")
    try:
        m, data = await _measured(lambda: call(h))
    finally:
        await c.close(h)
    expect("slow-mount read", len(data), want)
    return m


async def _seek_row(c: Any, path: str) -> Measurement:
    if c.name == "aiofile":
        raise Unsupported("its seek takes no whence: finding the end needs a stat first")
    async with userfiles.opener(c)(path, "rb") as f:
        m, end = await _measured(lambda: f.seek(0, os.SEEK_END))
    expect("seek to the end", end, FILE_SIZE)
    return m


async def _stat_row(c: Any, path: str) -> Measurement:
    _no_backend(c)
    stat = stat_call(c)
    m, st = await _measured(lambda: stat(path))
    expect("stat size", st.st_size, FILE_SIZE)
    return m


async def _scan_row(c: Any, path: str) -> Measurement:
    _no_backend(c)
    scan = calls_for(c).scan
    if scan is None:
        raise Unsupported("no scandir of its own")
    m, n = await _measured(lambda: scan(path))
    expect("scandir entries", n, DIR_ENTRIES)
    return m


async def _open_read_close_row(c: Any, path: str) -> Measurement:
    open_file = userfiles.opener(c)
    await _prime(path)

    async def whole() -> bytes:
        async with open_file(path, "rb") as f:
            return await f.read()

    m, data = await _measured(whole)
    expect("open+read+close", len(data), FILE_SIZE)
    return m


_INSIDE, _TAIL = 8 * KiB, FILE_SIZE - READ_SIZE // 2


def _read_at(offset: int, want: int):
    return lambda c, p: _handle_row(c, p, lambda h: c.read_at(h, offset, READ_SIZE), want)


# row id -> (what the call is, for the title; the row: contender, path on the mount)
_ROWS: dict[str, tuple[str, Callable[[Any, str], Awaitable[Measurement]]]] = dict(zip(
    SLOW_FS_ROWS, (
        ('open "rb" (the low-level open: open_async for quorvex), name cached',
         lambda c, p: _open_row(c, p, "rb")),
        ('open "wb" of an existing file, name cached', lambda c, p: _open_row(c, p, "wb")),
        ("close of a file opened just before", _close_row),
        ("4 KiB read inside the file", _read_at(_INSIDE, READ_SIZE)),
        ("4 KiB read that reaches the end of the file", _read_at(_TAIL, FILE_SIZE - _TAIL)),
        ("read() of the whole file", lambda c, p: _handle_row(c, p, c.read_all, FILE_SIZE)),
        ("seek(0, 2) on the high-level file object", _seek_row),
        ("stat", _stat_row),
        (f"scandir of a {DIR_ENTRIES}-entry directory",
         lambda c, p: _scan_row(c, os.path.join(os.path.dirname(p), "scan"))),
        ("open + read() + close through the high-level open (quorvex.open, aiofiles.open, "
         "...), name cached", _open_read_close_row),
    ), strict=True))


# --- the group ------------------------------------------------------------------

def _drain_handles(c: Any) -> None:
    """Descriptors quorvex keeps for reuse point into the mount: let them go
    before it goes."""
    if c.name.startswith("quorvex"):
        drain = getattr(importlib.import_module("quorvex"), "drain_handle_pool", None)
        if drain is not None:
            drain()


async def run_slow_fs(c: Any, fx: Fixture, env: RunEnv) -> dict:
    try:
        program = _program(fx)
    except NoMount as exc:
        env.not_run(_ROWS, exc)
        return {}
    backing = _backing(fx)
    mount = _Mount(program, backing, os.path.join(fx.root, "hold-mnt"), fx.sizes.slow_fs_delay_ms)
    out = {}
    try:
        await asyncio.to_thread(mount.wait_mounted)
        for row, (_, run) in _ROWS.items():
            try:
                out[row] = await run(c, os.path.join(mount.point, f"{row}.bin"))
            except Unsupported as exc:
                env.unsupported[row] = str(exc)
        _drain_handles(c)
    except NoMount as exc:
        env.not_run(_ROWS, exc)
    finally:
        # Shielded: a cell cancelled at its timeout still unmounts.
        await asyncio.shield(asyncio.to_thread(mount.stop))
    return out


SLOW_FS = Workload("l", tuple(
    Row(row, lambda s, what=what: f"slow mount ({s.slow_fs_delay_ms} ms per FUSE request): "
                                  f"longest loop stall beside one {what}")
    for row, (what, _) in _ROWS.items()), run_slow_fs, memory=False, max_reps=2,
    note=("rows l1-l10: a FUSE passthrough mounted afresh for each cell answers every request "
          "after the delay in the title (names cached for a second, attributes never); 'longest "
          "stall' is a sleep(0) ticker's longest gap while the one call ran, its setup untimed. "
          "sync makes the call on the loop thread, so its stall is the whole call; the "
          "executor's, which makes it on a thread, is the floor: a loop turn. At most 2 "
          "repetitions: each figure is a multiple of the delay or a loop turn"))
