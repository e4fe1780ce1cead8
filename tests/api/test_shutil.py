"""quorvex.shutil against shutil, run on twin trees: same results, same files, same errors."""

import asyncio
import hashlib
import os
import random
import shutil
import threading

import pytest

import quorvex.shutil as qshutil
from quorvex import shutil as qshutil_module


def run(coro):
    return asyncio.run(coro)


def make_tree(root):
    """root/f (small), root/big (crosses the parallel-copy size), root/d/g, root/l -> f, root/fifo."""
    os.makedirs(root / "d")
    (root / "f").write_bytes(b"small file\n")
    block = random.Random(7).randbytes(1 << 16)
    (root / "big").write_bytes(block * ((qshutil_module._PARALLEL_FROM >> 16) + 3) + b"tail")
    (root / "d" / "g").write_bytes(b"in d")
    os.symlink("f", root / "l")
    os.mkfifo(root / "fifo")
    os.chmod(root / "f", 0o640)
    os.utime(root / "f", (1_000_000, 2_000_000))
    return root


@pytest.fixture
def twins(tmp_path):
    return make_tree(tmp_path / "sync"), make_tree(tmp_path / "async")


def outcome(call, root):
    """("ok", value with root taken out) or the error's class, errno, names and message."""
    def rel(v):
        return v.replace(str(root), "<root>").replace(root.name, "<name>") if isinstance(v, str) else v

    try:
        value = call()
    except (OSError, shutil.Error) as e:
        return ("error", type(e), getattr(e, "errno", None), rel(getattr(e, "filename", None)),
                rel(getattr(e, "filename2", None)), rel(str(e)))
    return ("ok", rel(os.fspath(value)) if isinstance(value, (str, os.PathLike)) else value)


def snapshot(root):
    """Every name under root with its kind, contents or link target, and mode."""
    found = []
    for dirpath, dirs, files in os.walk(root):
        for name in sorted(dirs + files):
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            if os.path.islink(p):
                body = os.readlink(p)
            elif os.path.isfile(p):
                with open(p, "rb") as f:
                    body = hashlib.sha256(f.read()).hexdigest()
            else:
                body = None
            found.append((os.path.relpath(p, root), st.st_mode, body))
    return sorted(found)


# (function, arguments as names under the root, keyword arguments)
CALLS = [
    ("copyfile", ["f", "new"], {}), ("copyfile", ["big", "new"], {}), ("copyfile", ["f", "d/g"], {}),
    ("copyfile", ["f", "f"], {}), ("copyfile", ["f", "l"], {}), ("copyfile", ["missing", "new"], {}),
    ("copyfile", ["f", "d"], {}), ("copyfile", ["f", "nodir/new"], {}), ("copyfile", ["d", "new"], {}),
    ("copyfile", ["fifo", "new"], {}), ("copyfile", ["f", "fifo"], {}),
    ("copyfile", ["l", "new"], {"follow_symlinks": False}),
    ("copy", ["f", "d"], {}), ("copy", ["big", "new"], {}), ("copy", ["missing", "d"], {}),
    ("copy2", ["f", "d"], {}), ("copy2", ["l", "new"], {"follow_symlinks": False}),
    ("copymode", ["f", "d/g"], {}), ("copystat", ["f", "d/g"], {}), ("copystat", ["missing", "d/g"], {}),
    ("copytree", ["d", "tree"], {}), ("copytree", [".", "../{}-copied"], {"symlinks": True}),
    ("copytree", ["d", "d"], {}), ("copytree", ["d", "d/g"], {"dirs_exist_ok": True}),
    ("move", ["f", "moved"], {}), ("move", ["big", "d"], {}), ("move", ["d", "e"], {}),
    ("move", ["missing", "e"], {}),
    ("rmtree", ["d"], {}), ("rmtree", ["missing"], {}), ("rmtree", ["missing"], {"ignore_errors": True}),
    ("rmtree", ["f"], {}),
]


@pytest.mark.parametrize("name,args,kwargs", CALLS,
                         ids=[f"{n}-{'-'.join(a)}-{'-'.join(k)}" for n, a, k in CALLS])
def test_calls_do_what_shutil_does(twins, name, args, kwargs, loop_run):
    sync_root, async_root = twins
    if name == "copytree" and args[0] == ".":
        os.unlink(sync_root / "fifo")
        os.unlink(async_root / "fifo")
    argv = lambda root: [str(root / a.format(root.name)) for a in args]  # noqa: E731
    expected = outcome(lambda: getattr(shutil, name)(*argv(sync_root), **kwargs), sync_root)
    got = outcome(lambda: loop_run(getattr(qshutil, name)(*argv(async_root), **kwargs)), async_root)
    assert got == expected
    assert snapshot(async_root.parent / "async") == snapshot(sync_root.parent / "sync")
    if name == "copytree" and args[0] == ".":
        assert snapshot(async_root.parent / "async-copied") == snapshot(sync_root.parent / "sync-copied")


def test_copyfile_of_a_file_that_shrinks_or_grows_while_copied(tmp_path, monkeypatch):
    src, dst = tmp_path / "src", tmp_path / "dst"
    size = qshutil_module._PARALLEL_FROM * 2
    data = os.urandom(size)
    real_copy_range = qshutil_module._copy_range

    for change, expected in [(lambda f: os.truncate(f, size // 3), data[:size // 3]),
                             (lambda f: open(f, "ab").write(b"more"), data + b"more")]:
        src.write_bytes(data)
        changed = []
        first = threading.Lock()  # the ranges start on threads of their own, in parallel without the GIL

        def copy_range(fin, fout, start, end, stop, change=change, changed=changed):
            with first:
                if not changed:  # the first range to start changes the source under the others
                    changed.append(True)
                    change(src)
            return real_copy_range(fin, fout, start, end, stop)

        monkeypatch.setattr(qshutil_module, "_copy_range", copy_range)
        run(qshutil.copyfile(src, dst))
        assert dst.read_bytes() == expected


def test_cancelled_copy_stops_and_closes_its_files(tmp_path, monkeypatch):
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.write_bytes(os.urandom(qshutil_module._PARALLEL_FROM * 4))
    started = threading.Event()
    stopped = []  # per range: whether the cancellation stopped it (60 s: liveness only)
    real_copy_range = qshutil_module._copy_range

    def copy_range(fin, fout, start, end, stop):
        started.set()
        stopped.append(stop.wait(60))
        return real_copy_range(fin, fout, start, end, stop)

    monkeypatch.setattr(qshutil_module, "_copy_range", copy_range)

    async def main():
        task = asyncio.ensure_future(qshutil.copyfile(src, dst))
        # Cancelled while it copies, however slow the machine: not after a guessed delay.
        await asyncio.get_running_loop().run_in_executor(None, started.wait, 60)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        await asyncio.get_running_loop().shutdown_default_executor()  # the copy has ended

    run(main())
    assert stopped and all(stopped)
    assert not [fd for fd in os.listdir("/proc/self/fd") if _target(fd) in (str(src), str(dst))]


def _target(fd_name):
    try:
        return os.readlink(f"/proc/self/fd/{fd_name}")
    except OSError:
        return None


def test_a_failing_range_fails_the_copy(tmp_path, monkeypatch):
    src = tmp_path / "src"
    src.write_bytes(os.urandom(qshutil_module._PARALLEL_FROM * 2))
    real_copy_range = qshutil_module._copy_range

    def copy_range(fin, fout, start, end, stop):
        if start > 0 and start == qshutil_module._PARALLEL_FROM * 2 // qshutil_module._RANGES:
            raise OSError(5, "Input/output error")
        return real_copy_range(fin, fout, start, end, stop)

    monkeypatch.setattr(qshutil_module, "_copy_range", copy_range)
    with pytest.raises(OSError) as info:
        run(qshutil.copyfile(src, tmp_path / "dst"))
    assert info.value.errno == 5
