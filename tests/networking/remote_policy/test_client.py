"""The remote-policy client over a real redis-server: replies matched by correlation id, time-outs, close."""

from __future__ import annotations

import asyncio
import gc
import json
import logging

import pytest
import redis.asyncio as aioredis
from eventually import eventually

from nuvra_core.networking.remote_policy.callerhatch import ClientInterface
from nuvra_core.networking.remote_policy.callersetup import ClientConfig
from nuvra_core.networking.remote_policy.client import RemotePolicyClient


@pytest.fixture
async def made(redis_server, streams):
    cfg = ClientConfig(remote_url=redis_server.url, timeout=2.0,
                       **{k: v for k, v in streams.items() if k != "consumer_group"})
    client = RemotePolicyClient(policy_id="p", config=cfg)
    await client.make(redis_server.url)
    yield client
    await client.close()


async def answer_each(redis, streams, count, reply):
    """Plays the server: answers the next `count` requests, newest reply first."""
    seen = []
    while len(seen) < count:
        got = await redis.xread({streams["compute_action_topic"]: seen[-1] if seen else "0-0"}, block=2000)
        for _, entries in got:
            for entry_id, fields in entries:
                seen.append(entry_id)
                request = json.loads(fields[b"data"])
                await redis.xadd(streams["output_topic"], {"data": json.dumps(reply(request)),
                                                           "correlation_id": fields[b"correlation_id"]})
    return seen


async def test_replies_reach_the_request_that_asked(made, redis_server, streams):
    redis = aioredis.from_url(redis_server.url)
    await redis.xadd(streams["output_topic"], {"data": '{"stale": true}', "correlation_id": "old"})
    server = asyncio.create_task(answer_each(redis, streams, 2, lambda r: {"echo": r["inputs"]}))
    one, two = await asyncio.gather(made.compute_action({"sensors": [1]}), made.compute_action([2, 3]))
    assert (one, two) == ({"echo": {"sensors": [1]}}, {"echo": {"sensors": [2, 3]}})
    await server
    assert made._waiters == {}
    info = await made.get_policy_info()
    assert (info["policy_id"], info["connected"], info["requests"]) == ("p", True, 2)
    assert await made.reset() is True and (await made.get_policy_info())["requests"] == 0
    await redis.aclose()


async def test_no_reply_is_a_time_out(made):
    made.config.timeout = 0.2
    with pytest.raises(TimeoutError, match="No reply from remote policy p within 0.2s"):
        await made.compute_action({})
    assert made._waiters == {}


async def test_close_ends_the_reader_and_the_waiters(made, redis_server, streams):
    redis = aioredis.from_url(redis_server.url)
    waiting = asyncio.create_task(made.update_policy("m.onnx"))

    async def sent():  # the request is out: its waiter waits for the reply
        return await redis.xlen(streams["update_policy_topic"]) == 1

    assert await eventually(sent)
    await redis.aclose()
    await made.close()
    with pytest.raises(ConnectionError, match="closed"):
        await waiting
    assert made.redis_client is None and made._reader is None
    with pytest.raises(RuntimeError, match="not connected"):
        await made.compute_action({})


def test_it_is_a_client_interface():
    assert issubclass(RemotePolicyClient, ClientInterface)
    with pytest.raises(TypeError):
        ClientInterface()


CLIENT_LOG = "nuvra_core.networking.remote_policy.client"


async def test_the_reply_reader_waits_out_a_redis_that_is_down(start_own_redis, streams, caplog):
    caplog.set_level(logging.INFO, CLIENT_LOG)
    own = start_own_redis()
    cfg = ClientConfig(remote_url=own.url, timeout=10.0, **{k: v for k, v in streams.items() if k != "consumer_group"})
    client = RemotePolicyClient(policy_id="p", config=cfg)
    await client.make(own.url)
    own.stop()
    assert await eventually(lambda: "Error reading replies of remote policy p" in caplog.text)
    await asyncio.sleep(2.0)  # the outage: reads pause 0.5 s, doubling, with no line of their own
    again = start_own_redis(port=own.port)
    redis = aioredis.from_url(again.url)
    server = asyncio.create_task(answer_each(redis, streams, 1, lambda r: {"back": True}))
    assert await client.compute_action({"sensors": [1]}) == {"back": True}
    await server
    await client.close()
    await redis.aclose()
    errors = [r.getMessage() for r in caplog.records if r.name == CLIENT_LOG and r.levelno >= logging.ERROR]
    assert len(errors) == 1 and errors[0].startswith("Error reading replies of remote policy p: ")
    assert sum("again after" in r.getMessage() for r in caplog.records if r.name == CLIENT_LOG) == 1


async def test_replies_are_read_again_after_flushall(made, redis_server, streams):
    redis = aioredis.from_url(redis_server.url)
    server = asyncio.create_task(answer_each(redis, streams, 1, lambda r: {"n": 1}))
    assert await made.compute_action({}) == {"n": 1}
    await server
    await redis.flushall()
    server = asyncio.create_task(answer_each(redis, streams, 1, lambda r: {"n": 2}))
    assert await made.compute_action({}) == {"n": 2}
    await server


# The stream made again numbers its entries from the clock: within the same millisecond as the
# last reply read (or with a clock that went back) a reply's id is not above that one's.
@pytest.mark.parametrize("at", ["the same id", "a lower id"])
async def test_a_reply_at_or_below_the_last_id_after_flushall_is_read(made, redis_server, streams, at):
    redis = aioredis.from_url(redis_server.url)
    server = asyncio.create_task(answer_each(redis, streams, 1, lambda r: {"n": 1}))
    assert await made.compute_action({}) == {"n": 1}
    await server
    [(last, _)] = await redis.xrange(streams["output_topic"])
    await redis.flushall()

    async def answer():
        got = await redis.xread({streams["compute_action_topic"]: "0-0"}, block=2000)
        [(_, [(_, fields)])] = got
        await redis.xadd(streams["output_topic"], {"data": json.dumps({"n": 2}),
                                                   "correlation_id": fields[b"correlation_id"]},
                         id=last if at == "the same id" else "1-1")

    server = asyncio.create_task(answer())
    assert await made.compute_action({}) == {"n": 2}
    await server
    await redis.aclose()
    await redis.aclose()


class Stall:
    """A loopback TCP relay to Redis that can stop passing anything on, as a peer that hangs does."""

    def __init__(self, target_port):
        self.target_port, self.stalled, self.writers = target_port, False, []

    async def start(self):
        self.server = await asyncio.start_server(self._relay, "127.0.0.1", 0)
        self.port = self.server.sockets[0].getsockname()[1]
        return self

    async def _relay(self, reader, writer):
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.target_port)
        self.writers += [writer, up_writer]

        async def pump(src, dst):
            while data := await src.read(65536):
                if not self.stalled:
                    dst.write(data)
            dst.close()

        await asyncio.gather(pump(reader, up_writer), pump(up_reader, writer), return_exceptions=True)

    async def stop(self):
        for w in self.writers:
            w.close()
        self.server.close()


@pytest.mark.parametrize("stage", ["make", "request"])
async def test_close_during_a_call_still_connecting_ends_it_with_the_closed_client_error(redis_server, streams,
                                                                                          stage, caplog):
    relay = await Stall(redis_server.port).start()
    url = f"redis://127.0.0.1:{relay.port}/0"
    cfg = ClientConfig(remote_url=url, timeout=30.0, **{k: v for k, v in streams.items() if k != "consumer_group"})
    client = RemotePolicyClient(policy_id="p", config=cfg)
    loop = asyncio.get_running_loop()
    reported = []
    loop.set_exception_handler(lambda _, context: reported.append(context["message"]))
    if stage == "make":
        relay.stalled = True
        call = asyncio.create_task(client.make(url))
    else:
        await client.make(url)
        relay.stalled = True
        call = asyncio.create_task(client.compute_action({"sensors": [1]}))
    await asyncio.sleep(0.3)
    assert not call.done()
    await asyncio.wait_for(client.close(), 5)
    with pytest.raises(ConnectionError, match="^Remote policy client closed$") as caught:
        await asyncio.wait_for(call, 5)
    assert type(caught.value) is ConnectionError
    del call, caught
    gc.collect()
    await asyncio.sleep(0.05)
    assert not any("never retrieved" in m for m in reported + caplog.messages), reported
    assert client.redis_client is None and client._reader is None
    loop.set_exception_handler(None)
    await relay.stop()


async def test_a_thousand_concurrent_requests_all_get_their_answers(redis_server, streams, tmp_path):
    from onnx_models import typed_model

    from nuvra_core.networking.remote_policy.mindtide import RemotePolicyEventBase

    server = RemotePolicyEventBase("p", redis_server.url, **streams)
    assert await server.load_model(typed_model(tmp_path / "m.onnx", shape=("N", 1)))
    serving = asyncio.create_task(server.start())
    # A pool smaller than the requests in flight: the rest wait for a connection.
    url = redis_server.url + "?max_connections=20"
    cfg = ClientConfig(remote_url=url, timeout=60.0, **{k: v for k, v in streams.items() if k != "consumer_group"})
    client = RemotePolicyClient(policy_id="p", config=cfg)
    await client.make(url)
    answers = await asyncio.gather(*(client.compute_action([float(i)]) for i in range(1000)), return_exceptions=True)
    answered = sum(isinstance(a, dict) and a.get("action") == [float(i)] for i, a in enumerate(answers))
    print(f"concurrent requests answered: {answered} of 1000")
    assert answered == 1000, [a for a in answers if not isinstance(a, dict)][:3]
    await client.close()
    await server.stop()
    await asyncio.wait_for(serving, 5)


async def test_a_request_waiting_for_a_connection_keeps_to_the_time_out(redis_server, streams):
    url = redis_server.url + "?max_connections=1"  # the one connection is the reply reader's
    cfg = ClientConfig(remote_url=url, timeout=0.3, **{k: v for k, v in streams.items() if k != "consumer_group"})
    client = RemotePolicyClient(policy_id="p", config=cfg)
    await client.make(url)
    with pytest.raises(TimeoutError, match="No reply from remote policy p within 0.3s"):
        await asyncio.wait_for(client.compute_action([1.0]), 5)
    await client.close()
