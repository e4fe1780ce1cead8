"""Many tasks on one handle: call order is landing order and lines never tear."""

import asyncio
import json

import pytest

import quorvex


def run(coro):
    return asyncio.run(coro)


@pytest.mark.parametrize("mode, buffering", [("a", -1), ("ab", 0), ("wb", 64), ("w", -1)])
def test_concurrent_line_writers_never_tear_lines(tmp_path, mode, buffering):
    path = tmp_path / "log.jsonl"
    tasks, per_task = 100, 50

    async def main():
        async with quorvex.open(path, mode, buffering=buffering) as f:
            async def writer(task):
                for i in range(per_task):
                    line = json.dumps({"task": task, "i": i, "pad": "x" * (task % 7) * 20}) + "\n"
                    await f.write(line if "b" not in mode else line.encode())
                    if i % 10 == 0:
                        await asyncio.sleep(0)

            await asyncio.gather(*(writer(t) for t in range(tasks)))

    run(main())
    records = [json.loads(line) for line in path.read_text().splitlines()]
    assert len(records) == tasks * per_task
    for task in range(tasks):
        assert [r["i"] for r in records if r["task"] == task] == list(range(per_task))


@pytest.mark.parametrize("buffering", [-1, 0])
def test_writes_land_in_call_order(tmp_path, buffering):
    path = tmp_path / "order.bin"
    chunks = [bytes([65 + i % 26]) * (1 + i * 977 % 70000) for i in range(60)]

    async def main():
        async with quorvex.open(path, "wb", buffering=buffering) as f:
            results = await asyncio.gather(*(f.write(c) for c in chunks))
            assert results == [len(c) for c in chunks]

    run(main())
    assert path.read_bytes() == b"".join(chunks)


def test_flush_waits_for_transfers_other_tasks_started(tmp_path):
    path = tmp_path / "big.bin"
    block = b"z" * (1 << 20)

    async def main():
        async with quorvex.open(path, "wb") as f:
            writer = asyncio.create_task(f.write(block))  # goes straight to the file: larger than the buffer
            await asyncio.sleep(0)
            await f.flush()
            assert path.stat().st_size == len(block)
            await writer

    run(main())


def test_readers_in_many_tasks_share_one_position(tmp_path):
    path = tmp_path / "lines.txt"
    path.write_text("".join(f"{i}\n" for i in range(5000)))

    async def main():
        async with quorvex.open(path) as f:
            async def reader():
                got = []
                while line := await f.readline():
                    got.append(int(line))
                    await asyncio.sleep(0)
                return got

            parts = await asyncio.gather(*(reader() for _ in range(8)))
        assert sorted(sum(parts, [])) == list(range(5000))

    run(main())


def test_readline_and_anext_awaitables_work_as_tasks(tmp_path):
    path = tmp_path / "t.txt"
    path.write_text("a\nb\nc\n")

    async def main():
        async with quorvex.open(path) as f:
            assert await asyncio.create_task(f.readline()) == "a\n"
            assert await asyncio.ensure_future(f.__anext__()) == "b\n"
            assert await asyncio.wait_for(f.readline(), 5) == "c\n"
            assert await f.readline() == ""

    run(main())
