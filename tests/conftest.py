"""Shared fixtures: data files, backend selection and resource accounting."""

import asyncio
import contextlib
import os
import resource

import pytest

import quorvex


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
    opened: an open succeeds, a following dup fails with EMFILE."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    probe = os.dup(0)
    os.close(probe)
    resource.setrlimit(resource.RLIMIT_NOFILE, (probe + 1, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


@contextlib.contextmanager
def backend_choice(name):
    """QUORVEX_BACKEND set to `name` for the files opened inside."""
    saved = os.environ.get("QUORVEX_BACKEND")
    os.environ["QUORVEX_BACKEND"] = name
    try:
        yield
    finally:
        if saved is None:
            del os.environ["QUORVEX_BACKEND"]
        else:
            os.environ["QUORVEX_BACKEND"] = saved


def open_with_backend(backend, path, mode="rb"):
    """An AsyncFile on the requested backend: "default" lets the factory
    choose (QUORVEX_BACKEND, else the first that works here); "thread"
    forces the worker-pool backend; "dispatch" the dispatch backend (which
    serves through worker and channel threads, as "thread" does)."""
    if backend == "thread":
        with backend_choice("thread_pool"):
            return quorvex.AsyncFile(path, mode)
    if backend == "dispatch":
        with backend_choice("dispatch_io"):
            return quorvex.AsyncFile(path, mode)
    return quorvex.AsyncFile(path, mode)


@pytest.fixture(params=["default", "thread"])
def backend(request):
    return request.param


@pytest.fixture
def opener(backend):
    return lambda path, mode="rb": open_with_backend(backend, path, mode)


def run(coro):
    return asyncio.run(coro)
