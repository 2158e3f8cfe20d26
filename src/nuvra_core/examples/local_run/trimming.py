"""Keeps the run's Redis bounded: every few seconds while the run goes, and once more at its end,
the kit's trimmer drops the entries of the run's streams that every consumer group was handed and
acknowledged. It never deletes an entry a group has not been handed, nor one still pending, and
leaves a stream without groups alone."""

from __future__ import annotations

import asyncio
import dataclasses
import logging

TRIM_EVERY = 2.0  # seconds between passes

log = logging.getLogger(__name__)


class Trimming:
    def __init__(self, client, streams, every: float | None = None):
        self.client, self.every = client, TRIM_EVERY if every is None else every
        self.streams = list(dataclasses.astuple(streams))
        self.task = None

    def start(self) -> None:
        self.task = asyncio.create_task(self.run(), name="stream trimming")

    async def run(self) -> None:
        while True:
            await asyncio.sleep(self.every)
            await self.once()

    async def once(self) -> None:
        from redis.exceptions import RedisError

        from nuvra_core.networking.tideclip import trim_topics

        try:
            trimmed = await trim_topics(self.client, self.streams)
        except (RedisError, OSError) as e:  # Redis away for a moment: the next pass catches up
            log.debug("trimming the run's streams failed: %s", e)
            return
        if trimmed:
            log.debug("trimmed %s", trimmed)

    async def stop(self, last_pass: bool = True) -> None:
        """Ends the passes, then trims once more: what the stopped processors acknowledged last."""
        if self.task is not None:
            self.task.cancel()
            await asyncio.gather(self.task, return_exceptions=True)
            self.task = None
        if last_pass:
            await self.once()
