"""``quorvex.Path``: pathlib's path with awaitable file-system methods.

The pure operations (joining with ``/``, ``name``, ``suffix``, ``parent``,
``relative_to``, ``with_name``, ...) are pathlib's and synchronous; every
method that touches the file system is awaitable and runs off the event
loop, on the native calls of ``quorvex.os`` where there is one. The method
names are those of ``pathlib.Path`` (and of anyio's and trio's async paths):
``iterdir``, ``glob`` and ``rglob`` give an object to use in ``async for`` or
to ``await`` for a list.
"""

from __future__ import annotations

import os
import pathlib
import stat as _stat
import sys
import types
from typing import (Any, AsyncIterator, Callable, Generator, Iterator, Literal, Optional,
                    Sequence, Tuple, Union, overload)

from . import _offload, os as _qos
from ._binary import AsyncBufferedIOBase, AsyncBufferedReader, AsyncFileIO
from ._open import (OpenBinaryMode, OpenBinaryModeReading, OpenBinaryModeUpdating,
                    OpenBinaryModeWriting, OpenContext, OpenTextMode, open as _open)
from ._pathtypes import StrPath
from ._text import AsyncTextIOWrapper

__all__ = ["Path"]

_GLOB_TAKES_CASE = sys.version_info >= (3, 12)


def _other_case(char: str) -> str:
    """The letter's other case where it is one character, else nothing."""
    other = char.swapcase()
    return other if len(other) == 1 and other != char else ""


def _any_case(pattern: str) -> str:
    """``pattern`` with each letter matching either case (``a`` -> ``[aA]``, ``[a-c]`` -> ``[a-cA-C]``).

    Before Python 3.12 pathlib matches case-sensitively on POSIX; this is
    what its ``case_sensitive=False`` matches, on the same rules (fnmatch's,
    segment by segment).
    """
    return "/".join(_any_case_segment(segment) for segment in pattern.split("/"))


def _any_case_segment(segment: str) -> str:
    out: list[str] = []
    i, n = 0, len(segment)
    while i < n:
        char = segment[i]
        i += 1
        if char == "[":  # where its set ends, as fnmatch.translate finds it
            j = i + 1 if segment[i:i + 1] == "!" else i
            j = j + 1 if segment[j:j + 1] == "]" else j
            j = segment.find("]", j)
            if j >= 0:
                out.append(_any_case_set(segment[i:j]))
                i = j + 1
                continue
            out.append("[[]")  # an unclosed "[" is a literal, and stays one before a set of ours
            continue
        other = _other_case(char)
        out.append(f"[{char}{other}]" if other else char)
    return "".join(out)


def _any_case_set(body: str) -> str:
    negated = body.startswith("!")
    members = body[1:] if negated else body
    extra = "".join(dict.fromkeys(o for o in map(_other_case, _set_members(members)) if o not in members))
    tail = ""
    if members.endswith("-") and len(members) > 1:  # a literal "-" stays last, not a range's dash
        members, tail = members[:-1], "-"
    return "[" + ("!" if negated else "") + members + extra + tail + "]"


def _set_members(members: str) -> Iterator[str]:
    """The characters a glob set's body names (its ranges spelled out)."""
    i = 0
    while i < len(members):
        if i + 2 < len(members) and members[i + 1] == "-":
            yield from map(chr, range(ord(members[i]), ord(members[i + 2]) + 1))
            i += 3
        else:
            yield members[i]
            i += 1


class PathIterable:
    """Paths found off the event loop: ``async for`` them, or ``await`` for the list."""

    _BATCH = 256

    def __init__(self, find: Callable[[], Iterator[pathlib.Path]]) -> None:
        self._find = find

    async def _paths(self) -> AsyncIterator["Path"]:
        found = await _offload.call(self._find)
        while True:
            batch = await _offload.call(_qos._take, found, self._BATCH)
            for path in batch:
                yield Path(path)
            if len(batch) < self._BATCH:
                return

    def __aiter__(self) -> AsyncIterator["Path"]:
        return self._paths()

    def __await__(self) -> Generator[Any, None, list["Path"]]:
        return self._list().__await__()

    async def _list(self) -> list["Path"]:
        return [path async for path in self._paths()]


class Path(os.PathLike[str]):
    """A file-system path: pathlib's pure operations, awaitable file-system methods."""

    __slots__ = ("_path",)

    def __init__(self, *args: StrPath) -> None:
        self._path = pathlib.Path(*args)

    # ---- pure operations (synchronous) ---------------------------------------

    def __fspath__(self) -> str:
        return str(self._path)

    def __str__(self) -> str:
        return str(self._path)

    def __bytes__(self) -> bytes:
        return bytes(self._path)

    def __repr__(self) -> str:
        return f"{type(self).__name__}({str(self._path)!r})"

    def __hash__(self) -> int:
        return hash(self._path)

    def __eq__(self, other: object) -> bool:
        target = other._path if isinstance(other, Path) else other
        return self._path == target

    def _key(self, other: object) -> pathlib.PurePath:
        if isinstance(other, Path):
            return other._path
        if isinstance(other, pathlib.PurePath):
            return other
        raise TypeError(f"'<' not supported between {type(self).__name__!r} and {type(other).__name__!r}")

    def __lt__(self, other: "Path | pathlib.PurePath") -> bool:
        return self._path < self._key(other)

    def __le__(self, other: "Path | pathlib.PurePath") -> bool:
        return self._path <= self._key(other)

    def __gt__(self, other: "Path | pathlib.PurePath") -> bool:
        return self._path > self._key(other)

    def __ge__(self, other: "Path | pathlib.PurePath") -> bool:
        return self._path >= self._key(other)

    def __truediv__(self, other: StrPath) -> "Path":
        return Path(self._path / other)

    def __rtruediv__(self, other: StrPath) -> "Path":
        return Path(other) / self

    @property
    def parts(self) -> Tuple[str, ...]:
        return self._path.parts

    @property
    def drive(self) -> str:
        return self._path.drive

    @property
    def root(self) -> str:
        return self._path.root

    @property
    def anchor(self) -> str:
        return self._path.anchor

    @property
    def parents(self) -> Sequence["Path"]:
        return tuple(Path(p) for p in self._path.parents)

    @property
    def parent(self) -> "Path":
        return Path(self._path.parent)

    @property
    def name(self) -> str:
        return self._path.name

    @property
    def suffix(self) -> str:
        return self._path.suffix

    @property
    def suffixes(self) -> list[str]:
        return self._path.suffixes

    @property
    def stem(self) -> str:
        return self._path.stem

    def as_posix(self) -> str:
        return self._path.as_posix()

    def as_uri(self) -> str:
        return self._path.as_uri()

    def is_absolute(self) -> bool:
        return self._path.is_absolute()

    def is_relative_to(self, other: StrPath) -> bool:
        try:
            self._path.relative_to(other)
            return True
        except ValueError:
            return False

    def is_reserved(self) -> bool:
        return self._path.is_reserved()

    def match(self, path_pattern: str) -> bool:
        return self._path.match(path_pattern)

    def full_match(self, pattern: str) -> bool:
        """Whether the whole path matches ``pattern`` (pathlib's rules of 3.13, ``**`` included)."""
        own = getattr(self._path, "full_match", None)
        if own is not None:
            return bool(own(pattern))
        # Before 3.13: a match that covers every part (``**`` matches one part there, as ``*``).
        return self._path.match(pattern) and len(pathlib.PurePath(pattern).parts) == len(self._path.parts)

    @property
    def parser(self) -> types.ModuleType:
        """The module of the path flavour's low-level operations (``posixpath``), as pathlib's."""
        return os.path

    def relative_to(self, *other: StrPath) -> "Path":
        return Path(self._path.relative_to(*other))

    def with_name(self, name: str) -> "Path":
        return Path(self._path.with_name(name))

    def with_stem(self, stem: str) -> "Path":
        return Path(self._path.with_stem(stem))

    def with_suffix(self, suffix: str) -> "Path":
        return Path(self._path.with_suffix(suffix))

    def with_segments(self, *pathsegments: StrPath) -> "Path":
        return Path(*pathsegments)

    def joinpath(self, *args: StrPath) -> "Path":
        return Path(self._path.joinpath(*args))

    # ---- the file system (awaitable) -------------------------------------------

    @classmethod
    async def cwd(cls) -> "Path":
        return cls(await _qos.getcwd())

    @classmethod
    async def home(cls) -> "Path":
        return cls(await _offload.call(pathlib.Path.home))

    async def absolute(self) -> "Path":
        if self._path.is_absolute():
            return self
        return Path(await _offload.call(self._path.absolute))

    async def resolve(self, strict: bool = False) -> "Path":
        return Path(await _offload.call(self._path.resolve, strict))

    async def expanduser(self) -> "Path":
        return Path(await _offload.call(self._path.expanduser))

    async def stat(self, *, follow_symlinks: bool = True) -> os.stat_result:
        return await _qos.stat(self._path, follow_symlinks=follow_symlinks)

    async def lstat(self) -> os.stat_result:
        return await _qos.lstat(self._path)

    async def _mode(self, follow_symlinks: bool = True) -> Optional[int]:
        """The file's mode, or None where pathlib's ``is_*`` answer False."""
        try:
            return (await _qos.stat(self._path, follow_symlinks=follow_symlinks)).st_mode
        except (OSError, ValueError):
            return None

    async def exists(self, *, follow_symlinks: bool = True) -> bool:
        return await self._mode(follow_symlinks) is not None

    async def _is(self, test: Callable[[int], bool], follow_symlinks: bool = True) -> bool:
        mode = await self._mode(follow_symlinks)
        return mode is not None and test(mode)

    async def is_dir(self) -> bool:
        return await self._is(_stat.S_ISDIR)

    async def is_file(self) -> bool:
        return await self._is(_stat.S_ISREG)

    async def is_symlink(self) -> bool:
        return await self._is(_stat.S_ISLNK, follow_symlinks=False)

    async def is_block_device(self) -> bool:
        return await self._is(_stat.S_ISBLK)

    async def is_char_device(self) -> bool:
        return await self._is(_stat.S_ISCHR)

    async def is_fifo(self) -> bool:
        return await self._is(_stat.S_ISFIFO)

    async def is_socket(self) -> bool:
        return await self._is(_stat.S_ISSOCK)

    async def is_junction(self) -> bool:
        return False  # Windows only

    async def is_mount(self) -> bool:
        return await _offload.call(os.path.ismount, self._path)

    async def samefile(self, other_path: StrPath) -> bool:
        other = await _qos.stat(other_path)
        return os.path.samestat(await self.stat(), other)

    def iterdir(self) -> PathIterable:
        """The directory's entries as paths: ``async for`` them, or ``await`` for the list."""
        return PathIterable(lambda: self._path.iterdir())

    def glob(self, pattern: str, *, case_sensitive: Optional[bool] = None) -> PathIterable:
        """Paths matching ``pattern`` (pathlib's rules): ``async for`` them, or ``await`` the list.

        ``case_sensitive`` is pathlib's (Python 3.12), on every supported
        Python: None follows the platform (sensitive here), False matches
        letters in either case, literal names included.
        """
        if _GLOB_TAKES_CASE:
            case: dict[str, Any] = {"case_sensitive": case_sensitive}
            return PathIterable(lambda: self._path.glob(pattern, **case))
        if case_sensitive is False:
            pattern = _any_case(pattern)
        return PathIterable(lambda: self._path.glob(pattern))

    def rglob(self, pattern: str, *, case_sensitive: Optional[bool] = None) -> PathIterable:
        """``glob`` under every subdirectory: ``async for`` them, or ``await`` the list."""
        if _GLOB_TAKES_CASE:
            case: dict[str, Any] = {"case_sensitive": case_sensitive}
            return PathIterable(lambda: self._path.rglob(pattern, **case))
        if case_sensitive is False:
            pattern = _any_case(pattern)
        return PathIterable(lambda: self._path.rglob(pattern))

    async def walk(self, top_down: bool = True, on_error: Optional[Callable[[OSError], object]] = None,
                   follow_symlinks: bool = False) -> AsyncIterator[Tuple["Path", list[str], list[str]]]:
        """``pathlib.Path.walk``: ``async for dirpath, dirnames, filenames in path.walk()``."""
        async for top, dirs, files in _qos.walk(str(self._path), top_down, on_error, follow_symlinks):
            yield Path(top), dirs, files

    async def chmod(self, mode: int, *, follow_symlinks: bool = True) -> None:
        await _qos.chmod(self._path, mode, follow_symlinks=follow_symlinks)

    async def lchmod(self, mode: int) -> None:
        await self.chmod(mode, follow_symlinks=False)

    async def owner(self) -> str:
        return await _offload.call(self._path.owner)

    async def group(self) -> str:
        return await _offload.call(self._path.group)

    async def mkdir(self, mode: int = 0o777, parents: bool = False, exist_ok: bool = False) -> None:
        try:
            await _qos.mkdir(self._path, mode)
        except FileNotFoundError:
            if not parents or self._path.parent == self._path:
                raise
            await self.parent.mkdir(parents=True, exist_ok=True)
            await self.mkdir(mode, parents=False, exist_ok=exist_ok)
        except OSError:
            # Not only EEXIST: a read-only file system or no permission on an existing directory.
            if not exist_ok or not await self.is_dir():
                raise

    async def touch(self, mode: int = 0o666, exist_ok: bool = True) -> None:
        await _offload.call(self._path.touch, mode, exist_ok)

    async def unlink(self, missing_ok: bool = False) -> None:
        try:
            await _qos.unlink(self._path)
        except FileNotFoundError:
            if not missing_ok:
                raise

    async def rmdir(self) -> None:
        await _qos.rmdir(self._path)

    async def rename(self, target: StrPath) -> "Path":
        await _qos.rename(self._path, target)
        return Path(target)

    async def replace(self, target: StrPath) -> "Path":
        await _qos.replace(self._path, target)
        return Path(target)

    async def readlink(self) -> "Path":
        return Path(await _qos.readlink(str(self._path)))

    async def symlink_to(self, target: StrPath, target_is_directory: bool = False) -> None:
        await _qos.symlink(target, self._path, target_is_directory)

    async def hardlink_to(self, target: StrPath) -> None:
        await _qos.link(target, self._path)

    async def link_to(self, target: StrPath) -> None:
        """Make ``target`` a hard link to this path (the older spelling of ``hardlink_to``)."""
        await _qos.link(self._path, target)

    @overload
    def open(self, mode: OpenTextMode = "r", buffering: int = -1, encoding: Optional[str] = None,
             errors: Optional[str] = None,
             newline: Optional[str] = None) -> OpenContext[AsyncTextIOWrapper]: ...
    @overload
    def open(self, mode: OpenBinaryMode, buffering: Literal[0], encoding: None = None,
             errors: None = None, newline: None = None) -> OpenContext[AsyncFileIO]: ...
    @overload
    def open(self, mode: Union[OpenBinaryModeUpdating, OpenBinaryModeReading], buffering: int = -1,
             encoding: None = None, errors: None = None,
             newline: None = None) -> OpenContext[AsyncBufferedReader]: ...
    @overload
    def open(self, mode: OpenBinaryModeWriting, buffering: int = -1, encoding: None = None,
             errors: None = None, newline: None = None) -> OpenContext[AsyncBufferedIOBase]: ...
    @overload
    def open(self, mode: str, buffering: int = -1, encoding: Optional[str] = None,
             errors: Optional[str] = None, newline: Optional[str] = None) -> OpenContext[Any]: ...
    def open(self, mode: str = "r", buffering: int = -1, encoding: Optional[str] = None,
             errors: Optional[str] = None, newline: Optional[str] = None) -> OpenContext[Any]:
        """``quorvex.open`` of this path: ``await`` it, or use it in ``async with``."""
        return _open(self._path, mode, buffering, encoding, errors, newline)

    async def read_bytes(self) -> bytes:
        async with _open(self._path, "rb") as f:
            return await f.read()

    async def read_text(self, encoding: Optional[str] = None, errors: Optional[str] = None,
                        newline: Optional[str] = None) -> str:
        async with _open(self._path, "r", encoding=encoding, errors=errors, newline=newline) as f:
            return await f.read()

    async def write_bytes(self, data: Any) -> int:
        view = memoryview(data)  # what pathlib accepts: any buffer
        async with _open(self._path, "wb") as f:
            return await f.write(view)

    async def write_text(self, data: str, encoding: Optional[str] = None,
                         errors: Optional[str] = None, newline: Optional[str] = None) -> int:
        if not isinstance(data, str):
            raise TypeError("data must be str, not %s" % data.__class__.__name__)
        async with _open(self._path, "w", encoding=encoding, errors=errors, newline=newline) as f:
            return await f.write(data)
