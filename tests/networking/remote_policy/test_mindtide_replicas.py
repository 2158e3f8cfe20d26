"""Policy servers as a group of replicas on the real Redis: replicas that start while requests wait,
a replica killed and started again during a rolling update, and replicas forked from one parent."""

from __future__ import annotations

import asyncio
import json
import multiprocessing
import os
import signal
import socket
import time
from pathlib import Path

import pytest
import redis
from onnx_models import slow_model, typed_model

from nuvra_core.networking.remote_policy import mindtide

FORK = multiprocessing.get_context("fork")
# Replicas are forked as users fork them (multiprocessing on Linux), from a process with threads.
pytestmark = pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")


def answers_by_correlation(client, streams):
    """Every reply on the output stream, grouped by correlation id: {id: [data, ...]}."""
    got: dict[str, list[dict]] = {}
    for _, fields in client.xrange(streams["output_topic"]):
        got.setdefault(fields.get(b"correlation_id", b"").decode(), []).append(json.loads(fields[b"data"]))
    return got


def wait_for(condition, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.05)


def request(client, streams, correlation):
    client.xadd(streams["compute_action_topic"], {"data": json.dumps({"sensors": [0, 0, 0]}),
                                                  "correlation_id": correlation})


def update(client, streams, path, correlation):
    client.xadd(streams["update_policy_topic"], {"data": json.dumps({"model_path": path}),
                                                 "correlation_id": correlation})


@pytest.fixture
def sync_redis(redis_server):
    client = redis.Redis.from_url(redis_server.url)
    yield client
    client.close()


# Requests waiting in the group were answered "model not loaded" (5 of 5) before the newest update
# in the stream was applied.
@pytest.mark.parametrize("before", ["fresh group", "group served before"])
async def test_a_starting_replica_applies_the_newest_update_before_any_waiting_request(
        redis_server, streams, sync_redis, tmp_path, before):
    old, new = typed_model(tmp_path / "old.onnx", bias=1.0), typed_model(tmp_path / "new.onnx", bias=2.0)
    if before == "group served before":
        first = mindtide.RemotePolicyEventBase("p-9", redis_server.url, **streams)
        task = asyncio.create_task(first.start())
        update(sync_redis, streams, old, "u-old")
        while "u-old" not in answers_by_correlation(sync_redis, streams):
            await asyncio.sleep(0.02)
        await first.stop()
        await asyncio.wait_for(task, 5)
    update(sync_redis, streams, new, "u-new")
    for i in range(5):
        request(sync_redis, streams, f"c-{i}")
    server = mindtide.RemotePolicyEventBase("p-9", redis_server.url, **streams)
    task = asyncio.create_task(server.start())
    try:
        while not all(f"c-{i}" in answers_by_correlation(sync_redis, streams) for i in range(5)):
            await asyncio.sleep(0.02)
    finally:
        await server.stop()
        await asyncio.wait_for(task, 5)
    got = answers_by_correlation(sync_redis, streams)
    assert [[r.get("action") for r in got[f"c-{i}"]] for i in range(5)] == [[[2.0] * 3]] * 5, got


def serve_in_child(server):
    """A forked replica: the server object made in the parent, started here."""
    asyncio.run(server.start())


@pytest.fixture
def forked(redis_server, streams, monkeypatch):
    """Starts replicas forked from this process, each from one server object made here before the
    fork (so all of them copy its attributes); kills whatever is still running after the test."""
    monkeypatch.setenv("NUVRA_PENDING_CLAIM_IDLE_S", "1")  # a killed replica's requests are taken over soon
    children = []

    def start(count=1, cls=mindtide.RemotePolicyEventBase):
        server = cls("p-9", redis_server.url, **streams)
        made = [FORK.Process(target=serve_in_child, args=(server,), daemon=True) for _ in range(count)]
        for child in made:
            child.start()
        children.extend(made)
        return made

    yield start
    for child in children:
        if child.is_alive():
            os.kill(child.pid, signal.SIGKILL)
        child.join(10)


def status_lines(client, streams):
    return {k.decode(): json.loads(v) for k, v in client.hgetall(streams["update_policy_topic"] + ":servers").items()}


def test_a_restart_during_a_rolling_update_answers_every_request_with_an_action(forked, streams, sync_redis,
                                                                                 tmp_path):
    a, b = typed_model(tmp_path / "a.onnx", bias=1.0), typed_model(tmp_path / "b.onnx", bias=2.0)
    update(sync_redis, streams, a, "u-a")
    replicas = forked(2)
    wait_for(lambda: len(answers_by_correlation(sync_redis, streams).get("u-a", [])) == 2)
    for i in range(150):
        request(sync_redis, streams, f"c-{i}")
        if i == 40:
            update(sync_redis, streams, b, "u-b")
        if i == 60:  # one replica killed mid-update and started again while requests keep coming
            os.kill(replicas[0].pid, signal.SIGKILL)
            replicas[0].join(10)
        if i == 70:
            forked(1)
        time.sleep(0.01)
    wait_for(lambda: all(f"c-{i}" in answers_by_correlation(sync_redis, streams) for i in range(150)), 60)
    got = answers_by_correlation(sync_redis, streams)
    failed = {c: r for c in (f"c-{i}" for i in range(150)) for r in got[c] if "action" not in r}
    assert failed == {}
    assert all(r["action"] in ([1.0] * 3, [2.0] * 3) for i in range(150) for r in got[f"c-{i}"])


def test_three_forked_replicas_are_three_consumers(forked, redis_server, streams, sync_redis, tmp_path):
    from nuvra_core.networking.remote_policy.callersetup import ClientConfig
    from nuvra_core.networking.remote_policy.client import RemotePolicyClient

    update(sync_redis, streams, typed_model(tmp_path / "a.onnx", bias=1.0), "u-a")
    children = forked(3)
    wait_for(lambda: len(status_lines(sync_redis, streams)) == 3
             and all(s["update_id"] is not None for s in status_lines(sync_redis, streams).values()))

    async def servers():
        cfg = ClientConfig(remote_url=redis_server.url, timeout=10.0,
                           **{k: v for k, v in streams.items() if k != "consumer_group"})
        client = RemotePolicyClient(policy_id="p-9", config=cfg)
        await client.make(redis_server.url)
        try:
            return [s["server"] for s in (await client.get_policy_info())["servers"]]
        finally:
            await client.close()

    names = asyncio.run(servers())
    host = socket.gethostname()
    # Each name holds its host and the process id of exactly one replica, and a random part.
    assert sorted(len([c for c in children if n.startswith(f"consumer-{host}-{c.pid}-")]) for n in names) == [1, 1, 1]
    for i in range(60):
        request(sync_redis, streams, f"c-{i}")
    wait_for(lambda: all(f"c-{i}" in answers_by_correlation(sync_redis, streams) for i in range(60)))
    consumers = {c["name"].decode() for c in sync_redis.xinfo_consumers(streams["compute_action_topic"],
                                                                       streams["consumer_group"])}
    assert consumers <= set(names) and len(set(names)) == 3


def cache_files(home):
    """Every file in the default model cache under XDG_CACHE_HOME `home`."""
    cache = Path(home) / "nuvra_core" / "policy-models"
    return sorted(str(p.relative_to(cache)) for p in cache.rglob("*") if not p.is_dir())


# A replica killed while it fetched a model's data file left "model_<n>/.part_XXXXXX" with what it
# had fetched, for good.
def test_a_replica_killed_mid_download_leaves_nothing_in_the_cache(forked, streams, sync_redis, tmp_path, http):
    model = Path(typed_model(tmp_path / "m.onnx", bias=0.25, external="m.onnx.data"))
    data = (tmp_path / "m.onnx.data").read_bytes()
    http.add("GET", "/m.onnx", 200, model.read_bytes())
    http.add("GET", "/m.onnx.data", 200, data, stall=60.0, stall_after=len(data) // 2)
    [replica] = forked(1)
    update(sync_redis, streams, http.base + "/m.onnx", "u-1")
    wait_for(lambda: any(r[1] == "/m.onnx.data" for r in http.requests))
    time.sleep(0.2)  # the first half is in the replica's file
    os.kill(replica.pid, signal.SIGKILL)
    replica.join(10)
    home = os.environ["XDG_CACHE_HOME"]
    assert cache_files(home) == []
    # The next replica fetches the model whole.
    http.add("GET", "/m.onnx.data", 200, data)
    forked(1)
    wait_for(lambda: any(r.get("success") for r in answers_by_correlation(sync_redis, streams).get("u-1", [])))
    [name] = [n for n in cache_files(home) if n.endswith(".pt")]  # "model_<n>/model_<n>.pt"
    assert cache_files(home) == [str(Path(name).parent / "m.onnx.data"), name]


def consumer_of(client, streams, pid):
    """The consumer name of the replica with process id `pid`, from its status line."""
    [name] = [n for n in status_lines(client, streams) if f"-{pid}-" in n]
    return name


def held_by(client, streams, consumer):
    return client.xpending_range(streams["compute_action_topic"], streams["consumer_group"], "-", "+", 1000,
                                 consumername=consumer)


# Two replicas, one SIGKILLed (an OOM kill) or SIGSTOPped while holding requests: each held request
# failed at the caller after 30 s, since a live replica took over a dead one's only after 60 s.
# With the kit's defaults (no NUVRA_PENDING_CLAIM_IDLE_S) every request is answered within the
# client's time-out.
@pytest.mark.parametrize("how", [signal.SIGKILL, signal.SIGSTOP], ids=["killed", "frozen"])
def test_a_replica_killed_or_frozen_holding_requests_delays_no_request_past_the_client_timeout(
        forked, redis_server, streams, sync_redis, tmp_path, monkeypatch, how):
    from nuvra_core.networking.remote_policy.callersetup import ClientConfig
    from nuvra_core.networking.remote_policy.client import RemotePolicyClient

    monkeypatch.delenv("NUVRA_PENDING_CLAIM_IDLE_S")
    update(sync_redis, streams, slow_model(tmp_path / "slow.onnx", width=128, layers=128), "u-1")
    replicas = forked(2)
    wait_for(lambda: len(status_lines(sync_redis, streams)) == 2
             and all(s["success"] for s in status_lines(sync_redis, streams).values()))
    victim, consumer = replicas[0], consumer_of(sync_redis, streams, replicas[0].pid)
    rows = [[0.01] * 128 for _ in range(16)]

    async def wave(client):
        """40 requests at once; the victim signalled while it holds some. Returns their replies
        and how many the victim held, or None when it held none once signalled."""
        calls = [asyncio.ensure_future(client.compute_action({"sensors": rows})) for _ in range(40)]
        while not held_by(sync_redis, streams, consumer) and not all(c.done() for c in calls):
            await asyncio.sleep(0.002)
        os.kill(victim.pid, signal.SIGSTOP)
        held = len(held_by(sync_redis, streams, consumer))  # it can no longer change
        if held == 0:
            os.kill(victim.pid, signal.SIGCONT)
            await asyncio.gather(*calls)
            return None
        if how == signal.SIGKILL:
            os.kill(victim.pid, signal.SIGKILL)
        return await asyncio.gather(*calls), held

    async def run():
        # The client's own defaults: a reply not there within config.timeout fails the call.
        client = RemotePolicyClient(policy_id="p-9", config=ClientConfig(
            remote_url=redis_server.url, **{k: v for k, v in streams.items() if k != "consumer_group"}))
        await client.make(redis_server.url)
        try:
            for _ in range(5):
                if (done := await wave(client)) is not None:
                    return done
            pytest.fail("the replica never held a request when signalled")
        finally:
            await client.close()

    try:
        replies, held = asyncio.run(run())
    finally:
        if how == signal.SIGSTOP and victim.is_alive():
            os.kill(victim.pid, signal.SIGCONT)
    assert held > 0 and [r for r in replies if "action" not in r] == []


class SlowPolicy(mindtide.RemotePolicyEventBase):
    """A replica whose every request takes 0.15 s at least, on any machine."""

    async def compute_action(self, inputs):
        await asyncio.sleep(0.15)
        return await super().compute_action(inputs)


# The other side of a short threshold: a replica that holds requests longer than it (a batch of
# slow requests) keeps them, so no live replica's requests are served twice (nor counted towards
# the five deliveries).
def test_a_live_replica_slower_than_the_threshold_keeps_its_requests(forked, streams, sync_redis, tmp_path,
                                                                     monkeypatch):
    monkeypatch.setenv("NUVRA_PENDING_CLAIM_IDLE_S", "0.2")
    update(sync_redis, streams, typed_model(tmp_path / "m.onnx", bias=1.0), "u-1")
    forked(2, cls=SlowPolicy)
    wait_for(lambda: len(status_lines(sync_redis, streams)) == 2
             and all(s["success"] for s in status_lines(sync_redis, streams).values()))
    for i in range(20):  # a batch of ten for each: the last of them waits 1.35 s and more
        request(sync_redis, streams, f"c-{i}")
    wait_for(lambda: all(f"c-{i}" in answers_by_correlation(sync_redis, streams) for i in range(20)))
    time.sleep(0.5)  # a request taken over would be answered again by now
    got = answers_by_correlation(sync_redis, streams)
    assert {f"c-{i}": len(got[f"c-{i}"]) for i in range(20)} == {f"c-{i}": 1 for i in range(20)}



class SweptBetween:
    """The server's Redis client, with another replica's sweep claiming every entry the server
    lists as its own before the server claims them again."""

    def __init__(self, client, sweep):
        self.client, self._sweep, self.claims = client, sweep, 0

    def __getattr__(self, name):
        return getattr(self.client, name)

    async def xpending_range(self, *args, **kwargs):
        listed = await self.client.xpending_range(*args, **kwargs)
        if listed:
            await self._sweep([entry["message_id"] for entry in listed])
        return listed

    async def xclaim(self, *args, **kwargs):
        try:
            return await self.client.xclaim(*args, **kwargs)
        finally:
            self.claims += 1


# Keeping its held requests fresh, a replica took back a request another replica's sweep had just
# claimed (between the listing and the claim), and both answered it.
async def test_a_held_request_claimed_by_another_replica_meanwhile_stays_there(redis_server, redis, streams):
    topic, group = streams["compute_action_topic"], streams["consumer_group"]
    server = mindtide.RemotePolicyEventBase("p-9", redis_server.url, **streams)
    await server.connect()
    await server.create_consumer_groups()
    own = server.redis_client

    async def sweep(ids):
        await redis.xclaim(topic, group, "other", 0, ids, justid=True)

    async def claimed_once(swept):
        while swept.claims == 0:
            await asyncio.sleep(0.01)

    try:
        await redis.xadd(topic, {"data": "{}", "correlation_id": "c-0"})
        await redis.xreadgroup(group, server.consumer_name, {topic: ">"}, count=1)
        [entry] = await redis.xpending_range(topic, group, "-", "+", 10)
        # Held a while by this server: longer than the quarter threshold after which it claims again.
        await redis.xclaim(topic, group, server.consumer_name, 0, [entry["message_id"]], idle=60000, justid=True)
        server._claim_idle_ms = 400
        server.redis_client = swept = SweptBetween(own, sweep)
        keeper = asyncio.ensure_future(server._keep_held_fresh())
        try:
            await asyncio.wait_for(claimed_once(swept), 30)  # a pass every 0.1 s
        finally:
            keeper.cancel()
            await asyncio.gather(keeper, return_exceptions=True)
        [after] = await redis.xpending_range(topic, group, "-", "+", 10)
        assert after["consumer"] == b"other"
    finally:
        server.redis_client = own
        await server.disconnect()
