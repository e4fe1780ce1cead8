"""quorvex: non-blocking file I/O for asyncio.

Every file operation returns an asyncio future at once; the blocking calls run
on native threads and their results reach the event loop in batches.

    async with quorvex.open("notes.txt", encoding="utf-8") as f:
        async for line in f:
            ...

``quorvex.open`` takes the built-in ``open``'s arguments and gives text,
buffered binary or raw files with awaitable methods; ``quorvex.os``,
``quorvex.ospath`` and ``quorvex.tempfile`` are the awaitable ``os``,
``os.path`` and ``tempfile``; ``quorvex.stdin``/``stdout``/``stderr`` (and
their ``*_bytes``) the standard streams; ``quorvex.sendfile`` sends a file to
a socket or an asyncio transport. The low-level ``AsyncFile`` and
``open_async`` offer positional reads and writes:

    f = await quorvex.open_async("data.bin", "rb")
    header = await f.read(4096)
    await f.close()
"""

import atexit as _atexit
import sys as _sys

# The native module is the top-level _quorvex; quorvex._quorvex is the same
# module object under the package's name (set before any submodule imports it).
import _quorvex as _quorvex

_sys.modules[__name__ + "._quorvex"] = _quorvex

from _quorvex import *  # noqa: E402,F401,F403
from _quorvex import __doc__ as _native_doc  # noqa: E402,F401
from _quorvex import cleanup as _cleanup  # noqa: E402

# Where asyncio has no running loop, the native layer asks for a trio run's.
from . import _trio as _trio  # noqa: E402
from ._trio import set_trio_checkpoints as set_trio_checkpoints  # noqa: E402
from ._trio import trio_checkpoints as trio_checkpoints  # noqa: E402

# The high-level API ("X as X" marks each name as exported for type checkers).
from . import os as os, ospath as ospath, tempfile as tempfile  # noqa: E402
from . import shutil as shutil, threadpool as threadpool  # noqa: E402
from ._path import Path as Path  # noqa: E402
from ._sendfile import sendfile as sendfile  # noqa: E402
from ._binary import (AsyncBufferedIOBase as AsyncBufferedIOBase,  # noqa: E402
                      AsyncBufferedRandom as AsyncBufferedRandom,
                      AsyncBufferedReader as AsyncBufferedReader,
                      AsyncBufferedWriter as AsyncBufferedWriter, AsyncFileIO as AsyncFileIO)
from ._open import OpenContext as OpenContext, open as open  # noqa: E402
from ._stdio import (stderr as stderr, stderr_bytes as stderr_bytes,  # noqa: E402
                     stdin as stdin, stdin_bytes as stdin_bytes, stdout as stdout,
                     stdout_bytes as stdout_bytes)
from ._text import AsyncTextIOWrapper as AsyncTextIOWrapper  # noqa: E402

from ._version import __version__ as __version__

# Stop native threads before the interpreter starts tearing itself down.
_atexit.register(_cleanup)
