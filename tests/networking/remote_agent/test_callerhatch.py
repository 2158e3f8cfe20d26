import asyncio

import pytest

from nuvra_core.networking.remote_agent.callerhatch import ClientInterface

ASYNC = ["reset", "close", "disconnect", "make", "compute_reward", "compute_success_criteria", "compute_termination",
         "compute_action_mask", "transform_action", "transform_sensors", "filtered_sensor_space",
         "get_custom_action_space"]


def full(**missing):
    async def anything(self, *args):
        return "ok"

    namespace = {name: anything for name in ASYNC}
    namespace["init"] = lambda self: "ok"
    for name in missing:
        del namespace[name]
    return type("Client", (ClientInterface,), namespace)


def test_a_client_overriding_everything_can_be_made():
    assert full()().init() == "ok"


@pytest.mark.parametrize("missing", ["init"] + ASYNC)
def test_a_client_missing_one_operation_cannot_be_made(missing):
    with pytest.raises(TypeError, match=missing):
        full(**{missing: True})()


def test_base_init_fails_at_the_call():
    with pytest.raises(NotImplementedError) as info:
        ClientInterface.init(full()())
    assert info.value.args == ()


@pytest.mark.parametrize("name, args", [("reset", ()), ("compute_action_mask", (1,)), ("transform_sensors", (1,)),
                                        ("make", ("run", "env", "{}"))])
async def test_base_async_operations_fail_only_when_awaited(name, args):
    pending = getattr(ClientInterface, name)(full()(), *args)
    assert asyncio.iscoroutine(pending)
    with pytest.raises(NotImplementedError) as info:
        await pending
    assert info.value.args == ()


@pytest.mark.parametrize("args, refused", [((1, "e", "i"), "run_id"), (("r", None, "i"), "env_id"),
                                           (("r", "e", {}), "env_init")])
def test_base_make_checks_types_in_order(args, refused):
    with pytest.raises(TypeError, match=refused):
        ClientInterface.make(full()(), *args)


def test_only_make_carries_annotations():
    import inspect

    sig = inspect.signature(ClientInterface.make)
    assert [p.annotation for p in list(sig.parameters.values())[1:]] == ["str", "str", "str"]
    assert all(asyncio.iscoroutinefunction(getattr(ClientInterface, n)) for n in ASYNC)
    assert not asyncio.iscoroutinefunction(ClientInterface.init)
