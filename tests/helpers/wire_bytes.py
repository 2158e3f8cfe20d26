"""Protocol-buffer wire bytes written by hand, for messages that the protobuf library itself will
not build or parse (values nested past its depth limit, as a hostile or broken peer sends them).

``field(number, payload)`` is one length-delimited field. ``nested_value(depth, shape)`` is the
bytes of a brevantic.v1 DataType that the kit's reader meets as ``depth`` nested levels:

- ``"tuple"``: one-element tuples around None (each DataType one level);
- ``"space"``: a DataType holding a space, tuple spaces of one member around a Discrete(2) (the
  DataType one level, each space one level).
"""

from __future__ import annotations


def varint(value: int) -> bytes:
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def field(number: int, payload: bytes) -> bytes:
    return varint(number << 3 | 2) + varint(len(payload)) + payload


# Field numbers of proto/brevantic/v1/main.proto.
_NONE, _TUPLE, _SPACE, _TUPLE_VALUES = 13, 10, 14, 1
_SPACE_DISCRETE, _SPACE_TUPLE, _SPACE_TUPLE_SPACES, _DISCRETE_N = 3, 9, 1, 1


def nested_value(depth: int, shape: str = "tuple") -> bytes:
    if shape == "tuple":
        value = field(_NONE, b"")
        for _ in range(depth - 1):
            value = field(_TUPLE, field(_TUPLE_VALUES, value))
        return value
    space = field(_SPACE_DISCRETE, varint(_DISCRETE_N << 3) + varint(2))
    for _ in range(depth - 2):
        space = field(_SPACE_TUPLE, field(_SPACE_TUPLE_SPACES, space))
    return field(_SPACE, space)
