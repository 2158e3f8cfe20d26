"""Proof that the event loop stayed free while a call waited: a ticker counts its wake-ups."""

import asyncio
import contextlib


class LoopTicks:
    """`async with LoopTicks(0.05) as ticks: await call()`, then `ticks.count` wake-ups happened."""

    def __init__(self, interval: float):
        self.interval = interval
        self.count = 0
        self._task = None

    async def _tick(self):
        while True:
            await asyncio.sleep(self.interval)
            self.count += 1

    async def __aenter__(self):
        self._task = asyncio.create_task(self._tick())
        return self

    async def __aexit__(self, *exc):
        self._task.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await self._task
