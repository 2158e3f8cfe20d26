"""The approach and maintain goals' hooks (the maintain kind differs only where told)."""

import asyncio
import math

import numpy as np
import pytest

from nuvra_core.orchestration.agent.goals import ApproachGoal, MaintainGoal

run = asyncio.run


def curve(e):
    return (-math.log(e + 1e-9, 10)) / 8


@pytest.mark.parametrize("kind", [ApproachGoal, MaintainGoal], ids=["approach", "maintain"])
@pytest.mark.parametrize("sensor, target, band, expected", [
    (2.0, 2.0, None, 1.1249999999999998),
    (2.0, 2.0, (0, 10), 2.125),
    (3e-09 ** 0.5 * 3 ** 0.5, 0.0, None, 1.0),  # e = 9e-09
    (10.0, 0.0, None, -0.25000000000054284),
    (0, 10, (0, 0), 1.0 + curve(100)),  # an integer error, a boundary that counts as inside
    ([1, 2, 3], 6, None, 1.1249999999999998),
    (np.float64(1.5), 1, None, curve(0.25)),
])
def test_reward(kind, sensor, target, band, expected):
    left, right = band or (None, None)
    goal = kind("s", target=target, boundary_left=left, boundary_right=right)
    reward = run(goal.compute_reward({"s": sensor}, None, None))
    assert reward == expected and type(reward) is float
    assert goal.steps_taken == 0  # neither kind counts steps


def test_relative_band_scale_and_success():
    approach = ApproachGoal("s", target=5, boundary_left=-1, boundary_right=1, boundary_is_relative=True, scale=3.0)
    assert run(approach.compute_reward({"s": 5.5}, None, None)) == curve(0.25) + 3.0
    assert run(approach.compute_success_criteria({"s": 5.5}, None)) is True
    assert run(approach.compute_success_criteria({"s": 7}, None)) is False
    one_bound = ApproachGoal("s", target=0, boundary_left=-1)
    assert run(one_bound.compute_success_criteria({"s": 0}, None)) is False
    assert run(one_bound.compute_reward({"s": 0}, None, None)) == 1.1249999999999998


@pytest.mark.parametrize("kind, success, can_terminate", [(ApproachGoal, True, True), (MaintainGoal, False, False)])
def test_success_termination_can_terminate(kind, success, can_terminate):
    goal = kind("s", target=0, stop_value=1, stop_steps=1, boundary_left=-1, boundary_right=1)
    assert run(goal.compute_success_criteria({"s": 0}, None)) is success
    assert run(goal.compute_termination({"s": 5}, None)) is False and goal.can_terminate() is can_terminate
    assert run(goal.is_compute_done({"s": 0}, None)) is False


def test_missing_values_and_overrides():
    with pytest.raises(KeyError):
        run(ApproachGoal("s", target=0).compute_reward({}, None, None))
    with pytest.raises(ValueError, match="Sensor 's' value is 'None'"):
        run(MaintainGoal("s", target=0).compute_reward({"s": None}, None, None))

    class Tolerant:
        async def get_sensor_value(self, transformed_sensors):
            return transformed_sensors.get("s", 0.0)

    class TolerantApproach(Tolerant, ApproachGoal):
        pass

    class TolerantMaintain(Tolerant, MaintainGoal):
        pass

    # The approach goal reads through Goal's own read first; the maintain goal honours the override.
    with pytest.raises(KeyError):
        run(TolerantApproach("s", target=0).compute_reward({}, None, None))
    assert run(TolerantMaintain("s", target=0).compute_reward({}, None, None)) == 1.1249999999999998
    with pytest.raises(TypeError, match="unsupported operand"):
        run(ApproachGoal("s", target=0, boundary_left=-1, boundary_right=1, scale="x").compute_reward({"s": 0}, 1, 2))
