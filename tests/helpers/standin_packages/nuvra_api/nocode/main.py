"""APINoCode: the job API's client, as far as the trainer's hand-off uses it (see job_api.py)."""

from __future__ import annotations

import aiohttp


class JobApiError(Exception):
    pass


class _Jobs:
    def __init__(self, base_url: str):
        self._base = base_url

    async def _submit(self, kind: str, config, orchestration, training_cycles: int):
        body = {"config": config.model_dump(mode="json"), "orchestration": orchestration.to_json(),
                "training_cycles": training_cycles}
        async with aiohttp.ClientSession() as session:
            async with session.post(f"{self._base}/jobs/{kind}", json=body) as response:
                answer = await response.json(content_type=None)
                if response.status >= 400:
                    raise JobApiError(f"job API answered {response.status}: {answer}")
                return answer

    async def submit_kubernetes(self, config, orchestration, training_cycles):
        return await self._submit("kubernetes", config, orchestration, training_cycles)

    async def submit_nuvra(self, config, orchestration, training_cycles):
        return await self._submit("nuvra", config, orchestration, training_cycles)


class APINoCode:
    def __init__(self, base_url: str):
        self.jobs = _Jobs(base_url)
