"""Event loops to run the contenders under, and the probes of loop health."""

from __future__ import annotations

import asyncio
import importlib
import selectors
import threading
import time


class WakeCounter:
    """Counts how often other threads poke the loop.

    `threadsafe_calls` is bumped from whatever thread calls
    call_soon_threadsafe, hence the lock. `fd_events` is bumped on the loop
    thread only and stays None where the loop's poller cannot be seen.
    """

    def __init__(self, sees_fds: bool):
        self._lock = threading.Lock()
        self.threadsafe_calls = 0          # guarded by _lock
        self.fd_events = 0 if sees_fds else None   # loop thread only

    def count_threadsafe(self) -> None:
        with self._lock:
            self.threadsafe_calls += 1

    def count_fd_events(self, n: int) -> None:
        self.fd_events += n

    def snapshot(self) -> tuple[int, int | None]:
        with self._lock:
            return self.threadsafe_calls, self.fd_events


def _counting_asyncio_loop(counter: WakeCounter) -> asyncio.AbstractEventLoop:
    class CountingSelector(selectors.DefaultSelector):
        def select(self, timeout=None):
            ready = super().select(timeout)
            counter.count_fd_events(len(ready))
            return ready

    class CountingLoop(asyncio.SelectorEventLoop):
        def call_soon_threadsafe(self, *args, **kwargs):
            counter.count_threadsafe()
            return super().call_soon_threadsafe(*args, **kwargs)

    return CountingLoop(CountingSelector())


def _counting_uvloop(counter: WakeCounter) -> asyncio.AbstractEventLoop:
    uvloop = importlib.import_module("uvloop")

    class CountingLoop(uvloop.Loop):
        def call_soon_threadsafe(self, *args, **kwargs):
            counter.count_threadsafe()
            return super().call_soon_threadsafe(*args, **kwargs)

    return CountingLoop()


def _plain_uvloop() -> asyncio.AbstractEventLoop:
    return importlib.import_module("uvloop").new_event_loop()


# name -> (plain factory, counting factory, does the counter see fd events)
LOOPS = {
    "asyncio": (asyncio.SelectorEventLoop, _counting_asyncio_loop, True),
    "uvloop": (_plain_uvloop, _counting_uvloop, False),
}


def available_loops(wanted: list[str] | None) -> tuple[list[str], dict]:
    usable, skipped = [], {}
    for name, (plain, _, _) in LOOPS.items():
        if wanted is not None and name not in wanted:
            continue
        try:
            plain().close()
        except Exception as exc:
            skipped[name] = f"{type(exc).__name__}: {exc}"
            continue
        usable.append(name)
    return usable, skipped


def make_loop(name: str, counter: WakeCounter | None = None) -> asyncio.AbstractEventLoop:
    plain, counting, _ = LOOPS[name]
    return plain() if counter is None else counting(counter)


def new_counter(loop_name: str) -> WakeCounter:
    return WakeCounter(sees_fds=LOOPS[loop_name][2])


def run_on_new_loop(loop_name: str, coro_fn, counter: WakeCounter | None = None):
    """Run `coro_fn()` to completion on a fresh loop, then tear the loop down
    fully (executor threads joined) so no run leaks into the next."""
    loop = make_loop(loop_name, counter)
    asyncio.set_event_loop(loop)
    try:
        return loop.run_until_complete(coro_fn())
    finally:
        try:
            _cancel_leftovers(loop)
            loop.run_until_complete(loop.shutdown_asyncgens())
            loop.run_until_complete(loop.shutdown_default_executor())
        finally:
            asyncio.set_event_loop(None)
            loop.close()


def _cancel_leftovers(loop) -> None:
    tasks = [t for t in asyncio.all_tasks(loop) if not t.done()]
    for task in tasks:
        task.cancel()
    if tasks:
        loop.run_until_complete(asyncio.gather(*tasks, return_exceptions=True))


class Ticker:
    """Yields to the loop on every turn and records each round trip.

    The longest round trip is the longest stretch the loop thread spent away
    from its ready queue, whatever kept it: a callback, a blocking call or
    the poller. It keeps the loop busy, which is the harsh case for the
    thread-based contenders on a small machine; every contender bears it.
    """

    def __init__(self):
        self.gaps: list[float] = []
        self._stopped = False

    def stop(self) -> None:
        self._stopped = True

    async def run(self) -> None:
        last = time.perf_counter()
        while not self._stopped:
            await asyncio.sleep(0)
            now = time.perf_counter()
            self.gaps.append(now - last)
            last = now

    @staticmethod
    def summarize(gaps: list[float]) -> dict:
        if not gaps:
            return {"max_block_ms": None, "p99_block_ms": None, "blocks_over_1ms": None}
        ordered = sorted(gaps)
        p99 = ordered[min(len(ordered) - 1, int(0.99 * len(ordered)))]
        return {
            "max_block_ms": ordered[-1] * 1e3,
            "p99_block_ms": p99 * 1e3,
            "blocks_over_1ms": sum(1 for g in ordered if g > 1e-3),
        }


async def beside_ticker(fn) -> tuple[float, object, list[float]]:
    """`await fn()` with a Ticker running beside it: (seconds, result, gaps).
    The gaps run from the ticker's last turn before the call to its first
    turn after it, so a call that never suspends is one gap, the whole call."""
    ticker = Ticker()
    ticking = asyncio.ensure_future(ticker.run())
    try:
        await asyncio.sleep(0)
        ticker.gaps.clear()
        start = time.perf_counter()
        result = await fn()
        seconds = time.perf_counter() - start
        await asyncio.sleep(0)   # the ticker's turn that closes the last gap
        return seconds, result, list(ticker.gaps)
    finally:
        ticker.stop()
        await ticking
