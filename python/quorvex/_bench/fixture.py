"""The files the workloads read and write, in a temporary directory."""

from __future__ import annotations

import ctypes
import itertools
import mmap
import os
import random
import shutil
import tempfile

from .settings import MiB, READ_SIZE, Sizes

_DATA, _COLD, _BULK = "data.bin", "cold.bin", "bulk.bin"


def aligned_offsets(count: int, file_size: int, seed: int) -> list[int]:
    """Random READ_SIZE-aligned offsets: every page once, in random order,
    before any page repeats (so a cold file stays cold as long as it can)."""
    rng = random.Random(seed)
    pages = list(range(file_size // READ_SIZE))
    out: list[int] = []
    while len(out) < count:
        rng.shuffle(pages)
        out.extend(pages[: count - len(out)])
    return [page * READ_SIZE for page in out]


def write_file(path: str, size: int, seed: int, durable: bool) -> None:
    block = random.Random(seed).randbytes(MiB)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o644)
    try:
        left = size
        while left > 0:
            left -= os.write(fd, block[: min(left, MiB)])
        if durable:   # only clean pages can be evicted
            os.fsync(fd)
    finally:
        os.close(fd)


class Fixture:
    """Paths and offsets shared by every contender, so all do the same work."""

    def __init__(self, root: str, sizes: Sizes, seed: int, owns_root: bool):
        self.root, self.sizes, self.seed = root, sizes, seed
        self._owns_root = owns_root
        self._scratch = itertools.count()
        self.data_path = os.path.join(root, _DATA)
        self.cold_path = os.path.join(root, _COLD)
        self.bulk_path = os.path.join(root, _BULK)
        self.latency_offsets = aligned_offsets(sizes.latency_reads, sizes.data_file, seed)
        self.burst_offsets = aligned_offsets(sizes.burst_reads, sizes.data_file, seed + 1)
        self.cold_offsets = aligned_offsets(sizes.cold_reads, sizes.data_file, seed + 2)
        self.cold_burst_offsets = aligned_offsets(sizes.cold_burst_reads, sizes.data_file, seed + 3)
        self.health_offsets = aligned_offsets(sizes.health_reads, sizes.data_file, seed + 4)

    @classmethod
    def create(cls, sizes: Sizes, seed: int, files: set[str]) -> "Fixture":
        fixture = cls(tempfile.mkdtemp(prefix="quorvex-bench-"), sizes, seed, owns_root=True)
        try:
            fixture._make(files)
        except BaseException:
            fixture.close()
            raise
        return fixture

    @classmethod
    def attach(cls, root: str, sizes: Sizes, seed: int) -> "Fixture":
        return cls(root, sizes, seed, owns_root=False)

    def _make(self, files: set[str]) -> None:
        write_file(self.data_path, self.sizes.data_file, self.seed, durable=False)
        if "cold" in files:
            write_file(self.cold_path, self.sizes.data_file, self.seed + 1, durable=True)
        if "bulk" in files:
            write_file(self.bulk_path, self.sizes.bulk_file, self.seed + 2, durable=False)

    def scratch_path(self, stem: str) -> str:
        return os.path.join(self.root, f"{stem}-{next(self._scratch)}.tmp")

    def close(self) -> None:
        if self._owns_root:
            shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def evict(path: str) -> float | None:
    """Drop the file's pages from the page cache; return the share of its
    pages still cached afterwards (None when it cannot be told)."""
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        return cached_share(fd, os.fstat(fd).st_size)
    finally:
        os.close(fd)


def warm(path: str) -> None:
    """Reads the whole file once, so that its pages are in the page cache."""
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        offset = 0
        while chunk := os.pread(fd, 1 << 20, offset):
            offset += len(chunk)
    finally:
        os.close(fd)


def cached_share(fd: int, size: int) -> float | None:
    """mincore over a mapping that is never touched: unlike a probing read,
    it neither faults pages in nor starts readahead."""
    try:
        return _mincore_share(fd, size)
    except (OSError, AttributeError, TypeError):
        return None


def _mincore_share(fd: int, size: int) -> float | None:
    if size == 0:
        return None
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mmap.restype = ctypes.c_void_p
    libc.mmap.argtypes = (ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int,
                          ctypes.c_int, ctypes.c_long)
    libc.munmap.argtypes = (ctypes.c_void_p, ctypes.c_size_t)
    libc.mincore.argtypes = (ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p)
    addr = libc.mmap(None, size, mmap.PROT_READ, mmap.MAP_SHARED, fd, 0)
    if addr in (None, ctypes.c_void_p(-1).value):
        return None
    try:
        pages = -(-size // mmap.PAGESIZE)
        vec = ctypes.create_string_buffer(pages)
        if libc.mincore(addr, size, vec) != 0:
            return None
        return sum(b & 1 for b in vec.raw) / pages
    finally:
        libc.munmap(addr, size)
