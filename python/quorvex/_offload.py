"""The one place where quorvex's high-level API runs a blocking call off the event loop.

Two ways off the loop, and one table that picks between them:

- ``NATIVE_TWINS`` maps each ``os`` function that has a native counterpart
  to its awaitable twin in ``quorvex.os``, which ``quorvex.os`` registers as
  it defines them (``register_twin``). Each twin is the one place that knows
  its native call (the system call runs on quorvex's worker pool and is
  settled on the loop thread, no Python thread per call) and which
  arguments must take the thread hop instead (``dir_fd`` and the like).
- ``hop`` runs a callable on the loop's default executor: the fallback of
  the twins, and the way for everything else.

``call`` takes the twin where the table has one, else the hop.
"""

from __future__ import annotations

import asyncio
import functools
from typing import Any, Awaitable, Callable, Dict, TypeVar

from . import _running

_get_running_loop = asyncio._get_running_loop

_T = TypeVar("_T")
_F = TypeVar("_F", bound=Callable[..., Awaitable[Any]])

# os function -> its awaitable twin in quorvex.os (which accepts the os
# function's arguments, plus the ignored loop and executor keywords).
NATIVE_TWINS: Dict[Any, Callable[..., Awaitable[Any]]] = {}


def register_twin(blocking: Callable[..., Any]) -> Callable[[_F], _F]:
    """Records the decorated coroutine function as the twin ``call`` runs for ``blocking``."""

    def apply(twin: _F) -> _F:
        NATIVE_TWINS[blocking] = twin
        return twin

    return apply


async def hop(fn: Callable[..., _T], /, *args: Any, **kwargs: Any) -> _T:
    """Run ``fn(*args, **kwargs)`` on the running loop's default executor.

    The result or exception reaches the awaiting coroutine unchanged, so an
    ``OSError`` keeps its class, errno and filename.
    """
    loop = _get_running_loop()
    if loop is None:  # a trio run's thread, or the error outside any loop
        return await _running.to_thread(fn, *args, **kwargs)
    return await loop.run_in_executor(None, functools.partial(fn, *args, **kwargs))


async def call(fn: Callable[..., _T], /, *args: Any, **kwargs: Any) -> _T:
    """Run ``fn(*args, **kwargs)`` without blocking the running event loop.

    Every blocking call of the high-level API but the open of a path
    (``quorvex.open`` opens paths natively) goes through here or through
    the ``quorvex.os`` functions themselves: a caller's ``opener``, the
    directory iterations, what ``quorvex.os.wrap`` wraps. The result or
    exception is delivered to the awaiting coroutine unchanged, so an
    ``OSError`` keeps its class, errno and filename.

    An os function that ``NATIVE_TWINS`` holds runs as its ``quorvex.os``
    twin: natively where the twin takes the arguments as given. Anything
    else (``getcwd``, ``scandir`` iteration, opening through an ``opener``)
    runs on the loop's default executor.
    """
    try:
        twin = NATIVE_TWINS.get(fn)
    except TypeError:  # an unhashable callable has no twin
        twin = None
    if twin is not None:
        return await twin(*args, **kwargs)  # type: ignore[no-any-return]
    return await hop(fn, *args, **kwargs)
