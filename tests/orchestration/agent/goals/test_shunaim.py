import asyncio
import math

import pytest

from nuvra_core.orchestration.agent.goals import AvoidGoal
from nuvra_core.orchestration.agent.goals.shunaim import Direction

run = asyncio.run


@pytest.mark.parametrize("sensor, band, expected", [
    (0.0, None, -0.12499999999999978),
    (0.0, (-1, 1), -1.1249999999999998),
    (9e-09 ** 0.5, None, 0.0),
    (10.0, None, 1.250000000000543),
    (1, (1, 2), math.log(1 + 1e-9, 10) / 8 + 1 - 1.0),  # a bound counts as inside
])
def test_reward(sensor, band, expected):
    left, right = band or (None, None)
    goal = AvoidGoal("s", target=0.0, boundary_left=left, boundary_right=right)
    assert run(goal.compute_reward({"s": sensor}, None, None)) == expected and goal.steps_taken == 0


@pytest.mark.parametrize("flag, sensor, expected", [(True, 0.5, True), (True, 3, False), (False, 0.5, False)])
def test_termination(flag, sensor, expected):
    goal = AvoidGoal("s", target=0, boundary_left=0, boundary_right=1, should_terminate_in_boundary=flag)
    assert run(goal.compute_termination({"s": sensor}, None)) is expected
    assert run(goal.compute_success_criteria({"s": 100}, None)) is False and goal.can_terminate() is True


def test_is_compute_done_skips_termination_unless_success_holds():
    class Succeeding(AvoidGoal):
        async def compute_success_criteria(self, transformed_sensors, action):
            return True

    plain = AvoidGoal("s", target=0, boundary_left=0, boundary_right=1, should_terminate_in_boundary=True)
    assert run(plain.is_compute_done({"s": 0.5}, None)) is False
    assert run(Succeeding("s", target=0, boundary_left=0, boundary_right=1,
                          should_terminate_in_boundary=True).is_compute_done({"s": 0.5}, None)) is True
    with pytest.raises(TypeError, match="transformed_sensors"):
        run(plain.is_compute_done(None, None))  # raised when awaited, by the success hook


def test_normalize_and_direction():
    goal = AvoidGoal("s", target=0, boundary_left=100, boundary_right=2)
    assert goal.normalize(8) == 2.0
    goal.boundary_right = 0.5
    assert goal.normalize(8) == 32.0
    goal.direction = Direction.NEGATIVE
    assert run(goal.compute_reward({"s": 0.0}, None, None)) == -0.12499999999999978
    with pytest.raises(ZeroDivisionError):
        AvoidGoal("s", target=0, boundary_right=0).normalize(1)
