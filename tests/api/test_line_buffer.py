"""The native read buffer against its pure-Python fallback: same answers for the same calls."""

import asyncio
import random

import pytest

import _quorvex
from quorvex._linebuffer import _PyLineBuffer

NativeBuffer = getattr(_quorvex, "LineBuffer", None)
pytestmark = pytest.mark.skipif(NativeBuffer is None, reason="extension without LineBuffer")

CASES = [
    ("\n", "", ["ab", "c\nd", "\n\n", "数据\nx", "🙂", "\n", "tail"]),
    ("\r\n", "", ["a\r", "\nb\r\r", "\n", "c\n\r\nd"]),
    ("\r", "", ["a\rb", "\r", "c"]),
    (None, "", ["a\nb", "c"]),
    (b"\n", b"", [b"ab", b"c\nd", b"\n\n", b"\xe6\x95\xb0\n", b"tail"]),
    (b"\r\n", b"", [b"a\r", b"\nb\r\r", b"\n"]),
]


class Native(NativeBuffer or object):  # a Python subclass, as the file classes are
    def __aiter__(self):
        return self

    async def _anext_slow(self):
        raise StopAsyncIteration

    async def _readline(self, size=-1):
        return "slow"


class Fallback(_PyLineBuffer):
    async def _anext_slow(self):
        raise StopAsyncIteration

    async def _readline(self, size=-1):
        return "slow"


@pytest.mark.parametrize("terminator, empty, chunks", CASES)
def test_native_and_fallback_agree(terminator, empty, chunks):
    rng = random.Random(repr(terminator))
    buffers = [Native(), Fallback()]
    for b in buffers:
        b._lb_set_terminator(terminator, empty)
    for chunk in chunks * 3:
        for b in buffers:
            b._lb_feed(chunk)
        for _ in range(4):
            op = rng.choice(["pop", "pop_limit", "take", "peek", "available"])
            arg = rng.randrange(0, 5)
            results = []
            for b in buffers:
                if op == "pop":
                    results.append(b._lb_pop_line())
                elif op == "pop_limit":
                    results.append(b._lb_pop_line(arg))
                elif op == "take":
                    results.append(b._lb_take(arg))
                elif op == "peek":
                    results.append(b._lb_peek())
                else:
                    results.append(b._lb_available())
            assert results[0] == results[1], (op, arg, chunk)
    assert buffers[0]._lb_take() == buffers[1]._lb_take()


def test_async_protocols_of_the_native_buffer():
    async def main():
        b = Native()
        b._lb_set_terminator("\n", "")
        b._lb_feed("one\ntwo\nrest")
        assert await b.readline() == "one\n"
        assert await b.readline(size=2) == "tw"
        assert await asyncio.create_task(b.readline()) == "o\n"  # usable where a coroutine is expected
        assert await b.readline() == "slow"  # no complete line: the file's own readline
        assert [line async for line in b] == []
        b._lb_feed("\nmore\n")
        pending = b.__anext__(), b.__anext__()
        assert await pending[1] == "more\n"  # each awaitable keeps its own line
        assert await pending[0] == "rest\n"
        with pytest.raises(StopAsyncIteration):
            await b.__anext__()
        b._lb_feed("x\n")
        ready = b.readline()
        with pytest.raises(KeyError):
            ready.throw(KeyError("boom"))

    asyncio.run(main())
