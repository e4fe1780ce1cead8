"""quorvex.threadpool: wrap() of existing file objects, and the class paths annotations use."""

import asyncio
import io

import pytest

import quorvex
from quorvex import threadpool
from quorvex.threadpool import binary, text


def run(coro):
    return asyncio.run(coro)


@pytest.mark.parametrize("make", [lambda p: io.BytesIO(b"one\ntwo\nthree"), lambda p: io.StringIO("one\ntwo\nthree"),
                                  lambda p: open(p, "rb"), lambda p: open(p, "r", encoding="utf-8")],
                         ids=["BytesIO", "StringIO", "binary-file", "text-file"])
def test_wrapped_object_answers_as_itself(tmp_path, make):
    (tmp_path / "f").write_bytes(b"one\ntwo\nthree")
    sync, wrapped = make(tmp_path / "f"), threadpool.wrap(make(tmp_path / "f"))

    async def steps():
        got = [await wrapped.readline(), await wrapped.read(2), await wrapped.tell()]
        got += [await wrapped.seek(0), [line async for line in wrapped], await wrapped.seek(1)]
        got += [await wrapped.readlines(), wrapped.seekable(), wrapped.closed]
        async with wrapped:
            pass
        return got + [wrapped.closed]

    expected = [sync.readline(), sync.read(2), sync.tell(), sync.seek(0), list(sync), sync.seek(1),
                sync.readlines(), sync.seekable(), sync.closed]
    sync.close()
    assert run(steps()) == expected + [True]


def test_concurrent_writes_keep_call_order(tmp_path):
    buffer = io.StringIO()
    wrapped = threadpool.wrap(buffer)

    async def main():
        await asyncio.gather(*(wrapped.write(f"{i}\n") for i in range(200)))
        await wrapped.truncate(4)
        assert await wrapped.tell() == 690  # truncate keeps the position, as io does

    run(main())
    assert buffer.getvalue() == "0\n1\n"


def test_wrap_refuses_what_is_not_a_file():
    with pytest.raises(TypeError):
        threadpool.wrap(object())


def test_annotation_class_paths_are_quorvex_classes(tmp_path):
    assert text.AsyncTextIOWrapper is quorvex.AsyncTextIOWrapper
    assert (binary.AsyncBufferedIOBase, binary.AsyncBufferedReader, binary.AsyncFileIO) == (
        quorvex.AsyncBufferedIOBase, quorvex.AsyncBufferedReader, quorvex.AsyncFileIO)
    assert threadpool.open is quorvex.open and threadpool.stdout is quorvex.stdout
    assert isinstance(quorvex.stdin, text.AsyncTextIndirectIOWrapper)
    (tmp_path / "f").write_text("x")

    async def kinds():
        async with threadpool.open(tmp_path / "f") as t, threadpool.open(tmp_path / "f", "rb") as b:
            return isinstance(t, text.AsyncTextIOWrapper), isinstance(b, binary.AsyncBufferedReader)

    assert run(kinds()) == (True, True)


# The buffered class by mode, and the annotations users write for it
# (aiofiles' names): True where ``isinstance(f, name)`` must hold.
BUFFERED_KINDS = [
    # mode, class, (AsyncBufferedIOBase, AsyncBufferedReader)
    ("rb", "AsyncBufferedReader", (True, True)),
    ("r+b", "AsyncBufferedRandom", (True, True)),
    ("w+b", "AsyncBufferedRandom", (True, True)),
    ("a+b", "AsyncBufferedRandom", (True, True)),
    ("wb", "AsyncBufferedWriter", (True, False)),
    ("ab", "AsyncBufferedWriter", (True, False)),
    ("r", "AsyncBufferedReader", (True, True)),  # a text file's buffer
    ("w", "AsyncBufferedWriter", (True, False)),
]


@pytest.mark.parametrize("mode, kind, annotations", BUFFERED_KINDS)
def test_buffered_file_class_by_mode(tmp_path, mode, kind, annotations):
    (tmp_path / "f").write_bytes(b"x")

    async def main():
        async with quorvex.open(tmp_path / "f", mode) as f:
            buffered = getattr(f, "buffer", f)
            return (type(buffered).__name__,
                    (isinstance(buffered, binary.AsyncBufferedIOBase),
                     isinstance(buffered, binary.AsyncBufferedReader)))

    assert run(main()) == (kind, annotations)
    assert getattr(quorvex, kind).__module__ == "quorvex._binary"
