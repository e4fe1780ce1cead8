"""Rows m1 and m2: an aiohttp server streaming large files, and how long its loop waits.

The server runs in a child process on the cell's kind of loop, as rows s1
and s2 do. Its handler opens the requested file through the contender and
loops ``chunk = await read_at(offset, 1 MiB)`` then ``await
resp.write(chunk)`` to the end (for the executor, ``loop.run_in_executor(None,
os.pread, ...)``; for the baseline, ``os.pread`` inside the handler). Beside
it a sleep(0) ticker records every loop turn; its p99 and longest gap over
the timed stretch are the loop's stalls. The load comes from this process:
CONNECTIONS keep-alive connections, each fetching its own file again and
again for a fixed stretch, reading the body as it arrives. m1 serves the
files from the page cache; m2 drops each file's pages (posix_fadvise
DONTNEED, as row c does) before each request, so the reads go to the disk.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import json
import os
import time
from typing import Any

from .fixture import Fixture, evict, write_file
from .loops import Ticker
from .model import Measurement, Row, RunEnv, ShortIO, Workload
from .server import (CONTENT_LENGTH, ServerError, run_child, serve_until_stopped, started_child,
                     without_aiohttp)
from .settings import MiB

CONNECTIONS = 4
CHUNK = 1 * MiB


# --- the server (child process) ----------------------------------------------------

async def _send_file(c: Any, path: str, size: int, resp: Any) -> None:
    h = await c.open(path, "rb")
    try:
        offset = 0
        while offset < size:
            chunk = await c.read_at(h, offset, CHUNK)
            if not chunk:
                raise ShortIO(f"{path}: end of file at {offset}, expected {size}")
            await resp.write(chunk)
            offset += len(chunk)
    finally:
        await c.close(h)


def _p99_over_time(gaps: list[float]) -> float:
    """The gap that the loop spent 1% of the stretch in longer gaps than: a
    percentile over time, not over turns, since how many short turns an idle
    loop spins through depends on the loop, not on what stalls it."""
    ordered = sorted(gaps, reverse=True)
    share, spent = 0.01 * sum(ordered), 0.0
    for gap in ordered:
        spent += gap
        if spent >= share:
            return gap
    return 0.0


async def _serve(c: Any, files: list[str], size: int) -> None:
    from aiohttp import web

    ticker = Ticker()
    ticking = asyncio.ensure_future(ticker.run())

    async def stream(request: Any) -> Any:
        resp = web.StreamResponse()
        resp.content_length = size
        await resp.prepare(request)
        await _send_file(c, files[int(request.match_info["i"])], size, resp)
        await resp.write_eof()
        return resp

    async def gaps(request: Any) -> Any:
        """The ticker's figures since the last reset (?reset starts afresh)."""
        if "reset" in request.query:
            ticker.gaps.clear()
            return web.json_response({})
        gaps = list(ticker.gaps)
        return web.json_response({"max_ms": max(gaps, default=0.0) * 1e3,
                                  "p99_ms": _p99_over_time(gaps) * 1e3, "turns": len(gaps)})

    app = web.Application()
    app.router.add_get("/stream/{i}", stream)
    app.router.add_get("/gaps", gaps)
    try:
        await serve_until_stopped(app)
    finally:
        ticker.stop()
        await ticking


def streaming_child(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="quorvex-bench-streaming-child")
    parser.add_argument("--size", type=int, required=True)
    parser.add_argument("files", nargs="+")
    return run_child(parser, argv, lambda c, args: _serve(c, args.files, args.size))


# --- the load (this process) ---------------------------------------------------------

def _stream_files(fx: Fixture) -> list[str]:
    size = fx.sizes.stream_file
    paths = [os.path.join(fx.root, f"stream-{i}-{size // MiB}m.bin") for i in range(CONNECTIONS)]
    for i, path in enumerate(paths):
        if not os.path.exists(path):
            write_file(path, size, fx.seed + 30 + i, durable=True)   # clean pages: evictable
    return paths


async def _get(port: int, target: str) -> bytes:
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        writer.write(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                     .encode())
        head = await reader.readuntil(b"\r\n\r\n")
        length = CONTENT_LENGTH.search(head)
        if not head.startswith(b"HTTP/1.1 200") or length is None:
            raise ServerError(f"GET {target}: {head.splitlines()[0].decode()!r}")
        return await reader.readexactly(int(length.group(1)))
    finally:
        writer.close()
        with contextlib.suppress(OSError):
            await writer.wait_closed()


async def _fetch(reader, writer, i: int, size: int) -> None:
    """One whole file on a kept-alive connection, its body read as it comes."""
    writer.write(f"GET /stream/{i} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
    head = await reader.readuntil(b"\r\n\r\n")
    length = CONTENT_LENGTH.search(head)
    if not head.startswith(b"HTTP/1.1 200") or length is None:
        raise ServerError(f"GET /stream/{i}: {head.splitlines()[0].decode()!r}")
    if int(length.group(1)) != size:
        raise ShortIO(f"GET /stream/{i}: content-length {length.group(1)}, expected {size}")
    left = size
    while left:
        data = await reader.read(min(left, CHUNK))
        if not data:
            raise ShortIO(f"GET /stream/{i}: {size - left} bytes, expected {size}")
        left -= len(data)


async def _figure(port: int, files: list[str], size: int, seconds: float,
                  evicted: bool) -> Measurement:
    conns = [await asyncio.open_connection("127.0.0.1", port, limit=CHUNK)
             for _ in files]
    still_cached: list[float] = []
    responses = 0
    try:
        if not evicted:   # the server's threads and buffers, and the files' pages
            await asyncio.gather(*(_fetch(r, w, i, size) for i, (r, w) in enumerate(conns)))
        await _get(port, "/gaps?reset")
        start = time.perf_counter()

        async def client(i: int, reader, writer) -> None:
            nonlocal responses
            while True:
                if evicted:
                    share = await asyncio.to_thread(evict, files[i])
                    if share is not None:
                        still_cached.append(share)
                await _fetch(reader, writer, i, size)
                responses += 1
                if time.perf_counter() - start >= seconds:
                    return

        await asyncio.gather(*(client(i, r, w) for i, (r, w) in enumerate(conns)))
        elapsed = time.perf_counter() - start
        gaps = json.loads(await _get(port, "/gaps"))
    finally:
        for _, writer in conns:
            writer.close()
    # One "op" is one response: the time is per response, the bytes per file.
    extra = {"mib_s": responses * size / elapsed / MiB, "responses": responses,
             "p99_gap_ms": gaps["p99_ms"], "max_gap_ms": gaps["max_ms"]}
    if evicted:
        extra["cached_after_evict"] = max(still_cached) if still_cached else None
    return Measurement(elapsed / responses, 1, size, extra)


async def run_streaming(c: Any, fx: Fixture, env: RunEnv) -> dict:
    if without_aiohttp(env, ("m1", "m2")):
        return {}
    files = _stream_files(fx)
    size, seconds = fx.sizes.stream_file, fx.sizes.stream_ms / 1e3
    err_path = fx.scratch_path("streaming-err")
    try:
        async with started_child("streaming_child", ["--contender", c.name, "--loop", env.loop_name,
                                                     "--size", str(size), *files], err_path) as port:
            out = {"m1": await _figure(port, files, size, seconds, evicted=False),
                   "m2": await _figure(port, files, size, seconds, evicted=True)}
    finally:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(err_path)
    return out


def _title(what: str):
    return lambda s: (f"streaming: aiohttp sends {CONNECTIONS} {s.stream_file // MiB:,} MiB {what} "
                      f"files in 1 MiB read_at + resp.write steps, {CONNECTIONS} keep-alive "
                      f"connections, {s.stream_ms / 1e3:g} s; loop gaps measured in the server")


STREAMING = Workload("m", (
    Row("m1", _title("cached"), ratioed=("mib_s",)),
    Row("m2", _title("evicted"), ratioed=("mib_s",)),
), run_streaming, memory=False, max_reps=3,
    note=("rows m1, m2: the server is a child process on the same kind of loop as the client; a "
          "sleep(0) ticker inside it times every loop turn over the timed stretch: 'longest gap' "
          "is the longest turn, 'p99 gap' the turn length that 1% of the stretch was spent in "
          "longer turns than (a percentile over time: an idle loop's many short turns do not "
          "dilute it); 'MiB/s' is the bytes of every response over the stretch. m2 drops each "
          "file's pages before each request. At most 3 repetitions"))
