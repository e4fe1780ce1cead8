"""Opening a file costs one open(2), whether it succeeds or fails, and the
backend is chosen from that descriptor; a backend passed over says why in
the backend report."""

import errno
import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import quorvex
from quorvex import _quorvex
from quorvex.__main__ import describe
from conftest import forced_backend, needs_ring

# name -> (how the path is prepared, mode, the exception expected or None)
CASES = {
    "existing": ("file", "rb", None),
    "existing_rw": ("file", "r+b", None),
    "appending": ("file", "ab", None),
    "created": ("absent", "wb", None),
    "missing": ("absent", "rb", "FileNotFoundError"),
    "exclusive_taken": ("file", "xb", "FileExistsError"),
    "directory": ("directory", "rb", "IsADirectoryError"),
    "under_a_file": ("under_file", "rb", "FileNotFoundError"),
}

# Runs every case through AsyncFile, then through open_async, and prints
# each outcome; the parent counts the opens per path in the trace.
SCRIPT = textwrap.dedent("""
    import asyncio, json, sys
    import quorvex
    cases = json.loads(sys.argv[1])
    outcome = {}

    def record(key, action):
        try:
            f = action()
            outcome[key] = None
            return f
        except OSError as e:
            outcome[key] = type(e).__name__

    for name, (path, mode) in cases.items():
        f = record("sync:" + name, lambda: quorvex.AsyncFile(path["sync"], mode))
        if f is not None:
            f.close()

    async def main():
        for name, (path, mode) in cases.items():
            try:
                f = await quorvex.open_async(path["async"], mode)
                outcome["async:" + name] = None
                await f.close()
            except OSError as e:
                outcome["async:" + name] = type(e).__name__

    asyncio.run(main())
    print(json.dumps(outcome))
""")


def prepare(root, kind, name):
    path = os.path.join(root, name)
    if kind == "file":
        with open(path, "wb") as f:
            f.write(b"x" * 100)
    elif kind == "directory":
        os.mkdir(path)
    elif kind == "under_file":
        with open(path, "wb"):
            pass
        path = os.path.join(path, "inside")
    return path


@pytest.fixture(scope="module")
def traced(tmp_path_factory):
    """Outcomes and openat counts per path of one traced run of every case."""
    strace = shutil.which("strace")
    if strace is None:
        pytest.skip("strace is not installed")
    root = str(tmp_path_factory.mktemp("open_once"))
    cases = {
        name: ({way: prepare(root, kind, f"{name}-{way}") for way in ("sync", "async")}, mode)
        for name, (kind, mode, _) in CASES.items()
    }
    trace = os.path.join(root, "trace")
    result = subprocess.run(
        [strace, "-f", "-qq", "-e", "trace=openat,openat2", "-o", trace, sys.executable, "-c", SCRIPT,
         json.dumps(cases)],
        capture_output=True, text=True, timeout=120,
    )
    if result.returncode != 0 and "ptrace" in result.stderr:
        pytest.skip("tracing is not permitted here")
    assert result.returncode == 0, result.stderr
    with open(trace) as f:
        lines = f.read().splitlines()

    # A lookup the name cache refused (EAGAIN) opened nothing: the open is
    # then made the waiting way, and that one counts.
    def opens(path):
        return sum(f'"{path}"' in line and not ("RESOLVE_CACHED" in line and "EAGAIN" in line) for line in lines)

    outcome = json.loads(result.stdout)
    return {
        (way, name): (outcome[f"{way}:{name}"], opens(paths[way]))
        for name, (paths, _) in cases.items()
        for way in ("sync", "async")
    }


@pytest.mark.parametrize("name", CASES)
def test_an_async_file_opens_its_path_once(traced, name):
    expected = CASES[name][2]
    assert traced[("sync", name)] == (expected, 1)


@pytest.mark.parametrize("name", CASES)
def test_open_async_opens_its_path_at_most_once(traced, name):
    # Through the loop's ring the open is no system call of its own: none
    # shows in the trace.
    expected = CASES[name][2]
    error, opens = traced[("async", name)]
    assert error == expected and opens <= 1, (error, opens)


@pytest.fixture
def ring_setup_fails():
    with forced_backend("io_uring"):
        _quorvex._force_io_uring_setup_error(errno.EPERM)
        try:
            yield
        finally:
            _quorvex._force_io_uring_setup_error(0)


def test_a_backend_passed_over_is_named_with_its_reason(ring_setup_fails, tmp_path):
    info = quorvex.get_backend_info()
    assert info["backend"] in ("dispatch_io", "thread_pool")
    reason = info["fallback_reason"]
    assert reason.startswith("io_uring: io_uring_setup failed: "), reason
    assert os.strerror(errno.EPERM) in reason
    assert f"fell back: {reason}" in describe()
    # The file itself still opens, on the next backend of the chain.
    path = tmp_path / "f"
    path.write_bytes(b"abc")
    quorvex.AsyncFile(str(path)).close()


@needs_ring
def test_nothing_passed_over_reports_no_reason():
    with forced_backend("io_uring"):
        info = quorvex.get_backend_info()
    assert info["backend"] == "io_uring" and "fallback_reason" not in info
    assert "fell back" not in describe()

