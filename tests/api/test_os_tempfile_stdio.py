"""quorvex.os, quorvex.ospath, quorvex.tempfile and the standard streams."""

import asyncio
import os
import subprocess
import sys

import pytest

import quorvex
import quorvex.os
import quorvex.ospath


def run(coro):
    return asyncio.run(coro)


def test_os_names_match_the_thread_pool_wrappers():
    for name in ["stat", "statvfs", "sendfile", "rename", "renames", "replace", "remove", "unlink",
                 "mkdir", "makedirs", "rmdir", "removedirs", "link", "symlink", "readlink",
                 "listdir", "scandir", "access", "getcwd", "wrap"]:
        assert callable(getattr(quorvex.os, name)), name
    assert quorvex.os.path is quorvex.ospath
    assert quorvex.os.stat.__name__ == "stat" and quorvex.os.stat.__doc__ == os.stat.__doc__


def test_os_calls_do_what_os_does(tmp_path):
    async def main():
        base = tmp_path / "a"
        await quorvex.os.makedirs(base / "b" / "c")
        await quorvex.os.mkdir(base / "d", mode=0o700)
        assert sorted(await quorvex.os.listdir(base)) == ["b", "d"]
        (base / "f").write_text("hello")
        assert (await quorvex.os.stat(base / "f")).st_size == 5
        assert (await quorvex.os.stat(base / "f")) == os.stat(base / "f")
        await quorvex.os.rename(base / "f", base / "g")
        await quorvex.os.replace(base / "g", base / "h")
        await quorvex.os.link(base / "h", base / "i")
        await quorvex.os.symlink(base / "h", base / "j")
        assert await quorvex.os.readlink(base / "j") == str(base / "h")
        assert await quorvex.os.access(base / "h", os.R_OK)
        assert [e.name for e in sorted(await quorvex.os.scandir(base), key=lambda e: e.name)] == ["b", "d", "h", "i", "j"]
        await quorvex.os.remove(base / "i")
        await quorvex.os.unlink(base / "j")
        await quorvex.os.rmdir(base / "d")
        await quorvex.os.removedirs(base / "b" / "c")
        assert await quorvex.os.getcwd() == os.getcwd()
        assert (await quorvex.os.statvfs(tmp_path)).f_bsize > 0
        with pytest.raises(FileNotFoundError) as info:
            await quorvex.os.stat(tmp_path / "missing", loop=None, executor=None)
        assert info.value.filename == str(tmp_path / "missing")
        src = open(base / "h", "rb")
        dst = open(tmp_path / "copy", "wb")
        assert await quorvex.os.sendfile(dst.fileno(), src.fileno(), 0, 5) == 5
        src.close(), dst.close()
        assert (tmp_path / "copy").read_text() == "hello"
        with open(base / "h", "rb+") as fh:
            assert (await quorvex.os.fstat(fh.fileno())).st_size == 5
            assert await quorvex.os.fsync(fh.fileno()) is None
            assert await quorvex.os.fdatasync(fh.fileno()) is None
        shout = quorvex.os.wrap(str.upper)
        assert await shout("x") == "X"

    run(main())


def test_ospath_answers_like_os_path(tmp_path):
    path = tmp_path / "f"
    path.write_text("12345")
    os.symlink(path, tmp_path / "l")

    async def main():
        p = quorvex.ospath
        assert await p.exists(path) and not await p.exists(tmp_path / "nope")
        assert await p.isfile(path) and await p.isdir(tmp_path) and await p.islink(tmp_path / "l")
        assert not await p.ismount(tmp_path) and await p.ismount("/")
        assert await p.getsize(path) == 5
        assert await p.getmtime(path) == os.path.getmtime(path)
        assert await p.getatime(path) == os.path.getatime(path)
        assert await p.getctime(path) == os.path.getctime(path)
        assert await p.samefile(path, tmp_path / "l")
        assert await p.abspath("x") == os.path.abspath("x")
        with open(path) as a, open(path) as b:
            assert await p.sameopenfile(a.fileno(), b.fileno())

    run(main())


@pytest.mark.parametrize("mode", ["w+b", "w+"])
def test_temporary_files(tmp_path, mode):
    payload = b"temp data" if "b" in mode else "temp data"

    async def main():
        kept = None
        async with quorvex.tempfile.TemporaryFile(mode, dir=tmp_path) as f:
            await f.write(payload)
            await f.seek(0)
            assert await f.read() == payload
        assert f.closed
        async with quorvex.tempfile.NamedTemporaryFile(mode, dir=tmp_path, suffix=".x") as f:
            name = f.name
            assert name.endswith(".x") and os.path.exists(name)
            await f.write(payload)
            await f.flush()
            assert open(name, "rb").read() == b"temp data"
        assert not os.path.exists(name)
        async with quorvex.tempfile.NamedTemporaryFile(mode, dir=tmp_path, delete=False) as f:
            kept = f.name
        assert os.path.exists(kept)
        async with quorvex.tempfile.SpooledTemporaryFile(max_size=10, mode=mode, dir=tmp_path) as f:
            await f.write(payload)
            assert f._file._rolled is False
            await f.write(payload)
            assert f._file._rolled is True
            await f.seek(0)
            assert await f.read() == payload * 2
        async with quorvex.tempfile.TemporaryDirectory(dir=tmp_path, prefix="d") as d:
            assert os.path.isdir(d) and os.path.basename(d).startswith("d")
            open(os.path.join(d, "inside"), "w").close()
        assert not os.path.exists(d)
        tmpdir = await quorvex.tempfile.TemporaryDirectory(dir=tmp_path)
        assert os.path.isdir(tmpdir.name)
        await tmpdir.cleanup()
        assert not os.path.exists(tmpdir.name)
        return kept

    kept = run(main())
    assert os.listdir(tmp_path) == [os.path.basename(kept)]


def test_standard_streams_follow_sys_and_keep_order():
    script = r"""
import asyncio, io, sys
import quorvex
async def main():
    line = await quorvex.stdin.readline()
    rest = (await quorvex.stdin.read()).encode()  # the text stream has read ahead
    await asyncio.gather(*(quorvex.stdout.write(f"{i}\n") for i in range(50)))
    await quorvex.stdout.flush()
    await quorvex.stdout_bytes.write(b"bytes:" + rest)
    await quorvex.stdout_bytes.flush()
    await quorvex.stderr.write("err:" + line)
    saved, sys.stdout = sys.stdout, io.StringIO()
    await quorvex.stdout.write("captured")
    captured, sys.stdout = sys.stdout.getvalue(), saved
    await quorvex.stdout.write(captured + "\n")
asyncio.run(main())
"""
    out = subprocess.run([sys.executable, "-c", script], input=b"first\nsecond\n",
                         capture_output=True, timeout=60)
    assert out.returncode == 0, out.stderr
    expected = "".join(f"{i}\n" for i in range(50)) + "bytes:second\ncaptured\n"
    assert out.stdout.decode() == expected
    assert out.stderr.decode() == "err:first\n"
