"""The maximize and minimize goals: one shaped reward, mirrored."""

import asyncio
import math

import numpy as np
import pytest

from nuvra_core.orchestration.agent.goals import MaximizeGoal, MinimizeGoal

run = asyncio.run
POSITIONS = np.linspace(-5, 5, 10)


def reference(v, rising):
    """The shaped reward written with NumPy and math."""
    if v >= -5 and v <= 5:
        return np.interp(v, POSITIONS, np.linspace(0.915, 1.085, 10) if rising else np.linspace(1.085, 0.915, 10))
    if v > 0:
        x = (-math.log(v + 1e-9, 10) if rising else math.log(v + 1e-9, 10)) / 8
    else:
        x = (math.log(abs(v) + 1e-9, 10) if rising else -math.log(abs(v) + 1e-9, 10)) / 8
    return -math.tanh(x) + 1.0


def reward(kind, value):
    return run(kind("s").compute_reward({"s": value}, None, None))


VALUES = [-1e9, -100, -10, -5.0001, -5, -2.5, 0, 1e-3, 2.5, 5, 5.0, 5.0001, 10, 100, 1e8, 1e9, 7, -3,
          np.float64(4.2), np.int64(-7), np.float32(1.5), [2, 3], (-200, 1)]


@pytest.mark.parametrize("value", VALUES, ids=repr)
@pytest.mark.parametrize("kind, rising", [(MaximizeGoal, True), (MinimizeGoal, False)], ids=["max", "min"])
def test_against_numpy(kind, rising, value):
    got = reward(kind, value)
    expected = reference(sum(value) if isinstance(value, (list, tuple)) else value, rising)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("value, maximize, minimize", [
    (-1e9, 0.19070, 1.80930), (-100, 0.75508, 1.24492), (-5.0001, 0.91285, 1.08715), (0, 1.0, 1.0),
    (5, 1.085, 0.915), (1e8, 1.76159, 0.23841), (math.inf, 2.0, 0.0), (-math.inf, 0.0, 2.0),
])
def test_worked_values(value, maximize, minimize):
    assert round(reward(MaximizeGoal, value), 5) == maximize and round(reward(MinimizeGoal, value), 5) == minimize
    assert type(reward(MaximizeGoal, 0)) is np.float64 and type(reward(MaximizeGoal, 6)) is float


def test_nan_and_errors():
    assert math.isnan(reward(MaximizeGoal, math.nan)) and math.isnan(reward(MinimizeGoal, math.nan))
    with pytest.raises(TypeError):
        reward(MaximizeGoal, "high")


def test_steps_and_other_hooks():
    maximize, minimize = MaximizeGoal("s"), MinimizeGoal("s")
    for _ in range(3):
        run(maximize.compute_reward({"s": 1}, None, None))
        run(minimize.compute_reward({"s": 1}, None, None))
    assert (maximize.steps_taken, minimize.steps_taken) == (0, 3)
    with pytest.raises(KeyError):
        run(minimize.compute_reward({}, None, None))
    assert minimize.steps_taken == 4  # counted before the read failed
    with pytest.raises(TypeError, match="transformed_sensors"):
        minimize.compute_reward([], None, None)
    assert minimize.steps_taken == 4
    for goal in (maximize, minimize):
        assert run(goal.compute_success_criteria({}, None)) is False
        assert run(goal.compute_termination({}, None)) is False and goal.can_terminate() is False
        assert run(goal.is_compute_done({}, None)) is False

    class Ends(MaximizeGoal):
        async def compute_termination(self, transformed_sensors, action):
            return "ended"

    assert run(Ends("s").is_compute_done({}, None)) == "ended"
