"""Text files: decoding, encoding and newline handling as ``io.TextIOWrapper`` does them."""

from __future__ import annotations

import codecs
import io
import locale
import operator
import re
import struct
import sys
from typing import TYPE_CHECKING, Any, Awaitable, Iterable, List, Optional, Tuple

from ._base import AwaitableBool, FileBase, FileName
from ._binary import AsyncBufferedIOBase, _readlines

_UNIVERSAL_EOL = re.compile(r"\r\n?|\n")
_MASK63 = (1 << 63) - 1
# Codecs whose encoder turns decoded text back into the very same bytes, by
# their normalised names (``codecs.lookup(name).name``).
_ROUND_TRIP_CODECS = frozenset({"utf-8", "ascii", "iso8859-1", "iso8859-15", "cp1252"})
# Bytes decoded per step: a ``tell`` cookie never reaches back further than
# one step, so ``seek`` re-decodes at most this much.
_DECODE_STEP = 8192


def resolve_encoding(encoding: Optional[str]) -> str:
    """The encoding a text file uses: the locale's for None or ``"locale"``; only text codecs."""
    name = io.text_encoding(encoding, 4)
    if name == "locale":
        getencoding = getattr(locale, "getencoding", None)
        name = getencoding() if getencoding is not None else locale.getpreferredencoding(False)
    info = codecs.lookup(name)
    if not getattr(info, "_is_text_encoding", True):
        raise LookupError(f"{name!r} is not a text encoding; "
                          "use codecs.open() to handle arbitrary codecs")
    return name


class _Step:
    """One decoding step: where its input starts, the decoder's flags there, the input, its text length.

    ``data`` is the input the decoder held from earlier steps followed by
    the bytes read for this one (``fresh`` of them); ``tell`` guesses with
    their bytes-per-character ratio, as the built-in does with its chunk's.
    """

    __slots__ = ("start", "flags", "data", "fresh", "chars")

    def __init__(self, start: int, flags: int, data: bytes, fresh: int, chars: int) -> None:
        self.start = start
        self.flags = flags
        self.data = data
        self.fresh = fresh
        self.chars = chars


# The built-in's cookie: these fields laid out in memory (native order, no
# padding) and read as one unsigned integer in the machine's byte order.
_COOKIE = struct.Struct("=qiiib")


def _pack_cookie(position: int, flags: int = 0, feed: int = 0, need_eof: bool = False,
                 skip: int = 0) -> int:
    """A position as ``io.TextIOWrapper.tell`` encodes it (the byte offset when only that is needed)."""
    if not (flags or feed or need_eof or skip):
        return position
    return int.from_bytes(_COOKIE.pack(position, flags, feed, skip, need_eof), sys.byteorder)


def _unpack_cookie(cookie: int) -> Tuple[int, int, int, bool, int]:
    """(position, decoder flags, bytes to feed, whether to end the input, characters to skip)."""
    if cookie <= _MASK63:
        return cookie, 0, 0, False, 0
    try:
        data = cookie.to_bytes(_COOKIE.size, sys.byteorder)
    except OverflowError:
        raise OverflowError("int too big to convert") from None
    position, flags, feed, skip, need_eof = _COOKIE.unpack(data)
    return position, flags, feed, bool(need_eof), skip


def _restart(decoder: Any, position: int, flags: int) -> None:
    """Puts the decoder in the state of a safe start point (a reset at the very start, as the built-in)."""
    if position == 0 and flags == 0:
        decoder.reset()
    else:
        decoder.setstate((b"", flags))


def _cut_step(decoder: Any, step: _Step) -> List[_Step]:
    """``step`` decoded again in steps of ``_DECODE_STEP`` fresh bytes; the decoder's state is kept."""
    data = step.data
    held = len(data) - step.fresh
    saved = decoder.getstate()
    parts: List[_Step] = []
    try:
        _restart(decoder, step.start, step.flags)
        decoder.decode(data[:held])
        position = step.start + held
        for lo in range(held, len(data), _DECODE_STEP):
            piece = data[lo:lo + _DECODE_STEP]
            pending, flags = decoder.getstate()
            chars = len(decoder.decode(piece))
            parts.append(_Step(position - len(pending), flags, pending + piece if pending else piece,
                               len(piece), chars))
            position += len(piece)
    finally:
        decoder.setstate(saved)
    return parts


def _cookie_in_step(decoder: Any, step: _Step, skip: int) -> int:
    """The cookie for ``skip`` characters into ``step``: from the nearest safe start point.

    A safe start point is a byte offset where the decoder holds no input, so
    that ``seek`` can restart there with the recorded flags and decode
    forward. A first guess from the step's bytes-per-character ratio lands
    near the position in one decode for fixed-width codecs; then the bytes
    are fed one at a time up to the position. The decoder's state is put
    back afterwards.
    """
    flags, data = step.flags, step.data
    position = step.start
    saved = decoder.getstate()
    try:
        skip_bytes = int(step.fresh / step.chars * skip) if step.chars else 0
        skip_back = 1
        while skip_bytes > 0:
            _restart(decoder, position, flags)
            n = len(decoder.decode(data[:skip_bytes]))
            if n <= skip:
                pending, state = decoder.getstate()
                if not pending:
                    flags = state
                    skip -= n
                    break
                skip_bytes -= len(pending)
                skip_back = 1
            else:
                skip_bytes -= skip_back
                skip_back *= 2
        else:
            skip_bytes = 0
            _restart(decoder, position, flags)
        start, start_flags = position + skip_bytes, flags
        if skip == 0:
            return _pack_cookie(start, start_flags)
        fed = decoded = 0
        need_eof = False
        for i in range(skip_bytes, len(data)):
            fed += 1
            decoded += len(decoder.decode(data[i:i + 1]))
            pending, state = decoder.getstate()
            if not pending and decoded <= skip:
                start += fed
                skip -= decoded
                start_flags, fed, decoded = state, 0, 0
            if decoded >= skip:
                break
        else:
            decoded += len(decoder.decode(b"", True))
            need_eof = True
            if decoded < skip:
                raise OSError("can't reconstruct logical file position")
        return _pack_cookie(start, start_flags, fed, need_eof, skip)
    finally:
        decoder.setstate(saved)


class AsyncTextIOWrapper(FileBase):
    """Text file over a buffered binary file (its ``buffer``).

    Decoding, errors, universal newlines and the ``newline`` rules are those
    of ``io.TextIOWrapper``; ``read(n)`` counts characters and ``write``
    returns the number of characters written. ``tell()`` returns what
    ``io.TextIOWrapper.tell()`` returns at the same point of the same file: a
    plain byte offset where the decoder state is clean, else the built-in's
    cookie, which ``seek()`` accepts. Unlike the built-in, ``tell()`` also
    works while iterating over lines.
    """

    if TYPE_CHECKING:  # the line buffer's methods, typed for this kind of file
        def readline(self, size: Optional[int] = -1) -> Awaitable[str]:
            """Read one line, including its terminator; empty at end of file."""

        def __anext__(self) -> Awaitable[str]:
            """The next line; StopAsyncIteration at end of file."""

    __slots__ = ("_buffer", "_errors", "_line_buffering", "_write_through", "_decoder",
                 "_encoder", "_bytes_pos", "_steps", "_newline", "_readuniversal",
                 "_readtranslate", "_readnl", "_writetranslate", "_writenl", "_encoding",
                 "_codec_name")
    _closed_message = "I/O operation on closed file."

    def __init__(self, buffer: AsyncBufferedIOBase, mode: str, encoding: str,
                 errors: Optional[str], newline: Optional[str], line_buffering: bool,
                 start_position: int = 0) -> None:
        super().__init__(buffer._raw, buffer._name, mode, buffer._readable,
                         buffer._writable, buffer._seekable, buffer._closefd)
        self._buffer = buffer
        self._errors = "strict" if errors is None else errors
        self._line_buffering = line_buffering
        self._write_through = False
        self._decoder: Any = None
        self._encoder: Any = None
        self._bytes_pos: Optional[int] = None
        self._steps: List[_Step] = []
        self._set_newline(newline)
        self._set_codec(encoding, self._errors, start_position)

    def _set_codec(self, encoding: str, errors: str, position: int) -> None:
        self._encoding = encoding
        self._errors = errors
        self._codec_name = codecs.lookup(encoding).name
        if self._readable:
            self._decoder = self._make_decoder()
        if self._writable:
            self._encoder = codecs.getincrementalencoder(encoding)(errors)
            if self._seekable and position != 0:
                self._encoder.setstate(0)  # no second BOM in the middle of a file

    def _set_newline(self, newline: Optional[str]) -> None:
        self._newline = newline
        self._readuniversal = not newline
        self._readtranslate = newline is None
        self._readnl = newline
        self._writetranslate = newline != ""
        self._writenl = newline or "\n"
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
        """As set by ``reconfigure``; ``write`` hands its bytes to the binary buffer either way."""
        return self._write_through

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
        """Decode one chunk into the buffer; False at end of file.

        On a seekable file the chunk is recorded as a step (see ``_Step``)
        while its text may still be buffered, so that ``tell`` can start
        from the step holding the position; ``tell`` cuts large steps into
        steps of ``_DECODE_STEP`` bytes when it first needs one.
        """
        buffer = self._buffer
        decoder = self._decoder
        if not self._seekable:
            chunk = await buffer.read1(-1)
            text = decoder.decode(chunk, not chunk)
            if text:
                self._lb_feed(text)
            return bool(chunk)
        if self._bytes_pos is None:
            self._bytes_pos = await buffer.tell()
        chunk = await buffer.read1(-1)
        self._drop_consumed_steps()
        pending, flags = decoder.getstate()
        text = decoder.decode(chunk, not chunk)
        position = self._bytes_pos
        self._steps.append(_Step(position - len(pending), flags, pending + chunk if pending else chunk,
                                 len(chunk), len(text)))
        self._bytes_pos = position + len(chunk)
        if text:
            self._lb_feed(text)
        return bool(chunk)

    def _drop_consumed_steps(self) -> None:
        """Keeps only the newest steps whose text covers what is still buffered."""
        steps = self._steps
        available = self._lb_available()
        keep = len(steps)
        covered = 0
        while keep > 0 and covered < available:
            keep -= 1
            covered += steps[keep].chars
        del steps[:keep]

    async def read(self, size: Optional[int] = -1) -> str:
        """Read up to ``size`` characters (all remaining when negative or None); ``""`` at end of file."""
        self._reading()
        await self._buffer._before_read()
        if size is None or size < 0:
            head = self._lb_take(-1)
            data = await self._buffer.read()
            text: str = head + self._decoder.decode(data, True)
            self._steps.clear()  # at the end, with nothing pending: the buffer's offset
            self._bytes_pos = None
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
        if self._lb_available() or self._steps:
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
        self._steps.clear()
        self._bytes_pos = None
        if self._decoder is not None:
            self._decoder.reset()

    def _check_seekable(self) -> None:
        if not self._seekable:
            raise io.UnsupportedOperation("underlying stream is not seekable")

    async def tell(self) -> int:
        """The position as ``io.TextIOWrapper.tell`` gives it: the byte offset where that is enough.

        Otherwise an opaque cookie for ``seek``: the nearest safe start point
        at most one decoding step back, the decoder's flags there and the
        characters to skip from it.
        """
        self._check_open()
        self._check_seekable()
        await self._buffer.flush()
        steps = self._steps
        if not steps or self._decoder is None:
            return await self._buffer.tell()
        exact = self._exact_position()
        if exact is not None:
            return exact
        step, skip = self._step_at_position()
        if skip == 0:
            return _pack_cookie(step.start, step.flags)
        return _cookie_in_step(self._decoder, step, skip)

    def _step_at_position(self) -> Tuple[_Step, int]:
        """The step holding the logical position, cut to ``_DECODE_STEP`` bytes, and the characters into it."""
        steps = self._steps
        available = self._lb_available()
        covered = 0
        for index in range(len(steps) - 1, -1, -1):
            step = steps[index]
            covered += step.chars
            if covered >= available:
                break
        else:  # pragma: no cover - the steps always cover the buffered text
            raise OSError("can't reconstruct logical file position")
        skip = covered - available
        if step.chars and step.fresh > _DECODE_STEP:
            parts = _cut_step(self._decoder, step)
            if sum(part.chars for part in parts) != step.chars:  # pragma: no cover - a codec that is not repeatable
                return step, skip
            steps[index:index + 1] = parts
            for part in parts:
                if skip <= part.chars:
                    return part, skip
                skip -= part.chars
        return step, skip

    def _exact_position(self) -> Optional[int]:
        """The byte offset of the logical position, when the codec round-trips.

        For codecs that re-encode decoded text to the same bytes, and until a
        ``\r`` has gone through the newline decoder (it may be translated, or
        leave the built-in's cookie pointing before it), the offset is where reading stopped less
        the bytes of the text still buffered and of the decoder's pending
        input. Otherwise ``tell`` walks the decoder as the built-in does.
        """
        if (self._bytes_pos is None or self._codec_name not in _ROUND_TRIP_CODECS
                or self._errors not in ("strict", "surrogateescape")
                or (self._readuniversal and self.newlines not in (None, "\n"))):
            return None
        if self._lb_available() > 2 * _DECODE_STEP:
            return None  # re-encoding that much costs more than the walk
        pending, flags = self._decoder.getstate()
        rest = self._lb_peek()
        try:
            rest_bytes = len(rest.encode(self._encoding, self._errors)) if rest else 0
        except UnicodeError:
            return None
        return self._bytes_pos - len(pending) - (flags & 1 if self._readuniversal else 0) - rest_bytes

    async def seek(self, cookie: int, whence: int = 0) -> int:
        """Move to a cookie from ``tell()`` (whence 0), stay (``seek(0, 1)``) or go to the end (``seek(0, 2)``).

        A cookie that is not a plain offset re-decodes at most one step.
        """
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
        start, flags, feed, need_eof, skip = _unpack_cookie(cookie)
        self._lb_clear()
        self._forget_position()
        await self._buffer.seek(start)
        self._bytes_pos = start
        decoder = self._decoder
        if decoder is not None and cookie != 0:
            _restart(decoder, start, flags)
            self._steps.append(_Step(start, flags, b"", 0, 0))
        self._reset_encoder(cookie)
        if skip:
            if decoder is None:
                raise io.UnsupportedOperation("not readable")
            data = await self._buffer.read(feed)
            text = decoder.decode(data, need_eof)
            self._steps[:] = [_Step(start, flags, data, len(data), len(text))]
            self._bytes_pos = start + len(data)
            if len(text) < skip:
                raise OSError("can't restore logical file position")
            self._lb_feed(text)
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

    async def reconfigure(self, *, encoding: Optional[str] = None, errors: Optional[str] = None,
                          newline: Any = ..., line_buffering: Optional[bool] = None,
                          write_through: Optional[bool] = None) -> None:
        """Change the text settings, as ``io.TextIOWrapper.reconfigure`` does; flushes first.

        Arguments left out keep their value; ``errors`` falls back to
        ``"strict"`` when only ``encoding`` is given. The encoding, errors and
        newline cannot change once text has been read (until a seek or a
        read to the end).
        """
        for argname, value in (("encoding", encoding), ("errors", errors),
                               ("newline", None if newline is ... else newline)):
            if value is not None and not isinstance(value, str):
                raise TypeError(f"reconfigure() argument '{argname}' must be str or None, "
                                f"not {type(value).__name__}")
        if newline is not ... and newline not in (None, "", "\n", "\r", "\r\n"):
            raise ValueError(f"illegal newline value: {newline}")
        flags = [operator.index(value) if value is not None else None
                 for value in (line_buffering, write_through)]
        self._check_open()
        changes_codec = encoding is not None or errors is not None or newline is not ...
        if changes_codec and (self._lb_available() or self._steps):
            raise io.UnsupportedOperation("It is not possible to set the encoding or newline "
                                          "of stream after the first read")
        if errors is None:
            errors = self._errors if encoding is None else "strict"
        name = self._encoding if encoding is None else resolve_encoding(encoding)
        await self.flush()
        if flags[0] is not None:
            self._line_buffering = bool(flags[0])
        if flags[1] is not None:
            self._write_through = bool(flags[1])
        if not changes_codec:
            return
        if newline is not ...:
            self._set_newline(newline)
        position = await self._buffer.tell() if self._seekable and self._writable else 0
        self._set_codec(name, errors, position)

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

    def _closing(self) -> Awaitable[None]:
        if self._detached or self._buffer._closed:
            return self.close()
        self._closed = True
        self._lb_clear()
        return self._buffer._closing()

    def _close_now(self) -> None:
        self._closed = True
        self._buffer._close_now()

    def __del__(self) -> None:
        if getattr(self, "_buffer", None) is None or self._buffer._closed or self._detached:
            self._closed = True
            return
        FileBase.__del__(self)
