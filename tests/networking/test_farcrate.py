"""RemoteContainer against the stand-in broker, the least component-client stand-ins and the real clients."""

import hashlib
import logging
import re

import pytest
from loopback import Listener

import component_clients
from nuvra_core.networking.farcrate import RemoteContainer, _get_image, _get_job_id, broker_container_id

LOGGER = "nuvra_core.networking.farcrate"
JOB36 = "j" * 36


@pytest.fixture
def broker_env(container_broker, monkeypatch):
    monkeypatch.setenv("NUVRA_COMPUTE_URL", container_broker.url)
    monkeypatch.setenv("NUVRA_JOB_ID", "job-7")
    for name in ("NUVRA_PLATFORM_URL", "NUVRA_ENV", "NUVRA_REMOTE_PERCEPTOR_IMAGE"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setattr(RemoteContainer, "_broker_client", None)
    monkeypatch.setattr(RemoteContainer, "_spawned", {})
    return container_broker


def digest(name):
    return hashlib.sha256(name.encode()).hexdigest()[:8]


@pytest.mark.parametrize("prefix, full_name, job_id, expected", [
    ("p", "sim-3:my-skill", JOB36, "p-sim-3-" + digest("sim-3:my-skill")),
    ("p", "My Skill!!", "j", "p-my-skill-" + digest("My Skill!!")),
    ("p", "???", "j", "p-x-" + digest("???")),
    ("p", "-a--b", "j", "p--a--b-" + digest("-a--b")),
    ("p" * 60, "abc", "j", "p" * 60 + "-a-" + digest("abc")),
    # An empty prefix would open the id with "-": it stands as "x", and the slug budget counts it.
    ("", "sim-3:my-skill", JOB36, "x-sim-3-" + digest("sim-3:my-skill")),
])
def test_broker_container_id(prefix, full_name, job_id, expected):
    assert broker_container_id(prefix, full_name, job_id) == expected


def test_ids_fit_the_pod_name_and_tell_long_names_apart(monkeypatch):
    cid = broker_container_id("p", "sim-3:my-skill", JOB36)
    assert len("nuvra-job-" + JOB36 + "-" + cid) == 63
    a, b = broker_container_id("p", "x" * 80 + "a", "j" * 8), broker_container_id("p", "x" * 80 + "b", "j" * 8)
    assert a.split("-")[1] == b.split("-")[1] == "x" * 33 and a != b
    monkeypatch.delenv("NUVRA_JOB_ID", raising=False)
    assert broker_container_id("p", "n" * 60) == broker_container_id("p", "n" * 60, "") == \
        broker_container_id("p", "n" * 60, JOB36)


def test_images_and_job_id(monkeypatch):
    monkeypatch.delenv("NUVRA_REMOTE_CONTROLLER_IMAGE", raising=False)
    assert _get_image("remote_controller") == "nuvrainc/remote-controller:latest"
    monkeypatch.setenv("NUVRA_REMOTE_CONTROLLER_IMAGE", "")
    assert _get_image("remote_controller") == ""
    with pytest.raises(KeyError, match="sim"):
        _get_image("sim")
    monkeypatch.setenv("NUVRA_JOB_ID", "")
    with pytest.raises(RuntimeError, match="^NUVRA_JOB_ID must be set to spawn remote containers via the broker$"):
        _get_job_id()


async def test_perceptor_spawns_and_connects(broker_env, monkeypatch, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    clients = component_clients.install(monkeypatch, failures=2)
    monkeypatch.setenv("NUVRA_PLATFORM_URL", "https://platform")
    client = await RemoteContainer.perceptor("http://plugins/p.tar.gz", container_id="p-1")
    assert client.connected
    body = broker_env.requests[0][3]
    assert body["container_type"] == "remote_perceptor" and body["image"] == "nuvrainc/remote-perceptor:latest"
    assert body["env"] == {"HOST": "0.0.0.0", "PORT": "1337", "NUVRA_PLATFORM_URL": "https://platform",
                           "NUVRA_ENV": "prod"}
    assert clients.made[0] == {"run_id": "v2-broker", "sim_id": "remote_perceptor", "env_id": "v2-remote_perceptor",
                               "address": "127.0.0.1:1", "remote_url": "http://plugins/p.tar.gz", "protocol": "grpc"}
    assert "Connected to remote_perceptor at 127.0.0.1:1 (attempt 3)" in caplog.messages
    assert RemoteContainer._spawned == {"p-1": "remote_perceptor"}


async def test_controller_port_and_extra_env(broker_env, monkeypatch):
    component_clients.install(monkeypatch)
    monkeypatch.setenv("NUVRA_ENV", "dev")
    await RemoteContainer._spawn_and_connect("remote_controller", "u", extra_env={"PORT": "9"}, image="mine:1")
    body = broker_env.requests[0][3]
    assert body["internal_port"] == 1440 and body["image"] == "mine:1"
    assert body["env"] == {"HOST": "0.0.0.0", "PORT": "9", "NUVRA_ENV": "dev"}


@pytest.mark.parametrize("hang", [False, True])
async def test_a_container_that_cannot_be_connected_is_released(broker_env, monkeypatch, hang):
    component_clients.install(monkeypatch, failures=100, hang=hang)
    with pytest.raises(RuntimeError) as raised:
        await RemoteContainer.agent("u", container_id="a-1", connect_timeout=1.5)
    assert raised.value.args[0].startswith("Timed out connecting to remote_agent at 127.0.0.1:1 after 1.5s (")
    assert raised.value.__cause__ is None
    assert ("DELETE", "/containers/job-7/a-1") in [r[:2] for r in broker_env.requests]
    assert RemoteContainer._spawned == {}


async def test_real_clients_fail_each_attempt_fast_so_the_road_retries():
    # A listener that speaks no gRPC: each init() fails at once instead of taking the whole budget.
    with Listener(reply=b"HTTP/1.1 400 Bad Request\r\n\r\n") as listener:
        with pytest.raises(RuntimeError) as raised:
            await RemoteContainer._connect_with_retry("remote_perceptor", listener.address, "", 5.0)
    text = raised.value.args[0]
    attempts = int(re.search(r"after 5.0s \((\d+) attempts\)", text).group(1))
    assert attempts >= 2 and text.endswith(f"could not connect to {listener.address}: the connection failed")


async def test_no_time_left_makes_no_attempt(broker_env, monkeypatch):
    clients = component_clients.install(monkeypatch)
    with pytest.raises(RuntimeError, match=r"^Timed out connecting to remote_agent at a:1 after 0.0s \(0 attempts\): None$"):
        await RemoteContainer._connect_with_retry("remote_agent", "a:1", "u", 0)
    assert clients.made == []
    with pytest.raises(ValueError, match="^Unknown container_type: sim$"):
        await RemoteContainer._connect_with_retry("sim", "a:1", "u", 1.0)


async def test_release_all_releases_what_it_tracked(broker_env, monkeypatch, caplog):
    component_clients.install(monkeypatch)
    await RemoteContainer.agent("u", container_id="a-1")
    await RemoteContainer.controller("u", container_id="c-1")
    broker_env.release_status, broker_env.release_body = 500, "refused"
    await RemoteContainer.release("untracked")  # sent anyway; a refusal is a warning of the broker client
    broker_env.release_status = 204
    first = RemoteContainer._get_broker()
    await RemoteContainer.release_all()
    deletes = [r[1] for r in broker_env.requests if r[0] == "DELETE"]
    assert deletes == ["/containers/job-7/untracked", "/containers/job-7/a-1", "/containers/job-7/c-1"]
    assert RemoteContainer._spawned == {} and RemoteContainer._broker_client is None
    assert first._session is None
    await RemoteContainer.release_all()  # nothing tracked: nothing sent
    assert len(broker_env.requests) == 5


async def test_a_failed_release_stays_tracked(broker_env, monkeypatch, caplog):
    RemoteContainer._spawned.update({"a-1": "remote_agent", "b-1": "remote_agent"})
    broker = RemoteContainer._get_broker()
    real = broker.release

    async def release(cid):
        if cid == "a-1":
            raise ConnectionError("broker gone")
        await real(cid)

    monkeypatch.setattr(broker, "release", release)
    await RemoteContainer.release_all()
    assert RemoteContainer._spawned == {"a-1": "remote_agent"}
    assert "Failed to release container a-1: broker gone" in caplog.messages


async def test_bad_arguments_are_refused_first(broker_env):
    with pytest.raises(TypeError, match="argument 'plugin_url' must be str, not NoneType"):
        await RemoteContainer.agent(None)
    with pytest.raises(TypeError, match="argument 'connect_timeout' must be float, not str"):
        await RemoteContainer.agent("u", connect_timeout="3")
    assert broker_env.requests == []


async def test_no_job_id_caches_no_broker(broker_env, monkeypatch):
    component_clients.install(monkeypatch)
    monkeypatch.setenv("NUVRA_JOB_ID", "")
    with pytest.raises(RuntimeError, match="NUVRA_JOB_ID must be set"):
        await RemoteContainer.agent("u")
    assert RemoteContainer._broker_client is None and broker_env.requests == []
