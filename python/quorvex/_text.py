"""Text files: decoding, encoding and newline handling as ``io.TextIOWrapper`` does them."""

from __future__ import annotations

import codecs
import io
import re
from typing import TYPE_CHECKING, Any, Awaitable, Iterable, List, Optional, Tuple

from ._base import AwaitableBool, FileBase, FileName
from ._binary import AsyncBufferedIOBase, _readlines

_UNIVERSAL_EOL = re.compile(r"\r\n?|\n")
_MASK64 = (1 << 64) - 1
# Codecs whose encoder turns decoded text back into the very same bytes.
_ROUND_TRIP_CODECS = frozenset({"utf-8", "ascii", "latin-1", "iso8859-1", "iso8859-15", "cp1252"})


class AsyncTextIOWrapper(FileBase):
    """Text file over a buffered binary file (its ``buffer``).

    Decoding, errors, universal newlines and the ``newline`` rules are those
    of ``io.TextIOWrapper``; ``read(n)`` counts characters and ``write``
    returns the number of characters written. ``tell()`` returns an opaque
    cookie that ``seek()`` accepts (a plain byte offset when the decoder holds
    no state).
    """

    if TYPE_CHECKING:  # the line buffer's methods, typed for this kind of file
        def readline(self, size: Optional[int] = -1) -> Awaitable[str]:
            """Read one line, including its terminator; empty at end of file."""

        def __anext__(self) -> Awaitable[str]:
            """The next line; StopAsyncIteration at end of file."""

    _closed_message = "I/O operation on closed file."

    def __init__(self, buffer: AsyncBufferedIOBase, mode: str, encoding: str,
                 errors: Optional[str], newline: Optional[str], line_buffering: bool,
                 start_position: int = 0) -> None:
        super().__init__(buffer._raw, buffer._name, mode, buffer._readable,
                         buffer._writable, buffer._seekable, buffer._closefd)
        self._buffer = buffer
        self._encoding = encoding
        self._errors = "strict" if errors is None else errors
        self._newline = newline
        self._line_buffering = line_buffering
        self._readuniversal = not newline
        self._readtranslate = newline is None
        self._readnl = newline
        self._writetranslate = newline != ""
        self._writenl = newline or "\n"
        self._codec_name = codecs.lookup(encoding).name
        self._decoder: Any = None
        self._encoder: Any = None
        self._bytes_pos: Optional[int] = None
        self._snapshot: Optional[Tuple[int, int]] = None
        self._snapshot_chars = 0
        if self._readable:
            self._decoder = self._make_decoder()
        if self._writable:
            self._encoder = codecs.getincrementalencoder(encoding)(self._errors)
            if self._seekable and start_position != 0:
                self._encoder.setstate(0)  # no second BOM in the middle of a file
        terminator = None if newline == "" else ("\n" if newline is None else newline)
        self._lb_set_terminator(terminator, "")

    def _make_decoder(self) -> Any:
        decoder: Any = codecs.getincrementaldecoder(self._encoding)(self._errors)
        if self._readuniversal:
            decoder = io.IncrementalNewlineDecoder(decoder, self._readtranslate)
        return decoder

    def __repr__(self) -> str:
        if self._closed:
            return "<quorvex.AsyncTextIOWrapper [closed]>"
        return (f"<quorvex.AsyncTextIOWrapper name={self._name!r} mode={self._mode!r} "
                f"encoding={self._encoding!r}>")

    # -- attributes ---------------------------------------------------------

    @property
    def buffer(self) -> AsyncBufferedIOBase:
        """The buffered binary file beneath the text layer."""
        return self._buffer

    @property
    def name(self) -> FileName:
        """The path or descriptor the file was opened with."""
        return self._buffer.name

    @property
    def closed(self) -> bool:
        """True once ``close()`` has been called."""
        if self._detached:
            raise ValueError("underlying buffer has been detached")
        return self._buffer.closed

    @property
    def encoding(self) -> str:
        """The encoding used to decode and encode text."""
        return self._encoding

    @property
    def errors(self) -> str:
        """The error handler of the codec (``"strict"`` by default)."""
        return self._errors

    @property
    def newlines(self) -> Any:
        """The newline kinds met so far when reading with universal newlines, else None."""
        return getattr(self._decoder, "newlines", None)

    @property
    def line_buffering(self) -> bool:
        """Whether a write containing a newline flushes."""
        return self._line_buffering

    @property
    def write_through(self) -> bool:
        """Always False: writes go through the binary buffer."""
        return False

    def _check_open(self, message: Optional[str] = None) -> None:
        if self._detached:
            raise ValueError("underlying buffer has been detached")
        if self._buffer._closed:
            raise ValueError(message or self._closed_message)

    def fileno(self) -> int:
        """The underlying descriptor."""
        return self._buffer.fileno()

    def isatty(self) -> AwaitableBool:
        """Whether the descriptor is a terminal (also awaitable)."""
        self._check_open()
        return self._buffer.isatty()

    # -- reading ------------------------------------------------------------

    def _reading(self) -> None:
        self._check_open()
        if not self._readable:
            raise io.UnsupportedOperation("not readable")

    async def _fill(self) -> bool:
        """Decode one chunk into the buffer; False at end of file."""
        buffer = self._buffer
        if self._seekable and self._bytes_pos is None:
            self._bytes_pos = await buffer.tell()
        if self._seekable:
            pending, flags = self._decoder.getstate()
            start = self._bytes_pos - len(pending)  # type: ignore[operator]
        chunk = await buffer.read1(-1)
        eof = not chunk
        text = self._decoder.decode(chunk, eof)
        if self._seekable:
            self._bytes_pos += len(chunk)  # type: ignore[operator]
            if self._lb_available() == 0 or self._snapshot is None:
                self._snapshot = (start, flags)
                self._snapshot_chars = self._lb_available() + len(text)
            else:
                self._snapshot_chars += len(text)
        if text:
            self._lb_feed(text)
        return not eof

    async def read(self, size: Optional[int] = -1) -> str:
        """Read up to ``size`` characters (all remaining when negative or None); ``""`` at end of file."""
        self._reading()
        await self._buffer._before_read()
        if size is None or size < 0:
            head = self._lb_take(-1)
            data = await self._buffer.read()
            text: str = head + self._decoder.decode(data, True)
            self._forget_position()
            return text
        while self._lb_available() < size and await self._fill():
            pass
        return self._lb_take(size)  # type: ignore[no-any-return]

    async def _readline(self, size: Optional[int] = -1) -> str:
        """Read one line including its terminator (per the ``newline`` rules), at most ``size`` characters."""
        self._reading()
        limit = -1 if size is None else size
        if self._readnl == "":
            return await self._readline_universal(limit)
        line = self._lb_pop_line(limit)
        if line is not None:
            return line  # type: ignore[no-any-return]
        await self._buffer._before_read()
        while True:
            more = await self._fill()
            line = self._lb_pop_line(limit)
            if line is not None:
                return line  # type: ignore[no-any-return]
            if not more:
                return self._lb_take(limit)  # type: ignore[no-any-return]

    async def _readline_universal(self, limit: int) -> str:
        """``newline=""``: a line ends at ``\\r``, ``\\n`` or ``\\r\\n``, kept untranslated."""
        await self._buffer._before_read()
        more = True
        while True:
            text = self._lb_peek()
            match = _UNIVERSAL_EOL.search(text)
            if match and (match.end() < len(text) or match.group() != "\r" or not more):
                end = match.end()
                return self._lb_take(end if limit < 0 else min(end, limit))  # type: ignore[no-any-return]
            if 0 <= limit <= len(text) or not more:
                return self._lb_take(limit)  # type: ignore[no-any-return]
            more = await self._fill()

    async def readlines(self, hint: Optional[int] = -1) -> List[str]:
        """Read lines until end of file, or until their total size reaches ``hint``."""
        return await _readlines(self, hint)

    # -- writing ------------------------------------------------------------

    async def write(self, s: str) -> int:
        """Encode and buffer ``s``; returns the number of characters written."""
        self._check_open()
        if not self._writable:
            raise io.UnsupportedOperation("not writable")
        if not isinstance(s, str):
            raise TypeError(f"write() argument must be str, not {type(s).__name__}")
        n = len(s)
        has_lf = "\n" in s
        if has_lf and self._writetranslate and self._writenl != "\n":
            s = s.replace("\n", self._writenl)
        data = self._encoder.encode(s)
        if self._lb_available() or self._snapshot is not None:
            self._lb_clear()
            self._forget_position()
        pending = self._buffer.write(data)
        await pending
        if self._line_buffering and (has_lf or "\r" in s):
            await self._buffer.flush()
        return n

    async def writelines(self, lines: Iterable[str]) -> None:
        """Write each string of ``lines``, in order, as one unit."""
        await self.write("".join(lines))

    async def flush(self) -> None:
        """Hand buffered data to the operating system. Does not fsync."""
        self._check_open()
        await self._buffer.flush()

    # -- position -----------------------------------------------------------

    def _forget_position(self) -> None:
        self._snapshot = None
        self._bytes_pos = None
        if self._decoder is not None:
            self._decoder.reset()

    def _check_seekable(self) -> None:
        if not self._seekable:
            raise io.UnsupportedOperation("underlying stream is not seekable")

    async def tell(self) -> int:
        """An opaque cookie for ``seek``: the byte offset when no decoder state is pending."""
        self._check_open()
        self._check_seekable()
        await self._buffer.flush()
        if self._snapshot is None or self._decoder is None:
            return await self._buffer.tell()
        exact = self._exact_position()
        if exact is not None:
            return exact
        start, flags = self._snapshot
        skip = self._snapshot_chars - self._lb_available()
        if skip == 0 and flags == 0:
            return int(start)
        return int(start | (flags << 64) | (skip << 128))

    def _exact_position(self) -> Optional[int]:
        """The byte offset of the logical position, when the codec round-trips.

        For codecs that re-encode decoded text to the same bytes, and while no
        newline has been translated, the offset is where reading stopped less
        the bytes of the text still buffered and of the decoder's pending
        input. Otherwise ``tell`` falls back to a cookie.
        """
        if (self._bytes_pos is None or self._codec_name not in _ROUND_TRIP_CODECS
                or self._errors not in ("strict", "surrogateescape")
                or self.newlines not in (None, "\n")):
            return None
        pending, flags = self._decoder.getstate()
        rest = self._lb_peek()
        try:
            rest_bytes = len(rest.encode(self._encoding, self._errors)) if rest else 0
        except UnicodeError:
            return None
        return self._bytes_pos - len(pending) - (flags & 1 if self._readuniversal else 0) - rest_bytes

    async def seek(self, cookie: int, whence: int = 0) -> int:
        """Move to a cookie from ``tell()`` (whence 0), stay (``seek(0, 1)``) or go to the end (``seek(0, 2)``)."""
        self._check_open()
        self._check_seekable()
        if whence == 1:
            if cookie != 0:
                raise io.UnsupportedOperation("can't do nonzero cur-relative seeks")
            return await self.tell()
        if whence == 2:
            if cookie != 0:
                raise io.UnsupportedOperation("can't do nonzero end-relative seeks")
            await self._buffer.flush()
            self._lb_clear()
            self._forget_position()
            pos = await self._buffer.seek(0, 2)
            self._reset_encoder(pos)
            return pos
        if whence != 0:
            raise ValueError(f"invalid whence ({whence}, should be 0, 1 or 2)")
        if cookie < 0:
            raise ValueError(f"negative seek position {cookie!r}")
        await self._buffer.flush()
        start, flags, skip = cookie & _MASK64, (cookie >> 64) & _MASK64, cookie >> 128
        self._lb_clear()
        self._forget_position()
        await self._buffer.seek(start)
        self._bytes_pos = start
        if self._decoder is not None and flags:
            self._decoder.setstate((b"", flags))
        self._reset_encoder(cookie)
        if skip:
            while self._lb_available() < skip and await self._fill():
                pass
            if self._lb_available() < skip:
                raise OSError("can't restore logical file position")
            self._lb_take(skip)
        return cookie

    def _reset_encoder(self, position: int) -> None:
        if self._encoder is not None:
            if position == 0:
                self._encoder.reset()
            else:
                self._encoder.setstate(0)

    async def truncate(self, size: Optional[int] = None) -> int:
        """Resize the file to ``size`` bytes (the current position when None)."""
        self._check_open()
        await self.flush()
        if size is None:
            size = await self.tell()
        return await self._buffer.truncate(size)

    def detach(self) -> AsyncBufferedIOBase:
        """Separate the buffered binary file from the text layer and return it.

        Encoded text is already in the binary buffer; afterwards this object
        is unusable, as with ``io.TextIOWrapper.detach``.
        """
        if self._detached:
            raise ValueError("underlying buffer has been detached")
        self._check_open()
        self._lb_clear()
        self._closed = self._detached = True
        return self._buffer

    async def close(self) -> None:
        """Flush, then close the file; closing twice does nothing."""
        if self._detached:
            raise ValueError("underlying buffer has been detached")
        if self._buffer._closed:
            return
        self._closed = True
        self._lb_clear()
        await self._buffer.close()

    def _close_now(self) -> None:
        self._closed = True
        self._buffer._close_now()

    def __del__(self) -> None:
        if getattr(self, "_buffer", None) is None or self._buffer._closed or self._detached:
            self._closed = True
            return
        FileBase.__del__(self)
