"""AgentController: spaces, the controller flag and the class record as its JSON form."""

import asyncio
import pickle

import pytest

from nuvra_core.orchestration.agent.helmbrain import AgentController


class Controller(AgentController):
    async def compute_action(self, transformed_sensors, action):
        return transformed_sensors["x"] * 2

    async def filtered_sensor_space(self):
        return ["x"]

    async def compute_success_criteria(self, transformed_sensors, action):
        return False

    async def compute_termination(self, transformed_sensors, action):
        return False


def test_spaces_and_flags():
    controller = Controller("ignored", key=1)
    assert (controller.action_space, controller.sensor_space, controller.scenario) == (None, None, None)
    assert controller.get_action_space() is None and controller.is_controller() is True
    with pytest.raises(AttributeError, match="sim_sensor_space"):
        controller.get_sim_sensor_space()
    space = object()
    controller.set_sim_sensor_space(space)
    controller.set_action_space("actions")
    assert controller.get_sim_sensor_space() is space and controller.sensor_space is None
    assert controller.get_action_space() == "actions"
    assert vars(pickle.loads(pickle.dumps(controller)))["sim_sensor_space"] is not None
    sensors = {"x": 1}
    assert asyncio.run(controller.transform_sensors(sensors)) is sensors
    assert asyncio.run(controller.transform_sensors(None)) is None


def test_json_form_is_the_class_by_value():
    controller = Controller()
    controller.set_action_space("changed")
    record = controller.to_json()
    assert record == Controller().to_json()
    assert record["cls_name"] == "Controller" and record["cls_deps"] == []
    cls = AgentController.from_json(record)
    assert isinstance(cls, type) and issubclass(cls, AgentController)
    rebuilt = cls()
    assert rebuilt.action_space is None and asyncio.run(rebuilt.compute_action({"x": 2}, None)) == 4


@pytest.mark.parametrize("data, error, text", [
    (None, TypeError, "'data' must be dict"),
    ({"cls_src": "x"}, ValueError, "no name was found"),
    ({"cls_name": "C"}, ValueError, "as it is empty"),
])
def test_from_json_errors(data, error, text):
    with pytest.raises(error, match=text):
        AgentController.from_json(data)
