"""The server's own Redis connection for action requests, against a real redis-server: its login,
its database, its failures (the pass then goes through the redis client) and its closing."""

from __future__ import annotations

import asyncio
import json
import time

import pytest
import redis.asyncio as aioredis
from eventually import eventually
from onnx_models import echo_model, shape_model

from nuvra_core.networking.remote_policy import mindtide

LANE = "nuvra-policy-lane"


async def lane_clients(redis, settle=None):
    """The lane's connections as Redis lists them. With `settle` ("open" or "closed") it waits for
    that, a few seconds at most: the lane opens on the pass after the one that ends the start-up
    recovery, and Redis sees a close a moment after the server made it."""

    async def found():
        return [c for c in await redis.client_list() if c.get("name") == LANE]

    async def settled():
        return bool(await found()) == (settle == "open")

    if settle is not None:
        await eventually(settled)
    return await found()


async def replies(redis, stream, n, timeout=10.0):
    deadline = time.monotonic() + timeout
    while len(entries := await redis.xrange(stream)) < n and time.monotonic() < deadline:
        await asyncio.sleep(0.02)
    return entries


@pytest.fixture
async def login(redis):
    """A user of the test's own on the shared server (removed afterwards)."""
    await redis.execute_command("ACL", "SETUSER", "lane-user", "on", ">pass:word", "~*", "&*", "+@all")
    yield "lane-user", "pass:word"
    await redis.execute_command("ACL", "DELUSER", "lane-user")


async def started(server, tmp_path):
    await server.connect()
    await server.create_consumer_groups()
    assert await server.load_model(echo_model(tmp_path / "echo.onnx"))
    await server.disconnect()
    task = asyncio.create_task(server.start())
    while not server._is_running:
        await asyncio.sleep(0.01)
    return task


async def test_requests_go_through_the_servers_own_connection_with_its_login_and_database(
        redis_server, redis, streams, tmp_path, login, policy_log, settled_pending):
    user, password = login
    url = f"redis://{user}:{password.replace(':', '%3A')}@127.0.0.1:{redis_server.port}/2"
    server = mindtide.RemotePolicyEventBase("p", url, **streams)
    task = await started(server, tmp_path)
    other = aioredis.from_url(f"redis://127.0.0.1:{redis_server.port}/2")
    for i in range(25):  # two full batches and a part
        await other.xadd(streams["compute_action_topic"], {"data": json.dumps({"sensors": [i, i]}),
                                                           "correlation_id": f"c-{i}"})
    got = await replies(other, streams["output_topic"], 25)
    [lane] = await lane_clients(redis)
    assert (str(lane["db"]), lane["user"]) == ("2", user)
    assert [f[b"correlation_id"].decode() for _, f in got] == [f"c-{i}" for i in range(25)]
    assert [json.loads(f[b"data"])["action"] for _, f in got] == [[float(i), float(i)] for i in range(25)]
    assert await settled_pending(other, streams["compute_action_topic"], streams["consumer_group"]) == 0
    assert any(line.startswith("Answered ") for line in policy_log("DEBUG"))
    await server.stop()
    await asyncio.wait_for(task, 5)
    # Stopping closes it with the redis client's connections (Redis sees the close a moment later).
    assert await lane_clients(redis, "closed") == []
    assert password not in " ".join(policy_log("WARNING") + policy_log("ERROR"))
    await other.aclose()


async def test_a_lost_connection_hands_the_pass_to_the_redis_client_and_loses_nothing(
        make_server, redis, streams, tmp_path, policy_log, settled_pending):
    server = make_server()
    task = await started(server, tmp_path)
    await redis.xadd(streams["compute_action_topic"], {"data": json.dumps({"sensors": [0]}), "correlation_id": "c-0"})
    await replies(redis, streams["output_topic"], 1)
    [lane] = await lane_clients(redis, "open")
    await redis.execute_command("CLIENT", "KILL", "ID", lane["id"])
    for i in range(1, 16):
        await redis.xadd(streams["compute_action_topic"], {"data": json.dumps({"sensors": [i]}),
                                                           "correlation_id": f"c-{i}"})
    got = await replies(redis, streams["output_topic"], 16)
    assert [f[b"correlation_id"].decode() for _, f in got] == [f"c-{i}" for i in range(16)]
    assert await settled_pending(redis, streams["compute_action_topic"], streams["consumer_group"]) == 0
    assert any(line.startswith("Reading action requests through the redis client for now: ")
               for line in policy_log("WARNING"))
    assert not any(line.startswith("Error") for line in policy_log("ERROR"))
    await server.stop()
    await asyncio.wait_for(task, 5)


async def test_a_refused_login_leaves_the_requests_to_the_redis_client(redis_server, redis, streams, tmp_path, login,
                                                                       policy_log):
    user, password = login
    server = mindtide.RemotePolicyEventBase("p", f"redis://{user}:{password.replace(':', '%3A')}@127.0.0.1:"
                                                 f"{redis_server.port}/0", **streams)
    await server.connect()
    await server.create_consumer_groups()
    assert await server.load_model(echo_model(tmp_path / "echo.onnx"))
    # The login stops working for new connections only: the redis client's stays logged in.
    await redis.execute_command("ACL", "SETUSER", user, "resetpass", ">other")
    await redis.xadd(streams["compute_action_topic"], {"data": json.dumps({"sensors": [3]}), "correlation_id": "c"})
    await server._process_compute_action_messages()  # the login is refused: nothing read
    await server._process_compute_action_messages()  # the redis client serves the stream
    [(_, fields)] = await replies(redis, streams["output_topic"], 1)
    assert json.loads(fields[b"data"])["action"] == [3.0]
    warnings = [line for line in policy_log("WARNING") if "through the redis client" in line]
    assert len(warnings) == 1 and "WRONGPASS" in warnings[0] and password not in warnings[0]
    # A refused login is not tried again for this client, however long the server runs.
    server._lane_retry_at = None
    await server._process_compute_action_messages()
    assert len([line for line in policy_log("WARNING") if "through the redis client" in line]) == 1
    assert (await redis.xpending(streams["compute_action_topic"], streams["consumer_group"]))["pending"] == 0
    assert await lane_clients(redis) == []
    await server.disconnect()


@pytest.fixture
def make_server(redis_server, streams):
    return lambda: mindtide.RemotePolicyEventBase("p-9", redis_server.url, **streams)


# A user name without a password is no login the server's own connection can make: the redis client serves.
@pytest.mark.parametrize("user", ["", "default@"], ids=["own connection", "redis client"])
async def test_each_request_is_answered_and_acknowledged_before_the_next(redis_server, redis, streams, tmp_path,
                                                                         user, policy_log, settled_pending):
    server = mindtide.RemotePolicyEventBase("p", redis_server.url.replace("//", "//" + user), **streams)
    task = await started(server, tmp_path)
    compute, output = streams["compute_action_topic"], streams["output_topic"]

    async def requests(numbers):
        async with redis.pipeline(transaction=True) as pipe:  # all there at once: a full batch and a part
            for i in numbers:
                pipe.xadd(compute, {"data": json.dumps({"sensors": [i]}), "correlation_id": f"c-{i}"})
            return [entry_id.decode() for entry_id in await pipe.execute()]

    await requests([0])  # past the start-up recovery, so the rest go the way under test
    await replies(redis, output, 1)
    # Its acknowledgement follows the reply: once it landed, the monitor sees only the requests' own.
    assert await settled_pending(redis, compute, streams["consumer_group"]) == 0
    seen = []
    async with redis.monitor() as monitor:
        ids = await requests(range(1, 13))
        deadline = time.monotonic() + 10
        while sum(c[0] == "XACK" for c in seen) < len(ids) and time.monotonic() < deadline:
            words = (await asyncio.wait_for(monitor.next_command(), 10))["command"].split(" ") + [""]
            command = (words[0].upper(), words[1])
            if command == ("XADD", output):
                seen.append(("XADD",))
            elif command == ("XACK", compute):
                seen.append(("XACK", words[3:-1]))
    # Each reply on its own, then that request's own acknowledgement, in request order.
    assert seen == [c for i in ids for c in (("XADD",), ("XACK", [i]))]
    got = await replies(redis, output, 13)
    assert [f[b"correlation_id"].decode() for _, f in got] == [f"c-{i}" for i in range(13)]
    assert await settled_pending(redis, compute, streams["consumer_group"]) == 0
    assert any(line.startswith("Answered ") for line in policy_log("DEBUG"))
    assert bool(await lane_clients(redis)) == (user == "")
    await server.stop()
    await asyncio.wait_for(task, 5)


async def test_an_update_read_with_the_requests_takes_effect_from_the_next_pass(make_server, redis, streams, tmp_path,
                                                                               settled_pending):
    server = make_server()
    task = await started(server, tmp_path)
    compute, update, output = streams["compute_action_topic"], streams["update_policy_topic"], streams["output_topic"]
    await redis.xadd(compute, {"data": json.dumps({"sensors": [0, 0]})})  # past the start-up recovery
    await replies(redis, output, 1)
    [lane] = await lane_clients(redis, "open")
    model = shape_model(tmp_path / "s.onnx")
    readers = []
    async with redis.monitor() as monitor:
        # Sent while the lane waits on the request stream (100 ms at most): an idle pass reads the
        # update stream next, through the redis client, and would take the update before the batch.
        while True:
            command = await asyncio.wait_for(monitor.next_command(), 10)
            words = command["command"].split(" ")
            if (words[0].upper() == "XREADGROUP" and compute in words and "BLOCK" in (w.upper() for w in words)
                    and f"{command['client_address']}:{command['client_port']}" == lane["addr"]):
                break
        async with redis.pipeline(transaction=True) as pipe:  # a full batch, the update, the next batch
            for i in range(1, 11):
                pipe.xadd(compute, {"data": json.dumps({"sensors": [i, i]}), "correlation_id": f"c-{i}"})
            pipe.xadd(update, {"data": json.dumps({"model_path": model}), "correlation_id": "u"})
            for i in range(11, 21):
                pipe.xadd(compute, {"data": json.dumps({"sensors": [i, i]}), "correlation_id": f"c-{i}"})
            await pipe.execute()
        while len(readers) < 2:
            command = await asyncio.wait_for(monitor.next_command(), 10)
            words = command["command"].split(" ")
            if words[0].upper() == "XREAD" and update in words:
                readers.append(f"{command['client_address']}:{command['client_port']}")
    got = await replies(redis, output, 22)
    data = {f[b"correlation_id"].decode(): json.loads(f[b"data"]) for _, f in got if b"correlation_id" in f}
    assert data["u"]["success"] is True
    # The batch read with the update was computed before it, the next one after it.
    assert [data[f"c-{i}"]["action"] for i in range(1, 21)] == [[float(i)] * 2 for i in range(1, 11)] + [[1, 2]] * 10
    assert len(got) == 22  # one reply each, the update's included
    # The busy pass read the update stream on the server's own connection, with the requests.
    assert readers[0] == lane["addr"]
    assert await settled_pending(redis, compute, streams["consumer_group"]) == 0
    await server.stop()
    await asyncio.wait_for(task, 5)
