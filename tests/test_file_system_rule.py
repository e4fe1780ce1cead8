"""What runs on the loop thread is decided per file system: where its calls
may wait (FUSE, NFS and the like, or here a local one the test switch makes
look so), an open, its status and an idle close go off the loop, so their
futures are still pending when the call returns; their outcomes stay those
of open(2), read(2) and close(2). A close that would free a file's blocks
(its last name gone) never runs on the loop, on any file system."""

import asyncio
import contextlib
import os

import pytest

import quorvex
from quorvex import _quorvex


@contextlib.contextmanager
def waiting_file_systems():
    """Files opened inside take the ways of a file system whose calls may wait."""
    _quorvex._treat_file_systems_as_waiting(True)
    try:
        yield
    finally:
        _quorvex._treat_file_systems_as_waiting(False)


def run_on(loop_kind, coro):
    if loop_kind == "uvloop":
        uvloop = pytest.importorskip("uvloop")
        return uvloop.run(coro)
    return asyncio.run(coro)


LOOPS = ["asyncio", "uvloop"]


def closes_idle_files_on_the_call():
    """Where the file system allows, an idle file's close settles on the call,
    except on dispatch_io, whose channel is always released off the loop."""
    return quorvex.get_backend_info()["backend"] != "dispatch_io"


def opens_may_settle_in_the_submit():
    """On io_uring an open goes to a kernel worker, which may finish it (a
    missing name fails at once) before the submit call returns; the loop
    thread then reaps and settles it there. Whether it left the loop thread
    shows only with a file system that holds it (tests/test_slow_file_system.py)."""
    return quorvex.get_backend_info()["backend"] == "io_uring"


def prepare(tmp_path, kind):
    path = tmp_path / kind
    if kind == "file":
        path.write_bytes(b"0123456789")
    elif kind == "directory":
        path.mkdir()
    return str(path)


# name -> (what is at the path, mode, exception expected or None, content after a write of b"ab")
OPENS = {
    "read": ("file", "rb", None, b"0123456789"),
    "update": ("file", "r+b", None, b"ab23456789"),
    "append": ("file", "ab", None, b"0123456789ab"),
    "create": ("absent", "wb", None, b"ab"),
    "truncate": ("file", "wb", None, b"ab"),
    "missing": ("absent", "rb", FileNotFoundError, None),
    "exclusive_taken": ("file", "xb", FileExistsError, None),
    "directory": ("directory", "rb", IsADirectoryError, None),
}


@pytest.mark.parametrize("loop_kind", LOOPS)
def test_open_and_close_leave_the_loop_with_their_outcomes_kept(tmp_path, loop_kind):
    async def one(name, kind, mode, expected, content):
        (tmp_path / name).mkdir()
        path = prepare(tmp_path / name, kind)
        pending = quorvex.open_async(path, mode)
        assert opens_may_settle_in_the_submit() or not pending.done(), name
        if expected is not None:
            with pytest.raises(expected):
                await pending
            return
        f = await pending
        if "r" in mode and "+" not in mode:
            assert await f.read() == content, name
        else:
            await f.write(b"ab")
        closing = f.close()
        assert not closing.done(), name
        assert await closing is None
        assert open(path, "rb").read() == content, name

    async def main():
        with waiting_file_systems():
            for name, case in OPENS.items():
                await one(name, *case)

    run_on(loop_kind, main())


@pytest.mark.parametrize("loop_kind", LOOPS)
def test_each_file_keeps_the_decision_of_its_open(tmp_path, loop_kind):
    # A file opened before the switch closes on the call as before; one
    # opened under it closes off the loop even after the switch is off.
    path = prepare(tmp_path, "file")

    async def main():
        local = await quorvex.open_async(path, "rb")
        with waiting_file_systems():
            waiting = await quorvex.open_async(path, "rb")
        await asyncio.sleep(0)  # a fresh turn: nothing else of the loop in flight
        closed_on_call = local.close()
        assert closed_on_call.done() == closes_idle_files_on_the_call()
        await closed_on_call
        closing = waiting.close()
        assert not closing.done()
        await closing

    run_on(loop_kind, main())


@pytest.mark.parametrize("loop_kind", LOOPS)
def test_size_look_ups_see_growth_without_waiting(tmp_path, loop_kind):
    # The size is the kernel's own (its attribute cache, never the file
    # system): another descriptor's append is seen by a read to the end, a
    # read at the tracked end and seek(0, 2), and seek and tell still settle
    # on the call.
    path = prepare(tmp_path, "file")

    async def main():
        with waiting_file_systems():
            f = await quorvex.open_async(path, "rb")
        assert await f.read() == b"0123456789"
        with open(path, "ab") as other:
            other.write(b"abc")
        assert await f.read() == b"abc"
        with open(path, "ab") as other:
            other.write(b"de")
        assert await f.read_at(13, 10) == b"de"
        end = f.seek(0, 2)
        assert end.done() and end.result() == 15
        assert f.tell().result() == 15
        await f.close()

    run_on(loop_kind, main())


@pytest.mark.parametrize("loop_kind", LOOPS)
def test_opening_a_fifo_through_the_waiting_way_keeps_its_meaning(tmp_path, loop_kind):
    path = str(tmp_path / "fifo")
    os.mkfifo(path)

    async def main():
        with waiting_file_systems():
            reading = quorvex.open_async(path, "rb")
            writer = await quorvex.open_async(path, "wb")
            reader = await reading
        await writer.write(b"through")
        await writer.close()
        assert await reader.read() == b"through"
        await reader.close()

    run_on(loop_kind, main())


def unlinked_at_open(tmp_path):
    fd = os.open(tmp_path, os.O_TMPFILE | os.O_RDWR, 0o600)
    os.write(fd, b"x" * 4096)
    return f"/proc/self/fd/{fd}", fd


def unlinked_since_open(tmp_path, size):
    path = tmp_path / f"since_{size}"
    with open(path, "wb") as f:
        f.truncate(size)  # sparse: only the tracked size matters here
    return str(path), None


# name -> (how the file is made, unlinked after the open, closed on the call)
FREEING_CLOSES = {
    "tmpfile": (lambda p: unlinked_at_open(p), False, False),
    "large_unlinked_since": (lambda p: unlinked_since_open(p, 128 << 20), True, False),
    "large_still_named": (lambda p: unlinked_since_open(p, 128 << 20), False, True),
    "smaller_unlinked_since": (lambda p: unlinked_since_open(p, 64 << 20), True, True),
}


@pytest.mark.parametrize("name", FREEING_CLOSES)
def test_a_close_that_frees_the_file_is_not_made_on_the_loop(tmp_path, name):
    make, unlink_after, on_call = FREEING_CLOSES[name]
    try:
        os.close(os.open(tmp_path, os.O_TMPFILE | os.O_RDWR, 0o600))
    except OSError:
        pytest.skip("no O_TMPFILE here")
    path, fd = make(tmp_path)

    async def main():
        f = await quorvex.open_async(path, "r+b")
        if fd is not None:
            os.close(fd)
        if unlink_after:
            os.unlink(path)
        assert os.fstat(f.fileno()).st_nlink == (0 if fd is not None or unlink_after else 1)
        await asyncio.sleep(0)  # a fresh turn: nothing else of the loop in flight
        closing = f.close()
        assert closing.done() == (on_call and closes_idle_files_on_the_call())
        await closing

    asyncio.run(main())


def test_a_cached_name_on_another_local_mount_still_opens_on_the_call(tmp_path):
    # The walk leaves the mount it starts on (the root) for another whose
    # file system answers from memory: once that one is learned, the open is
    # made on the call as on the root's, and with the open's own outcome.
    other = "/dev/shm"
    if not os.path.isdir(other) or not os.access(other, os.W_OK) or \
            os.stat(other).st_dev in (os.stat("/").st_dev, os.stat(tmp_path).st_dev):
        pytest.skip("no separate memory mount at /dev/shm")
    path = os.path.join(other, f"quorvex-rule-{os.getpid()}")
    with open(path, "wb") as f:
        f.write(b"elsewhere")

    async def main():
        first = await quorvex.open_async(path, "rb")  # learns that mount
        await first.close()
        await asyncio.sleep(0)  # a fresh turn: the inline budget is whole
        opening = quorvex.open_async(path, "rb")
        assert opening.done()
        f = await opening
        assert await f.read() == b"elsewhere"
        await f.close()

    try:
        asyncio.run(main())
    finally:
        os.unlink(path)
