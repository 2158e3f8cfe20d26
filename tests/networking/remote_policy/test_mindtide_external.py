"""The external data files a downloaded model names, against protobuf's own reading of the same
bytes (onnx.ModelProto): crafted models (merges, unknown fields of every wire type, enums past 32
bits, every graph and tensor the format has), fetched from a real HTTP server on loopback."""

from __future__ import annotations

import os
import random
from pathlib import Path
from urllib.parse import quote, unquote

import numpy as np
import onnx
import pytest
from google.protobuf.message import DecodeError
from onnx import helper, numpy_helper

from nuvra_core.networking.remote_policy import mindtide


@pytest.fixture
def server():
    return mindtide.RemotePolicyEventBase("policy-under-test")


# --- the wire format, written by hand ------------------------------------------------------

def varint(n: int) -> bytes:
    out = bytearray()
    while True:
        low, n = n & 0x7F, n >> 7
        out.append(low | (0x80 if n else 0))
        if not n:
            return bytes(out)


def key(number: int, wire: int) -> bytes:
    return varint(number << 3 | wire)


def ld(number: int, *payload: bytes) -> bytes:
    body = b"".join(payload)
    return key(number, 2) + varint(len(body)) + body


def vi(number: int, value: int) -> bytes:
    return key(number, 0) + varint(value)


def group(number: int, *inner: bytes) -> bytes:
    return key(number, 3) + b"".join(inner) + key(number, 4)


# Unknown fields of every wire type, a group holding a group and a length-delimited field.
UNKNOWN = (vi(900, 7) + key(901, 1) + bytes(8) + ld(902, b"junk") + key(903, 5) + bytes(4)
           + group(904, vi(1, 1), group(5, ld(2, b"inner")), key(3, 5) + bytes(4)))


def entry(k: str, v: str, *extra: bytes) -> bytes:
    return ld(13, ld(1, k.encode()), ld(2, v.encode()), *extra)


def tensor(location: str | None = None, *extra: bytes, name: str = "w") -> bytes:
    """A float tensor of two values, external at `location` when one is given."""
    out = ld(8, name.encode()) + vi(2, 1) + vi(1, 2)
    if location is not None:
        out += entry("location", location) + entry("offset", "0") + vi(14, 1)
    return out + b"".join(extra)


def graph(*fields: bytes) -> bytes:
    return ld(2, b"g") + b"".join(fields)


def node(*attributes: bytes) -> bytes:
    return ld(4, b"Identity") + b"".join(ld(5, a) for a in attributes)


def attribute(name: str, *fields: bytes) -> bytes:
    return ld(1, name.encode()) + b"".join(fields)


def model(*fields: bytes) -> bytes:
    return vi(1, 8) + b"".join(fields)


GRAPH, INIT, SPARSE_INIT, NODE = 7, 5, 15, 1


CASES = {
    "initializer": model(ld(GRAPH, graph(ld(INIT, tensor("a.bin"))))),
    "unknown fields everywhere": model(UNKNOWN, ld(GRAPH, graph(UNKNOWN, ld(INIT, tensor("a.bin", UNKNOWN)),
                                                                   ld(NODE, node(attribute("v", UNKNOWN, ld(5, tensor("b.bin")))))))),
    "a group before the graph": model(group(77, vi(1, 3), group(78)), ld(GRAPH, graph(ld(INIT, tensor("a.bin"))))),
    "a known field number as a group": model(group(GRAPH, vi(1, 1)), ld(GRAPH, graph(ld(INIT, tensor("a.bin"))))),
    "data_location past 32 bits": model(ld(GRAPH, graph(ld(INIT, tensor(None, entry("location", "a.bin"),
                                                                          vi(14, 1 + 2**32)))))),
    "data_location an unknown value after EXTERNAL": model(ld(GRAPH, graph(ld(INIT, tensor("a.bin", vi(14, 5)))))),
    "data_location -1 after EXTERNAL": model(ld(GRAPH, graph(ld(INIT, tensor("a.bin", vi(14, 2**64 - 1)))))),
    "data_location DEFAULT after EXTERNAL": model(ld(GRAPH, graph(ld(INIT, tensor("a.bin", vi(14, 0)))))),
    "data_location as a length field": model(ld(GRAPH, graph(ld(INIT, tensor(None, entry("location", "a.bin"),
                                                                               ld(14, b"\x01")))))),
    "a key written twice": model(ld(GRAPH, graph(ld(INIT, tensor(None, ld(13, ld(1, b"offset"), ld(1, b"location"),
                                                                            ld(2, b"a.bin")), vi(14, 1)))))),
    "a later location entry wins": model(ld(GRAPH, graph(ld(INIT, tensor("a.bin", entry("location", "b.bin")))))),
    "a value written twice": model(ld(GRAPH, graph(ld(INIT, tensor(None, ld(13, ld(1, b"location"), ld(2, b"a.bin"),
                                                                             ld(2, b"b.bin")), vi(14, 1)))))),
    "the graph written twice": model(ld(GRAPH, graph(ld(INIT, tensor("a.bin")))),
                                     ld(GRAPH, graph(ld(INIT, tensor("b.bin"))))),
    "a tensor attribute written twice merges": model(ld(GRAPH, graph(ld(NODE, node(attribute(
        "value", ld(5, tensor("a.bin")), ld(5, ld(8, b"w"), entry("location", "b.bin")))))))),
    "a merge that makes a tensor external": model(ld(GRAPH, graph(ld(NODE, node(attribute(
        "value", ld(5, entry("location", "a.bin")), ld(5, vi(14, 1)))))))),
    "sparse initializer values and indices": model(ld(GRAPH, graph(ld(SPARSE_INIT, ld(1, tensor("v.bin")),
                                                                      ld(2, tensor("i.bin")), vi(3, 4))))),
    "sparse values written twice": model(ld(GRAPH, graph(ld(SPARSE_INIT, ld(1, tensor("v.bin")),
                                                            ld(1, entry("location", "w.bin")))))),
    "sparse attributes": model(ld(GRAPH, graph(ld(NODE, node(
        attribute("s", ld(22, ld(1, tensor("s.bin")))), attribute("s2", ld(22, ld(2, tensor("t.bin")))),
        attribute("ss", ld(23, ld(1, tensor("u.bin"))), ld(23, ld(2, tensor("v.bin"))))))))),
    "tensor lists and graph lists": model(ld(GRAPH, graph(ld(NODE, node(
        attribute("ts", ld(10, tensor("a.bin")), ld(10, tensor("b.bin"))),
        attribute("gs", ld(11, graph(ld(INIT, tensor("c.bin")))), ld(11, graph(ld(INIT, tensor("d.bin")))))))))),
    "graphs nested in attributes": model(ld(GRAPH, graph(ld(NODE, node(attribute("then", ld(6, graph(
        ld(NODE, node(attribute("else", ld(6, graph(ld(INIT, tensor("deep.bin"))))))))))))))),
    "a graph attribute written twice": model(ld(GRAPH, graph(ld(NODE, node(attribute(
        "body", ld(6, graph(ld(INIT, tensor("a.bin")))), ld(6, graph(ld(INIT, tensor("b.bin")))))))))),
    "training graphs": model(ld(GRAPH, graph()), ld(20, ld(1, graph(ld(INIT, tensor("init.bin")))),
                                                     ld(2, graph(ld(INIT, tensor("algo.bin"))))),
                             ld(20, ld(2, graph(ld(NODE, node(attribute("t", ld(5, tensor("node.bin"))))))))),
    "training graphs written twice": model(ld(20, ld(1, graph(ld(INIT, tensor("a.bin")))),
                                              ld(1, graph(ld(INIT, tensor("b.bin")))))),
    "function nodes and attribute defaults": model(ld(25, ld(1, b"f"), ld(7, node(attribute("t", ld(5, tensor("n.bin"))))),
                                                      ld(11, attribute("default", ld(5, tensor("d.bin")))),
                                                      ld(11, attribute("g", ld(6, graph(ld(INIT, tensor("g.bin")))))))),
    "one location for many tensors": model(ld(GRAPH, graph(ld(INIT, tensor("same.bin", name="a")),
                                                           ld(INIT, tensor("same.bin", name="b"))))),
    "a folder in the location": model(ld(GRAPH, graph(ld(INIT, tensor("weights/part 1.bin"))))),
    "packed and unpacked dims": model(ld(GRAPH, graph(ld(INIT, tensor("a.bin", ld(1, varint(3) + varint(4)),
                                                                       vi(1, 5)))))),
    "no external data": model(ld(GRAPH, graph(ld(INIT, tensor(None, ld(9, bytes(8))))))),
    "a location but not external": model(ld(GRAPH, graph(ld(INIT, tensor(None, entry("location", "a.bin")))))),
    "the graph as a varint": model(vi(GRAPH, 3)),
    "a five-byte tag": model(b"\x88\x80\x80\x80\x00\x01", ld(GRAPH, graph(ld(INIT, tensor("a.bin"))))),
    "a ten-byte number with bits past 64": model(b"\x08" + b"\xff" * 9 + b"\x7f", ld(GRAPH, graph(ld(INIT, tensor("a.bin"))))),
}


def nested(levels: int) -> bytes:
    inner = graph(ld(INIT, tensor("deep.bin")))
    for _ in range(levels):
        inner = graph(ld(NODE, node(attribute("body", ld(6, inner)))))
    return model(ld(GRAPH, inner))


CASES["nested 20 graphs deep"] = nested(20)


def protobuf_locations(data: bytes) -> set[str]:
    """What onnx finds, written against onnx's message classes rather than the wire."""
    found = set()

    def tensor_(t):
        if t.data_location == onnx.TensorProto.EXTERNAL:
            found.add({e.key: e.value for e in t.external_data}["location"])

    def sparse_(s):
        tensor_(s.values)
        tensor_(s.indices)

    def attribute_(a):
        tensor_(a.t)
        graph_(a.g)
        sparse_(a.sparse_tensor)
        for t in a.tensors:
            tensor_(t)
        for g in a.graphs:
            graph_(g)
        for s in a.sparse_tensors:
            sparse_(s)

    def graph_(g):
        for n in g.node:
            for a in n.attribute:
                attribute_(a)
        for t in g.initializer:
            tensor_(t)
        for s in g.sparse_initializer:
            sparse_(s)

    m = onnx.ModelProto.FromString(data)
    graph_(m.graph)
    for info in m.training_info:
        graph_(info.initialization)
        graph_(info.algorithm)
    for f in m.functions:
        for n in f.node:
            for a in n.attribute:
                attribute_(a)
        for a in f.attribute_proto:
            attribute_(a)
    return found


async def fetched(server, http, data: bytes, folder: str, expected) -> tuple[object, set[str]]:
    """Downloads `data` with every file in `expected` served beside it: the local path and the
    files the download asked for."""
    http.add("GET", f"/{folder}/m.onnx", 200, data)
    for location in expected:
        http.add("GET", f"/{folder}/{quote(location)}", 200, b"data of " + location.encode())
    before = len(http.requests)
    local = await server._download_model(f"{http.base}/{folder}/m.onnx")
    asked = {r[1] for r in http.requests[before:]} - {f"/{folder}/m.onnx"}
    return local, {unquote(path.split("/", 2)[2]) for path in asked}


@pytest.mark.parametrize("case", list(CASES))
async def test_the_data_files_fetched_are_those_protobuf_finds(server, http, cache_dir, case):
    data = CASES[case]
    expected = protobuf_locations(data)
    local, asked = await fetched(server, http, data, "m", expected)
    assert local is not None, server._failure_reason
    assert asked == expected
    for location in expected:
        assert (Path(local).parent / location).read_bytes() == b"data of " + location.encode()


def test_the_table_reaches_every_place_a_tensor_can_be():
    # Each case finds what it was made for; the table is not vacuous.
    assert protobuf_locations(CASES["data_location past 32 bits"]) == {"a.bin"}
    assert protobuf_locations(CASES["a tensor attribute written twice merges"]) == {"b.bin"}
    assert protobuf_locations(CASES["data_location DEFAULT after EXTERNAL"]) == set()
    assert protobuf_locations(CASES["function nodes and attribute defaults"]) == {"n.bin", "d.bin", "g.bin"}
    assert sum(1 for data in CASES.values() if protobuf_locations(data)) >= 25


def random_model(rng: random.Random) -> bytes:
    """A model of random shape: tensors in random places, some external, fields repeated, merged
    and interleaved with unknown ones."""
    names = [f"r{i}.bin" for i in range(6)]

    def some_tensor(depth):
        parts = [ld(8, b"t")]
        if rng.random() < 0.6:
            parts += [entry("location", rng.choice(names)), vi(14, 1)]
        for _ in range(rng.randint(0, 2)):
            parts.append(rng.choice([
                entry(rng.choice(["location", "offset", "length"]), rng.choice(names)),
                vi(14, rng.choice([0, 1, 1 + 2**32, 2, 2**64 - 1])),
                UNKNOWN, ld(13, ld(1, b"location")), vi(2, 1)]))
        rng.shuffle(parts)
        return b"".join(parts)

    def some_graph(depth):
        fields = []
        for _ in range(rng.randint(0, 3)):
            choice = rng.randrange(4 if depth < 4 else 2)
            if choice == 0:
                fields.append(ld(INIT, some_tensor(depth)))
            elif choice == 1:
                fields.append(ld(SPARSE_INIT, *(ld(rng.choice([1, 2]), some_tensor(depth)) for _ in range(rng.randint(1, 3)))))
            else:
                fields.append(ld(NODE, node(*(some_attribute(depth + 1) for _ in range(rng.randint(1, 2))))))
        if rng.random() < 0.3:
            fields.append(UNKNOWN)
        rng.shuffle(fields)
        return graph(*fields)

    def some_attribute(depth):
        number = rng.choice([5, 10, 6, 11, 22, 23, 5, 6])
        if number in (5, 10):
            body = some_tensor(depth)
        elif number in (6, 11):
            body = some_graph(depth + 1)
        else:
            body = ld(rng.choice([1, 2]), some_tensor(depth))
        return attribute("a", *(ld(number, body) for _ in range(rng.randint(1, 2))))

    fields = [ld(GRAPH, some_graph(0)) for _ in range(rng.randint(1, 2))]
    if rng.random() < 0.5:
        fields.append(ld(20, ld(rng.choice([1, 2]), some_graph(0))))
    if rng.random() < 0.5:
        fields.append(ld(25, ld(7, node(some_attribute(1))), ld(11, some_attribute(1))))
    if rng.random() < 0.5:
        fields.append(group(99, UNKNOWN))
    rng.shuffle(fields)
    return model(*fields)


async def test_random_models_fetch_what_protobuf_finds(server, http, cache_dir):
    rng = random.Random(74)
    compared = external = 0
    for i in range(250):
        data = random_model(rng)
        try:
            expected = protobuf_locations(data)
        except KeyError:  # an external tensor without a location: refused
            local, asked = await fetched(server, http, data, f"r{i}", set())
            assert local is None and asked == set()
            assert server._failure_reason == "a tensor of the model lies in external data that names no file"
            continue
        local, asked = await fetched(server, http, data, f"r{i}", expected)
        if "" in expected:  # a location entry without a value names no file either
            assert local is None and "is not a plain relative name" in server._failure_reason
            continue
        assert local is not None, server._failure_reason
        assert asked == expected, data.hex()
        compared += 1
        external += bool(expected)
    assert compared > 100 and external > 50


def bad(data: bytes) -> bytes:
    with pytest.raises(DecodeError):
        onnx.ModelProto.FromString(data)
    return data


GOOD = CASES["initializer"]


@pytest.mark.parametrize(("data", "text"), [
    (GOOD[:-3], "it ends inside a field"),
    (GOOD + key(99, 4), "it ends a group it never started"),
    (GOOD + key(99, 3) + vi(1, 1) + key(98, 4), "it ends a group it never started"),
    (GOOD + key(99, 3), "it ends inside a number"),
    (GOOD + key(5, 6), "it holds a field of wire type 6"),
    (GOOD + b"\x08" + b"\xff" * 10 + b"\x01", "it holds a number longer than 10 bytes"),
    (model(ld(GRAPH, graph(ld(INIT, tensor("a.bin", b"\x00"))))), "it holds a field tag that is no field"),
    (GOOD + b"\x88\x80\x80\x80\x80\x00\x01", "it holds a field tag that is no field"),
    (GOOD + varint((1 << 32) | 8) + b"\x01", "it holds a field tag that is no field"),
    (model(ld(GRAPH, graph(ld(INIT, ld(13, key(1, 7))))) + ld(9, b"")), "it holds a field of wire type 7"),
    (nested(120), "it nests messages deeper than 100 levels"),
    (model(group(99, *[key(98, 3)] * 150, *[key(98, 4)] * 150)), "it nests messages deeper than 100 levels"),
], ids=["truncated", "stray-end-group", "mismatched-end-group", "unended-group", "wire-type-6", "long-varint",
        "field-zero", "six-byte-tag", "tag-past-32-bits", "wire-type-7-in-an-entry", "deep-graphs", "deep-groups"])
async def test_a_model_protobuf_cannot_read_is_refused_with_the_reason(server, http, cache_dir, data, text):
    local, asked = await fetched(server, http, bad(data), "bad", set())
    assert local is None and asked == set()
    assert server._failure_reason.endswith("the model cannot be read: " + text)
    assert not any(cache_dir.glob("**/*.pt")) if cache_dir.exists() else True


async def test_an_external_tensor_without_a_file_name_is_refused(server, http, cache_dir):
    data = model(ld(GRAPH, graph(ld(INIT, tensor(None, entry("offset", "0"), vi(14, 1))))))
    local, _ = await fetched(server, http, data, "n", set())
    assert local is None and "lies in external data that names no file" in server._failure_reason


async def test_a_model_written_by_onnx_with_data_in_many_places_loads(server, http, cache_dir, tmp_path):
    # Real onnx output: two initializers saved with their data in files of their own beside the
    # model, served from an address and computed with.
    weights = numpy_helper.from_array(np.full((3,), 0.5, np.float32), "w")
    offset = numpy_helper.from_array(np.full((3,), 2.0, np.float32), "c")
    nodes = [helper.make_node("Mul", ["x", "w"], ["h"]), helper.make_node("Add", ["h", "c"], ["y"])]
    g = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", onnx.TensorProto.FLOAT, ["N", 3])],
                          [helper.make_tensor_value_info("y", onnx.TensorProto.FLOAT, ["N", 3])], [weights, offset])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 17)])
    m.ir_version = 8
    folder = tmp_path / "export"
    folder.mkdir()
    onnx.save(m, str(folder / "m.onnx"), save_as_external_data=True, all_tensors_to_one_file=False, size_threshold=0)
    data = (folder / "m.onnx").read_bytes()
    expected = protobuf_locations(data)
    assert len(expected) == 2
    http.add("GET", "/x/m.onnx", 200, data)
    for location in expected:
        http.add("GET", f"/x/{location}", 200, (folder / location).read_bytes())
    assert await server.load_model(f"{http.base}/x/m.onnx") is True
    assert (await server.compute_action({"sensors": [1, 2, 3]}))["action"] == [2.5, 3.0, 3.5]


def named(location: bytes) -> bytes:
    """A model whose one external tensor names `location` as it stands, UTF-8 or not."""
    t = ld(8, b"w") + vi(2, 1) + vi(1, 2) + ld(13, ld(1, b"location"), ld(2, location)) + entry("offset", "0") + vi(14, 1)
    return model(ld(GRAPH, graph(ld(INIT, t))))


async def test_a_data_file_named_in_bytes_utf8_cannot_read_is_fetched_under_that_name(server, http, cache_dir):
    # onnxruntime opens such a name as the bytes it is; the address carries them percent-encoded.
    http.add("GET", "/raw/m.onnx", 200, named(b"\xff.bin"))
    http.add("GET", "/raw/%FF.bin", 200, b"data")
    local = await server._download_model(f"{http.base}/raw/m.onnx")
    assert local is not None, server._failure_reason
    assert (Path(local).parent / os.fsdecode(b"\xff.bin")).read_bytes() == b"data"


async def test_a_refused_data_file_name_utf8_cannot_read_is_shown_escaped(server, http, cache_dir):
    http.add("GET", "/raw/m.onnx", 200, named(b"/\xff.bin"))
    assert await server._download_model(f"{http.base}/raw/m.onnx") is None
    assert server._failure_reason.endswith(
        "the model's external data file '/\\xff.bin' is an absolute path, outside the model's folder")
