"""Envelopes published, read and acknowledged through EventBase, against plain redis-py.

Both sides use the same redis-server (started here on a free loopback port, stopped by pid),
the same asyncio client library with hiredis, and the same typical step payload. Per round each
side publishes N envelopes (one XADD each: JSON "data", "timestamp", "correlation_id",
"unique_id"), then reads them back through a consumer group in batches of 100 (XREADGROUP),
parses every entry (JSON of "data", the timestamp, the ids) and acknowledges each batch with one
XACK. The baseline does that with redis-py alone, json.dumps/json.loads and plain dicts; the kit
with publish_message, read_messages and acknowledge_messages. Prints the median of the rate ratios
(kit / baseline; above 1 means the kit is faster) over alternating rounds, and both rates.
"""

import asyncio
import json
import shutil
import socket
import statistics
import subprocess
import tempfile
import time
import uuid

import redis.asyncio as aioredis
from paired import alternate_async, show

from nuvra_core.networking.tidecore import EventBase

N = 2000
BATCH = 100
ROUNDS = 7


class Bench(EventBase):
    async def process_message(self, message):
        return None


def typical_step():
    return {
        "type": "step",
        "result": {
            "sim_sensors": {f"sensor_{i}": i * 0.25 for i in range(20)},
            "sim_reward": 0.5,
            "sim_terminated": False,
            "truncated": False,
            "info": {},
        },
        "sim_id": "sim-1",
        "episode_id": "episode-1",
        "request_id": "req-1",
        "episode_step": 42,
    }


def start_redis():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    directory = tempfile.mkdtemp()
    binary = shutil.which("redis-server") or "/usr/bin/redis-server"
    proc = subprocess.Popen([binary, "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                             "--dir", directory], stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    if wait_for_port(port, 10.0):
        return proc, f"redis://127.0.0.1:{port}"
    proc.kill()
    raise RuntimeError("redis-server did not start")


def wait_for_port(port, seconds):
    """Whether 127.0.0.1:port accepts a connection within `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


async def kit_round(url, payload):
    n = uuid.uuid4().hex[:8]
    p = Bench(redis_url=url, input_topic=f"k-{n}", output_topic=f"k-{n}", consumer_group="g", consumer_name="c")
    await p.connect()
    await p.create_consumer_group()
    start = time.perf_counter()
    for i in range(N):
        await p.publish_message(payload, correlation_id=f"c-{i}", unique_id="sim-1")
    seen = 0
    while seen < N:
        records = await p.read_messages(count=BATCH, block=0)
        await p.acknowledge_messages([r.message_id for r in records])
        seen += len(records)
    elapsed = time.perf_counter() - start
    await p.disconnect()
    return elapsed


async def baseline_round(url, payload):
    topic = f"b-{uuid.uuid4().hex[:8]}"
    client = aioredis.from_url(url)
    await client.xgroup_create(topic, "g", id="0", mkstream=True)
    start = time.perf_counter()
    for i in range(N):
        fields = {"data": json.dumps(payload), "timestamp": str(time.time()), "correlation_id": f"c-{i}",
                  "unique_id": "sim-1"}
        await client.xadd(topic, fields)
    seen = 0
    while seen < N:
        reply = await client.xreadgroup("g", "c", {topic: ">"}, count=BATCH, block=0)
        ids = []
        for _, entries in reply:
            for entry_id, fields in entries:
                record = {
                    "message_id": entry_id.decode(),
                    "timestamp": float(fields.get(b"timestamp", b"0").decode()),
                    "data": json.loads(fields.get(b"data", b"{}").decode()),
                    "correlation_id": (fields.get(b"correlation_id") or b"").decode() or None,
                    "unique_id": (fields.get(b"unique_id") or b"").decode() or None,
                }
                ids.append(record["message_id"])
        await client.xack(topic, "g", *ids)
        seen += len(ids)
    elapsed = time.perf_counter() - start
    await client.aclose()
    return elapsed


def compare(kit_round, baseline_round, count, kit_label, base_label, unit, rounds=ROUNDS):
    """Alternating rounds of both sides against one redis-server started here; prints the median of
    the rounds' rate ratios (kit / baseline) and each side's median rate of `count` items."""

    async def run(url):
        payload = typical_step()

        async def kit():
            return count / await kit_round(url, payload)

        async def base():
            return count / await baseline_round(url, payload)

        return await alternate_async(kit, base, rounds)

    proc, url = start_redis()
    try:
        pairs = asyncio.run(run(url))
    finally:
        proc.terminate()
        proc.wait(10)
    show(f"ratio {kit_label}/{base_label}", pairs, f"  {kit_label} {statistics.median(pairs.kit):.0f} {unit}, "
         f"{base_label} {statistics.median(pairs.base):.0f} {unit}")


def main():
    compare(kit_round, baseline_round, N, "EventBase", "redis-py", "envelopes/s")


if __name__ == "__main__":
    main()
