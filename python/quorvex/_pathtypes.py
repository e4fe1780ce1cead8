"""Path argument types as typeshed spells them, and ``twin_of``, shared by the awaitable os modules."""

from __future__ import annotations

import functools
import os
from typing import Any, AnyStr, Callable, Optional, TypeAlias, TypeVar, Union

_F = TypeVar("_F", bound=Callable[..., Any])

StrPath: TypeAlias = Union[str, "os.PathLike[str]"]
BytesPath: TypeAlias = Union[bytes, "os.PathLike[bytes]"]
StrOrBytesPath: TypeAlias = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
FileDescriptorOrPath: TypeAlias = Union[int, StrOrBytesPath]
GenericPath: TypeAlias = Union[AnyStr, "os.PathLike[AnyStr]"]


def twin_of(blocking: Callable[..., Any], note: Optional[str] = None) -> Callable[[_F], _F]:
    """Give an awaitable function the name and docstring of its blocking twin, keeping its own type.

    ``note`` (how the awaitable one runs) goes before the twin's docstring.
    """

    def apply(func: _F) -> _F:
        functools.update_wrapper(func, blocking)
        if note is not None:
            func.__doc__ = note + "\n\n" + (blocking.__doc__ or "")
        return func

    return apply
