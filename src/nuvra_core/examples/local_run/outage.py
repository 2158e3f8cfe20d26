"""How the run rides out a Redis that went away, lost its data or refused a write, as its nodes
do: one line when it is lost, pings 0.5 s apart doubling to 5 s while it stays away (and what it
refused tried again), one line when it is back. Past the bound the run ends."""

from __future__ import annotations

import asyncio
import time

OUTAGE_LIMIT = 60.0  # seconds Redis may stay away before the run ends (--outage-limit)
# The run's waits count this in milliseconds and its owner key lives this long on Redis, which
# refuses a time to live past 2**63 ms: a bound well inside both.
LONGEST_OUTAGE_LIMIT = 1e9
PING_WAIT = 1.0  # a ping not answered within this counts as Redis still away


class RedisGone(Exception):
    """Redis stayed away past the bound: the run ends, saying so in one line."""


def pause_after(failures: int) -> float:
    return min(0.5 * 2 ** (min(failures, 16) - 1), 5.0) if failures > 0 else 0.0


def what_went(error: BaseException) -> str:
    from redis.exceptions import ResponseError

    from nuvra_core.examples.local_run.driver import is_demotion, is_refusal

    if is_demotion(error):
        return "it became a replica, which refuses writes"
    if is_refusal(error):
        from nuvra_core.networking.tidecore import redis_reply

        return f"it refused a write: {redis_reply(error)}"  # its code first, as Redis said it
    if isinstance(error, ResponseError):
        return "it lost its data"
    return f"{type(error).__name__}: {error}" if str(error) else type(error).__name__


class Outage:
    def __init__(self, client, url: str, console, limit: float = OUTAGE_LIMIT):
        from nuvra_core.networking.wirekit import redacted_url

        self.client, self.console, self.limit = client, console, limit
        self.redis = redacted_url(url)  # never a password
        self.count = 0

    async def answers(self, within: float = PING_WAIT) -> bool:
        from redis.exceptions import RedisError

        try:
            await asyncio.wait_for(self.client.ping(), max(min(within, PING_WAIT), 0.05))
            return True
        except (OSError, RedisError, TimeoutError):
            return False

    async def ride_out(self, error: BaseException, attempt=None) -> None:
        """Returns once Redis answers again and `attempt()` (what it refused or lost) went
        through; RedisGone when that did not happen within the bound."""
        from nuvra_core.examples.local_run.driver import is_loss
        from nuvra_core.examples.local_run.stopping import say

        self.count += 1
        started = time.monotonic()
        say(self.console, f"Redis at {self.redis} lost ({what_went(error)}): the run waits for it, at most "
                          f"{self.limit:g} s; the episode under way counts as partial", "yellow")
        failures = 0
        while not await self.went_through(attempt, is_loss, self.limit - (time.monotonic() - started)):
            failures += 1
            left = self.limit - (time.monotonic() - started)
            if left <= 0:
                raise RedisGone(f"Redis at {self.redis} did not come back within {self.limit:g} s: the run ended")
            await asyncio.sleep(min(pause_after(failures), left))
        say(self.console, f"Redis at {self.redis} is back after {time.monotonic() - started:.1f} s: the run goes on")

    async def went_through(self, attempt, is_loss, left: float) -> bool:
        if not await self.answers(left):
            return False
        if attempt is None:
            return True
        try:
            await attempt()
            return True
        except Exception as e:  # noqa: BLE001 - away or refusing again: tried after the next pause
            if not is_loss(e):
                raise
            return False
