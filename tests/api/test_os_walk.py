"""quorvex.os.scandir in batches and quorvex.os.walk, against os.scandir and os.walk on the same trees."""

import asyncio
import os
import threading

import pytest

import quorvex.os as qos
from quorvex import _offload


def run(coro):
    return asyncio.run(coro)


def make_tree(root):
    """Nested directories with files, an empty directory, a link to a directory, a dangling link,
    and a directory that cannot be listed."""
    for d in ["a/b/c", "a/e", "x/y", "empty", "locked"]:
        os.makedirs(root / d)
    for f in ["top.txt", "a/1", "a/b/2", "a/b/c/3", "x/4", "x/y/5", "locked/6"]:
        (root / f).write_text(f)
    os.symlink("a", root / "link_to_a")
    os.symlink("missing", root / "dangling")
    os.chmod(root / "locked", 0)
    return root


@pytest.fixture
def tree(tmp_path):
    root = make_tree(tmp_path / "t")
    yield root
    os.chmod(root / "locked", 0o755)


def errors_of(collected):
    return lambda e: collected.append((type(e), e.errno, e.filename))


WALKS = [dict(), dict(topdown=False), dict(followlinks=True), dict(topdown=False, followlinks=True)]


@pytest.mark.parametrize("kind", [str, os.fsencode])
@pytest.mark.parametrize("kwargs", WALKS, ids=lambda k: "-".join(k) or "default")
def test_walk_yields_what_os_walk_yields(tree, kwargs, kind, loop_run):
    sync_errors, async_errors = [], []
    expected = list(os.walk(kind(str(tree)), onerror=errors_of(sync_errors), **kwargs))

    async def collect():
        return [t async for t in qos.walk(kind(str(tree)), onerror=errors_of(async_errors), **kwargs)]

    assert loop_run(collect()) == expected
    if os.geteuid() != 0:  # root lists any directory
        assert async_errors == sync_errors != []


def test_walk_honours_pruning_and_missing_top(tree, loop_run):
    def prune(walker):
        seen = []
        for top, dirs, files in walker:
            seen.append((top, list(dirs), files))
            dirs[:] = [d for d in dirs if d not in ("b", "x")]
            dirs.reverse()
        return seen

    async def collect(top, **kwargs):
        return [t async for t in qos.walk(top, **kwargs)]

    async def pruned():
        seen = []
        async for top, dirs, files in qos.walk(tree):
            seen.append((top, list(dirs), files))
            dirs[:] = [d for d in dirs if d not in ("b", "x")]
            dirs.reverse()
        return seen

    assert loop_run(pruned()) == prune(os.walk(tree))
    errors = []
    assert loop_run(collect(tree / "missing", onerror=errors_of(errors))) == []
    assert errors == [(FileNotFoundError, 2, str(tree / "missing"))]


@pytest.fixture
def hops(monkeypatch):
    """The functions run off the loop, in order."""
    made = []
    real = _offload.call

    async def counting(fn, *args, **kwargs):
        made.append(fn)
        return await real(fn, *args, **kwargs)

    monkeypatch.setattr(_offload, "call", counting)
    return made


def test_walk_of_a_wide_tree_reads_ahead_in_few_hops(tmp_path, hops):
    for i in range(300):
        os.makedirs(tmp_path / f"d{i}" / "sub")

    async def collect():
        return [t async for t in qos.walk(tmp_path)]

    assert run(collect()) == list(os.walk(tmp_path))
    assert len(hops) < 20  # 601 directories


def test_scandir_async_iteration_batches_and_matches_os(tmp_path, hops):
    names = {f"n{i}" for i in range(1000)}
    for n in names:
        (tmp_path / n).touch()

    async def main():
        seen = []
        async with await qos.scandir(tmp_path) as it:
            first = await it.__anext__()
            seen.append(first.name)
            seen.append(next(it).name)  # plain iteration continues the same listing
            async for entry in it:
                assert isinstance(entry, os.DirEntry) and entry.is_file()
                seen.append(entry.name)
        return seen

    seen = run(main())
    assert sorted(seen) == sorted(names) and len(seen) == len(names)
    assert len(hops) <= 6  # the open and a few batches, not one hop per entry


@pytest.mark.parametrize("name,error", [("missing", FileNotFoundError), ("top.txt", NotADirectoryError)])
def test_scandir_errors_are_the_os_ones(tree, name, error):
    with pytest.raises(error) as sync:
        os.scandir(tree / name)
    with pytest.raises(error) as ours:
        run(qos.scandir(tree / name))
    assert (ours.value.errno, ours.value.filename) == (sync.value.errno, sync.value.filename)


def test_closing_while_a_batch_is_read_waits_for_it(tmp_path, monkeypatch):
    for i in range(50):
        (tmp_path / f"n{i}").touch()
    reading, release = threading.Event(), threading.Event()
    real_take = qos._take

    def slow_take(iterator, count):
        reading.set()
        release.wait(5)
        return real_take(iterator, count)

    monkeypatch.setattr(qos, "_take", slow_take)

    async def main():
        it = await qos.scandir(tmp_path)
        task = asyncio.ensure_future(it.__anext__())
        await asyncio.get_running_loop().run_in_executor(None, reading.wait, 5)
        it.close()  # the worker is inside the listing: the close waits for it
        release.set()
        with pytest.raises(StopAsyncIteration):
            await task  # the batch read before the close is dropped with it
        with pytest.raises(StopAsyncIteration):
            await it.__anext__()
        return it

    def dir_fds():
        return [fd for fd in os.listdir("/proc/self/fd") if _target(fd) == str(tmp_path)]

    it = run(main())
    assert list(it) == [] and dir_fds() == []


def _target(fd_name):
    try:
        return os.readlink(f"/proc/self/fd/{fd_name}")
    except OSError:
        return None
