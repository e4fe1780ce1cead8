"""quorvex.aiohttp.FileResponse against aiohttp's own: the same request to
both, on a real server and client over loopback, gives the same status,
headers and body. And quorvex.sendfile into an aiohttp response."""

import asyncio
import email.utils
import os
import subprocess
import sys
import zlib

import pytest

aiohttp = pytest.importorskip("aiohttp")
from aiohttp import web  # noqa: E402

import quorvex  # noqa: E402
import quorvex.aiohttp  # noqa: E402
from quorvex._sendfile import CHUNK_SIZE  # noqa: E402

loops = pytest.mark.parametrize("loop_kind", ["asyncio", "uvloop"])


def run_on(loop_kind, coro):
    if loop_kind == "uvloop":
        return pytest.importorskip("uvloop").run(coro)
    return asyncio.run(coro)


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    """The files both responses serve."""
    root = tmp_path_factory.mktemp("www")
    (root / "page.html").write_text("<p>hello</p>\n")
    (root / "data.bin").write_bytes(os.urandom(3 * CHUNK_SIZE + 777))
    (root / "empty.txt").write_bytes(b"")
    style = b"body { color: red }\n" * 500
    (root / "style.css").write_bytes(style)
    (root / "style.css.gz").write_bytes(b"gz:" + zlib.compress(style))
    (root / "style.css.br").write_bytes(b"br:" + style[:100])
    (root / "only.txt").write_bytes(b"plain\n")
    (root / "only.txt.gz").write_bytes(b"gzipped\n")
    (root / "linked.txt").write_bytes(b"plain, its sidecar is a link\n")
    os.symlink(root / "only.txt.gz", root / "linked.txt.gz")
    (root / "folder").mkdir()
    os.mkfifo(root / "fifo")
    return root


def etag(root, name):
    st = os.stat(root / name)
    return f'"{st.st_mtime_ns:x}-{st.st_size:x}"'


def http_date(seconds):
    return email.utils.formatdate(seconds, usegmt=True)


def later(root, name):
    return http_date(os.stat(root / name).st_mtime + 3600)


def earlier(root, name):
    return http_date(os.stat(root / name).st_mtime - 3600)


# (case, method, file, headers as a function of the root)
REQUESTS = [
    ("get", "GET", "page.html", lambda r: {}),
    ("head", "HEAD", "page.html", lambda r: {}),
    ("large", "GET", "data.bin", lambda r: {}),
    ("empty file", "GET", "empty.txt", lambda r: {}),
    ("range", "GET", "data.bin", lambda r: {"Range": "bytes=100-299"}),
    ("range across chunks", "GET", "data.bin", lambda r: {"Range": f"bytes={CHUNK_SIZE - 5}-{2 * CHUNK_SIZE + 5}"}),
    ("range open end", "GET", "data.bin", lambda r: {"Range": "bytes=1000-"}),
    ("range suffix", "GET", "data.bin", lambda r: {"Range": "bytes=-500"}),
    ("range suffix longer than file", "GET", "page.html", lambda r: {"Range": "bytes=-5000"}),
    ("range end past file", "GET", "page.html", lambda r: {"Range": "bytes=3-9999"}),
    ("range head", "HEAD", "data.bin", lambda r: {"Range": "bytes=0-9"}),
    ("multiple ranges", "GET", "data.bin", lambda r: {"Range": "bytes=0-9,20-29"}),
    ("range past end", "GET", "data.bin", lambda r: {"Range": "bytes=99999999-"}),
    ("range malformed", "GET", "data.bin", lambda r: {"Range": "bytes=abc"}),
    ("range of empty file", "GET", "empty.txt", lambda r: {"Range": "bytes=0-"}),
    ("if-none-match hit", "GET", "page.html", lambda r: {"If-None-Match": etag(r, "page.html")}),
    ("if-none-match weak hit", "GET", "page.html", lambda r: {"If-None-Match": "W/" + etag(r, "page.html")}),
    ("if-none-match miss", "GET", "page.html", lambda r: {"If-None-Match": '"other"'}),
    ("if-none-match any", "GET", "page.html", lambda r: {"If-None-Match": "*"}),
    ("if-match hit", "GET", "page.html", lambda r: {"If-Match": etag(r, "page.html")}),
    ("if-match miss", "GET", "page.html", lambda r: {"If-Match": '"other"'}),
    ("if-modified-since later", "GET", "page.html", lambda r: {"If-Modified-Since": later(r, "page.html")}),
    ("if-modified-since earlier", "GET", "page.html",
     lambda r: {"If-Modified-Since": earlier(r, "page.html")}),
    ("if-unmodified-since earlier", "GET", "page.html",
     lambda r: {"If-Unmodified-Since": earlier(r, "page.html")}),
    ("if-unmodified-since later", "GET", "page.html",
     lambda r: {"If-Unmodified-Since": later(r, "page.html")}),
    ("if-range later", "GET", "data.bin", lambda r: {"Range": "bytes=0-9", "If-Range": later(r, "data.bin")}),
    ("if-range earlier", "GET", "data.bin",
     lambda r: {"Range": "bytes=0-9", "If-Range": earlier(r, "data.bin")}),
    ("gzip sidecar", "GET", "style.css", lambda r: {"Accept-Encoding": "gzip"}),
    ("br sidecar first", "GET", "style.css", lambda r: {"Accept-Encoding": "gzip, br"}),
    ("encoding case", "GET", "style.css", lambda r: {"Accept-Encoding": "GZIP"}),
    ("no sidecar accepted", "GET", "style.css", lambda r: {"Accept-Encoding": "deflate"}),
    ("sidecar etag", "GET", "style.css",
     lambda r: {"Accept-Encoding": "gzip", "If-None-Match": etag(r, "style.css.gz")}),
    ("sidecar range", "GET", "style.css", lambda r: {"Accept-Encoding": "gzip", "Range": "bytes=0-2"}),
    ("only the sidecar of an accepted encoding", "GET", "only.txt", lambda r: {"Accept-Encoding": "br"}),
    ("sidecar link ignored", "GET", "linked.txt", lambda r: {"Accept-Encoding": "gzip"}),
    ("directory", "GET", "folder", lambda r: {}),
    ("fifo", "GET", "fifo", lambda r: {}),
    ("missing", "GET", "missing.txt", lambda r: {}),
    ("missing head", "HEAD", "missing.txt", lambda r: {}),
    ("missing with sidecar wanted", "GET", "missing.txt", lambda r: {"Accept-Encoding": "gzip"}),
]


def app_for(root):
    def serve(kind, compress):
        async def handler(request):
            response = kind(root / request.match_info["name"])
            if compress:
                response.enable_compression()
            return response
        return handler

    app = web.Application()
    for prefix, kind in (("aiohttp", web.FileResponse), ("quorvex", quorvex.aiohttp.FileResponse)):
        app.router.add_route("*", f"/{prefix}/{{name}}", serve(kind, False))
        app.router.add_route("*", f"/{prefix}-compressed/{{name}}", serve(kind, True))
    app.router.add_get("/handler/{name}", sendfile_handler(root))
    return app


def sendfile_handler(root):
    """A handler that sends through quorvex.sendfile into a StreamResponse."""
    async def handler(request):
        path = root / request.match_info["name"]
        offset = int(request.query.get("offset", 0))
        response = web.StreamResponse()
        response.content_length = os.stat(path).st_size - offset
        await response.prepare(request)
        async with quorvex.open(path, "rb") as f:
            await quorvex.sendfile(response, f, offset)
        return response
    return handler


class Server:
    async def __aenter__(self):
        self.runner = web.AppRunner(self.app)
        await self.runner.setup()
        site = web.TCPSite(self.runner, "127.0.0.1", 0)
        await site.start()
        self.base = f"http://127.0.0.1:{site._server.sockets[0].getsockname()[1]}"
        self.session = aiohttp.ClientSession(
            auto_decompress=False, timeout=aiohttp.ClientTimeout(total=30))
        return self

    def __init__(self, app):
        self.app = app

    async def __aexit__(self, *exc):
        await self.session.close()
        await self.runner.cleanup()

    async def fetch(self, method, path, headers):
        async with self.session.request(method, self.base + path, headers=headers) as r:
            body = await r.read()
            seen = {k: v for k, v in r.headers.items() if k != "Date"}
            return r.status, seen, body

    async def outcome(self, method, path, headers):
        """What a request gives: (status, headers, body), or the client's error
        (older aiohttp drops the connection on a missing file)."""
        try:
            return await self.fetch(method, path, headers)
        except aiohttp.ServerDisconnectedError as exc:
            return type(exc), None, None


@loops
@pytest.mark.parametrize("case,method,name,headers", REQUESTS, ids=[r[0] for r in REQUESTS])
def test_the_same_response_as_aiohttps(root, loop_kind, case, method, name, headers):
    async def main():
        async with Server(app_for(root)) as server:
            theirs = await server.outcome(method, f"/aiohttp/{name}", headers(root))
            ours = await server.outcome(method, f"/quorvex/{name}", headers(root))
            assert ours == theirs
            return theirs

    status, _, _ = run_on(loop_kind, main())
    assert status in (200, 206, 304, 403, 404, 412, 416, aiohttp.ServerDisconnectedError)


@loops
@pytest.mark.parametrize("name,headers", [("data.bin", {}), ("data.bin", {"Range": "bytes=10-300000"}),
                                          ("style.css", {"Accept-Encoding": "deflate"})])
def test_compressed_responses_match_aiohttps(root, loop_kind, name, headers):
    """With compression on, the body goes through aiohttp's compressing writer."""
    async def main():
        async with Server(app_for(root)) as server:
            headers_sent = {"Accept-Encoding": "deflate", **headers}
            theirs = await server.fetch("GET", f"/aiohttp-compressed/{name}", headers_sent)
            ours = await server.fetch("GET", f"/quorvex-compressed/{name}", headers_sent)
        (status, seen, body), (our_status, our_seen, our_body) = theirs, ours
        assert (our_status, our_seen) == (status, seen)
        assert seen.get("Content-Encoding") == "deflate"
        assert zlib.decompress(our_body) == zlib.decompress(body)

    run_on(loop_kind, main())


@loops
def test_many_concurrent_requests_each_get_their_bytes(root, loop_kind):
    data = (root / "data.bin").read_bytes()

    async def main():
        async with Server(app_for(root)) as server:
            async def one(i):
                start = i * 9973
                status, _, body = await server.fetch(
                    "GET", "/quorvex/data.bin", {"Range": f"bytes={start}-"})
                assert (status, body) == (206, data[start:])
            await asyncio.gather(*(one(i) for i in range(24)))

    run_on(loop_kind, main())


@loops
def test_sendfile_into_a_stream_response(root, loop_kind):
    data = (root / "data.bin").read_bytes()

    async def main():
        async with Server(app_for(root)) as server:
            for offset in (0, 12345):
                status, seen, body = await server.fetch(
                    "GET", f"/handler/data.bin?offset={offset}", {})
                assert (status, body) == (200, data[offset:])
                assert seen["Content-Length"] == str(len(data) - offset)

    run_on(loop_kind, main())


def test_a_file_that_shrank_ends_the_connection(tmp_path, monkeypatch):
    """The file shrinks after its stat: the body falls short of the
    Content-Length aiohttp sent, and the connection closes after it instead
    of carrying the next response (a client would take that as the body)."""
    path = tmp_path / "shrinking.bin"
    real_sendfile = quorvex.aiohttp.sendfile

    async def shrink_then_send(dest, file, offset, count):
        os.truncate(path, 10)
        return await real_sendfile(dest, file, offset, count)

    async def handler(request):
        path.write_bytes(b"x" * 100_000)
        return quorvex.aiohttp.FileResponse(path)

    async def main():
        app = web.Application()
        app.router.add_get("/f", handler)
        async with Server(app) as server:
            for _ in range(2):
                with pytest.raises(aiohttp.ClientPayloadError):
                    await server.fetch("GET", "/f", {})

    monkeypatch.setattr(quorvex.aiohttp, "sendfile", shrink_then_send)
    asyncio.run(main())


def test_importing_quorvex_leaves_aiohttp_unimported():
    code = "import sys, quorvex; assert 'aiohttp' not in sys.modules, 'aiohttp imported'"
    subprocess.run([sys.executable, "-c", code], check=True, timeout=60)
