"""Mounts tests/short_fs (a FUSE passthrough that answers short and can fail)
over a temporary folder, built with the system compiler and libfuse3. Tests
that use it skip where it cannot be built or mounted."""

import contextlib
import os
import shutil
import subprocess
import time

import pytest

SOURCE = os.path.join(os.path.dirname(__file__), "short_fs", "short_fs.c")


def build(folder):
    """Path of the built file system program, or a skip."""
    return build_fuse_program(folder, SOURCE, "short_fs")


def build_fuse_program(folder, source, name):
    """Builds the FUSE file system `source` into `folder`/`name`; its path, or a skip."""
    compiler = shutil.which(os.environ.get("CC", "cc"))
    pkg_config = shutil.which("pkg-config")
    if not (compiler and pkg_config and os.path.exists("/dev/fuse")):
        pytest.skip("FUSE is not available here (compiler, pkg-config or /dev/fuse missing)")
    flags = subprocess.run([pkg_config, "--cflags", "--libs", "fuse3"], capture_output=True, text=True)
    if flags.returncode != 0:
        pytest.skip("libfuse3 development files are not installed")
    program = os.path.join(str(folder), name)
    subprocess.run([compiler, "-O1", "-pthread", "-o", program, source, *flags.stdout.split()], check=True)
    return program


@contextlib.contextmanager
def mounted(program, folder, **settings):
    """Mounts a fresh short file system under `folder`; yields the mount point.
    `settings` are the SHORT_FS_* variables without their prefix."""
    backing = os.path.join(str(folder), "backing")
    point = os.path.join(str(folder), "mnt")
    os.makedirs(backing, exist_ok=True)
    os.makedirs(point, exist_ok=True)
    env = dict(os.environ, **{f"SHORT_FS_{k.upper()}": str(v) for k, v in settings.items()})
    server = subprocess.Popen([program, backing, point, "-f"], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE)
    deadline = time.monotonic() + 10
    while not os.path.ismount(point):
        if server.poll() is not None or time.monotonic() > deadline:
            server.kill()
            reason = server.communicate()[1].decode(errors="replace").strip()
            pytest.skip(f"FUSE cannot be mounted here: {reason}")
        time.sleep(0.02)
    try:
        yield point
    finally:
        unmount = shutil.which("fusermount3") or shutil.which("fusermount")
        subprocess.run([unmount, "-u", point] if unmount else ["umount", point], capture_output=True)
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
