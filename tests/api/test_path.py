"""quorvex.Path against pathlib.Path, on twin trees: same values, same files, same errors."""

import asyncio
import inspect
import os
import pathlib

import pytest

import quorvex
from quorvex import Path


@pytest.fixture
def run(loop_run):
    return loop_run


def make_tree(root):
    """root/f (text), root/d/g, root/e (empty), root/l -> f, root/dl -> d, root/dangling."""
    os.makedirs(root / "d")
    os.makedirs(root / "e")
    (root / "f").write_text("héllo\nwörld\r\n", encoding="utf-8")
    (root / "d" / "g.txt").write_bytes(b"g")
    os.symlink("f", root / "l")
    os.symlink("d", root / "dl")
    os.symlink("missing", root / "dangling")
    return root


@pytest.fixture
def twins(tmp_path):
    return make_tree(tmp_path / "sync"), make_tree(tmp_path / "async")


def normal(value, root):
    """A result with the tree's root taken out (paths of both classes become the same string)."""
    if isinstance(value, (pathlib.PurePath, Path)):
        return ("path", os.path.relpath(str(value), root) if os.path.isabs(str(value)) else str(value))
    if isinstance(value, os.stat_result):  # of a twin: another inode
        return ("stat", value.st_mode, value.st_size, value.st_nlink)
    if isinstance(value, (list, tuple)):
        return sorted(normal(v, root) for v in value)
    return value


def outcome(call, root):
    try:
        value = call()
    except (OSError, ValueError, TypeError) as e:
        name = getattr(e, "filename", None)
        return ("error", type(e), getattr(e, "errno", None),
                os.path.relpath(name, root) if isinstance(name, str) else name)
    return ("ok", normal(value, root))


# (method, path under the root, arguments; "@x" is the path root/x)
CALLS = [
    ("stat", "f", ()), ("stat", "missing", ()), ("stat", "dangling", ()), ("lstat", "dangling", ()),
    ("exists", "f", ()), ("exists", "dangling", ()), ("exists", "missing", ()),
    ("is_file", "f", ()), ("is_file", "d", ()), ("is_dir", "dl", ()), ("is_dir", "f", ()),
    ("is_symlink", "l", ()), ("is_symlink", "f", ()), ("is_fifo", "f", ()), ("is_socket", "f", ()),
    ("is_block_device", "f", ()), ("is_char_device", "f", ()), ("is_mount", "d", ()),
    ("iterdir", ".", ()), ("iterdir", "f", ()), ("iterdir", "missing", ()),
    ("glob", ".", ("*",)), ("glob", ".", ("d/*.txt",)), ("rglob", ".", ("*.txt",)), ("glob", "missing", ("*",)),
    ("read_text", "f", ()), ("read_text", "f", ("latin-1",)), ("read_text", "d", ()), ("read_text", "missing", ()),
    ("read_bytes", "f", ()), ("write_text", "new", ("text\n",)), ("write_text", "d", ("x",)),
    ("write_text", "new", (b"bytes",)), ("write_bytes", "new", (b"data",)),
    ("write_bytes", "new", (bytearray(b"array"),)), ("write_bytes", "nodir/new", (b"x",)),
    ("mkdir", "new", ()), ("mkdir", "d", ()), ("mkdir", "a/b/c", ()), ("mkdir", "f", ()),
    ("mkdir", "a/b/c", (0o777, True)), ("mkdir", "d", (0o777, False, True)), ("mkdir", "f", (0o777, True, True)),
    ("unlink", "f", ()), ("unlink", "missing", ()), ("unlink", "missing", (True,)), ("unlink", "d", ()),
    ("rmdir", "e", ()), ("rmdir", "d", ()), ("rmdir", "missing", ()),
    ("rename", "f", ("@renamed",)), ("rename", "missing", ("@renamed",)), ("replace", "f", ("@d/g.txt",)),
    ("touch", "new", ()), ("touch", "f", ()), ("touch", "f", (0o666, False)),
    ("chmod", "f", (0o600,)), ("chmod", "missing", (0o600,)),
    ("resolve", "l", ()), ("resolve", "dangling", ()), ("resolve", "missing", (True,)),
    ("readlink", "l", ()), ("readlink", "f", ()),
    ("symlink_to", "newlink", ("f",)), ("symlink_to", "f", ("d",)),
    ("hardlink_to", "hard", ("@f",)), ("hardlink_to", "hard", ("@missing",)),
    ("samefile", "f", ("@l",)), ("samefile", "f", ("@d",)), ("samefile", "f", ("@missing",)),
    ("owner", "f", ()), ("group", "f", ()), ("absolute", "f", ()), ("expanduser", "f", ()),
]


def tree_state(root):
    return sorted((str(p.relative_to(root)), p.is_symlink(), p.is_dir(),
                   p.read_bytes() if p.is_file() and not p.is_symlink() else None,
                   p.lstat().st_mode) for p in root.rglob("*"))


@pytest.mark.parametrize("method,name,args", CALLS,
                         ids=[f"{m}-{n}-{'-'.join(map(str, a))}" for m, n, a in CALLS])
def test_methods_do_what_pathlib_does(twins, method, name, args, run):
    sync_root, async_root = twins

    def argv(root):
        return [root / a[1:] if isinstance(a, str) and a.startswith("@") else a for a in args]

    def sync_call():
        value = getattr(pathlib.Path(sync_root / name), method)(*argv(sync_root))
        return list(value) if method in ("iterdir", "glob", "rglob") else value

    async def async_call():
        value = getattr(Path(async_root / name), method)(*argv(async_root))
        return await value

    expected = outcome(sync_call, sync_root)
    got = outcome(lambda: run(async_call()), async_root)
    assert got == expected
    assert tree_state(async_root) == tree_state(sync_root)


def test_pure_operations_are_pathlib_ones():
    p, q = Path("/srv/data/archive.tar.gz"), pathlib.Path("/srv/data/archive.tar.gz")
    for attr in ["name", "stem", "suffix", "suffixes", "parts", "anchor", "root", "drive"]:
        assert getattr(p, attr) == getattr(q, attr), attr
    assert (p.parent, p / "x", "rel" / Path("x"), p.with_suffix(".zip"), p.with_name("n"),
            p.with_stem("s"), p.relative_to("/srv"), p.joinpath("a", "b")) == (
        q.parent, q / "x", "rel" / pathlib.Path("x"), q.with_suffix(".zip"), q.with_name("n"),
        q.with_stem("s"), q.relative_to("/srv"), q.joinpath("a", "b"))
    assert all(isinstance(v, Path) for v in (p.parent, p / "x", p.relative_to("/srv"), *p.parents))
    assert list(p.parents) == list(q.parents)
    assert (p.as_posix(), p.as_uri(), p.is_absolute(), p.match("*.gz"), p.is_relative_to("/srv"),
            p.is_relative_to("/etc"), str(p), os.fspath(p), bytes(p)) == (
        q.as_posix(), q.as_uri(), q.is_absolute(), q.match("*.gz"), True, False, str(q), os.fspath(q), bytes(q))
    assert p == Path(q) and p == q and hash(p) == hash(q) and sorted([Path("b"), Path("a")]) == [Path("a"), Path("b")]
    assert repr(p) == "Path('/srv/data/archive.tar.gz')"
    with pytest.raises(ValueError):
        p.relative_to("/etc")


def test_open_walk_and_async_iteration(twins, run):
    _, root = twins

    async def main():
        async with Path(root / "f").open(encoding="utf-8", newline="") as f:
            first = await f.readline()
        f = await Path(root / "d" / "g.txt").open("rb")
        assert isinstance(f, quorvex.AsyncBufferedReader)
        data = await f.read()
        await f.close()
        names = sorted([p.name async for p in Path(root).iterdir()])
        walked = [(str(top), dirs, files) async for top, dirs, files in Path(root).walk()]
        return first, data, names, walked

    first, data, names, walked = run(main())
    assert (first, data) == ("héllo\n", b"g")
    assert names == sorted(os.listdir(root))
    assert walked == list(os.walk(root))
    assert run(Path.cwd()) == Path(os.getcwd()) and run(Path.home()) == Path(pathlib.Path.home())


@pytest.mark.parametrize("peer", ["anyio", "trio"])
def test_method_names_cover_the_async_peers(peer):
    module = pytest.importorskip(peer)
    theirs = {n for n in dir(module.Path) if not n.startswith("_")}
    ours = {n for n in dir(Path) if not n.startswith("_")}
    newer = {"from_uri", "copy", "copy_into", "move", "move_into", "info", "limiter",
             "is_junction", "walk", "with_segments", "link_to"}  # of newer Pythons, or peer-specific
    assert theirs - ours <= newer - ours
    for name in theirs & ours:
        their = inspect.getattr_static(module.Path, name)
        # open, iterdir, glob and rglob give awaitables that also work in async with / async for
        # full_match is pure, as in pathlib and anyio; trio wraps it as a coroutine
        if inspect.iscoroutinefunction(their) and name not in ("open", "iterdir", "glob", "rglob", "full_match"):
            assert inspect.iscoroutinefunction(getattr(Path, name)), name
