"""A scripted remote-policy client for the manager's tests: it stands where RemotePolicyClient is
imported (the tests set `nuvra_core.networking.remote_policy.client.RemotePolicyClient` to it) and
plays, per policy id, what its script says."""

from __future__ import annotations

import asyncio


class Scripted:
    """A stand-in client: each policy id's behaviour comes from `script[id]` (a key per operation:
    a value to answer, an exception to raise, or a coroutine function to await); every call is
    recorded in `calls` as (id, operation, argument)."""

    script: dict = {}
    calls: list = []
    made: list = []

    def __init__(self, policy_id, config):
        self.policy_id, self.config = policy_id, config
        Scripted.made.append(self)

    async def _act(self, operation, argument=None, default=None):
        Scripted.calls.append((self.policy_id, operation, argument))
        behaviour = Scripted.script.get(self.policy_id, {}).get(operation, default)
        if isinstance(behaviour, BaseException):
            raise behaviour
        if callable(behaviour):
            return await behaviour()
        return behaviour

    async def make(self, remote_url):
        return await self._act("make", remote_url)

    async def close(self):
        return await self._act("close")

    async def compute_action(self, inputs):
        return await self._act("compute_action", inputs, {"action": 1})

    async def update_policy(self, model_path):
        return await self._act("update_policy", model_path, {"success": True, "model_path": model_path})

    async def get_policy_info(self):
        return await self._act("get_policy_info", None, {"policy_id": self.policy_id})

    async def reset(self):
        return await self._act("reset", None, True)


def delay(seconds, value=None):
    async def wait():
        await asyncio.sleep(seconds)
        return value
    return wait
