"""A native hook awaiting another object's hook: the object's own attribute is what runs (an override on the
instance, in a subclass or set on the class later), a native hook that has to wait is waited for, its errors and a
cancellation come through, and nothing it held is left behind."""

import asyncio
import gc
import traceback
import weakref

import pytest

from nuvra_core.orchestration.agent.tutorscript import AgentTeacherJson


def teacher_of(*goals):
    teacher = AgentTeacherJson()
    teacher.goals = list(goals)
    return teacher


class Waiting:
    """A goal whose reward comes after the event loop has run once."""

    def __init__(self, reward):
        self.reward = reward

    async def compute_reward(self, transformed_sensors, action, sim_reward):
        await asyncio.sleep(0)
        return self.reward


class Failing:
    async def compute_reward(self, transformed_sensors, action, sim_reward):
        raise ValueError("goal failed")


class Overridden(AgentTeacherJson):
    async def compute_reward(self, transformed_sensors, action, sim_reward):
        return 5


def on_the_instance():
    inner = teacher_of(Waiting(1))

    async def instead(transformed_sensors, action, sim_reward):
        return 7

    inner.compute_reward = instead
    return inner


def replaced_on_its_class():
    class Later(AgentTeacherJson):
        pass

    inner = Later()
    assert asyncio.run(teacher_of(inner).compute_reward({}, 0, 0.0)) == 0  # the class's own hook, first

    async def replaced(self, transformed_sensors, action, sim_reward):
        return 11

    Later.compute_reward = replaced
    return inner


@pytest.mark.parametrize(
    "inner, reward",
    [
        pytest.param(lambda: teacher_of(Waiting(2), Waiting(3)), 5, id="native-goal-that-waits"),
        pytest.param(lambda: teacher_of(teacher_of(Waiting(4))), 4, id="two-native-levels-then-a-wait"),
        pytest.param(lambda: teacher_of(), 0, id="native-goal-that-finishes-at-once"),
        pytest.param(on_the_instance, 7, id="hook-set-on-the-instance"),
        pytest.param(Overridden, 5, id="hook-of-a-subclass"),
        pytest.param(replaced_on_its_class, 11, id="hook-replaced-on-the-class"),
    ],
)
def test_the_goals_own_hook_is_awaited(inner, reward):
    outer = teacher_of(inner(), Waiting(0.5))
    assert asyncio.run(outer.compute_reward({}, 0, 0.0)) == reward + 0.5


def test_a_failure_inside_a_native_goal_comes_through_with_its_site():
    outer = teacher_of(teacher_of(Failing()))
    with pytest.raises(ValueError, match="goal failed") as caught:
        asyncio.run(outer.compute_reward({}, 0, 0.0))
    names = [frame.name for frame in traceback.extract_tb(caught.value.__traceback__)]
    assert names.count("AgentTeacherJson.compute_reward") == 2, names


def test_a_native_goal_cancelled_while_it_waits_ends_and_lets_go():
    class Blocked:
        def __init__(self):
            self.started, self.ended = asyncio.Event(), False

        async def compute_reward(self, transformed_sensors, action, sim_reward):
            self.started.set()
            try:
                await asyncio.Event().wait()
            finally:
                self.ended = True

    blocked = Blocked()
    outer = teacher_of(teacher_of(blocked))
    seen = weakref.ref(outer.goals[0])

    async def main():
        task = asyncio.ensure_future(outer.compute_reward({}, 0, 0.0))
        await blocked.started.wait()
        gc.collect()  # the suspended native goal is a coroutine the collector sees by now
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert blocked.ended
    outer.goals.clear()
    gc.collect()
    assert seen() is None


def test_an_argument_the_goals_hook_refuses_is_refused_at_the_outer_call():
    outer = teacher_of(teacher_of(Waiting(1)))
    with pytest.raises(TypeError, match="transformed_sensors"):
        asyncio.run(outer.compute_reward([], 0, 0.0))
