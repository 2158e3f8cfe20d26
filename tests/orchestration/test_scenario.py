import numpy as np
import pydantic
import pytest

from nuvra_core.orchestration.scenario.knobspec import NuvraBox, ScenarioVariable
from nuvra_core.orchestration.scenario.scenario import FLOW_ID_KEY, Scenario, ScenarioSchema
from nuvra_core.orchestration.sensors.sensor import Sensor
from nuvra_core.spaces import Box


def test_empty_scenario():
    s = Scenario({})
    assert (s.state, s.flow_ids, s.name, s.description) == ({}, [], "", "")
    assert s.sample() == {} and s.to_json() == {}
    assert s != object() and s != 42 and len(s.id) == 36


def test_flow_ids_are_read_from_a_copy_of_the_callers_dictionary():
    d = {"flow_ids": ["a", "b"], "x": 5}
    s = Scenario(d, "name", "about")
    assert FLOW_ID_KEY == "flow_ids"
    assert s.get_flow_ids() is s.flow_ids and s.flow_ids == ["a", "b"]
    assert list(s.state) == ["x"] and d == {"flow_ids": ["a", "b"], "x": 5}
    assert Scenario(d).flow_ids == ["a", "b"]  # a second scenario from the same dict keeps its flow ids
    assert s.to_json() == {"x": {"data": 5, "type": "is_equal"}, "flow_ids": ["a", "b"]}
    assert "flow_ids" not in Scenario({"x": 5}).to_json()


def test_null_flow_ids_mean_none():
    s = Scenario({"flow_ids": None, "x": 1})
    assert s.get_flow_ids() == [] and s.to_json() == {"x": {"data": 1, "type": "is_equal"}}


def test_sensor_keys_become_their_names():
    s = Scenario({Sensor("speed"): [0, 5], "speed": 3, Sensor("other"): 1})
    assert list(s.state) == ["speed", "other"] and s.state["speed"].value == 3


def test_sample_and_items_draw_afresh():
    s = Scenario({"x": [0.0, 1.0], "c": ["a", "b", "c"], "k": 7})
    first = s.sample()
    assert list(first) == ["x", "c", "k"] and list(s.items()) == list(first)
    assert 0 <= first["x"] <= 1 and first["c"] in "abc" and first["k"] == 7
    assert len({s.sample()["x"] for _ in range(20)}) > 1
    s.convert_to_constant()
    assert s.sample() == s.sample()
    assert all(v["type"] == "is_equal" for v in s.to_json().values())


def test_json_round_trip_rebuilds_variables():
    s = Scenario({"flow_ids": ["f"], "x": [0, 5], "c": [3, 1, 2], "k": "text"})
    back = Scenario.from_json(s.to_json())
    assert back.id != s.id and (back.name, back.description) == ("", "")
    assert back.flow_ids == ["f"] and back.to_json() == s.to_json()
    assert back == s and s == back  # equal by value, whatever their ids
    assert ScenarioSchema.from_json(s.to_json()).to_json() == s.to_json()


@pytest.mark.parametrize(
    "data, flow_ids, state",
    [({"flow_ids": None}, [], {}), ({"x": 5}, [], {"x": 5}), ({"x": {"data": 2}, "flow_ids": ["a"]}, ["a"], {"x": 2})],
)
def test_reading_forms(data, flow_ids, state):
    s = Scenario.from_json(data)
    assert s.flow_ids == flow_ids and {k: v.value for k, v in s.state.items()} == state


@pytest.mark.parametrize("left, right, equal", [
    ({"a": 1}, {"a": 1}, True),
    ({"a": [0, 5], "c": ["z", "x", "y"]}, {"a": [0, 5], "c": ["z", "x", "y"]}, True),
    ({"a": 1}, {"a": 1, "b": 2}, False),  # a subset is not equal, either way round
    ({"a": 1}, {"a": 2}, False),
    ({"a": 1, "flow_ids": ["f"]}, {"a": 1}, False),
])
def test_equality_by_value_and_symmetric(left, right, equal):
    a, b = Scenario(left), Scenario(right)
    assert (a == b, b == a, a != b) == (equal, equal, not equal)


def test_equality_with_other_types():
    s = Scenario({"a": 1})
    assert s.__eq__(object()) is NotImplemented and s != object() and s != {"a": 1}
    with pytest.raises(TypeError):
        hash(s)


def test_text_forms():
    s = Scenario({"x": 5})
    assert str(s) == "Scenario: " + str(s.state)
    assert repr(s) == "Scenario: {'x': {'data': 5, 'type': 'is_equal'}}"


@pytest.mark.parametrize(
    "value, expected",
    [([1, 5], Box(1, 5, (1,))), ([3], Box(3, 3, (1,))), ([1, 5, 9], Box(1, 1, (1,))), ("abc", "abc"),
     (2.5, Box(2.5, 2.5, (1,))), ((1, 2), None), ({"a": 1}, None), (None, None)],
    ids=repr,
)
def test_process_value(value, expected):
    assert Scenario.process_value(value) == expected


def test_schema_build():
    schema = ScenarioSchema(x={"data": 1, "type": "is_equal"})
    built = ScenarioSchema.build([schema, {"flow_ids": ["a"], "y": 2}])
    assert built[0] is schema and built[1].flow_ids == ["a"] and built[1].model_extra == {"y": 2}
    assert len(ScenarioSchema.build({"z": 1})) == 1
    assert ScenarioSchema.from_scenario(Scenario({"q": 1})).model_dump() == {
        "flow_ids": None, "q": {"data": 1, "type": "is_equal"}}


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: Scenario([("x", 1)]), Exception, "^Scenario must be initialized with a dictionary$"),
        (lambda: Scenario.from_json('{"x": 1}'), TypeError, "'data' must be dict, not str"),
        (lambda: ScenarioSchema.from_json(None), TypeError, "'data' must be dict, not NoneType"),
        (lambda: Scenario.from_proto("text"), TypeError, "'proto_str' must be bytes, not str"),
        (lambda: Scenario.process_value([5, 1]), Exception, "Space declaration is backwards!"),
        (lambda: Scenario.process_value([]), IndexError, None),
        (lambda: Scenario({1: 5}).to_json(), TypeError, "keywords must be strings"),
        (lambda: Scenario({"flow_ids": [1], "x": 1}).to_json(), pydantic.ValidationError, "flow_ids"),
        (lambda: ScenarioSchema.build(None), TypeError, "must be a mapping, not NoneType"),
        (lambda: ScenarioSchema.build((ScenarioSchema(),)), TypeError, "must be a mapping, not tuple"),
        (lambda: ScenarioSchema.build([Scenario({})]), TypeError, "must be a mapping, not Scenario"),
        (lambda: Scenario({"e": []}).sample(), ValueError, "cannot be empty"),
    ],
)
def test_refusals(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_failed_conversion_keeps_earlier_constants():
    s = Scenario({"x": [0, 5], "e": []})
    with pytest.raises(ValueError):
        s.convert_to_constant()
    assert s.state["x"].space is None


class TestProtobufForm:
    @pytest.fixture(autouse=True)
    def serialization(self):
        pytest.importorskip("nuvra_core.networking.serializer", reason="the serializer has not landed yet")

    def test_round_trip_through_the_encoder(self):
        from nuvra_core.networking.serializer import Serializer

        s = Scenario({"flow_ids": ["a", "b"], "x": [0.5, 2.5], "c": ["v", "u", "w"], "k": 3})
        message = s.to_proto()
        assert Serializer.serialize(s) == message
        assert set(message.map.values) == {"x", "c", "k", "flow_ids"}
        assert [v.string for v in message.map.values["flow_ids"].tuple.values] == ["a", "b"]
        back = Scenario.from_proto(message.SerializeToString())
        assert back.flow_ids == ["a", "b"] and list(back.state) == ["x", "c", "k"]
        assert type(back.state["x"].space) is NuvraBox and (back.state["x"].space.low, back.state["x"].space.high) == (
            0.5, 2.5)
        assert isinstance(back.state["x"].value, np.ndarray)
        assert back.state["c"].space.choices == ["v", "u", "w"] and back.state["k"].value == 3

    def test_empty_and_undecodable_messages(self):
        assert len(Scenario({}).to_proto().map.values) == 0
        assert Scenario.from_proto(Scenario({}).to_proto().SerializeToString()).flow_ids == []
        from google.protobuf.message import DecodeError

        with pytest.raises(DecodeError):
            Scenario.from_proto(b"\xff\xff\xff")
