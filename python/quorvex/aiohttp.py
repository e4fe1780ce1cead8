"""quorvex.aiohttp: aiohttp's ``web.FileResponse`` with its disk work off the event loop.

aiohttp's own FileResponse sends through ``loop.sendfile``, whose system call
reads the file on the loop thread: a file that is not cached stalls every
connection of the loop for as long as the disk takes. This one is the same
class with the three parts that touch the disk replaced: the look-up of the
file (and of its ``.br``/``.gz`` sidecars), the open, and the send. The
headers, ranges, conditional requests, content type and encoding stay
aiohttp's own code.

How the replacement fits aiohttp's ``prepare``: before it runs, the file is
looked up and opened with quorvex (no executor, no thread of Python's);
aiohttp's look-up method then answers from that, its ``path.open("rb")``
hands over the file already open, and its ``_sendfile`` sends with
``quorvex.sendfile`` through the response's payload writer (so aiohttp's
compression and accounting still apply). An error of the look-up or the open
is raised where aiohttp's own call would raise it, so the status aiohttp
gives it (403, 404) is the same.

Checked against aiohttp 3.14.5 (what pip installs today), 3.11.18 and
3.9.5. Importing this module imports aiohttp; importing quorvex does not.
"""

from __future__ import annotations

import io
import os
import stat as _stat
from typing import TYPE_CHECKING, Any, Mapping, Optional, Tuple

from aiohttp import hdrs, web
from aiohttp import web_fileresponse as _web_fileresponse

from _quorvex import AsyncFile, open_async

from . import os as _qos
from ._sendfile import sendfile

if TYPE_CHECKING:
    from aiohttp.abc import AbstractStreamWriter
    from aiohttp.web_request import BaseRequest

__all__ = ["FileResponse"]

# Sidecar extensions and the encodings they stand for, in the order aiohttp
# tries them (its own table where it has one).
_SIDECARS: Mapping[str, str] = getattr(_web_fileresponse, "ENCODING_EXTENSIONS",
                                       {".br": "br", ".gz": "gzip"})


# aiohttp 3.10 and later look the file up in _get_file_path_stat_encoding and
# open what it returns; before, prepare() stats and opens on the executor
# itself, and only the send is replaced here.
_LOOKS_UP_IN_ONE_PLACE = hasattr(web.FileResponse, "_get_file_path_stat_encoding")


class _OpenedFile:
    """What aiohttp's ``path.open("rb")`` returns here: the quorvex file opened
    before, under the file-object methods aiohttp calls on it. ``fileno()``
    raises ``io.UnsupportedOperation`` (an OSError), which aiohttp takes as
    "no fstat here": the fstat was made, off the loop, after the open."""

    def __init__(self, file: AsyncFile) -> None:
        self.file = file

    def fileno(self) -> int:
        raise io.UnsupportedOperation("fileno")

    def close(self) -> None:
        """Nothing: aiohttp calls this on its executor; the file closes on the loop."""


class _LookedUpPath:
    """What the look-up found, standing in for the path aiohttp would open."""

    def __init__(self, file: Optional[AsyncFile], error: Optional[OSError]) -> None:
        self._file = file
        self._error = error

    def open(self, mode: str = "r") -> _OpenedFile:
        if self._error is not None:
            raise self._error
        assert self._file is not None and mode == "rb"
        return _OpenedFile(self._file)


class _LookUp:
    """The result of the look-up for one ``prepare``: aiohttp's
    (path, stat, encoding), or the error its stat raised; and the file opened."""

    def __init__(self) -> None:
        self.path: Optional[_LookedUpPath] = None
        self.st: Optional[os.stat_result] = None
        self.encoding: Optional[str] = None
        self.error: Optional[OSError] = None
        self.file: Optional[AsyncFile] = None

    async def find(self, path: Any, accept_encoding: str) -> None:
        """As aiohttp's ``_get_file_path_stat_encoding``: a regular sidecar file of
        an accepted encoding (not followed if a link), else the file itself."""
        for extension, encoding in _SIDECARS.items():
            if encoding not in accept_encoding:
                continue
            sidecar = path.with_suffix(path.suffix + extension)
            try:
                st = await _qos.lstat(sidecar)
            except OSError:
                continue
            if _stat.S_ISREG(st.st_mode):
                await self._open(sidecar, st, encoding)
                return
        try:
            st = await _qos.stat(path)
        except OSError as exc:
            self.error = exc
            return
        if _stat.S_ISREG(st.st_mode):
            await self._open(path, st, None)
        else:
            self.st = st

    async def _open(self, path: Any, st: os.stat_result, encoding: Optional[str]) -> None:
        self.st, self.encoding = st, encoding
        try:
            self.file = await open_async(path, "rb")
        except OSError as exc:
            self.path = _LookedUpPath(None, exc)
            return
        try:
            # Once open, the file's own stat: it may have changed since the look-up.
            self.st = await _qos.fstat(self.file.fileno())
        except OSError:
            pass
        self.path = _LookedUpPath(self.file, None)

    async def close(self) -> None:
        if self.file is not None:
            await self.file.close()
            self.file = None


class FileResponse(web.FileResponse):
    """``aiohttp.web.FileResponse`` whose look-up, open and send never wait on the
    disk on the event loop.

    A drop-in: the same arguments, headers and statuses (ranges, 206, 304,
    412, 416, HEAD, ``Accept-Encoding`` sidecars, 403 and 404), because
    aiohttp's own code makes them. What differs is underneath: the file is
    looked up and opened natively off the loop, and the body is sent with
    ``quorvex.sendfile`` in chunks read off the loop, as the connection
    drains. A file that turns out shorter than its stat said ends the
    connection after the response instead of keeping it alive.
    """

    _look_up: Optional[_LookUp] = None

    async def prepare(self, request: "BaseRequest") -> Optional["AbstractStreamWriter"]:
        if not _LOOKS_UP_IN_ONE_PLACE:
            return await super().prepare(request)
        accept_encoding = request.headers.get(hdrs.ACCEPT_ENCODING, "").lower()
        look_up = _LookUp()
        try:
            await look_up.find(self._path, accept_encoding)
            self._look_up = look_up
            return await super().prepare(request)
        finally:
            self._look_up = None
            await look_up.close()

    def _get_file_path_stat_encoding(
        self, accept_encoding: str
    ) -> Tuple[Any, os.stat_result, Optional[str]]:
        look_up = self._look_up
        if look_up is None:  # called outside prepare: aiohttp's own look-up
            return super()._get_file_path_stat_encoding(accept_encoding)
        if look_up.error is not None:
            raise look_up.error
        assert look_up.st is not None
        return look_up.path, look_up.st, look_up.encoding

    async def _sendfile(self, request: "BaseRequest", fobj: Any, offset: int,
                        count: int) -> "AbstractStreamWriter":
        writer = await web.StreamResponse.prepare(self, request)
        assert writer is not None
        # An aiohttp that opened the file itself hands over a file object.
        file = fobj.file if isinstance(fobj, _OpenedFile) else fobj.fileno()
        sent = await sendfile(writer, file, offset, count)
        if sent < count:  # the file shrank: the body is short of its Content-Length
            self.force_close()
        await web.StreamResponse.write_eof(self)
        return writer
