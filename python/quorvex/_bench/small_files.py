"""Rows p1-p6: small files and their names, the write phases of real programs.

An upload server writing many small files, a cache directory, a build
step's rename into place: each operation is a system call of a few
microseconds on a local file system, so what a library adds around it is
the whole cost. p1-p4 are written the way a user of each library writes
them (``Path.write_bytes``, ``os.rename``, ``os.unlink``, ``os.mkdir`` or
their peers' spelling); p5 and p6 time the low-level open of each contender
with the flags of ``"wb"``, on a new name and on an existing file. The
baseline makes the same calls inside the coroutine.
"""

from __future__ import annotations

import importlib
import os
import shutil
from types import SimpleNamespace
from typing import Any, Dict

from .contenders import BASELINE, Unsupported
from .fixture import Fixture
from .model import Measurement, Row, RunEnv, Workload, timed
from .settings import FULL

FILE_COUNT = 2_000
SMALL_FILE = bytes(range(100))


def _count(fx: Fixture) -> int:
    return max(200, round(FILE_COUNT * fx.sizes.bulk_file / FULL.bulk_file))


def _flavour(write_bytes, rename, unlink, mkdir) -> SimpleNamespace:
    """The four calls of p1-p4 as one library spells them (each awaitable)."""
    return SimpleNamespace(write_bytes=write_bytes, rename=rename, unlink=unlink, mkdir=mkdir)


async def _sync_write_bytes(path: str, data: bytes) -> None:
    with open(path, "wb") as f:
        f.write(data)


def _sync() -> SimpleNamespace:
    async def call(fn, *args) -> None:
        fn(*args)

    return _flavour(_sync_write_bytes, lambda s, d: call(os.rename, s, d),
                    lambda p: call(os.unlink, p), lambda p: call(os.mkdir, p))


def _quorvex() -> SimpleNamespace:
    qv = importlib.import_module("quorvex")
    qos = importlib.import_module("quorvex.os")
    return _flavour(lambda p, data: qv.Path(p).write_bytes(data), qos.rename, qos.unlink, qos.mkdir)


def _anyio() -> SimpleNamespace:
    anyio = importlib.import_module("anyio")
    return _flavour(lambda p, data: anyio.Path(p).write_bytes(data),
                    lambda s, d: anyio.Path(s).rename(d),
                    lambda p: anyio.Path(p).unlink(), lambda p: anyio.Path(p).mkdir())


def _aiofiles() -> SimpleNamespace:
    aiofiles = importlib.import_module("aiofiles")
    aos = importlib.import_module("aiofiles.os")

    async def write_bytes(path: str, data: bytes) -> None:
        async with aiofiles.open(path, "wb") as f:
            await f.write(data)

    return _flavour(write_bytes, aos.rename, aos.remove, aos.mkdir)


_FLAVOURS = {"quorvex": _quorvex, "anyio": _anyio, "aiofiles": _aiofiles}
_NAME_ROWS = ("p1", "p2", "p3", "p4")


def _flavour_for(contender: Any) -> Any:
    if contender.name == BASELINE:
        return _sync()
    if contender.name.startswith("quorvex["):
        raise Unsupported("these rows time quorvex on its default backend only")
    make = _FLAVOURS.get(contender.name)
    if make is None:
        raise Unsupported("no path or os-call API of its own")
    return make()


async def _each(op, args) -> None:
    for a in args:
        await op(*a)


async def _name_rows(flavour: Any, root: str, count: int) -> Dict[str, Measurement]:
    made = [(os.path.join(root, f"f{i}.bin"), SMALL_FILE) for i in range(count)]
    moved = [(path, os.path.join(root, f"g{i}.bin")) for i, (path, _) in enumerate(made)]
    dirs = [(os.path.join(root, f"d{i}"),) for i in range(count)]
    out = {}
    for row, op, args in (("p1", flavour.write_bytes, made), ("p2", flavour.rename, moved),
                          ("p3", flavour.unlink, [(dst,) for _, dst in moved]),
                          ("p4", flavour.mkdir, dirs)):
        seconds, _ = await timed(lambda op=op, args=args: _each(op, args))
        out[row] = Measurement(seconds, count, count * len(SMALL_FILE) if row == "p1" else 0)
    leftover = sorted(set(os.listdir(root)) - {f"d{i}" for i in range(count)})
    if leftover:
        raise AssertionError(f"p1-p3 left {len(leftover)} files behind, e.g. {leftover[0]}")
    return out


async def _open_rows(c: Any, root: str, count: int) -> Dict[str, Measurement]:
    existing = os.path.join(root, "existing.bin")
    with open(existing, "wb") as f:
        f.write(SMALL_FILE)

    async def creating() -> None:
        for i in range(count):
            await c.close(await c.open(os.path.join(root, f"n{i}.bin"), "wb"))

    async def truncating() -> None:
        for _ in range(count):
            await c.close(await c.open(existing, "wb"))

    created_s, _ = await timed(creating)
    truncated_s, _ = await timed(truncating)
    return {"p5": Measurement(created_s, count), "p6": Measurement(truncated_s, count)}


async def run_small_files(c: Any, fx: Fixture, env: RunEnv) -> Dict[str, Measurement]:
    count = _count(fx)
    root = fx.scratch_path("small-files")
    os.mkdir(root)
    try:
        out = await _open_rows(c, root, count)
        try:
            flavour = _flavour_for(c)
        except Unsupported as exc:
            env.not_run(_NAME_ROWS, exc)
            return out
        names = os.path.join(root, "names")
        os.mkdir(names)
        out.update(await _name_rows(flavour, names, count))
        return out
    finally:
        shutil.rmtree(root, ignore_errors=True)


def _files(s: Any) -> str:
    return f"{max(200, round(FILE_COUNT * s.bulk_file / FULL.bulk_file)):,}"


SMALL_FILES = Workload("p", (
    Row("p1", lambda s: f"small files: {_files(s)} new 100-byte files, each created, written and "
                        f"closed (Path.write_bytes; aiofiles: open, write, close)"),
    Row("p2", lambda s: f"small files: rename of each ({_files(s)} renames)"),
    Row("p3", lambda s: f"small files: unlink of each ({_files(s)} unlinks)"),
    Row("p4", lambda s: f"small files: {_files(s)} mkdir calls"),
    Row("p5", lambda s: f"small files: {_files(s)} creating opens \"wb\" + close "
                        f"(the low-level open: open_async for quorvex)"),
    Row("p6", lambda s: f"small files: {_files(s)} truncating opens \"wb\" + close of one existing file"),
), run_small_files)
