"""The read buffer behind every high-level file: consumed line by line or in counts.

``LineBuffer`` holds the data read ahead of the logical position (``bytes``
for binary files, ``str`` for text after decoding) and hands out whole lines.
The extension provides a native version whose ``__anext__`` returns each
buffered line through an awaitable that finishes at once, without running any
Python code; this module's version is the fallback with the same behaviour.
When no complete line is buffered, ``__anext__`` returns
``self._anext_slow()``, which the file classes implement with ``readline``.

Data served from a buffer spends the loop thread's inline budget (configure's
``inline_budget``) like any result handed over at once: once it is spent, the
next line, or the next read served from a buffer (``inline_turn``), waits for
the loop's next turn, so that a task reading cached data lets others run.
"""

from __future__ import annotations

import asyncio
from typing import TYPE_CHECKING, Any, Awaitable, Callable, Optional, Union

import _quorvex
from _quorvex import ReadyValue

_Data = Union[str, bytes]

# None: go on inline; else a future the loop's next turn resolves, to await first.
inline_turn: Callable[[], Optional["asyncio.Future[None]"]] = getattr(_quorvex, "_inline_turn", lambda: None)


def _ready(line: _Data) -> Awaitable[Any]:
    turn = inline_turn()
    return ReadyValue(line) if turn is None else _after(turn, line)


async def _after(turn: Awaitable[None], line: _Data) -> _Data:
    await turn
    return line


class _PyLineBuffer:
    """Pure-Python read buffer; see the module docstring."""

    _lb_buf: Any = b""
    _lb_pos: int = 0
    _lb_term: Optional[_Data] = b"\n"

    def _lb_set_terminator(self, terminator: Optional[_Data], empty: _Data) -> None:
        self._lb_term = terminator
        self._lb_buf = empty
        self._lb_pos = 0

    def _lb_feed(self, data: _Data) -> None:
        if self._lb_pos >= len(self._lb_buf):
            self._lb_buf = data
        else:
            self._lb_buf = self._lb_buf[self._lb_pos :] + data
        self._lb_pos = 0

    def _lb_available(self) -> int:
        return len(self._lb_buf) - self._lb_pos

    def _lb_clear(self) -> None:
        self._lb_buf = self._lb_buf[:0]
        self._lb_pos = 0

    def _lb_peek(self) -> Any:
        return self._lb_buf[self._lb_pos :]

    def _lb_take(self, n: int = -1) -> Any:
        buf, pos = self._lb_buf, self._lb_pos
        end = len(buf) if n < 0 else min(len(buf), pos + n)
        self._lb_pos = end
        return buf[pos:end]

    def _lb_pop_line(self, limit: int = -1) -> Any:
        term = self._lb_term
        if term is None:
            return None
        buf, pos = self._lb_buf, self._lb_pos
        end = len(buf)
        stop = pos + limit if 0 <= limit < end - pos else end
        j = buf.find(term, pos, stop)
        if j >= 0:
            stop = j + len(term)
        elif limit < 0 or end - pos < limit:
            return None
        self._lb_pos = stop
        return buf[pos:stop]

    def readline(self, size: Optional[int] = -1) -> Awaitable[Any]:
        """Read one line; a buffered line is delivered through an awaitable that finishes at once."""
        line = self._lb_pop_line(-1 if size is None else size.__index__())
        if line is None:
            return self._readline(size)  # type: ignore[attr-defined, no-any-return]
        return _ready(line)

    def __anext__(self) -> Awaitable[Any]:
        line = self._lb_pop_line(-1)
        if line is None:
            return self._anext_slow()  # type: ignore[attr-defined, no-any-return]
        return _ready(line)


if TYPE_CHECKING:
    from _quorvex import LineBuffer as LineBuffer
else:
    LineBuffer = getattr(_quorvex, "LineBuffer", _PyLineBuffer)
