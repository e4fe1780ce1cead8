"""A small typed aiohttp server over quorvex: type checkers run it in CI.

Serves a folder with ``quorvex.aiohttp.FileResponse`` (aiohttp's headers,
ranges and conditional requests; the disk read off the loop), and the same
files through a handler that sends with ``quorvex.sendfile``; then fetches
one file both ways and checks they agree.
"""

from __future__ import annotations

import asyncio
import os
import pathlib
import sys
import tempfile

from aiohttp import ClientSession, web

import quorvex
import quorvex.aiohttp


def make_app(root: pathlib.Path) -> web.Application:
    async def static(request: web.Request) -> web.StreamResponse:
        return quorvex.aiohttp.FileResponse(root / request.match_info["name"])

    async def raw(request: web.Request) -> web.StreamResponse:
        path = root / request.match_info["name"]
        response = web.StreamResponse()
        response.content_length = (await quorvex.os.stat(path)).st_size
        await response.prepare(request)
        async with quorvex.open(path, "rb") as f:
            sent: int = await quorvex.sendfile(response, f)
        assert sent == response.content_length
        return response

    app = web.Application()
    app.router.add_get("/static/{name}", static)
    app.router.add_get("/raw/{name}", raw)
    return app


async def main() -> int:
    with tempfile.TemporaryDirectory() as folder:
        root = pathlib.Path(folder)
        (root / "blob.bin").write_bytes(os.urandom(1 << 20))
        runner = web.AppRunner(make_app(root))
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0)
        await site.start()
        port = runner.addresses[0][1]
        try:
            async with ClientSession() as session:
                bodies: list[bytes] = []
                for route in ("static", "raw"):
                    async with session.get(f"http://127.0.0.1:{port}/{route}/blob.bin") as r:
                        bodies.append(await r.read())
        finally:
            await runner.cleanup()
        return 0 if bodies[0] == bodies[1] == (root / "blob.bin").read_bytes() else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
