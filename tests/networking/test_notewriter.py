"""JsonEncoder: lenient JSON for stream entries, historian rows and telemetry events."""

import json
import logging

import numpy as np
import pytest

from nuvra_core.networking.notewriter import JsonEncoder
from nuvra_core.proto.brevantic.v1 import main_pb2 as proto


class Plain:
    def __str__(self):
        return "plain!"


@pytest.mark.parametrize(
    "value, text",
    [
        (np.uint64(2**64 - 1), "18446744073709551615"),
        (np.int8(-3), "-3"),
        (np.float16(1.5), "1.5"),
        (np.float32(0.5), "0.5"),
        (np.bool_(False), "false"),
        (np.bool_(True), "true"),
        (np.array([[1, 2], [3, 4]]), "[[1, 2], [3, 4]]"),
        (np.array([True, False]), "[true, false]"),
        (proto.DataType(int32=3), '"{\\"int32\\": 3}"'),
        (b"ab", '"b\'ab\'"'),
        (Plain(), '"plain!"'),
    ],
    ids=["uint64", "int8", "float16", "float32", "np.False_", "np.True_", "array", "bool array", "message", "bytes", "object"],
)
def test_encodes(value, text):
    assert json.dumps(value, cls=JsonEncoder) == text


def test_unknown_types_cost_one_debug_line(caplog):
    with caplog.at_level(logging.DEBUG, logger="nuvra_core.networking.notewriter"):
        json.dumps({"x": Plain()}, cls=JsonEncoder)
    t = str(Plain)
    assert [r.getMessage() for r in caplog.records] == [
        f"Unexpected {t}: Object of type {t} is not JSON serializable. Continuing with serializing it as `str(obj)`"]
