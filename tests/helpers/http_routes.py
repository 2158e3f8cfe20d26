"""A small real HTTP server on a free loopback port that answers what a test registered.

``RouteServer.add(method, path, status, body, content_type=...)`` registers one answer (``body`` a
JSON-ready value, or bytes sent as they are; the type is "application/json" unless given, as a
proxy's error page is "text/html"); unknown paths answer 404. ``stall`` makes a path wait that many
seconds before it answers, to play a server that hangs; with ``stall_after`` bytes it sends those
first and then waits, to play a download cut off mid-body. Every request is recorded in
``requests`` as (method, path with raw query, headers, body bytes).

It stands for plain HTTP services of the platform that a synchronous client (requests) reads,
such as the registry's repository listing: ``settings.NUVRA_DOCKER_HUB_URL`` points at ``base``.
Given an ``ssl.SSLContext`` as ``tls``, it speaks HTTPS instead (``base`` then starts "https").
"""

from __future__ import annotations

import http.server
import json
import ssl
import threading
import time
import urllib.parse


class RouteServer:
    def __init__(self, tls: ssl.SSLContext | None = None):
        self.routes: dict[tuple[str, str], tuple[int, bytes, float, str, int | None]] = {}
        self.requests: list[tuple[str, str, dict, bytes]] = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                server.requests.append((self.command, self.path, dict(self.headers), body))
                path = urllib.parse.urlsplit(self.path).path
                status, payload, stall, content_type, stall_after = server.routes.get(
                    (self.command, path), (404, b'{"detail": "not found"}', 0, "application/json", None))
                if stall and stall_after is None:
                    time.sleep(stall)
                try:
                    self.send_response(status)
                    self.send_header("Content-Type", content_type)
                    self.send_header("Content-Length", str(len(payload)))
                    self.end_headers()
                    if stall_after is not None:
                        self.wfile.write(payload[:stall_after])
                        self.wfile.flush()
                        time.sleep(stall)
                        payload = payload[stall_after:]
                    self.wfile.write(payload)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the client gave up (a stalled path outlived its time-out): nothing to answer

            do_GET = do_POST = do_DELETE = do_PUT = _answer

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self.port = self._server.server_address[1]
        if tls is not None:  # HTTPS: the socket is wrapped before the first request is taken
            self._server.socket = tls.wrap_socket(self._server.socket, server_side=True)
        self.base = f"{'https' if tls is not None else 'http'}://127.0.0.1:{self.port}"
        threading.Thread(target=self._server.serve_forever, args=(0.05,), daemon=True).start()

    def add(self, method: str, path: str, status: int = 200, body=None, stall: float = 0.0,
            content_type: str = "application/json", stall_after: int | None = None) -> None:
        payload = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.routes[(method, path)] = (status, payload, stall, content_type, stall_after)

    def close(self) -> None:
        self._server.shutdown()
        self._server.server_close()
