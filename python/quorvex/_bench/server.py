"""Rows s1 and s2: an aiohttp server whose handlers do their file I/O through
each contender, under a bounded loopback load.

The server runs in a child process on the cell's kind of loop; the load
comes from this process: CONNECTIONS keep-alive connections, each sending
its next request when the last answer is in, for a fixed stretch. s1 serves
a few cached static files (opened, read whole and closed per request, as a
static handler does); s2 appends one log line per request to a file the
server opened once. The baseline handler does plain blocking open/read/write
inside the handler. Figures: requests/s and p50/p99 latency, each also as a
ratio to the baseline handler's on the same loop.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import ctypes
import importlib.util
import os
import random
import re
import signal
import socket
import statistics
import sys
import threading
import time
from typing import Any

from .child import child_command
from .contenders import OffloadContender, load_contenders
from .fixture import Fixture
from .loops import run_on_new_loop
from .model import Measurement, Row, RunEnv, ShortIO, Workload
from .settings import KiB
from . import userfiles

CONNECTIONS = 32
STATIC_SIZES = (16 * KiB, 64 * KiB, 128 * KiB, 256 * KiB)
WARM_REQUESTS = 256          # per figure, before the timed stretch, not counted
START_TIMEOUT_S = 60.0       # the child imports its library and aiohttp, then says "ready"
STOP_TIMEOUT_S = 10.0
CONTENT_LENGTH = re.compile(rb"\r\ncontent-length: *(\d+)", re.IGNORECASE)


class ServerError(Exception):
    """The server child failed to start, answered wrongly or lost a log line."""


# --- the server (child process) ----------------------------------------------------

def _read_whole(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()


def _static_reader(c: Any):
    """``await read(path)``: the whole file, the way this contender's user reads one."""
    if c.name == "sync":
        async def read_inline(path: str) -> bytes:
            return _read_whole(path)
        return read_inline
    if isinstance(c, OffloadContender):   # one hop for open, read and close
        return lambda path: c.submit(_read_whole, path)
    open_file = userfiles.opener(c)

    async def read(path: str) -> bytes:
        async with open_file(path, "rb") as f:
            return await f.read()
    return read


def _stop_on_eof(loop: asyncio.AbstractEventLoop, stop: asyncio.Event) -> None:
    """The parent closes our stdin to stop us, or dies and it closes itself."""
    sys.stdin.buffer.read()
    with contextlib.suppress(RuntimeError):   # the loop is already closed
        loop.call_soon_threadsafe(stop.set)


async def serve_until_stopped(app: Any) -> None:
    """Serves the aiohttp `app` on a loopback port, says "ready PORT" on
    stdout, and returns once told to stop (a signal, or the parent closing
    our stdin)."""
    from aiohttp import web

    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    threading.Thread(target=_stop_on_eof, args=(loop, stop), daemon=True).start()
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    try:
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", 0))
        await web.SockSite(runner, sock, backlog=256).start()
        print(f"ready {sock.getsockname()[1]}", flush=True)
        await stop.wait()
    finally:
        await runner.cleanup()


async def _serve(c: Any, static: list[str], log_path: str) -> None:
    from aiohttp import web

    read = _static_reader(c)
    async with userfiles.opener(c)(log_path, "ab", buffering=0) as log:
        async def serve_static(request: Any) -> Any:
            return web.Response(body=await read(static[int(request.match_info["i"])]))

        async def append_log(request: Any) -> Any:
            await log.write(f"{time.time():.6f} {request.remote} GET {request.path_qs}\n".encode())
            return web.Response(body=b"ok")

        app = web.Application()
        app.router.add_get("/static/{i}", serve_static)
        app.router.add_get("/log", append_log)
        await serve_until_stopped(app)


def die_with_parent() -> None:
    with contextlib.suppress(OSError, AttributeError):
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)   # PR_SET_PDEATHSIG


def run_child(parser: argparse.ArgumentParser, argv: list[str], serve: Any) -> int:
    """A server child's body: `parser`'s arguments and --contender and
    --loop; then ``serve(contender, args)`` on a loop of that kind."""
    parser.add_argument("--contender", required=True)
    parser.add_argument("--loop", required=True)
    args = parser.parse_args(argv)
    die_with_parent()
    loaded = load_contenders([args.contender])
    if not loaded.contenders:
        print(f"not loaded: {loaded.skipped.get(args.contender)}", flush=True)
        return 1
    run_on_new_loop(args.loop, lambda: serve(loaded.contenders[0], args))
    return 0


def server_child(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="quorvex-bench-server-child")
    parser.add_argument("--log", required=True)
    parser.add_argument("static", nargs="+")
    return run_child(parser, argv, lambda c, args: _serve(c, args.static, args.log))


# --- the load (this process) ---------------------------------------------------------

def _static_files(fx: Fixture) -> list[str]:
    paths = []
    for i, size in enumerate(STATIC_SIZES):
        path = os.path.join(fx.root, f"static-{size // KiB}k.bin")
        if not os.path.exists(path):
            with open(path, "wb") as out:
                out.write(random.Random(fx.seed + 20 + i).randbytes(size))
        paths.append(path)
    return paths


async def _request(reader, writer, target: bytes) -> int:
    writer.write(b"GET " + target + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    head = await reader.readuntil(b"\r\n\r\n")
    length = CONTENT_LENGTH.search(head)
    if not head.startswith(b"HTTP/1.1 200") or length is None:
        raise ServerError(f"GET {target.decode()}: {head.splitlines()[0].decode()!r}")
    return len(await reader.readexactly(int(length.group(1))))


async def _load(port: int, targets: list[tuple[bytes, int]], *, seconds: float = 0.0,
                count: int = 0) -> tuple[list[float], int, float]:
    """CONNECTIONS clients, each one request at a time, over `targets` in
    turn, for `seconds` or until `count` requests went out: (latencies,
    bytes, elapsed)."""
    latencies: list[float] = []
    sent = 0
    nbytes = 0
    start = time.perf_counter()
    end = start + seconds

    async def client() -> None:
        nonlocal sent, nbytes
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        try:
            while (time.perf_counter() < end) if seconds else (sent < count):
                target, want = targets[sent % len(targets)]
                sent += 1
                began = time.perf_counter()
                got = await _request(reader, writer, target)
                latencies.append(time.perf_counter() - began)
                if got != want:
                    raise ShortIO(f"GET {target.decode()}: {got} bytes, expected {want}")
                nbytes += got
        finally:
            writer.close()
            with contextlib.suppress(OSError):
                await writer.wait_closed()

    await asyncio.gather(*(client() for _ in range(CONNECTIONS)))
    return latencies, nbytes, time.perf_counter() - start


def _figures(latencies: list[float], nbytes: int, elapsed: float) -> Measurement:
    ordered = sorted(latencies)
    p99 = ordered[min(len(ordered) - 1, int(0.99 * len(ordered)))]
    # One "op" is one request: the time is per request, the bytes per answer.
    return Measurement(elapsed / len(ordered), 1, nbytes // len(ordered), {
        "requests": len(ordered),
        "rps": len(ordered) / elapsed,
        "p50_ms": statistics.median(ordered) * 1e3,
        "p99_ms": p99 * 1e3,
    })


async def _measure(port: int, targets, seconds: float) -> Measurement:
    await _load(port, targets, count=WARM_REQUESTS)
    return _figures(*await _load(port, targets, seconds=seconds))


async def stop_child(proc) -> None:
    if proc.returncode is None:
        with contextlib.suppress(OSError):
            proc.stdin.close()
        try:
            await asyncio.wait_for(proc.wait(), STOP_TIMEOUT_S)
        except asyncio.TimeoutError:
            proc.kill()
            await proc.wait()


@contextlib.asynccontextmanager
async def started_child(entry: str, args: list[str], err_path: str):
    """The server child ``entry(args)``, its stderr in `err_path`: yields its
    port once it is ready; stops it afterwards, and raises ServerError if it
    then exits with an error."""
    with open(err_path, "wb") as err:
        proc = await asyncio.create_subprocess_exec(
            *child_command(entry, args), stdin=asyncio.subprocess.PIPE,
            stdout=asyncio.subprocess.PIPE, stderr=err)
    try:
        line = await asyncio.wait_for(proc.stdout.readline(), START_TIMEOUT_S)
        if not line.startswith(b"ready "):
            raise ServerError(f"server did not start: {line.decode().strip() or _tail(err_path)}")
        yield int(line.split()[1])
    finally:
        await stop_child(proc)
    if proc.returncode != 0:
        raise ServerError(f"server exit {proc.returncode}: {_tail(err_path)}")


def _tail(path: str) -> str:
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = f.read().strip().splitlines()
    return lines[-1] if lines else "no output"


def _check_log(path: str, want: int) -> None:
    with open(path, "rb") as f:
        lines = f.read().split(b"\n")
    if lines[-1] != b"" or len(lines) - 1 != want or not all(
            line.endswith(b" GET /log") for line in lines[:-1]):
        raise ServerError(f"log: {len(lines) - 1} lines (whole or not), expected {want} whole")


def without_aiohttp(env: RunEnv, rows) -> bool:
    """Whether aiohttp is missing, the rows marked not run if so."""
    if importlib.util.find_spec("aiohttp") is not None:
        return False
    env.not_run(rows, "aiohttp is not installed (it comes with the bench extra)")
    return True


async def run_server(c: Any, fx: Fixture, env: RunEnv) -> dict:
    if without_aiohttp(env, ("s1", "s2")):
        return {}
    static = _static_files(fx)
    for path in static:
        _read_whole(path)   # cached
    log_path, err_path = fx.scratch_path("server-log"), fx.scratch_path("server-err")
    seconds = fx.sizes.server_ms / 1e3
    try:
        async with started_child("server_child", ["--contender", c.name, "--loop", env.loop_name,
                                                  "--log", log_path, *static], err_path) as port:
            s1 = await _measure(port, [(f"/static/{i}".encode(), size)
                                       for i, size in enumerate(STATIC_SIZES)], seconds)
            s2 = await _measure(port, [(b"/log", 2)], seconds)
        _check_log(log_path, WARM_REQUESTS + s2.extra["requests"])
    finally:
        for path in (log_path, err_path):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(path)
    return {"s1": s1, "s2": s2}


_FIGURES = ("rps", "p50_ms", "p99_ms")
SERVER_NOTE = ("the server is a child process on the same kind of loop as the client; "
               "'req/s x sync' above 1 and 'p99 x sync' below 1 beat the plain blocking "
               "handler on the same loop")
_LOAD = f"{CONNECTIONS} keep-alive loopback connections"
SERVER = Workload("s", (
    Row("s1", lambda s: f"server: aiohttp static files of {'/'.join(str(n // KiB) for n in STATIC_SIZES)} "
                        f"KiB, open+read+close per request, {_LOAD}, {s.server_ms / 1e3:g} s",
        ratioed=_FIGURES),
    Row("s2", lambda s: f"server: aiohttp, one log line appended per request to a shared file, "
                        f"{_LOAD}, {s.server_ms / 1e3:g} s", ratioed=_FIGURES),
), run_server, memory=False)
