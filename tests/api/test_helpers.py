"""quorvex.os's file calls, quorvex.shutil's and quorvex.tempfile's helpers and
Path.glob(case_sensitive=) against the standard library: same arguments, same
result and same files, or the same exception (class, errno, message, names);
on asyncio's loop and uvloop's."""

import asyncio
import concurrent.futures
import fnmatch
import gc
import io
import os
import pathlib
import pwd
import re
import shutil
import sys
import tarfile
import tempfile
import zipfile

import pytest
from conftest import open_fds

import quorvex
import quorvex.os as qos
import quorvex.shutil as qshutil
import quorvex.tempfile as qtempfile

LOOPS = ["asyncio", "uvloop"]


class RefusingExecutor(concurrent.futures.ThreadPoolExecutor):
    """A default executor that fails every submission: native calls must never need it."""

    def submit(self, fn, /, *args, **kwargs):
        raise AssertionError(f"ran {fn!r} on a Python thread")


def run_on(loop_kind, coro, native=False):
    """Runs `coro` on the loop kind; with `native`, on a loop whose default executor refuses work."""

    async def main():
        if native:
            asyncio.get_running_loop().set_default_executor(RefusingExecutor())
        return await coro

    if loop_kind == "uvloop":
        return pytest.importorskip("uvloop").run(main())
    return asyncio.run(main())


def outcome(call, root, fds=()):
    """("ok", value) or ("error", class, errno, message, names): `root` and the descriptors `fds` taken out."""
    def rel(value):
        if type(value) is int and value in fds:
            return f"<fd{fds.index(value)}>"
        if isinstance(value, (str, bytes)):
            prefix = os.fsencode(root) if isinstance(value, bytes) else str(root)
            return value.replace(prefix, type(value)(b"<root>" if isinstance(value, bytes) else "<root>"))
        return value

    try:
        value = call()
    except (OSError, ValueError, TypeError, LookupError, OverflowError) as e:
        message = str(e)
        if isinstance(e, OSError) and type(e.filename) is int and e.filename in fds:
            message = message.removesuffix(f": {e.filename}") + ": " + rel(e.filename)
        return ("error", type(e), getattr(e, "errno", None), rel(message),
                rel(getattr(e, "filename", None)), rel(getattr(e, "filename2", None)))
    return ("ok", sorted(value) if isinstance(value, list) else rel(value))


def xattrs_work(path):
    try:
        os.setxattr(path, "user.probe", b"1")
        os.removexattr(path, "user.probe")
        return True
    except OSError:
        return False


def make_tree(root):
    """root/f (ten bytes, mode 0644, a user attribute where the file system keeps them), root/d, root/l -> f."""
    root.mkdir()
    (root / "f").write_bytes(b"0123456789")
    os.chmod(root / "f", 0o644)
    (root / "d").mkdir()
    os.symlink("f", root / "l")
    if xattrs_work(root / "f"):
        os.setxattr(root / "f", "user.kept", b"value")
    return root


def members(archive):
    """An archive's member names and sizes (its bytes hold times and the build's own path)."""
    if archive.suffix == ".zip":
        with zipfile.ZipFile(archive) as z:
            return sorted((i.filename, i.file_size) for i in z.infolist())
    with tarfile.open(archive) as t:
        return sorted((m.name, m.size) for m in t.getmembers())


def state(root):
    """Every name under root: kind, mode, owner, size, contents (an archive's members), user attributes."""
    found = []
    for p in sorted(root.rglob("*")):
        st = os.lstat(p)
        body = p.read_bytes() if p.is_file() and not p.is_symlink() else None
        if body is not None and p.name.endswith((".zip", ".tar", ".tar.gz")):
            body, st = members(p), os.stat(root)  # sizes vary with the times inside
        attrs = sorted((a, os.getxattr(p, a)) for a in os.listxattr(p)) if body is not None else None
        found.append((str(p.relative_to(root)), st.st_mode, st.st_uid, st.st_gid, st.st_size, body, attrs))
    return found


ME = (os.getuid(), os.getgid())
BAD_FD = 9999
XATTRS = xattrs_work(pathlib.Path(tempfile.gettempdir()))

# (id, native, call): call(m, root, fds) with m the os module or quorvex.os,
# fds read-write descriptors of root/f and root/g. The native calls must not
# need the executor; the others are the generic path's.
OS_CALLS = [
    ("chown", True, lambda m, r, fds: m.chown(r / "f", *ME)),
    ("chown-keep-ids", True, lambda m, r, fds: m.chown(str(r / "f"), -1, -1)),
    ("chown-link-itself", True, lambda m, r, fds: m.chown(os.fsencode(r / "l"), *ME, follow_symlinks=False)),
    ("chown-descriptor", True, lambda m, r, fds: m.chown(fds[0], *ME)),
    ("chown-bad-descriptor", True, lambda m, r, fds: m.chown(BAD_FD, *ME)),
    ("chown-missing", True, lambda m, r, fds: m.chown(r / "missing", *ME)),
    ("chown-name-not-id", False, lambda m, r, fds: m.chown(r / "f", "root", 0)),
    ("chown-descriptor-no-follow", False, lambda m, r, fds: m.chown(fds[0], *ME, follow_symlinks=False)),
    ("chown-float-path", False, lambda m, r, fds: m.chown(1.5, *ME)),
    ("chown-dir-fd", False, lambda m, r, fds: m.chown("f", *ME, dir_fd=os.open(r, os.O_RDONLY))),
    ("fchmod", True, lambda m, r, fds: m.fchmod(fds[0], 0o600)),
    ("fchmod-bad-descriptor", True, lambda m, r, fds: m.fchmod(BAD_FD, 0o600)),
    ("truncate", True, lambda m, r, fds: m.truncate(r / "f", 4)),
    ("truncate-grow", True, lambda m, r, fds: m.truncate(r / "f", 100)),
    ("truncate-descriptor", True, lambda m, r, fds: m.truncate(fds[0], 3)),
    ("truncate-negative", True, lambda m, r, fds: m.truncate(r / "f", -1)),
    ("truncate-directory", True, lambda m, r, fds: m.truncate(r / "d", 0)),
    ("truncate-missing", True, lambda m, r, fds: m.truncate(r / "missing", 0)),
    ("truncate-embedded-null", False, lambda m, r, fds: m.truncate(str(r / "f") + "\0", 0)),
    ("truncate-str-length", False, lambda m, r, fds: m.truncate(r / "f", "1")),
    ("ftruncate", True, lambda m, r, fds: m.ftruncate(fds[0], 2)),
    ("ftruncate-bad-descriptor", True, lambda m, r, fds: m.ftruncate(BAD_FD, 2)),
    ("ftruncate-huge", False, lambda m, r, fds: m.ftruncate(fds[0], 1 << 70)),
    ("posix_fallocate", True, lambda m, r, fds: m.posix_fallocate(fds[0], 5, 20)),
    ("posix_fallocate-negative", True, lambda m, r, fds: m.posix_fallocate(fds[0], 0, -1)),
    ("posix_fallocate-bad-descriptor", True, lambda m, r, fds: m.posix_fallocate(BAD_FD, 0, 1)),
    ("posix_fadvise", True, lambda m, r, fds: m.posix_fadvise(fds[0], 0, 0, os.POSIX_FADV_DONTNEED)),
    ("posix_fadvise-bad-advice", True, lambda m, r, fds: m.posix_fadvise(fds[0], 0, 0, 12345)),
    ("posix_fadvise-bad-descriptor", True, lambda m, r, fds: m.posix_fadvise(BAD_FD, 0, 0, 0)),
    ("copy_file_range", True, lambda m, r, fds: m.copy_file_range(fds[0], fds[1], 4)),
    ("copy_file_range-offsets", True, lambda m, r, fds: m.copy_file_range(fds[0], fds[1], 100, 6, 2)),
    ("copy_file_range-bad-descriptor", True, lambda m, r, fds: m.copy_file_range(BAD_FD, fds[0], 4)),
    ("copy_file_range-negative-count", False, lambda m, r, fds: m.copy_file_range(fds[0], fds[1], -1)),
]
XATTR_CALLS = [
    ("getxattr", True, lambda m, r, fds: m.getxattr(r / "f", "user.kept")),
    ("getxattr-bytes-name", True, lambda m, r, fds: m.getxattr(r / "f", b"user.kept")),
    ("getxattr-descriptor", True, lambda m, r, fds: m.getxattr(fds[0], "user.kept")),
    ("getxattr-through-link", True, lambda m, r, fds: m.getxattr(r / "l", "user.kept")),
    ("getxattr-link-itself", True, lambda m, r, fds: m.getxattr(r / "l", "user.kept", follow_symlinks=False)),
    ("getxattr-absent", True, lambda m, r, fds: m.getxattr(r / "f", "user.absent")),
    ("getxattr-missing", True, lambda m, r, fds: m.getxattr(r / "missing", "user.kept")),
    ("getxattr-bad-descriptor", True, lambda m, r, fds: m.getxattr(BAD_FD, "user.kept")),
    ("getxattr-descriptor-no-follow", False, lambda m, r, fds: m.getxattr(fds[0], "user.kept", follow_symlinks=False)),
    ("setxattr", True, lambda m, r, fds: m.setxattr(r / "f", "user.new", b"\0binary\xff")),
    ("setxattr-large", True, lambda m, r, fds: m.setxattr(r / "f", "user.new", bytearray(3000))),
    ("setxattr-descriptor", True, lambda m, r, fds: m.setxattr(fds[0], "user.new", memoryview(b"mv"))),
    ("setxattr-create-existing", True, lambda m, r, fds: m.setxattr(r / "f", "user.kept", b"x", os.XATTR_CREATE)),
    ("setxattr-replace-absent", True, lambda m, r, fds: m.setxattr(r / "f", "user.absent", b"x", os.XATTR_REPLACE)),
    ("setxattr-bad-namespace", True, lambda m, r, fds: m.setxattr(r / "f", "nonamespace", b"x")),
    ("setxattr-str-value", False, lambda m, r, fds: m.setxattr(r / "f", "user.new", "text")),
    ("removexattr", True, lambda m, r, fds: m.removexattr(r / "f", "user.kept")),
    ("removexattr-absent", True, lambda m, r, fds: m.removexattr(fds[0], "user.absent")),
    ("listxattr", True, lambda m, r, fds: m.listxattr(r / "f")),
    ("listxattr-descriptor", True, lambda m, r, fds: m.listxattr(fds[0])),
    ("listxattr-directory", True, lambda m, r, fds: m.listxattr(r / "d")),
    ("listxattr-missing", True, lambda m, r, fds: m.listxattr(r / "missing")),
]
if XATTRS:
    OS_CALLS += XATTR_CALLS


def open_descriptors(root):
    return os.open(root / "f", os.O_RDWR), os.open(root / "g", os.O_RDWR | os.O_CREAT, 0o644)


@pytest.mark.parametrize("loop_kind", LOOPS)
@pytest.mark.parametrize("native,call", [c[1:] for c in OS_CALLS], ids=[c[0] for c in OS_CALLS])
def test_os_calls_do_what_os_does(tmp_path, loop_kind, native, call):
    roots = make_tree(tmp_path / "sync"), make_tree(tmp_path / "ours")
    fds = [open_descriptors(r) for r in roots]
    try:
        expected = outcome(lambda: call(os, roots[0], fds[0]), roots[0], fds[0])
        got = outcome(lambda: run_on(loop_kind, call(qos, roots[1], fds[1]), native), roots[1], fds[1])
        positions = [[os.lseek(fd, 0, os.SEEK_CUR) for fd in pair] for pair in fds]
    finally:
        for fd in fds[0] + fds[1]:
            os.close(fd)
    assert got == expected
    assert positions[1] == positions[0]  # copy_file_range moves positions only where no offset is given
    assert state(roots[1]) == state(roots[0])


# ---- shutil -----------------------------------------------------------------------


def sync_file(path, mode):
    return open(path, mode)


async def our_file(path, mode):
    return await quorvex.open(path, mode)


@pytest.mark.parametrize("loop_kind", LOOPS)
@pytest.mark.parametrize("source,dest", [("ours", "ours"), ("ours", "sync"), ("sync", "ours"),
                                         ("memory", "ours"), ("low-level", "sync")])
@pytest.mark.parametrize("length", [0, 7])
def test_copyfileobj_between_any_files(tmp_path, loop_kind, source, dest, length):
    """The bytes shutil.copyfileobj copies, from the source's position, in chunks of `length`."""
    data = os.urandom(300_000 if length == 0 else 5_000)  # several default chunks; many short ones
    (tmp_path / "src").write_bytes(data)

    async def main():
        if source == "ours":
            src = await quorvex.open(tmp_path / "src", "rb")
            await src.seek(5)
        elif source == "low-level":
            src = await quorvex.open_async(tmp_path / "src", "rb")
            await src.seek(5)
        elif source == "memory":
            src = io.BytesIO(data)
            src.seek(5)
        else:
            src = open(tmp_path / "src", "rb")
            src.seek(5)
        dst = await quorvex.open(tmp_path / "dst", "wb") if dest == "ours" else open(tmp_path / "dst", "wb")
        await qshutil.copyfileobj(src, dst, length)
        for f in (src, dst):
            closed = f.close()
            if closed is not None:
                await closed

    run_on(loop_kind, main())
    assert (tmp_path / "dst").read_bytes() == data[5:]


def test_copyfileobj_text_and_its_errors(tmp_path):
    (tmp_path / "t").write_text("héllo\n" * 1000, encoding="utf-8")

    async def main():
        async with quorvex.open(tmp_path / "t", encoding="utf-8") as src:
            out = io.StringIO()
            await qshutil.copyfileobj(src, out, 100)
        async with quorvex.open(tmp_path / "t", "rb") as src, quorvex.open(tmp_path / "w", "w") as dst:
            with pytest.raises(TypeError):  # bytes into a text file, as shutil's copy raises
                await qshutil.copyfileobj(src, dst)
        return out.getvalue()

    assert run_on("asyncio", main()) == "héllo\n" * 1000


@pytest.mark.parametrize("loop_kind", LOOPS)
def test_disk_usage_is_shutils(tmp_path, loop_kind):
    async def main():
        usage = await qshutil.disk_usage(tmp_path)
        with pytest.raises(FileNotFoundError) as info:
            await qshutil.disk_usage(tmp_path / "missing")
        return usage, info.value

    usage, error = run_on(loop_kind, main(), native=True)
    sync = shutil.disk_usage(tmp_path)
    assert type(usage) is type(sync) and usage._fields == ("total", "used", "free")
    assert usage.total == sync.total  # used and free move with every write on the machine
    assert (error.errno, error.strerror, error.filename) == (2, os.strerror(2), str(tmp_path / "missing"))


ME_NAME = pwd.getpwuid(os.getuid()).pw_name

# (id, call(m, root)) for shutil and quorvex.shutil
SHUTIL_CALLS = [
    ("chown-uid", lambda m, r: m.chown(r / "f", os.getuid())),
    ("chown-gid", lambda m, r: m.chown(r / "f", group=os.getgid())),
    ("chown-names", lambda m, r: m.chown(r / "f", ME_NAME, os.getgid())),
    ("chown-neither", lambda m, r: m.chown(r / "f")),
    ("chown-unknown-user", lambda m, r: m.chown(r / "f", "no-such-user-of-quorvex")),
    ("chown-unknown-group", lambda m, r: m.chown(r / "f", group="no-such-group-of-quorvex")),
    ("chown-missing", lambda m, r: m.chown(r / "missing", os.getuid())),
    ("which-sh", lambda m, r: m.which("sh")),
    ("which-absent", lambda m, r: m.which("no-such-program-of-quorvex")),
    ("which-in-path", lambda m, r: m.which("tool", path=str(r / "d"))),
    ("which-bytes", lambda m, r: m.which(b"tool", path=os.fsencode(r / "d"))),
    ("which-not-readable", lambda m, r: m.which("tool", os.R_OK | os.W_OK | os.X_OK, path=str(r / "d"))),
    ("make_archive-zip", lambda m, r: m.make_archive(str(r / "out"), "zip", r, "d")),
    ("make_archive-gztar", lambda m, r: m.make_archive(str(r / "out"), "gztar", root_dir=r / "d")),
    ("make_archive-unknown-format", lambda m, r: m.make_archive(str(r / "out"), "rar", r)),
    ("unpack_archive", lambda m, r: m.unpack_archive(r / "a.tar", r / "x", filter="data")),
    ("unpack_archive-format", lambda m, r: m.unpack_archive(r / "a.tar", r / "y", "tar", filter="data")),
    ("unpack_archive-unknown-extension", lambda m, r: m.unpack_archive(r / "f", r / "x")),
    ("unpack_archive-not-an-archive", lambda m, r: m.unpack_archive(r / "f", r / "x", "zip")),
    ("unpack_archive-missing", lambda m, r: m.unpack_archive(r / "missing.zip", r / "x")),
]


def make_shutil_tree(root):
    make_tree(root)
    (root / "d" / "tool").write_bytes(b"#!/bin/sh\n")
    os.chmod(root / "d" / "tool", 0o555)
    shutil.make_archive(str(root / "a"), "tar", root / "d")
    return root


@pytest.mark.parametrize("loop_kind", LOOPS)
@pytest.mark.parametrize("call", [c[1] for c in SHUTIL_CALLS], ids=[c[0] for c in SHUTIL_CALLS])
def test_shutil_helpers_do_what_shutil_does(tmp_path, loop_kind, call):
    roots = make_shutil_tree(tmp_path / "sync"), make_shutil_tree(tmp_path / "ours")
    expected = outcome(lambda: call(shutil, roots[0]), roots[0])
    got = outcome(lambda: run_on(loop_kind, call(qshutil, roots[1])), roots[1])
    assert got == expected
    assert state(roots[1]) == state(roots[0])


def test_ignore_patterns_is_shutils():
    assert qshutil.ignore_patterns is shutil.ignore_patterns


def test_notes_say_where_the_calls_run():
    for helper in (qshutil.which, qshutil.make_archive, qshutil.unpack_archive, qshutil.chown):
        assert "default executor" in helper.__doc__ and helper.__name__ == getattr(shutil, helper.__name__).__name__
        assert helper.__doc__.endswith(getattr(shutil, helper.__name__).__doc__ or "")


# ---- tempfile ---------------------------------------------------------------------

# (id, kwargs) for mkstemp and mkdtemp alike; "<dir>" is the test's directory.
TEMP_NAMES = [
    ("defaults", {}),
    ("affixes", {"prefix": "pre.", "suffix": ".suf", "dir": "<dir>"}),
    ("bytes", {"prefix": b"pre", "dir": b"<dir>"}),
    ("bytes-suffix-only", {"suffix": b".b"}),
    ("relative-dir", {"dir": "."}),
    ("pathlike-dir", {"dir": pathlib.Path("<dir>")}),
    ("missing-dir", {"dir": "<dir>/missing"}),
    ("file-as-dir", {"dir": "<dir>/file"}),
    ("mixed-types", {"prefix": b"pre", "suffix": ".s"}),
]


def fill(kwargs, where):
    def one(v):
        if isinstance(v, pathlib.Path):
            return pathlib.Path(one(str(v)))
        if isinstance(v, bytes):
            return v.replace(b"<dir>", os.fsencode(where))
        return v.replace("<dir>", str(where)) if isinstance(v, str) else v
    return {k: one(v) for k, v in kwargs.items()}


def describe_name(name, where, is_dir):
    """What mkstemp/mkdtemp's name shows, its random part left out."""
    text = os.fsdecode(name)
    st = os.stat(name)
    mode = oct(st.st_mode & 0o777)
    assert (os.path.isdir(text) if is_dir else os.path.isfile(text))
    base = os.path.basename(text)
    return (type(name), os.path.isabs(text), os.path.dirname(text).replace(str(where), "<dir>"),
            [a for a in ("pre.", "pre", "tmp") if base.startswith(a)][:1], os.path.splitext(base)[1],
            len(base), mode)


def temp_outcome(call, where, is_dir):
    try:
        made = call()
    except (OSError, TypeError) as e:
        names = [os.path.dirname(os.fsdecode(n)).replace(str(where), "<dir>")
                 for n in (getattr(e, "filename", None),) if n is not None]
        return ("error", type(e), getattr(e, "errno", None), getattr(e, "strerror", None) or str(e), names)
    if is_dir:
        name = made
    else:
        fd, name = made
        opened = (os.get_inheritable(fd), os.get_blocking(fd), os.fstat(fd).st_ino == os.stat(name).st_ino,
                  os.lseek(fd, 0, os.SEEK_CUR), os.read(fd, 1), os.write(fd, b"w"))
        os.close(fd)
        assert opened == (False, True, True, 0, b"", 1)  # its own file, not inheritable, read-write
    try:
        return ("ok", describe_name(name, where, is_dir))
    finally:
        (os.rmdir if is_dir else os.unlink)(name)


@pytest.mark.parametrize("loop_kind", LOOPS)
@pytest.mark.parametrize("kind", ["mkstemp", "mkdtemp"])
@pytest.mark.parametrize("kwargs", [c[1] for c in TEMP_NAMES], ids=[c[0] for c in TEMP_NAMES])
def test_temporary_names_are_tempfiles(tmp_path, monkeypatch, loop_kind, kind, kwargs):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "file").write_bytes(b"")
    args = fill(kwargs, tmp_path)
    is_dir = kind == "mkdtemp"
    expected = temp_outcome(lambda: getattr(tempfile, kind)(**args), tmp_path, is_dir)
    native = "dir" in kwargs  # with a directory given, nothing needs the executor
    got = temp_outcome(lambda: run_on(loop_kind, getattr(qtempfile, kind)(**args), native), tmp_path, is_dir)
    assert got == expected
    if kind == "mkstemp" and not native:
        fd, name = run_on(loop_kind, qtempfile.mkstemp(text=True))
        os.close(fd), os.unlink(name)


def test_tempdir_lookups_are_tempfiles(monkeypatch, tmp_path):
    async def main():
        return (await qtempfile.gettempdir(), await qtempfile.gettempdirb(),
                qtempfile.gettempprefix(), qtempfile.gettempprefixb())

    assert run_on("asyncio", main()) == (tempfile.gettempdir(), tempfile.gettempdirb(),
                                         tempfile.gettempprefix(), tempfile.gettempprefixb())
    monkeypatch.setattr(tempfile, "tempdir", None)  # searched again: off the loop, then from memory
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    assert run_on("asyncio", main())[0] == str(tmp_path) == tempfile.gettempdir()
    assert run_on("asyncio", qtempfile.gettempdir(), native=True) == str(tmp_path)


@pytest.mark.parametrize("loop_kind", LOOPS)
@pytest.mark.parametrize("kind", ["mkstemp", "mkdtemp"])
def test_cancelled_creation_leaves_nothing_behind(tmp_path, loop_kind, kind):
    """A caller cancelled while the create runs gets no name, and the file or directory made meanwhile goes."""
    async def main():
        before = open_fds()
        task = asyncio.ensure_future(getattr(qtempfile, kind)(dir=tmp_path))
        await asyncio.sleep(0)  # the task has started its create
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        deadline = asyncio.get_running_loop().time() + 30  # liveness only: the undo runs in a few hops
        while qtempfile._undoing and asyncio.get_running_loop().time() < deadline:
            await asyncio.sleep(0)
        return open_fds() - before

    assert run_on(loop_kind, main()) == set()
    assert os.listdir(tmp_path) == []


# (args, kwargs) that the standard library refuses before it makes anything.
BAD_FILE_ARGS = [
    ((1,), {}), (("zz",), {}), (("wb", "x"), {}), (("w",), {"buffering": 0}),
    (("wb",), {"encoding": "utf-8"}), (("w",), {"encoding": "no-such-codec"}),
    (("r+",), {"newline": "x"}),
]


@pytest.mark.parametrize("loop_kind", LOOPS)
@pytest.mark.parametrize("kind", ["NamedTemporaryFile", "TemporaryFile"])
@pytest.mark.parametrize("args,kwargs", BAD_FILE_ARGS, ids=[repr(a + tuple(k.values())) for a, k in BAD_FILE_ARGS])
def test_temporary_files_refuse_what_tempfile_refuses(tmp_path, loop_kind, kind, args, kwargs):
    kwargs = dict(kwargs, dir=tmp_path)
    with pytest.raises(Exception) as sync:
        getattr(tempfile, kind)(*args, **kwargs)

    async def main():
        with pytest.raises(Exception) as ours:
            await getattr(qtempfile, kind)(*args, **kwargs)
        return ours

    ours = run_on(loop_kind, main())
    assert (type(ours.value), str(ours.value)) == (type(sync.value), str(sync.value))
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("loop_kind", LOOPS)
@pytest.mark.parametrize("mode,data", [("w+", "text é\n"), ("w+b", b"bytes"), ("a+", "appended")])
def test_temporary_files_read_back_what_they_wrote(tmp_path, loop_kind, mode, data):
    async def main():
        async with qtempfile.NamedTemporaryFile(mode, dir=tmp_path, encoding=None if "b" in mode else "utf-8") as f:
            await f.write(data)
            await f.seek(0)
            assert await f.read() == data
            assert os.path.exists(f.name)
        async with qtempfile.TemporaryFile(mode, dir=tmp_path) as f:
            await f.write(data)
            await f.seek(0)
            return await f.read()

    assert run_on(loop_kind, main()) == data
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("loop_kind", LOOPS)
def test_temporary_directory_delete_false_keeps_it(tmp_path, loop_kind):
    async def main():
        async with qtempfile.TemporaryDirectory(dir=tmp_path, delete=False) as kept:
            (pathlib.Path(kept) / "inside").write_bytes(b"x")
        collected = await qtempfile.TemporaryDirectory(dir=tmp_path, delete=False)
        name = collected.name
        del collected
        gc.collect()  # no finaliser removes it either
        removed = await qtempfile.TemporaryDirectory(dir=tmp_path, delete=False)
        await removed.cleanup()  # an explicit cleanup still does
        async with qtempfile.TemporaryDirectory(dir=tmp_path) as gone:
            pass
        return kept, name, removed.name, gone

    kept, collected, removed, gone = run_on(loop_kind, main())
    assert os.listdir(kept) == ["inside"] and os.path.isdir(collected)
    assert not os.path.exists(removed) and not os.path.exists(gone)


# ---- Path.glob(case_sensitive=) -----------------------------------------------------

GLOB_TREE = ["README.md", "readme.txt", "Notes.TXT", "src/Main.PY", "src/util.py", "src/Sub/deep.Py",
             "a-b", "A]", "[x]", "Ab"]
# (pattern, rglob?)
GLOBS = [("*.txt", False), ("README*", False), ("readme.md", False), ("src/*.py", False),
         ("SRC/MAIN.py", False), ("[r]*", False), ("[!r]*", False), ("[a-b]*", False), ("[]a]*", False),
         ("[A-]*", False), ("[[]X]", False), ("*.py", True), ("SUB/*", True), ("s*/[m]*", False)]


def reference_glob(root, pattern, recursive, case_sensitive):
    """pathlib's matching, by brute force: each segment fnmatch's regex; "**" any directories."""
    flags = 0 if case_sensitive in (None, True) else re.IGNORECASE
    segments = (["**"] if recursive else []) + pattern.split("/")
    everything = [p.relative_to(root) for p in root.rglob("*")]

    def matches(parts, segs):
        if not segs:
            return not parts
        if segs[0] == "**":
            return any(matches(parts[i:], segs[1:]) for i in range(len(parts)))  # the last part is the match
        return bool(parts) and re.fullmatch(fnmatch.translate(segs[0]), parts[0], flags) is not None \
            and matches(parts[1:], segs[1:])

    return sorted(str(p) for p in everything if matches(p.parts, segments))


@pytest.mark.parametrize("loop_kind", LOOPS)
@pytest.mark.parametrize("case_sensitive", [None, True, False])
@pytest.mark.parametrize("pattern,recursive", GLOBS)
def test_glob_case_sensitive_is_pathlibs(tmp_path, loop_kind, case_sensitive, pattern, recursive):
    for name in GLOB_TREE:
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_bytes(b"")
    path = quorvex.Path(tmp_path)
    find = path.rglob if recursive else path.glob
    found = run_on(loop_kind, find(pattern, case_sensitive=case_sensitive))
    got = sorted(str(p.relative_to(tmp_path)) for p in found)
    assert got == reference_glob(tmp_path, pattern, recursive, case_sensitive)
    if sys.version_info >= (3, 12):
        find = pathlib.Path(tmp_path).rglob if recursive else pathlib.Path(tmp_path).glob
        assert got == sorted(str(p.relative_to(tmp_path)) for p in find(pattern, case_sensitive=case_sensitive))
