"""Shared fixtures: data files, backend selection, resource accounting, and
the recording future every loop of the suite makes."""

import asyncio
import contextlib
import os
import resource
import threading
import time

import pytest

import quorvex

# ---- every future of every loop records where it is settled ----------------

_settle_faults = []


class RecordingFuture(asyncio.Future):
    """A future that notes a settle made off its loop's thread, or a second
    settle of a future already done: the module's rule is that only the
    loop thread settles, and never twice."""

    def set_result(self, result):
        _check_settle(self)
        super().set_result(result)

    def set_exception(self, exception):
        _check_settle(self)
        super().set_exception(exception)


def _check_settle(future):
    if asyncio._get_running_loop() is not future.get_loop():
        _settle_faults.append(f"future settled off its loop's thread ({threading.current_thread().name})")
    elif future.done() and not future.cancelled():
        _settle_faults.append("future settled twice")


def _create_recording_future(loop):
    return RecordingFuture(loop=loop)


class RecordingTrioFuture(quorvex._trio.TrioFuture):
    """RecordingFuture's check for the futures of a trio run."""

    __slots__ = ()

    def set_result(self, result):
        _check_trio_settle(self)
        super().set_result(result)

    def set_exception(self, exception):
        _check_trio_settle(self)
        super().set_exception(exception)


def _check_trio_settle(future):
    if quorvex._trio.running_loop() is not future.get_loop():
        _settle_faults.append(f"trio future settled off its run's thread ({threading.current_thread().name})")
    elif future.done() and not future.cancelled():
        _settle_faults.append("trio future settled twice")


def _install_recording_futures():
    """asyncio's loops, uvloop's where installed, and trio runs' make recording futures."""
    asyncio.BaseEventLoop.create_future = _create_recording_future
    quorvex._trio.TrioLoop.create_future = lambda loop: RecordingTrioFuture(loop)
    try:
        import uvloop
    except ImportError:
        return
    uvloop.Loop.create_future = _create_recording_future


_install_recording_futures()


@pytest.fixture(autouse=True)
def _futures_settled_on_their_loop_thread():
    """A test during which any future was settled off its loop's thread (or
    twice) fails."""
    del _settle_faults[:]
    yield
    faults, _settle_faults[:] = list(_settle_faults), []
    if faults:
        pytest.fail(f"{len(faults)} unsound settle(s): {faults[0]}", pytrace=False)


def pytest_sessionfinish(session):
    """Settles outside any test (collection, module set-up) fail the run too."""
    if _settle_faults:
        session.config.get_terminal_writer().line(
            f"{len(_settle_faults)} unsound settle(s) outside the tests: {_settle_faults[0]}", red=True)
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


@pytest.fixture(autouse=True)
def _default_config():
    """Every test starts and ends with the default configuration."""
    quorvex.reset_config()
    yield
    quorvex.reset_config()


@pytest.fixture
def data_file(tmp_path):
    """Factory: a file of `size` deterministic pseudo-random bytes; returns (path, bytes)."""

    def make(size, name="data.bin"):
        data = os.urandom(size) if size < (1 << 20) else _pattern(size)
        path = tmp_path / name
        path.write_bytes(data)
        return str(path), data

    return make


def _pattern(size):
    block = os.urandom(1 << 16)
    reps = -(-size // len(block))
    return (block * reps)[:size]


LOOP_DESCRIPTORS = ("anon_inode:[eventfd]", "anon_inode:[io_uring]")


def open_fds():
    """Descriptors of files. Each event loop's wake-up descriptors (eventfds)
    and submission ring are left out: they live as long as the loop's
    batcher and ring, not as a file."""
    fds = set()
    for name in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{name}") not in LOOP_DESCRIPTORS:
                fds.add(name)
        except OSError:  # the listing's own descriptor, closed by now
            pass
    return fds


@contextlib.contextmanager
def one_spare_descriptor():
    """Lowers the descriptor limit so that exactly one more descriptor can be
    opened: an open succeeds, a following dup fails with EMFILE. Makes the
    dispatch backend's set-up fail honestly."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    probe = os.dup(0)
    os.close(probe)
    resource.setrlimit(resource.RLIMIT_NOFILE, (probe + 1, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


OPENAT, WRITE = "257", "1"  # x86-64 numbers of openat(2) and write(2), as /proc shows them


def blocked_calls(pid="self"):
    """The system calls that threads of process `pid` (this one unless
    given) are blocked in now: for each, its number and its arguments (hex
    strings); nothing for a process that has gone."""
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return []
    calls = []
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/syscall") as status:
                fields = status.read().split()  # "running" for a thread that is not blocked
        except OSError:
            continue
        if len(fields) > 1:
            calls.append((fields[0], fields[1:]))
    return calls


def a_thread_is_opening(pid="self", access=None):
    """Whether a thread of process `pid` (this one unless given) is blocked
    in openat(2) (a worker parked on a FIFO that nobody opens for writing,
    say); with `access` (os.O_RDONLY, os.O_WRONLY or os.O_RDWR), in an
    openat asking that access."""
    return any(number == OPENAT and (access is None or int(args[2], 16) & os.O_ACCMODE == access)
               for number, args in blocked_calls(pid))


async def until(condition, failure, timeout=30):
    """Returns once `condition()` holds, checking every few milliseconds;
    fails with `failure` after `timeout` seconds (only if something stood
    still)."""
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, failure
        await asyncio.sleep(0.005)


def use_one_worker():
    """The worker pool, at its next start, has one thread."""
    quorvex.set_worker_count(1)
    quorvex.configure({"io_worker_count": 1})


async def park_the_worker(fifo):
    """Parks the one worker in openat(2) on the FIFO `fifo` (made here): what
    is queued on the pool now stays queued. Returns the open's future."""
    os.mkfifo(fifo)
    blocker = quorvex.open_async(fifo, "rb")
    deadline = time.monotonic() + 30
    while not a_thread_is_opening() and time.monotonic() < deadline:
        await asyncio.sleep(0.005)
    return blocker


async def cleanup_behind_the_parked_worker(fifo, blocker):
    """cleanup() while the worker is parked: it drops what is queued and
    waits for the running open, which a writer appearing meanwhile ends."""
    writers = []
    opener = threading.Timer(0.2, lambda: writers.append(os.open(fifo, os.O_WRONLY)))
    opener.start()
    quorvex.cleanup()
    (await blocker)._close_impl()
    opener.join()
    os.close(writers[0])


BACKEND_VARIABLE = "QUORVEX_BACKEND"
BACKEND_NAMES = {"io_uring": "io_uring", "dispatch": "dispatch_io", "thread": "thread_pool"}


@contextlib.contextmanager
def forced_backend(name):
    """Files opened inside use the backend `name` ("io_uring", "dispatch" or "thread")."""
    previous = os.environ.get(BACKEND_VARIABLE)
    os.environ[BACKEND_VARIABLE] = BACKEND_NAMES[name]
    try:
        yield
    finally:
        if previous is None:
            del os.environ[BACKEND_VARIABLE]
        else:
            os.environ[BACKEND_VARIABLE] = previous


with forced_backend("io_uring"):
    RING_WORKS = quorvex.get_backend_info()["backend"] == "io_uring"
needs_ring = pytest.mark.skipif(not RING_WORKS, reason="io_uring cannot be set up here")


def open_with_backend(backend, path, mode="rb"):
    """An AsyncFile on the requested backend: "default" lets the selection
    choose (QUORVEX_BACKEND when the run sets it); "dispatch" and "thread"
    force one."""
    if backend == "default":
        return quorvex.AsyncFile(path, mode)
    with forced_backend(backend):
        return quorvex.AsyncFile(path, mode)


@pytest.fixture
def backend():
    """The backend of this run: CI runs the suite once per backend by setting
    QUORVEX_BACKEND, so tests need not parametrize over backends."""
    return "default"


@pytest.fixture
def opener(backend):
    return lambda path, mode="rb": open_with_backend(backend, path, mode)


def run(coro):
    return asyncio.run(coro)


@pytest.fixture(params=["asyncio", "trio"])
def loop_run(request):
    """Runs a coroutine to its end under asyncio.run, or under trio.run: a
    test taking it runs once under each (the calls it makes must be
    quorvex's, or both libraries')."""
    if request.param == "asyncio":
        return asyncio.run
    trio = pytest.importorskip("trio")
    return lambda coro: trio.run(lambda: coro)
