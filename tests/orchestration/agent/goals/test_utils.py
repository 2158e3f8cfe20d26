"""The goal factory, and the data-defined teacher reading its goals back through it."""

import asyncio

import pytest

from nuvra_core.orchestration.agent.goals import (
    ApproachGoal,
    AvoidGoal,
    CoordinatedGoal,
    MaintainGoal,
    MaximizeGoal,
    MinimizeGoal,
)
from nuvra_core.orchestration.agent.goals.utils import from_json
from nuvra_core.orchestration.agent.tutorscript import AgentTeacherJson

GOALS = [
    ApproachGoal("a", "approach", target=1, boundary_left=0, boundary_right=2, scale=2.0),
    AvoidGoal("b", "avoid", target=3, boundary_left=2, boundary_right=4, should_terminate_in_boundary=True),
    MaintainGoal("c", "maintain", target="a", scale=0.5),
    MaximizeGoal("d", "maximize", scale=3),
    MinimizeGoal("e", "minimize", stop_steps=9),
]


def coordinated():
    return CoordinatedGoal([GOALS[0], CoordinatedGoal(GOALS[3:], 2)], 3, [1, 2])


@pytest.mark.parametrize("goal", GOALS + [coordinated()], ids=lambda g: type(g).__name__)
def test_every_kind_comes_back(goal):
    data = goal.to_json()
    built = from_json(data)
    assert type(built) is type(goal) and built.to_json() == data


@pytest.mark.parametrize("entry, text", [
    ({"sensor_name": "s"}, 'A goal entry needs a "type", one of: ApproachGoal, AvoidGoal, CoordinatedGoal, '
                           "MaintainGoal, MaximizeGoal, MinimizeGoal"),
    ({"type": "Goal", "sensor_name": "s"}, "Unknown goal type 'Goal', expected one of: ApproachGoal, "),
    ({"type": 3}, "Unknown goal type 3"),
])
def test_bad_types(entry, text):
    with pytest.raises(ValueError) as caught:
        from_json(entry)
    assert str(caught.value).startswith(text)


def test_entry_must_be_a_dict():
    with pytest.raises(TypeError, match="Argument 'json_data' must be of type dict, got NoneType"):
        from_json(None)


def test_data_defined_teacher_round_trip():
    entries = [g.to_json() for g in GOALS] + [coordinated().to_json()]
    teacher = AgentTeacherJson({"hint": 1}, entries, [{"c": 2}], filtered_sensor_space=["a", "b"])
    assert [type(g) for g in teacher.goals] == [type(g) for g in GOALS] + [CoordinatedGoal]
    data = teacher.to_json()
    # Every entry keeps its own kind's keys through the implementation data schema.
    assert data["goals"] == entries
    again = AgentTeacherJson.from_json(data)
    assert again.to_json() == data


def test_data_defined_teacher_steps_through_real_goals():
    teacher = AgentTeacherJson(goals=[GOALS[0].to_json(), GOALS[1].to_json()])
    sensors = {"a": 1.0, "b": 3.0}
    reward = asyncio.run(teacher.compute_reward(sensors, None, None))
    assert reward == (1.1249999999999998 + 2.0) + (-0.12499999999999978 - 1.0)
    assert asyncio.run(teacher.compute_termination(sensors, None)) is True
