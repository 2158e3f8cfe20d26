"""Small ONNX models built with onnx's helper API, for the policy server's tests and benchmark."""

from __future__ import annotations

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def save(graph, path) -> str:
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.save(model, str(path))
    return str(path)


def linear_model(path, k: int = 3, m: int = 4, reduce: str | None = None, seed: int = 0) -> str:
    """y = x @ W + b on x of shape [N, k]; `reduce` "rows" sums each row (output (N,)), "all" to a scalar."""
    rng = np.random.default_rng(seed)
    weights = numpy_helper.from_array(rng.standard_normal((k, m)).astype(np.float32), "W")
    bias = numpy_helper.from_array(rng.standard_normal(m).astype(np.float32), "b")
    nodes = [helper.make_node("MatMul", ["obs", "W"], ["h"]), helper.make_node("Add", ["h", "b"], ["y"])]
    out_shape: list = ["N", m]
    if reduce == "rows":
        nodes.append(helper.make_node("ReduceSum", ["y", "axes"], ["action"], keepdims=0))
        out_shape = ["N"]
    elif reduce == "all":
        nodes.append(helper.make_node("ReduceSum", ["y"], ["action"], keepdims=0))
        out_shape = []
    else:
        nodes.append(helper.make_node("Identity", ["y"], ["action"]))
    inits = [weights, bias]
    if reduce == "rows":
        inits.append(numpy_helper.from_array(np.array([1], dtype=np.int64), "axes"))
    graph = helper.make_graph(
        nodes, "linear", [helper.make_tensor_value_info("obs", TensorProto.FLOAT, ["N", k])],
        [helper.make_tensor_value_info("action", TensorProto.FLOAT, out_shape)], inits)
    return save(graph, path)


def linear_reference(path, x):
    import onnxruntime as ort

    session = ort.InferenceSession(path)
    return session.run(None, {"obs": np.asarray(x, dtype=np.float32)})[0]


def shape_model(path) -> str:
    """Answers the shape of whatever float array it is fed: the input shape the server built."""
    graph = helper.make_graph(
        [helper.make_node("Shape", ["x"], ["shape"])], "shape",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, None)],
        [helper.make_tensor_value_info("shape", TensorProto.INT64, [None])])
    return save(graph, path)


def echo_model(path) -> str:
    """Answers the float array it is fed, unchanged: the values and the shape the server built."""
    graph = helper.make_graph(
        [helper.make_node("Identity", ["x"], ["y"])], "echo",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, None)],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)])
    return save(graph, path)


def no_input_model(path) -> str:
    graph = helper.make_graph(
        [helper.make_node("Constant", [], ["c"], value=numpy_helper.from_array(np.ones(2, np.float32)))], "const", [],
        [helper.make_tensor_value_info("c", TensorProto.FLOAT, [2])])
    return save(graph, path)


def no_output_model(path) -> str:
    graph = helper.make_graph([], "empty", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1])], [])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.save(model, str(path))  # saved unchecked: onnx's checker refuses a graph without outputs
    return str(path)


def typed_model(path, elem: int = TensorProto.FLOAT, shape=("N", 3), inputs: int = 1, bias: float = 0.0,
                external: str | None = None) -> str:
    """y = float64(x) + bias on an input of the given element type and shape (a second input,
    "extra", added when `inputs` is 2). `external` names the file the bias is written to, as
    torch's default exporter writes weights beside the model (onnx.save's external data)."""
    width = shape[-1] if shape and isinstance(shape[-1], int) else 1
    nodes = [helper.make_node("Cast", ["x"], ["xd"], to=TensorProto.DOUBLE),
             helper.make_node("Add", ["xd", "bias"], ["y"])]
    declared = [helper.make_tensor_value_info("x", elem, list(shape))]
    if inputs == 2:
        declared.append(helper.make_tensor_value_info("extra", elem, list(shape)))
        nodes[1:] = [helper.make_node("Cast", ["extra"], ["ed"], to=TensorProto.DOUBLE),
                     helper.make_node("Add", ["xd", "ed"], ["s"]), helper.make_node("Add", ["s", "bias"], ["y"])]
    init = numpy_helper.from_array(np.full(width, bias, np.float64), "bias")
    graph = helper.make_graph(nodes, "typed", declared,
                              [helper.make_tensor_value_info("y", TensorProto.DOUBLE, None)], [init])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    if external is None:
        onnx.save(model, str(path))
    else:
        onnx.save(model, str(path), save_as_external_data=True, all_tensors_to_one_file=True, location=external,
                  size_threshold=0)
    return str(path)


def slow_model(path, width: int = 256, layers: int = 24) -> str:
    """x @ W repeated `layers` times on x of shape [N, width]: a run that takes milliseconds on 64
    rows, so that a replica holds the requests it has read for a while."""
    rng = np.random.default_rng(0)
    weights = numpy_helper.from_array((rng.standard_normal((width, width)) / np.sqrt(width)).astype(np.float32), "W")
    nodes, name = [], "obs"
    for i in range(layers):
        nodes.append(helper.make_node("MatMul", [name, "W"], [f"h{i}"]))
        name = f"h{i}"
    out = numpy_helper.from_array(np.ones((width, 2), np.float32), "W_out")
    nodes.append(helper.make_node("MatMul", [name, "W_out"], ["action"]))
    graph = helper.make_graph(nodes, "slow", [helper.make_tensor_value_info("obs", TensorProto.FLOAT, ["N", width])],
                              [helper.make_tensor_value_info("action", TensorProto.FLOAT, ["N", 2])], [weights, out])
    return save(graph, path)
