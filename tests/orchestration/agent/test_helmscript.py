"""AgentControllerJson: hooks answer nothing but hand the sensors on; the class record and a fresh instance."""

import asyncio

import pytest

from nuvra_core.orchestration.agent.helmscript import AgentControllerJson


class MyControllerJson(AgentControllerJson):
    pass


def test_hooks():
    controller, sensors = AgentControllerJson("any", key=1), {"x": 1}
    assert (controller.action_space, controller.observation_space, controller.scenario) == (None, None, None)
    for hook in (controller.compute_action, controller.compute_success_criteria, controller.compute_termination):
        assert asyncio.run(hook({}, 0)) is None
    assert asyncio.run(controller.filtered_sensor_space()) is None
    assert asyncio.run(controller.filtered_observation_space()) is None
    # handed back, so the next hook receives the sensors instead of None
    assert asyncio.run(controller.transform_sensors(sensors)) is sensors
    with pytest.raises(AttributeError):
        controller.sensor_space
    with pytest.raises(AttributeError):
        controller.get_sim_sensor_space()
    with pytest.raises(TypeError, match="'transformed_sensors' must be dict"):
        controller.compute_action(None, 0)


@pytest.mark.parametrize("cls, name", [(AgentControllerJson, "AgentControllerJson"),
                                       (MyControllerJson, "MyControllerJson")])
def test_json(cls, name):
    record = cls().to_json()
    assert record["cls_name"] == name
    if cls is AgentControllerJson:
        assert record["cls_module"] == "nuvra_core.orchestration.agent.helmscript"
        assert len(record["cls_src"]) < 200  # by reference, not by value
    rebuilt = cls.from_json(record)
    assert type(rebuilt) is AgentControllerJson and type(cls.from_json({})) is AgentControllerJson
    with pytest.raises(TypeError, match="'data' must be dict"):
        cls.from_json(None)
