"""AgentCoach: defaults of its optional hooks and the OR of is_compute_done."""

import asyncio

import pytest

from nuvra_core.orchestration.agent.mentorbrain import AgentCoach


class Coach(AgentCoach):
    def __init__(self, success=None, termination=None):
        self.success, self.termination, self.calls = success, termination, []

    async def compute_reward(self, transformed_sensors, action, sim_reward):
        return {"a": 1.0}

    async def compute_success_criteria(self, transformed_sensors, action):
        self.calls.append("success")
        return self.success

    async def compute_termination(self, transformed_sensors, action):
        self.calls.append("termination")
        return self.termination


def test_defaults_hand_back_what_they_get():
    coach, action, sensors = Coach(), {"a": 1}, {"raw": 2}
    assert asyncio.run(coach.compute_action_mask({}, action)) is None
    assert asyncio.run(coach.transform_action({}, action)) is action
    assert asyncio.run(coach.transform_sensors(sensors, action)) is sensors


@pytest.mark.parametrize("success, termination, result, calls", [
    (True, "unused", True, ["success"]),
    ([1], "unused", [1], ["success"]),
    (False, None, None, ["success", "termination"]),
    (0, False, False, ["success", "termination"]),
])
def test_is_compute_done_is_or_of_the_overrides(success, termination, result, calls):
    coach = Coach(success, termination)
    assert asyncio.run(coach.is_compute_done({}, {})) == result
    assert coach.calls == calls


def test_constructor_takes_no_arguments():
    class PassesOn(Coach):
        def __init__(self):
            AgentCoach.__init__(self, 1)

    with pytest.raises(TypeError):
        PassesOn()
