"""What type checkers must see of ``quorvex.tempfile``: the file kind follows the mode.

scripts/typecheck.sh runs mypy --strict and pyright (strict) over this
folder. Lines marked ``# type: ignore[...]`` are mistakes a user could make:
each must be reported, since both checkers are told to fail on an ignore
that silences nothing. ``assert_type`` lines pin what the correct calls
give. The file is checked, never run.
"""

from __future__ import annotations

from typing import Any

from typing_extensions import assert_type

import quorvex.tempfile as qtempfile
from quorvex import AsyncBufferedIOBase, AsyncBufferedReader, AsyncTextIOWrapper
from quorvex.tempfile import AsyncSpooledTemporaryFile


async def kinds_by_mode(mode: str) -> None:
    assert_type(await qtempfile.NamedTemporaryFile(), AsyncBufferedReader)
    assert_type(await qtempfile.NamedTemporaryFile("w+", encoding="utf-8"), AsyncTextIOWrapper)
    assert_type(await qtempfile.NamedTemporaryFile("wb"), AsyncBufferedIOBase)
    assert_type(await qtempfile.TemporaryFile("w"), AsyncTextIOWrapper)
    assert_type(await qtempfile.SpooledTemporaryFile(), AsyncSpooledTemporaryFile[bytes])
    assert_type(await qtempfile.SpooledTemporaryFile(10, "w+"), AsyncSpooledTemporaryFile[str])
    assert_type(await qtempfile.SpooledTemporaryFile(mode="w+"), AsyncSpooledTemporaryFile[str])
    assert_type(await qtempfile.SpooledTemporaryFile(0, mode), AsyncSpooledTemporaryFile[Any])


async def binary_files() -> None:
    async with qtempfile.NamedTemporaryFile("wb") as f:
        await f.write(b"bytes")
        await f.write("text")  # type: ignore[arg-type]
    async with qtempfile.TemporaryFile("w+b") as f:
        data: str = await f.read()  # type: ignore[assignment]
        await f.write("text")  # type: ignore[arg-type]
    async with qtempfile.SpooledTemporaryFile(1024, "wb") as s:
        await s.write(b"bytes")
        await s.write("text")  # type: ignore[arg-type]
        text: str = await s.read()  # type: ignore[assignment]


async def text_files() -> None:
    async with qtempfile.NamedTemporaryFile("w", encoding="utf-8") as f:
        await f.write("text")
        await f.write(b"bytes")  # type: ignore[arg-type]
    async with qtempfile.SpooledTemporaryFile(mode="w+") as s:
        await s.write("text")
        await s.write(b"bytes")  # type: ignore[arg-type]
        async for line in s:
            assert_type(line, str)


async def names() -> None:
    fd, path = await qtempfile.mkstemp(suffix=".txt")
    assert_type(fd, int)
    assert_type(path, str)
    assert_type(await qtempfile.mkstemp(dir=b"/tmp"), tuple[int, bytes])
    assert_type(await qtempfile.mkdtemp(), str)
    assert_type(await qtempfile.mkdtemp(prefix=b"p"), bytes)
    assert_type(await qtempfile.gettempdir(), str)
    assert_type(qtempfile.gettempprefix(), str)
    where: str = qtempfile.gettempdir()  # type: ignore[assignment]
    named: bytes = await qtempfile.mkdtemp()  # type: ignore[assignment]
    await qtempfile.mkdtemp(prefix=b"p", suffix=".s")  # type: ignore[call-overload]
    async with qtempfile.TemporaryDirectory(delete=False) as directory:
        assert_type(directory, str)
