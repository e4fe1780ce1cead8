"""quorvex: non-blocking file I/O for asyncio.

Every file operation returns an asyncio future at once; the blocking calls run
on native threads and their results reach the event loop in batches.

    f = await quorvex.open_async("data.bin", "rb")
    header = await f.read(4096)
    await f.close()
"""

import atexit as _atexit

from ._quorvex import *  # noqa: F401,F403
from ._quorvex import __doc__ as _native_doc  # noqa: F401
from ._quorvex import cleanup as _cleanup
from ._version import __version__ as __version__

# Stop native threads before the interpreter starts tearing itself down.
_atexit.register(_cleanup)
