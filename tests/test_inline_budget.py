"""The inline budget: a task whose every read is served at once (cached
data, buffered lines) still lets the loop run its other tasks, on every
inline path; results and their order are what they are without it."""

import asyncio

import pytest

import quorvex
from quorvex._linebuffer import _PyLineBuffer

import _quorvex

BUDGET = 8
LINE = b"0123456789abcdef" * 3 + b"\n"  # 49 bytes
FILE_SIZE = 1 << 20


@pytest.fixture
def lines_file(tmp_path):
    """A cached file of whole lines, and its content."""
    data = LINE * (FILE_SIZE // len(LINE))
    path = tmp_path / "lines.txt"
    path.write_bytes(data)
    return str(path), data


class Buffered:
    """A line buffer fed with all the data up front: every line is served from it."""

    def __aiter__(self):
        return self

    def _anext_slow(self):
        return self._at_end()

    def _readline(self, size=-1):
        return self._at_end(b"")

    async def _at_end(self, value=None):
        if value is None:
            raise StopAsyncIteration
        return value


class NativeBuffered(Buffered, _quorvex.LineBuffer):
    pass


class PythonBuffered(Buffered, _PyLineBuffer):
    pass


def buffered(cls, data):
    lb = cls()
    lb._lb_set_terminator(b"\n", b"")
    lb._lb_feed(data)
    return lb


# Each path reads `count` items through one inline path; returns (items, data).
async def low_read_at(opener, path, data, count):
    f = opener(path)
    parts = [await f.read_at(i * 4096, 4096) for i in range(count)]
    await f.close()
    return count, b"".join(parts)


async def low_read(opener, path, data, count):
    f = opener(path)
    parts = [await f.read(4096) for _ in range(count)]
    await f.close()
    return count, b"".join(parts)


async def low_empty_read(opener, path, data, count):
    f = opener(path)
    parts = [await f.read_at(i, 0) for i in range(count)]
    await f.close()
    return count, b"".join(parts)


async def low_open_close(opener, path, data, count):
    # A cached name opens on the call, and a close with nothing in flight
    # settles there: both are inline hand-overs the budget counts.
    opened = []
    for _ in range(count):
        f = await quorvex.open_async(path)
        opened.append(f.fileno() >= 0)
        await f.close()
    return count, bytes(opened)


async def native_readline(opener, path, data, count):
    lb = buffered(NativeBuffered, data)
    return count, b"".join([await lb.readline() for _ in range(count)])


async def native_async_for(opener, path, data, count):
    return await _iterate(buffered(NativeBuffered, data), count)


async def python_async_for(opener, path, data, count):
    return await _iterate(buffered(PythonBuffered, data), count)


async def _iterate(lines, count):
    parts = []
    async for line in lines:
        parts.append(line if isinstance(line, bytes) else line.encode())
        if len(parts) == count:
            break
    return count, b"".join(parts)


async def open_binary_async_for(opener, path, data, count):
    async with quorvex.open(path, "rb") as f:
        return await _iterate(f, count)


async def open_text_async_for(opener, path, data, count):
    async with quorvex.open(path, "r") as f:
        return await _iterate(f, count)


async def open_binary_readline(opener, path, data, count):
    async with quorvex.open(path, "rb") as f:
        return count, b"".join([await f.readline() for _ in range(count)])


async def open_binary_read(opener, path, data, count):
    async with quorvex.open(path, "rb") as f:
        return count, b"".join([await f.read(4096) for _ in range(count)])


async def open_text_read(opener, path, data, count):
    async with quorvex.open(path, "r") as f:
        return count, "".join([await f.read(1000) for _ in range(count)]).encode()


# (path, items per operation of the budget): a line the native line buffer
# serves spends an eighth of one, everything else a whole one.
PATHS = [(low_read_at, 1), (low_read, 1), (low_empty_read, 1), (low_open_close, 1), (native_readline, 8), (native_async_for, 8),
         (python_async_for, 1), (open_binary_async_for, 8), (open_text_async_for, 8),
         (open_binary_readline, 8), (open_binary_read, 1), (open_text_read, 1)]


async def with_ticker(reading):
    """Runs `reading` beside a task that counts its loop turns."""
    ticks = 0
    done = False

    async def ticker():
        nonlocal ticks
        while not done:
            ticks += 1
            await asyncio.sleep(0)

    task = asyncio.ensure_future(ticker())
    await asyncio.sleep(0)
    ticks = 0
    try:
        result = await reading
    finally:
        done = True
        await task
    return ticks, result


def run_path(path_fn, opener, lines_file, count, budget, loop_kind="asyncio"):
    quorvex.configure({"inline_budget": budget})
    coro = with_ticker(path_fn(opener, *lines_file, count))
    if loop_kind == "uvloop":
        return pytest.importorskip("uvloop").run(coro)
    return asyncio.run(coro)


@pytest.mark.parametrize("loop_kind", ["asyncio", "uvloop"])
@pytest.mark.parametrize("path_fn,share", PATHS, ids=[fn.__name__ for fn, _ in PATHS])
def test_a_sibling_runs_within_the_budget_and_results_are_unchanged(path_fn, share, loop_kind, opener, lines_file):
    """Every BUDGET operations' worth of items (and one more) the reader
    suspends at least once, and each suspension lets the ticker run; without
    the budget the data is the same."""
    count = 200 * share
    ticks, (items, data) = run_path(path_fn, opener, lines_file, count, BUDGET, loop_kind)
    assert ticks >= items // (BUDGET * share + 1), (ticks, items)
    _, (_, unlimited) = run_path(path_fn, opener, lines_file, count, 0, loop_kind)
    assert data == unlimited
    if path_fn in (low_read_at, low_read, open_binary_read):
        assert data == lines_file[1][: count * 4096]


@pytest.mark.parametrize("size", [256 << 10, 1 << 20])
def test_large_inline_reads_spend_the_budget_by_size(size, opener, lines_file):
    """A large read served inline spends an operation per 64 KiB: with a
    budget of BUDGET operations, no two such reads complete in one turn."""
    count = 40

    async def large_reads(opener, path, data, count):
        f = opener(path)
        parts = [await f.read_at(0, size) for _ in range(count)]
        await f.close()
        return count, parts

    ticks, (_, parts) = run_path(large_reads, opener, lines_file, count, BUDGET)
    assert ticks >= count // 2, ticks
    assert all(part == lines_file[1][:size] for part in parts)


@pytest.mark.parametrize("loop_kind", ["asyncio", "uvloop"])
@pytest.mark.parametrize("slice_us", [1, 0], ids=["1 us slice", "no slice"])
def test_the_time_slice_ends_turns_the_count_would_not(slice_us, loop_kind, opener, lines_file):
    """With a count that never runs out, large cached reads still give the
    loop its turn by their time: a 192 KiB copy (served inline on every
    backend) takes far longer than a 1 us slice, and two of them spend
    enough for the clock to be read. With no slice the reader keeps the
    loop, as it did before the slice."""
    path, data = lines_file
    quorvex.configure({"inline_budget": 65536, "inline_budget_us": slice_us})
    count, size = 40, 192 << 10

    async def large_reads():
        f = opener(path)
        await f.read_at(0, size)
        ticks, parts = await with_ticker(_reads(f))
        await f.close()
        return ticks, parts

    async def _reads(f):
        return [await f.read_at(0, size) for _ in range(count)]

    run = pytest.importorskip("uvloop").run if loop_kind == "uvloop" else asyncio.run
    ticks, parts = run(large_reads())
    assert all(part == data[:size] for part in parts)
    if slice_us:
        assert ticks >= count // 3, ticks
    else:
        assert ticks == 0, ticks


def test_budget_zero_turns_it_off(opener, lines_file):
    """Results known at once (buffered lines, empty reads, on any backend)
    are handed over one after another: the sibling never runs, as before
    the budget."""
    quorvex.configure({"inline_budget": 0})

    async def main():
        f = opener(lines_file[0])
        await f.read_at(0, 1)

        async def inline_only():
            lb = buffered(NativeBuffered, LINE * 2000)
            lines = [await lb.readline() for _ in range(2000)]
            return lines, [await f.read_at(i, 0) for i in range(2000)]

        ticks, _ = await with_ticker(inline_only())
        await f.close()
        return ticks

    assert asyncio.run(main()) == 0


def test_deferred_results_settle_in_the_order_issued(opener, lines_file):
    """Once one result waits for the loop's turn, later inline ones (reads,
    an empty read) wait behind it rather than overtake it; seek and tell
    stay settled when they return, as they always were."""
    path, data = lines_file
    quorvex.configure({"inline_budget": 1})

    async def main():
        f = opener(path)
        await f.read_at(0, 1)  # the fresh budget's one unit
        order = []
        issued = [f.read_at(4096, 100), f.read(50), f.read_at(0, 0), f.read(7)]
        for index, future in enumerate(issued):
            future.add_done_callback(lambda _, index=index: order.append(index))
        moved = f.seek(10)
        assert moved.done() and moved.result() == 10 and not any(future.done() for future in issued)
        issued.append(f.read(3))
        issued[-1].add_done_callback(lambda _: order.append(len(issued) - 1))
        results = await asyncio.gather(*issued)
        await f.close()
        return order, results

    order, results = asyncio.run(main())
    assert order == sorted(order)
    assert results == [data[4096:4196], data[:50], b"", data[50:57], data[10:13]]


def test_a_turn_left_by_a_closed_loop_does_not_hold_up_the_next(opener, lines_file):
    """The loop stops right after a fresh budget scheduled its turn, and
    closes without running it; the thread's next loop starts afresh."""
    quorvex.configure({"inline_budget": 2})
    loop = asyncio.new_event_loop()

    async def one_line_then_stop():
        line = await buffered(NativeBuffered, LINE * 4).readline()
        asyncio.get_running_loop().stop()
        return line

    task = loop.create_task(one_line_then_stop())
    loop.run_forever()
    loop.close()
    assert task.result() == LINE
    ticks, (items, _) = run_path(low_read_at, opener, lines_file, 30, 2)
    assert ticks >= items // 3


def test_a_forked_child_starts_its_own_budget_and_the_parent_keeps_its_turn(lines_file):
    """The loop stops with a result waiting for its turn, and the process
    forks: the child's new loop gets a fresh budget, and the parent's turn
    still delivers the result when its loop runs again."""
    from test_exit_and_fork import run_script

    out = run_script(
        """
        import asyncio, os, sys, quorvex
        path = sys.argv[1]
        quorvex.configure({"inline_budget": 1})
        loop = asyncio.new_event_loop()
        f = quorvex.AsyncFile(path)

        async def defer_one():
            await f.read_at(0, 1)  # the fresh budget's one unit
            waiting = f.read_at(4096, 10)
            asyncio.get_running_loop().stop()
            return waiting

        task = loop.create_task(defer_one())
        loop.run_forever()
        waiting = task.result()

        async def child():
            ticks = 0
            async def ticker():
                nonlocal ticks
                while True:
                    ticks += 1
                    await asyncio.sleep(0)
            t = asyncio.ensure_future(ticker())
            g = quorvex.AsyncFile(path)
            data = b"".join([await g.read_at(i * 10, 10) for i in range(20)])
            await g.close()
            t.cancel()
            return ticks >= 10 and len(data) == 200

        pid = os.fork()
        if pid == 0:
            os._exit(0 if asyncio.run(child()) else 1)
        _, status = os.waitpid(pid, 0)
        late = loop.run_until_complete(waiting)
        loop.run_until_complete(f.close())
        loop.close()
        print(os.waitstatus_to_exitcode(status), len(late), waiting.done())
        """,
        lines_file[0],
    )
    assert out == ["0", "10", "True"]
