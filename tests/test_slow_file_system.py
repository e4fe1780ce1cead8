"""On a file system that may wait (here FUSE, whose daemon can hold any
request), no call makes the event loop wait with it: each case parks in the
daemon the request its call reaches, checks that the loop still runs a
callback meanwhile, then releases the request and checks the call's result.
Runs over tests/hold_fs mounted with FUSE (skipped where FUSE cannot be
mounted), with the kernel keeping names and attributes as real mounts do.

Which request a call reaches depends on the kernel's caches, so each case
sets them first: a name "in the cache" has been looked up through the mount,
a "new" one exists only in the backing folder; a case that holds a GETATTR
runs with the attribute timeout at 0, so that every stat and size look-up
reaches the daemon, as on a mount whose attributes have just run out."""

import asyncio
import os
import threading
from dataclasses import dataclass
from typing import Any, Awaitable, Callable, Optional

import pytest

import hold_fs_mount
import quorvex

# Seconds a free loop takes at most to run a callback, a held request to
# park, a call to end: reached only when something stood still.
LIVENESS = 10
KEPT = 86400  # the kernel keeps names and attributes for the whole run
SIZE = 100_000
LOOP_KINDS = ["asyncio", "uvloop"]


@pytest.fixture(scope="module")
def hold_fs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("hold_fs")
    program = hold_fs_mount.build(folder)
    with hold_fs_mount.mounted(program, folder, entry_timeout=KEPT, attr_timeout=KEPT) as mount:
        mount.control.limit(LIVENESS)
        yield mount


def run_on(loop_kind, coro):
    if loop_kind == "uvloop":
        return pytest.importorskip("uvloop").run(coro)
    return asyncio.run(coro)


class Watch:
    """Waits in a thread for the held request to park, then asks the loop to
    run a callback. If the loop runs it within LIVENESS, `reached` (a future
    of the loop) gets the parked (op, path) and, with `release_on_tick`, the
    callback releases the request; with `every`, it does so for each request
    the hold catches. If not, the loop stood still: the thread releases the
    request itself, so that the loop can go on. A loop thread frozen with the
    interpreter lock held stops this thread too: the daemon's limit then lets
    the request go, and counts it."""

    def __init__(self, control, loop, release_on_tick=True, every=False):
        self.parked = None  # the first request that parked
        self.reached = loop.create_future()
        self._control, self._loop = control, loop
        self._release_on_tick, self._every = release_on_tick, every
        self._ran = threading.Event()  # set by the callback, or by finish()
        self._finished = False
        self._unanswered = False
        self._thread = threading.Thread(target=self._watch, name="hold-watch", daemon=True)
        self._thread.start()

    def _watch(self):
        while True:
            parked = self._control.wait_parked(LIVENESS)
            if parked is None or self._finished:
                return
            self.parked = self.parked or parked
            self._ran.clear()
            self._loop.call_soon_threadsafe(self._on_loop)
            if not self._ran.wait(LIVENESS):
                self._unanswered = True
                self._control.release()  # disarmed too: the call goes on unheld
                return
            if not self._every:
                return

    def _on_loop(self):
        if self._finished:  # late: what it would release belongs to someone else now
            return
        if not self.reached.done():
            self.reached.set_result(self.parked)
        if self._release_on_tick and not self._unanswered:
            self._control.release(keep_armed=self._every)
        self._ran.set()

    def loop_stood_still(self):
        """Whether the loop left the callback waiting for LIVENESS seconds
        (asked once per watch, after finish)."""
        expired = self._control.expired()  # asked either way: the count starts again
        return self._unanswered or expired > 0

    def finish(self):
        """Ends the watch: its thread stops waiting and ends, and nothing it
        started releases anything any more."""
        self._finished = True
        self._ran.set()
        self._control.wake()
        self._thread.join(LIVENESS)
        assert not self._thread.is_alive(), "the watch did not end"


async def while_held(control, op, path, call):
    """Runs `call()` with every request `op` on `path` held in the daemon in
    turn; returns the first that parked (or None), whether the loop stood
    still meanwhile, and the call's result. Nothing stays held."""
    control.hold(op, path, every=True)
    watch = Watch(control, asyncio.get_running_loop(), every=True)
    try:
        result = await asyncio.wait_for(call(), LIVENESS * 3)
    finally:
        watch.finish()
        control.release()
    return watch.parked, watch.loop_stood_still(), result


@dataclass
class Subject:
    """A file of SIZE bytes, alone in a folder of its own on the mount."""

    mount: Any
    folder: str
    path: str
    data: bytes
    file: Any = None  # opened before the hold, for the cases on an open file

    @property
    def inner(self):
        return self.mount.inner(self.path)

    def backing_bytes(self):
        with open(os.path.join(self.mount.backing, self.inner.lstrip("/")), "rb") as stored:
            return stored.read()


def make_subject(mount, name, in_cache):
    folder = os.path.join(mount.point, name)
    os.mkdir(os.path.join(mount.backing, name))  # behind the kernel's back: not in its cache
    data = os.urandom(SIZE)
    with open(os.path.join(mount.backing, name, "data.bin"), "wb") as out:
        out.write(data)
    subject = Subject(mount, folder, os.path.join(folder, "data.bin"), data)
    if in_cache:
        os.stat(subject.path)  # LOOKUPs of the folder and the file, as any earlier use leaves them
    return subject


async def read_and_close(opening):
    f = await opening
    try:
        return await f.read()
    finally:
        await f.close()


async def open_and_close(opening):
    await (await opening).close()


async def write_and_close(s, opening):
    f = await opening
    await f.write(b"written")
    await f.close()
    return s.backing_bytes()


async def open_raw(s):
    return await quorvex.open_async(s.path, "rb")


async def open_buffered(s):
    return await quorvex.open(s.path, "rb")


OPENERS = {"open_async": open_raw, "quorvex.open": open_buffered}


async def st_size(stat):
    return (await stat).st_size


async def entry_names(scanning):
    return sorted([entry.name async for entry in await scanning])


@dataclass
class Case:
    id: str
    op: str  # the request held in the daemon
    call: Callable[[Subject], Awaitable[Any]]
    expect: Callable[[Subject], Any]
    in_cache: bool = True  # the file's name has been looked up through the mount
    before: Optional[Callable[[Subject], Awaitable[Any]]] = None  # opens Subject.file
    may_not_ask: bool = False  # the call may answer without asking the daemon for `op`


def _data(s):
    return s.data


def _none(s):
    return None


CASES = [
    # Opens: of a name in the kernel's cache (whose path walk needs no
    # daemon but whose OPEN does), then the status of the new descriptor
    # (opened and closed only: reads have rows of their own), and of a new
    # name, whose status comes after a LOOKUP and an OPEN.
    *(Case(f"{name}-cached-name", "OPEN", lambda s, o=opener: read_and_close(o(s)), _data)
      for name, opener in OPENERS.items()),
    *(Case(f"{name}-cached-name-status", "GETATTR", lambda s, o=opener: open_and_close(o(s)), _none)
      for name, opener in OPENERS.items()),
    *(Case(f"{name}-new-name-status", "GETATTR", lambda s, o=opener: open_and_close(o(s)), _none, in_cache=False)
      for name, opener in OPENERS.items()),
    # "wb" truncates: the kernel drops the attributes, and the file's kind is
    # looked up for an empty file (which a file system's kind may answer).
    Case("open-wb-status", "GETATTR", lambda s: write_and_close(s, quorvex.open(s.path, "wb")),
         lambda s: b"written"),
    Case("open-wb-file-system", "STATFS", lambda s: write_and_close(s, quorvex.open(s.path, "wb")),
         lambda s: b"written", may_not_ask=True),
    Case("idle-close", "FLUSH", lambda s: s.file.close(), _none, before=open_raw),
    # Size look-ups: a read the tracked size would cut short, read() to the
    # end, seek to the end.
    Case("read-past-tracked-size", "GETATTR", lambda s: s.file.read_at(SIZE - 10, 100),
         lambda s: s.data[-10:], before=open_raw),
    *(Case(f"{name}-read-to-the-end", "GETATTR", lambda s: s.file.read(), _data, before=opener)
      for name, opener in OPENERS.items()),
    # The size a seek to the end needs may come from the kernel's attribute
    # cache (statx without a sync), which asks the daemon nothing.
    Case("seek-to-the-end", "GETATTR", lambda s: s.file.seek(0, 2), lambda s: SIZE, before=open_buffered,
         may_not_ask=True),
    Case("path-read-bytes", "OPEN", lambda s: quorvex.Path(s.path).read_bytes(), _data),
    # Calls that have always run off the loop, as a control.
    Case("read-inside-the-file", "READ", lambda s: s.file.read_at(4096, 8192),
         lambda s: s.data[4096:12288], before=open_raw),
    Case("os-stat", "GETATTR", lambda s: st_size(quorvex.os.stat(s.path)), lambda s: SIZE),
    Case("path-exists", "LOOKUP", lambda s: quorvex.Path(s.path).exists(), lambda s: True, in_cache=False),
    Case("listdir", "OPENDIR", lambda s: quorvex.os.listdir(s.folder), lambda s: ["data.bin"]),
    Case("scandir", "READDIR", lambda s: entry_names(quorvex.os.scandir(s.folder)), lambda s: ["data.bin"]),
]


def _held_path(case, s):
    return s.mount.inner(s.folder) if case.op in ("OPENDIR", "READDIR") else s.inner


async def _awaited(awaitable):
    return await awaitable


@pytest.mark.parametrize("loop_kind", LOOP_KINDS)
@pytest.mark.parametrize("case", CASES, ids=[case.id for case in CASES])
def test_the_loop_runs_while_the_file_system_holds_the_call(hold_fs, case, loop_kind):
    control = hold_fs.control
    control.attr_timeout(0 if case.op == "GETATTR" else KEPT)
    try:
        s = make_subject(hold_fs, f"{case.id}-{loop_kind}", case.in_cache)

        async def main():
            if case.before:
                s.file = await case.before(s)
            try:
                return await while_held(control, case.op, _held_path(case, s),
                                        lambda: _awaited(case.call(s)))
            finally:
                if s.file is not None:
                    await s.file.close()

        parked, stood_still, result = run_on(loop_kind, main())
    finally:
        control.attr_timeout(KEPT)
    held = f"{case.op} {_held_path(case, s)}"
    assert not stood_still, f"the loop stood still while the file system held {held}"
    if parked is None:
        assert case.may_not_ask, f"the call never reached {held}"
    else:
        assert parked == (case.op, _held_path(case, s))
    assert result == case.expect(s)


async def until_parked(watch):
    """Waits until the watched open parks in the daemon; fails where the loop
    stood still meanwhile."""
    await asyncio.wait({watch.reached}, timeout=LIVENESS)
    assert not watch.loop_stood_still(), "the loop stood still while the open hung"
    assert watch.reached.done(), "the open never reached the file system"


@pytest.mark.parametrize("loop_kind", LOOP_KINDS)
def test_a_hanging_open_leaves_the_loop_and_other_files_working(hold_fs, tmp_path, loop_kind):
    s = make_subject(hold_fs, f"hanging-open-{loop_kind}", in_cache=True)
    local = tmp_path / "local.bin"
    local.write_bytes(b"local data")
    control = hold_fs.control

    async def main():
        control.hold("OPEN", s.inner)
        watch = Watch(control, asyncio.get_running_loop(), release_on_tick=False)
        try:
            opening = asyncio.ensure_future(quorvex.open(s.path, "rb"))
            await until_parked(watch)
            # The open hangs in the daemon; the loop and other files go on.
            assert await quorvex.Path(str(local)).read_bytes() == b"local data"
            for _ in range(100):
                await asyncio.sleep(0)
            assert not opening.done()
            control.release()
            return await asyncio.wait_for(read_and_close(opening), LIVENESS)
        finally:
            watch.finish()
            control.release()

    assert run_on(loop_kind, main()) == s.data


@pytest.mark.parametrize("loop_kind", LOOP_KINDS)
def test_an_open_given_up_while_it_hangs_closes_its_descriptor_once_it_lands(hold_fs, loop_kind):
    s = make_subject(hold_fs, f"abandoned-open-{loop_kind}", in_cache=True)
    control = hold_fs.control

    async def main():
        loop = asyncio.get_running_loop()
        control.hold("OPEN", s.inner)
        watch = Watch(control, loop, release_on_tick=False)
        try:
            opening = asyncio.ensure_future(quorvex.open_async(s.path, "rb"))
            await until_parked(watch)
            opening.cancel()
            with pytest.raises(asyncio.CancelledError):
                await opening
        finally:
            watch.finish()
        # The open lands after its caller gave up: its file is closed, which
        # the daemon sees as a FLUSH (a descriptor closed) or, where the kernel
        # drops the file before it is a descriptor, a RELEASE.
        control.hold("FLUSH,RELEASE", s.inner)
        closing = Watch(control, loop)
        try:
            control.release(keep_armed=True)
            await asyncio.wait({closing.reached}, timeout=LIVENESS)
        finally:
            closing.finish()
            control.release()
        return closing.parked, closing.loop_stood_still()

    parked, stood_still = run_on(loop_kind, main())
    assert not stood_still, "the loop stood still while the file system held the close of the open given up"
    assert parked is not None, "the file of the open given up was never closed"
