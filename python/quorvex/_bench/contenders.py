"""The contenders: one adapter per way of doing file I/O from a coroutine.

Every adapter offers the same awaitable operations, written the way a user of
that library would write them, so each workload runs unchanged against all.
Libraries are imported only when their contender is loaded, so a missing peer
costs a note and nothing else.
"""

from __future__ import annotations

import asyncio
import importlib
import os
from dataclasses import dataclass, field
from typing import Any, Awaitable, Callable

_OPEN_FLAGS = {
    "rb": os.O_RDONLY,
    "r+b": os.O_RDWR,
    "wb": os.O_WRONLY | os.O_CREAT | os.O_TRUNC,
    "ab": os.O_WRONLY | os.O_CREAT | os.O_APPEND,
}


class Unsupported(Exception):
    """The contender's API has no counterpart of the operation."""


# --- the blocking work itself, on a raw descriptor --------------------------

def _os_open(path: str, mode: str) -> int:
    return os.open(path, _OPEN_FLAGS[mode] | os.O_CLOEXEC, 0o644)


def _read_rest(fd: int) -> bytes:
    remaining = os.fstat(fd).st_size - os.lseek(fd, 0, os.SEEK_CUR)
    parts = []
    while remaining > 0:
        part = os.read(fd, remaining)
        if not part:
            break
        parts.append(part)
        remaining -= len(part)
    return parts[0] if len(parts) == 1 else b"".join(parts)


def _readinto(fd: int, buf) -> int:
    return os.readv(fd, [buf])


class SyncContender:
    """The baseline: plain os calls inside the coroutine, the cost of the work."""

    name = "sync"
    label = "os.pread/os.write inline (baseline)"

    async def open(self, path, mode):
        return _os_open(path, mode)

    async def read_at(self, fd, offset, size):
        return os.pread(fd, size, offset)

    async def read(self, fd, size):
        return os.read(fd, size)

    async def read_all(self, fd):
        return _read_rest(fd)

    async def readinto(self, fd, buf):
        return _readinto(fd, buf)

    async def write(self, fd, data):
        return os.write(fd, data)

    async def sync(self, fd):
        os.fsync(fd)

    async def close(self, fd):
        os.close(fd)


class OffloadContender:
    """The same os calls, each handed to a thread by `submit(fn, *args)`."""

    def __init__(self, name: str, label: str, submit: Callable[..., Awaitable[Any]]):
        self.name, self.label, self._submit = name, label, submit

    def submit(self, fn: Callable[..., Any], *args: Any) -> Awaitable[Any]:
        """`fn(*args)` on a thread, the way this contender hands work over."""
        return self._submit(fn, *args)

    def open(self, path, mode):
        return self._submit(_os_open, path, mode)

    def read_at(self, fd, offset, size):
        return self._submit(os.pread, fd, size, offset)

    def read(self, fd, size):
        return self._submit(os.read, fd, size)

    def read_all(self, fd):
        return self._submit(_read_rest, fd)

    def readinto(self, fd, buf):
        return self._submit(_readinto, fd, buf)

    def write(self, fd, data):
        return self._submit(os.write, fd, data)

    def sync(self, fd):
        return self._submit(os.fsync, fd)

    def close(self, fd):
        return self._submit(os.close, fd)


def _run_in_executor(fn, *args):
    return asyncio.get_running_loop().run_in_executor(None, fn, *args)


class _Positioned:
    """A file object whose API has no positional read: concurrent readers
    must serialise seek+read, as any correct caller of that API has to."""

    __slots__ = ("file", "lock")

    def __init__(self, file):
        self.file, self.lock = file, asyncio.Lock()


class SeekReadContender:
    """A library whose file object wraps a blocking file, hops to a thread per
    call and has no positional read. Only opening, fsync off the loop and
    closing differ from one such library to the next."""

    def __init__(self, name: str, label: str, open_file: Callable[[str, str], Awaitable[Any]],
                 fsync: Callable[[Any], Awaitable[Any]], close: Callable[[Any], Awaitable[Any]]):
        self.name, self.label = name, label
        self._open_file, self._fsync, self._close = open_file, fsync, close

    async def open(self, path, mode):
        return _Positioned(await self._open_file(path, mode))

    async def read_at(self, h, offset, size):
        async with h.lock:
            await h.file.seek(offset)
            return await h.file.read(size)

    def read(self, h, size):
        return h.file.read(size)

    def read_all(self, h):
        return h.file.read()

    def readinto(self, h, buf):
        return h.file.readinto(buf)

    def write(self, h, data):
        return h.file.write(data)

    async def sync(self, h):
        await h.file.flush()
        await self._fsync(h.file)

    def close(self, h):
        return self._close(h.file)


def _aiofiles() -> SeekReadContender:
    aiofiles = importlib.import_module("aiofiles")
    return SeekReadContender(
        "aiofiles", "aiofiles (seek+read for positional reads)", aiofiles.open,
        fsync=lambda file: _run_in_executor(os.fsync, file.fileno()),
        close=lambda file: file.close())


def _anyio() -> SeekReadContender:
    anyio = importlib.import_module("anyio")
    return SeekReadContender(
        "anyio", "anyio.open_file (seek+read for positional reads)", anyio.open_file,
        fsync=lambda file: anyio.to_thread.run_sync(os.fsync, file.wrapped.fileno()),
        close=lambda file: file.aclose())


class _Tracked:
    """An offset-addressed file plus the position its sequential users keep."""

    __slots__ = ("file", "pos")

    def __init__(self, file, pos: int):
        self.file, self.pos = file, pos


class AiofileContender:
    name = "aiofile"
    label = "aiofile/caio (offset-addressed)"

    def __init__(self):
        self._aio_file = importlib.import_module("aiofile").AIOFile
        caio = importlib.import_module("caio")
        self.note = f"caio implementation: {caio.preferred.__name__.rsplit('.', 1)[-1]}"

    async def open(self, path, mode):
        afp = self._aio_file(path, mode)
        await afp.open()
        return _Tracked(afp, os.fstat(afp.fileno()).st_size if "a" in mode else 0)

    def read_at(self, h, offset, size):
        return h.file.read(size, offset)

    async def read(self, h, size):
        data = await h.file.read(size, h.pos)
        h.pos += len(data)
        return data

    async def read_all(self, h):
        data = await h.file.read(-1, h.pos)
        h.pos += len(data)
        return data

    def readinto(self, h, buf):
        raise Unsupported("aiofile has no readinto")

    async def write(self, h, data):
        written = await h.file.write(data, h.pos)
        h.pos += written
        return written

    def sync(self, h):
        return h.file.fsync()

    def close(self, h):
        return h.file.close()


# The backend the user asked for when the benchmark started (None: the default chain).
_USER_BACKEND = os.environ.get("QUORVEX_BACKEND")
QUORVEX_BACKENDS = ("io_uring", "dispatch_io", "thread_pool")


def _choose_backend(name: str | None) -> None:
    """QUORVEX_BACKEND as a contender needs it: read when a file is made.
    Written only when it changes: row n opens files on several threads at
    once, after choosing on one, and a write to the environment beside a
    native read of it on another thread is a data race."""
    if os.environ.get("QUORVEX_BACKEND") == name:
        return
    if name is None:
        os.environ.pop("QUORVEX_BACKEND", None)
    else:
        os.environ["QUORVEX_BACKEND"] = name


class QuorvexContender:
    """quorvex on the backend the factory picks (`backend` None), or on one
    backend forced through QUORVEX_BACKEND, set before every open (contenders
    run one at a time, and a file takes its backend when it is made)."""

    def __init__(self, backend: str | None = None):
        qv = importlib.import_module("quorvex")
        if not hasattr(qv, "open_async"):
            raise ImportError("quorvex imports but has no open_async (extension not built?)")
        self._qv = qv
        self._choice = backend if backend is not None else _USER_BACKEND
        self.name = f"quorvex[{backend}]" if backend else "quorvex"
        self.label = self.name
        info = getattr(qv, "get_backend_info", None)
        _choose_backend(self._choice)
        try:
            self.backend = info() if callable(info) else None
        finally:
            _choose_backend(_USER_BACKEND)
        if backend and self.backend and self.backend.get("backend") != backend:
            raise ImportError(f"{backend} is not usable here (files get {self.backend.get('backend')})")
        if self.backend:
            self.note = "backend: " + ", ".join(f"{k}={v}" for k, v in self.backend.items())

    def use_backend(self) -> None:
        """Make the next file opened get this contender's backend."""
        _choose_backend(self._choice)

    async def open(self, path, mode):
        self.use_backend()
        return await self._qv.open_async(path, mode=mode)

    def read_at(self, f, offset, size):
        return f.read_at(offset, size)

    def read(self, f, size):
        return f.read(size)

    def read_all(self, f):
        return f.read()

    def readinto(self, f, buf):
        return f.readinto(buf)

    def write(self, f, data):
        return f.write(data)

    def sync(self, f):
        return f.flush()

    async def close(self, f):
        done = f.close()
        if done is not None:
            await done


@dataclass(frozen=True)
class Entry:
    name: str
    make: Callable[[], Any]
    package: str | None = None   # distribution whose version is reported
    peer: bool = True            # counts as a peer for "best peer" comparisons


# The one table of contenders; the first is the baseline every ratio uses.
CONTENDERS = (
    Entry("sync", SyncContender, peer=False),
    Entry("to_thread", lambda: OffloadContender(
        "to_thread", "asyncio.to_thread(os.*)", asyncio.to_thread)),
    Entry("executor", lambda: OffloadContender(
        "executor", "loop.run_in_executor(None, os.*)", _run_in_executor)),
    Entry("aiofiles", _aiofiles, package="aiofiles"),
    Entry("aiofile", AiofileContender, package="aiofile"),
    Entry("anyio", _anyio, package="anyio"),
    Entry("quorvex", QuorvexContender, package="quorvex", peer=False),
    *(Entry(f"quorvex[{b}]", lambda b=b: QuorvexContender(b), package="quorvex", peer=False)
      for b in QUORVEX_BACKENDS),
)
BASELINE = CONTENDERS[0].name
PEERS = tuple(entry.name for entry in CONTENDERS if entry.peer)


@dataclass
class Loaded:
    contenders: list = field(default_factory=list)
    info: dict = field(default_factory=dict)      # name -> {label, version, note}
    skipped: dict = field(default_factory=dict)   # name -> reason


def _version(package: str | None) -> str | None:
    if package is None:
        return None
    try:
        from importlib.metadata import version
        return version(package)
    except Exception:
        return None


def load_contenders(wanted: list[str] | None = None) -> Loaded:
    loaded = Loaded()
    for entry in CONTENDERS:
        if wanted is not None and entry.name not in wanted:
            continue
        try:
            contender = entry.make()
        except Exception as exc:  # a peer that cannot load is a note, never an error
            loaded.skipped[entry.name] = f"{type(exc).__name__}: {exc}"
            continue
        loaded.contenders.append(contender)
        loaded.info[entry.name] = {
            "label": contender.label,
            "version": _version(entry.package),
            "note": getattr(contender, "note", None),
        }
    return loaded


def known_names() -> list[str]:
    return [entry.name for entry in CONTENDERS]
