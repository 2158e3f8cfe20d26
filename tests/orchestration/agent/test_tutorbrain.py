"""AgentTeacher: the defaults of its optional hooks, the AND of is_compute_done, scenarios and the alias."""

import asyncio

import pytest

from nuvra_core.orchestration.agent import crafttutor
from nuvra_core.orchestration.agent.tutorbrain import AgentTeacher


class Teacher(AgentTeacher):
    def __init__(self, success=True, termination=True):
        super().__init__()
        self.success, self.termination, self.calls = success, termination, []

    async def compute_reward(self, transformed_sensors, action, sim_reward):
        return 1.0

    async def compute_success_criteria(self, transformed_sensors, action):
        self.calls.append("success")
        return self.success

    async def compute_termination(self, transformed_sensors, action):
        self.calls.append("termination")
        return self.termination

    async def transform_action(self, transformed_sensors, action):
        return action

    async def filtered_sensor_space(self):
        return ["x"]


def run(coroutine):
    return asyncio.run(coroutine)


def test_defaults_of_the_optional_hooks():
    class Minimal(AgentTeacher):
        async def compute_reward(self, transformed_sensors, action, sim_reward): ...
        async def compute_success_criteria(self, transformed_sensors, action): ...
        async def transform_action(self, transformed_sensors, action): ...
        async def filtered_sensor_space(self): ...

    teacher, sensors = Minimal(1, 2, key=3), {"raw": 1}
    assert (teacher.action_space, teacher.sensor_space, teacher.scenario) == (None, None, None)
    assert run(teacher.compute_action_mask({}, 0)) is None
    assert run(teacher.compute_termination({}, 0)) is False
    assert run(teacher.transform_sensors(sensors, 0)) is sensors
    assert run(teacher.get_custom_action_space()) is None and run(teacher.reset()) is None
    # transform_sensors checks nothing: any value comes back
    assert run(teacher.transform_sensors(None, 0)) is None


@pytest.mark.parametrize("success, termination, result, calls", [
    (False, True, False, ["success"]),
    (None, True, None, ["success"]),
    (0, True, 0, ["success"]),
    (True, "yes", "yes", ["success", "termination"]),
    (True, False, False, ["success", "termination"]),
])
def test_is_compute_done_is_and_of_the_overrides(success, termination, result, calls):
    teacher = Teacher(success, termination)
    assert run(teacher.is_compute_done({}, 1)) == result
    assert teacher.calls == calls


def test_is_compute_done_lets_errors_through_and_stops():
    class Failing(Teacher):
        async def compute_success_criteria(self, transformed_sensors, action):
            raise ValueError("no")

    teacher = Failing()
    with pytest.raises(ValueError, match="no"):
        run(teacher.is_compute_done({}, 1))
    assert teacher.calls == []


def test_add_scenario_keeps_the_last_one():
    teacher = Teacher()
    first, second = object(), object()
    teacher.add_scenario(first)
    assert teacher.add_scenario(second) is None and teacher.scenario is second


def test_alias_is_the_same_class():
    assert crafttutor.SkillTeacher is AgentTeacher is crafttutor.AgentTeacher
    assert crafttutor.__all__ == ["SkillTeacher", "AgentTeacher"]

    class Derived(crafttutor.SkillTeacher):
        pass

    assert issubclass(Derived, AgentTeacher)
