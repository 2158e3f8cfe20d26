"""A stand-in for the job API that the maker's client ``nuvra_api.nocode.main.APINoCode`` reaches.

A real aiohttp server on loopback (``aiohttp_thread.ThreadedApp``). ``base`` is what the trainer's
``URL_API`` setting takes; the client adds "/v1" to it, so the job routes are:

- ``POST /v1/jobs/kubernetes``: a run submitted as a job on the configured Kubernetes cluster;
- ``POST /v1/jobs/nuvra``: a run submitted to the hosted training service.

Both take ``{"config": <TrainerConfig as JSON>, "orchestration": <orchestration document>,
"training_cycles": <int>}`` and answer 201 ``{"job_id": "job-<n>"}``. ``refuse = (status, body)``
makes every submission answer that instead. Every request is recorded in ``submissions`` as
(raw path, JSON body), the path as it arrived: a doubled slash stays visible there, while the
routes, like many servers, merge repeated slashes.

The stand-in client lives in ``standin_packages/nuvra_api/nocode/main.py``; like the controller's
(training_controller.py), it is importable only where a test puts ``STANDIN_PACKAGES`` on the path.
"""

from __future__ import annotations

import itertools
import json
import re

from aiohttp import web
from aiohttp_thread import ThreadedApp

KUBERNETES_PATH = "/v1/jobs/kubernetes"
NUVRA_PATH = "/v1/jobs/nuvra"


class JobApi:
    def __init__(self):
        self.submissions: list[tuple[str, dict]] = []
        self.refuse: tuple[int, object] | None = None
        self._ids = itertools.count(1)
        self._app = ThreadedApp(lambda router: router.add_post("/{tail:.*}", self._submit))
        self.base = self._app.url

    async def _submit(self, request):
        self.submissions.append((request.raw_path, json.loads(await request.read())))
        if self.refuse is not None:
            status, body = self.refuse
            return web.json_response(body, status=status)
        if re.sub("/+", "/", request.path) not in (KUBERNETES_PATH, NUVRA_PATH):
            return web.json_response({"detail": "not found"}, status=404)
        return web.json_response({"job_id": f"job-{next(self._ids)}"}, status=201)

    def close(self):
        self._app.close()
