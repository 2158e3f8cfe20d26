import asyncio
import json
import pickle
from collections import OrderedDict

import numpy as np
import pytest

from nuvra_core.orchestration.agent.goals.goal import Goal
from nuvra_core.orchestration.agent.tutorbrain import AgentTeacher
from nuvra_core.orchestration.perceptor.perceptor import Perceptor
from nuvra_core.orchestration.sensors.sensor import Sensor

run = asyncio.run


class Plain(Goal):
    """The least goal kind: keeps every base hook."""

    async def compute_success_criteria(self, transformed_sensors, action):
        return False

    def can_terminate(self):
        return True

    def to_json(self):
        return {}

    @staticmethod
    def from_json(json_data):
        return Plain("s", target=0)


def test_abstract_and_a_teacher():
    with pytest.raises(TypeError, match="abstract"):
        Goal("s", target=1)

    class NoCanTerminate(Goal):
        async def compute_success_criteria(self, transformed_sensors, action):
            return False

        def to_json(self):
            return {}

        @staticmethod
        def from_json(json_data):
            return None

    with pytest.raises(TypeError, match="can_terminate"):
        NoCanTerminate("s", target=1)
    goal = Plain("s", target=1)
    assert isinstance(goal, AgentTeacher) and not hasattr(goal, "action_space")  # the teacher constructor never ran
    assert str(goal) == repr(goal) == "Teacher: "


def test_attributes_in_order_and_class_defaults():
    goal = Plain("s", "g", 10, 1, 0.2, 2.9, 2.0, 0, 5, 1, "surplus", extra=1)
    assert list(vars(goal)) == ["sensor_name", "target_name", "name", "target", "tolerance", "stop_value",
                                "stop_steps", "steps_taken", "boundary_left", "boundary_right", "scale",
                                "boundary_is_relative"]
    assert (goal.stop_steps, goal.boundary_is_relative, goal.steps_taken) == (2, True, 0)
    assert (Goal.boundary_left, Goal.boundary_right, Goal.boundary_is_relative, Goal.scale) == (None, None, False, 1.0)


def test_target_from_the_boundaries():
    goal = Plain("s", boundary_left=0, boundary_right=10, boundary_is_relative=True)
    assert goal.target == 5.0 and type(goal.target) is float
    assert goal.boundary_is_relative is False and goal.target_name is None


def test_sensor_and_target_objects():
    level = Sensor(sensor_name="level")
    goal = Plain(Sensor(sensor_name="tank"), target=level)
    assert (goal.sensor_name, goal.target, goal.target_name) == ("tank", level, "level")
    assert run(goal.get_target_value({"tank": 1, "level": [1, 2]})) == [1, 2]  # a sensor target is read as is
    seen = Plain(Perceptor("depth", object), target=0)
    assert seen.sensor_name == "depth"


@pytest.mark.parametrize("kwargs, error, text", [
    ({"sensor": 3, "target": 0}, TypeError, "sensor must be a string, Sensor, or Perceptor"),
    ({"stop_value": "far", "target": 0}, TypeError, "stop_value must be a number or None"),
    ({"target": [1, 2]}, TypeError, "target must be a number, Sensor, string or None"),
    ({"target": 0, "tolerance": None}, TypeError, "tolerance must be a number"),
    ({"boundary_left": 0}, ValueError, "If target is None, boundary_left and boundary_right must be set"),
    ({"target": 0, "stop_steps": "3"}, TypeError, "argument 'stop_steps' must be int or None, not str"),
    ({"target": 0, "name": 5}, TypeError, "argument 'name' must be str, not int"),
    ({"boundary_left": "a", "boundary_right": 1}, TypeError, "can only concatenate str"),
], ids=["sensor", "stop_value", "target", "tolerance", "boundaries", "stop_steps", "name", "add"])
def test_construction_errors(kwargs, error, text):
    kwargs = {"sensor": "s", **kwargs}
    with pytest.raises(error) as caught:
        Plain(**kwargs)
    assert text in str(caught.value)


# NumPy integer scalars count as numbers, as NumPy floats always did.
@pytest.mark.parametrize("value", [np.int64(3), np.int32(3), np.float64(3.0), np.float32(3.0), True])
def test_numpy_scalars_are_numbers(value):
    goal = Plain("s", stop_value=value, target=value, tolerance=value)
    assert goal.stop_value is value and goal.target is value and goal.tolerance is value


def test_sensor_reads():
    goal = Plain("s", target="t")
    assert run(goal.get_sensor_value({"s": [1, 2, 3], "t": 1})) == 6
    assert run(goal.get_sensor_value({"s": np.array([1.5, 2.5])})) == 4.0
    assert run(goal.compute_error({"s": [1, 2, 3], "t": (2, 2)})) == 4
    with pytest.raises(KeyError, match="'s'"):
        run(goal.get_sensor_value({}))
    with pytest.raises(ValueError, match="Sensor 's' value is 'None'"):
        run(goal.get_sensor_value({"s": None}))
    with pytest.raises(ValueError, match="Sensor 't' value is 'None'"):
        run(goal.get_target_value({"s": 1, "t": None}))
    with pytest.raises(TypeError, match="unsupported operand"):
        run(goal.get_sensor_value({"s": "text"}))


@pytest.mark.parametrize("hook, args", [
    ("get_sensor_value", ()), ("get_target_value", ()), ("compute_error", ()), ("is_in_boundary", ()),
    ("compute_reward", (None, None)), ("compute_termination", (None,)), ("compute_action_mask", (None,)),
    ("transform_action", (None,)),
])
@pytest.mark.parametrize("sensors", [OrderedDict(s=1), None])
def test_transformed_sensors_is_exactly_a_dict_at_the_call(hook, args, sensors):
    goal = Plain("s", target=0)
    with pytest.raises(TypeError, match="argument 'transformed_sensors' must be dict"):
        getattr(goal, hook)(sensors, *args)  # no coroutine is made
    assert goal.steps_taken == 0


@pytest.mark.parametrize("kwargs, value, expected", [
    ({"target": 0}, 0.1, True),
    ({"target": 0}, 0.11, False),
    ({"target": 0, "stop_value": 10}, -10, True),
    ({"target": 0, "stop_value": 10}, 10, True),
    ({"target": 12, "stop_value": 10}, 11, True),  # by the last test alone
    ({"target": 0, "stop_value": 10, "tolerance": 0.01}, 9, False),
    ({"target": 0, "tolerance": 0.5}, [0.1, 0.2], True),  # summed first
], ids=["tolerance-inclusive", "outside", "stop-low", "stop-high", "stop-value-alone", "none", "summed"])
def test_base_termination(kwargs, value, expected):
    assert run(Plain("s", **kwargs).compute_termination({"s": value}, None)) is expected


def test_termination_reads_the_target_first():
    with pytest.raises(KeyError, match="'other'"):
        run(Plain("s", target="other").compute_termination({"s": 0}, None))
    # NumPy values give NumPy's booleans, through the same operators.
    assert run(Plain("s", target=0).compute_termination({"s": np.float64(0.05)}, None)) is np.True_


def test_steps_end_episodes_and_reset_starts_a_new_one():
    goal = Plain("s", target=100, stop_steps=3)
    for _ in range(3):
        assert run(goal.compute_reward({"s": 0}, None, None)) is None
    assert goal.steps_taken == 3 and run(goal.compute_termination({"s": 0}, None))
    run(goal.reset())
    # The next episode counts from zero again, instead of ending at its first step.
    assert goal.steps_taken == 0 and not run(goal.compute_termination({"s": 0}, None))


def test_band_and_normalisation():
    goal = Plain("s", target=0, boundary_left=0, boundary_right=10, scale=2.0)
    assert [run(goal.is_in_boundary({"s": v})) for v in (0, 10, -0.1, 10.1, [4, 6])] == [True, True, False, False, True]
    assert goal._normalize_value(5) == 1.0 and goal._normalize_value(5, r_max=2.7) == 2.0
    assert run(goal.normalize(5)) == 0.5 and run(Plain("s", target=0).normalize(5)) == 5
    with pytest.raises(ValueError) as caught:
        goal._normalize_value(11)
    assert str(caught.value) == ("Could not normalize '11' for boundaries [0, 10] and scale '2.0'. Change the "
                                 "boundaries with `boundary_left` and `boundary_right` or ensure you receive a "
                                 "smaller value.")
    assert run(Plain("s", target=0, boundary_left=0).is_in_boundary({"s": 0})) is False


def test_relative_band_and_numpy_arrays():
    relative = Plain("s", target=5, boundary_left=-1, boundary_right=1, boundary_is_relative=True)
    assert run(relative.is_in_boundary({"s": 5.5})) is True and run(relative.is_in_boundary({"s": 6.5})) is False
    with pytest.raises(ValueError, match="truth value of an array"):
        run(Plain("s", target=0, boundary_left=0, boundary_right=1).is_in_boundary({"s": np.ones((2, 2))}))


def test_overrides_are_honoured_by_every_read():
    class Shifted(Plain):
        async def get_sensor_value(self, transformed_sensors):
            return 3.0

    goal = Shifted("s", target=0, boundary_left=2, boundary_right=4)
    assert run(goal.compute_error({})) == 9.0 and run(goal.is_in_boundary({})) is True
    assert run(goal.compute_termination({}, None)) is False
    instance = Plain("s", target=0)

    async def target(transformed_sensors):
        return 1.0

    instance.get_target_value = target
    assert run(instance.compute_error({"s": 0.0})) == 1.0


async def _three(transformed_sensors):
    return 3.0


class ReadsThroughGetattribute(Plain):
    """Answers its sensor read from __getattribute__, as proxies and instrumenting wrappers do."""

    def __getattribute__(self, name):
        return _three if name == "get_sensor_value" else super().__getattribute__(name)


class ReadsThroughGetattr(Plain):
    """Lacks its own target read, found by __getattr__ once the instance hides the base's."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        object.__setattr__(self, "_hidden", {"get_target_value"})

    def __getattribute__(self, name):
        if name != "_hidden" and name in object.__getattribute__(self, "_hidden"):
            raise AttributeError(name)
        return super().__getattribute__(name)

    def __getattr__(self, name):
        return _three


@pytest.mark.parametrize("kind, sensors, error", [(ReadsThroughGetattribute, {}, 9.0),
                                                  (ReadsThroughGetattr, {"s": 0.0}, 9.0)])
def test_reads_supplied_by_attribute_lookup_are_honoured(kind, sensors, error):
    goal = kind("s", target=0, boundary_left=2, boundary_right=4)
    assert run(goal.compute_error(sensors)) == error
    assert run(goal.is_in_boundary(sensors)) is (kind is ReadsThroughGetattribute)


def test_pass_through_hooks_and_state():
    goal = Plain("s", target=0)
    action, sensors = object(), OrderedDict(s=1)
    assert run(goal.transform_action({}, action)) is action and run(goal.transform_sensors(sensors, None)) is sensors
    assert run(goal.filtered_sensor_space()) is None and run(goal.compute_action_mask({}, None)) is None
    run(goal.compute_reward({}, None, None))
    restored = pickle.loads(pickle.dumps(goal))
    assert restored.steps_taken == 1 and vars(restored) == vars(goal)


def test_every_band_test_with_both_bounds_sends_one_event(scenario, subscriber, mqtt_broker):
    s = scenario(f"""
        import asyncio
        from nuvra_core.orchestration.agent.goals import ApproachGoal, AvoidGoal
        pulseledger.enable("run-goals", "mqtt://{mqtt_broker.host}:{mqtt_broker.port}", source="unit")
        connected()
        both = ApproachGoal("s", target=0, boundary_left=-1, boundary_right=1)
        relative = AvoidGoal("s", target=5, boundary_left=-1, boundary_right=1, boundary_is_relative=True)
        one = ApproachGoal("s", target=0, boundary_left=-1)
        asyncio.run(both.compute_reward({{"s": 0.5}}, None, None))
        asyncio.run(both.compute_success_criteria({{"s": [1, 1]}}, None))
        asyncio.run(relative.compute_termination({{"s": 5.5}}, None))
        asyncio.run(one.compute_reward({{"s": 0.5}}, None, None))
        asyncio.run(one.compute_success_criteria({{"s": 0.5}}, None))
        time.sleep(1.0)
        report()
        """)
    out = s.finish()
    assert out["returncode"] == 0, out["stderr"]
    payloads = subscriber.on("/job/run-goals", 1)
    events = [e for p in payloads for e in json.loads(json.loads(p)["data"])]
    assert [(e["category"], e["category_sub"]) for e in events] == [("goal", "is_in_boundary")] * 3
    assert [e["data"] for e in events] == [{"value": 0.5, "boundary_left": -1, "boundary_right": 1},
                                           {"value": 2, "boundary_left": -1, "boundary_right": 1},
                                           {"value": 0.5, "boundary_left": -1, "boundary_right": 1}]
    assert [list(e["data"]) for e in events] == [["value", "boundary_left", "boundary_right"]] * 3
