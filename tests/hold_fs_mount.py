"""Mounts tests/hold_fs (a FUSE passthrough whose requests can be held in the
daemon) over a temporary folder, built with the system compiler and libfuse3,
and talks to its control socket. Tests that use it skip where it cannot be
built or mounted."""

import contextlib
import os
import select
import shutil
import socket
import subprocess
import time

import pytest

SOURCE = os.path.join(os.path.dirname(__file__), "hold_fs", "hold_fs.c")
MOUNT_TIMEOUT = 10


def build(folder):
    """Path of the built file system program, or a skip."""
    compiler = shutil.which(os.environ.get("CC", "cc"))
    pkg_config = shutil.which("pkg-config")
    if not (compiler and pkg_config and os.path.exists("/dev/fuse")):
        pytest.skip("FUSE is not available here (compiler, pkg-config or /dev/fuse missing)")
    flags = subprocess.run([pkg_config, "--cflags", "--libs", "fuse3"], capture_output=True, text=True)
    if flags.returncode != 0:
        pytest.skip("libfuse3 development files are not installed")
    program = os.path.join(str(folder), "hold_fs")
    subprocess.run([compiler, "-O1", "-pthread", "-o", program, SOURCE, *flags.stdout.split()], check=True)
    return program


class Control:
    """The daemon's control channel: arms a hold, learns when a request has
    parked on it, releases it. Blocking calls, each with a timeout; one
    thread at a time."""

    def __init__(self, path):
        self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._socket.connect(path)
        self._pending = b""
        self.late = []  # "parked" reports read while waiting for another answer

    def close(self):
        self._socket.close()

    def _line(self, timeout, wake_fd=None):
        """The next line from the daemon; None once `timeout` passes or
        `wake_fd` becomes readable first."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self._pending:
            watched = [self._socket] + ([wake_fd] if wake_fd is not None else [])
            ready, _, _ = select.select(watched, [], [], max(0.0, deadline - time.monotonic()))
            if self._socket not in ready:
                return None
            chunk = self._socket.recv(4096)
            if not chunk:
                raise ConnectionError("hold_fs closed its control channel")
            self._pending += chunk
        line, self._pending = self._pending.split(b"\n", 1)
        return line.decode()

    def _ask(self, text, timeout=MOUNT_TIMEOUT):
        self._socket.sendall(text.encode() + b"\n")
        while True:
            line = self._line(timeout)
            if line is None:
                raise TimeoutError(f"hold_fs did not answer {text!r}")
            if not line.startswith("parked "):
                return line
            self.late.append(tuple(line.split(" ", 2)[1:]))

    def hold(self, op, path=None):
        """The next request `op` ("OPEN", "GETATTR", "FLUSH"...), on `path`
        inside the mount if given, parks in the daemon until `release`."""
        answer = self._ask(f"hold {op} {path}" if path else f"hold {op}")
        assert answer == "armed", answer

    def wait_parked(self, timeout, wake_fd=None):
        """(op, path) of the request that parked, or None if none did before
        `timeout` or before `wake_fd` became readable."""
        if self.late:
            return self.late.pop(0)
        line = self._line(timeout, wake_fd)
        if line is None:
            return None
        assert line.startswith("parked "), line
        return tuple(line.split(" ", 2)[1:])

    def release(self):
        """Lets a parked request go on, or disarms a hold that caught none."""
        answer = self._ask("release")
        assert answer == "released", answer

    def expire(self, path):
        """Drops the kernel's cached attributes of `path`; False where the
        kernel holds no such name."""
        return self._ask(f"expire {path}") == "expired"


class Mount:
    """A mounted hold file system: `point` is the mount, `backing` the folder
    it passes through to, `control` its channel."""

    def __init__(self, point, backing, control):
        self.point, self.backing, self.control = point, backing, control

    def inner(self, path):
        """The path inside the mount that the daemon reports for `path`."""
        return "/" + os.path.relpath(path, self.point)


def _wait_ready(server):
    """Waits for the daemon's "ready" line; skips with its error otherwise."""
    ready, _, _ = select.select([server.stdout], [], [], MOUNT_TIMEOUT)
    if ready and server.stdout.readline().strip() == b"ready":
        return
    server.kill()
    reason = server.communicate()[1].decode(errors="replace").strip()
    pytest.skip(f"FUSE cannot be mounted here: {reason or 'no answer'}")


def _unmount(point, server):
    unmount = shutil.which("fusermount3") or shutil.which("fusermount")
    subprocess.run([unmount, "-u", point] if unmount else ["umount", point], capture_output=True)
    try:
        server.wait(timeout=MOUNT_TIMEOUT)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()
        subprocess.run([unmount, "-uz", point] if unmount else ["umount", "-l", point], capture_output=True)


@contextlib.contextmanager
def mounted(program, folder, options=(), **settings):
    """Mounts a fresh hold file system under `folder`; yields a Mount.
    `settings` are the HOLD_FS_* variables without their prefix; `options`
    go to FUSE as "-o" options. Whatever is held is released before the
    unmount."""
    backing = os.path.join(str(folder), "backing")
    point = os.path.join(str(folder), "mnt")
    channel = os.path.join(str(folder), "control")
    os.makedirs(backing, exist_ok=True)
    os.makedirs(point, exist_ok=True)
    env = dict(os.environ, HOLD_FS_CONTROL=channel,
               **{f"HOLD_FS_{k.upper()}": str(v) for k, v in settings.items()})
    command = [program, backing, point, "-f"] + (["-o", ",".join(options)] if options else [])
    server = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    _wait_ready(server)
    control = None
    try:
        control = Control(channel)
        yield Mount(point, backing, control)
    finally:
        if control is not None:
            control.release()
            control.close()
        _unmount(point, server)
