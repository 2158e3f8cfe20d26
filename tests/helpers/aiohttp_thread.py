"""A real aiohttp application on a free 127.0.0.1 port, served from its own event loop in a daemon
thread, so a client under test (aiohttp in the test's own loop) talks real HTTP to it.

``ThreadedApp(add_routes)`` calls ``add_routes(app.router)`` before serving; ``port`` and ``url``
name where it listens; ``close()`` stops it. The stand-ins of HTTP services of the platform
(the container broker, the job API) are built on it.
"""

from __future__ import annotations

import asyncio
import threading

from aiohttp import web


class ThreadedApp:
    def __init__(self, add_routes):
        self._loop = asyncio.new_event_loop()
        ready = threading.Event()
        self._thread = threading.Thread(target=self._serve, args=(add_routes, ready), daemon=True)
        self._thread.start()
        if not ready.wait(10):
            raise RuntimeError("the aiohttp stand-in did not start")
        self.url = f"http://127.0.0.1:{self.port}"

    def _serve(self, add_routes, ready):
        asyncio.set_event_loop(self._loop)
        app = web.Application()
        add_routes(app.router)
        self._runner = web.AppRunner(app)
        self._loop.run_until_complete(self._runner.setup())
        site = web.TCPSite(self._runner, "127.0.0.1", 0)
        self._loop.run_until_complete(site.start())
        self.port = site._server.sockets[0].getsockname()[1]
        ready.set()
        self._loop.run_forever()

    def close(self):
        asyncio.run_coroutine_threadsafe(self._runner.cleanup(), self._loop).result(10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
