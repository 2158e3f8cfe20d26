"""Generated inputs for the readers behind the bindings, one batch per call (run.py starts each in a child).

    python targets.py <target> <seed> <examples> <last-input file>

Targets: values, deep_values, spaces (written by the serializer, read back by both readers), bytes
(any or bent wire bytes into both readers), entries (stream entries into a processor's read,
handling and reply). Each input is written to the last-input file (pickled) before it is tried, so a batch that dies
leaves the input that killed it. A Python exception is a refusal and fine; a wrong value back is
a failure (exit 1); a crash is seen by the parent.
"""
from __future__ import annotations

import asyncio
import atexit
import json
import math
import pickle
import socket
import subprocess
import sys
import time
import uuid

import gymnasium.spaces as gs
import numpy as np
from hypothesis import HealthCheck, assume, given, seed, settings
from hypothesis import strategies as st

from nuvra_core.networking.deserializer import Deserializer
from nuvra_core.networking.serializer import Serializer
from nuvra_core.networking.unpackarena import DeserializerGymSpace
from nuvra_core.proto.brevantic.v1 import main_pb2 as proto

# Text with what UTF-8 cannot hold (lone surrogates) and the rest of the code space.
texts = st.text(st.characters(min_codepoint=0, max_codepoint=0x10FFFF, blacklist_categories=()), max_size=40)
keys = st.one_of(texts, st.sampled_from(["", "a", "k" * 113, "k" * 114, "ü" * 57, "\ud800", "x\udfff"]))
ints = st.one_of(st.integers(-(2**63), 2**64 - 1), st.integers(), st.sampled_from([0, -1, 2**31, 2**63, -(2**63)]))
dtypes = st.sampled_from(["float32", "float64", "int8", "int32", "int64", "uint8", "uint64", "bool", "float16"])


@st.composite
def arrays(draw):
    shape = tuple(draw(st.lists(st.integers(0, 5), max_size=4)))
    dtype = np.dtype(draw(dtypes))
    raw = draw(st.binary(min_size=int(np.prod(shape)) * dtype.itemsize, max_size=int(np.prod(shape)) * dtype.itemsize))
    return np.frombuffer(raw, dtype=dtype).reshape(shape).copy()


leaves = st.one_of(st.none(), st.booleans(), ints, st.floats(allow_nan=True), texts, st.binary(max_size=64), arrays())
values = st.recursive(
    leaves,
    lambda inner: st.one_of(st.tuples(inner, inner), st.lists(inner, max_size=6), st.dictionaries(keys, inner, max_size=6)),
    max_leaves=40,
)


@st.composite
def deep(draw):
    """One value under many levels of tuples, lists or maps."""
    value = draw(leaves)
    for _ in range(draw(st.integers(1, 3000))):
        kind = draw(st.sampled_from("tld"))
        value = (value,) if kind == "t" else [value] if kind == "l" else {"k": value}
    return value


def spaces_of(inner):
    return st.one_of(
        st.tuples(inner).map(lambda t: gs.Tuple(t)),
        st.dictionaries(st.text(max_size=8), inner, min_size=1, max_size=4).map(lambda d: gs.Dict(d)),
        inner.map(lambda s: gs.Sequence(s)),
    )


leaf_spaces = st.one_of(
    st.builds(lambda n, start: gs.Discrete(n, start=start), st.integers(1, 2**40), st.integers(-(2**40), 2**40)),
    st.builds(lambda shape: gs.Box(-1.0, 1.0, shape), st.lists(st.integers(0, 4), max_size=3).map(tuple)),
    st.builds(lambda n: gs.MultiBinary(n), st.integers(1, 16)),
    st.builds(lambda nvec: gs.MultiDiscrete(nvec), st.lists(st.integers(1, 9), min_size=1, max_size=4)),
    st.builds(lambda lo, hi, cs: gs.Text(max(lo, hi), min_length=min(lo, hi), charset=cs),
              st.integers(0, 20), st.integers(0, 20), st.text(min_size=1, max_size=10).filter(lambda c: len(set(c)) == len(c))),
)
spaces = st.recursive(leaf_spaces, spaces_of, max_leaves=10)


def canonical(a: np.ndarray) -> bytes:
    """An array's bytes, with any nonzero byte of a bool one (NumPy reads them all as True)."""
    return (a.view(np.uint8) != 0).tobytes() if a.dtype == np.bool_ else a.tobytes()


def same(a, b) -> bool:
    """Equal as the wire carries them: sequences by items, arrays by dtype, shape and bytes."""
    if isinstance(a, list) and isinstance(b, np.ndarray):
        # A list of numbers, rows or equal arrays may travel as one array, as NumPy would make it.
        try:
            expected = np.asarray(a)
        except ValueError:
            return False
        return expected.shape == b.shape and np.array_equal(expected, b, equal_nan=expected.dtype.kind in "fc")
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return (isinstance(a, np.ndarray) and isinstance(b, np.ndarray) and a.dtype == b.dtype and a.shape == b.shape
                and canonical(a) == canonical(b))
    if isinstance(a, (tuple, list)):
        return isinstance(b, (tuple, list)) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return isinstance(b, dict) and list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, float) and math.isnan(a):
        return isinstance(b, float) and math.isnan(b)
    return a == b and type(a) is type(b)


def holds_surrogates(value) -> bool:
    if isinstance(value, str):
        return any(0xD800 <= ord(c) <= 0xDFFF for c in value)
    if isinstance(value, dict):
        return any(holds_surrogates(k) or holds_surrogates(v) for k, v in value.items())
    if isinstance(value, (tuple, list)):
        return any(holds_surrogates(v) for v in value)
    return False


def value_round_trip(value):
    try:
        message = Serializer.serialize(value)
        wire = message.SerializeToString()
    except Exception:
        return  # refused on the way out
    back = Deserializer.deserialize(type(message).FromString(wire))
    if not holds_surrogates(value) and not same(value, back):
        raise AssertionError(f"{value!r} came back as {back!r}")


def space_round_trip(space):
    try:
        message = Serializer.serialize(space)
    except Exception:
        return
    assert Deserializer.deserialize(message) == space
    assert DeserializerGymSpace.deserialize(message) == space


def hostile_bytes(data: bytes):
    """Any bytes as a value message and as a space, through both readers."""
    for kind in (proto.DataType, proto.Space):
        try:
            message = kind.FromString(data)
        except Exception:
            continue
        for read in (Deserializer.deserialize, DeserializerGymSpace.deserialize):
            try:
                read(message)
            except Exception:
                pass


# Wire bytes of real messages, bent: truncated, bytes flipped, spliced.
@st.composite
def bent_messages(draw):
    try:
        wire = Serializer.serialize(draw(st.one_of(values, spaces))).SerializeToString()
    except Exception:
        assume(False)  # refused on the way out: nothing to bend
    out = bytearray(wire)
    for _ in range(draw(st.integers(0, 4))):
        if not out:
            break
        at = draw(st.integers(0, len(out) - 1))
        op = draw(st.sampled_from("fdic"))
        if op == "f":
            out[at] = draw(st.integers(0, 255))
        elif op == "d":
            del out[at:at + draw(st.integers(1, 8))]
        elif op == "i":
            out[at:at] = draw(st.binary(min_size=1, max_size=8))
        else:
            del out[at:]
    return bytes(out)


class Entries:
    """A real redis-server on loopback and a stream processor reading what is added to its stream."""

    def __init__(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        self.server = subprocess.Popen(["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                                        "--appendonly", "no"], stdout=subprocess.DEVNULL)
        atexit.register(self.server.terminate)
        import redis
        from nuvra_core.networking.tidecore import EventBase

        self.redis = redis.Redis(port=port)
        deadline = time.monotonic() + 10
        while True:
            try:
                self.redis.ping()
                break
            except redis.ConnectionError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)

        class Echo(EventBase):
            async def process_message(self, message):
                return {"echo": message.data}

        n = uuid.uuid4().hex[:8]
        self.topic = f"in-{n}"
        self.loop = asyncio.new_event_loop()
        self.processor = Echo(redis_url=f"redis://127.0.0.1:{port}", input_topic=self.topic, output_topic=f"out-{n}",
                              consumer_group=f"g-{n}")
        self.loop.run_until_complete(self.processor.connect())

    def __call__(self, fields: dict):
        self.redis.xadd(self.topic, fields)
        self.loop.run_until_complete(self.one_round())

    async def one_round(self):
        p = self.processor
        for message in await p.read_messages(count=10, block=1):
            reply = await p.process_message(message)
            await p.publish_message(reply, correlation_id=message.correlation_id, unique_id=message.unique_id)
            await p.acknowledge_message(message.message_id)


_entries = None


def entry(fields: dict):
    global _entries
    if _entries is None:
        _entries = Entries()
    _entries(fields)


def json_text(value) -> str:
    try:
        return json.dumps(value, ensure_ascii=bool(len(repr(value)) % 2), default=repr)
    except (ValueError, TypeError, RecursionError):
        return "{}"


json_values = st.recursive(
    st.one_of(st.none(), st.booleans(), st.integers(), st.floats(), texts),
    lambda inner: st.one_of(st.lists(inner, max_size=5), st.dictionaries(keys, inner, max_size=5)),
    max_leaves=30,
)
field_values = st.one_of(
    json_values.map(json_text).map(lambda t: t.encode("utf-8", "surrogatepass")),  # as bytes: redis-py encodes no surrogate
    st.integers(1, 5000).map(lambda n: "[" * n + "]" * n),
    st.integers(1, 5000).map(lambda n: '{"a": ' * n + "1" + "}" * n),
    st.binary(max_size=64),
    texts.map(lambda t: t.encode("utf-8", "surrogatepass")),
    st.floats().map(repr),
)
entries = st.dictionaries(
    st.one_of(st.sampled_from([b"data", b"timestamp", b"correlation_id", b"unique_id", b"message_id"]), st.binary(max_size=8)),
    field_values, min_size=1, max_size=6)


TARGETS = {
    "values": (values, value_round_trip),
    "deep_values": (deep(), value_round_trip),
    "spaces": (spaces, space_round_trip),
    "bytes": (st.one_of(st.binary(max_size=512), bent_messages()), hostile_bytes),
    "entries": (entries, entry),
}


def main(name: str, seed_value: int, examples: int, last: str) -> None:
    strategy, check = TARGETS[name]

    @seed(seed_value)
    @settings(max_examples=examples, deadline=None, database=None, derandomize=False,
              suppress_health_check=list(HealthCheck))
    @given(strategy)
    def batch(x):
        with open(last, "wb") as f:
            try:
                pickle.dump(x, f)
            except RecursionError:  # deeper than pickle goes: the seed in the file's name gives it again
                f.write(b"too deep to pickle")
        check(x)

    batch()


if __name__ == "__main__":
    sys.setrecursionlimit(20000)
    main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
