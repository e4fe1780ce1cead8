"""Transfers on a file system that answers short: every read and write is
continued until it has moved everything asked for (or reached the end of
the file), whatever each request to the file system returned. Runs over
tests/short_fs mounted with FUSE (skipped where FUSE cannot be mounted)."""

import os

import pytest

import quorvex
import short_fs_mount
from conftest import run

SIZE = 8 << 20


@pytest.fixture(scope="module")
def short_fs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("short_fs")
    program = short_fs_mount.build(folder)
    # Caps not a multiple of the page, and random counts below them.
    with short_fs_mount.mounted(program, folder, max=100_003, short=0.3, seed=3) as point:
        yield point


@pytest.fixture(scope="module")
def content(short_fs):
    data = os.urandom(SIZE)
    with open(os.path.join(short_fs, "data.bin"), "wb") as out:
        out.write(data)
    return os.path.join(short_fs, "data.bin"), data


@pytest.mark.parametrize(
    "offset,size",
    [(0, 3 << 20), (12_345, 600_000), (4096, 200_000), (SIZE - 1_500_000, 2 << 20), (SIZE - 10, 4096)],
    ids=["split", "large", "inline", "split-past-end", "past-end"],
)
def test_read_at_returns_every_byte_asked_for(content, offset, size):
    path, data = content

    async def main():
        async with quorvex.AsyncFile(path, "rb") as f:
            return await f.read_at(offset, size)

    assert run(main()) == data[offset:offset + size]


def test_sequential_reads_and_readinto_return_the_whole_file(content):
    path, data = content

    async def main():
        async with quorvex.AsyncFile(path, "rb") as f:
            head = await f.read(3 << 20)
            buffer = bytearray(2 << 20)
            filled = await f.readinto(buffer)
            rest = await f.read()
        return head + bytes(buffer[:filled]) + rest

    assert run(main()) == data


@pytest.mark.parametrize("mode", ["rb", "r"])
def test_the_high_level_file_reads_the_whole_file(short_fs, mode):
    text = "".join(f"line {i} \u00e9\u4e2d\n" for i in range(300_000)).encode()
    path = os.path.join(short_fs, f"text-{mode}.txt")
    with open(path, "wb") as out:
        out.write(text)

    async def main():
        async with quorvex.open(path, mode) as f:
            return await f.read()

    expected = text if mode == "rb" else text.decode()
    assert run(main()) == expected


def test_writes_land_whole(short_fs):
    path = os.path.join(short_fs, "written.bin")
    big = os.urandom(3 << 20)
    small = os.urandom(70_000)

    async def main():
        async with quorvex.AsyncFile(path, "w+b") as f:
            assert await f.write(bytearray(big)) == len(big)
            assert await f.write_at(1000, small) == len(small)
            assert await f.write(small) == len(small)

    run(main())
    expected = bytearray(big)
    expected[1000:1000 + len(small)] = small
    expected += small
    with open(path, "rb") as written:
        assert written.read() == bytes(expected)

