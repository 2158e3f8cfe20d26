"""Deserializer: what comes back from the messages Serializer writes, and from messages built by hand."""

import collections
import logging
import pickle
import subprocess
import sys
import textwrap

import cloudpickle
import gymnasium
import gymnasium.spaces as gs
import numpy as np
import pytest

from nuvra_core.networking.deserializer import Deserializer
from nuvra_core.networking.serializer import Serializer
from nuvra_core.proto.brevantic.v1 import main_pb2 as proto


def over_the_wire(value):
    """Serialize, send the bytes, parse them on the far side and deserialize."""
    message = Serializer.serialize(value)
    return Deserializer.deserialize(type(message).FromString(message.SerializeToString()))


def assert_same(sent, back):
    if isinstance(sent, np.ndarray):
        assert isinstance(back, np.ndarray) and back.dtype == sent.dtype and back.shape == sent.shape
        assert back.tobytes() == sent.tobytes() or np.array_equal(back, sent)
        assert back.flags.writeable
    elif isinstance(sent, dict):
        assert type(back) is dict and list(back) == list(sent)
        for key in sent:
            assert_same(sent[key], back[key])
    elif isinstance(sent, (tuple, list)) and not isinstance(back, np.ndarray):
        assert len(back) == len(sent)
        for a, b in zip(sent, back):
            assert_same(a, b)
    else:
        assert back == sent and type(back) is type(sent)


VALUES = {
    "true": True,
    "false": False,
    "zero": 0,
    "int32 max": 2**31 - 1,
    "2**31": 2**31,
    "2**63": 2**63,
    "negative int64": -(2**40),
    "double": 0.1,
    "nan-free inf": float("inf"),
    "empty text": "",
    "unicode": "grüße",
    "bytes": b"\x00\xff",
    "none": None,
    "empty tuple": (),
    "mixed tuple": (1, "a", None, 2.5),
    "nested dict order": {"b": {"z": 1, "a": [1, "x"]}, "a": None},
    "many keys": {f"key {i}": i for i in range(1500)},
    "long and non-ASCII keys": {"x" * 100: 1, "grüße": 2, "x" * 99: 3, "": 4},
    # A map entry of a double is written in one go while its length fits one byte (keys up to
    # 114 bytes), the general way beyond.
    "doubles under keys around a one-byte entry": {"k" * 113: 0.5, "k" * 114: 1.5, "k" * 115: 2.5, "ü" * 57: 3.5, "": -0.0},
    "large array nested in maps": {"a": {"b": {"image": np.arange(8192, dtype=np.float32).reshape(64, 128)}}, "z": 1.5},
}


@pytest.mark.parametrize("value", VALUES.values(), ids=VALUES.keys())
def test_values_round_trip(value):
    assert_same(value, over_the_wire(value))


@pytest.mark.parametrize(
    "sent, back",
    [
        (np.uint8(200), 200),
        (np.int64(2**40), 2**40),
        (np.uint64(2**64 - 1), 2**64 - 1),
        (np.float32(0.1), 0.10000000149011612),
        ([], ()),
        (["a", "b"], ("a", "b")),
    ],
    ids=["uint8", "int64", "uint64 max", "float32", "empty list", "texts"],
)
def test_values_come_back_as_host_types(sent, back):
    assert_same(back, over_the_wire(sent))


def test_list_of_arrays_comes_back_as_a_list():
    arrays = [np.zeros(2), np.ones(3, dtype=np.int8)]
    back = Deserializer.deserialize(Serializer.serialize_list_of_ndarrays(arrays))
    assert type(back) is list
    for sent, got in zip(arrays, back):
        assert_same(sent, got)
    assert_same(np.stack([np.zeros(2), np.ones(2)]), over_the_wire([np.zeros(2), np.ones(2)]))


ARRAYS = {
    "float32 2x3": np.arange(6, dtype=np.float32).reshape(2, 3),
    "fortran order": np.asfortranarray(np.arange(6.0).reshape(2, 3)),
    "bools": np.array([True, False, True]),
    "sixteen bools": np.arange(16) % 3 == 0,
    "bools held in other bytes": np.frombuffer(b"\x02\x00\xff", dtype=bool).copy(),
    "empty int": np.zeros((0, 3), dtype=np.int32),
    "empty bool": np.zeros((2, 0), dtype=bool),
    "zero-dimensional": np.array(2.5),
    "float16": np.array([0.5, 1.5], dtype=np.float16),
    "complex64": np.array([1 + 2j], dtype=np.complex64),
    "big-endian": np.array([1, 2, 3], dtype=">i4"),
    "little-endian float64": np.array([1.0], dtype="<f8"),
    "fixed-width text": np.array(["ab", "c"]),
    "bytes elements": np.array([b"ab", b"c"]),
    "datetime": np.array(["2024-01-02"], dtype="datetime64[D]"),
    "objects": np.array([1, "a", None], dtype=object),
    "objects of equal-length lists": np.array([None, None], dtype=object),
    "uint64 max": np.array([2**64 - 1], dtype=np.uint64),
    "named fields": np.array([(1, 2.5, "ab"), (-3, 0.0, "")], dtype=[("n", "<i4"), ("x", ">f8"), ("s", "U2")]),
    "named fields aligned, with a sub-array": np.zeros(
        (2, 2), dtype=np.dtype([("a", "u1"), ("b", "<f4", (3,)), ("émoji", "?")], align=True)),
    "opaque bytes": np.array([b"\x00\x01", b"\xff\x00"], dtype="V2"),
    "list of numbers": [1, 2, 3],
    "large": np.random.default_rng(0).random((64, 64), dtype=np.float32),
    "large, not contiguous": np.arange(20000.0).reshape(100, 200)[:, ::2],
    "large, fortran order": np.asfortranarray(np.arange(10000, dtype=np.int32).reshape(100, 100)),
}
ARRAYS["objects of equal-length lists"][:] = [[1, 2], [3, 4]]
ARRAYS["named fields aligned, with a sub-array"]["b"] = np.arange(12, dtype=np.float32).reshape(2, 2, 3)


@pytest.mark.parametrize("array", ARRAYS.values(), ids=ARRAYS.keys())
def test_arrays_round_trip_writable(array):
    back = over_the_wire(array)
    expected = np.array(array) if isinstance(array, list) else array
    if expected.dtype.byteorder == ">":  # sent as the native array of its values, which every peer reads
        expected = expected.astype(expected.dtype.newbyteorder("="))
    assert_same(expected, back)
    if expected.dtype == object:
        assert list(back.ravel()) == list(expected.ravel())


def test_empty_object_array_keeps_its_shape():
    back = over_the_wire(np.empty((0, 2), dtype=object))
    assert back.shape == (0, 2) and back.dtype == object


class Payload:
    pass


def custom_array(payload: bytes, shape=(1,)):
    return proto.DataType(array=proto.DataTypeArray(values=payload, dtype="custom", shape=list(shape)))


def test_pickled_elements_of_other_types_are_refused():
    with pytest.raises(TypeError, match=r"Refused to load .*Payload from an array payload: only NumPy and built-in"):
        Deserializer.deserialize(custom_array(cloudpickle.dumps([Payload()])))
    with pytest.raises(TypeError, match="Refused to load os.system"):
        Deserializer.deserialize(custom_array(b"cos\nsystem\n(S'true'\ntR."))


@pytest.mark.parametrize(
    "message",
    [custom_array(b"not a pickle"), custom_array(pickle.dumps([1, 2]), shape=(3,)),
     proto.DataType(array=proto.DataTypeArray(values=b"", dtype="no such type", shape=[1])),
     proto.DataType(array=proto.DataTypeArray(values=b"", dtype="[__import__('os').system('true')]", shape=[1])),
     proto.DataType(array=proto.DataTypeArray(values=b"", dtype="[('a', 'no such type')]", shape=[1]))],
    ids=["garbage", "too few elements", "unknown type", "record description that is code", "unknown field type"],
)
def test_unreadable_arrays(message):
    with pytest.raises(Exception) as caught:
        Deserializer.deserialize(message)
    assert type(caught.value) is Exception
    assert str(caught.value) == (
        "Could not deserialize array, does the brevantic_core version match for the sim and orchestration?")
    assert caught.value.__context__ is not None


def test_raw_array_of_wrong_length():
    message = proto.DataType(array=proto.DataTypeArray(values=b"\x00" * 6, dtype="float32", shape=[2]))
    with pytest.raises(ValueError, match="multiple of element size"):
        Deserializer.deserialize(message)
    message.array.values = b"\x00" * 4
    with pytest.raises(ValueError, match=r"cannot reshape array of size 1 into shape \(2,\)"):
        Deserializer.deserialize(message)


def test_numpy_array_message():
    array = np.arange(3, dtype=np.int32)
    back = Deserializer.deserialize(Serializer.serialize_ndarray(array))
    assert_same(array, back)
    surplus = proto.NumpyArray(dtype="int32", shape=[3], values=array.tobytes() + b"\x00" * 4)
    assert_same(array, Deserializer.deserialize(surplus))
    ragged = proto.NumpyArray(dtype="int32", shape=[3], values=array.tobytes() + b"\x00" * 3)
    with pytest.raises(ValueError, match="^buffer size must be a multiple of element size$"):
        Deserializer.deserialize(ragged)
    assert_same(np.array(7.0), Deserializer.deserialize(Serializer.serialize_ndarray(np.array(7.0))))


SPACES = {
    "box": gs.Box(-1.0, 1.0, (2, 3)),
    "box float64 bounds": gs.Box(np.array([0.1, -1e300]), np.array([0.2, 1e300]), dtype=np.float64),
    "box uint8": gs.Box(0, 255, (4,), np.uint8),
    "box int64 extremes": gs.Box(np.iinfo(np.int64).min, np.iinfo(np.int64).max, (2,), np.int64),
    "box scalar": gs.Box(-np.inf, np.inf, ()),
    "discrete": gs.Discrete(5, start=-2),
    "discrete int32": gs.Discrete(3, dtype=np.int32),
    "multibinary": gs.MultiBinary(4),
    "multibinary one-entry shape": gs.MultiBinary((4,)),
    "multibinary shape": gs.MultiBinary((2, 3)),
    "multidiscrete": gs.MultiDiscrete([3, 2]),
    "multidiscrete start": gs.MultiDiscrete([3, 2], start=[-1, 5]),
    "multidiscrete 2-d": gs.MultiDiscrete(np.array([[2, 3], [4, 5]]), dtype=np.int32),
    "text": gs.Text(10, min_length=2, charset="abc"),
    "tuple": gs.Tuple((gs.Discrete(2), gs.Box(0, 1, (2,)))),
    "dict order": gs.Dict(collections.OrderedDict([("b", gs.Discrete(2)), ("a", gs.MultiBinary(3))])),
    "sequence": gs.Sequence(gs.Box(0, 1, (2,))),
    "sequence stacked": gs.Sequence(gs.Discrete(3), stack=True),
    "graph": gs.Graph(gs.Box(0, 1, (3,)), gs.Discrete(4)),
    "graph without edges": gs.Graph(gs.Discrete(3), None),
    "nested": gs.Dict({"t": gs.Tuple((gs.Sequence(gs.Discrete(2)), gs.Text(3))), "g": gs.Graph(gs.Discrete(2), None)}),
}


@pytest.mark.parametrize("space", SPACES.values(), ids=SPACES.keys())
def test_spaces_round_trip(space):
    for carried in (space, {"space": space}, [space]):
        back = over_the_wire(carried)
        back = back["space"] if isinstance(carried, dict) else back[0] if isinstance(carried, list) else back
        assert back == space and type(back) is type(space)
        if isinstance(space, gs.Dict):
            assert list(back.spaces) == list(space.spaces)
        if isinstance(space, gs.Box):
            assert np.array_equal(back.low, space.low) and np.array_equal(back.high, space.high)
    assert Deserializer.deserialize(Serializer.serialize_gym_space_as_datatype(space)) == space


def test_kit_spaces_round_trip():
    from nuvra_core import spaces

    kit = spaces.Dict({"z": spaces.Discrete(4, start=1), "a": spaces.MultiDiscrete([2, 3]),
                       "s": spaces.Sequence(spaces.MultiBinary(2)), "b": spaces.Box(0, 1, (2,))})
    for carried in (kit, {"k": kit}, [kit, 1]):
        back = over_the_wire(carried)
        back = back["k"] if isinstance(carried, dict) else back[0] if isinstance(carried, list) else back
        assert back == kit and list(back.spaces) == ["z", "a", "s", "b"]


def test_constant_space_decodes_to_its_value():
    assert Deserializer.deserialize(Serializer.serialize_space_constant({"a": [1.5, 2.5]}))["a"].tolist() == [1.5, 2.5]
    assert Deserializer.deserialize(proto.SpaceConstant(constant=proto.DataType(string="c"))) == "c"


def test_graph_description_round_trips():
    description = type("Description", (), {})()
    description.nodes = [{"name": "n", "input_spaces": ["a"], "output_spaces": ["b"],
                          "kwargs": {"space": gs.Discrete(2), "size": 3}}]
    back = Deserializer.deserialize(Serializer.serialize_space_graph(description))
    assert back.nodes == [{"name": "n", "input_spaces": ["a"], "output_spaces": ["b"],
                           "kwargs": {"space": gs.Discrete(2), "size": "3"}}]
    assert back.edges == []


@pytest.mark.parametrize(
    "message, expected",
    [
        (proto.DataType(bool=False), False),
        (proto.DataType(int32=0), 0),
        (proto.DataType(string=""), ""),
        (proto.DataType(), None),
        (proto.DataType(none=proto.DataTypeNone()), None),
        (proto.DataType(float=0.1), 0.10000000149011612),
        (proto.DataType(tuple=proto.DataTypeTuple()), ()),
        (proto.DataType(tuple=proto.DataTypeTuple(values=[Serializer.serialize(np.zeros(1)), proto.DataType(int32=1)])), None),
        (proto.DataType(map=proto.DataTypeMap(values={"b": proto.DataType(int32=1), "a": proto.DataType(map=proto.DataTypeMap())})), {"a": {}, "b": 1}),
        (proto.Stringified(value='{"a": [1, null]}'), {"a": [1, None]}),
        (proto.SpaceBox(low=proto.SpaceBoxBounds(values=[0.0]), high=proto.SpaceBoxBounds(values=[1.0])), gs.Box(0.0, 1.0, (1, 1))),
        (proto.Space(space=proto.Space(text=proto.SpaceText(max_length=3, min_length=1, charset="ab"))), gs.Text(3, min_length=1, charset="ab")),
        (proto.SpaceDict(spaces={"b": proto.Space(discrete=proto.SpaceDiscrete(n=2)), "a": proto.Space(discrete=proto.SpaceDiscrete(n=3))}),
         gs.Dict({"a": gs.Discrete(3), "b": gs.Discrete(2)})),
    ],
    ids=["false", "zero", "empty text", "empty", "none", "float", "empty tuple", "array and int", "map", "stringified",
         "older box", "nested wrapper", "dict without key order"],
)
def test_hand_built_messages(message, expected):
    back = Deserializer.deserialize(message)
    if expected is None and isinstance(back, tuple):
        assert isinstance(back[0], np.ndarray) and back[1] == 1
    else:
        assert back == expected


def test_map_follows_its_key_list_then_unlisted_entries():
    values = {k: proto.DataType(int32=i) for i, k in enumerate("abcd")}
    back = Deserializer.deserialize(proto.DataType(map=proto.DataTypeMap(values=values, keys=["c", "x", "a", "c"])))
    assert list(back.items())[:2] == [("c", 2), ("a", 0)] and back == {"a": 0, "b": 1, "c": 2, "d": 3}


def test_unknown_envelope_field_warns(caplog):
    unknown = proto.DataType.FromString(b"\xa8\x06\x01")  # field 101, a varint
    with caplog.at_level(logging.WARNING, logger="nuvra_core.networking.deserializer"):
        assert Deserializer.deserialize(unknown) is None
        assert Deserializer.deserialize(proto.DataType()) is None
    assert [r.getMessage() for r in caplog.records] == [f"could not parse type '{proto.DataType}', is it support?"]


def test_foreign_message_read_as_a_space():
    # Field 3 of this request carries bytes that read as a Space holding a Discrete of n 1.
    foreign = proto.ComputeRewardRequest(sim_reward=proto.DataType(bool=True))
    assert Deserializer.deserialize_gym_unwrap_space(foreign) == gs.Discrete(1)


@pytest.mark.parametrize(
    "data, error, text",
    [
        (None, ValueError, "[Deserializer] Unsupported Type: <class 'NoneType'>"),
        (5, ValueError, "[Deserializer] Unsupported Type: <class 'int'>"),
        (proto.Space(), ValueError, f"Unsupported space type: {proto.Space}"),
        (proto.SpaceBox(shape=[2, 3], low=proto.SpaceBoxBounds(values=[0.0] * 5), high=proto.SpaceBoxBounds(values=[0.0] * 6)),
         ValueError, "cannot reshape array of size 5 into shape (2,3)"),
    ],
    ids=["None", "int", "empty space", "short bounds"],
)
def test_refusals(data, error, text):
    with pytest.raises(error) as caught:
        Deserializer.deserialize(data)
    assert str(caught.value) == text


class Resizes:
    """A value whose to_proto resizes an array the serializer has already been given."""

    def __init__(self, array):
        self.array = array

    def to_proto(self):
        self.array.resize(10, refcheck=False)
        return proto.DataType(int32=1)


def test_array_resized_while_being_serialized_is_refused():
    image = np.zeros(5000, dtype=np.float32)
    with pytest.raises(RuntimeError, match="An array changed size while it was being serialized"):
        Serializer.serialize({"image": image, "later": Resizes(image)})


def test_invalid_json_raises_the_json_error():
    with pytest.raises(ValueError):
        Deserializer.deserialize(proto.Stringified(value="{"))


def test_env_spec_comes_back_as_a_dict():
    back = over_the_wire(gymnasium.spec("CartPole-v1"))
    assert back["id"] == "CartPole-v1" and back["max_episode_steps"] == 500


ECHO_SERVER = textwrap.dedent("""
    import sys
    from concurrent import futures
    import grpc
    from nuvra_core.proto.brevantic.v1 import main_pb2 as proto
    from nuvra_core.networking.deserializer import Deserializer
    from nuvra_core.networking.serializer import Serializer

    def echo(request, context):
        value = Deserializer.deserialize(request)
        value["seen_by"] = "echo"
        return Serializer.serialize(value)

    handler = grpc.method_handlers_generic_handler("test.Echo", {
        "Echo": grpc.unary_unary_rpc_method_handler(
            echo, request_deserializer=proto.DataType.FromString,
            response_serializer=proto.DataType.SerializeToString)})
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=2))
    server.add_generic_rpc_handlers((handler,))
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    print(port, flush=True)
    sys.stdin.read()
    server.stop(0)
""")


def test_values_cross_a_grpc_server_in_another_process():
    import grpc

    child = subprocess.Popen([sys.executable, "-c", ECHO_SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(child.stdout.readline())
        step = {"sensors": {f"s{i}": i * 0.5 for i in range(20)}, "image": np.random.rand(64, 64).astype(np.float32),
                "action": np.int64(3), "space": gs.Dict({"b": gs.Discrete(2), "a": gs.Box(0, 1)}, sort_keys=False)}
        with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
            call = channel.unary_unary("/test.Echo/Echo", request_serializer=proto.DataType.SerializeToString,
                                       response_deserializer=proto.DataType.FromString)
            back = Deserializer.deserialize(call(Serializer.serialize(step), timeout=10))
        assert back["seen_by"] == "echo" and back["sensors"] == step["sensors"] and back["action"] == 3
        assert_same(step["image"], back["image"])
        assert back["space"] == step["space"] and list(back["space"].spaces) == ["b", "a"]
    finally:
        child.stdin.close()
        child.wait(timeout=10)
