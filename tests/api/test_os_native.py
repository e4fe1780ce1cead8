"""quorvex.os and quorvex.ospath on the native worker pool: the os module's values and errors."""

import asyncio
import concurrent.futures
import os
import pathlib

import pytest

import quorvex
import quorvex.os as qos
import quorvex.ospath as qpath
from quorvex import _offload


class RefusingExecutor(concurrent.futures.ThreadPoolExecutor):
    """A default executor that fails every submission: the native calls must never need it."""

    def submit(self, fn, /, *args, **kwargs):
        raise AssertionError(f"ran {fn!r} on a Python thread")


def run_native(coro):
    """Runs `coro` on a loop whose default executor refuses work."""

    async def main():
        asyncio.get_running_loop().set_default_executor(RefusingExecutor())
        return await coro

    return asyncio.run(main())


@pytest.fixture(params=["asyncio", "trio"])
def native_run(request, monkeypatch):
    """run_native, or its trio twin: a trio.run whose threads refuse work."""
    if request.param == "asyncio":
        return run_native
    trio = pytest.importorskip("trio")

    async def refuse(fn, *args, **kwargs):
        raise AssertionError(f"ran {fn!r} on a Python thread")

    monkeypatch.setattr(trio.to_thread, "run_sync", refuse)
    return lambda coro: trio.run(lambda: coro)


def make_tree(root):
    """root/f (a file), root/d/inner (a non-empty directory), root/e (empty), root/l -> f."""
    root.mkdir()
    (root / "f").write_bytes(b"hello")
    (root / "d").mkdir()
    (root / "d" / "inner").write_bytes(b"")
    (root / "e").mkdir()
    os.symlink("f", root / "l")
    return root


def as_kind(path, kind):
    return {"str": str, "bytes": os.fsencode, "pathlib": pathlib.Path}[kind](path)


def outcome(call, root):
    """What `call()` did, with `root` taken out of every name: ("ok", value) or the error's details."""
    strip = {str: str(root) + os.sep, bytes: os.fsencode(root) + os.fsencode(os.sep)}

    def rel(name):
        return name.replace(strip[type(name)], type(name)()) if type(name) in strip else name

    try:
        value = call()
    except OSError as e:
        return ("error", type(e), e.errno, e.strerror, rel(e.filename), rel(e.filename2))
    if isinstance(value, list):
        value = sorted(value)
    return ("ok", value)


def listing(root):
    return sorted((str(p.relative_to(root)), p.is_symlink(), p.is_dir()) for p in root.rglob("*"))


# (os name, arguments: names under the tree root, or other values)
MUTATIONS = [
    ("unlink", ["f"]), ("unlink", ["missing"]), ("unlink", ["d"]),
    ("remove", ["l"]),
    ("rmdir", ["e"]), ("rmdir", ["d"]), ("rmdir", ["f"]),
    ("mkdir", ["new"]), ("mkdir", ["d"]), ("mkdir", ["missing/new"]),
    ("rename", ["f", "g"]), ("rename", ["missing", "g"]), ("rename", ["e", "f"]),
    ("replace", ["f", "d/inner"]),
    ("link", ["f", "g"]), ("link", ["f", "d/inner"]),
    ("symlink", ["f", "g"]), ("symlink", ["f", "l"]),
    ("readlink", ["l"]), ("readlink", ["f"]), ("readlink", ["missing"]),
    ("listdir", ["d"]), ("listdir", ["."]), ("listdir", ["f"]), ("listdir", ["missing"]),
    ("access", ["f", os.R_OK]), ("access", ["missing", os.F_OK]),
    ("makedirs", ["x/y/z"]), ("makedirs", ["d"]),
    ("removedirs", ["e"]), ("renames", ["d/inner", "n/m/inner"]),
]


@pytest.mark.parametrize("kind", ["str", "bytes", "pathlib"])
@pytest.mark.parametrize("name,args", MUTATIONS, ids=[f"{n}-{'-'.join(map(str, a))}" for n, a in MUTATIONS])
def test_calls_do_what_os_does(tmp_path, name, args, kind, native_run):
    sync_root = make_tree(tmp_path / "sync")
    native_root = make_tree(tmp_path / "native")

    def argv(root):
        return [as_kind(root / a, kind) if isinstance(a, str) else a for a in args]

    expected = outcome(lambda: getattr(os, name)(*argv(sync_root)), sync_root)
    got = outcome(lambda: native_run(getattr(qos, name)(*argv(native_root))), native_root)
    assert got == expected
    assert listing(native_root) == listing(sync_root)


STAT_FIELDS = [f for f in dir(os.stat_result) if f.startswith("st_")]


@pytest.mark.parametrize("kind", ["str", "bytes", "pathlib"])
@pytest.mark.parametrize("name", ["f", "d", "l"])
def test_stat_results_are_the_os_ones(tmp_path, name, kind, native_run):
    path = as_kind(make_tree(tmp_path / "t") / name, kind)

    async def pairs():  # each sync call right after its native twin: following a link moves its atime
        for native, sync in [(qos.stat(path), os.stat), (qos.stat(path, follow_symlinks=False), os.lstat),
                             (_offload.call(os.lstat, path), os.lstat)]:
            yield await native, sync(path)

    async def collect():
        return [pair async for pair in pairs()]

    for native, sync in native_run(collect()):
        assert type(native) is os.stat_result and native == sync
        assert {f: getattr(native, f) for f in STAT_FIELDS} == {f: getattr(sync, f) for f in STAT_FIELDS}


# (access, modification) times in nanoseconds since the epoch: the float and
# _ns fields must be the os module's to the last bit, before the epoch too.
STAT_TIMES = [
    (0, 1),
    (1_700_000_000_123_456_789, 1_700_000_000_999_999_999),
    (1_618_189_305_743_064_004, 1_736_115_422_575_581_347),  # where ns / 1e9 would round otherwise
    (-1, -1_000_000_001),  # just before the epoch: a negative second, nanoseconds above it
    (-86_400 * 365 * 50 * 10**9 + 7, 2**33 * 10**9 + 5),  # 1920 and 2242
]


@pytest.mark.parametrize("atime_ns,mtime_ns", STAT_TIMES)
def test_stat_times_are_the_os_ones(tmp_path, atime_ns, mtime_ns):
    path = make_tree(tmp_path / "t") / "f"
    try:
        os.utime(path, ns=(atime_ns, mtime_ns), follow_symlinks=False)
    except (OSError, OverflowError) as e:
        pytest.skip(f"the file system keeps no such time: {e}")
    sync = os.stat(path)
    native = run_native(qos.stat(path))
    assert {f: getattr(native, f) for f in STAT_FIELDS} == {f: getattr(sync, f) for f in STAT_FIELDS}
    assert [native[i] for i in range(len(native))] == list(sync)


def stat_outcome(value_or_error):
    if isinstance(value_or_error, OSError):
        e = value_or_error
        return ("error", type(e), e.errno, e.strerror, e.filename)
    return ("ok", value_or_error)


def test_calls_one_after_another_settle_each_their_own(tmp_path):
    """Each call awaited right after the last one's result, outcomes mixed: every
    result and error is its own call's, as os gives it."""
    root = make_tree(tmp_path / "t")
    os.symlink("loop", root / "loop")
    paths = [str(root / name) for name in ["f", "missing", "d", "l", "f/under", "loop", "e"]]

    def sync(path):
        try:
            return os.stat(path)
        except OSError as e:
            return e

    async def native(path):
        try:
            return await qos.stat(path)
        except OSError as e:
            return e

    async def main():
        return [stat_outcome(await native(path)) for _ in range(40) for path in paths]

    assert run_native(main()) == [stat_outcome(sync(path)) for path in paths] * 40


def test_descriptor_calls_do_what_os_does(tmp_path):
    src = tmp_path / "src"
    src.write_bytes(b"0123456789")

    async def main():
        with open(src, "rb") as f, open(tmp_path / "dst", "wb") as out:
            fstat = await qos.fstat(f.fileno())
            assert {s: getattr(fstat, s) for s in STAT_FIELDS} == {s: getattr(os.fstat(f.fileno()), s) for s in STAT_FIELDS}
            assert await qos.stat(f.fileno()) == os.fstat(f.fileno())
            assert await qos.sendfile(out.fileno(), f.fileno(), 2, 5) == 5
            assert await qos.sendfile(out.fileno(), f.fileno(), None, 3) == 3  # from the position, which moves
            assert f.tell() == 3
            await qos.fsync(out)  # an object with fileno(), as os.fsync takes
            await qos.fdatasync(out.fileno())
        # Free counts move with every write on the machine: the fixed fields must agree.
        fixed = ["f_bsize", "f_frsize", "f_blocks", "f_files", "f_flag", "f_namemax", "f_fsid"]
        ours, theirs = await qos.statvfs(tmp_path), os.statvfs(tmp_path)
        assert [getattr(ours, n) for n in fixed] == [getattr(theirs, n) for n in fixed]
        r, w = os.pipe()
        os.close(w)
        os.close(r)
        for call in (qos.fsync(r), qos.fstat(r), qos.sendfile(w, r, 0, 1)):
            with pytest.raises(OSError) as info:
                await call
            assert (info.value.errno, info.value.filename) == (9, None)

    run_native(main())
    assert (tmp_path / "dst").read_bytes() == b"23456012"


@pytest.mark.parametrize("query", ["exists", "isfile", "isdir", "islink", "getsize", "getmtime",
                                   "getatime", "getctime"])
@pytest.mark.parametrize("name", ["f", "d", "l", "missing", "f\0nul"])
def test_path_queries_match_os_path(tmp_path, query, name):
    path = str(make_tree(tmp_path / "t") / name)

    def answer(call):
        try:
            return call()
        except (OSError, ValueError) as e:
            return type(e)

    assert answer(lambda: run_native(getattr(qpath, query)(path))) == answer(lambda: getattr(os.path, query)(path))


def test_samefile_and_sameopenfile(tmp_path):
    root = make_tree(tmp_path / "t")

    async def main():
        assert await qpath.samefile(root / "l", root / "f")
        assert not await qpath.samefile(root / "d", root / "f")
        with open(root / "f") as a, open(root / "l") as b:
            assert await qpath.sameopenfile(a.fileno(), b.fileno())

    run_native(main())


def test_unsupported_arguments_take_the_generic_path(tmp_path):
    root = make_tree(tmp_path / "t")

    async def main():
        fd = os.open(root, os.O_RDONLY)
        try:
            assert await qos.stat("f", dir_fd=fd) == os.stat(root / "f")
            assert sorted(await qos.listdir(fd)) == sorted(os.listdir(root))
            await qos.mkdir("made", dir_fd=fd)
            if os.access not in os.supports_fd:  # a descriptor: refused as os.access refuses it
                with pytest.raises(TypeError, match="^access: path should be"):
                    await qos.access(fd, os.R_OK)
            assert await qos.lstat("l", dir_fd=fd) == os.lstat(root / "l")
            await qos.chmod("f", 0o640, dir_fd=fd)
            await qos.utime("f", ns=(1, 2_000_000_000), dir_fd=fd)
        finally:
            os.close(fd)
        assert await qos.access(root / "f", os.R_OK, effective_ids=os.access in os.supports_effective_ids)

    asyncio.run(main())
    assert (root / "made").is_dir()
    st = os.stat(root / "f")
    assert (st.st_mode & 0o777, st.st_atime_ns, st.st_mtime_ns) == (0o640, 1, 2_000_000_000)


def test_argument_errors_are_the_os_ones(tmp_path):
    async def main():
        with pytest.raises(TypeError):
            await qos.stat(1.5)
        with pytest.raises(ValueError):
            await qos.unlink("a\0b")
        with pytest.raises(TypeError):
            await qos.rename(str(tmp_path), None)

    run_native(main())


def test_cancelled_calls_leave_nothing_pending(tmp_path):
    path = str(make_tree(tmp_path / "t") / "f")
    handled = []

    async def main():
        loop = asyncio.get_running_loop()
        loop.set_exception_handler(lambda _loop, context: handled.append(context))
        tasks = [asyncio.ensure_future(qos.stat(path)) for _ in range(200)]
        tasks += [asyncio.ensure_future(qos.unlink(str(tmp_path / "missing"))) for _ in range(50)]
        await asyncio.sleep(0)  # every call is submitted, none settled yet
        for task in tasks:
            task.cancel()
        results = await asyncio.gather(*tasks, return_exceptions=True)
        while quorvex.debug_batcher_outstanding():
            await asyncio.sleep(0.001)
        assert all(isinstance(r, (asyncio.CancelledError, os.stat_result, FileNotFoundError)) for r in results)
        assert (await qos.stat(path)).st_size == 5  # the loop still settles afterwards

    asyncio.run(main())
    assert handled == []


# _offload.call given an os function runs its quorvex.os twin; arguments the
# native call does not take send the twin to the thread hop with the os
# function itself, never back to the twin. (name, arguments, keywords), with
# "ROOT" the tree's directory descriptor and names relative to it.
HOPPING_CALLS = [
    ("stat", ("f",), {"dir_fd": "ROOT"}),
    ("lstat", ("l",), {"dir_fd": "ROOT"}),
    ("mkdir", ("made", 0o700), {"dir_fd": "ROOT"}),
    ("rename", ("f", "g"), {"src_dir_fd": "ROOT", "dst_dir_fd": "ROOT"}),
    ("unlink", ("missing",), {"dir_fd": "ROOT"}),
    ("readlink", ("l",), {"dir_fd": "ROOT"}),
    ("access", ("f", os.R_OK), {"dir_fd": "ROOT"}),
    ("chown", ("f", -1, -1), {"dir_fd": "ROOT"}),
    ("rmdir", ("e",), {"dir_fd": "ROOT"}),
    ("open", ("f", os.O_RDONLY), {"dir_fd": "ROOT"}),
]


@pytest.mark.parametrize("name,args,kwargs", HOPPING_CALLS, ids=[c[0] for c in HOPPING_CALLS])
def test_offload_call_of_an_os_function_takes_the_hop_for_what_the_native_call_refuses(
        tmp_path, name, args, kwargs):
    roots = [make_tree(tmp_path / "sync"), make_tree(tmp_path / "offloaded")]
    fds = [os.open(root, os.O_RDONLY) for root in roots]

    def bind(values, fd):
        return [fd if v == "ROOT" else v for v in values]

    def call_sync():
        result = getattr(os, name)(*bind(args, fds[0]), **dict(zip(kwargs, bind(kwargs.values(), fds[0]))))
        return "descriptor" if name == "open" and os.close(result) is None else result

    async def offloaded():
        fn = getattr(os, name)
        result = await _offload.call(fn, *bind(args, fds[1]), **dict(zip(kwargs, bind(kwargs.values(), fds[1]))))
        return "descriptor" if name == "open" and os.close(result) is None else result

    try:
        expected = outcome(call_sync, roots[0])
        got = outcome(lambda: asyncio.run(offloaded()), roots[1])
    finally:
        for fd in fds:
            os.close(fd)
    if name in ("stat", "lstat"):  # times differ between the two trees
        expected, got = [(o[0], stat_kind(o[1])) if o[0] == "ok" else o for o in (expected, got)]
    assert got == expected
    assert listing(roots[1]) == listing(roots[0])


def stat_kind(st):
    return st.st_mode, st.st_size


@pytest.mark.parametrize("name,args", [("stat", ("f",)), ("chown", ("f", -1, -1)), ("truncate", ("f", 2)),
                                       ("listdir", ("d",)), ("mkdir", ("new", 0o700)), ("unlink", ("missing",))])
def test_wrap_of_an_os_function_quorvex_os_serves_runs_natively(tmp_path, name, args):
    roots = [make_tree(tmp_path / "sync"), make_tree(tmp_path / "wrapped")]

    def argv(root):
        return [str(root / a) if isinstance(a, str) else a for a in args]

    expected = outcome(lambda: getattr(os, name)(*argv(roots[0])), roots[0])
    got = outcome(lambda: run_native(qos.wrap(getattr(os, name))(*argv(roots[1]))), roots[1])
    if name == "stat":
        expected, got = [(o[0], stat_kind(o[1])) for o in (expected, got)]
    assert got == expected
    assert listing(roots[1]) == listing(roots[0])
