"""Data a write accepted is written at its place: after a failed flush, and when the file is dropped unclosed.

Each case runs the same steps on quorvex.open and on the built-in open and
compares the files (and positions) they leave. Failed flushes happen on a
real full file system: a small tmpfs, filled up and then freed.
"""

import asyncio
import errno
import gc
import os
import subprocess
import warnings

import pytest

import quorvex


class SmallDisk:
    """A tmpfs of a few pages that can be filled up and freed again."""

    def __init__(self, root):
        self.root = root
        self._filler = root / "filler"

    def fill(self):
        with open(self._filler, "ab", buffering=0) as f:
            for size in (1 << 16, 4096, 1):
                try:
                    while True:
                        f.write(b"x" * size)
                except OSError as e:
                    assert e.errno == errno.ENOSPC

    def free(self):
        self._filler.unlink()


@pytest.fixture
def small_disk(tmp_path):
    root = tmp_path / "small"
    root.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(root)],
                             capture_output=True)
    if mounted.returncode != 0:
        pytest.skip("cannot mount a small tmpfs here")
    try:
        yield SmallDisk(root)
    finally:
        subprocess.run(["umount", "-l", str(root)], check=True)


def builtin_steps(path, mode, disk, first, second, **kw):
    """The reference: the built-in file through the same steps."""
    f = open(path, mode, **kw)
    disk.fill()
    outcome = []
    try:
        f.write(first)
        f.flush()
    except OSError as e:
        outcome.append(e.errno)
    disk.free()
    outcome.append(f.tell())  # text files flush here: after the disk has room again
    f.write(second)
    f.close()
    return outcome


async def quorvex_steps(path, mode, disk, first, second, **kw):
    f = await quorvex.open(path, mode, **kw)
    disk.fill()
    outcome = []
    try:
        await f.write(first)
        await f.flush()
    except OSError as e:
        outcome.append(e.errno)
    disk.free()
    outcome.append(await f.tell())
    await f.write(second)
    await f.close()
    return outcome


@pytest.mark.parametrize("mode,first,second,kw", [
    ("w", "A" * 10, "B" * 3, {}),
    ("wb", b"A" * 10, b"B" * 3, {}),
    ("w+b", b"A" * 10, b"B" * 3, {}),
    ("a", "A" * 10, "B" * 3, {}),
    ("ab", b"A" * 10, b"B" * 3, {}),
    # The caller's own large write fails: not accepted, the position stays.
    ("wb", bytearray(b"L" * 5000), b"B" * 3, {"buffering": 1024}),
    ("wb", b"A" * 10, b"B" * 3, {"buffering": 0}),  # a raw file: the write itself fails
], ids=["text", "binary", "read-write", "text-append", "binary-append",
        "large-mutable", "raw"])
def test_data_survives_a_failed_flush(small_disk, mode, first, second, kw):
    path = small_disk.root / "f"
    path.write_bytes(b"." * 4096 if "a" in mode else b"")  # an append needs a new page
    before = path.read_bytes()
    expected = builtin_steps(path, mode, small_disk, first, second, **kw)
    wanted = path.read_bytes()
    path.write_bytes(before)
    got = asyncio.run(quorvex_steps(path, mode, small_disk, first, second, **kw))
    assert (got[0], path.read_bytes()) == (errno.ENOSPC, wanted)
    if "a" not in mode:  # appending: the low-level file's tracked end stays past the failed write
        assert got == expected
    assert b"\0" not in path.read_bytes()


def test_data_written_behind_survives_a_failed_flush(small_disk):
    """An immutable large write returns before its transfer ends; when that
    transfer fails, a later flush still puts the data in its place."""
    path = small_disk.root / "f"

    async def main():
        f = await quorvex.open(path, "wb", buffering=1024)
        small_disk.fill()
        await f.write(b"L" * 5000)
        with pytest.raises(OSError) as info:
            await f.flush()
        assert info.value.errno == errno.ENOSPC
        small_disk.free()
        await f.write(b"B" * 3)
        await f.close()

    asyncio.run(main())
    assert path.read_bytes() == b"L" * 5000 + b"BBB"


def test_a_failed_flush_is_retried_until_the_disk_has_room(small_disk):
    path = small_disk.root / "f"

    async def main():
        f = await quorvex.open(path, "w")
        small_disk.fill()
        await f.write("A" * 10)
        for _ in range(3):
            with pytest.raises(OSError):
                await f.flush()
        await f.write("C")
        small_disk.free()
        await f.flush()
        await f.write("B" * 3)
        await f.close()

    asyncio.run(main())
    assert path.read_bytes() == b"A" * 10 + b"CBBB"


# -- dropped unclosed -------------------------------------------------------

DROPS = [
    ("w", ["hello\n", "world"], {}),
    ("wb", [b"hello ", b"world"], {}),
    ("r+b", [b"XY"], {}),            # over existing data, at the position
    ("r+", ["XY"], {}),
    ("ab", [b"tail"], {}),
    ("w", ["line\n"] * 50, {"buffering": 64}),  # some of it handed over already
]


def builtin_drop(path, mode, parts, kw):
    f = open(path, mode, **kw)
    if "r" in mode:
        f.seek(3)
    for part in parts:
        f.write(part)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ResourceWarning)
        del f
        gc.collect()


async def quorvex_open_and_write(path, mode, parts, kw):
    f = await quorvex.open(path, mode, **kw)
    if "r" in mode:
        await f.seek(3)
    for part in parts:
        await f.write(part)
    return f


@pytest.fixture
def reference(tmp_path):
    """Factory: the file the built-in leaves after the steps; the path is reset for quorvex."""
    def make(mode, parts, kw):
        path = tmp_path / "f"
        path.write_bytes(b"0123456789")
        builtin_drop(path, mode, parts, kw)
        wanted = path.read_bytes()
        path.write_bytes(b"0123456789")
        return path, wanted
    return make


@pytest.mark.parametrize("where", ["no loop", "another loop"])
@pytest.mark.parametrize("mode,parts,kw", DROPS)
def test_dropped_without_its_loop_flushes(reference, mode, parts, kw, where):
    path, wanted = reference(mode, parts, kw)
    files = [asyncio.run(quorvex_open_and_write(path, mode, parts, kw))]  # its loop is gone

    def drop():
        with pytest.warns(ResourceWarning, match="unclosed file"):
            files.clear()
            gc.collect()

    async def drop_on_another_loop():
        drop()

    drop() if where == "no loop" else asyncio.run(drop_on_another_loop())
    assert path.read_bytes() == wanted


@pytest.mark.parametrize("mode,parts,kw", DROPS)
def test_dropped_on_a_running_loop_flushes_behind(reference, mode, parts, kw):
    path, wanted = reference(mode, parts, kw)

    async def main():
        f = await quorvex_open_and_write(path, mode, parts, kw)
        with pytest.warns(ResourceWarning, match="unclosed file"):
            del f
            gc.collect()
        for _ in range(1000):  # the transfers and the close end on their own
            if quorvex.debug_batcher_outstanding() == 0:
                break
            await asyncio.sleep(0.005)
        return quorvex.debug_batcher_outstanding()

    assert asyncio.run(main()) == 0
    assert path.read_bytes() == wanted
