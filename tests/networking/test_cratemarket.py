"""ContainerBrokerClient against the stand-in broker (tests/helpers/container_broker.py)."""

import logging

import pytest

from nuvra_core.networking.cratemarket import _DEFAULT_COMPUTE_URL, ContainerBrokerClient, _get_compute_url

LOGGER = "nuvra_core.networking.cratemarket"


@pytest.fixture
async def client(container_broker):
    made = ContainerBrokerClient("job-1", container_broker.url + "//")
    yield made
    await made.close()


@pytest.mark.parametrize("given, variable, base", [
    ("http://b:1///", None, "http://b:1"),
    ("", "http://env:2/", "http://env:2"),
    (None, "", ""),
    (None, None, _DEFAULT_COMPUTE_URL),
])
def test_base_url(monkeypatch, given, variable, base):
    if variable is None:
        monkeypatch.delenv("NUVRA_COMPUTE_URL", raising=False)
    else:
        monkeypatch.setenv("NUVRA_COMPUTE_URL", variable)
    assert ContainerBrokerClient("j", given).compute_url == base
    assert _get_compute_url() == (variable if variable is not None else _DEFAULT_COMPUTE_URL)


async def test_spawn_sends_the_body_in_order_and_returns_the_answer(client, container_broker, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    answer = await client.spawn("remote_agent", "img:1", 1440.0, container_id="", env={"A": "1"}, volumes={})
    method, path, keys, body = container_broker.requests[0]
    assert (method, path) == ("POST", "/containers")
    assert keys == ["container_type", "image", "job_id", "internal_port", "container_id", "env"]
    assert body["internal_port"] == 1440 and body["container_id"] == ""
    assert answer["address"] == "127.0.0.1:1"
    assert "Requesting container from broker: type=remote_agent image=img:1 job=job-1" in caplog.messages
    await client.spawn("sim", "img", container_id=None, env={})
    assert container_broker.requests[1][2] == ["container_type", "image", "job_id", "internal_port"]


@pytest.mark.parametrize("status, body, error, message", [
    (200, {"container_id": "x"}, RuntimeError, 'Broker spawn failed (200): {"container_id": "x"}'),
    (500, "boom", RuntimeError, "Broker spawn failed (500): boom"),
    (201, ["not", "an", "object"], TypeError, "must be a JSON object, not list"),
])
async def test_spawn_failures(client, container_broker, status, body, error, message):
    container_broker.spawn_reply = (status, body)
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        await client.spawn("sim", "img")


async def test_spawn_answer_without_address_is_returned(client, container_broker, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    container_broker.spawn_reply = (201, {"container_id": "c"})
    assert await client.spawn("sim", "img") == {"container_id": "c"}
    assert "Broker spawned container: id=c address=None" in caplog.messages


@pytest.mark.parametrize("status, warned", [(204, False), (404, False), (500, True)])
async def test_release(client, container_broker, caplog, status, warned):
    container_broker.release_status, container_broker.release_body = status, "broker says no"
    assert await client.release("c-1") is None
    assert container_broker.requests[0][:2] == ("DELETE", "/containers/job-1/c-1")
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert warnings == (["Broker release failed (500): broker says no"] if warned else [])


@pytest.mark.parametrize("job, cid, path", [
    ("job/1", "a/b", "/containers/job%2F1/a%2Fb"),
    ("job-1", "..", "/containers/job-1/%2E%2E"),
    ("j_1.x", "c-2.v", "/containers/j_1.x/c-2.v"),
])
async def test_ids_fill_exactly_one_path_segment(container_broker, job, cid, path):
    client = ContainerBrokerClient(job, container_broker.url)
    container_broker.release_status = 404
    await client.release(cid)
    await client.close()
    assert container_broker.requests[0][1] == path


@pytest.mark.parametrize("reply, result", [((404, {}), []), ((200, []), []), ((200, [{"a": 1}]), [{"a": 1}])])
async def test_list_containers(client, container_broker, reply, result):
    container_broker.list_reply = reply
    assert await client.list_containers() == result
    assert container_broker.requests[0][:2] == ("GET", "/containers/job-1")


async def test_close_twice_and_use_after_close(client, container_broker):
    await client.spawn("sim", "img")
    first = client._session
    await client.close()
    await client.close()
    assert client._session is None and first.closed
    await client.spawn("sim", "img")
    assert client._session is not first


@pytest.mark.parametrize("call, message", [
    (lambda c: c.spawn(1, "img"), "argument 'container_type' must be str, not int"),
    (lambda c: c.spawn("sim", "img", "1337"), "argument 'internal_port' must be a number, not str"),
    (lambda c: c.spawn("sim", "img", env=[]), "argument 'env' must be dict or None, not list"),
    (lambda c: c.release(None), "argument 'container_id' must be str, not NoneType"),
])
async def test_bad_arguments_send_nothing(client, container_broker, call, message):
    with pytest.raises(TypeError, match=message):
        await call(client)
    assert container_broker.requests == []


def test_job_id_must_be_text():
    with pytest.raises(TypeError, match="argument 'job_id' must be str, not int"):
        ContainerBrokerClient(1)
