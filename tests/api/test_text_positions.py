"""Text positions and settings against io.TextIOWrapper: tell() values, seek() of them, reconfigure()."""

import asyncio
import io

import pytest

import quorvex


def run(coro):
    return asyncio.run(coro)


# Long enough to cross several decoding steps and read-ahead chunks.
CONTENTS = {
    "ascii": "plain line of text\n" * 1200,
    "non-ascii": "héllo wörld ✓ ünïcode 😀 done\n" * 800,
    "crlf": "first part\r\nsecond é part\rthird\n" * 900,
    "bom": "\ufeffstarts with a mark\r\nthen é\n" * 900,
}
ENCODINGS = ["utf-8", "latin-1", "utf-16", "utf-8-sig", "gb18030"]
NEWLINES = [None, "", "\r\n"]


def _steps(pattern):
    """The read calls of a pattern, as (method, argument) pairs, endlessly."""
    i = 0
    while True:
        if pattern == "read(n)":
            yield "read", (i * 7919) % 1500 + 1
        elif pattern == "small reads":
            yield "read", i % 5 + 1
        else:
            yield "readline", None
        i += 1


async def _call(f, method, arg):
    return await (f.read(arg) if method == "read" else f.readline())


@pytest.mark.parametrize("pattern", ["read(n)", "small reads", "readline", "iteration"])
@pytest.mark.parametrize("content", list(CONTENTS))
@pytest.mark.parametrize("newline", NEWLINES)
@pytest.mark.parametrize("encoding", ENCODINGS)
def test_tell_matches_the_builtin_and_seek_resumes_there(tmp_path, encoding, newline, content,
                                                        pattern):
    text = CONTENTS[content]
    try:
        data = text.encode(encoding)
    except UnicodeEncodeError:
        pytest.skip(f"{encoding} cannot hold this text")
    path = tmp_path / "t.txt"
    path.write_bytes(data)
    if pattern == "small reads":
        limit = 3000  # small reads cross a few steps; the whole file would take long
    else:
        limit = None

    async def main():
        marks = []
        with open(path, encoding=encoding, newline=newline) as g:
            async with quorvex.open(path, encoding=encoding, newline=newline) as f:
                if pattern == "iteration":
                    async for line in f:  # tell() works while iterating, unlike the built-in's
                        assert line == g.readline()
                        marks.append((await f.tell(), g.tell()))
                else:
                    for n, (method, arg) in enumerate(_steps(pattern)):
                        ours = await _call(f, method, arg)
                        assert ours == (g.read(arg) if method == "read" else g.readline())
                        marks.append((await f.tell(), g.tell()))
                        if not ours or n == limit:
                            break
                assert [a for a, _ in marks] == [b for _, b in marks]
                for cookie, _ in marks[:: max(1, len(marks) // 25)] + marks[-2:]:
                    assert await f.seek(cookie) == cookie
                    g.seek(cookie)
                    assert await f.read(40) == g.read(40)
                    assert await f.readline() == g.readline()
                    assert await f.tell() == g.tell()

    run(main())


def test_tell_after_many_utf16_lines_needs_one_step_to_resume(tmp_path):
    path = tmp_path / "u16.txt"
    path.write_text("a line of utf-16 text\n" * 40_000, encoding="utf-16")

    async def main():
        async with quorvex.open(path, encoding="utf-16") as f:
            for _ in range(30_000):
                await f.readline()
            cookie = await f.tell()
            with open(path, encoding="utf-16") as g:
                for _ in range(30_000):
                    g.readline()
                assert cookie == g.tell()
            start = cookie & ((1 << 64) - 1)
            exact = 2 + 30_000 * len("a line of utf-16 text\n") * 2
            assert 0 <= exact - start <= 8192  # starts within one step of the position
            await f.seek(cookie)
            assert await f.readline() == "a line of utf-16 text\n"

    run(main())


async def _outcome(call):
    try:
        result = call()
        if asyncio.iscoroutine(result):
            await result
    except Exception as exc:  # noqa: BLE001 - compared with the built-in's
        return type(exc)  # messages vary between interpreter versions
    return "ok"


RECONFIGURE_ERRORS = [
    dict(encoding=3),
    dict(errors=3),
    dict(newline=3),
    dict(newline="x"),
    dict(encoding="bogus"),
    dict(encoding="hex"),
    dict(line_buffering="yes"),
]


@pytest.mark.parametrize("kwargs", RECONFIGURE_ERRORS)
def test_reconfigure_rejects_what_the_builtin_rejects(tmp_path, kwargs):
    path = tmp_path / "r.txt"
    path.write_text("text\n")

    async def main():
        async with quorvex.open(path, "r+") as f:
            with open(path, "r+") as g:
                assert await _outcome(lambda: f.reconfigure(**kwargs)) == \
                    await _outcome(lambda: g.reconfigure(**kwargs))

    run(main())


def test_reconfigure_encoding_errors_and_newline(tmp_path):
    path = tmp_path / "r.txt"
    path.write_bytes("é\r\nline\r\n".encode("latin-1"))

    async def main():
        async with quorvex.open(path, "r+", encoding="utf-8") as f:
            await f.reconfigure(encoding="latin-1", newline="")
            assert (f.encoding, f.errors) == ("latin-1", "strict")
            assert await f.readline() == "é\r\n"
            with pytest.raises(io.UnsupportedOperation):
                await f.reconfigure(encoding="utf-8")
            await f.reconfigure(line_buffering=True)  # allowed with text buffered
            assert f.line_buffering
            assert await f.read() == "line\r\n"
            await f.reconfigure(encoding="ascii", errors="replace", newline="\r\n")
            assert (f.encoding, f.errors) == ("ascii", "replace")
            await f.write("ü\n")
        assert path.read_bytes() == "é\r\nline\r\n".encode("latin-1") + b"?\r\n"

    run(main())


def test_reconfigure_line_buffering_flushes_each_line(tmp_path):
    path = tmp_path / "lb.txt"

    async def main():
        async with quorvex.open(path, "w") as f:
            await f.write("held")
            await f.reconfigure(line_buffering=True, write_through=True)
            assert f.write_through
            assert path.read_bytes() == b"held"  # reconfigure flushes
            await f.write(" and a line\n")
            assert path.read_bytes() == b"held and a line\n"
            await f.write("more")
            assert path.read_bytes() == b"held and a line\n"

    run(main())


def test_reconfigure_on_a_closed_file(tmp_path):
    path = tmp_path / "c.txt"
    path.write_text("x")

    async def main():
        f = await quorvex.open(path)
        await f.close()
        with pytest.raises(ValueError):
            await f.reconfigure(line_buffering=True)

    run(main())
