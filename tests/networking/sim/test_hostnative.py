import asyncio
import inspect

import gymnasium as gym
import pytest

from nuvra_core.networking.sim.hostnative import ServerNuvra

ABSTRACT = ["make", "sensor_space_info", "action_space_info", "action_space_sample", "reset", "step", "close",
            "set_scenario", "get_scenario", "get_render"]


def concrete(**overrides):
    """A simulator class overriding the ten abstract operations (minus any given as None)."""

    async def anything(self, *args):
        return None

    namespace = {name: anything for name in ABSTRACT}
    namespace.update(overrides)
    return type("Sim", (ServerNuvra,), {k: v for k, v in namespace.items() if v is not None})


class Spaces(concrete()):
    def __init__(self, action, sensor):
        self.action, self.sensor, self.calls = action, sensor, []

    async def action_space_info(self):
        self.calls.append("action")
        return self.action

    async def sensor_space_info(self):
        self.calls.append("sensor")
        return self.sensor




async def test_mappings_document_holds_the_spaces_and_their_variables():
    action, sensor = gym.spaces.Discrete(3), gym.spaces.Box(0, 1, shape=(2,))
    sim = Spaces(action, sensor)
    doc = await sim.get_mappings()
    assert list(doc) == ["action_space", "sensor_space"]
    assert doc["action_space"]["space"] is action and doc["sensor_space"]["space"] is sensor
    assert doc["action_space"]["mappings"] == [{"name": "", "type": "Discrete", "shape": [3]}]
    assert doc["sensor_space"]["mappings"] == [{"name": "[0]", "type": "Box", "shape": [1]},
                                               {"name": "[1]", "type": "Box", "shape": [1]}]
    await sim.get_mappings()
    assert sim.calls == ["action", "sensor", "action", "sensor"]


async def test_mappings_fail_with_the_action_space_error_before_asking_for_sensors():
    class Broken(Spaces):
        async def action_space_info(self):
            self.calls.append("action")
            raise LookupError("no action space")

    sim = Broken(None, None)
    with pytest.raises(LookupError, match="no action space"):
        await sim.get_mappings()
    assert sim.calls == ["action"]


@pytest.mark.parametrize("missing", ABSTRACT)
def test_a_class_missing_one_operation_cannot_be_made(missing):
    with pytest.raises(TypeError, match=missing):
        concrete(**{missing: None})()


@pytest.mark.parametrize("name", ABSTRACT[1:])
async def test_base_operations_raise_the_bare_not_implemented_error(name):
    sim = concrete()()
    args = [None] * (len(inspect.signature(getattr(ServerNuvra, name)).parameters) - 1)
    pending = getattr(ServerNuvra, name)(sim, *args)
    with pytest.raises(NotImplementedError) as info:
        await pending
    assert info.value.args == ()


@pytest.mark.parametrize(
    "env_id, env_init, refused",
    [(1, {}, "env_id"), ("id", None, "env_init"), ("id", [], "env_init"), (None, {}, "env_id")],
)
def test_base_make_checks_its_argument_types_at_the_call(env_id, env_init, refused):
    with pytest.raises(TypeError, match=refused):
        ServerNuvra.make(concrete()(), env_id, env_init)


async def test_base_make_with_good_arguments_raises_when_awaited():
    with pytest.raises(NotImplementedError):
        await ServerNuvra.make(concrete()(), "env", {})


def test_operations_are_coroutine_functions_with_text_annotations():
    for name in ABSTRACT + ["get_mappings"]:
        assert asyncio.iscoroutinefunction(getattr(ServerNuvra, name)) and inspect.iscoroutinefunction(
            getattr(ServerNuvra, name))
    make = inspect.signature(ServerNuvra.make)
    assert [(p.name, p.annotation) for p in make.parameters.values()] == [
        ("self", inspect.Parameter.empty), ("env_id", "str"), ("env_init", "Dict[str, Any]")]
    assert make.return_annotation == "EnvSpec"
    assert inspect.signature(ServerNuvra.step).return_annotation == "Tuple[Any, SupportsFloat, bool, bool, Dict[str, Any]]"
    assert inspect.signature(ServerNuvra.step).parameters["action"].annotation is inspect.Parameter.empty
    assert inspect.signature(ServerNuvra.get_mappings).return_annotation == "Dict[str, Any]"
    assert inspect.signature(ServerNuvra.action_space_sample).return_annotation == "Union[Any, List[Any]]"
