"""Exit and cleanup behind work that may never finish, and files inherited by
a forked child. Each scenario runs in a subprocess with a deadline: a hang
fails the test instead of stalling the suite."""

import os
import subprocess
import sys
import textwrap

import pytest


def run_script(body, *args, timeout=90):
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(body), *map(str, args)],
        capture_output=True, text=True, timeout=timeout,
    )
    assert result.returncode == 0, result.stderr
    return result.stdout.split()


@pytest.fixture
def fifo(tmp_path):
    path = tmp_path / "fifo"
    os.mkfifo(path)
    return str(path)


# The FIFO's open is handed to a worker before the later open of a regular
# file (the pool hands out work in submission order), so once that one has
# finished, a worker sits in open(2) waiting for a writer that never comes.
BLOCKED_OPEN = """
    import asyncio, os, sys, quorvex
    fifo, regular = sys.argv[1], sys.argv[2]

    async def block_a_worker():
        blocked = quorvex.open_async(fifo, "rb")
        f = await quorvex.open_async(regular, "rb")
        await f.close()
        return blocked
"""


@pytest.mark.parametrize("ending", ["return", "cleanup"])
def test_exit_is_not_held_up_by_a_worker_blocked_in_open(fifo, data_file, ending):
    path, _ = data_file(10)
    out = run_script(
        BLOCKED_OPEN + """
    async def main():
        global blocked
        blocked = await block_a_worker()
        if sys.argv[3] == "cleanup":
            quorvex.cleanup()

    asyncio.run(main())
    print("returned", blocked.done())
    """,
        fifo, path, ending,
    )
    assert out == ["returned", "False"]


def test_cleanup_leaves_a_blocked_open_to_finish_and_settle(fifo, data_file):
    # cleanup returns although the open cannot end; once the FIFO has a
    # writer the open completes and its future settles as usual.
    path, _ = data_file(10)
    out = run_script(
        BLOCKED_OPEN + """
    async def main():
        blocked = await block_a_worker()
        quorvex.cleanup()
        other_end = os.open(fifo, os.O_RDWR)  # reader and writer: the blocked open returns
        f = await asyncio.wait_for(blocked, 30)
        await f.close()
        os.close(other_end)
        f = await quorvex.open_async(regular, "rb")  # the pool serves again
        print(len(await f.read()))
        await f.close()

    asyncio.run(main())
    """,
        fifo, path,
    )
    assert out == ["10"]


def test_forked_child_appends_through_an_inherited_file(tmp_path, data_file):
    log = tmp_path / "log"
    log.write_bytes(b"")
    path, data = data_file(1 << 20)
    out = run_script(
        """
        import asyncio, os, sys, quorvex
        log, path = sys.argv[1], sys.argv[2]
        appender = quorvex.AsyncFile(log, "ab")  # opened before the fork, used on both sides

        async def append(data):
            await asyncio.wait_for(appender.write(data), 30)

        async def read_whole():
            f = await asyncio.wait_for(quorvex.open_async(path, "rb"), 30)
            data = await asyncio.wait_for(f.read(), 30)
            await f.close()
            return data

        async def parent_before():
            f = quorvex.AsyncFile(path)  # the parent's pools and buffers are in use at the fork
            await f.read_at(0, 100_000)
            await f.close()

        asyncio.run(parent_before())
        pid = os.fork()
        if pid == 0:
            try:
                whole = asyncio.run(read_whole())
                asyncio.run(append(b"child %d\\n" % len(whole)))
                appender._close_impl()
            except BaseException as e:
                os.write(2, repr(e).encode())
                os._exit(1)
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        asyncio.run(append(b"parent\\n"))
        appender._close_impl()
        print(os.waitstatus_to_exitcode(status))
        """,
        log, path,
    )
    assert out == ["0"]
    assert log.read_bytes() == b"child %d\nparent\n" % len(data)


def test_children_forked_with_reads_in_flight_all_finish(data_file):
    """Each fork comes while 104 reads of the parent are in flight: workers
    are inside their reads, posting completions, holding the pools' locks.
    Every child runs a loop of its own that opens, reads and closes a file
    through quorvex and exits; the parent's reads all complete. A child
    stuck on a lock some parent thread held at the fork fails the test at
    the deadline."""
    path, data = data_file(1 << 20)
    out = run_script(
        """
        import asyncio, os, sys, quorvex
        path, forks = sys.argv[1], int(sys.argv[2])

        async def child():
            f = await asyncio.wait_for(quorvex.open_async(path, "rb"), 30)
            data = await asyncio.wait_for(f.read_at(4096, 65536), 30)
            await asyncio.wait_for(f.close(), 30)
            return data

        def run_child(expected):
            try:
                os._exit(0 if asyncio.run(child()) == expected else 2)
            except BaseException as e:
                os.write(2, repr(e).encode())
                os._exit(1)

        async def main():
            f = await quorvex.open_async(path, "rb")
            expected = await f.read_at(4096, 65536)
            failed = []
            for round in range(forks):
                reads = [f.read_at((i * 4096) % (1 << 20), 4096) for i in range(104)]
                pid = os.fork()
                if pid == 0:
                    run_child(expected)
                results = await asyncio.wait_for(asyncio.gather(*reads), 30)
                assert all(len(r) == 4096 for r in results)
                ending = asyncio.ensure_future(asyncio.to_thread(os.waitpid, pid, 0))
                try:
                    _, status = await asyncio.wait_for(asyncio.shield(ending), 30)
                except asyncio.TimeoutError:
                    os.kill(pid, 9)
                    await ending
                    failed.append("hung")
                    continue
                if os.waitstatus_to_exitcode(status) != 0:
                    failed.append(os.waitstatus_to_exitcode(status))
            await f.close()
            print(len(failed), failed[:3])

        asyncio.run(main())
        """,
        path, 200, timeout=300,
    )
    assert out == ["0", "[]"]
