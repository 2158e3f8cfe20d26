"""Waiting for an effect that concurrent code (a server task, a thread, a child process) makes
later than the one a test saw, before the test asserts on it.

`await eventually(condition)` polls `condition()` (a plain or an async callable) every 20 ms until
it is true or the deadline passes, and returns its last value; `wait_until(condition)` does the
same for a test without an event loop. Neither raises on a timeout: the test's own assertion
that follows says what went wrong, with the expected value unchanged.

The default deadline stands for a hang, not for a speed: a busy machine (other jobs beside the
suite) runs the same effect many times slower than an idle one, and a true condition ends the wait
at once.
"""

from __future__ import annotations

import asyncio
import inspect
import time

HANG_S = 30.0


async def eventually(condition, timeout: float = HANG_S, interval: float = 0.02):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if inspect.isawaitable(value):
            value = await value
        if value or time.monotonic() >= deadline:
            return value
        await asyncio.sleep(interval)


def wait_until(condition, timeout: float = HANG_S, interval: float = 0.02):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)
