"""AgentCoachJson: hooks answer nothing but hand the action on; the class record and a fresh instance."""

import asyncio

import pytest

from nuvra_core.orchestration.agent.mentorscript import AgentCoachJson


class MyCoachJson(AgentCoachJson):
    pass


def test_hooks():
    coach, action = AgentCoachJson(), {"a": 1}
    assert asyncio.run(coach.compute_reward({}, action, 0.0)) is None
    for hook in (coach.compute_action_mask, coach.compute_success_criteria, coach.compute_termination):
        assert asyncio.run(hook({}, action)) is None
    assert asyncio.run(coach.is_compute_done({}, action)) is None
    # handed back, so the next hook receives the action instead of None
    assert asyncio.run(coach.transform_action({}, action)) is action
    assert str(coach) == "Teacher: AgentCoachJson"
    with pytest.raises(TypeError, match="'transformed_sensors' must be dict"):
        coach.transform_action(None, action)


def test_json():
    coach = MyCoachJson()
    record = coach.to_json()
    assert record["cls_name"] == "MyCoachJson"
    rebuilt = MyCoachJson.from_json(record)
    assert type(rebuilt) is AgentCoachJson and rebuilt is not coach
    assert type(AgentCoachJson.from_json({})) is AgentCoachJson
    with pytest.raises(TypeError, match="'data' must be dict"):
        AgentCoachJson.from_json(None)
