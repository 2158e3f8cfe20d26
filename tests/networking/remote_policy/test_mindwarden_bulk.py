"""The manager's bulk operations, over scripted clients (tests/networking/remote_policy/test_mindwarden.py)."""

from __future__ import annotations

import asyncio

import pytest

from nuvra_core.networking.remote_policy import mindwarden
from nuvra_core.networking.remote_policy.callersetup import ClientConfig

from policy_clients import delay

@pytest.fixture
async def mgr(scripted):
    m = mindwarden.RemotePolicyMgr(ClientConfig())
    for pid in ("a", "b", "c"):
        await m.create_policy(pid)
    return m


async def test_empty_manager(mgr_log):
    m = mindwarden.RemotePolicyMgr(ClientConfig())
    assert await m.update_all_policies("m.onnx") == {}
    assert await m.get_all_policy_info() == {} and await m.reset_all_policies() == {}
    await m.close_all()
    assert mgr_log() == [("INFO", "Closed all remote policy connections")]


async def test_results_follow_registration_order_not_completion(mgr, scripted):
    for pid, seconds in (("a", 0.06), ("b", 0.03), ("c", 0.0)):
        scripted.script[pid] = {"get_policy_info": delay(seconds, {"id": pid})}
    result = await mgr.get_all_policy_info()
    assert list(result.items()) == [("a", {"id": "a"}), ("b", {"id": "b"}), ("c", {"id": "c"})]
    assert [c[0] for c in scripted.calls if c[1] == "get_policy_info"] == ["a", "b", "c"]


@pytest.mark.parametrize("answers, expected_b", [
    ({"update_policy": RuntimeError("disk full")},
     {"success": False, "message": "disk full", "model_path": "m.onnx"}),
    ({"update_policy": ["not", "a", "dict"]},
     {"success": False, "message": "Expected a dict or None from the remote policy client, got list",
      "model_path": "m.onnx"}),
    ({"update_policy": None}, None),
])
async def test_update_all(mgr, scripted, answers, expected_b):
    scripted.script["b"] = answers
    result = await mgr.update_all_policies("m.onnx")
    assert result == {"a": {"success": True, "model_path": "m.onnx"}, "b": expected_b,
                      "c": {"success": True, "model_path": "m.onnx"}}


@pytest.mark.parametrize("operation, bulk, answer, expected", [
    ("get_policy_info", "get_all_policy_info", RuntimeError("gone"), {"error": "gone"}),
    ("get_policy_info", "get_all_policy_info", ["x"],
     {"error": "Expected a dict or None from the remote policy client, got list"}),
    ("get_policy_info", "get_all_policy_info", None, None),
    ("reset", "reset_all_policies", RuntimeError("no"), {"error": "no"}),
    ("reset", "reset_all_policies", False, False),
    ("reset", "reset_all_policies", ["any", "value"], ["any", "value"]),
])
async def test_info_and_reset_all(mgr, scripted, operation, bulk, answer, expected):
    scripted.script["b"] = {operation: answer}
    result = await getattr(mgr, bulk)()
    assert list(result) == ["a", "b", "c"] and result["b"] == expected


async def test_a_policy_removed_after_the_snapshot(mgr, scripted):
    async def remove_c():
        await mgr.remove_policy("c")
        return {"id": "a"}
    scripted.script["a"] = {"update_policy": remove_c, "get_policy_info": remove_c, "reset": remove_c}
    scripted.script["c"] = {"update_policy": delay(0.02, {}), "get_policy_info": delay(0.02, {}), "reset": delay(0.02)}
    scripted.script["b"] = {"update_policy": delay(0.05, {}), "get_policy_info": delay(0.05, {}), "reset": delay(0.05)}
    result = await mgr.update_all_policies("m.onnx")
    assert list(result) == ["a", "b", "c"]
    assert result["c"] == {"success": False, "message": "Policy c not found", "model_path": "m.onnx"}
    for bulk in ("get_all_policy_info", "reset_all_policies"):
        await mgr.create_policy("c")
        assert (await getattr(mgr, bulk)())["c"] == {"error": "Policy c not found"}


async def test_close_all_closes_everything_even_after_a_failure(mgr, scripted, mgr_log):
    scripted.script["b"] = {"close": RuntimeError("stuck")}
    await mgr.close_all()
    assert [c[0] for c in scripted.calls if c[1] == "close"] == ["a", "b", "c"]
    assert mgr_log()[-4:] == [("INFO", "Closed remote policy client for a"),
                              ("ERROR", "Failed to close remote policy client for b: stuck"),
                              ("INFO", "Closed remote policy client for c"),
                              ("INFO", "Closed all remote policy connections")]
    assert (mgr._clients, mgr._callersetups) == ({}, {})
    await mgr.create_policy("a")  # still usable
    assert await mgr.list_policies() == ["a"]


async def test_close_all_keeps_what_was_registered_meanwhile(mgr, scripted):
    scripted.script["a"] = {"close": delay(0.05)}
    closing = asyncio.create_task(mgr.close_all())
    await asyncio.sleep(0.01)
    late = await mgr.create_policy("late")
    await closing
    # Sound behaviour: only what close_all closed leaves the registries.
    assert mgr._clients == {"late": late} and list(mgr._callersetups) == ["late"]
    assert ("late", "close", None) not in scripted.calls


async def test_a_cancelled_worker_cancels_the_bulk_operation(mgr, scripted):
    async def cancelled():
        raise asyncio.CancelledError()
    scripted.script["b"] = {"get_policy_info": cancelled}
    # Sound behaviour: the cancellation propagates instead of being stored as b's value.
    with pytest.raises(asyncio.CancelledError):
        await mgr.get_all_policy_info()


async def test_cancelling_a_bulk_operation_reaches_its_workers(mgr, scripted):
    started = asyncio.Event()

    async def forever():
        started.set()
        await asyncio.sleep(30)
    scripted.script["a"] = {"reset": forever}
    task = asyncio.create_task(mgr.reset_all_policies())
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


@pytest.mark.parametrize("call", [
    lambda m: m._update_single_policy("a", 1),
    lambda m: m._get_single_policy_info(None),
    lambda m: m._reset_single_policy(2),
    lambda m: m._close_single_policy(3, object()),
])
def test_worker_arguments_are_checked_at_the_call(call):
    with pytest.raises(TypeError, match="must be str"):
        call(mindwarden.RemotePolicyMgr(ClientConfig()))
