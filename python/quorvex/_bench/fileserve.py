"""Rows w1-w4: an aiohttp server sending large files that are not cached, to
a few clients at once, with the longest stall of its loop measured inside it.

The server runs in a child process on the cell's kind of loop; the clients
(this process) each download one file of their own (``served_file`` bytes), evicted from
the page cache first. Rows w1 and w3 throttle the disk's reads to
THROTTLE_MB_S with a block-I/O cgroup around the server (cgroup v1's blkio
or v2's io controller, where this machine lets the benchmark make one; the
"disk limit" column says which was used); w2 and w4 take the disk as it is.
w1 and w2 serve through the contender's FileResponse (the baseline:
aiohttp's own, which sends with loop.sendfile; quorvex:
quorvex.aiohttp.FileResponse); w3 and w4 through a handler calling
quorvex.sendfile, beside the same baseline figures. Inside the server a timer
due every TICK_S notes how late it ran: the longest lateness is the loop's
longest stall over the downloads.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import os
import sys
import time
from typing import Any, Optional

from .child import child_command
from .contenders import BASELINE, load_contenders
from .fixture import Fixture, evict, write_file
from .loops import run_on_new_loop
from .model import Measurement, Row, RunEnv, ShortIO, Workload
from .server import die_with_parent, serve_until_stopped, stop_child
from .settings import MiB

__all__ = ["FILESERVE", "fileserve_child"]

CLIENTS = 4
THROTTLE_MB_S = 100
TICK_S = 0.001
START_TIMEOUT_S = 60.0
STOP_TIMEOUT_S = 10.0
DOWNLOAD_TIMEOUT_S = 120.0
_CGROUP_V1 = "/sys/fs/cgroup/blkio"
_CGROUP_V2 = "/sys/fs/cgroup"
_SERVED = ("sync", "quorvex")   # aiohttp's FileResponse and quorvex's
_SAID: set = set()   # why the disk could not be throttled, said once per run


class FileServerError(Exception):
    """The server child failed to start or answered wrongly."""


# --- the server (child process) ----------------------------------------------------

class _StallWatch:
    """A timer due every TICK_S; ``take()`` gives the longest it ran late
    since the last ``take()``, in ms."""

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self._loop = loop
        self._due = time.perf_counter() + TICK_S
        self._longest = 0.0
        loop.call_later(TICK_S, self._tick)

    def _tick(self) -> None:
        now = time.perf_counter()
        self._longest = max(self._longest, now - self._due)
        self._due = now + TICK_S
        self._loop.call_later(TICK_S, self._tick)

    def take(self) -> float:
        longest, self._longest = self._longest, 0.0
        return longest * 1e3


def _handlers(contender: str, paths: list[str]):
    from aiohttp import web

    if contender == BASELINE:
        file_response = web.FileResponse
    else:
        import quorvex.aiohttp
        file_response = quorvex.aiohttp.FileResponse

    async def serve_file(request: Any) -> Any:
        return file_response(paths[int(request.match_info["i"])])

    async def send_file(request: Any) -> Any:
        import quorvex

        path = paths[int(request.match_info["i"])]
        response = web.StreamResponse()
        response.content_length = (await quorvex.os.stat(path)).st_size
        await response.prepare(request)
        async with quorvex.open(path, "rb") as f:
            await quorvex.sendfile(response, f)
        return response
    return serve_file, send_file


async def _serve(contender: str, paths: list[str]) -> None:
    from aiohttp import web

    watch = _StallWatch(asyncio.get_running_loop())
    serve_file, send_file = _handlers(contender, paths)

    async def stall(request: Any) -> Any:
        return web.Response(text=f"{watch.take():.3f}")

    app = web.Application()
    app.router.add_get("/file/{i}", serve_file)
    app.router.add_get("/send/{i}", send_file)
    app.router.add_get("/stall", stall)
    await serve_until_stopped(app)


def fileserve_child(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="quorvex-bench-fileserve-child")
    parser.add_argument("--contender", required=True)
    parser.add_argument("--loop", required=True)
    parser.add_argument("--cgroup", help="the cgroup's cgroup.procs to join before anything runs")
    parser.add_argument("paths", nargs="+")
    args = parser.parse_args(argv)
    die_with_parent()
    if args.cgroup:
        with open(args.cgroup, "w") as procs:   # every thread started later inherits it
            procs.write(str(os.getpid()))
    loaded = load_contenders([args.contender])
    if not loaded.contenders:
        print(f"not loaded: {loaded.skipped.get(args.contender)}", flush=True)
        return 1
    use_backend = getattr(loaded.contenders[0], "use_backend", None)
    if use_backend is not None:
        use_backend()
    run_on_new_loop(args.loop, lambda: _serve(args.contender, args.paths))
    return 0


# --- the throttle ---------------------------------------------------------------------

def _whole_disk(path: str) -> str:
    """major:minor of the disk holding `path` (a partition's disk)."""
    dev = os.stat(path).st_dev
    node = f"/sys/dev/block/{os.major(dev)}:{os.minor(dev)}"
    if not os.path.exists(node):
        raise OSError(f"{os.major(dev)}:{os.minor(dev)} is not a block device (no disk under it)")
    if os.path.exists(os.path.join(node, "partition")):
        with open(os.path.join(node, "..", "dev")) as f:
            return f.read().strip()
    return f"{os.major(dev)}:{os.minor(dev)}"


class Throttle:
    """A cgroup limiting reads from one disk to THROTTLE_MB_S; ``procs`` is
    the file a process writes its pid to, to join it."""

    def __init__(self, root: str) -> None:
        disk = _whole_disk(root)
        name = f"quorvex-bench-{os.getpid()}"
        limit = THROTTLE_MB_S * 1000 * 1000
        if os.path.isdir(_CGROUP_V1):
            self.path = os.path.join(_CGROUP_V1, name)
            os.mkdir(self.path)
            self._write("blkio.throttle.read_bps_device", f"{disk} {limit}")
        else:
            # The io controller must already be on for child groups: turning it
            # on would change the machine's cgroup tree beyond this run.
            with open(os.path.join(_CGROUP_V2, "cgroup.subtree_control")) as f:
                if "io" not in f.read().split():
                    raise OSError("the cgroup v2 io controller is not enabled for child groups")
            self.path = os.path.join(_CGROUP_V2, name)
            os.mkdir(self.path)
            self._write("io.max", f"{disk} rbps={limit}")
        self.procs = os.path.join(self.path, "cgroup.procs")

    def _write(self, name: str, value: str) -> None:
        try:
            with open(os.path.join(self.path, name), "w") as f:
                f.write(value)
        except OSError:
            self.close()
            raise

    def close(self) -> None:
        with contextlib.suppress(OSError):
            os.rmdir(self.path)


def make_throttle(root: str) -> tuple[Optional[Throttle], str]:
    try:
        return Throttle(root), ""
    except OSError as exc:
        return None, f"no throttled disk here ({exc}): they take the disk as it is (disk limit n/a)"


# --- the load (this process) ---------------------------------------------------------

def _files(fx: Fixture) -> list[str]:
    paths = []
    for i in range(CLIENTS):
        path = os.path.join(fx.root, f"served-{i}.bin")
        if not os.path.exists(path):
            write_file(path, fx.sizes.served_file, fx.seed + 40 + i, durable=True)
        paths.append(path)
    return paths


async def _get(port: int, target: str) -> tuple[bytes, int]:
    """One request on a new connection: (status line, body bytes read)."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        writer.write(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
        head = await reader.readuntil(b"\r\n\r\n")
        got = 0
        while chunk := await reader.read(1 << 20):
            got += len(chunk)
        return head.split(b"\r\n", 1)[0], got
    finally:
        writer.close()
        with contextlib.suppress(OSError):
            await writer.wait_closed()


async def _download(port: int, route: str, paths: list[str], size: int) -> Measurement:
    for path in paths:
        evict(path)
    _, stall_before = await _get(port, "/stall")   # resets the watch
    start = time.perf_counter()
    answers = await asyncio.wait_for(asyncio.gather(
        *(_get(port, f"/{route}/{i}") for i in range(len(paths)))), DOWNLOAD_TIMEOUT_S)
    elapsed = time.perf_counter() - start
    for status, got in answers:
        if not status.startswith(b"HTTP/1.1 200"):
            raise FileServerError(f"GET /{route}: {status.decode()!r}")
        if got != size:
            raise ShortIO(f"GET /{route}: {got} bytes, expected {size}")
    return Measurement(elapsed, len(paths), size * len(paths),
                       {"max_stall_ms": await _stall(port)})


async def _stall(port: int) -> float:
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        writer.write(b"GET /stall HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        answer = await reader.read()
        return float(answer.rsplit(b"\r\n\r\n", 1)[1])
    finally:
        writer.close()


async def _with_server(c: Any, env: RunEnv, paths: list[str], cgroup: Optional[str], routes):
    """Starts the server child (in `cgroup` when given) and downloads through each route."""
    args = ["--contender", c.name, "--loop", env.loop_name, *paths]
    if cgroup:
        args[:0] = ["--cgroup", cgroup]
    proc = await asyncio.create_subprocess_exec(
        *child_command("fileserve_child", args),
        stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
    try:
        line = await asyncio.wait_for(proc.stdout.readline(), START_TIMEOUT_S)
        if not line.startswith(b"ready "):
            raise FileServerError(f"server did not start: {line.decode().strip()}")
        port = int(line.split()[1])
        size = os.path.getsize(paths[0])
        return [await _download(port, route, paths, size) for route in routes]
    finally:
        await stop_child(proc)


async def run_fileserve(c: Any, fx: Fixture, env: RunEnv) -> dict:
    import importlib.util

    rows = ("w1", "w2", "w3", "w4")
    if importlib.util.find_spec("aiohttp") is None:
        env.unsupported.update({row: "aiohttp is not installed (it comes with the bench extra)"
                                for row in rows})
        return {}
    if c.name not in _SERVED:
        env.unsupported.update({row: "these rows compare aiohttp's FileResponse with quorvex's"
                                for row in rows})
        return {}
    paths = _files(fx)
    # The baseline's figures stand beside both of quorvex's ways of serving.
    routes = ("file",) if c.name == BASELINE else ("file", "send")
    throttle, why_not = make_throttle(fx.root)
    if throttle is None and why_not not in _SAID:
        _SAID.add(why_not)
        print(f"rows w1, w3: {why_not}", file=sys.stderr)
    try:
        throttled = await _with_server(c, env, paths, throttle.procs if throttle else None, routes)
    finally:
        if throttle is not None:
            throttle.close()
    plain = await _with_server(c, env, paths, None, routes)
    limit = THROTTLE_MB_S if throttle is not None else None
    for m in throttled:
        m.extra["disk_limit_mb_s"] = limit
    out = {"w1": throttled[0], "w2": plain[0]}
    out["w3"], out["w4"] = (throttled[-1], plain[-1])
    return out


def _title(what: str) -> Any:
    return lambda s: (f"file server: aiohttp, {CLIENTS} clients, {s.served_file // MiB} MiB "
                      f"evicted files, {what}")


FILESERVE = Workload("w", (
    Row("w1", _title(f"disk reads throttled to {THROTTLE_MB_S} MB/s, the contender's FileResponse"),
        ratioed=("max_stall_ms",)),
    Row("w2", _title("the disk as it is, the contender's FileResponse"), ratioed=("max_stall_ms",)),
    Row("w3", _title("throttled as w1, a quorvex.sendfile handler (sync: aiohttp's FileResponse)"),
        ratioed=("max_stall_ms",)),
    Row("w4", _title("the disk as it is, a quorvex.sendfile handler"), ratioed=("max_stall_ms",)),
), run_fileserve, memory=False)
