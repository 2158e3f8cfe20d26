"""A real aiohttp file server on loopback that also plays the platform's blob-download proxy.

Used by the network-utilities tests and by every test that fetches archives through
`wirekit.download_and_extract_archive` (point the `URL_API` setting at `base`).
"""

import asyncio
import threading
import urllib.parse

import pytest
from aiohttp import web


class FileServer:
    """A real aiohttp server on a free loopback port, in a thread of its own.

    `/files/<name>` answers what `add` registered; `/chunked/<name>` sends the same body chunked,
    with no Content-Length; `/slow/<name>` sends its headers and then stalls; `/v1/proxy/blob?url=<inner>` acts as the platform's blob-download proxy: an HTTP
    GET answers with what the inner URL answers (here: one of this server's own paths).
    Every request is recorded as (path with raw query, headers).
    """

    def __init__(self):
        self.files = {}
        self.requests = []
        self.loop = asyncio.new_event_loop()
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()
        self.ready.wait(10)
        self.base = f"http://127.0.0.1:{self.port}"

    def add(self, name, body=b"", status=200, headers=None):
        self.files[name] = (status, body, headers or {})
        return f"{self.base}/files/{name}"

    def _answer(self, name):
        if name not in self.files:
            return web.Response(status=404, text="no such file")
        status, body, headers = self.files[name]
        return web.Response(status=status, body=body, headers=headers)

    async def _file(self, request):
        self.requests.append((request.raw_path, dict(request.headers)))
        return self._answer(request.match_info["name"])

    async def _chunked(self, request):
        self.requests.append((request.raw_path, dict(request.headers)))
        status, body, headers = self.files[request.match_info["name"]]
        response = web.StreamResponse(status=status, headers=headers)
        response.enable_chunked_encoding()
        await response.prepare(request)
        for start in range(0, len(body), 4096):
            await response.write(body[start:start + 4096])
        await response.write_eof()
        return response

    async def _slow(self, request):
        self.requests.append((request.raw_path, dict(request.headers)))
        return await self._stall(request)

    async def _stall(self, request):
        response = web.StreamResponse(headers={"Content-Length": "100000"})
        await response.prepare(request)
        await response.write(b"x" * 10)
        await asyncio.sleep(30)
        return response

    async def _proxy(self, request):
        self.requests.append((request.raw_path, dict(request.headers)))
        inner = urllib.parse.urlsplit(request.query.get("url", ""))
        if inner.netloc != f"127.0.0.1:{self.port}":
            return web.Response(status=404, text="unknown blob")
        if inner.path.startswith("/slow/"):
            return await self._stall(request)
        return self._answer(inner.path.removeprefix("/files/"))

    def _serve(self):
        asyncio.set_event_loop(self.loop)
        app = web.Application()
        app.add_routes([web.get("/files/{name}", self._file), web.get("/chunked/{name}", self._chunked),
                        web.get("/slow/{name}", self._slow),
                        web.get("/v1/proxy/blob", self._proxy)])
        self.runner = web.AppRunner(app, shutdown_timeout=0.1)
        self.loop.run_until_complete(self.runner.setup())
        site = web.TCPSite(self.runner, "127.0.0.1", 0)
        self.loop.run_until_complete(site.start())
        self.port = site._server.sockets[0].getsockname()[1]
        self.ready.set()
        self.loop.run_forever()

    async def _shutdown(self):
        await self.runner.cleanup()
        stalled = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
        for task in stalled:
            task.cancel()
        await asyncio.gather(*stalled, return_exceptions=True)

    def stop(self):
        asyncio.run_coroutine_threadsafe(self._shutdown(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


@pytest.fixture(scope="session")
def file_server_session():
    server = FileServer()
    yield server
    server.stop()


@pytest.fixture
def file_server(file_server_session, monkeypatch):
    """The file server, emptied, with URL_API pointing at it."""
    file_server_session.files.clear()
    file_server_session.requests.clear()
    monkeypatch.setenv("URL_API", file_server_session.base)
    return file_server_session
