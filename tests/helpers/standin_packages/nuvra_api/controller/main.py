"""APIController: the training controller's client, as far as the kit uses it."""

from __future__ import annotations

import aiohttp


class ControllerError(Exception):
    pass


async def _request(method: str, url: str, **kwargs):
    async with aiohttp.ClientSession() as session:
        async with session.request(method, url, **kwargs) as response:
            body = await response.json(content_type=None)
            if response.status >= 400:
                raise ControllerError(f"controller answered {response.status}: {body}")
            return body


class _DirectMode:
    def __init__(self, base_url: str):
        self._base = base_url

    async def submit(self, *, job_id: str, serialized_trainer: str):
        return await _request("POST", self._base + "/direct-mode/jobs",
                              json={"job_id": job_id, "serialized_trainer": serialized_trainer})


class _Admin:
    def __init__(self, base_url: str):
        self._base = base_url

    async def list_jobs(self):
        return await _request("GET", self._base + "/admin/jobs")


class APIController:
    def __init__(self, base_url: str):
        self.direct_mode = _DirectMode(base_url)
        self.admin = _Admin(base_url)
