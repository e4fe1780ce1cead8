"""quorvex.open: argument forms, the awaitable/context-manager result, modes and the error table."""

import asyncio
import concurrent.futures
import gc
import io
import os
import pathlib
import subprocess
import sys
import threading
import warnings

import pytest

import quorvex
from conftest import open_fds


def run(coro):
    return asyncio.run(coro)


async def builtin_outcome(fn):
    """What a call does, as (exception class, errno, filename, str) or ("ok", value)."""
    try:
        result = await fn() if asyncio.iscoroutinefunction(fn) else fn()
    except Exception as exc:  # noqa: BLE001 - the whole point is to compare them
        return type(exc), getattr(exc, "errno", None), getattr(exc, "filename", None), str(exc)
    return "ok", result


@pytest.fixture
def text_file(tmp_path):
    path = tmp_path / "t.txt"
    path.write_text("one\ntwo\n")
    return path


@pytest.mark.parametrize("kind", ["str", "bytes", "pathlike"])
def test_path_forms_and_name(text_file, kind):
    arg = {"str": str(text_file), "bytes": os.fsencode(text_file), "pathlike": text_file}[kind]

    async def main():
        async with quorvex.open(arg) as f:
            assert await f.read() == "one\ntwo\n"
            with open(arg) as g:
                assert f.name == g.name

    run(main())


def test_awaiting_twice_gives_the_same_file_and_async_with_closes(text_file):
    async def main():
        ctx = quorvex.open(text_file)
        f = await ctx
        assert await ctx is f
        async with ctx as g:
            assert g is f and not f.closed
        assert f.closed
        await f.close()  # closing twice is allowed

    run(main())


@pytest.mark.parametrize("closefd", [True, False])
def test_descriptor_with_closefd(text_file, closefd):
    async def main():
        fd = os.open(text_file, os.O_RDONLY)
        async with quorvex.open(fd, "rb", closefd=closefd) as f:
            assert f.fileno() == fd and f.name == fd
            assert await f.read() == b"one\ntwo\n"
        try:
            os.fstat(fd)
            still_open = True
            os.close(fd)
        except OSError:
            still_open = False
        assert still_open is not closefd

    run(main())


MODES = ["r", "rt", "w", "w+", "a", "a+", "x", "x+", "rb", "rb+", "r+b", "wb", "wb+", "ab", "ab+", "xb", "xb+"]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("buffering", [-1, 0])
def test_mode_normalisation_and_kind_match_the_builtin(tmp_path, mode, buffering):
    if buffering == 0 and "b" not in mode:
        pytest.skip("text needs a buffer")
    ours_path, theirs_path = tmp_path / "ours", tmp_path / "theirs"
    if "x" not in mode:
        ours_path.write_bytes(b"abc")
        theirs_path.write_bytes(b"abc")

    async def main():
        with open(theirs_path, mode, buffering=buffering) as g:
            async with quorvex.open(ours_path, mode, buffering=buffering) as f:
                assert f.mode == g.mode
                assert bool(f.readable()) == g.readable()
                assert bool(await f.writable()) == g.writable()
                assert await f.tell() == g.tell()
                assert hasattr(f, "buffer") == hasattr(g, "buffer")
                assert hasattr(f, "peek") == hasattr(g, "peek") or not g.readable()

    run(main())


ERROR_CASES = [
    ("missing", dict(mode="r")),
    ("missing", dict(mode="rb", buffering=0)),
    ("dir", dict(mode="r")),
    ("dir", dict(mode="w")),
    ("existing", dict(mode="x")),
    ("existing", dict(mode="rw")),
    ("existing", dict(mode="rr")),
    ("existing", dict(mode="q")),
    ("existing", dict(mode="rtb")),
    ("existing", dict(mode="b")),
    ("existing", dict(mode=3)),
    ("existing", dict(mode="rb", encoding="utf-8")),
    ("existing", dict(mode="rb", errors="strict")),
    ("existing", dict(mode="rb", newline="")),
    ("existing", dict(mode="r", buffering=0)),
    ("existing", dict(mode="r", newline="x")),
    ("existing", dict(mode="r", newline=3)),
    ("existing", dict(mode="r", encoding="bogus")),
    ("existing", dict(mode="r", encoding="hex")),
    ("existing", dict(mode="r", closefd=False)),
    ("missing", dict(mode="r", encoding="bogus")),
    ("float", dict()),
    ("negative fd", dict()),
    ("existing", dict(opener=lambda path, flags: -1)),
    ("noperm", dict(mode="r")),
    ("notdir", dict(mode="r")),
    ("notdir", dict(mode="w")),
    ("missing dir", dict(mode="w")),
    ("bytes missing", dict(mode="rb")),
    ("dir", dict(mode="r+")),
]


@pytest.mark.parametrize("target, kwargs", ERROR_CASES)
def test_errors_match_the_builtin_open(tmp_path, target, kwargs):
    existing = tmp_path / "existing"
    existing.write_text("x")
    noperm = tmp_path / "noperm"
    noperm.write_text("x")
    noperm.chmod(0)
    if target == "noperm" and os.access(noperm, os.R_OK):
        pytest.skip("running with permission to read anything")
    arg = {"missing": str(tmp_path / "missing"), "dir": str(tmp_path), "existing": str(existing),
           "float": 1.5, "negative fd": -1, "noperm": str(noperm),
           "notdir": str(existing / "x"), "missing dir": str(tmp_path / "no" / "x"),
           "bytes missing": os.fsencode(tmp_path / "missing")}[target]

    async def main():
        async def ours():
            async with quorvex.open(arg, **kwargs) as f:
                return f.mode

        def theirs():
            with open(arg, **kwargs) as f:
                return f.mode

        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            assert await builtin_outcome(ours) == await builtin_outcome(theirs)

    run(main())


def test_missing_file_message_is_the_builtins(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # a relative name, missing whatever the caller's directory holds

    async def main():
        with pytest.raises(FileNotFoundError) as info:
            await quorvex.open("x")
        assert str(info.value) == "[Errno 2] No such file or directory: 'x'"
        assert (info.value.errno, info.value.filename) == (2, "x")

    run(main())


def test_exclusive_create(tmp_path):
    path = tmp_path / "new"

    async def main():
        async with quorvex.open(path, "x") as f:
            await f.write("made")
        with pytest.raises(FileExistsError):
            await quorvex.open(path, "x")
        assert path.read_text() == "made"

    run(main())


def test_opener_receives_flags_and_its_descriptor_is_used(text_file):
    seen = []

    def opener(path, flags):
        seen.append(flags)
        return os.open(path, flags)

    async def main():
        async with quorvex.open(text_file, opener=opener) as f:
            assert await f.readline() == "one\n"

    run(main())
    assert seen and seen[0] & os.O_CLOEXEC and seen[0] & os.O_ACCMODE == os.O_RDONLY


def test_closes_on_exception_and_on_cancellation(text_file):
    async def main():
        async with quorvex.open(text_file, "rb", buffering=0) as warm:  # lazily made native state
            await warm.read(1)
        before = open_fds()
        with pytest.raises(KeyError):
            async with quorvex.open(text_file) as f:
                raise KeyError
        assert f.closed

        entered = asyncio.Event()
        holder = {}

        async def reader():
            async with quorvex.open(text_file, "rb", buffering=0) as g:
                holder["f"] = g
                entered.set()
                await g.read(1)
                await asyncio.sleep(3600)

        task = asyncio.create_task(reader())
        await entered.wait()
        task.cancel()  # lands while the read is in flight
        with pytest.raises(asyncio.CancelledError):
            await task
        assert holder["f"].closed
        assert open_fds() == before

    run(main())


def test_unclosed_file_warns_and_is_closed_without_a_loop(tmp_path):
    """Dropped outside any loop: the warning is the built-in's kind and the descriptor goes away."""
    script = f"""
import asyncio, gc, os, warnings
import quorvex
warnings.simplefilter("always")
async def make():
    f = await quorvex.open({str(tmp_path / "w.txt")!r}, "w")
    await f.write("kept")
    return f, f.fileno()
f, fd = asyncio.run(make())
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    del f
    gc.collect()
assert [w.category for w in caught] == [ResourceWarning], caught
assert "unclosed file" in str(caught[0].message)
try:
    os.fstat(fd)
except OSError:
    print("closed")
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "closed"


def test_unclosed_file_inside_a_loop_keeps_its_data(tmp_path):
    path = tmp_path / "w.bin"

    async def main():
        f = await quorvex.open(path, "wb")
        await f.write(b"buffered")
        with pytest.warns(ResourceWarning):
            del f
            gc.collect()

    run(main())
    assert path.read_bytes() == b"buffered"


def test_loop_and_executor_are_accepted(text_file):
    async def main():
        async with quorvex.open(text_file, loop=asyncio.get_running_loop(), executor=None) as f:
            assert await f.read(3) == "one"

    run(main())


def test_cancelled_open_leaves_no_descriptor(text_file):
    import threading

    async def main():
        loop = asyncio.get_running_loop()
        entered, release, opened = asyncio.Event(), threading.Event(), []

        def slow_opener(path, flags):
            opened.append(os.open(path, flags))
            loop.call_soon_threadsafe(entered.set)
            release.wait(10)
            return opened[0]

        async def use():
            async with quorvex.open(text_file, opener=slow_opener):
                pytest.fail("a cancelled open entered its body")

        task = asyncio.create_task(use())
        await entered.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        release.set()
        await loop.shutdown_default_executor()
        with pytest.raises(OSError):
            os.fstat(opened[0])

    run(main())


class _RefusingExecutor(concurrent.futures.ThreadPoolExecutor):
    """A default executor that fails the test if anything is handed to it."""

    def submit(self, fn, /, *args, **kwargs):
        raise AssertionError(f"{fn!r} went to the executor")


@pytest.mark.parametrize("mode", MODES)
def test_path_opens_use_no_executor(tmp_path, mode):
    path = tmp_path / "f"
    if "x" not in mode:
        path.write_bytes(b"abc")

    async def main():
        asyncio.get_running_loop().set_default_executor(_RefusingExecutor())
        async with quorvex.open(path, mode) as f:
            if f.writable():
                await f.write(b"z" if "b" in mode else "z")
        with open(path, "rb") as g:
            return g.read()

    expected = {"r": b"abc", "w": b"z", "a": b"abcz", "x": b"z"}[mode.strip("bt+")[0]]
    if mode.startswith("r") and "+" in mode:
        expected = b"zbc"
    assert run(main()) == expected


async def _read_whole(f):
    return await f.read()


async def _read_chunks(f):
    parts = []
    while chunk := await f.read(5):
        parts.append(chunk)
    return parts[0][:0].join(parts)


async def _read_lines(f):
    lines = [line async for line in f]
    return lines[0][:0].join(lines)


@pytest.mark.parametrize("how", [_read_whole, _read_chunks, _read_lines])
@pytest.mark.parametrize("mode, buffering", [("rb", -1), ("rb", 0), ("r", -1), ("r+b", -1)])
@pytest.mark.parametrize("by_descriptor", [False, True])
def test_open_read_close_make_no_file_system_call_on_the_loop_thread(
        text_file, monkeypatch, how, mode, buffering, by_descriptor):
    # A stat on the loop thread stalls every task when the file system is
    # slow; the native layer already knows the size and kind of the file.
    on_loop = []

    def watched(name):
        real = getattr(os, name)

        def call(*args, **kwargs):
            if threading.get_ident() == loop_thread:
                on_loop.append(name)
            return real(*args, **kwargs)

        monkeypatch.setattr(os, name, call)

    loop_thread = threading.get_ident()
    for name in ("stat", "fstat", "lstat"):
        watched(name)

    async def main():
        target = os.open(text_file, os.O_RDWR) if by_descriptor else text_file
        async with quorvex.open(target, mode, buffering) as f:
            first = await how(f)
            with open(text_file, "ab") as other:  # grown by another descriptor
                other.write(b"three\n")
            return first, await how(f)

    first, later = run(main())
    if "b" not in mode:
        first, later = first.encode(), later.encode()
    assert (first, later) == (b"one\ntwo\n", b"three\n")
    assert on_loop == []


# Pseudo files report a size of 0 yet hold data; their content is stable within one process.
PROC_FILES = ["/proc/self/cmdline", "/proc/version", "/proc/self/status"]


def _stable(path, data):
    """/proc/self/status changes between reads (memory figures): compare its field names."""
    if not path.endswith("status"):
        return data
    sep = b":" if isinstance(data, bytes) else ":"
    return [line.split(sep)[0] for line in data.splitlines()]


@pytest.mark.parametrize("path", PROC_FILES)
@pytest.mark.parametrize("mode, buffering", [("r", -1), ("rb", -1), ("rb", 0)])
@pytest.mark.parametrize("pattern", ["read", "lines", "small reads"])
def test_procfs_files_read_as_the_builtin_reads_them(path, mode, buffering, pattern):
    if not os.path.exists(path):
        pytest.skip("no procfs")

    async def ours():
        async with quorvex.open(path, mode, buffering=buffering) as f:
            assert bool(f.seekable())
            if pattern == "read":
                data = await f.read()
            elif pattern == "lines" and buffering != 0:
                data = "".join([line async for line in f]) if mode == "r" else b"".join(
                    [line async for line in f])
            else:
                parts = []
                while True:
                    part = await f.read(7)
                    if not part:
                        break
                    parts.append(part)
                data = parts[0][:0].join(parts)
            await f.seek(0)
            again = await f.read(5)
            return data, again

    with open(path, mode, buffering=buffering) as g:
        expected = g.read()
    data, again = run(ours())
    assert _stable(path, data) == _stable(path, expected)
    assert again == expected[:5]


def test_descriptor_of_a_procfs_file(tmp_path):
    if not os.path.exists("/proc/version"):
        pytest.skip("no procfs")
    with open("/proc/version", "rb") as g:
        expected = g.read()

    async def main():
        fd = os.open("/proc/version", os.O_RDONLY)
        async with quorvex.open(fd, "rb") as f:
            assert await f.read() == expected
        with pytest.raises(OSError):
            os.fstat(fd)

    run(main())


@pytest.mark.parametrize("mode", ["w", "a", "x", "wb+"])
def test_created_files_get_the_builtins_permissions(tmp_path, mode):
    """0666 less the umask, as the built-in creates them (a group-writable umask shows it)."""
    old = os.umask(0o002)
    try:
        async def main():
            async with quorvex.open(tmp_path / "ours", mode):
                pass

        run(main())
        with open(tmp_path / "theirs", mode):
            pass
    finally:
        os.umask(old)
    assert (tmp_path / "ours").stat().st_mode == (tmp_path / "theirs").stat().st_mode
