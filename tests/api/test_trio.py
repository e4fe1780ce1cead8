"""The same files, paths and os calls under trio.run and anyio's trio backend
as under asyncio: one program's results under every runner, trio's
cancellation and checkpoint rules, and many tasks writing to one handle."""

import asyncio
import errno
import functools
import os

import pytest

import hold_fs_mount
import quorvex
import quorvex.os
import quorvex.ospath
import quorvex.shutil
import quorvex.tempfile
import quorvex.threadpool

trio = pytest.importorskip("trio")
anyio = pytest.importorskip("anyio")

LIVENESS_TIMEOUT = 10


def _uvloop_run(main):
    return pytest.importorskip("uvloop").run(main())


RUNNERS = {
    "asyncio": lambda main: asyncio.run(main()),
    "uvloop": _uvloop_run,
    "trio": trio.run,
    "anyio-asyncio": functools.partial(anyio.run, backend="asyncio"),
    "anyio-trio": functools.partial(anyio.run, backend="trio"),
}


@pytest.fixture(params=sorted(RUNNERS))
def runner(request):
    """Runs an async function to its end under one library's loop."""
    return RUNNERS[request.param]


# ---- one program, every runner ---------------------------------------------

async def eight_steps(folder):
    """Opens and writes, reads lines, reads at an offset, stats, reads a path's
    text, copies, walks and makes a temporary directory; returns what it saw."""
    path = os.path.join(folder, "notes.txt")
    seen = []
    async with quorvex.open(path, "w", encoding="utf-8") as f:
        await f.write("first line\nsecond line\nthird\n")
    async with quorvex.open(path, encoding="utf-8") as f:
        seen.append([line async for line in f])
    f = await quorvex.open_async(path, "rb")
    seen.append(await f.read_at(6, 11))
    await f.close()
    seen.append((await quorvex.os.stat(path)).st_size)
    seen.append(await quorvex.Path(path).read_text())
    copy = await quorvex.shutil.copyfile(path, os.path.join(folder, "copy.txt"))
    seen.append(os.path.basename(copy))
    seen.append([(os.path.relpath(top, folder), sorted(dirs), sorted(files))
                 async for top, dirs, files in quorvex.os.walk(folder)])
    async with quorvex.tempfile.TemporaryDirectory(dir=folder) as scratch:
        seen.append(await quorvex.ospath.isdir(scratch))
    seen.append(await quorvex.ospath.exists(scratch))
    return seen


def test_the_same_program_gives_the_same_results_under_every_runner(tmp_path):
    results = {}
    for name, run in RUNNERS.items():
        folder = tmp_path / name
        folder.mkdir()
        try:
            results[name] = run(functools.partial(eight_steps, str(folder)))
        except pytest.skip.Exception:
            continue
    expected = [
        ["first line\n", "second line\n", "third\n"],
        b"line\nsecond",
        29,
        "first line\nsecond line\nthird\n",
        "copy.txt",
        [(".", [], ["copy.txt", "notes.txt"])],
        True,
        False,
    ]
    assert results == {name: expected for name in results}


def test_low_level_calls_under_trio_return_trio_awaitables(tmp_path):
    path = tmp_path / "data.bin"
    path.write_bytes(bytes(range(256)) * 64)

    async def main():
        f = await quorvex.open_async(str(path), "rb")
        pending = f.read_at(16, 16)
        kind = isinstance(pending, quorvex._trio.TrioFuture)
        data = await pending
        await f.close()
        return kind, data

    assert trio.run(main) == (True, bytes(range(16, 32)))


@pytest.mark.parametrize("call,error", [
    (lambda p: quorvex.os.stat(p), RuntimeError),
    (lambda p: quorvex.open_async(p, "rb"), RuntimeError),
    (lambda p: quorvex.Path(p).read_bytes(), RuntimeError),
    (lambda p: quorvex.AsyncFile(p, "rb").read(1), ValueError),
], ids=["os.stat", "open_async", "Path.read_bytes", "AsyncFile.read"])
def test_outside_any_loop_the_error_is_still_no_running_event_loop(tmp_path, call, error):
    path = tmp_path / "f"
    path.write_bytes(b"x")
    with pytest.raises(error, match="(?i)^no running event loop$"):
        awaitable = call(str(path))
        try:
            awaitable.send(None)  # a coroutine gets as far as its first call
        finally:
            getattr(awaitable, "close", lambda: None)()


# ---- errors and the off-loop fallbacks --------------------------------------

def test_errors_keep_their_class_errno_and_filename_under_every_runner(tmp_path, runner):
    missing = str(tmp_path / "missing")

    async def main():
        errors = []
        for call in (lambda: quorvex.os.stat(missing), lambda: quorvex.open_async(missing, "rb"),
                     lambda: quorvex.Path(missing).read_text()):
            try:
                await call()
            except FileNotFoundError as e:
                errors.append((e.errno, e.filename))
        return errors

    assert runner(main) == [(errno.ENOENT, missing)] * 3


def test_threadpool_wrap_and_non_native_os_calls_hop_to_the_runners_threads(tmp_path, runner):
    (tmp_path / "a").write_text("wrapped\n")

    async def main():
        with open(tmp_path / "a") as plain:
            wrapped = quorvex.threadpool.wrap(plain)
            line = await wrapped.readline()
        cwd = await quorvex.os.getcwd()
        return line, cwd

    assert runner(main) == ("wrapped\n", os.getcwd())


# ---- checkpoints -------------------------------------------------------------

@pytest.mark.parametrize("mode", ["full", "budgeted"])
def test_a_cached_read_checks_for_cancellation_in_either_mode(data_file, mode):
    path, data = data_file(8192)
    quorvex.set_trio_checkpoints(mode)

    async def main():
        async with await quorvex.open_async(path, "rb") as f:
            await f.read_at(0, 4096)  # the loop's first read: cached from here on
            with trio.CancelScope() as scope:
                scope.cancel()
                await f.read_at(0, 4096)
                reached = True
            return scope.cancelled_caught, locals().get("reached", False)

    try:
        assert trio.run(main) == (True, False)
    finally:
        quorvex.set_trio_checkpoints("full")


@pytest.mark.parametrize("mode,every_call_yields", [("full", True), ("budgeted", False)])
def test_cached_reads_are_schedule_points_in_full_mode_and_once_per_budget_when_budgeted(
        data_file, mode, every_call_yields):
    path, _ = data_file(8192)
    quorvex.set_trio_checkpoints(mode)
    quorvex.configure({"inline_budget": 16, "inline_budget_us": 0})  # the count alone: no time slice
    reads = 64

    async def main():
        sibling_turns = 0
        done = False

        async def sibling():
            nonlocal sibling_turns
            while not done:
                sibling_turns += 1
                await trio.lowlevel.cancel_shielded_checkpoint()

        async with await quorvex.open_async(path, "rb") as f:
            await f.read_at(0, 4096)
            async with trio.open_nursery() as nursery:
                nursery.start_soon(sibling)
                await trio.lowlevel.cancel_shielded_checkpoint()  # the sibling starts
                start = sibling_turns
                for _ in range(reads):
                    await f.read_at(0, 4096)
                turns = sibling_turns - start
                done = True
        return turns

    try:
        turns = trio.run(main)
    finally:
        quorvex.set_trio_checkpoints("full")
    if every_call_yields:
        assert turns >= reads - 1  # the sibling's turn in flight as the count starts may fall either side
    else:
        # A spent budget parks the reader until the budget's turn: the
        # sibling runs in the batch before that turn and may in the next.
        assert 1 <= turns <= 2 * (reads // 16 + 1)


def test_the_checkpoint_mode_is_checked():
    with pytest.raises(ValueError, match="'full' or 'budgeted'"):
        quorvex.set_trio_checkpoints("sometimes")
    assert quorvex.trio_checkpoints() == "full"


# ---- many tasks, one handle ---------------------------------------------------

def test_a_nursery_of_tasks_writing_to_one_handle_writes_every_record(tmp_path):
    path = str(tmp_path / "log.bin")
    tasks, per_task, size = 8, 25, 100

    async def main():
        async with await quorvex.open_async(path, "wb") as f:
            async def writer(n):
                for i in range(per_task):
                    record = bytes([n]) * size
                    assert await f.write_at((n * per_task + i) * size, record) == size

            async with trio.open_nursery() as nursery:
                for n in range(tasks):
                    nursery.start_soon(writer, n)

        async with quorvex.open(path, "ab") as appending:
            async with trio.open_nursery() as nursery:
                for n in range(tasks):
                    nursery.start_soon(appending.write, bytes([100 + n]) * size)

    trio.run(main)
    with open(path, "rb") as f:
        data = f.read()
    positioned = b"".join(bytes([n]) * size * per_task for n in range(tasks))
    assert data[:len(positioned)] == positioned
    tail = data[len(positioned):]
    assert sorted(tail[i:i + size] for i in range(0, len(tail), size)) == [bytes([100 + n]) * size
                                                                           for n in range(tasks)]


# ---- cancellation by cancel scopes, mid-operation ----------------------------

@pytest.fixture(scope="module")
def hold_fs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("hold_fs_trio")
    program = hold_fs_mount.build(folder)
    with hold_fs_mount.mounted(program, folder) as mount:
        yield mount


async def _cancel_while_parked(hold_fs, op, path, operation):
    """Runs `operation()` in a cancel scope, cancels the scope once the file
    system holds the request `op`, then lets the request go on. Returns the
    scope's cancelled_caught and what the operation returned (None if the
    cancellation came first)."""
    control = hold_fs.control
    outcome = {}

    async def doomed(task_status=trio.TASK_STATUS_IGNORED):
        with trio.CancelScope() as scope:
            task_status.started(scope)
            outcome["value"] = await operation()
            await trio.lowlevel.checkpoint()  # where trio raises the cancellation
            outcome["after"] = True
        outcome["caught"] = scope.cancelled_caught

    with trio.fail_after(LIVENESS_TIMEOUT):
        await trio.to_thread.run_sync(control.hold, op, hold_fs.inner(path))
        async with trio.open_nursery() as nursery:
            scope = await nursery.start(doomed)
            assert await trio.to_thread.run_sync(control.wait_parked, LIVENESS_TIMEOUT) == (op, hold_fs.inner(path))
            scope.cancel()
            await trio.to_thread.run_sync(control.release)
    return outcome


def test_a_write_cancelled_in_the_file_system_waits_for_its_end_and_reports_it(hold_fs):
    data = os.urandom(1 << 16)
    path = os.path.join(hold_fs.point, "cancelled_write.bin")
    with open(path, "wb") as out:
        out.write(b"\0" * len(data))

    async def main():
        async with await quorvex.open_async(path, "r+b") as f:
            outcome = await _cancel_while_parked(hold_fs, "WRITE", path, lambda: f.write_at(0, data))
            return outcome, await f.read_at(0, len(data))

    outcome, on_disk = trio.run(main)
    # The write's end was awaited and returned; the cancellation came at the next checkpoint.
    assert outcome == {"value": len(data), "caught": True}
    assert on_disk == data


def test_a_read_cancelled_in_the_file_system_is_abandoned_at_once_and_the_file_stays_usable(hold_fs):
    data = os.urandom(1 << 20)
    path = os.path.join(hold_fs.point, "cancelled_read.bin")
    with open(os.path.join(hold_fs.backing, "cancelled_read.bin"), "wb") as out:
        out.write(data)

    async def main():
        async with await quorvex.open_async(path, "rb") as f:
            outcome = await _cancel_while_parked(hold_fs, "READ", path, lambda: f.read_at(0, 1 << 20))
            return outcome, await f.read_at(1000, 1000)

    outcome, later = trio.run(main)
    # Left while the file system still held the read (released only after the
    # scope was left); its completion, coming later, is dropped.
    assert outcome == {"caught": True}
    assert later == data[1000:2000]


@pytest.mark.parametrize("cancel_after", [0, 3])
def test_high_level_writes_cancelled_between_calls_leave_exactly_what_was_reported(tmp_path, cancel_after):
    """A cancel scope around buffered writes: every write that returned is in
    the file after close, none after the cancellation."""
    path = str(tmp_path / "model.bin")
    chunks = [bytes([i]) * 5000 for i in range(8)]

    async def main():
        written = []
        async with quorvex.open(path, "wb") as f:
            with trio.CancelScope() as scope:
                for i, chunk in enumerate(chunks):
                    if i == cancel_after:
                        scope.cancel()
                    await f.write(chunk)
                    written.append(chunk)
        return written

    written = trio.run(main)
    with open(path, "rb") as f:
        assert f.read() == b"".join(written)
    assert len(written) == cancel_after


# ---- the thread rule ---------------------------------------------------------

def test_futures_of_a_trio_run_are_settled_on_its_thread(data_file, tmp_path):
    """Cold reads, writes, os calls and opens finish on workers or the ring;
    the conftest's recording futures fail the test if any is settled off the
    trio thread or twice."""
    path, data = data_file(1 << 20)

    async def main():
        async with trio.open_nursery() as nursery:
            async def one(i):
                async with await quorvex.open_async(path, "rb") as f:
                    assert await f.read_at(i * 4096, 4096) == data[i * 4096:(i + 1) * 4096]
                await quorvex.os.stat(path)
                async with quorvex.open(str(tmp_path / f"w{i}"), "wb") as out:
                    await out.write(b"w" * 70000)
            for i in range(16):
                nursery.start_soon(one, i)

    fd = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)
    trio.run(main)
    assert all((tmp_path / f"w{i}").stat().st_size == 70000 for i in range(16))
