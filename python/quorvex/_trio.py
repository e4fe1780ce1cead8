"""quorvex under ``trio.run``: the loop-like object of a trio run, and its futures.

The native layer settles futures it made with its loop's ``create_future``
and wakes the loop through a reader (``add_reader`` on its eventfd) or
``call_soon``/``call_soon_threadsafe``. A trio run has no asyncio loop, so
each run gets one ``TrioLoop`` (a ``trio.lowlevel.RunVar``), found by the
native layer only where asyncio has no running loop (``running_loop``).
It gives the native layer what it asks of a loop, on trio's public
``trio.lowlevel`` API:

- a reader is a system task waiting in ``wait_readable(fd)`` that runs the
  drain on the trio thread each time the eventfd becomes readable;
- ``call_soon`` queues the callback for a system task of the run, woken
  with ``reschedule``; ``call_soon_threadsafe`` goes through the run's
  ``TrioToken.run_sync_soon``;
- ``create_future`` makes a ``TrioFuture``: settled by the drain on the trio
  thread, it reschedules the task parked in it.

Nothing here touches Python off the trio thread: workers and the ring post
native records, the drain settles them here. trio is imported only once a
trio run asks.
"""

from __future__ import annotations

import asyncio
import collections
import sys
import threading
import traceback
from typing import Any, Callable, Deque, Dict, Generator, List, Optional, Tuple

from . import _quorvex

_PENDING, _RESULT, _ERROR, _CANCELLED = range(4)

# "full": every awaited call is a schedule point and a cancel point, as
# trio's own calls are. "budgeted": a call that completed at once checks for
# cancellation each time and yields to the scheduler once per inline budget
# (configure's inline_budget operations).
_checkpoint_mode = "full"


def set_trio_checkpoints(mode: str) -> None:
    """How a quorvex call that completed at once checkpoints under trio.

    ``"full"`` (the default): each such call is a full checkpoint
    (``trio.lowlevel.checkpoint()``), a schedule point and a cancel point,
    as trio's own calls are. ``"budgeted"``: each checks for cancellation
    (``trio.lowlevel.checkpoint_if_cancelled()``), and the schedule point
    comes once per inline budget (``inline_budget`` operations or
    ``inline_budget_us``, ``quorvex.configure``): the call that finds it
    spent waits for the budget's turn. A call that waits is always both.
    Either way, a call whose outcome is the caller's (a write, an open, a
    close) is never undone by a cancellation: it checks before it takes
    effect, or returns its outcome and leaves Cancelled to the next
    checkpoint.
    """
    global _checkpoint_mode
    if mode not in ("full", "budgeted"):
        raise ValueError(f"trio checkpoint mode must be 'full' or 'budgeted', not {mode!r}")
    _checkpoint_mode = mode


def trio_checkpoints() -> str:
    """The mode ``set_trio_checkpoints`` set: ``"full"`` or ``"budgeted"``."""
    return _checkpoint_mode


class TrioFuture:
    """What a quorvex call returns under trio: awaitable by trio tasks.

    It has the asyncio future's methods the native layer and the package
    use (``set_result``, ``set_exception``, ``cancelled``, ``done``,
    ``result``, ``exception``, ``add_done_callback``, ``cancel``). Awaiting
    it parks the task with ``wait_task_rescheduled`` until the operation
    ends; an operation that already ended is a checkpoint. A cancelled task
    leaves a read into a buffer of ours at once (``Abort.SUCCEEDED``: the
    completion, when it comes, is dropped). A write, open, truncate, close
    or os call runs to its real end (``Abort.FAILED``): its outcome is
    returned, and trio raises ``Cancelled`` at the task's next checkpoint.
    """

    __slots__ = ("_loop", "_state", "_value", "_waiter", "_callbacks", "_abandon", "__weakref__")

    def __init__(self, loop: "TrioLoop") -> None:
        self._loop = loop
        self._state = _PENDING
        self._value: Any = None
        self._waiter: Any = None
        self._callbacks: Optional[List[Callable[[Any], Any]]] = None
        # True where the waiter may leave the operation when cancelled: a
        # read into a buffer of ours (the native layer says so), a wait of
        # the package's own for other futures. False: a write, open,
        # truncate, close or os call, whose outcome the caller must learn.
        self._abandon = False

    def get_loop(self) -> "TrioLoop":
        return self._loop

    def done(self) -> bool:
        return self._state != _PENDING

    def cancelled(self) -> bool:
        return self._state == _CANCELLED

    def set_result(self, result: Any) -> None:
        if self._state != _PENDING:
            raise asyncio.InvalidStateError("invalid state")
        self._value = result
        self._state = _RESULT
        self._settled()

    def set_exception(self, exception: Any) -> None:
        if self._state != _PENDING:
            raise asyncio.InvalidStateError("invalid state")
        if isinstance(exception, type):
            exception = exception()
        self._value = exception
        self._state = _ERROR
        self._settled()

    def cancel(self, msg: Any = None) -> bool:
        if self._state != _PENDING:
            return False
        self._value = msg
        self._state = _CANCELLED
        self._settled()
        return True

    def result(self) -> Any:
        state = self._state
        if state == _RESULT:
            return self._value
        if state == _ERROR:
            raise self._value
        if state == _CANCELLED:
            raise asyncio.CancelledError(*(() if self._value is None else (self._value,)))
        raise asyncio.InvalidStateError("Result is not ready.")

    def exception(self) -> Optional[BaseException]:
        state = self._state
        if state == _ERROR:
            return self._value  # type: ignore[no-any-return]
        if state == _RESULT:
            return None
        return self.result()  # type: ignore[no-any-return]  # raises

    def add_done_callback(self, fn: Callable[[Any], Any], *, context: Any = None) -> None:
        if self._state != _PENDING:
            self._loop.call_soon(fn, self)
        elif self._callbacks is None:
            self._callbacks = [fn]
        else:
            self._callbacks.append(fn)

    def remove_done_callback(self, fn: Callable[[Any], Any]) -> int:
        if not self._callbacks:
            return 0
        kept = [cb for cb in self._callbacks if cb != fn]
        removed = len(self._callbacks) - len(kept)
        self._callbacks = kept
        return removed

    def _settled(self) -> None:
        waiter = self._waiter
        if waiter is not None:
            self._waiter = None
            _lowlevel().reschedule(waiter)
        callbacks = self._callbacks
        if callbacks:
            self._callbacks = None
            for fn in callbacks:
                self._loop.call_soon(fn, self)

    def _abort(self, raise_cancel: Any) -> Any:
        # An operation that may not be abandoned runs on: the task waits for
        # its real end (the settle reschedules it), gets its outcome and
        # sees Cancelled at its next checkpoint.
        if not self._abandon:
            return _lowlevel().Abort.FAILED
        self._waiter = None
        self.cancel()
        return _lowlevel().Abort.SUCCEEDED

    def __await__(self) -> Generator[Any, None, Any]:
        loop = self._loop
        if self._state == _PENDING:
            self._waiter = loop._current_task()
            yield from loop._wait_task_rescheduled(self._abort).__await__()
        elif _checkpoint_mode == "full":
            # An outcome that is the caller's (a write, an open) is never
            # dropped for a cancellation: a schedule point only.
            yield from (loop._checkpoint() if self._abandon else loop._cancel_shielded_checkpoint()).__await__()
        elif self._abandon:
            yield from loop._checkpoint_if_cancelled().__await__()
        if self._state == _RESULT:
            return self._value
        return self.result()


class TrioLoop:
    """The loop-like object of one trio run: what the native layer asks of a loop."""

    def __init__(self) -> None:
        lowlevel = _lowlevel()
        self._token = lowlevel.current_trio_token()
        self._closed = False
        self._soon: Deque[Tuple[Callable[..., Any], Tuple[Any, ...]]] = collections.deque()
        self._soon_waiter: Any = None
        self._readers: Dict[int, Any] = {}
        self._current_task = lowlevel.current_task
        self._wait_task_rescheduled = lowlevel.wait_task_rescheduled
        self._checkpoint_if_cancelled = lowlevel.checkpoint_if_cancelled
        self._checkpoint = lowlevel.checkpoint
        self._cancel_shielded_checkpoint = lowlevel.cancel_shielded_checkpoint
        # The thread running the loop, None once the run ends: the native
        # layer's one compare that says a bound file's loop runs here.
        self._thread_id: Optional[int] = threading.get_ident()
        lowlevel.spawn_system_task(self._run_soon, name="quorvex call_soon")

    # ---- what the native layer asks of a loop

    def create_future(self) -> TrioFuture:
        return TrioFuture(self)

    def is_closed(self) -> bool:
        return self._closed

    def get_debug(self) -> bool:
        return False

    def call_soon(self, callback: Callable[..., Any], *args: Any, context: Any = None) -> None:
        self._soon.append((callback, args))
        waiter = self._soon_waiter
        if waiter is not None:
            self._soon_waiter = None
            _lowlevel().reschedule(waiter)

    def call_soon_threadsafe(self, callback: Callable[..., Any], *args: Any, context: Any = None) -> None:
        # Any thread: the token hands the call to the run's own thread.
        self._token.run_sync_soon(self.call_soon, callback, *args)

    def add_reader(self, fd: int, callback: Callable[..., Any], *args: Any) -> None:
        self.remove_reader(fd)
        trio = _trio()
        scope = trio.CancelScope()
        self._readers[fd] = scope
        _lowlevel().spawn_system_task(self._serve_reader, fd, scope, callback, args, name="quorvex reader")

    def remove_reader(self, fd: int) -> bool:
        scope = self._readers.pop(fd, None)
        if scope is None:
            return False
        scope.cancel()
        return True

    def spawn(self, coro: Any) -> TrioFuture:
        """Runs ``coro`` as a system task of the run; the future gets its outcome."""
        future = TrioFuture(self)
        _lowlevel().spawn_system_task(_settle_with, coro, future, name=getattr(coro, "__qualname__", "quorvex"))
        return future

    # ---- checkpoints of calls that completed at once

    # In "budgeted" mode the schedule point of calls that complete at once
    # is the inline budget's own: once it is spent, the next call's result
    # waits for the budget's turn (a callback of this loop), so that call
    # parks its task and the run's other tasks go first.

    async def checkpoint(self) -> None:
        """The checkpoint of a call that completed at once, in the mode set."""
        if _checkpoint_mode == "full":
            await self._checkpoint()
        else:
            await self._checkpoint_if_cancelled()

    async def cancel_point(self) -> None:
        """Raises Cancelled if the task's scope is cancelled, before a call takes effect."""
        await self._checkpoint_if_cancelled()

    # ---- the run's system tasks

    async def _serve_reader(self, fd: int, scope: Any, callback: Callable[..., Any], args: Tuple[Any, ...]) -> None:
        wait_readable = _lowlevel().wait_readable
        with scope:
            while True:
                await wait_readable(fd)
                _call_reporting(callback, args)
        if self._readers.get(fd) is scope:
            del self._readers[fd]

    async def _run_soon(self) -> None:
        lowlevel = _lowlevel()
        soon = self._soon
        try:
            while True:
                while soon:
                    callback, args = soon.popleft()
                    _call_reporting(callback, args)
                self._soon_waiter = lowlevel.current_task()
                await lowlevel.wait_task_rescheduled(_abort_succeeds)
        finally:
            # The run is ending (its system tasks are cancelled): the native
            # layer now sees this loop closed and lets go of what is left.
            self._closed = True
            self._thread_id = None
            self._soon_waiter = None
            for scope in self._readers.values():
                scope.cancel()
            self._readers.clear()
            soon.clear()


async def _settle_with(coro: Any, future: TrioFuture) -> None:
    try:
        result = await coro
    except _trio().Cancelled:
        future.cancel()
        raise  # the run is ending: its system tasks are cancelled
    except Exception as error:
        future.set_exception(error)
    except BaseException as error:
        future.set_exception(error)
        raise
    else:
        future.set_result(result)


def _abort_succeeds(raise_cancel: Any) -> Any:
    return _lowlevel().Abort.SUCCEEDED


def _call_reporting(callback: Callable[..., Any], args: Tuple[Any, ...]) -> None:
    """Runs a loop callback; its error is printed, as asyncio's loops do, never raised into the run."""
    try:
        callback(*args)
    except Exception:
        sys.stderr.write(f"quorvex: exception in callback {callback!r}\n")
        traceback.print_exc()


_run_loop: Any = None  # trio.lowlevel.RunVar, made when trio is first seen
_run_loop_lock = threading.Lock()


def _trio() -> Any:
    return sys.modules["trio"]


def _lowlevel() -> Any:
    return sys.modules["trio"].lowlevel


def running_loop() -> Optional[TrioLoop]:
    """The TrioLoop of the trio run on this thread (made on first use), or None.

    Asked by the native layer only where asyncio has no running loop; a
    program that never imported trio pays one dictionary lookup.
    """
    trio = sys.modules.get("trio")
    if trio is None:
        return None
    run_loop = _run_loop or _make_run_loop(trio)
    try:
        return run_loop.get()  # type: ignore[no-any-return]
    except LookupError:
        pass
    except RuntimeError:
        return None  # no trio run on this thread
    try:
        trio.lowlevel.current_task()
    except RuntimeError:
        return None  # inside the run, but not in a task (a run_sync_soon callback)
    loop = TrioLoop()
    run_loop.set(loop)
    return loop


def _make_run_loop(trio: Any) -> Any:
    # Once for the process, under a lock: trio runs on two threads at once
    # (free-threaded, nothing else makes them take turns) would otherwise
    # each make one, and a run whose loop went into the one replaced would
    # make a second TrioLoop.
    global _run_loop
    with _run_loop_lock:
        if _run_loop is None:
            _run_loop = trio.lowlevel.RunVar("quorvex_loop")
        return _run_loop


def in_trio_run() -> bool:
    """True in a task of a trio run (and no asyncio loop runs on this thread)."""
    if asyncio._get_running_loop() is not None:
        return False
    trio = sys.modules.get("trio")
    if trio is None:
        return False
    try:
        trio.lowlevel.current_task()
    except RuntimeError:
        return False
    return True


_quorvex._set_loop_finder(running_loop, TrioLoop)
