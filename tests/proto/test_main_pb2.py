"""The generated wire-protocol module: the messages and fields the converters and servers rely on."""

import pytest

from nuvra_core.proto.brevantic.v1 import main_pb2 as proto
from nuvra_core.proto.brevantic.v1 import main_pb2_grpc

REMOTE_AGENT = {
    "RemoteAgentMakeRequest": ["remote_url"],
    "RemoteAgentMakeResponse": [], "RemoteAgentResetRequest": [], "RemoteAgentResetResponse": [],
    "RemoteAgentCloseRequest": [], "RemoteAgentCloseResponse": [],
    "FilteredSensorSpaceRequest": [], "GetCustomActionSpaceRequest": [],
    "ComputeRewardRequest": ["transformed_sensors", "action", "sim_reward"],
    "ComputeActionMaskRequest": ["transformed_sensors", "action"],
    "ComputeSuccessCriteriaRequest": ["transformed_sensors", "action"],
    "ComputeTerminationRequest": ["transformed_sensors", "action"],
    "TransformSensorRequest": ["transformed_sensors", "action"],
    "TransformActionRequest": ["transformed_sensors", "action"],
    "ComputeRewardResponse": ["reward"], "ComputeActionMaskResponse": ["action_mask"],
    "ComputeSuccessCriteriaResponse": ["success_criteria"], "ComputeTerminationResponse": ["termination"],
    "TransformSensorResponse": ["transformed_sensors"], "TransformActionResponse": ["transformed_action"],
    "FilteredSensorSpaceResponse": ["filtered_sensors"], "GetCustomActionSpaceResponse": ["action_space"],
}


@pytest.mark.parametrize("name, fields", REMOTE_AGENT.items(), ids=REMOTE_AGENT.keys())
def test_remote_agent_messages(name, fields):
    assert [f.name for f in getattr(proto, name).DESCRIPTOR.fields] == fields


def test_flags_travel_unencoded_and_payloads_as_values():
    assert proto.ComputeSuccessCriteriaResponse(success_criteria=True).success_criteria is True
    response = proto.ComputeRewardResponse(reward=proto.DataType(double=1.5))
    assert response.reward.double == 1.5
    assert not proto.GetCustomActionSpaceResponse().HasField("action_space")
    with pytest.raises(TypeError):
        proto.ComputeRewardResponse(reward=1.5)


def test_value_kinds_form_one_oneof():
    value = proto.DataType(int32=0)
    assert value.HasField("int32") and value.WhichOneof("value") == "int32"
    value.string = "s"
    assert not value.HasField("int32")


def test_wide_integer_fields_read_32_bit_writers():
    narrow = proto.DataType(uint32=7).SerializeToString()  # field 2, varint
    discrete = proto.SpaceDiscrete.FromString(b"\x08" + bytes([200, 1]))  # n as a varint
    assert discrete.n == 200 and proto.DataType.FromString(narrow).uint32 == 7


def test_grpc_service_stubs():
    assert hasattr(main_pb2_grpc, "RemoteAgentStub") and hasattr(main_pb2_grpc, "add_RemoteAgentServicer_to_server")
