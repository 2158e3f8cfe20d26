"""A stand-in for the in-cluster training controller, and the stand-in ``nuvra_api`` that reaches it.

The controller is a ``RouteServer`` (tests/helpers/http_routes.py) on loopback:
``POST /direct-mode/jobs`` takes a job (``{"job_id", "serialized_trainer"}``) and answers 201;
``GET /admin/jobs`` answers the job list in ``JOBS``. A test makes it refuse with
``server.add("POST", SUBMIT_PATH, 500, {...})``.

The maker's API package ``nuvra_api`` cannot be installed here. ``standin_packages/nuvra_api``
holds the least of it that the kit uses: ``nuvra_api.controller.main.APIController(base_url)``
with ``direct_mode.submit(job_id=, serialized_trainer=)`` and ``admin.list_jobs()``, speaking
HTTP to the paths above with aiohttp. It is not on the tests' import path by default (so the
"not installed" behaviour stays testable): ``STANDIN_PACKAGES`` is the folder to prepend to
``sys.path`` or ``PYTHONPATH``.

In a test the controller is reached through the fake kubectl (tests/helpers/fake_kubectl.py),
which relays the forward's local port to this server.
"""

from __future__ import annotations

from pathlib import Path

STANDIN_PACKAGES = Path(__file__).parent / "standin_packages"
SUBMIT_PATH = "/direct-mode/jobs"
JOBS_PATH = "/admin/jobs"
JOBS = [{"job_id": "abc123", "status": "running"}]


def serve_controller(server) -> None:
    server.add("POST", SUBMIT_PATH, 201, {"accepted": True})
    server.add("GET", JOBS_PATH, 200, JOBS)
