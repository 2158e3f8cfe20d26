"""Serializer: which message each host value, array and space becomes."""

import enum
import logging
from types import SimpleNamespace

import gymnasium
import gymnasium.spaces as gs
import numpy as np
import pytest

from nuvra_core.networking.serializer import Serializer
from nuvra_core.proto.brevantic.v1 import main_pb2 as proto


class Level(enum.IntEnum):
    HIGH = 3


class Colour(str, enum.Enum):
    RED = "red"


def field_of(message):
    return message.WhichOneof("value")


@pytest.mark.parametrize(
    "value, field, stored",
    [
        (True, "bool", True),
        (False, "bool", False),
        (1, "int32", 1),
        (-(2**31), "int32", -(2**31)),
        (2**31, "int64", 2**31),
        (-(2**31) - 1, "int64", -(2**31) - 1),
        (2**63, "uint64", 2**63),
        (2**64 - 1, "uint64", 2**64 - 1),
        (np.uint8(200), "uint32", 200),
        (np.uint32(2**32 - 1), "uint32", 2**32 - 1),
        (np.uint64(2**64 - 1), "uint64", 2**64 - 1),
        (np.int16(-5), "int32", -5),
        (np.int64(2**40), "int64", 2**40),
        (np.float32(0.5), "float", 0.5),
        (np.float64(0.5), "double", 0.5),
        (0.5, "double", 0.5),
        ("text", "string", "text"),
        (b"\x00\x01", "bytes", b"\x00\x01"),
        (Level.HIGH, "int32", 3),
        (Colour.RED, "string", "red"),
    ],
    ids=repr,
)
def test_scalars_take_their_field(value, field, stored):
    message = Serializer.serialize(value)
    assert isinstance(message, proto.DataType)
    assert field_of(message) == field and getattr(message, field) == stored


@pytest.mark.parametrize(
    "value, message",
    [
        (2**64, "[Serializer] Integer 18446744073709551616 does not fit in 64 bits (from -2**63 to 2**64 - 1)"),
        (-(2**63) - 1, "[Serializer] Integer -9223372036854775809 does not fit in 64 bits (from -2**63 to 2**64 - 1)"),
        (np.bool_(True), "[Serializer] Unsupported Type: <class 'numpy.bool'>, add a `to_proto` and `from_proto` method to support it manually"),
        (np.float16(1), "[Serializer] Unsupported Type: <class 'numpy.float16'>, add a `to_proto` and `from_proto` method to support it manually"),
        (bytearray(b"x"), "[Serializer] Unsupported Type: <class 'bytearray'>, add a `to_proto` and `from_proto` method to support it manually"),
        ({1, 2}, "[Serializer] Unsupported Type: <class 'set'>, add a `to_proto` and `from_proto` method to support it manually"),
        (len, "[Serializer] Unsupported Type: <class 'builtin_function_or_method'>, add a `to_proto` and `from_proto` method to support it manually"),
        (gs.OneOf((gs.Discrete(2),)), "[Serializer] Unsupported Type: <class 'gymnasium.spaces.oneof.OneOf'>, add a `to_proto` and `from_proto` method to support it manually"),
    ],
    ids=["2**64", "below -2**63", "np.bool_", "np.float16", "bytearray", "set", "function", "OneOf"],
)
def test_refused_values(value, message):
    with pytest.raises(ValueError) as caught:
        Serializer.serialize(value)
    assert str(caught.value) == message


def test_nested_refusal_returns_nothing_partial():
    with pytest.raises(ValueError, match="Unsupported Type: <class 'set'>"):
        Serializer.serialize({"fine": 1, "inner": [{"bad": {1}}]})


@pytest.mark.parametrize(
    "value, kinds",
    [
        ((), []),
        ([], []),
        ((1, "a"), ["int32", "string"]),
        ([1, "a"], ["int32", "string"]),  # numbers mixed with texts stay values, not a text array
        (["a", "b"], ["string", "string"]),
        ([[1, 2], [3]], ["array", "array"]),
        ([{"a": 1}, None], ["map", "none"]),
        ([gs.Discrete(2), 1], ["space", "int32"]),
    ],
    ids=repr,
)
def test_sequences_become_tuples(value, kinds):
    message = Serializer.serialize(value)
    assert field_of(message) == "tuple"
    assert [field_of(v) for v in message.tuple.values] == kinds


@pytest.mark.parametrize(
    "value, dtype, shape",
    [
        ([1, 2, 3], "int64", [3]),
        ([1.5, 2], "float64", [2]),
        ([True, False], "bool", [2]),
        ([np.zeros(2), np.ones(2), np.ones(2)], "float64", [3, 2]),
        (np.array(3.0), "float64", []),
    ],
    ids=["ints", "floats", "bools", "three arrays", "zero-dimensional"],
)
def test_numeric_lists_and_arrays_become_one_array(value, dtype, shape):
    message = Serializer.serialize(value)
    assert field_of(message) == "array"
    assert (message.array.dtype, list(message.array.shape)) == (dtype, shape)


def test_list_of_ndarrays_keeps_members_apart():
    message = Serializer.serialize_list_of_ndarrays([np.zeros(2), np.ones(2), np.ones(2)])
    assert [field_of(v) for v in message.tuple.values] == ["array"] * 3
    with pytest.raises(TypeError, match=r"^serialize_list_of_ndarrays\(\) argument 'items' must be list, not tuple$"):
        Serializer.serialize_list_of_ndarrays((np.zeros(2),))


@pytest.mark.parametrize(
    "array, dtype, values",
    [
        (np.arange(6, dtype=np.float32).reshape(2, 3), "float32", np.arange(6, dtype=np.float32).tobytes()),
        (np.asfortranarray(np.arange(6, dtype=np.int16).reshape(2, 3)), "int16", np.arange(6, dtype=np.int16).tobytes()),
        (np.array([True, False, True]), "bool", b"\xa0"),
        (np.ones(16, dtype=bool), "bool", b"\xff\xff"),
        (np.zeros((0, 3), dtype=np.uint8), "uint8", b""),
        (np.array([1.0, 2.0], dtype=np.float16), "<f2", np.array([1.0, 2.0], dtype=np.float16).tobytes()),
        # A swapped byte order travels as the native array of the same values, which every peer reads.
        (np.array([1, 2], dtype=">i4"), "int32", np.array([1, 2], dtype="=i4").tobytes()),
        (np.array([0.5, 2.0], dtype=">f8"), "float64", np.array([0.5, 2.0]).tobytes()),
        (np.array([1j], dtype=np.complex64), "<c8", np.array([1j], dtype=np.complex64).tobytes()),
    ],
    ids=["float32", "fortran order", "three bools", "sixteen bools", "empty", "float16", "big-endian", "big-endian float64", "complex64"],
)
def test_array_messages(array, dtype, values):
    message = Serializer.serialize_array(array).array
    assert (message.dtype, list(message.shape), message.values) == (dtype, list(array.shape), values)


def test_object_arrays_travel_as_pickled_elements():
    assert Serializer.serialize_array(np.array([1, "a", None], dtype=object)).array.dtype == "custom"


def test_numpy_array_message():
    array = np.arange(4, dtype=">i4").reshape(2, 2)
    message = Serializer.serialize_ndarray(array)
    assert (message.dtype, list(message.shape), message.values) == ("int32", [2, 2], array.astype("=i4").tobytes())
    assert Serializer.serialize_ndarray(np.array([True, False])).values == b"\x01\x00"
    with pytest.raises(ValueError, match="carries raw elements only"):
        Serializer.serialize_ndarray(np.array([object()]))


def test_box_writer():
    box = Serializer.serialize(gs.Box(-1.0, 1.0, (2, 3)))
    assert isinstance(box, proto.SpaceBox)
    assert list(box.low.values) == [-1.0] * 6 and list(box.high.values) == [1.0] * 6
    assert list(box.shape) == [2, 3] and box.dtype == "float32" and not box.HasField("seed")
    uint8 = Serializer.serialize(gs.Box(0, 255, (4,), np.uint8))
    assert (uint8.dtype, list(uint8.high.values), uint8.high.raw) == ("uint8", [255.0] * 4, b"\xff" * 4)
    scalar = Serializer.serialize(gs.Box(-np.inf, np.inf, ()))
    assert list(scalar.shape) == [] and list(scalar.low.values) == [-np.inf]


def test_box_like_object_without_shape():
    box = Serializer.serialize_space_box(SimpleNamespace(low=np.zeros(1), high=np.full(1, 0.1), shape=None))
    assert list(box.shape) == [1, 1] and box.dtype == ""
    assert list(box.high.values) == [float(np.float32(0.1))]


@pytest.mark.parametrize(
    "space, kind, check",
    [
        (gs.Discrete(5, start=-2), proto.SpaceDiscrete, lambda m: (m.n, m.start) == (5, -2)),
        (gs.MultiBinary(4), proto.SpaceMultiBinary, lambda m: (list(m.n), m.shaped) == ([4], False)),
        (gs.MultiBinary((2, 3)), proto.SpaceMultiBinary, lambda m: (list(m.n), m.shaped) == ([2, 3], True)),
        (gs.MultiDiscrete([3, 2]), proto.SpaceMultiDiscrete, lambda m: list(m.nvec) == [3, 2]),
        (gs.Text(10, min_length=2, charset="abc"), proto.SpaceText, lambda m: (m.max_length, m.min_length, m.charset) == (10, 2, "abc")),
        (gs.Tuple((gs.Discrete(2), gs.Box(0, 1))), proto.SpaceTuple, lambda m: [s.WhichOneof("kind") for s in m.spaces] == ["discrete", "box"]),
        (gs.Dict({"b": gs.Discrete(2), "a": gs.Discrete(3)}, sort_keys=False), proto.SpaceDict, lambda m: list(m.keys) == ["b", "a"]),
        (gs.Tuple((gs.Sequence(gs.Discrete(2)),)), proto.SpaceTuple, lambda m: m.spaces[0].space.HasField("sequence")),
        (gs.Sequence(gs.Discrete(2), stack=True), proto.Space, lambda m: m.sequence.stack and m.sequence.space.HasField("discrete")),
        (gs.Graph(gs.Box(0, 1, (3,)), gs.Discrete(4)), proto.Space, lambda m: m.graph.node_space.HasField("box")),
    ],
    ids=["discrete", "flags", "flag shape", "pickvector", "text", "tuple", "dict", "tuple of sequence", "sequence", "graph"],
)
def test_space_writers(space, kind, check):
    message = Serializer.serialize(space)
    assert type(message) is kind and check(message)


def test_kit_spaces_take_the_gymnasium_routes():
    from nuvra_core import spaces

    assert isinstance(Serializer.serialize(spaces.Discrete(3)), proto.SpaceDiscrete)
    inside = Serializer.serialize({"action": spaces.Discrete(3), "more": [spaces.MultiBinary(2)]})
    assert inside.map.values["action"].space.HasField("discrete")
    assert inside.map.values["more"].tuple.values[0].space.HasField("flagvector")


def test_serializing_a_space_leaves_its_generator_alone():
    space, twin = gs.Discrete(100, seed=7), gs.Discrete(100, seed=7)
    Serializer.serialize({"s": space, "t": gs.Tuple((space,))})
    Serializer.serialize(space)
    assert [space.sample() for _ in range(5)] == [twin.sample() for _ in range(5)]


def test_wrapping(caplog):
    space = Serializer.serialize(gs.Sequence(gs.Discrete(2)))
    assert Serializer.serialize_space_wrap_in_space(space).space == space
    as_value = Serializer.serialize_gym_space_as_datatype(gs.Box(0, 1))
    assert field_of(as_value) == "space" and as_value.space.HasField("box")
    with caplog.at_level(logging.INFO, logger="nuvra_core.networking.serializer"):
        with pytest.raises(ValueError) as caught:
            Serializer.serialize_space_wrap_in_space(proto.DataType(int32=1))
    assert str(caught.value) == f"Unsupported action space type: {proto.DataType}"
    assert caplog.records and caplog.records[0].levelno == logging.INFO


def test_constant_space():
    assert Serializer.serialize_space_constant(3).constant.constant == Serializer.serialize(3)


def test_env_spec_travels_as_its_ten_fields():
    message = Serializer.serialize(gymnasium.spec("CartPole-v1"))
    keys = list(message.map.keys)
    assert keys == ["id", "entry_point", "reward_threshold", "nondeterministic", "max_episode_steps",
                    "order_enforce", "autoreset", "disable_env_checker", "apply_api_compatibility", "kwargs"]
    assert field_of(message.map.values["kwargs"]) == "map"


def test_to_proto_result_is_returned_unchanged():
    text = proto.Stringified(value="{}")
    assert Serializer.serialize(SimpleNamespace(to_proto=lambda: text)) is text
    inside = Serializer.serialize({"x": SimpleNamespace(to_proto=lambda: proto.DataType(string="s"))})
    assert inside.map.values["x"].string == "s"
    with pytest.raises(TypeError, match="which a DataType cannot carry"):
        Serializer.serialize([SimpleNamespace(to_proto=lambda: text)])


def test_stringify():
    assert Serializer.serialize_stringify((1, 2)).value == "[1, 2]"
    assert Serializer.serialize_stringify({"a": None}).value == '{"a": null}'
    with pytest.raises(TypeError):
        Serializer.serialize_stringify({1, 2})


def test_scenario_dict():
    scenario = SimpleNamespace(state={"x": SimpleNamespace(space=gs.Box(0, 1)), "n": SimpleNamespace(space=gs.Discrete(3))})
    message = Serializer.serialize_scenario_dict(scenario)
    assert isinstance(message, proto.DataTypeMap) and list(message.keys) == ["x", "n"]
    assert message.values["x"].space.HasField("box") and message.values["n"].space.HasField("discrete")
    with pytest.raises(ValueError, match="Unsupported Type"):
        Serializer.serialize_scenario_dict(SimpleNamespace(state={"x": SimpleNamespace(space=object())}))


def test_dictionary_keys_must_be_text():
    with pytest.raises(TypeError, match="Dictionary keys must be text, got <class 'int'>"):
        Serializer.serialize({1: 2})
    with pytest.raises(AttributeError):
        Serializer.serialize_dictionary(None)
