"""Fixtures of the policy tests: fresh stream names on the real Redis, the module's log, the cache folder."""

from __future__ import annotations

import logging
import uuid

import pytest
from eventually import eventually

MINDTIDE = "nuvra_core.networking.remote_policy.mindtide"
MGR = "nuvra_core.networking.remote_policy.mindwarden"


@pytest.fixture
async def redis(redis_server):
    """A plain redis-py client of the session's redis-server, for writing requests and reading replies."""
    import redis.asyncio as aioredis

    client = aioredis.from_url(redis_server.url)
    yield client
    await client.aclose()


@pytest.fixture
def streams():
    """Fresh stream and group names for one test."""
    tag = uuid.uuid4().hex[:8]
    return {"compute_action_topic": f"pa.{tag}", "update_policy_topic": f"pu.{tag}",
            "output_topic": f"po.{tag}", "consumer_group": f"pg-{tag}"}


@pytest.fixture
def settled_pending():
    """A group's pending count once a running server's acknowledgements have landed: it
    acknowledges a request just after publishing the reply, so a test can read the reply a moment
    before. Waits (a few seconds at most) for the count to reach `expected`, then returns it."""

    async def count(client, stream, group, expected=0):
        async def pending():
            return (await client.xpending(stream, group))["pending"]

        async def reached():
            return await pending() == expected

        await eventually(reached)
        return await pending()

    return count


@pytest.fixture
def policy_log(caplog):
    caplog.set_level(logging.DEBUG, logger=MINDTIDE)
    return lambda level=None: [r.getMessage() for r in caplog.records
                               if r.name == MINDTIDE and (level is None or r.levelname == level)]


@pytest.fixture(autouse=True)
def own_cache_home(tmp_path_factory, monkeypatch):
    """The user's cache folder, where downloads go by default, kept inside the test's folders."""
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path_factory.mktemp("cache-home")))


@pytest.fixture
def cache_dir(tmp_path, monkeypatch):
    """The download cache moved under the test's folder (its parent exists, the folder does not)."""
    from nuvra_core.networking.remote_policy import mindtide

    path = tmp_path / "nuvra_policy_models"
    monkeypatch.setattr(mindtide, "MODEL_CACHE_DIR", str(path))
    return path


@pytest.fixture
def scripted(monkeypatch):
    """The scripted client (tests/helpers/policy_clients.py) in place of RemotePolicyClient."""
    from policy_clients import Scripted

    from nuvra_core.networking.remote_policy import client as client_module

    monkeypatch.setattr(client_module, "RemotePolicyClient", Scripted)
    Scripted.script, Scripted.calls, Scripted.made = {}, [], []
    return Scripted


@pytest.fixture
def mgr_log(caplog):
    caplog.set_level(logging.INFO, logger=MGR)
    return lambda: [(r.levelname, r.getMessage()) for r in caplog.records if r.name == MGR]


@pytest.fixture
def http():
    """A real HTTP server on loopback serving the routes a test gives it."""
    from http_routes import RouteServer

    routes = RouteServer()
    yield routes
    routes.close()
