"""Mounts tests/hold_fs (a FUSE passthrough whose requests can be held in the
daemon) over a temporary folder, built with the system compiler and libfuse3,
and talks to its control socket. Tests that use it skip where it cannot be
built or mounted."""

import contextlib
import os
import queue
import select
import shutil
import socket
import subprocess
import threading

import pytest

import short_fs_mount

SOURCE = os.path.join(os.path.dirname(__file__), "hold_fs", "hold_fs.c")
MOUNT_TIMEOUT = 10


def build(folder):
    """Path of the built file system program, or a skip."""
    return short_fs_mount.build_fuse_program(folder, SOURCE, "hold_fs")


class Control:
    """The daemon's control channel: arms a hold, learns when a request has
    parked on it, releases it. Any thread may call it: one thread of its
    own reads what the daemon says and sorts answers from "parked" reports."""

    def __init__(self, path):
        self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._socket.connect(path)
        self._turn = threading.Lock()  # one question at a time
        self._answers = queue.Queue()
        self._parked = queue.Queue()  # (op, path), or None from wake()
        self._reader = threading.Thread(target=self._read, name="hold-fs-control", daemon=True)
        self._reader.start()

    def close(self):
        self._socket.shutdown(socket.SHUT_RDWR)
        self._reader.join()
        self._socket.close()

    def _read(self):
        for line in self._socket.makefile("r", encoding="utf-8"):
            word, _, rest = line.rstrip("\n").partition(" ")
            if word == "parked":
                self._parked.put(tuple(rest.split(" ", 1)))
            else:
                self._answers.put(line.rstrip("\n"))
        self._answers.put(None)

    def _ask(self, text, answer):
        """Sends `text`; returns the rest of the answer after `answer`."""
        with self._turn:
            self._socket.sendall(text.encode() + b"\n")
            try:
                line = self._answers.get(timeout=MOUNT_TIMEOUT)
            except queue.Empty:
                raise TimeoutError(f"hold_fs did not answer {text!r}") from None
        word, _, rest = (line or "").partition(" ")
        assert word == answer, f"hold_fs answered {line!r} to {text!r}"
        return rest

    def hold(self, op, path=None, every=False):
        """The next request `op` ("OPEN", "GETATTR", "FLUSH"...; several
        joined by commas), on `path` inside the mount if given, parks in the
        daemon until `release`; with `every`, each such request parks until
        the next `release(keep_armed=True)`. Forgets what parked before."""
        while not self._parked.empty():
            self._parked.get_nowait()
        words = ["hold"] + (["every"] if every else []) + [op] + ([path] if path else [])
        self._ask(" ".join(words), "armed")

    def wait_parked(self, timeout):
        """(op, path) of the request that parked; None if none did within
        `timeout` or `wake` was called first."""
        try:
            return self._parked.get(timeout=timeout)
        except queue.Empty:
            return None

    def wake(self):
        """Ends a wait_parked that is waiting now (or the next one)."""
        self._parked.put(None)

    def release(self, keep_armed=False):
        """Lets a parked request go on; disarms a hold that caught none,
        unless `keep_armed` (a hold armed while a request was parked)."""
        self._ask("release keep" if keep_armed else "release", "released")

    def limit(self, seconds):
        """A request parked from now on goes on by itself after `seconds`
        (0: never), so that a caller frozen with it cannot hang the run."""
        self._ask(f"limit {seconds}", "limited")

    def expired(self):
        """How many parked requests the limit let go since the last call."""
        return int(self._ask("expired", "expired"))

    def attr_timeout(self, seconds):
        """Answers from now on let the kernel keep attributes for `seconds`
        (0: every stat and size look-up reaches the daemon)."""
        self._ask(f"attr_timeout {seconds}", "set")


class Mount:
    """A mounted hold file system: `point` is the mount, `backing` the folder
    it passes through to, `control` its channel."""

    def __init__(self, point, backing, control):
        self.point, self.backing, self.control = point, backing, control

    def inner(self, path):
        """The path inside the mount that the daemon reports for `path`."""
        return "/" + os.path.relpath(path, self.point)


def _wait_ready(server, log):
    """Waits for the daemon's "ready" line; skips with its error otherwise."""
    ready, _, _ = select.select([server.stdout], [], [], MOUNT_TIMEOUT)
    if ready and server.stdout.readline().strip() == b"ready":
        return
    server.kill()
    server.wait()
    with open(log, errors="replace") as errors:
        reason = errors.read().strip()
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
    go to FUSE as "-o" options; what the daemon says goes to hold_fs.log
    there. Whatever is held is released before the unmount."""
    backing = os.path.join(str(folder), "backing")
    point = os.path.join(str(folder), "mnt")
    channel = os.path.join(str(folder), "control")
    os.makedirs(backing, exist_ok=True)
    os.makedirs(point, exist_ok=True)
    env = dict(os.environ, HOLD_FS_CONTROL=channel,
               **{f"HOLD_FS_{k.upper()}": str(v) for k, v in settings.items()})
    command = [program, backing, point, "-f"] + (["-o", ",".join(options)] if options else [])
    log = os.path.join(str(folder), "hold_fs.log")  # a file: a pipe nobody reads would fill up
    with open(log, "wb") as errors:
        server = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=errors)
    _wait_ready(server, log)
    control = None
    try:
        control = Control(channel)
        yield Mount(point, backing, control)
    finally:
        if control is not None:
            control.release()
            control.close()
        _unmount(point, server)
