"""Every public name of quorvex.os, ospath, shutil, tempfile, threadpool, Path and the streams, typed.

Run it (it works in a temporary directory) or type-check it: each value is
annotated with the type the call gives, so a signature that drifts shows up.
"""

from __future__ import annotations

import asyncio
import io
import os
import pathlib
import sys

import quorvex
import quorvex.os as qos
import quorvex.ospath as qpath
import quorvex.shutil as qshutil
import quorvex.tempfile as qtempfile
from quorvex.threadpool import AsyncFileWrapper, wrap
from quorvex.threadpool.binary import AsyncBufferedIOBase, AsyncBufferedReader, AsyncFileIO
from quorvex.threadpool.text import AsyncTextIOWrapper


async def os_calls(root: str) -> None:
    f = os.path.join(root, "f.txt")
    async with quorvex.open(f, "w") as out:
        await out.write("hello\n")
    st: os.stat_result = await qos.stat(f)
    lst: os.stat_result = await qos.lstat(f)
    vfs: os.statvfs_result = await qos.statvfs(root)
    await qos.mkdir(os.path.join(root, "d"), 0o755)
    await qos.makedirs(os.path.join(root, "d", "e", "g"), exist_ok=True)
    await qos.removedirs(os.path.join(root, "d", "e", "g"))
    await qos.mkdir(os.path.join(root, "d"))
    await qos.rmdir(os.path.join(root, "d"))
    await qos.link(f, os.path.join(root, "hard"))
    await qos.symlink("f.txt", os.path.join(root, "soft"))
    target: str = await qos.readlink(os.path.join(root, "soft"))
    target_b: bytes = await qos.readlink(os.fsencode(os.path.join(root, "soft")))
    await qos.rename(os.path.join(root, "hard"), os.path.join(root, "hard2"))
    await qos.replace(os.path.join(root, "hard2"), os.path.join(root, "hard3"))
    await qos.renames(os.path.join(root, "hard3"), os.path.join(root, "r", "hard4"))
    await qos.remove(os.path.join(root, "r", "hard4"))
    await qos.unlink(os.path.join(root, "soft"))
    await qos.chmod(f, 0o644)
    await qos.utime(f, (1.0, 2.0))
    names: list[str] = await qos.listdir(root)
    names_b: list[bytes] = await qos.listdir(os.fsencode(root))
    ok: bool = await qos.access(f, os.R_OK)
    cwd: str = await qos.getcwd()
    with open(f, "rb") as sync_file:
        fst: os.stat_result = await qos.fstat(sync_file.fileno())
    async with quorvex.open(os.path.join(root, "sync.bin"), "wb") as synced:
        await synced.write(b"x")
        await synced.flush()
        await qos.fsync(synced.fileno())
        await qos.fdatasync(synced.fileno())
        with open(f, "rb") as src:
            sent: int = await qos.sendfile(synced.fileno(), src.fileno(), 0, 3)
    entries_seen: list[tuple[str, bool]] = []
    async with await qos.scandir(root) as entries:
        async for entry in entries:
            entries_seen.append((entry.name, entry.is_dir()))
    paths_b: list[bytes] = [entry_b.path for entry_b in await qos.scandir(os.fsencode(root))]
    walked: list[tuple[str, list[str], list[str]]] = []
    async for dirpath, dirnames, filenames in qos.walk(root, topdown=True, onerror=print):
        walked.append((dirpath, dirnames, filenames))
    blocking_getpid = qos.wrap(os.getpid)
    pid: int = await blocking_getpid()
    print(st.st_size, lst.st_mode, vfs.f_bsize, target, target_b, names, names_b, ok, cwd,
          fst.st_size, sent, entries_seen, paths_b, walked, pid, qos.path is qpath)


async def ospath_queries(root: str) -> None:
    f = os.path.join(root, "f.txt")
    answers: list[bool] = [await qpath.exists(f), await qpath.isfile(f), await qpath.isdir(root),
                           await qpath.islink(f), await qpath.ismount("/"),
                           await qpath.samefile(f, f)]
    with open(f, "rb") as a, open(f, "rb") as b:
        answers.append(await qpath.sameopenfile(a.fileno(), b.fileno()))
    size: int = await qpath.getsize(f)
    times: list[float] = [await qpath.getatime(f), await qpath.getmtime(f), await qpath.getctime(f)]
    absolute: str = await qpath.abspath("f.txt")
    print(answers, size, times, absolute)


async def shutil_calls(root: str) -> None:
    f = os.path.join(root, "f.txt")
    copied: str = await qshutil.copyfile(f, os.path.join(root, "c1"))
    await qshutil.copy(f, os.path.join(root, "c2"))
    await qshutil.copy2(f, os.path.join(root, "c3"))
    await qshutil.copymode(f, copied)
    await qshutil.copystat(f, copied)
    tree: str = await qshutil.copytree(root, os.path.join(root + "-tree"), dirs_exist_ok=True)
    await qshutil.move(os.path.join(tree, "c1"), os.path.join(tree, "moved"))
    await qshutil.rmtree(tree)
    errors: tuple[type[OSError], ...] = (qshutil.Error, qshutil.SameFileError, qshutil.SpecialFileError)
    try:
        await qshutil.copyfile(f, f)
    except qshutil.SameFileError as e:
        print("refused:", e)
    print(copied, errors)


async def temporary_files() -> None:
    async with qtempfile.TemporaryFile() as binary:
        await binary.write(b"data")
        await binary.seek(0)
        data: bytes = await binary.read()
    async with qtempfile.NamedTemporaryFile("w+", encoding="utf-8") as text:
        await text.write("text")
        name: str = text.name if isinstance(text.name, str) else ""
    async with qtempfile.NamedTemporaryFile("wb", buffering=0) as raw:
        await raw.write(b"raw")
    async with qtempfile.SpooledTemporaryFile(max_size=16) as spooled:
        await spooled.write(b"spooled")
        await spooled.rollover()
    async with qtempfile.TemporaryDirectory() as directory:
        dir_name: str = directory
    temporary = await qtempfile.TemporaryDirectory()
    await temporary.cleanup()
    print(data, name, dir_name, temporary.name)


async def paths(root: str) -> None:
    base = quorvex.Path(root)
    f: quorvex.Path = base / "f.txt"
    pure = (f.name, f.stem, f.suffix, f.suffixes, f.parts, f.parent, f.parents, f.anchor, f.drive,
            f.root, f.as_posix(), f.as_uri(), f.is_absolute(), f.is_relative_to(root),
            f.match("*.txt"), f.relative_to(root), f.with_name("g.txt"), f.with_stem("g"),
            f.with_suffix(".md"), f.joinpath("x"), f.with_segments("a", "b"), f.is_reserved(),
            "/" / quorvex.Path("x"), f < base, os.fspath(f), bytes(f), str(f))
    st: os.stat_result = await f.stat()
    lst: os.stat_result = await f.lstat()
    kinds: list[bool] = [await f.exists(), await f.is_file(), await f.is_dir(), await f.is_symlink(),
                         await f.is_fifo(), await f.is_socket(), await f.is_block_device(),
                         await f.is_char_device(), await f.is_mount(), await f.is_junction(),
                         await f.samefile(f)]
    listed: list[quorvex.Path] = await base.iterdir()
    async for child in base.iterdir():
        listed.append(child)
    found: list[quorvex.Path] = await base.glob("*.txt")
    async for hit in base.rglob("*"):
        found.append(hit)
    walked: list[tuple[quorvex.Path, list[str], list[str]]] = []
    async for top, dirs, files in base.walk():
        walked.append((top, dirs, files))
    n: int = await (base / "p.txt").write_text("text\n", encoding="utf-8")
    text: str = await (base / "p.txt").read_text(encoding="utf-8")
    n += await (base / "p.bin").write_bytes(b"bytes")
    data: bytes = await (base / "p.bin").read_bytes()
    async with (base / "p.txt").open(encoding="utf-8") as tf:
        line: str = await tf.readline()
    async with (base / "p.bin").open("rb") as bf:
        head: bytes = await bf.read(2)
    await (base / "new" / "deeper").mkdir(parents=True, exist_ok=True)
    await (base / "new" / "deeper").rmdir()
    await (base / "t").touch()
    await (base / "t").chmod(0o600)
    await (base / "t").lchmod(0o600)
    moved: quorvex.Path = await (base / "t").rename(base / "t2")
    moved = await moved.replace(base / "t3")
    await (base / "ln").symlink_to("t3")
    link_target: quorvex.Path = await (base / "ln").readlink()
    await (base / "hl").hardlink_to(base / "t3")
    await (base / "hl").link_to(base / "hl2")
    await (base / "ln").unlink()
    await (base / "missing").unlink(missing_ok=True)
    resolved: quorvex.Path = await f.resolve()
    absolute: quorvex.Path = await quorvex.Path("f.txt").absolute()
    home: quorvex.Path = await quorvex.Path("~").expanduser()
    places: list[quorvex.Path] = [await quorvex.Path.cwd(), await quorvex.Path.home()]
    owners: list[str] = [await f.owner(), await f.group()]
    print(pure, st.st_size, lst.st_size, kinds, listed, found, walked, n, text, data, line, head,
          moved, link_target, resolved, absolute, home, places, owners)


async def wrapping_and_streams() -> None:
    wrapped: AsyncFileWrapper[bytes] = wrap(io.BytesIO(b"one\ntwo\n"))
    first: bytes = await wrapped.readline()
    rest: list[bytes] = [line async for line in wrapped]
    await wrapped.seek(0)
    position: int = await wrapped.tell()
    async with wrap(io.StringIO("text")) as text_file:
        text: str = await text_file.read()
    await quorvex.stdout.write("to stdout\n")
    await quorvex.stderr.write("to stderr\n")
    await quorvex.stdout_bytes.write(b"bytes to stdout\n")
    await quorvex.stderr_bytes.write(b"bytes to stderr\n")
    await quorvex.stdout.flush()
    kinds: tuple[type, ...] = (AsyncTextIOWrapper, AsyncBufferedIOBase, AsyncBufferedReader, AsyncFileIO)
    readers = (quorvex.stdin, quorvex.stdin_bytes)
    print(first, rest, position, text, kinds, readers, file=sys.stderr)


async def main() -> None:
    async with qtempfile.TemporaryDirectory() as root:
        await os_calls(root)
        await ospath_queries(root)
        await shutil_calls(root)
        await temporary_files()
        await paths(root)
        await wrapping_and_streams()
    print(pathlib.Path(root).exists())


if __name__ == "__main__":
    asyncio.run(main())
