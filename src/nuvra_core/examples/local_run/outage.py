"""How the run rides out a Redis that went away or lost its data, as its nodes do: one line when
it is lost, pings 0.5 s apart doubling to 5 s while it stays away, one line when it is back. Past
the bound the run ends."""

from __future__ import annotations

import asyncio
import time

OUTAGE_LIMIT = 60.0  # seconds Redis may stay away before the run ends (--outage-limit)
PING_WAIT = 1.0  # a ping not answered within this counts as Redis still away


class RedisGone(Exception):
    """Redis stayed away past the bound: the run ends, saying so in one line."""


def pause_after(failures: int) -> float:
    return min(0.5 * 2 ** (min(failures, 16) - 1), 5.0) if failures > 0 else 0.0


def what_went(error: BaseException) -> str:
    from redis.exceptions import ResponseError

    if isinstance(error, ResponseError):
        return "it lost its data"
    return f"{type(error).__name__}: {error}" if str(error) else type(error).__name__


class Outage:
    def __init__(self, client, url: str, console, limit: float = OUTAGE_LIMIT):
        from nuvra_core.networking.wirekit import redacted_url

        self.client, self.console, self.limit = client, console, limit
        self.redis = redacted_url(url)  # never a password
        self.count = 0

    async def answers(self) -> bool:
        from redis.exceptions import RedisError

        try:
            await asyncio.wait_for(self.client.ping(), PING_WAIT)
            return True
        except (OSError, RedisError, TimeoutError):
            return False

    async def ride_out(self, error: BaseException) -> None:
        """Returns once Redis answers again; RedisGone when it stayed away past the bound."""
        self.count += 1
        started = time.monotonic()
        self.console.print(f"[yellow]Redis at {self.redis} lost ({what_went(error)}): the run waits for it, "
                           f"at most {self.limit:g} s; the episode under way counts as partial[/yellow]", soft_wrap=True)
        failures = 0
        while not await self.answers():
            failures += 1
            left = self.limit - (time.monotonic() - started)
            if left <= 0:
                raise RedisGone(f"Redis at {self.redis} did not come back within {self.limit:g} s: the run ended")
            await asyncio.sleep(min(pause_after(failures), left))
        self.console.print(f"Redis at {self.redis} is back after {time.monotonic() - started:.1f} s: the run goes on",
                           soft_wrap=True)
