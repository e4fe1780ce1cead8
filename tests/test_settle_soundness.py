"""Settling is sound: a cancelled future is skipped silently, a future found
settled already is reported loudly, and a closed loop woken through
call_soon_threadsafe retires its batcher with one line."""

import asyncio
import os
import sys

import conftest
from conftest import run
from test_completion_path import run_script

HERE = os.path.dirname(__file__)

BIG = (1 << 20) + 4096  # above the inline limits: completes later, through the loop's queue


def test_a_cancelled_future_is_skipped_and_a_settled_one_reported(opener, data_file, monkeypatch):
    path, data = data_file(2 << 20)
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reported.append(report))

    async def main():
        f = opener(path)
        cancelled = f.read_at(0, BIG)
        cancelled.cancel()
        settled = f.read_at(0, BIG)
        settled.set_result(b"not ours")  # a second settle is a fault, never silent
        assert await f.read_at(0, BIG) == data[:BIG]  # both completions have been delivered
        await f.close()

    run(main())
    assert [type(report.exc_value).__name__ for report in reported] == ["InvalidStateError"]
    assert conftest._settle_faults == ["future settled twice"]
    del conftest._settle_faults[:]


def test_a_closed_loop_woken_through_call_soon_threadsafe_retires_with_one_line(tmp_path):
    fifo = tmp_path / "fifo"
    _, stderr = run_script(
        f"""
        import asyncio, gc, os, time, weakref
        import quorvex

        class NoReaders(asyncio.SelectorEventLoop):
            def add_reader(self, *args):
                raise NotImplementedError

        os.mkfifo({str(fifo)!r})
        writer = os.open({str(fifo)!r}, os.O_RDWR)  # so that opening for reading does not wait
        f = quorvex.AsyncFile({str(fifo)!r}, "rb")

        async def main():
            return [weakref.ref(f.read(5)) for _ in range(3)]  # waiting in read(2) on a worker

        loop = NoReaders()
        futures = loop.run_until_complete(main())
        loop.close()
        os.write(writer, b"x" * 15)  # the reads complete; their loop refuses the wake-up
        deadline = time.monotonic() + 10
        while any(ref() is not None for ref in futures) and time.monotonic() < deadline:
            time.sleep(0.01)
            gc.collect()
        assert all(ref() is None for ref in futures), "the retired batcher still holds the futures"
        """
    )
    assert stderr.splitlines() == ["quorvex: completions dropped: event loop is closed"]


def test_a_barrier_dropped_by_cleanup_opens_the_gate_again(data_file, tmp_path):
    # The flush, queued behind the parked worker, is dropped by cleanup
    # (ECANCELED); the read waiting behind it in the file's gate, and every
    # later operation of the file, must still run.
    path, data = data_file(1 << 16)
    fifo = str(tmp_path / "fifo")
    out, _ = run_script(
        f"""
        import asyncio, errno, sys, quorvex
        sys.path.insert(0, {HERE!r})
        from conftest import cleanup_behind_the_parked_worker, park_the_worker, use_one_worker
        use_one_worker()

        async def main():
            f = quorvex.AsyncFile({path!r}, "r+b")
            await f.tell()
            blocker = await park_the_worker({fifo!r})
            flushed = f.flush()
            behind = f.read_at(0, 10)
            await cleanup_behind_the_parked_worker({fifo!r}, blocker)
            later = await asyncio.wait_for(f.read_at(10, 10), 10)
            outcomes = await asyncio.wait_for(asyncio.gather(flushed, behind, return_exceptions=True), 10)
            print(outcomes[0].errno == errno.ECANCELED, (outcomes[1] + later).hex())
            await f.close()

        asyncio.run(main())
        """
    )
    assert out.split() == ["True", data[:20].hex()]
