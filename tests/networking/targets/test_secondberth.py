"""The publish/subscribe target base against a real redis-server."""

from __future__ import annotations

import time

import pytest
import redis

from nuvra_core.config.drillsetup import TrainerConfig
from nuvra_core.networking.phaselist import SimStatus
from nuvra_core.networking.strategy import SimStrategy
from nuvra_core.networking.targets.secondberth import BaseKuberenetesTarget, get_random_string

CONFIG = TrainerConfig()


@pytest.fixture
def val_key_env(redis_server, monkeypatch):
    monkeypatch.setenv("NUVRA_VAL_KEY_ADDRESS", redis_server.host)
    monkeypatch.setenv("NUVRA_VAL_KEY_PORT", str(redis_server.port))


def test_channels_and_server_come_from_the_id_and_the_environment(val_key_env, redis_server):
    t = BaseKuberenetesTarget("w1", CONFIG, 9999.5)
    assert (t.read_topic, t.write_topic) == ("sim-w1-read", "sim-w1-write")
    assert (t.address, t.port) == (redis_server.host, str(redis_server.port))
    assert t.get_id() == "w1" and t.config is CONFIG and isinstance(t, SimStrategy)
    # the strategy base supplies what this class leaves out
    assert t.get_address() is None and t.print_logs() is None and BaseKuberenetesTarget.ensure_is_available() is True
    t.set_status(SimStatus.SIM_STARTED)
    assert t.get_status() is SimStatus.SIM_STARTED


def test_subscribed_channel_messages_wait_on_the_handle(val_key_env, redis_server):
    t = BaseKuberenetesTarget("w2", CONFIG, 1)
    t.start()
    t.subscribe(t.read_topic)
    publisher = redis.Redis.from_url(redis_server.url)
    try:
        deadline = time.monotonic() + 5
        while publisher.publish(t.read_topic, "hello") == 0 and time.monotonic() < deadline:
            time.sleep(0.02)
        message = None
        while message is None and time.monotonic() < deadline:
            message = t.pubsub.get_message(timeout=0.2)
        assert message["type"] == "message" and message["channel"] == "sim-w2-read" and message["data"] == "hello"
        t.stop()
        t.start("v2")
        assert t.pubsub.subscribed
    finally:
        publisher.close()
        t.pubsub.close()
        t.redis.close()


@pytest.mark.parametrize("address, port, message", [
    (None, "6379", "NUVRA_VAL_KEY_ADDRESS environment variable not set"),
    ("127.0.0.1", None, "NUVRA_VAL_KEY_PORT environment variable not set"),
    (None, None, "NUVRA_VAL_KEY_ADDRESS environment variable not set"),
])
def test_missing_environment_fails_construction(monkeypatch, address, port, message):
    for name, value in (("NUVRA_VAL_KEY_ADDRESS", address), ("NUVRA_VAL_KEY_PORT", port)):
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, value)
    with pytest.raises(Exception) as raised:
        BaseKuberenetesTarget("w", CONFIG, 1)
    assert str(raised.value) == message and type(raised.value) is Exception


def test_argument_checks(val_key_env):
    for args, name in ((("w", CONFIG, "1"), "port"), ((1, CONFIG, 1), "id"), (("w", CONFIG, None), "port")):
        with pytest.raises(TypeError, match=name):
            BaseKuberenetesTarget(*args)
    t = BaseKuberenetesTarget("w", CONFIG, 1)
    with pytest.raises(TypeError, match="version"):
        t.start(1)
    with pytest.raises(TypeError, match="topic"):
        t.subscribe(b"x")


def test_random_strings_draw_from_letters_and_digits():
    alphabet = set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789")
    assert len(get_random_string()) == 7 and get_random_string(0) == ""
    drawn = "".join(get_random_string(50) for _ in range(40))
    assert set(drawn) <= alphabet and len(set(drawn)) > 40
    assert len(get_random_string(3.9)) == 3
    with pytest.raises(ValueError, match="length"):
        get_random_string(-1)
