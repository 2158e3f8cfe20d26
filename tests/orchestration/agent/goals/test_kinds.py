"""What the five goal kinds share: construction, text forms, JSON forms and pickled state."""

import enum
import inspect
import math
import pickle

import numpy as np
import pytest

from nuvra_core.orchestration.agent.goals import ApproachGoal, AvoidGoal, MaintainGoal, MaximizeGoal, MinimizeGoal
from nuvra_core.orchestration.agent.goals.aimheading import DirectionEnum
from nuvra_core.orchestration.agent.goals.goal import Goal
from nuvra_core.orchestration.agent.goals.shunaim import Direction
from nuvra_core.orchestration.perceptor.perceptor import Perceptor
from nuvra_core.orchestration.sensors.sensor import Sensor

KINDS = [AvoidGoal, MinimizeGoal, MaximizeGoal, ApproachGoal, MaintainGoal]
PREFIX = {AvoidGoal: "Avoid Goal: ", MinimizeGoal: "Minimize Goal: ", MaximizeGoal: "Maximize Goal: ",
          ApproachGoal: "Approach Goal: ", MaintainGoal: "Drive Goal: "}
HEAD = ["type", "sensor_name", "name", "stop_value", "target", "tolerance", "stop_steps"]
KEYS = {
    AvoidGoal: ["type", "sensor_name", "name", "scale", "stop_value", "target", "tolerance", "boundary_left",
                "boundary_right", "boundary_is_relative", "should_terminate_in_boundary"],
    MinimizeGoal: HEAD,
    MaximizeGoal: HEAD + ["scale"],
    ApproachGoal: HEAD + ["boundary_left", "boundary_right", "boundary_is_relative", "scale"],
    MaintainGoal: HEAD + ["scale", "boundary_left", "boundary_right", "boundary_is_relative"],
}
# The positional order of each constructor after sensor and name.
ORDER = {
    AvoidGoal: ["stop_value", "target", "tolerance", "scale", "stop_steps", "boundary_left", "boundary_right",
                "boundary_is_relative", "should_terminate_in_boundary"],
    MinimizeGoal: ["stop_value", "target", "tolerance", "stop_steps", "boundary_left", "boundary_right", "scale"],
    ApproachGoal: ["target", "tolerance", "stop_value", "stop_steps", "scale", "boundary_left", "boundary_right",
                   "boundary_is_relative"],
    MaintainGoal: ["stop_value", "target", "tolerance", "stop_steps", "scale", "boundary_left", "boundary_right",
                   "boundary_is_relative"],
}
ORDER[MaximizeGoal] = ORDER[MinimizeGoal]


def build(kind, **values):
    values.setdefault("target", 1.0)
    if kind in (MinimizeGoal, MaximizeGoal) and values["target"] is None:
        del values["target"]
    return kind("s", **values)


@pytest.mark.parametrize("kind", KINDS, ids=lambda k: k.__name__)
def test_positional_order(kind):
    values = {"stop_value": 9, "target": 1, "tolerance": 0.5, "scale": 2.0, "stop_steps": 4, "boundary_left": -3,
              "boundary_right": 3, "boundary_is_relative": 1, "should_terminate_in_boundary": 1}
    goal = kind("s", "g", *[values[p] for p in ORDER[kind]])
    assert type(goal).__mro__[1] is Goal and goal.name == "g"
    for p in ORDER[kind]:
        assert getattr(goal, p) == values[p], p
    assert list(inspect.signature(kind.__init__).parameters) == ["self", "sensor", "name", *ORDER[kind], "args",
                                                                  "kwargs"]


@pytest.mark.parametrize("kind", [AvoidGoal, ApproachGoal, MaintainGoal], ids=lambda k: k.__name__)
def test_a_target_or_a_band_is_needed(kind):
    with pytest.raises(ValueError, match="If target is None, boundary_left and boundary_right must be set"):
        kind("s")
    goal = kind("s", boundary_left=2, boundary_right=5, boundary_is_relative=True)
    assert (goal.target, goal.target_name, goal.boundary_is_relative) == (3.5, None, False)


@pytest.mark.parametrize("kind, target", [(MinimizeGoal, -math.inf), (MaximizeGoal, math.inf)])
def test_infinite_default_targets(kind, target):
    goal = kind("s")
    assert goal.target == goal.target_name == target and goal.boundary_is_relative is False
    assert (goal.tolerance, goal.scale, goal.steps_taken) == (0.1, 1.0, 0)
    assert kind("s", boundary_is_relative=True).boundary_is_relative is True  # a surplus keyword, handed on


@pytest.mark.parametrize("values, error, text", [
    ({"stop_steps": "7"}, TypeError, "argument 'stop_steps' must be int or None, not str"),
    ({"name": 3}, TypeError, "argument 'name' must be str, not int"),
    ({"tolerance": None}, TypeError, "tolerance must be a number"),
    ({"sensor": None}, TypeError, "sensor must be a string, Sensor, or Perceptor"),
])
@pytest.mark.parametrize("kind", KINDS, ids=lambda k: k.__name__)
def test_construction_errors(kind, values, error, text):
    values = {"sensor": "s", "target": 1.0, **values}
    with pytest.raises(error, match=text):
        kind(**values)


def test_conversions_and_surplus_arguments():
    assert build(ApproachGoal, stop_steps=7.9).stop_steps == 7 and build(ApproachGoal, stop_steps=-2.5).stop_steps == -2
    assert build(AvoidGoal, should_terminate_in_boundary=1).should_terminate_in_boundary is True
    assert build(AvoidGoal, boundary_is_relative=None).boundary_is_relative is False
    assert build(AvoidGoal, direction=Direction.POSITIVE).direction is None
    assert build(MaintainGoal, time_on_target=4).time_on_target == 0
    assert not hasattr(build(ApproachGoal, should_terminate_in_boundary=True), "should_terminate_in_boundary")
    assert build(ApproachGoal, name=None).name is None
    with pytest.raises(TypeError, match="multiple values for argument 'sensor'"):
        MinimizeGoal("s", "", None, None, 0.1, None, None, None, 1.0, "one too many")


def test_sensors_perceptors_and_enums():
    level = Sensor(sensor_name="level")
    goal = ApproachGoal(Sensor(sensor_name="tank"), target=level)
    assert (goal.sensor_name, goal.target, goal.target_name) == ("tank", level, "level")
    assert AvoidGoal(Perceptor("depth", object), target=0).sensor_name == "depth"
    assert MaintainGoal.time_on_target == 0 and MaintainGoal.boundary_is_relative is False
    assert Direction("positive") is Direction.POSITIVE and list(Direction) == [Direction.POSITIVE, Direction.NEGATIVE]
    assert DirectionEnum(2) is DirectionEnum.NEGATIVE and issubclass(DirectionEnum, enum.Enum)


@pytest.mark.parametrize("kind", KINDS, ids=lambda k: k.__name__)
def test_text_forms(kind):
    assert str(build(kind)) == repr(build(kind)) == PREFIX[kind]
    assert str(build(kind, name="tank")) == PREFIX[kind] + "tank"
    assert str(build(kind, name=None)) == PREFIX[kind] + "None"
    blank = kind.__new__(kind)
    assert blank._get_name() == kind.__name__ and str(blank) == PREFIX[kind] + kind.__name__


@pytest.mark.parametrize("kind", KINDS, ids=lambda k: k.__name__)
def test_json_keys_and_round_trip(kind):
    goal = build(kind, name="g", stop_value=9, tolerance=0.5, stop_steps=4, scale=2.0, boundary_left=-3,
                 boundary_right=3, boundary_is_relative=True)
    data = goal.to_json()
    assert list(data) == KEYS[kind] and data["type"] == kind.__name__
    back = kind.from_json(data)
    assert type(back) is kind and back.to_json() == data and back.steps_taken == 0


@pytest.mark.parametrize("kind, absent, expected", [
    (MaintainGoal, "scale", 5.0), (ApproachGoal, "scale", 1.0),
    (AvoidGoal, "should_terminate_in_boundary", True), (AvoidGoal, "boundary_is_relative", False),
    (MinimizeGoal, "target", -math.inf), (MaximizeGoal, "target", math.inf),
])
def test_from_json_defaults(kind, absent, expected):
    data = build(kind, scale=2.0).to_json()
    data.pop(absent)
    assert getattr(kind.from_json(data), absent) == expected


def test_json_details():
    assert build(ApproachGoal, target=Sensor(sensor_name="level")).to_json()["target"] == "level"
    kept = ApproachGoal.from_json(ApproachGoal("s", boundary_left=2, boundary_right=5).to_json())
    assert kept.target == 3.5 and kept.to_json()["target"] is None
    minimize = MinimizeGoal("s", target=4, scale=2, boundary_left=0, boundary_right=10)
    assert minimize.to_json()["target"] is None
    back = MinimizeGoal.from_json(minimize.to_json())
    assert (back.target, back.scale, back.boundary_left) == (-math.inf, 1.0, None)
    assert MaximizeGoal.from_json(MaximizeGoal("s", target=4, scale=2).to_json()).scale == 2
    assert AvoidGoal.from_json(build(AvoidGoal, stop_steps=50).to_json()).stop_steps is None
    assert type(MaintainGoal.from_json(build(ApproachGoal).to_json())) is MaintainGoal
    empty = MinimizeGoal.from_json({})
    assert (empty.sensor_name, empty.name, empty.tolerance) == ("sensor-unknown", "goal-unknown", 0.1)
    assert ApproachGoal.from_json({"name": None, "target": 1}).name is None
    with pytest.raises(ValueError, match="If target is None"):
        AvoidGoal.from_json({})
    with pytest.raises(TypeError, match="argument 'json_data' must be dict"):
        ApproachGoal.from_json(type("D", (dict,), {})(target=1))
    assert build(ApproachGoal, target=np.float64(2.5)).to_json()["target"] == 2.5


def test_subclass_writes_its_kind_and_reads_back_the_kind():
    class Mine(ApproachGoal):
        pass

    data = Mine("s", target=1).to_json()
    assert data["type"] == "ApproachGoal" and type(Mine.from_json(data)) is ApproachGoal


@pytest.mark.parametrize("kind", KINDS, ids=lambda k: k.__name__)
def test_pickled_state(kind):
    goal = build(kind, name="g")
    state = goal.__getstate__()
    state["name"] = "changed"
    assert goal.name == "g"
    restored = pickle.loads(pickle.dumps(goal))
    assert vars(restored) == vars(goal) and type(restored) is kind
    goal.__setstate__({"scale": 9})
    assert goal.scale == 9 and goal.name == "g"


@pytest.mark.parametrize("kind", KINDS, ids=lambda k: k.__name__)
def test_a_subclass_whose_methods_its_document_drops_is_named_once(kind, caplog):
    # The document names the kind, which is what a loaded document runs.
    bonus = type("Bonus", (kind,), {"__module__": __name__, "compute_reward": lambda self, *a: 99.0,
                                    "bonus": property(lambda self: 1)})
    extra = type("Extra", (kind,), {"__module__": __name__, "note": "a value, no behaviour"})
    with caplog.at_level("WARNING"):
        assert build(bonus, name="b").to_json() == build(kind, name="b").to_json()
        build(bonus, name="again").to_json()
        build(extra, name="e").to_json()
    assert caplog.messages == [
        f"Goal 'b': '{__name__}.Bonus' derives from {kind.__name__}, but its document names {kind.__name__}, which is "
        "what a loaded document runs, so these overrides do not run: 'compute_reward', 'bonus'; derive a teacher "
        "from AgentTeacher to run a reward of your own"]
