"""A task awaiting a native coroutine on a real service ends with CancelledError soon after
cancel(), and what the coroutine started is stopped: a processor reading its stream on a real
redis-server, clients waiting on a loopback listener that never answers."""

from __future__ import annotations

import asyncio
import time
import uuid

import pytest
import redis.asyncio as aioredis
from loopback import Listener

from nuvra_core.networking import grpc as kit_grpc
from nuvra_core.networking.remote_controller import client as controller_client
from nuvra_core.networking.remote_controller.v2.helmrelay import AgentProcessorContext, EventControllerProcessor

SOON = 3.0  # seconds from cancel() to CancelledError


async def cancelled_soon(coroutine, running_for=0.3):
    """Starts `coroutine` as a task, cancels it after `running_for` s; returns the seconds it took to end."""
    task = asyncio.ensure_future(coroutine)
    await asyncio.sleep(running_for)
    assert not task.done(), task.result() if not task.cancelled() and task.exception() is None else task.exception()
    task.cancel()
    sent = time.monotonic()
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(task, SOON + 2)
    return time.monotonic() - sent


async def others_settle(before):
    """The tasks started meanwhile, once they had a moment to finish."""
    for _ in range(50):
        left = {t for t in asyncio.all_tasks() - before if t is not asyncio.current_task() and not t.done()}
        if not left:
            return left
        await asyncio.sleep(0.05)
    return left


class Component:
    def __init__(self, context):
        self.context = context

    async def init(self):
        pass

    def is_initialized(self):
        return True


async def test_a_processor_reading_its_stream_ends_on_cancel(redis_server):
    n = uuid.uuid4().hex[:8]
    context = AgentProcessorContext()
    processor = EventControllerProcessor(context, Component, redis_url=redis_server.url, input_topic=f"c.in.{n}",
                                         output_topic=f"c.out.{n}", consumer_group=f"c-group-{n}")
    await processor.init()
    watcher = aioredis.from_url(redis_server.url)
    try:
        before = asyncio.all_tasks()
        took = await cancelled_soon(processor.start(), running_for=0.5)
        assert took < SOON
        assert not await others_settle(before), "tasks the processor started outlived its cancellation"
        # Its stream is still served by a fresh start: nothing was left half-stopped.
        await watcher.xadd(processor.input_topic, {"data": "{}", "unique_id": "u", "correlation_id": "c"})
        task = asyncio.ensure_future(processor.start())
        deadline = time.monotonic() + 10
        while await watcher.xlen(processor.output_topic) < 1 and time.monotonic() < deadline:
            await asyncio.sleep(0.05)
        await processor.stop()
        await asyncio.wait_for(task, 10)
        assert await watcher.xlen(processor.output_topic) == 1
    finally:
        await processor.disconnect()
        await watcher.aclose()


@pytest.mark.parametrize("protocol", ["grpc", "http"])
async def test_a_client_waiting_on_a_peer_that_never_answers_ends_on_cancel(protocol):
    # gRPC: the connection never completes (a full accept queue); HTTP: accepted, never answered.
    listener = Listener(stall=protocol == "grpc")
    client = controller_client.Client("run", "sim", "env", listener.address, protocol=protocol)
    try:
        if protocol == "http":
            await client.init(timeout=5.0)  # opens the session; the call below waits for a reply
        before = asyncio.all_tasks()
        took = await cancelled_soon(client.init(timeout=60.0) if protocol == "grpc" else client.reset())
        assert took < SOON
        await client.disconnect()
        assert client._transport is None
        assert not await others_settle(before)
    finally:
        listener.close()


async def test_opening_a_channel_to_a_peer_that_never_answers_ends_on_cancel():
    listener = Listener(stall=True)
    try:
        before = asyncio.all_tasks()
        took = await cancelled_soon(kit_grpc.open_channel_async(listener.address, timeout=60))
        assert took < SOON
        assert not await others_settle(before)
    finally:
        listener.close()
