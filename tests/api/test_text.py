"""Text files against io.TextIOWrapper: encodings, chunk boundaries, newline rules, positions."""

import asyncio

import pytest

import quorvex
from quorvex import _binary


def run(coro):
    return asyncio.run(coro)


MIXED = "alpha\r\nbeta\rgamma\ndelta\r\n\r\nend"
NEWLINES = [None, "", "\n", "\r", "\r\n"]


@pytest.mark.parametrize("newline", NEWLINES)
def test_reading_follows_the_newline_rules(tmp_path, newline):
    path = tmp_path / "m.txt"
    path.write_bytes(MIXED.encode())

    async def main():
        with open(path, newline=newline, encoding="utf-8") as g:
            expected_lines = list(g)
            expected_newlines = g.newlines
        async with quorvex.open(path, newline=newline, encoding="utf-8") as f:
            assert [line async for line in f] == expected_lines
            assert f.newlines == expected_newlines
            await f.seek(0)
            assert await f.readlines() == expected_lines
            await f.seek(0)
            with open(path, newline=newline, encoding="utf-8") as g:
                assert await f.read() == g.read()

    run(main())


@pytest.mark.parametrize("newline", NEWLINES)
def test_writing_follows_the_newline_rules(tmp_path, newline):
    text = "one\ntwo\r\nthree\rfour\n"

    async def main():
        async with quorvex.open(tmp_path / "ours", "w", newline=newline) as f:
            assert await f.write(text) == len(text)
        with open(tmp_path / "theirs", "w", newline=newline) as g:
            g.write(text)

    run(main())
    assert (tmp_path / "ours").read_bytes() == (tmp_path / "theirs").read_bytes()


def test_universal_newline_split_across_chunks(tmp_path, monkeypatch):
    """A "\\r" ending one read and its "\\n" starting the next still make one "\\r\\n"."""
    monkeypatch.setattr(_binary, "MIN_READ_AHEAD", 8)
    monkeypatch.setattr(_binary, "MAX_READ_AHEAD", 8)
    data = "1234567\r\nabc\r\r\nxyz"
    path = tmp_path / "cr.txt"
    path.write_bytes(data.encode())

    async def main():
        for newline in (None, ""):
            with open(path, newline=newline) as g:
                expected = list(g)
            async with quorvex.open(path, newline=newline, buffering=8) as f:
                assert [line async for line in f] == expected

    run(main())


@pytest.mark.parametrize("boundary", [_binary.MIN_READ_AHEAD, 3 * _binary.MIN_READ_AHEAD, _binary.MAX_READ_AHEAD])
@pytest.mark.parametrize("char", ["é", "数", "🙂"])
def test_multibyte_character_split_across_reads(tmp_path, boundary, char):
    encoded = char.encode()
    head = "a" * (boundary - 1)  # the character starts one byte before the read boundary
    text = head + char + "\n" + (char * 5 + "\n") * 3
    path = tmp_path / "u.txt"
    path.write_bytes(text.encode())

    async def main():
        async with quorvex.open(path, encoding="utf-8") as f:
            assert await f.read() == text
            await f.seek(0)
            lines = [line async for line in f]
            assert lines == text.splitlines(keepends=True)
            await f.seek(0)
            assert await f.read(boundary - 1) == head
            assert await f.read(1) == char  # counts characters, not bytes
            assert await f.tell() == len(head) + len(encoded)

    run(main())


@pytest.mark.parametrize("encoding", ["utf-8", "utf-8-sig", "utf-16", "utf-32-le", "latin-1", "cp1252", "shift_jis"])
@pytest.mark.parametrize("newline", [None, ""])
def test_tell_and_seek_round_trip_at_every_line(tmp_path, encoding, newline):
    text = "first\r\nsecond\n" + ("ñ" if encoding != "shift_jis" else "テ") + "third\r\n\nlast"
    path = tmp_path / "e.txt"
    with open(path, "w", encoding=encoding, newline="") as g:
        g.write(text)

    async def main():
        async with quorvex.open(path, encoding=encoding, newline=newline) as f:
            with open(path, encoding=encoding, newline=newline) as g:
                marks = []
                while True:
                    marks.append(await f.tell())
                    line = await f.readline()
                    assert line == g.readline()
                    if not line:
                        break
            for cookie, expected in zip(marks, [None] + marks[1:]):
                await f.seek(cookie)
                rest = await f.read()
                await f.seek(marks[0])
                whole = await f.read()
                assert whole.endswith(rest)
            await f.seek(marks[2])
            with open(path, encoding=encoding, newline=newline) as g:
                g.readline(), g.readline()
                assert await f.read() == g.read()

    run(main())


def test_plain_byte_offsets_from_tell_when_the_codec_round_trips(tmp_path):
    path = tmp_path / "b.txt"
    path.write_bytes("añb\nsecond\n".encode())

    async def main():
        async with quorvex.open(path, encoding="utf-8") as f:
            await f.readline()
            assert await f.tell() == 5  # the byte offset, as io.TextIOWrapper reports it

    run(main())


def test_default_encoding_errors_and_attributes_match_the_builtin(tmp_path):
    path = tmp_path / "d.txt"
    path.write_bytes(b"ok \xff bytes\n")

    async def main():
        async with quorvex.open(path) as f:
            with open(path) as g:
                assert (f.encoding, f.errors, f.line_buffering) == (g.encoding, g.errors, g.line_buffering)
            with pytest.raises(UnicodeDecodeError):
                await f.read()
        for errors in ("replace", "surrogateescape", "ignore"):
            async with quorvex.open(path, encoding="utf-8", errors=errors) as f:
                assert await f.read() == open(path, encoding="utf-8", errors=errors).read()
        async with quorvex.open(path, "rb") as f:
            assert isinstance(f, quorvex.AsyncBufferedReader)
        async with quorvex.open(path) as f:
            assert isinstance(f.buffer, quorvex.AsyncBufferedReader)

    run(main())


@pytest.mark.parametrize("encoding", ["utf-16", "utf-8-sig"])
def test_appending_does_not_repeat_the_byte_order_mark(tmp_path, encoding):
    async def main():
        async with quorvex.open(tmp_path / "ours", "w", encoding=encoding) as f:
            await f.write("one\n")
        async with quorvex.open(tmp_path / "ours", "a", encoding=encoding) as f:
            await f.write("two\n")

    run(main())
    with open(tmp_path / "theirs", "w", encoding=encoding) as g:
        g.write("one\n")
    with open(tmp_path / "theirs", "a", encoding=encoding) as g:
        g.write("two\n")
    assert (tmp_path / "ours").read_bytes() == (tmp_path / "theirs").read_bytes()


def test_write_read_mixing_and_line_buffering(tmp_path):
    path = tmp_path / "rw.txt"

    async def main():
        async with quorvex.open(path, "w+", encoding="utf-8") as f:
            assert await f.write("héllo\n数据\n") == 9
            await f.seek(0)
            assert await f.readline(3) == "hél"
            assert await f.readline() == "lo\n"
            assert await f.read(1) == "数"
            with pytest.raises(TypeError):
                await f.write(b"bytes")
        async with quorvex.open(path, "w", buffering=1) as f:
            await f.write("no newline")
            assert path.read_text() == ""
            await f.write(" then one\n")
            assert path.read_text() == "no newline then one\n"

    run(main())


def test_text_seek_rules(tmp_path):
    path = tmp_path / "s.txt"
    path.write_text("abc")

    async def main():
        async with quorvex.open(path) as f:
            with open(path) as g:
                for args in [(1, 1), (-1, 2), (0, 5), (-3, 0)]:
                    with pytest.raises(Exception) as ours:
                        await f.seek(*args)
                    with pytest.raises(Exception) as theirs:
                        g.seek(*args)
                    assert (ours.type, str(ours.value)) == (theirs.type, str(theirs.value))
            assert await f.seek(0, 2) == 3
            assert await f.seek(0, 1) == 3
            assert await f.read() == ""

    run(main())
