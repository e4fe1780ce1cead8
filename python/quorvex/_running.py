"""The running library's primitives: the few the high-level API needs of a loop.

asyncio's loop comes first and is used as it always was; only where none
runs is a trio run's ``TrioLoop`` (``_trio``) asked. The package calls these
instead of asyncio's own wherever it starts a background step, waits for
futures of its own or runs a blocking call on a thread.
"""

from __future__ import annotations

import asyncio
import functools
import sys
from typing import Any, Awaitable, Callable, Coroutine, Iterable, TypeVar

from . import _trio

_T = TypeVar("_T")

_get_running_loop = asyncio._get_running_loop


def running_loop() -> Any:
    """asyncio's running loop, else the trio run's TrioLoop; RuntimeError "no running event loop" else."""
    loop = _get_running_loop()
    if loop is not None:
        return loop
    found = _trio.running_loop()
    if found is None:
        raise RuntimeError("no running event loop")
    return found


def spawn(awaitable: Awaitable[_T]) -> "asyncio.Future[_T]":
    """Runs ``awaitable`` on its own: asyncio's ``ensure_future``, or under trio
    a system task of the run (a future of the run is returned as it is).

    Under trio the result is a TrioFuture settled with the outcome;
    cancelling it does not stop the coroutine (it ends with the run).
    """
    if _get_running_loop() is not None:
        return asyncio.ensure_future(awaitable)
    if isinstance(awaitable, _trio.TrioFuture):
        return awaitable  # type: ignore[return-value]
    return running_loop().spawn(awaitable)  # type: ignore[no-any-return]


async def shield(future: "asyncio.Future[_T]") -> _T:
    """``asyncio.shield``: the caller's cancellation never cancels ``future``.

    Under trio the wait runs to the future's end (its operation cannot be
    abandoned), then the cancellation is raised, if one came, with the
    outcome left in ``future`` for the caller's handler.
    """
    if _get_running_loop() is not None:
        return await asyncio.shield(future)
    trio = sys.modules["trio"]
    with trio.CancelScope(shield=True):
        while not future.done():
            await wait_all([future])
    await trio.lowlevel.checkpoint_if_cancelled()
    return future.result()


def wait_all(futures: Iterable[Any]) -> Awaitable[Any]:
    """Waits until every future is done (outcomes not raised): ``asyncio.wait``'s ALL_COMPLETED."""
    if _get_running_loop() is not None:
        return asyncio.wait(futures)
    return _trio_wait(list(futures), first=False)


def wait_first(futures: Iterable[Any]) -> Awaitable[Any]:
    """Waits until one of the futures is done: ``asyncio.wait``'s FIRST_COMPLETED."""
    if _get_running_loop() is not None:
        return asyncio.wait(futures, return_when=asyncio.FIRST_COMPLETED)
    return _trio_wait(list(futures), first=True)


async def _trio_wait(futures: list[Any], first: bool) -> None:
    loop = running_loop()
    pending = [f for f in futures if not f.done()]
    if not pending or (first and len(pending) < len(futures)):
        await loop.checkpoint()
        return
    gate = loop.create_future()
    gate._abandon = True  # cancelling the wait stops only the wait
    left = len(pending)

    def one_done(_: Any) -> None:
        nonlocal left
        left -= 1
        if (first or left == 0) and not gate.done():
            gate.set_result(None)

    for future in pending:
        future.add_done_callback(one_done)
    await gate


async def to_thread(fn: Callable[..., _T], /, *args: Any, **kwargs: Any) -> _T:
    """Runs the blocking ``fn(*args, **kwargs)`` on a thread: the asyncio loop's
    default executor, or ``trio.to_thread.run_sync`` under trio (which waits
    for the call's end when cancelled: it cannot be stopped)."""
    call = functools.partial(fn, *args, **kwargs)
    loop = _get_running_loop()
    if loop is not None:
        return await loop.run_in_executor(None, call)
    running_loop()  # the error outside any loop
    return await sys.modules["trio"].to_thread.run_sync(call)  # type: ignore[no-any-return]


def in_trio_run() -> bool:
    """True in a task of a trio run where no asyncio loop runs."""
    return _trio.in_trio_run()


def trio_cancel_point() -> Awaitable[None]:
    """Under trio, before a call takes effect: raises Cancelled if the task's scope is cancelled."""
    return running_loop().cancel_point()  # type: ignore[no-any-return]


def cancellations() -> tuple[type[BaseException], ...]:
    """The exception classes of cancellation, for ``except`` clauses."""
    trio = sys.modules.get("trio")
    return (asyncio.CancelledError,) if trio is None else (asyncio.CancelledError, trio.Cancelled)
