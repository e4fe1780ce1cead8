"""The one place where quorvex's high-level API runs a blocking call off the event loop."""

from __future__ import annotations

import asyncio
import functools
from typing import Any, Callable, TypeVar

_T = TypeVar("_T")


async def call(fn: Callable[..., _T], /, *args: Any, **kwargs: Any) -> _T:
    """Run ``fn(*args, **kwargs)`` without blocking the running event loop.

    Every blocking system call of the high-level API (opening a path, the
    ``quorvex.os`` helpers, fsync, transfers on descriptors that have no file
    offsets) goes through here. The call runs on the loop's default executor;
    its result or exception is delivered to the awaiting coroutine unchanged,
    so an ``OSError`` keeps its class, errno and filename.
    """
    loop = asyncio.get_running_loop()
    return await loop.run_in_executor(None, functools.partial(fn, *args, **kwargs))
