"""What type checkers must see of ``quorvex.open``: the file kind follows the mode.

scripts/typecheck.sh runs mypy --strict and pyright (strict) over this
folder. Lines marked ``# type: ignore[...]`` are mistakes a user could make:
each must be reported, since both checkers are told to fail on an ignore
that silences nothing (mypy's --warn-unused-ignores, pyright's
reportUnnecessaryTypeIgnoreComment). ``assert_type`` lines pin the kinds
that the correct calls give. The file is checked, never run.
"""

from __future__ import annotations

from typing_extensions import assert_type

import quorvex
from quorvex import AsyncBufferedIOBase, AsyncBufferedReader, AsyncFileIO, AsyncTextIOWrapper


async def kinds_by_mode(path: str) -> None:
    assert_type(await quorvex.open(path), AsyncTextIOWrapper)
    assert_type(await quorvex.open(path, "w", encoding="utf-8"), AsyncTextIOWrapper)
    assert_type(await quorvex.open(path, "rb"), AsyncBufferedReader)
    assert_type(await quorvex.open(path, "r+b"), AsyncBufferedReader)
    assert_type(await quorvex.open(path, "wb"), AsyncBufferedIOBase)
    assert_type(await quorvex.open(path, "ab", 0), AsyncFileIO)
    async with quorvex.open(path, "rb", buffering=0) as raw:
        assert_type(raw, AsyncFileIO)


async def binary_files(path: str) -> None:
    async with quorvex.open(path, "wb") as f:
        await f.write(b"bytes")
        await f.write(bytearray(b"bytearray"))
        await f.write(memoryview(b"view"))
        await f.write("text")  # type: ignore[arg-type]
        await f.writelines(["a", "b"])  # type: ignore[list-item]
    async with quorvex.open(path, "rb+") as f:
        await f.write("text")  # type: ignore[arg-type]
        data: str = await f.read()  # type: ignore[assignment]
        async for line in f:
            line.encode()  # type: ignore[attr-defined]
    async with quorvex.open(path, "wb", buffering=0) as raw:
        await raw.write("text")  # type: ignore[arg-type]
        first: str = await raw.read(1)  # type: ignore[assignment]
        del first
    del data


async def text_files(path: str) -> None:
    async with quorvex.open(path, "w", encoding="utf-8") as f:
        await f.write("text")
        await f.write(b"bytes")  # type: ignore[arg-type]
        await f.writelines([b"a"])  # type: ignore[list-item]
    async with quorvex.open(path, encoding="utf-8") as f:
        data: bytes = await f.read()  # type: ignore[assignment]
        await f.readinto(bytearray(4))  # type: ignore[attr-defined]
        async for line in f:
            line.decode()  # type: ignore[attr-defined]
    del data


async def low_level_files(path: str) -> None:
    f = await quorvex.open_async(path, "rb")
    assert_type(await f.read_at(0, 16), bytes)
    await f.read_at("0", 16)  # type: ignore[arg-type]
    await f.read_at(0, size="16")  # type: ignore[arg-type]
    await f.write_at(b"data", 0)  # type: ignore[arg-type]
    await f.write("text")  # type: ignore[arg-type]
    await f.close()
