"""DeserializerGymSpace: the space-only reader."""

import gymnasium.spaces as gs
import pytest

from nuvra_core.networking.serializer import Serializer
from nuvra_core.networking.unpackarena import DeserializerGymSpace
from nuvra_core.proto.brevantic.v1 import main_pb2 as proto

SPACES = [gs.Box(0, 1, (2,)), gs.Discrete(5, start=-2), gs.MultiBinary(4), gs.MultiBinary((2, 3)),
          gs.MultiDiscrete([3, 2]), gs.Text(10, min_length=2, charset="abc"),
          gs.Tuple((gs.Discrete(2), gs.Sequence(gs.Box(0, 1, (2,))))),
          gs.Dict({"b": gs.Discrete(2), "a": gs.Discrete(3)}, sort_keys=False), gs.Graph(gs.Discrete(2), None)]


@pytest.mark.parametrize("space", SPACES, ids=repr)
def test_reads_what_the_serializer_writes(space):
    assert DeserializerGymSpace.deserialize(Serializer.serialize(space)) == space
    assert DeserializerGymSpace.unwrap_space(Serializer.serialize_gym_space_as_datatype(space).space) == space


def test_bare_and_nested_messages():
    box = proto.SpaceBox(shape=[2], low=proto.SpaceBoxBounds(values=[0, 0]), high=proto.SpaceBoxBounds(values=[1, 1]))
    assert DeserializerGymSpace.deserialize(box) == gs.Box(0.0, 1.0, (2,))
    nested = proto.Space(space=proto.Space(discrete=proto.SpaceDiscrete(n=3)))
    assert DeserializerGymSpace.deserialize(nested) == gs.Discrete(3)
    sequence = proto.SpaceSequence(space=proto.SpaceInfo(box=box))
    assert DeserializerGymSpace.deserialize(sequence) == gs.Sequence(gs.Box(0.0, 1.0, (2,)))


@pytest.mark.parametrize(
    "call, data, text",
    [
        (DeserializerGymSpace.deserialize, Serializer.serialize_gym_space_as_datatype(gs.Discrete(2)),
         f"[Deserializer] Unsupported type: {proto.DataType}"),
        (DeserializerGymSpace.deserialize, proto.NumpyArray(), f"[Deserializer] Unsupported type: {proto.NumpyArray}"),
        (DeserializerGymSpace.deserialize, proto.Space(), f"Unsupported space type: {proto.Space}"),
        (DeserializerGymSpace.unwrap_space, proto.Space(), f"Unsupported space type: {proto.Space}"),
    ],
    ids=["DataType", "NumpyArray", "empty Space", "empty Space unwrapped"],
)
def test_refusals(call, data, text):
    with pytest.raises(ValueError) as caught:
        call(data)
    assert str(caught.value) == text


def test_foreign_message_is_not_reread():
    foreign = proto.ComputeRewardRequest(sim_reward=proto.DataType(bool=True))
    with pytest.raises(ValueError):
        DeserializerGymSpace.unwrap_space(foreign)
