// Space wire bytes to Gymnasium spaces.
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "runtime/core/wire_schema.h"
#include "runtime/errors.h"
#include "runtime/function.h"
#include "runtime/wirecodec.h"

namespace nuvra::codec {
namespace sc = wire::schema;
using namespace pybind11::literals;

namespace {

py::str text(std::string_view s) { return py::str(s.data(), s.size()); }

struct Bounds {
  std::vector<double> values;
  std::string_view raw;
  bool has_raw = false;
};

Bounds read_bounds(std::string_view payload) {
  Bounds b;
  wire::Reader r(payload);
  while (!r.done()) {
    wire::Field f = r.next();
    if (f.number == sc::box::kBoundsValues) wire::each_double(f, [&](double d) { b.values.push_back(d); });
    else if (f.number == sc::box::kBoundsRaw) {
      b.raw = f.payload;
      b.has_raw = true;
    }
  }
  return b;
}

py::object bounds_array(const Bounds& b, py::handle dtype, py::tuple shape) {
  py::object np = classes().np;
  if (b.has_raw) {
    py::object flat = np.attr("frombuffer")(py::bytes(b.raw.data(), b.raw.size()), "dtype"_a = dtype);
    return flat.attr("reshape")(shape).attr("copy")();
  }
  return np.attr("asarray")(py::cast(b.values)).attr("astype")(dtype).attr("reshape")(shape);
}

// Without a dtype the message is of the older form: float32 bounds, and no shape means (1, 1).
py::object read_box(std::string_view payload) {
  Bounds low, high;
  std::vector<py::ssize_t> shape;
  std::string_view dtype;
  wire::Reader r(payload);
  while (!r.done()) {
    wire::Field f = r.next();
    if (f.number == sc::box::kLow) low = read_bounds(f.payload);
    else if (f.number == sc::box::kHigh) high = read_bounds(f.payload);
    else if (f.number == sc::box::kShape) wire::each_varint(f, [&](uint64_t d) { shape.push_back(static_cast<py::ssize_t>(d)); });
    else if (f.number == sc::box::kDtype) dtype = f.payload;
  }
  const Classes& c = classes();
  if (dtype.empty()) {
    py::tuple dims = shape.empty() ? py::make_tuple(1, 1) : py::tuple(py::cast(shape));
    low.has_raw = high.has_raw = false;
    return c.box(bounds_array(low, c.float32, dims), bounds_array(high, c.float32, dims), dims);
  }
  py::object dt = c.np.attr("dtype")(text(dtype));
  py::tuple dims(py::cast(shape));
  return c.box(bounds_array(low, dt, dims), bounds_array(high, dt, dims), dims, dt);
}

py::object read_discrete(std::string_view payload) {
  uint64_t n = 0;
  int64_t start = 0;
  std::string_view dtype;
  wire::Reader r(payload);
  while (!r.done()) {
    wire::Field f = r.next();
    if (f.number == sc::discrete::kN) n = f.value;
    else if (f.number == sc::discrete::kStart) start = static_cast<int64_t>(f.value);
    else if (f.number == sc::discrete::kDtype) dtype = f.payload;
  }
  if (dtype.empty()) return classes().discrete(n, "start"_a = start);
  return classes().discrete(n, "start"_a = start, "dtype"_a = text(dtype));
}

py::object read_tuple_space(std::string_view payload) {
  py::list members;
  wire::Reader r(payload);
  while (!r.done()) {
    wire::Field f = r.next();
    if (f.number == sc::space_tuple::kSpaces) members.append(read_space(f.payload));
  }
  return classes().tuple("spaces"_a = members);
}

py::object read_dict(std::string_view payload) {
  py::dict entries;
  std::vector<std::string_view> order;
  wire::Reader r(payload);
  while (!r.done()) {
    wire::Field f = r.next();
    if (f.number == sc::space_dict::kKeys) order.push_back(f.payload);
    if (f.number != sc::space_dict::kSpaces) continue;
    const wire::Entry e = wire::read_entry(f.payload);
    entries[text(e.key)] = read_space(e.value);
  }
  if (order.empty()) return classes().dict(entries);
  py::object ordered = py::module_::import("collections").attr("OrderedDict")();
  for (std::string_view k : order) {
    py::str key = text(k);
    if (entries.contains(key)) ordered[key] = entries[key];
  }
  for (auto [k, v] : entries) {
    if (!ordered.contains(k)) ordered[k] = v;
  }
  return classes().dict(ordered);
}

py::object read_sequence(std::string_view payload) {
  std::string_view element;
  bool stack = false;
  wire::Reader r(payload);
  while (!r.done()) {
    wire::Field f = r.next();
    if (f.number == sc::sequence::kSpace) element = f.payload;
    else if (f.number == sc::sequence::kStack) stack = f.value != 0;
  }
  return classes().sequence(read_space(element), "stack"_a = stack);
}

py::object read_graph_node(std::string_view payload) {
  py::dict node;
  py::list inputs, outputs;
  py::dict kwargs;
  std::vector<std::string_view> order;
  node["name"] = py::str("");
  wire::Reader r(payload);
  while (!r.done()) {
    wire::Field f = r.next();
    if (f.number == sc::graph_node::kName) node["name"] = text(f.payload);
    else if (f.number == sc::graph_node::kInputSpaces) inputs.append(text(f.payload));
    else if (f.number == sc::graph_node::kOutputSpaces) outputs.append(text(f.payload));
    else if (f.number == sc::graph_node::kKwargKeys) order.push_back(f.payload);
    else if (f.number == sc::graph_node::kKwargs) {
      const auto [key, value] = wire::read_entry(f.payload);
      py::object v = py::str("");
      wire::Reader k(value);
      while (!k.done()) {
        wire::Field g = k.next();
        if (g.number == sc::graph_kwarg::kText) v = text(g.payload);
        else if (g.number == sc::graph_kwarg::kSpace) v = read_space(g.payload);
      }
      kwargs[text(key)] = v;
    }
  }
  py::dict ordered;
  for (std::string_view k : order) {
    if (kwargs.contains(text(k))) ordered[text(k)] = kwargs[text(k)];
  }
  for (auto [k, v] : kwargs) {
    if (!ordered.contains(k)) ordered[k] = v;
  }
  node["input_spaces"] = inputs;
  node["output_spaces"] = outputs;
  node["kwargs"] = ordered;
  return std::move(node);
}

// A graph space comes back as a Gymnasium Graph; a graph description as an object with the
// same `nodes` (and `edges`) that the writer reads.
py::object read_graph(std::string_view payload) {
  std::string_view node_space, edge_space;
  bool has_node_space = false, has_edge_space = false;
  py::list nodes, edges;
  wire::Reader r(payload);
  while (!r.done()) {
    wire::Field f = r.next();
    if (f.number == sc::graph::kNodeSpace) {
      node_space = f.payload;
      has_node_space = true;
    } else if (f.number == sc::graph::kEdgeSpace) {
      edge_space = f.payload;
      has_edge_space = true;
    } else if (f.number == sc::graph::kNodes) {
      nodes.append(read_graph_node(f.payload));
    } else if (f.number == sc::graph::kEdges) {
      std::string_view source, target;
      wire::Reader e(f.payload);
      while (!e.done()) {
        wire::Field g = e.next();
        if (g.number == sc::graph_edge::kSource) source = g.payload;
        else if (g.number == sc::graph_edge::kTarget) target = g.payload;
      }
      edges.append(py::make_tuple(text(source), text(target)));
    }
  }
  if (has_node_space) {
    return classes().graph(read_space(node_space), has_edge_space ? read_space(edge_space) : py::none());
  }
  return py::module_::import("types").attr("SimpleNamespace")("nodes"_a = nodes, "edges"_a = edges);
}

py::object read_multi_binary(std::string_view payload) {
  std::vector<uint64_t> n;
  bool shaped = false;
  wire::Reader r(payload);
  while (!r.done()) {
    wire::Field f = r.next();
    if (f.number == sc::multi_binary::kN) wire::each_varint(f, [&](uint64_t v) { n.push_back(v); });
    else if (f.number == sc::multi_binary::kShaped) shaped = f.value != 0;
  }
  if (n.size() == 1 && !shaped) return classes().multi_binary(n[0]);
  return classes().multi_binary(py::tuple(py::cast(n)));
}

py::object read_multi_discrete(std::string_view payload) {
  std::vector<int64_t> nvec, start;
  std::vector<py::ssize_t> shape;
  std::string_view dtype;
  wire::Reader r(payload);
  while (!r.done()) {
    wire::Field f = r.next();
    if (f.number == sc::multi_discrete::kNvec) wire::each_varint(f, [&](uint64_t v) { nvec.push_back(static_cast<int64_t>(v)); });
    else if (f.number == sc::multi_discrete::kStart) wire::each_varint(f, [&](uint64_t v) { start.push_back(static_cast<int64_t>(v)); });
    else if (f.number == sc::multi_discrete::kShape) wire::each_varint(f, [&](uint64_t v) { shape.push_back(static_cast<py::ssize_t>(v)); });
    else if (f.number == sc::multi_discrete::kDtype) dtype = f.payload;
  }
  py::object np = classes().np;
  py::object dims = shape.empty() ? py::object(py::make_tuple(static_cast<py::ssize_t>(nvec.size()))) : py::tuple(py::cast(shape));
  py::object n = np.attr("asarray")(py::cast(nvec)).attr("reshape")(dims);
  py::dict kwargs;
  if (!dtype.empty()) kwargs["dtype"] = text(dtype);
  if (!start.empty()) kwargs["start"] = np.attr("asarray")(py::cast(start)).attr("reshape")(dims);
  return classes().multi_discrete(n, **kwargs);
}

py::object read_text(std::string_view payload) {
  int64_t max_length = 0, min_length = 0;
  std::string_view charset;
  wire::Reader r(payload);
  while (!r.done()) {
    wire::Field f = r.next();
    if (f.number == sc::text::kMaxLength) max_length = static_cast<int64_t>(f.value);
    else if (f.number == sc::text::kMinLength) min_length = static_cast<int64_t>(f.value);
    else if (f.number == sc::text::kCharset) charset = f.payload;
  }
  return classes().text("max_length"_a = max_length, "min_length"_a = min_length, "charset"_a = text(charset));
}

py::object read_constant(std::string_view payload) {
  std::string_view value;
  wire::Reader r(payload);
  while (!r.done()) {
    wire::Field f = r.next();
    if (f.number == sc::constant::kConstant) value = f.payload;
  }
  return read_value(value);
}

}  // namespace

py::object read_space_kind(uint32_t field, std::string_view payload) {
  NestingLevel level(read_nesting());
  try {
    if (level.too_deep()) throw wire::DecodeError("nested deeper than " + std::to_string(kMaxNesting) + " levels");
    switch (field) {
      case sc::space::kBox: return read_box(payload);
      case sc::space::kDict: return read_dict(payload);
      case sc::space::kDiscrete: return read_discrete(payload);
      case sc::space::kGraph: return read_graph(payload);
      case sc::space::kFlagvector: return read_multi_binary(payload);
      case sc::space::kPickvector: return read_multi_discrete(payload);
      case sc::space::kSequence: return read_sequence(payload);
      case sc::space::kText: return read_text(payload);
      case sc::space::kTuple: return read_tuple_space(payload);
      case sc::space::kConstant: return read_constant(payload);
      case sc::space::kSpace: return read_space(payload);
    }
  } catch (const wire::DecodeError& e) {
    value_error(std::string("[Deserializer] Malformed space message: ") + e.what());
  }
  unsupported_space();
}

py::object read_space_kind_message(py::handle message, uint32_t field) {
  py::object holder;
  return read_space_kind(field, message_bytes(message, holder));
}

void add_space_kind_readers(ClassBuilder<Class>& cls) {
  struct Row {
    const char* name;
    const char* param;
    uint32_t field;
  };
  for (const Row& row : {Row{"deserialize_space_box", "msg: proto.SpaceBox", sc::space::kBox},
                         Row{"deserialize_space_discrete", "discrete", sc::space::kDiscrete},
                         Row{"deserialize_space_tuple", "msg: proto.SpaceTuple", sc::space::kTuple},
                         Row{"deserialize_space_dict", "msg", sc::space::kDict},
                         Row{"deserialize_space_sequence", "seq", sc::space::kSequence},
                         Row{"deserialize_space_graph", "graph", sc::space::kGraph},
                         Row{"deserialize_space_flagvector", "flagvector", sc::space::kFlagvector},
                         Row{"deserialize_space_pickvector", "pickvector", sc::space::kPickvector},
                         Row{"deserialize_space_text", "text", sc::space::kText}}) {
    const uint32_t field = row.field;
    cls.staticmethod(row.name, {row.param}, [field](py::object msg) { return read_space_kind_message(msg, field); });
  }
}

py::object read_space(std::string_view payload) {
  uint32_t field = 0;
  std::string_view inner;
  try {
    wire::Reader r(payload);
    while (!r.done()) {
      wire::Field f = r.next();
      if (f.number >= sc::space::kBox && f.number <= sc::space::kSpace && f.type == wire::kLengthDelimited) {
        field = f.number;
        inner = f.payload;
      }
    }
  } catch (const wire::DecodeError& e) {
    value_error(std::string("[Deserializer] Malformed space message: ") + e.what());
  }
  if (field == 0) unsupported_space();
  return read_space_kind(field, inner);
}

}  // namespace nuvra::codec
