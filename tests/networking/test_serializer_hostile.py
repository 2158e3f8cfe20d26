"""The wire codec against values that change under it, arrays in other byte orders and layouts,
received shapes past 64 bits and buffers that cannot be had. Each row runs in a child process, so
a crash fails its row and not the suite."""

from __future__ import annotations

import os
import re

import pytest
from hostile import assert_no_signal, in_child

PRELUDE = """
import gc, threading, time
import numpy as np
from nuvra_core.networking.serializer import Serializer
from nuvra_core.networking.deserializer import Deserializer
from nuvra_core.proto.brevantic.v1 import main_pb2 as proto

def as_proto(run):
    class Member:
        def to_proto(self):
            run()
            gc.collect()
            return Serializer.serialize(1.0)
    return Member()
"""


def printed(source):
    """What the child running PRELUDE and `source` printed; a crash fails the row."""
    done = in_child(PRELUDE + source)
    assert_no_signal(done)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout.strip()

# (row, the making of `value` and of what its members' to_proto does, what the child prints)
WALKS = [
    ("to_proto empties the list being written",
     "value = []\nvalue += [as_proto(value.clear), as_proto(value.clear), 7, 'x']",
     "result [1.0, 1.0, 7, 'x']"),
    ("to_proto grows the list being written",
     "value = []\nvalue += [as_proto(lambda: value.extend([bytearray(b'x')] * 100)), 2]",
     "result [1.0, 2]"),
    ("to_proto empties a list inside a tuple",
     "inner = []\ninner += [as_proto(inner.clear), 3]\nvalue = (inner, 4)",
     "result [[1.0, 3], 4]"),
    ("to_proto empties the dict being written",
     "value = {}\nvalue.update(a=as_proto(value.clear), b=as_proto(value.clear))",
     "RuntimeError dictionary changed size during iteration"),
    ("to_proto grows the dict being written",
     "value = {}\nvalue['a'] = as_proto(lambda: value.update({str(i): i for i in range(100)}))",
     "RuntimeError dictionary changed size during iteration"),
]


@pytest.mark.parametrize("making, expected", [row[1:] for row in WALKS], ids=[row[0] for row in WALKS])
def test_a_member_that_changes_its_container_never_crashes_the_writer(making, expected):
    out = printed(making + """
def plain(v):
    if isinstance(v, dict):
        return {k: plain(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [plain(x) for x in v]
    return v
try:
    message = Serializer.serialize(value)
except Exception as e:
    print(type(e).__name__, e)
else:
    print("result", plain(Deserializer.deserialize(message)))
""")
    assert out == expected


def test_another_thread_refilling_the_list_never_crashes_the_writer():
    out = printed("""
value = [as_proto(lambda: time.sleep(0)) for _ in range(50)]
stop = time.monotonic() + 0.5
def refill():
    while time.monotonic() < stop:
        value[:] = [as_proto(lambda: None) for _ in range(50)]
        value.clear()
thread = threading.Thread(target=refill)
thread.start()
while time.monotonic() < stop:
    Serializer.serialize(value)
thread.join()
print("done")
""")
    assert out == "done"


# Arrays whose raw memory is not the native run of their values: what is sent is what the native,
# C-ordered array of the same values gives.
LAYOUTS = {
    "big-endian float64": "np.arange(6.0).reshape(2, 3).astype('>f8')",
    "big-endian float32, large": "np.arange(4096, dtype='>f4')",
    "big-endian int16": "np.array([256, 1, 0], '>i2')",
    "big-endian uint64": "np.array([2**64 - 1, 1], '>u8')",
    "big-endian complex128": "np.array([1 + 2j], '>c16')",
    "unaligned float64": "np.frombuffer(b'\\0' + np.arange(5.0).tobytes(), dtype='<f8', count=5, offset=1)",
    "every other column": "np.arange(24.0).reshape(4, 6)[:, ::2]",
    "fortran order, big-endian": "np.asfortranarray(np.arange(6, dtype='>i8').reshape(2, 3))",
}


@pytest.mark.parametrize("making", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_an_array_travels_as_its_native_values(making):
    out = printed(f"""
a = {making}
native = np.ascontiguousarray(a, dtype=a.dtype.newbyteorder('='))
assert Serializer.serialize(a) == Serializer.serialize(native)
assert Serializer.serialize_ndarray(a) == Serializer.serialize_ndarray(native)
back = Deserializer.deserialize(Serializer.serialize(a))
assert back.dtype == native.dtype and back.dtype.isnative and np.array_equal(back, a), (back, a)
print("same")
""")
    assert out == "same"


# A received shape is a peer's word: its element count is checked, never wrapped to a small one.
SHAPES = [
    ("count past 2**64", "proto.DataTypeArray(dtype='float64', shape=[2**32, 2**32])", "OverflowError",
     "element count of shape (4294967296, 4294967296) passes 2**63 - 1"),
    ("count past 2**63", "proto.DataTypeArray(dtype='uint8', shape=[2**62, 4])", "OverflowError",
     "element count of shape (4611686018427387904, 4) passes 2**63 - 1"),
    ("a dimension read as negative", "proto.DataTypeArray(dtype='float64', shape=[2**64 - 1])", "ValueError",
     "negative dimensions are not allowed in shape (-1,)"),
    ("bits past 2**64", "proto.DataTypeArray(dtype='bool', shape=[2**33, 2**31])", "OverflowError",
     "element count of shape (8589934592, 2147483648) passes 2**63 - 1"),
    ("raw array past 2**64", "proto.NumpyArray(dtype='<f8', shape=[2**40, 2**40])", "OverflowError",
     "element count of shape (1099511627776, 1099511627776) passes 2**63 - 1"),
]


@pytest.mark.parametrize("message, error, text", [row[1:] for row in SHAPES], ids=[row[0] for row in SHAPES])
def test_a_received_shape_past_the_range_is_refused(message, error, text):
    out = printed(f"""
m = {message}
try:
    if isinstance(m, proto.NumpyArray):
        Deserializer.deserialize_ndarray(m)
    else:
        Deserializer.deserialize(proto.DataType(array=m))
except Exception as e:
    print(type(e).__name__, e)
else:
    print("accepted")
""")
    assert out == f"{error} {text}"


# Under an address-space limit just above what the child holds: the buffer of the message cannot be
# had. The caller gets a MemoryError naming the size, and the writer serves the next call.
ALLOCATIONS = {
    "a large array's message": "np.ones(48 * 2**20 // 8)",
    "a long text inside a tuple": "('x' * (48 * 2**20), 1)",
    "many members": "tuple(range(6 * 2**20))",
}


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="an address-space limit cannot hold beside AddressSanitizer's shadow memory")
@pytest.mark.parametrize("making", ALLOCATIONS.values(), ids=ALLOCATIONS.keys())
def test_a_buffer_that_cannot_be_had_is_a_memory_error_naming_its_size(making):
    out = printed(f"""
import re, resource
value = {making}
Serializer.serialize(1.0)  # every lazy first-use allocation made
def mapped():
    with open('/proc/self/status') as f:
        return int(re.search(r'VmSize:\\s+(\\d+) kB', f.read()).group(1)) * 1024
resource.setrlimit(resource.RLIMIT_AS, (mapped() + 16 * 2**20, resource.RLIM_INFINITY))
try:
    Serializer.serialize(value)
except MemoryError as e:
    print("MemoryError", e)
else:
    print("written")
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print("then", Deserializer.deserialize(Serializer.serialize([1.5, 'a'])))
""")
    first, then = out.splitlines()
    assert re.fullmatch(r"MemoryError out of memory for a wire message of \d+ bytes", first), out
    assert then == "then (1.5, 'a')"

