import numpy as np
import pytest
from pydantic import ValidationError

from nuvra_core.config.drillsetup import (
    AgentImplDataSchema,
    ApproachGoalSchema,
    AvoidGoalSchema,
    CLSSchema,
    CoordinatedGoalSchema,
    GoalCoordinationStrategy,
    MaintainGoalSchema,
    MaximizeGoalSchema,
    MinimizeGoalSchema,
)

HEAD = ["type", "sensor_name", "name"]
MINIMIZE = HEAD + ["stop_value", "target", "tolerance", "stop_steps"]
APPROACH = MINIMIZE + ["boundary_left", "boundary_right", "boundary_is_relative", "scale"]
AVOID = HEAD + ["scale", "stop_value", "target", "tolerance", "boundary_left", "boundary_right",
                "boundary_is_relative", "should_terminate_in_boundary"]


@pytest.mark.parametrize(
    "schema, keys",
    [
        (MinimizeGoalSchema, MINIMIZE),
        (MaximizeGoalSchema, MINIMIZE + ["scale"]),
        (MaintainGoalSchema, MINIMIZE + ["scale", "boundary_left", "boundary_right", "boundary_is_relative"]),
        (ApproachGoalSchema, APPROACH),
        (AvoidGoalSchema, AVOID),
    ],
)
def test_field_orders(schema, keys):
    assert list(schema(type="G", sensor_name="s").model_dump()) == keys


def test_minimize_defaults():
    assert MinimizeGoalSchema(type="MinimizeGoal", sensor_name="s").model_dump() == {
        "type": "MinimizeGoal", "sensor_name": "s", "name": "", "stop_value": None, "target": None,
        "tolerance": 0.1, "stop_steps": None}


def test_avoid_defaults():
    dumped = AvoidGoalSchema(type="AvoidGoal", sensor_name="s").model_dump()
    assert dumped["scale"] == 1.0 and dumped["should_terminate_in_boundary"] is False


def test_real_values_held_unchanged():
    array = np.array([1.0, 2.0])
    goal = ApproachGoalSchema(type="ApproachGoal", sensor_name="s", target=array, tolerance=3, scale=0.5)
    assert goal.target is array and type(goal.tolerance) is int and goal.scale == 0.5


@pytest.mark.parametrize("schema, accepted", [(MaintainGoalSchema, True), (ApproachGoalSchema, True),
                                              (AvoidGoalSchema, True), (MinimizeGoalSchema, False),
                                              (MaximizeGoalSchema, False)])
def test_target_by_name(schema, accepted):
    if accepted:
        assert schema(type="G", sensor_name="s", target="other_sensor").target == "other_sensor"
    else:
        with pytest.raises(ValidationError):
            schema(type="G", sensor_name="s", target="other_sensor")


def sub_goal(schema, **values):
    return CoordinatedGoalSchema(type="CoordinatedGoal", goals=[schema(**values).model_dump()]).goals[0]


def test_avoid_dump_stays_avoid():
    goal = sub_goal(AvoidGoalSchema, type="AvoidGoal", sensor_name="s", should_terminate_in_boundary=True)
    assert isinstance(goal, AvoidGoalSchema) and goal.should_terminate_in_boundary is True
    assert "stop_steps" not in goal.model_dump()


KEYS = {MinimizeGoalSchema: MINIMIZE, MaximizeGoalSchema: MINIMIZE + ["scale"],
        MaintainGoalSchema: MINIMIZE + ["scale", "boundary_left", "boundary_right", "boundary_is_relative"],
        ApproachGoalSchema: APPROACH, AvoidGoalSchema: AVOID}


# The entry's "type" picks the member, so no kind is rewritten with another kind's keys.
@pytest.mark.parametrize("schema", list(KEYS), ids=lambda s: s.__name__)
@pytest.mark.parametrize("holder", ["coordinated", "impl_data"])
def test_entries_keep_their_kind(schema, holder):
    entry = schema(type=schema.__name__[:-6], sensor_name="s", tolerance=0.3).model_dump()
    if holder == "coordinated":
        record = CoordinatedGoalSchema(type="CoordinatedGoal", goals=[entry])
    else:
        record = AgentImplDataSchema(goals=[entry])
    assert type(record.goals[0]) is schema
    assert record.model_dump()["goals"] == [entry] and list(record.model_dump()["goals"][0]) == KEYS[schema]


def test_records_and_untyped_entries():
    minimize = MinimizeGoalSchema(type="MinimizeGoal", sensor_name="s")
    assert type(CoordinatedGoalSchema(type="CoordinatedGoal", goals=[minimize]).goals[0]) is MinimizeGoalSchema
    # An unknown type keeps the first member that fits.
    other = CoordinatedGoalSchema(type="CoordinatedGoal", goals=[{"type": "Mine", "sensor_name": "s"}]).goals[0]
    assert type(other) is ApproachGoalSchema and other.type == "Mine"
    with pytest.raises(ValidationError):
        CoordinatedGoalSchema(type="CoordinatedGoal", goals=[{"type": "MinimizeGoal", "sensor_name": "s",
                                                              "target": "by-name"}])


def test_coordinated_nesting_and_defaults():
    inner = CoordinatedGoalSchema(type="CoordinatedGoal", goals=[{"type": "MinimizeGoal", "sensor_name": "s"}])
    outer = CoordinatedGoalSchema(type="CoordinatedGoal", goals=[inner.model_dump()], weights=[1, 0.5])
    assert isinstance(outer.goals[0], CoordinatedGoalSchema)
    assert outer.model_dump()["goals"][0]["goals"][0]["sensor_name"] == "s"
    empty = CoordinatedGoalSchema(type="CoordinatedGoal")
    assert (empty.goals, empty.weights, empty.goals_coordination_strategy) == ([], [], GoalCoordinationStrategy.AND)
    assert CoordinatedGoalSchema(type="CoordinatedGoal", weights=None).weights is None
    assert (GoalCoordinationStrategy.AND, GoalCoordinationStrategy.OR, GoalCoordinationStrategy.THEN) == (1, 2, 3)


def test_goal_errors_carry_paths():
    with pytest.raises(ValidationError) as caught:
        MinimizeGoalSchema(tolerance="wide", stop_value=[1, 2])
    assert {e["loc"][0] for e in caught.value.errors()} >= {"type", "sensor_name", "tolerance", "stop_value"}
    with pytest.raises(ValidationError) as caught:
        CoordinatedGoalSchema(type="CoordinatedGoal", goals=[{"sensor_name": "s"}])
    assert any(e["loc"][:2] == ("goals", 0) for e in caught.value.errors())


def test_cls_schema():
    record = CLSSchema(cls_name="C", cls_src="abc", cls_deps=["numpy"])
    assert record.model_dump() == {"cls_name": "C", "cls_module": None, "cls_src": "abc", "cls_deps": ["numpy"],
                                   "cls_python": None}
    with pytest.raises(ValidationError) as caught:
        CLSSchema(cls_module="m")
    assert {e["loc"] for e in caught.value.errors()} == {("cls_name",), ("cls_src",), ("cls_deps",)}


def test_impl_data_schema():
    assert AgentImplDataSchema().model_dump() == {"guidance": None, "goals": [], "constraints": None,
                                                  "filtered_sensor_space": []}
    avoid = AvoidGoalSchema(type="AvoidGoal", sensor_name="s").model_dump()
    data = AgentImplDataSchema(goals=[avoid], filtered_sensor_space=["s"])
    assert isinstance(data.goals[0], AvoidGoalSchema)
