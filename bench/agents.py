"""Per-step agent hooks against the same classes in plain Python, measured in one run.

Prints native/Python ratios, the median over alternating rounds (goal: <= 1.0):
- a user teacher's step through the base hooks transform_sensors, compute_action_mask,
  compute_termination and is_compute_done (which awaits the user's success hook);
- an AgentTeacherJson step (reward, success, termination) over three goals, the goals being the
  same classes on both sides: until the goal kinds land, goal-less data teachers stand in for them
  (they answer reward 0, success and no termination through the goal interface);
- for information, the native AgentTeacherJson over three goals written in Python against the
  Python one: each Python goal is then entered from native code, which costs more than a
  Python-to-Python await.
The Python baselines keep the same behaviour: exact-dict checks and calls through the object.
"""

import abc
import asyncio
import statistics
import sys
import time
import types

from paired import alternate, show

from nuvra_core.orchestration.agent.tutorbrain import AgentTeacher

STEPS = 20000


def check_dict(value):
    if type(value) is not dict:
        raise TypeError(f"Argument 'transformed_sensors' must be of type dict, got {type(value).__name__}")


class PyAgentTeacher(abc.ABC):
    """AgentTeacher's base hooks written in Python."""

    def __init__(self, *args, **kwargs):
        self.action_space = self.sensor_space = self.scenario = None

    async def compute_action_mask(self, transformed_sensors, action):
        check_dict(transformed_sensors)
        return None

    async def compute_termination(self, transformed_sensors, action):
        check_dict(transformed_sensors)
        return False

    async def transform_sensors(self, sensors, action):
        return sensors

    async def is_compute_done(self, transformed_sensors, action):
        success = await self.compute_success_criteria(transformed_sensors, action)
        if not success:
            return success
        return await self.compute_termination(transformed_sensors, action)


def user_teacher(base):
    class UserTeacher(base):
        async def compute_reward(self, transformed_sensors, action, sim_reward):
            return 1.0

        async def compute_success_criteria(self, transformed_sensors, action):
            return True

        async def transform_action(self, transformed_sensors, action):
            return action

        async def filtered_sensor_space(self):
            return ["x"]

    return UserTeacher()


class Goal:
    def __init__(self, entry):
        self.reward = entry["reward"]

    async def compute_reward(self, transformed_sensors, action, sim_reward):
        return self.reward

    async def compute_success_criteria(self, transformed_sensors, action):
        return True

    async def compute_termination(self, transformed_sensors, action):
        return False


class PyAgentTeacherJson(PyAgentTeacher):
    def __init__(self, goals):
        super().__init__()
        self.goals = [Goal(entry) for entry in goals]

    async def compute_reward(self, transformed_sensors, action, sim_reward):
        check_dict(transformed_sensors)
        reward = 0
        for goal in self.goals:
            reward += await goal.compute_reward(transformed_sensors, action, sim_reward)
        return reward

    async def compute_success_criteria(self, transformed_sensors, action):
        check_dict(transformed_sensors)
        for goal in self.goals:
            if not await goal.compute_success_criteria(transformed_sensors, action):
                return False
        return True

    async def compute_termination(self, transformed_sensors, action):
        check_dict(transformed_sensors)
        for goal in self.goals:
            if await goal.compute_termination(transformed_sensors, action):
                return True
        return False


async def teacher_steps(teacher, steps):
    sensors = {"x": 1.0}
    for _ in range(steps):
        transformed = await teacher.transform_sensors(sensors, 0)
        await teacher.compute_action_mask(transformed, 0)
        await teacher.compute_termination(transformed, 0)
        await teacher.is_compute_done(transformed, 0)


async def goal_steps(teacher, steps):
    sensors = {"x": 1.0}
    for _ in range(steps):
        await teacher.compute_reward(sensors, 0, 0.0)
        await teacher.compute_success_criteria(sensors, 0)
        await teacher.compute_termination(sensors, 0)


def timed(step, teacher):
    started = time.perf_counter()
    asyncio.run(step(teacher, STEPS))
    return time.perf_counter() - started


def goal_factory(entry):
    """The stand-in goal factory: a Python goal, or a goal-less data teacher of either kind."""
    from nuvra_core.orchestration.agent.tutorscript import AgentTeacherJson

    kind = entry["kind"]
    if kind == "native":
        return AgentTeacherJson()
    if kind == "python-teacher":
        return PyAgentTeacherJson([])
    return Goal(entry)


class PyGoalFactoryTeacherJson(PyAgentTeacherJson):
    def __init__(self, goals):
        super().__init__([])
        self.goals = [goal_factory(entry) for entry in goals]


def main():
    factory = types.ModuleType("nuvra_core.orchestration.agent.goals.utils")
    factory.from_json = goal_factory
    sys.modules[factory.__name__] = factory
    from nuvra_core.orchestration.agent.tutorscript import AgentTeacherJson

    native_goals = [{"kind": "native"}] * 3
    python_goals = [{"kind": "python-teacher"}] * 3
    plain_goals = [{"kind": "python", "reward": r} for r in (0.5, 0.25, 1.0)]
    rows = [
        ("teacher step through the base hooks", teacher_steps, user_teacher(AgentTeacher), user_teacher(PyAgentTeacher)),
        ("AgentTeacherJson step over three goals", goal_steps, AgentTeacherJson(goals=native_goals),
         PyGoalFactoryTeacherJson(python_goals)),
        ("(information) AgentTeacherJson step over three Python goals", goal_steps, AgentTeacherJson(goals=plain_goals),
         PyGoalFactoryTeacherJson(plain_goals)),
    ]
    for name, step, native, python in rows:
        pairs = alternate(lambda: timed(step, native), lambda: timed(step, python), rounds=9)
        show(f"{name}, native/python", pairs, f"  native {statistics.median(pairs.kit) / STEPS * 1e6:.2f} us, "
             f"python {statistics.median(pairs.base) / STEPS * 1e6:.2f} us")


if __name__ == "__main__":
    main()
