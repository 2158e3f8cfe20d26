"""RemoteAgentEventBase: the remote agent container target carrying EventBase, against the stand-in
Docker engine (tests/helpers/docker_engine.py) and a real redis-server."""

from __future__ import annotations

import os
import platform
import socket
import uuid

import pytest

from nuvra_core.config.drillsetup import TrainerConfig
from nuvra_core.networking.remote_agent.targets.farbraintide import RemoteAgentEventBase
from nuvra_core.networking.strategy import SimStrategy
from nuvra_core.networking.tidecore import EventBase

CONFIG = TrainerConfig()


class Answering(RemoteAgentEventBase):
    async def process_message(self, message):
        return {"echo": message.data}


def test_abstract_until_process_message_is_supplied(docker_engine, caplog):
    assert RemoteAgentEventBase.__bases__ == (SimStrategy, EventBase)
    with pytest.raises(TypeError, match="RemoteAgentEventBase.*process_message"):
        RemoteAgentEventBase("remote-agent-1", CONFIG, 1337)
    assert not docker_engine.requests and not caplog.records


def test_constructs_like_the_docker_target_with_eventbase_defaults():
    t = Answering("remote-agent-a1b2c3d4e5", CONFIG, 1337.0)
    assert (t.id, t.port, t.image, t.container_id) == ("remote-agent-a1b2c3d4e5", 1337, "nuvrainc/remote-agent:latest", None)
    assert t.get_address() == "localhost:1337"
    # construction was passed on: EventBase ran with its defaults and connected to nothing
    assert t.consumer_name.startswith(f"consumer-{socket.gethostname()}-{os.getpid()}-") and t.redis_client is None
    assert (t.redis_url, t.input_topic, t.output_topic) == ("redis://localhost:6379", "nuvra.input", "nuvra.output")
    with pytest.raises(TypeError, match="argument 'id' must be str"):
        Answering(None, CONFIG, 1337)


def test_start_and_stop_drive_the_container_not_the_stream_loop(docker_engine):
    docker_engine.add_image("nuvrainc/remote-agent:latest")
    t = Answering("remote-agent-1", CONFIG, 1337)
    assert t.start() is None  # synchronous: the container, never EventBase's loop
    (body,) = docker_engine.created
    assert body["Image"] == "nuvrainc/remote-agent:latest" and body["name"] == "remote-agent-1"
    if platform.system() == "Linux":
        assert body["HostConfig"]["NetworkMode"] == "host"
    started = t.container_id
    assert t.redis_client is None and t._is_running is False
    assert t.stop() is None and t.container_id is None and t._is_running is False
    assert docker_engine.container(started)["State"]["Status"] == "exited"


async def test_the_carried_stream_operations_reach_redis(redis_server):
    t = Answering("remote-agent-1", CONFIG, 1337)
    topic = f"agent-{uuid.uuid4().hex[:8]}"
    t.redis_url, t.input_topic, t.output_topic = redis_server.url, topic, topic
    async with t:  # connects and creates the consumer group
        assert t.redis_client is not None
        await t.publish_message({"obs": [1, 2]}, correlation_id="c-1")
        (message,) = await t.read_messages(count=10, block=1000)
        assert message.data == {"obs": [1, 2]} and message.correlation_id == "c-1"
        assert await t.process_message(message) == {"echo": {"obs": [1, 2]}}
        await t.acknowledge_message(message.message_id)
        assert await t.redis_client.xpending(topic, t.consumer_group) == {
            "pending": 0, "min": None, "max": None, "consumers": []}
