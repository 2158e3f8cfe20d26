"""Requests served by a read/write target, against the same command sequence in plain redis-py.

Both sides use the same redis-server (started here on a free loopback port, stopped by pid), the
same asyncio client library with hiredis and the same typical step request. Per round N requests
are written ahead to the read stream; then each side serves them one at a time: one XREADGROUP
(COUNT 1, BLOCK 1000), the entry's JSON "data", timestamp and correlation id parsed, one XACK,
an echo reply as JSON, one XADD with "data", "timestamp" and "correlation_id". The kit runs an
echo subclass of BaseReadWriteTarget through its own main loop; the baseline does the same with
redis-py alone, json.loads/json.dumps and plain dicts. Prints the median of the rate ratios (kit /
baseline; above 1 means the kit is faster) over alternating rounds, and both rates.
"""

import asyncio
import json
import logging
import os
import statistics
import time
import uuid

import redis.asyncio as aioredis
from paired import alternate_async, show

from streams import start_redis, typical_step
from nuvra_core.config.drillsetup import TrainerConfig
from nuvra_core.networking.targets.iodock import BaseReadWriteTarget

N = 2000
ROUNDS = 7


class Echo(BaseReadWriteTarget):
    served = 0

    async def process_message(self, message):
        self.served += 1
        if self.served == N:
            self._is_running = False
        return {"echo": message["data"]}


async def write_ahead(url, stream, payload):
    client = aioredis.from_url(url)
    async with client.pipeline(transaction=False) as pipe:
        for i in range(N):
            pipe.xadd(stream, {"data": json.dumps(payload), "timestamp": str(time.time()), "correlation_id": f"c-{i}"})
        await pipe.execute()
    return client


async def kit_round(url, payload, config):
    target = Echo(uuid.uuid4().hex[:8], config, 1)
    await target._connect_async()
    await target._create_consumer_group(target.read_destination)
    await target._create_consumer_group(target.write_destination)
    peer = await write_ahead(url, target.read_destination.read_topic, payload)
    target._is_running = True
    start = time.perf_counter()
    await target._event_loop_main()
    elapsed = time.perf_counter() - start
    assert await peer.xlen(target.write_destination.write_topic) == N
    await target._disconnect()
    await peer.aclose()
    return elapsed


async def baseline_round(url, payload):
    n = uuid.uuid4().hex[:8]
    read, write, group = f"b-{n}-read", f"b-{n}-response", f"b-{n}-group"
    client = aioredis.from_url(url)
    await client.xgroup_create(read, group, id="0", mkstream=True)
    peer = await write_ahead(url, read, payload)
    served = 0
    start = time.perf_counter()
    while served < N:
        reply = await client.xreadgroup(group, "c", {read: ">"}, count=1, block=1000)
        for stream, entries in reply:
            for entry_id, fields in entries:
                message = {
                    "message_id": entry_id.decode(),
                    "timestamp": float(fields.get(b"timestamp", b"0").decode()),
                    "data": json.loads(fields.get(b"data", b"{}").decode()),
                    "correlation_id": (fields.get(b"correlation_id") or b"").decode() or None,
                    "topic": stream.decode(),
                }
                await client.xack(read, group, entry_id)
                out = {"data": json.dumps({"echo": message["data"]}), "timestamp": str(time.time())}
                if message["correlation_id"]:
                    out["correlation_id"] = message["correlation_id"]
                await client.xadd(write, out)
                served += 1
    elapsed = time.perf_counter() - start
    await client.aclose()
    await peer.aclose()
    return elapsed


async def run(url):
    payload = typical_step()
    config = TrainerConfig()

    async def kit():
        return N / await kit_round(url, payload, config)

    async def base():
        return N / await baseline_round(url, payload)

    return await alternate_async(kit, base, ROUNDS)


def main():
    proc, url = start_redis()
    os.environ["NUVRA_REDIS_URL"] = url
    logging.getLogger("nuvra_core.networking.targets.iodock").setLevel(logging.WARNING)
    try:
        pairs = asyncio.run(run(url))
    finally:
        proc.terminate()
        proc.wait(10)
    show("ratio BaseReadWriteTarget/redis-py", pairs, f"  BaseReadWriteTarget {statistics.median(pairs.kit):.0f} "
         f"requests/s, redis-py {statistics.median(pairs.base):.0f} requests/s")

if __name__ == "__main__":
    main()
