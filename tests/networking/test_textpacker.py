"""CustomJSONEncoder and SerializerJson: strict JSON with graphs, arrays, NumPy numbers and classes."""

import base64
import collections
import collections.abc
import datetime
import io
import json
import logging
import sys

import cloudpickle
import networkx as nx
import numpy as np
import pytest

from nuvra_core.networking.textpacker import CustomJSONEncoder, SerializerJson


def test_numbers_arrays_and_dates():
    text = SerializerJson.serialize({"i": np.int64(3), "f": np.float32(0.5), "a": np.arange(4).reshape(2, 2),
                                     "d": datetime.datetime(2024, 1, 2, 3, 4, 5), "h": np.float16(2.0)})
    assert json.loads(text) == {"i": 3, "f": 0.5, "a": [[0, 1], [2, 3]], "d": "2024-01-02T03:04:05", "h": 2.0}


def test_graphs_in_adjacency_form():
    g = nx.DiGraph()
    g.add_edge("selector", "teacher")
    assert json.loads(SerializerJson.serialize({"graph": g}))["graph"] == {
        "directed": True, "multigraph": False, "graph": [],
        "nodes": [{"id": "selector"}, {"id": "teacher"}], "adjacency": [[{"id": "teacher"}], []]}
    assert SerializerJson.serialize_graph(nx.DiGraph()) == {
        "directed": True, "multigraph": False, "graph": [], "nodes": [], "adjacency": []}


def test_classes_inside_documents():
    document = json.loads(SerializerJson.serialize({"impl": collections.OrderedDict}))
    assert list(document["impl"]) == ["cls_name", "cls_module", "cls_src", "cls_deps", "cls_python"]
    assert document["impl"]["cls_module"] == "collections"
    assert document["impl"]["cls_python"] is None  # a class named by reference rebuilds on every version


@pytest.mark.parametrize("value, name", [(np.bool_(True), "bool"), ({1}, "set"), (object(), "object"), (b"x", "bytes")],
                         ids=["np.bool_", "set", "object", "bytes"])
def test_refusals_are_logged(value, name, caplog):
    with caplog.at_level(logging.ERROR, logger="nuvra_core.networking.textpacker"):
        with pytest.raises(TypeError):
            SerializerJson.serialize({"x": value})
    assert [r.getMessage() for r in caplog.records] == [f"TypeError: Object of type {name} is not JSON serializable"]


def test_encoder_class_for_json_dumps():
    assert json.dumps([np.int32(1)], cls=CustomJSONEncoder) == "[1]"


def loads(d):
    return cloudpickle.loads(base64.decodebytes(d["cls_src"].encode()))


@pytest.mark.parametrize(
    "cls, module",
    [(collections.OrderedDict, "collections"), (int, "builtins"), (collections.abc.Mapping, "collections.abc"),
     (SerializerJson, "nuvra_core.networking.textpacker")],
    ids=["OrderedDict", "int", "collections.abc", "kit class"],
)
def test_by_reference(cls, module):
    d = SerializerJson.serialize_cls(cls)
    assert d["cls_name"] == cls.__name__ and d["cls_module"] == module and d["cls_deps"] == []
    assert d["cls_python"] is None
    assert loads(d) is cls
    assert b"_make_skeleton_class" not in base64.decodebytes(d["cls_src"].encode())


def test_instance_stands_for_its_class():
    assert SerializerJson.serialize_cls(collections.OrderedDict()) == SerializerJson.serialize_cls(collections.OrderedDict)


def test_mime_layout():
    src = SerializerJson.serialize_cls(collections.OrderedDict)["cls_src"]
    lines = src.split("\n")
    assert src.endswith("\n") and all(len(line) <= 76 for line in lines)


# The standard output streams travel by reference, whichever file stands in for them at the time (a caller's
# redirect); that same file held once it stands for no stream is a handle. Buffers are data.
@pytest.mark.parametrize("stream", ["stdout", "stderr"])
def test_the_standard_streams_are_the_ones_of_the_moment(tmp_path, monkeypatch, stream):
    with open(tmp_path / "log", "w+") as redirect:
        monkeypatch.setattr(sys, stream, redirect)
        held = type("Talker", (), {"__module__": "__main__", "out": redirect, "raw": io.BytesIO(b"x"),
                                   "text": io.StringIO("y")})
        back = loads(SerializerJson.serialize_cls(held))
        assert back.out is redirect and back.raw.getvalue() == b"x" and back.text.getvalue() == "y"
        monkeypatch.undo()
        with pytest.raises(TypeError, match=r"its attribute 'out' cannot be pickled: it is an open file, socket or "
                                             r"other handle \('_io\.TextIOWrapper'\)"):
            SerializerJson.serialize_cls(type("Talker", (), {"__module__": "__main__", "out": redirect}))
