"""A stand-in container broker: the compute service's ``/containers`` HTTP API on loopback.

A real aiohttp server on a free 127.0.0.1 port (``aiohttp_thread.ThreadedApp``: its own event loop in
a daemon thread), so the client under test (aiohttp in the test's own loop) talks real HTTP to it.

- ``POST /containers`` answers ``spawn_reply`` when set, as (status, body) with body a dict or
  list (sent as JSON) or text; otherwise 201 with the broker's record: the given or a generated
  ``container_id``, ``container_type``, ``address`` (``spawn_address``) and ``container_name``.
- ``DELETE /containers/{job}/{id}`` answers ``release_status`` (204; 404 and 500 are the other
  answers a broker gives), with ``release_body`` as text.
- ``GET /containers/{job}`` answers ``list_reply`` (status, body), by default 200 with the
  records spawned so far for that job.

``on_spawn(record)``, when set, runs (on the broker's thread) before a 201 answer: it may set the
record's ``address`` (``sim_process.SimContainers`` starts the real example simulator there) or
raise, which answers 500 with the error's text. ``on_release(job, id)`` runs before a release
is answered.

``requests`` records every request as (method, raw path as sent on the wire, body keys in the
order sent, body). Use the ``container_broker`` fixture of ``tests/conftest.py``; its ``url`` is
what ``compute_url`` or ``NUVRA_COMPUTE_URL`` takes.
"""

from __future__ import annotations

import asyncio
import itertools
import json

from aiohttp import web
from aiohttp_thread import ThreadedApp


class ContainerBroker:
    def __init__(self):
        self.requests: list[tuple[str, str, list, object]] = []
        self.spawn_reply: tuple[int, object] | None = None
        self.spawn_address = "127.0.0.1:1"
        self.release_status = 204
        self.release_body = ""
        self.list_reply: tuple[int, object] | None = None
        self.spawned: list[dict] = []
        self.on_spawn = None
        self.on_release = None
        self._ids = itertools.count(1)
        self._app = ThreadedApp(self._routes)
        self.port, self.url = self._app.port, self._app.url

    def _routes(self, router):
        router.add_post("/containers", self._spawn)
        router.add_route("DELETE", "/containers/{job}/{id}", self._release)
        router.add_get("/containers/{job}", self._list)

    def close(self):
        self._app.close()

    @staticmethod
    def _answer(status, body):
        if isinstance(body, (dict, list)) or body is None:
            return web.Response(status=status, text=json.dumps(body), content_type="application/json")
        return web.Response(status=status, text=str(body))

    async def _record(self, request):
        raw = await request.read()
        pairs = json.loads(raw, object_pairs_hook=lambda p: p) if raw else []
        body = json.loads(raw) if raw else None
        self.requests.append((request.method, request.raw_path, [k for k, _ in pairs] if raw else [], body))
        return body

    async def _spawn(self, request):
        body = await self._record(request)
        if self.spawn_reply is not None:
            return self._answer(*self.spawn_reply)
        cid = body.get("container_id") or f"gen-{next(self._ids)}"
        record = {"container_id": cid, "container_type": body["container_type"], "address": self.spawn_address,
                  "container_name": f"nuvra-job-{body['job_id']}-{cid}", "job_id": body["job_id"]}
        if self.on_spawn is not None:
            try:
                await asyncio.to_thread(self.on_spawn, record)
            except Exception as error:  # the broker's own failure, as its 500 answer
                return self._answer(500, str(error))
        self.spawned.append(record)
        return self._answer(201, record)

    async def _release(self, request):
        await self._record(request)
        if self.on_release is not None:
            await asyncio.to_thread(self.on_release, request.match_info["job"], request.match_info["id"])
        if self.release_status == 204:
            return web.Response(status=204)
        return web.Response(status=self.release_status, text=self.release_body)

    async def _list(self, request):
        await self._record(request)
        if self.list_reply is not None:
            return self._answer(*self.list_reply)
        return self._answer(200, [r for r in self.spawned if r["job_id"] == request.match_info["job"]])
