"""RemotePolicyMgr: real clients against a running policy server on a real redis-server, and a
scripted client class for the ordering, failure and race cases."""

from __future__ import annotations

import asyncio

import pytest
from onnx_models import linear_model
from policy_clients import delay

from nuvra_core.networking.remote_policy import client as client_module
from nuvra_core.networking.remote_policy import mindtide, mindwarden
from nuvra_core.networking.remote_policy.callersetup import ClientConfig
from nuvra_core.networking.wardenroot import BaseMgr

def config(**kw):
    return ClientConfig(remote_url="redis://127.0.0.1:1", **kw)


def test_construction_needs_only_a_client_config():
    cfg = config()
    mgr = mindwarden.RemotePolicyMgr(cfg)
    assert isinstance(mgr, BaseMgr)
    assert (mgr.config, mgr._clients, mgr._callersetups) == (cfg, {}, {})
    assert not hasattr(mgr, "watchdog_thread")  # no trainer watchdog runs for a policy manager
    assert mgr.get_status() == {"total_policies": 0, "policy_ids": [],
                                "config": {"remote_url": "redis://127.0.0.1:1", "timeout": 30.0, "max_retries": 3}}
    assert mindwarden.RemotePolicyMgr(None).get_status()["config"] is None


async def test_end_to_end_with_a_running_server(redis_server, streams, tmp_path, mgr_log):
    server = mindtide.RemotePolicyEventBase("served", redis_server.url, **streams)
    task = asyncio.create_task(server.start())
    cfg = ClientConfig(remote_url=redis_server.url, timeout=10, **{k: v for k, v in streams.items() if k != "consumer_group"})
    mgr = mindwarden.RemotePolicyMgr(cfg)
    try:
        made = await mgr.create_policy("served")
        assert isinstance(made, client_module.RemotePolicyClient) and await mgr.get_policy("served") is made
        assert mgr._callersetups["served"] is cfg
        path = linear_model(tmp_path / "m.onnx")
        update = await mgr.update_policy("served", path)
        assert (update["success"], update["model_path"]) == (True, path)
        action = await mgr.compute_action("served", {"sensors": [1.0, 2.0, 3.0]})
        assert len(action["action"]) == 4 and action["model_path"] == path
        assert (await mgr.get_policy_info("served"))["model_path"] == path
        assert await mgr.reset_policy("served") is True
        bulk = await mgr.update_all_policies("/no/such.onnx")
        assert bulk["served"]["success"] is False
        assert await mgr.remove_policy("served") is True
        assert mgr.get_status()["total_policies"] == 0
        assert ("INFO", "Removed remote policy client for served") in mgr_log()
    finally:
        await mgr.close_all()
        await server.stop()
        await asyncio.wait_for(task, 5)


async def test_a_real_client_that_cannot_connect_is_not_registered(mgr_log):
    mgr = mindwarden.RemotePolicyMgr(config(max_retries=1))
    with pytest.raises(ConnectionError):
        await mgr.create_policy("p")
    [(level, line)] = mgr_log()
    assert level == "ERROR" and line.startswith("Failed to create remote policy client for p: ")
    assert await mgr.list_policies() == []


async def test_create_returns_the_registered_client(scripted, mgr_log):
    cfg, other = config(), config(timeout=1)
    mgr = mindwarden.RemotePolicyMgr(cfg)
    first = await mgr.create_policy("a")
    assert scripted.calls == [("a", "make", "redis://127.0.0.1:1")] and first.config is cfg
    assert await mgr.create_policy("a", other) is first
    assert len(scripted.made) == 1 and mgr._callersetups["a"] is cfg
    assert mgr_log() == [("INFO", "Created remote policy client for a"),
                         ("WARNING", "Policy a already exists, returning existing client")]
    second = await mgr.create_policy("b", other)
    assert second.config is other and mgr._callersetups["b"] is other
    assert mgr.get_status()["policy_ids"] == ["a", "b"]


async def test_concurrent_creations_for_one_id_make_one_client(scripted):
    scripted.script["a"] = {"make": delay(0.05)}
    mgr = mindwarden.RemotePolicyMgr(config())
    one, two = await asyncio.gather(mgr.create_policy("a"), mgr.create_policy("a"))
    # Sound behaviour: the second awaits the first instead of making a client of its own.
    assert one is two and len(scripted.made) == 1


async def test_a_concurrent_creation_shares_the_first_ones_failure(scripted, mgr_log):
    async def fail():
        await asyncio.sleep(0.05)
        raise ConnectionError("down")
    scripted.script["a"] = {"make": fail}
    mgr = mindwarden.RemotePolicyMgr(config())
    results = await asyncio.gather(mgr.create_policy("a"), mgr.create_policy("a"), return_exceptions=True)
    assert [str(r) for r in results] == ["down", "down"] and len(scripted.made) == 1
    assert mgr_log() == [("ERROR", "Failed to create remote policy client for a: down")]
    assert mgr._creating == {} and await mgr.list_policies() == []


async def test_a_failed_make_registers_nothing(scripted, mgr_log):
    scripted.script["a"] = {"make": ConnectionError("refused")}
    mgr = mindwarden.RemotePolicyMgr(config())
    with pytest.raises(ConnectionError, match="refused"):
        await mgr.create_policy("a")
    assert mgr_log() == [("ERROR", "Failed to create remote policy client for a: refused")]
    assert (mgr._clients, mgr._callersetups) == ({}, {})
    # Nobody holds the client whose make failed: it is closed, once.
    assert scripted.calls.count(("a", "close", None)) == 1


async def test_remove(scripted, mgr_log):
    mgr = mindwarden.RemotePolicyMgr(config())
    assert await mgr.remove_policy("ghost") is False
    assert mgr_log() == [("WARNING", "Policy ghost not found")] and scripted.calls == []
    for pid in "abc":
        await mgr.create_policy(pid)
    scripted.script["b"] = {"close": RuntimeError("stuck")}
    assert await mgr.remove_policy("b") is False
    assert mgr_log()[-1] == ("ERROR", "Failed to remove remote policy client for b: stuck")
    # Not closed: still registered, in its place, and a later removal tries again.
    assert await mgr.list_policies() == ["a", "b", "c"] and list(mgr._callersetups) == ["a", "b", "c"]
    scripted.script["b"] = {}
    assert await mgr.remove_policy("b") is True
    assert [c for c in scripted.calls if c[1] == "close"] == [("b", "close", None), ("b", "close", None)]
    assert await mgr.get_policy("b") is None and list(mgr._callersetups) == ["a", "c"]
    again = await mgr.create_policy("b")
    assert again is scripted.made[-1]


async def test_racing_removals_close_a_client_once(scripted):
    scripted.script["a"] = {"close": delay(0.05)}
    mgr = mindwarden.RemotePolicyMgr(config())
    await mgr.create_policy("a")
    results = await asyncio.gather(mgr.remove_policy("a"), mgr.remove_policy("a"), mgr.close_all())
    assert results[:2] == [True, False]
    assert [c for c in scripted.calls if c[1] == "close"] == [("a", "close", None)]


@pytest.mark.parametrize("call", ["compute_action", "update_policy", "get_policy_info", "reset_policy"])
async def test_forwarders_for_an_unknown_id(scripted, mgr_log, call):
    mgr = mindwarden.RemotePolicyMgr(config())
    args = {"compute_action": ({"x": 1},), "update_policy": ("m.onnx",)}.get(call, ())
    with pytest.raises(ValueError, match="^Policy nope not found$"):
        await getattr(mgr, call)("nope", *args)
    assert mgr_log() == []


@pytest.mark.parametrize("call, answer, ok", [
    ("update_policy", [1], False), ("update_policy", None, True), ("get_policy_info", ["x"], False),
    ("get_policy_info", None, True), ("reset_policy", False, True), ("compute_action", [1, 2], True),
])
async def test_forwarded_answers(scripted, call, answer, ok):
    operation = {"reset_policy": "reset"}.get(call, call)
    scripted.script["a"] = {operation: answer}
    mgr = mindwarden.RemotePolicyMgr(config())
    await mgr.create_policy("a")
    args = {"compute_action": ("in",), "update_policy": ("m.onnx",)}.get(call, ())
    if ok:
        assert await getattr(mgr, call)("a", *args) == answer
    else:
        with pytest.raises(TypeError, match="dict.*list"):
            await getattr(mgr, call)("a", *args)


async def test_a_client_error_reaches_the_caller(scripted, mgr_log):
    scripted.script["a"] = {"compute_action": TimeoutError("slow")}
    mgr = mindwarden.RemotePolicyMgr(config())
    await mgr.create_policy("a")
    with pytest.raises(TimeoutError, match="slow"):
        await mgr.compute_action("a", {})
    assert mgr_log()[-1][0] == "INFO"


class Text(str):
    pass


@pytest.mark.parametrize("call", [
    lambda m: m.create_policy(1),
    lambda m: m.remove_policy(None),
    lambda m: m.get_policy(7),
    lambda m: m.compute_action(Text("a"), {}),
    lambda m: m.update_policy("a", None),
    lambda m: m.get_policy_info(b"a"),
    lambda m: m.reset_policy(1.0),
    lambda m: m.update_all_policies(3),
], ids=["create", "remove", "get", "compute (str subclass)", "update path", "info", "reset", "update all"])
def test_ids_and_paths_are_checked_at_the_call(call):
    with pytest.raises(TypeError, match="must be str"):
        call(mindwarden.RemotePolicyMgr(config()))  # never awaited: the call itself refuses
