"""The read buffer behind every high-level file: consumed line by line or in counts.

``LineBuffer`` holds the data read ahead of the logical position (``bytes``
for binary files, ``str`` for text after decoding) and hands out whole lines.
The extension provides a native version whose ``__anext__`` returns each
buffered line through an awaitable that finishes at once, without running any
Python code; this module's version is the fallback with the same behaviour.
When no complete line is buffered, ``__anext__`` returns
``self._anext_slow()``, which the file classes implement with ``readline``.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Awaitable, Optional, Union

import _quorvex
from _quorvex import ReadyValue

_Data = Union[str, bytes]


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
        return ReadyValue(line)

    def __anext__(self) -> Awaitable[Any]:
        line = self._lb_pop_line(-1)
        if line is None:
            return self._anext_slow()  # type: ignore[attr-defined, no-any-return]
        return ReadyValue(line)


if TYPE_CHECKING:
    from _quorvex import LineBuffer as LineBuffer
else:
    LineBuffer = getattr(_quorvex, "LineBuffer", _PyLineBuffer)
