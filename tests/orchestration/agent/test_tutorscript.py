"""AgentTeacherJson: goals awaited in order, exact argument types, reset of the goals and the JSON round trip."""

import asyncio
from collections import OrderedDict

import pytest

from nuvra_core.orchestration.agent.tutorscript import AgentTeacherJson

from .conftest import goal


def run(coroutine):
    return asyncio.run(coroutine)


def test_default_construction_and_empty_json(goal_factory):
    teacher = AgentTeacherJson()
    assert (teacher.guidance, teacher.goals, teacher.constraints) == ({}, [], [])
    assert teacher.guidance is not AgentTeacherJson().guidance  # fresh defaults per instance
    data = teacher.to_json()
    assert data == {"guidance": {}, "goals": [], "constraints": [], "filtered_sensor_space": []}
    assert AgentTeacherJson.from_json({}).to_json() == data
    assert run(teacher.compute_reward({}, 0, 0)) == 0 and type(run(teacher.compute_reward({}, 0, 0))) is int
    assert run(teacher.compute_success_criteria({}, 0)) is True
    assert run(teacher.compute_termination({}, 0)) is False
    assert AgentTeacherJson(goals=None, extra=1).goals == []


def test_hooks_await_goals_in_order_and_stop_early(goal_factory):
    teacher = AgentTeacherJson(goals=[goal("a", reward=1, success=True), goal("b", reward=0.5, success=False,
                                                                               termination=True),
                                      goal("c", termination=True)])
    assert goal_factory.entries == [goal("a", reward=1, success=True),
                                    goal("b", reward=0.5, success=False, termination=True), goal("c", termination=True)]
    assert run(teacher.compute_reward({}, 1, 2.0)) == 1.5
    assert run(teacher.compute_success_criteria({}, 1)) is False
    assert run(teacher.compute_termination({}, 1)) is True
    assert goal_factory.log == [("reward", "a"), ("reward", "b"), ("reward", "c"),
                                ("success", "a"), ("success", "b"), ("termination", "a"), ("termination", "b")]


def test_reset_resets_every_goal_in_order(goal_factory):
    teacher = AgentTeacherJson(goals=[goal("a"), goal("b")])
    run(teacher.compute_reward({}, 0, 0))
    assert [g.steps for g in teacher.goals] == [1, 1]
    assert run(teacher.reset()) is None
    assert [g.steps for g in teacher.goals] == [0, 0] and goal_factory.log[-2:] == [("reset", "a"), ("reset", "b")]


def test_pass_through_hooks_hand_back_their_values(goal_factory):
    teacher, action, sensors = AgentTeacherJson(), object(), object()
    assert run(teacher.transform_action({}, action)) is action
    assert run(teacher.transform_sensors(sensors, action)) is sensors
    assert run(teacher.compute_action_mask({}, action)) is None
    names = ["s1"]
    assert run(AgentTeacherJson(filtered_sensor_space=names).filtered_sensor_space()) is names


def test_goal_reward_of_none_cannot_be_added(goal_factory):
    with pytest.raises(TypeError, match="unsupported operand"):
        run(AgentTeacherJson(goals=[goal("a", reward=None)]).compute_reward({}, 0, 0))


@pytest.mark.parametrize("call, text", [
    (lambda: AgentTeacherJson(guidance=[]), "'guidance' must be dict"),
    (lambda: AgentTeacherJson(goals=()), "'goals' must be list"),
    (lambda: AgentTeacherJson(constraints={}), "'constraints' must be list"),
    (lambda: AgentTeacherJson(goals=["text"]), "must be dict, not str"),
    (lambda: AgentTeacherJson.from_json(None), "'data' must be dict"),
    (lambda: AgentTeacherJson.from_json([]), "'data' must be dict"),
    (lambda: AgentTeacherJson().compute_reward(OrderedDict(), 0, 0), "'transformed_sensors' must be dict"),
    (lambda: AgentTeacherJson().transform_action(None, 0), "'transformed_sensors' must be dict"),
    (lambda: run(AgentTeacherJson(filtered_sensor_space=("a",)).filtered_sensor_space()), "of type list, got tuple"),
], ids=["guidance", "goals", "constraints", "goal-entry", "data-none", "data-list", "reward-subclass",
        "action-none", "filtered-tuple"])
def test_argument_errors(goal_factory, call, text):
    with pytest.raises(TypeError, match=text):
        call()


def test_json_round_trip():  # through the real goal factory
    teacher = AgentTeacherJson({"hint": 1}, [goal("a")], [{"c": 2}], "ignored", filtered_sensor_space=["x"])
    data = teacher.to_json()
    assert data["guidance"] == {"hint": 1} and data["constraints"] == [{"c": 2}]
    assert data["filtered_sensor_space"] == ["x"] and data["goals"][0]["name"] == "a"
    rebuilt = AgentTeacherJson.from_json(data)
    assert type(rebuilt) is AgentTeacherJson and rebuilt.to_json() == data
    nulls = AgentTeacherJson.from_json({"guidance": None, "constraints": None})
    assert nulls.to_json()["guidance"] is None and nulls.to_json()["constraints"] is None


def test_to_json_inside_a_running_loop():
    async def inside():
        return AgentTeacherJson(filtered_sensor_space=["x"]).to_json()

    assert run(inside())["filtered_sensor_space"] == ["x"]


def test_from_json_through_a_subclass_builds_the_kit_class(goal_factory):
    class Mine(AgentTeacherJson):
        pass

    assert type(Mine.from_json({})) is AgentTeacherJson
