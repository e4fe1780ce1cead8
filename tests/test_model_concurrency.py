"""Every operation of the low-level file, issued awaited, unawaited and
gathered, with cancellations, checked against a byte-exact model of the file
and of the position rules. Runs on the backend of the run, on asyncio's
loop, uvloop and a loop without add_reader; the suite-wide
recording future (conftest) fails the test if any future is settled off its
loop's thread.

What the model may know: positions and planned lengths are fixed when an
operation is called. A read's bytes are exact except where a write could
have landed either before or after it (a write in flight when the read was
issued and not ordered before it by a barrier, or one issued while the read
was in flight); its length lies between what had certainly landed and the
length planned. Two writes in flight never overlap (the sequence awaits the
earlier one first), so the file is exact once closed."""

import asyncio
import os
import random

import pytest


class NoReaders(asyncio.SelectorEventLoop):
    """A loop without add_reader: completions arrive through call_soon_threadsafe."""

    def add_reader(self, *args):
        raise NotImplementedError


LOOP_KINDS = ["asyncio", "uvloop", "no_readers"]


def run_on(loop_kind, coro):
    if loop_kind == "uvloop":
        return pytest.importorskip("uvloop").run(coro)
    if loop_kind == "asyncio":
        return asyncio.run(coro)
    loop = NoReaders()
    try:
        return loop.run_until_complete(coro)
    finally:
        loop.close()


INITIAL = 96 * 1024
SIZES = (0, 1, 100, 4096, 5000, 65536, 300_000)  # around the inline and buffer limits
ROUNDS = 16
STEPS = 300


class Model:
    def __init__(self, data):
        self.content = bytearray(data)
        self.position = 0
        self.certain_size = len(data)  # the file is at least this long for any operation issued now
        self.in_flight_writes = []  # (start, end, future): landing not ordered before later operations
        self.pending_reads = []  # [future, unknown ranges]: writes issued while it was in flight
        self.shrinking = None  # the future of a truncate issued to below the size it had

    # ---- what is certain at a call ----
    def settle_landed(self):
        for start, end, future in list(self.in_flight_writes):
            if future.done() and not future.cancelled():
                self.in_flight_writes.remove((start, end, future))
                self.certain_size = max(self.certain_size, end)
        self.pending_reads = [entry for entry in self.pending_reads if not entry[0].done()]

    def barrier(self):
        """A barrier orders everything issued before it before everything after."""
        self.in_flight_writes.clear()
        self.certain_size = len(self.content)

    def plan_read(self, offset, size):
        available = len(self.content) - offset
        if available <= 0:
            return 0
        return available if size < 0 or size > available else size

    def read_check(self, offset, planned, future):
        """The checker of a read of `planned` bytes at `offset` issued now."""
        unknown = [(s, e) for s, e, _ in self.in_flight_writes]
        entry = [future, unknown]
        self.pending_reads.append(entry)
        expected = bytes(self.content[offset : offset + planned])
        least = max(0, min(planned, self.certain_size - offset))

        def check(data):
            data = bytes(data)
            assert least <= len(data) <= planned, (offset, planned, least, len(data))
            cursor = 0
            for start, end in sorted(unknown):
                lo, hi = max(start - offset, 0), min(end - offset, len(data))
                if lo >= hi:
                    continue
                assert data[cursor:lo] == expected[cursor:lo], ("read differs", offset, cursor, lo)
                cursor = max(cursor, hi)
            assert data[cursor:] == expected[cursor : len(data)], ("read differs", offset, cursor)

        return check

    def note_write(self, start, end, future):
        for entry in self.pending_reads:
            entry[1].append((start, end))
        self.in_flight_writes.append((start, end, future))
        if end > len(self.content):
            self.content.extend(bytes(end - len(self.content)))


class Sequence:
    """Issues random operations on one open file and checks their outcomes."""

    def __init__(self, f, model, rng):
        self.f, self.model, self.rng = f, model, rng
        self.outstanding = []  # (future, check or None)

    async def settle(self, entries):
        futures = [future for future, _ in entries]
        results = await asyncio.gather(*futures, return_exceptions=True)
        for (future, check), result in zip(entries, results):
            if future.cancelled():
                continue
            assert not isinstance(result, BaseException), repr(result)
            if check:
                check(result)

    async def await_some(self):
        if not self.outstanding:
            return
        chosen = self.rng.sample(self.outstanding, self.rng.randint(1, len(self.outstanding)))
        for entry in chosen:
            self.outstanding.remove(entry)
            if self.rng.random() < 0.15 and not entry[0].done():
                entry[0].cancel()  # cancels the wait, never the operation
        await self.settle(chosen)

    async def order_behind(self, future):
        """Makes `future`'s operation certainly finished before what comes next."""
        if future.cancelled() or not future.done():
            if future.cancelled():
                await self.f.flush()
                self.model.barrier()
            else:
                await asyncio.wait([future])
        self.model.settle_landed()

    async def free_range(self, start, end):
        """No write in flight overlaps [start, end) (their order would be unknown)."""
        for s, e, future in list(self.model.in_flight_writes):
            if s < end and start < e:
                await self.order_behind(future)

    async def no_shrink_pending(self):
        """A read or seek at the tracked end while a shrinking truncate is in
        flight would ask the file's real size, which is then stale."""
        if self.model.shrinking is not None:
            await self.order_behind(self.model.shrinking)
            self.model.shrinking = None

    async def issue(self, op):
        m, f, rng = self.model, self.f, self.rng
        m.settle_landed()
        if op in ("read", "readinto"):
            size = rng.choice(SIZES + (-1,)) if op == "read" else rng.choice(SIZES[1:])
            if m.plan_read(m.position, size) == 0:
                await self.no_shrink_pending()
            planned = m.plan_read(m.position, size)
            start = m.position
            m.position += planned
            if op == "read":
                future = f.read(size)
                return future, m.read_check(start, planned, future)
            target = bytearray(size)
            future = f.readinto(target)
            check = m.read_check(start, planned, future)
            return future, lambda n: (check(target[:n]), None)[1]
        if op == "read_at":
            offset = rng.randrange(0, len(m.content) + 5000)
            size = rng.choice(SIZES + (-1,))
            if m.plan_read(offset, size) == 0:
                await self.no_shrink_pending()
            planned = m.plan_read(offset, size)
            future = f.read_at(offset, size)
            return future, m.read_check(offset, planned, future)
        if op in ("write", "write_at"):
            data = os.urandom(rng.choice(SIZES[1:]))
            start = m.position if op == "write" else rng.randrange(0, len(m.content) + 5000)
            await self.free_range(start, start + len(data))
            m.settle_landed()
            future = f.write(data) if op == "write" else f.write_at(start, data)
            if op == "write":
                m.position = start + len(data)
            m.note_write(start, start + len(data), future)
            m.content[start : start + len(data)] = data
            return future, lambda n, want=len(data): assert_equal(n, want)
        if op == "seek":
            whence = rng.choice((0, 1, 2))
            if whence == 2:
                await self.no_shrink_pending()
            base = (0, m.position, len(m.content))[whence]
            offset = rng.randrange(-base, 6000) if whence else rng.randrange(0, len(m.content) + 6000)
            m.position = base + offset
            return f.seek(offset, whence), lambda p, want=m.position: assert_equal(p, want)
        if op == "tell":
            return f.tell(), lambda p, want=m.position: assert_equal(p, want)
        if op == "flush":
            future = f.flush()
            m.barrier()
            return future, lambda r: assert_equal(r, None)
        if op == "truncate":
            size = rng.randrange(0, len(m.content) + 8000)
            future = f.truncate(size)
            if size < len(m.content):
                m.shrinking = future
            del m.content[size:]
            m.content.extend(bytes(size - len(m.content)))
            m.position = min(m.position, size)
            m.barrier()
            return future, lambda r: assert_equal(r, None)
        raise AssertionError(op)

    async def step(self):
        rng = self.rng
        ops = ("read", "read_at", "readinto", "write", "write_at", "seek", "tell", "flush", "truncate")
        weights = (3, 4, 2, 3, 3, 1, 1, 2, 1)
        style = rng.choices(("await", "unawaited", "gather"), (2, 5, 2))[0]
        count = rng.randint(2, 5) if style == "gather" else 1
        issued = [await self.issue(op) for op in rng.choices(ops, weights, k=count)]
        if style == "unawaited":
            self.outstanding.extend(issued)
        else:
            if rng.random() < 0.1:
                rng.choice(issued)[0].cancel()
            await self.settle(issued)
        if rng.random() < 0.2:
            await self.await_some()

    async def close(self):
        """close() unawaited, gathered with what is outstanding, or awaited last."""
        closing = self.f.close()
        entries = self.outstanding + [(closing, lambda r: assert_equal(r, None))]
        self.rng.shuffle(entries)
        await self.settle(entries)
        for late in (self.f.read(1), self.f.read_at(0, 1), self.f.write(b"x")):
            with pytest.raises(ValueError):
                await late


def assert_equal(got, want):
    assert got == want, (got, want)


@pytest.mark.parametrize("loop_kind", LOOP_KINDS)
@pytest.mark.parametrize("seed", range(ROUNDS))
def test_random_sequences_match_the_model(opener, tmp_path, seed, loop_kind):
    rng = random.Random(seed)
    path = str(tmp_path / "model.bin")
    initial = os.urandom(INITIAL)
    with open(path, "wb") as out:
        out.write(initial)
    with open(path, "rb") as warm:  # cached: reads may be served at once
        warm.read()
    model = Model(initial)

    async def main():
        sequence = Sequence(opener(path, "r+b"), model, rng)
        for _ in range(STEPS):
            await sequence.step()
        await sequence.close()

    run_on(loop_kind, main())
    with open(path, "rb") as check:
        assert check.read() == bytes(model.content)


@pytest.mark.parametrize("loop_kind", LOOP_KINDS)
@pytest.mark.parametrize("barrier", ["flush", "truncate"])
def test_cached_reads_behind_an_unawaited_barrier(opener, data_file, barrier, loop_kind):
    path, data = data_file(1 << 20)

    async def main():
        f = opener(path, "r+b")
        assert await f.read_at(0, len(data)) == data
        for i in range(300):
            f.flush() if barrier == "flush" else f.truncate(len(data))
            offset = (i * 4096) % len(data)
            assert await f.read_at(offset, 4096) == data[offset : offset + 4096]
        await f.close()

    run_on(loop_kind, main())
