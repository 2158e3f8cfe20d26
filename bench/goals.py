"""One goal step (reward, success, termination) against plain Python doing the same, in one run.

Prints native/Python ratios, the median over alternating rounds (goal: <= 0.75), for an approach,
an avoid and a maximize goal and for an AND coordinated goal over the three. The Python side is the same formulas written as
Python goals would be: coroutine hooks, the exact-dict check, every read dispatched through the
object, and the band test's telemetry call to the same (unconnected) historian.
"""

import math
import statistics

import numpy as np
from paired import per_call, show

from nuvra_core.orchestration.agent.goals import ApproachGoal, AvoidGoal, CoordinatedGoal, MaximizeGoal
from nuvra_core.singletons.pulseledger import pulseledger

POSITIONS = np.linspace(-5, 5, 10)
RISING = np.linspace(0.915, 1.085, 10)


def check(transformed_sensors):
    if type(transformed_sensors) is not dict:
        raise TypeError("transformed_sensors must be a dict")


class PyGoal:
    def __init__(self, sensor, target=None, scale=1.0, boundary_left=None, boundary_right=None,
                 should_terminate_in_boundary=False):
        self.sensor_name, self.target, self.scale = sensor, target, scale
        self.boundary_left, self.boundary_right, self.boundary_is_relative = boundary_left, boundary_right, False
        self.should_terminate_in_boundary = should_terminate_in_boundary

    async def get_sensor_value(self, transformed_sensors):
        check(transformed_sensors)
        value = transformed_sensors[self.sensor_name]
        if isinstance(value, (list, tuple, np.ndarray)):
            value = sum(value)
        if value is None:
            raise ValueError(f"Sensor '{self.sensor_name}' value is 'None'")
        return value

    async def get_target_value(self, transformed_sensors):
        check(transformed_sensors)
        return self.target

    async def compute_error(self, transformed_sensors):
        check(transformed_sensors)
        return (await self.get_sensor_value(transformed_sensors) - await self.get_target_value(transformed_sensors)) ** 2

    async def is_in_boundary(self, transformed_sensors):
        check(transformed_sensors)
        value = await self.get_sensor_value(transformed_sensors)
        await self.get_target_value(transformed_sensors)
        if self.boundary_left is None or self.boundary_right is None:
            return False
        result = self.boundary_left <= value <= self.boundary_right
        pulseledger.sink(category="goal", category_sub="is_in_boundary",
                         data={"value": value, "boundary_left": self.boundary_left, "boundary_right": self.boundary_right})
        return result


class PyApproach(PyGoal):
    async def compute_reward(self, transformed_sensors, action, sim_reward):
        check(transformed_sensors)
        await PyGoal.get_sensor_value(self, transformed_sensors)
        reward = (-math.log(await self.compute_error(transformed_sensors) + 1e-9, 10)) / 8
        if await self.is_in_boundary(transformed_sensors):
            reward += self.scale
        return reward

    async def compute_success_criteria(self, transformed_sensors, action):
        check(transformed_sensors)
        return await self.is_in_boundary(transformed_sensors)

    async def compute_termination(self, transformed_sensors, action):
        check(transformed_sensors)
        return False


class PyAvoid(PyGoal):
    async def compute_reward(self, transformed_sensors, action, sim_reward):
        check(transformed_sensors)
        reward = math.log(await self.compute_error(transformed_sensors) + 1e-9, 10) / 8 + 1
        if await self.is_in_boundary(transformed_sensors):
            reward -= self.scale
        return reward

    async def compute_success_criteria(self, transformed_sensors, action):
        check(transformed_sensors)
        return False

    async def compute_termination(self, transformed_sensors, action):
        check(transformed_sensors)
        if not await self.is_in_boundary(transformed_sensors):
            return False
        return bool(self.should_terminate_in_boundary)


class PyMaximize(PyGoal):
    async def compute_reward(self, transformed_sensors, action, sim_reward):
        check(transformed_sensors)
        v = await self.get_sensor_value(transformed_sensors)
        if v >= -5 and v <= 5:
            return np.interp(v, POSITIONS, RISING)
        x = -math.log(v + 1e-9, 10) / 8 if v > 0 else math.log(abs(v) + 1e-9, 10) / 8
        return -math.tanh(x) + 1.0

    async def compute_success_criteria(self, transformed_sensors, action):
        check(transformed_sensors)
        return False

    async def compute_termination(self, transformed_sensors, action):
        check(transformed_sensors)
        return False


class PyAnd:
    def __init__(self, goals):
        self.goals, self.weights = goals, [1] * len(goals)

    async def compute_reward(self, transformed_sensors, action, sim_reward):
        check(transformed_sensors)
        reward = 0
        for goal, weight in zip(self.goals, self.weights):
            reward += weight * await goal.compute_reward(transformed_sensors, action, sim_reward)
        return reward

    async def compute_success_criteria(self, transformed_sensors, action):
        check(transformed_sensors)
        seen = False
        for goal in self.goals:
            if isinstance(goal, PyApproach):
                seen = True
                if not await goal.compute_success_criteria(transformed_sensors, action):
                    return False
        return seen

    async def compute_termination(self, transformed_sensors, action):
        check(transformed_sensors)
        for goal in self.goals:
            if isinstance(goal, PyAvoid) and await goal.compute_termination(transformed_sensors, action):
                return True
        return False


def drive(coro):
    try:
        coro.send(None)
    except StopIteration as done:
        return done.value
    raise RuntimeError("a goal hook suspended")


def step(goal, sensors):
    return (drive(goal.compute_reward(sensors, None, None)), drive(goal.compute_success_criteria(sensors, None)),
            drive(goal.compute_termination(sensors, None)))


def main():
    sensors = {"x": 0.5, "y": 2.5, "z": 3.0}
    native = [ApproachGoal("x", target=0.0, boundary_left=-1, boundary_right=1),
              AvoidGoal("y", target=2.0, boundary_left=1, boundary_right=3, should_terminate_in_boundary=True),
              MaximizeGoal("z")]
    python = [PyApproach("x", 0.0, 1.0, -1, 1), PyAvoid("y", 2.0, 1.0, 1, 3, True), PyMaximize("z")]
    native.append(CoordinatedGoal(list(native)))
    python.append(PyAnd(list(python)))
    names = ["approach", "avoid", "maximize", "AND coordinated"]
    for name, n, p in zip(names, native, python):
        assert step(n, sensors) == step(p, sensors), name
        pairs = per_call(lambda: step(n, sensors), lambda: step(p, sensors), 2000)
        show(f"{name} native/python", pairs, f"  native {statistics.median(pairs.kit) * 1e6:.2f} us, "
             f"python {statistics.median(pairs.base) * 1e6:.2f} us")


if __name__ == "__main__":
    main()
