import asyncio
import logging
import pickle

import numpy as np
import pytest

from nuvra_core.config.drillsetup import GoalCoordinationStrategy as ConfigStrategy
from nuvra_core.orchestration.agent.goals import (
    ApproachGoal,
    AvoidGoal,
    CoordinatedGoal,
    MaintainGoal,
    MaximizeGoal,
    MinimizeGoal,
)
from nuvra_core.orchestration.agent.goals.choiraim import GoalCoordinationStrategy as S
from nuvra_core.orchestration.agent.goals.goal import Goal

run = asyncio.run


class Fixed(Goal):
    """A goal answering fixed values, recording the hooks awaited on it."""

    def __init__(self, name, reward=0.0, success=False, terminates=False, filtered=None, log=None):
        self.name, self.reward, self.success, self.terminates, self.filtered = name, reward, success, terminates, filtered
        self.log = log if log is not None else []

    async def compute_reward(self, transformed_sensors, action, sim_reward):
        self.log.append(("reward", self.name))
        return self.reward

    async def compute_success_criteria(self, transformed_sensors, action):
        self.log.append(("success", self.name))
        return self.success

    async def compute_termination(self, transformed_sensors, action):
        return self.terminates

    async def filtered_sensor_space(self):
        return self.filtered

    async def reset(self):
        self.log.append(("reset", self.name))

    def can_terminate(self):
        return self.terminates

    def to_json(self):
        return {}

    @staticmethod
    def from_json(json_data):
        return None


def reward(goal, individual=False):
    return run(goal.compute_reward({}, None, None, individual))


def test_construction_defaults_and_errors():
    goal = CoordinatedGoal([Fixed("a"), Fixed("b")])
    assert goal.weights == [1, 1] and goal.goals_coordination_strategy == S.AND and str(goal) == "Coordinated Goal: CoordinatedGoal"
    assert CoordinatedGoal([Fixed("a"), Fixed("b")], weights=[]).weights == [1, 1]
    assert not hasattr(goal, "sensor_name") and goal.boundary_left is None
    with pytest.raises(ValueError, match=r"^The number of weights \(2\) must match the number of goals \(3\)$"):
        CoordinatedGoal([Fixed("a"), Fixed("b"), Fixed("c")], weights=[1, 2])
    assert (S.AND, S.OR, S.THEN) == (1, 2, 3) and S is not ConfigStrategy


# Strategies are integers compared by value; anything else is refused at once instead of rewarding 0 for ever.
@pytest.mark.parametrize("strategy", [1, 2, 3, np.int64(2), ConfigStrategy.THEN])
def test_accepted_strategies(strategy):
    assert CoordinatedGoal([], strategy).goals_coordination_strategy is strategy


@pytest.mark.parametrize("strategy", [2.0, True, None, 4, "1"])
def test_refused_strategies(strategy):
    with pytest.raises(ValueError, match="goals_coordination_strategy must be"):
        CoordinatedGoal([], strategy)


def test_empty():
    goal = CoordinatedGoal([])
    assert reward(goal) == 0 and reward(goal, True) == (0, {})
    assert run(goal.compute_success_criteria({}, None)) is False and run(goal.compute_termination({}, None)) is False
    assert goal.can_terminate() is False and run(goal.filtered_sensor_space()) == []


@pytest.mark.parametrize("strategy, rewards, weights, expected, individual", [
    (S.AND, [0.5, -0.25], [2, 4], 0.0, {"a": 0.5, "b": -0.25}),
    (S.OR, [-0.3, -0.7], None, 0, {"a": -0.3, "b": -0.7}),
    (S.OR, [None, 0.4], None, 0.4, {"a": None, "b": 0.4}),
    (S.OR, [0.0, 0.0], None, 0, {"a": 0.0, "b": 0.0}),
])
def test_and_or(strategy, rewards, weights, expected, individual):
    goal = CoordinatedGoal([Fixed("a", rewards[0]), Fixed("b", rewards[1])], strategy, weights)
    assert reward(goal) == expected and type(reward(goal)) is type(expected)
    assert reward(goal, True) == (expected, individual)


def test_and_with_a_none_reward_fails():
    with pytest.raises(TypeError, match="unsupported operand"):
        reward(CoordinatedGoal([Fixed("a", None)]))


def test_same_names_count_twice():
    assert reward(CoordinatedGoal([Fixed("a", 1.0), Fixed("a", 2.0)]), True) == (3.0, {"a": 2.0})


def test_then():
    log = []
    goal = CoordinatedGoal([Fixed("a", 0.1, log=log), Fixed("b", 0.7, success=True, log=log), Fixed("c", 0.9, True, log=log)],
                           S.THEN)
    assert reward(goal) == 0.7 and log == [("success", "a"), ("success", "b"), ("reward", "b")]
    # The pair every other strategy gives, so callers can unpack it.
    assert reward(goal, True) == (0.7, {"b": 0.7})
    assert reward(CoordinatedGoal([Fixed("a")], S.THEN), True) == (0, {})


def test_then_warns_about_goals_that_never_succeed(caplog):
    caplog.set_level(logging.WARNING, "nuvra_core.orchestration.agent.goals.choiraim")
    maximize = MaximizeGoal("s", name="m")
    CoordinatedGoal([ApproachGoal("s", target=1), maximize, MinimizeGoal("s")], S.THEN)
    assert [r.getMessage() for r in caplog.records] == [
        "Trying to use a goal that can never success terminate in a THEN strategy: Maximize Goal: m",
        "Trying to use a goal that can never success terminate in a THEN strategy: Minimize Goal: "]
    assert all(r.levelname == "WARNING" for r in caplog.records)
    caplog.clear()
    CoordinatedGoal([maximize], S.AND)
    assert not caplog.records


def test_success_from_approach_goals_only():
    inside = {"s": 0.0}
    approach = ApproachGoal("s", target=0, boundary_left=-1, boundary_right=1)
    outside = ApproachGoal("t", target=0, boundary_left=-1, boundary_right=1)
    others = [MaintainGoal("s", target=0, boundary_left=-1, boundary_right=1), MaximizeGoal("s"), MinimizeGoal("s")]
    assert run(CoordinatedGoal(others).compute_success_criteria(inside, None)) is False
    assert run(CoordinatedGoal([approach, *others]).compute_success_criteria(inside, None)) is True
    # The second approach goal is never read once the first fails (its sensor "t" is missing).
    assert run(CoordinatedGoal([ApproachGoal("s", target=5, boundary_left=4, boundary_right=6), outside])
               .compute_success_criteria(inside, None)) is False


def test_termination_from_avoid_goals_only():
    avoid = AvoidGoal("s", target=0, boundary_left=-1, boundary_right=1, should_terminate_in_boundary=True)
    sensors = {"s": 0.0}
    assert run(CoordinatedGoal([Fixed("x", terminates=True), avoid]).compute_termination(sensors, None)) is True
    assert run(CoordinatedGoal([Fixed("x", terminates=True)]).compute_termination(sensors, None)) is False


def test_nested_coordinated_goals_answer_for_their_kinds():
    approach = ApproachGoal("s", target=0, boundary_left=-1, boundary_right=1)
    avoid = AvoidGoal("s", target=0, boundary_left=-1, boundary_right=1, should_terminate_in_boundary=True)
    outer = CoordinatedGoal([CoordinatedGoal([approach]), CoordinatedGoal([avoid])])
    assert run(outer.compute_success_criteria({"s": 0.0}, None)) is True
    assert run(outer.compute_termination({"s": 0.0}, None)) is True
    assert run(outer.compute_success_criteria({"s": 3.0}, None)) is False
    assert reward(CoordinatedGoal([CoordinatedGoal([Fixed("a", 1.0)]), Fixed("b", 2.0)], weights=[3, 1])) == 5.0
    assert CoordinatedGoal([CoordinatedGoal([Fixed("a", terminates=True)])]).can_terminate() is True


def test_filtered_sensor_space_and_reset():
    log = []
    goal = CoordinatedGoal([Fixed("a", filtered=None, log=log), Fixed("b", filtered=["x", "y"], log=log),
                            Fixed("c", filtered="z", log=log)])
    assert run(goal.filtered_sensor_space()) == ["x", "y", "z"]
    assert run(CoordinatedGoal([MaximizeGoal("s"), ApproachGoal("s", target=1)]).filtered_sensor_space()) == []
    run(goal.reset())
    assert log == [("reset", "a"), ("reset", "b"), ("reset", "c")]
    counted = MinimizeGoal("s")
    run(counted.compute_reward({"s": 1}, None, None))
    run(CoordinatedGoal([CoordinatedGoal([counted])]).reset())
    assert counted.steps_taken == 0


def test_json_round_trip_and_defaults():
    goal = CoordinatedGoal([ApproachGoal("s", target=1), MinimizeGoal("m"), AvoidGoal("a", target=2),
                            CoordinatedGoal([MaximizeGoal("x", scale=2)], S.OR)], S.THEN, [1, 2, 3, 4])
    data = goal.to_json()
    assert list(data) == ["type", "goals", "goals_coordination_strategy", "weights"] and data["type"] == "CoordinatedGoal"
    assert [g["type"] for g in data["goals"]] == ["ApproachGoal", "MinimizeGoal", "AvoidGoal", "CoordinatedGoal"]
    assert list(data["goals"][1]) == list(MinimizeGoal("m").to_json())  # each entry keeps its kind's keys
    back = CoordinatedGoal.from_json(data)
    assert back.to_json() == data and back.goals_coordination_strategy == S.THEN
    read = CoordinatedGoal.from_json({"goals": [{"type": "AvoidGoal", "sensor_name": "a", "target": 1},
                                                {"type": "MaintainGoal", "sensor_name": "b", "target": 1}]})
    assert read.goals_coordination_strategy == S.OR and read.weights == [1, 1]
    assert read.goals[0].should_terminate_in_boundary is True and read.goals[1].scale == 5.0
    assert CoordinatedGoal.from_json({}).goals == []
    with pytest.raises(TypeError):
        CoordinatedGoal.from_json({"goals": None})
    with pytest.raises(TypeError, match="json_data"):
        CoordinatedGoal.from_json([])


def test_argument_errors_and_state():
    from collections import OrderedDict
    goal = CoordinatedGoal([Fixed("a")])
    for hook, args in [("compute_reward", (None, None)), ("compute_success_criteria", (None,)),
                       ("compute_termination", (None,))]:
        with pytest.raises(TypeError, match="transformed_sensors"):
            getattr(goal, hook)(OrderedDict(), *args)
    goal.name = "team"
    assert str(goal) == "Coordinated Goal: team"
    restored = pickle.loads(pickle.dumps(CoordinatedGoal([ApproachGoal("s", target=1)])))
    assert type(restored.goals[0]) is ApproachGoal and restored.weights == [1]
