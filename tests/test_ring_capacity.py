"""More transfers in flight than the ring's completion queue has slots: the
ring never lets the queue overflow (the kernel would hold completions back
without signalling the loop), so the rest wait their turn in call order,
and a loop that closes meanwhile lets them go."""

import asyncio
import os
import subprocess
import sys
import textwrap

import pytest

import quorvex
from conftest import forced_backend, needs_ring, run

BIG = (1 << 20) + 4096  # above the inline limits: on kernel workers, truly in flight

pytestmark = needs_ring


@pytest.fixture(autouse=True)
def _small_ring():
    with forced_backend("io_uring"):
        quorvex.configure({"io_uring_queue_depth": 1})
        yield
        quorvex.reset_config()


@pytest.mark.parametrize("sqpoll", [False, True])
def test_transfers_past_the_completion_queue_all_complete_in_order(data_file, tmp_path, sqpoll):
    quorvex.configure({"io_uring_queue_depth": 1, "io_uring_sqpoll": sqpoll})
    path, data = data_file(4 << 20)
    log = str(tmp_path / "log.bin")
    records = [b"%05d;" % i * (1 if i % 3 else 50000) for i in range(60)]

    async def main():
        f = quorvex.AsyncFile(path, "rb")
        g = quorvex.AsyncFile(log, "ab")
        reads = [f.read_at(i * 4096, BIG) for i in range(200)]
        split = [f.read_at(0, 2 << 20) for _ in range(4)]  # chunked reads park chunk by chunk
        appends = [g.write(r) for r in records]
        results = await asyncio.gather(*reads, *split, *appends)
        await f.close()
        await g.close()
        return results

    for _ in range(5):  # an overflowing queue lost its wake-up now and then, not every time
        results = run(main())
    assert results[:200] == [data[i * 4096:i * 4096 + BIG] for i in range(200)]
    assert results[200:204] == [data[: 2 << 20]] * 4
    assert results[204:] == [len(r) for r in records]
    with open(log, "rb") as f:
        assert f.read() == b"".join(records) * 5


def test_a_loop_closed_with_transfers_waiting_for_room_lets_them_go(data_file):
    path, _ = data_file(4 << 20)
    script = f"""
        import asyncio, os, quorvex
        os.environ["QUORVEX_BACKEND"] = "io_uring"
        quorvex.configure({{"io_uring_queue_depth": 1}})
        loop = asyncio.new_event_loop()
        f = quorvex.AsyncFile({path!r})

        async def start():
            return [f.read_at(i << 12, {BIG}) for i in range(64)]

        futures = loop.run_until_complete(start())
        loop.close()  # most of them never had an entry
        del futures

        async def after():
            g = quorvex.AsyncFile({path!r})
            head = await g.read_at(0, 16)
            await g.close()
            return head, quorvex.debug_batcher_outstanding()

        print(asyncio.run(after()) == (open({path!r}, "rb").read(16), 0))
        """
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(script)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True"]
    assert result.stderr == ""
