"""``aiofiles.threadpool.text``'s class names: quorvex's text file and the text streams' class."""

from .._stdio import AsyncIndirectStream as AsyncTextIndirectIOWrapper
from .._text import AsyncTextIOWrapper

__all__ = ["AsyncTextIOWrapper", "AsyncTextIndirectIOWrapper"]
