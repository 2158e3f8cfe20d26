// Gymnasium spaces to Space wire bytes. No writer touches a space's random generator.
#include <vector>

#include <pybind11/numpy.h>

#include "runtime/core/wire_schema.h"
#include "runtime/errors.h"
#include "runtime/function.h"
#include "runtime/log.h"
#include "runtime/wirecodec.h"

namespace nuvra::codec {
namespace sc = wire::schema;
using namespace pybind11::literals;

namespace {

const Logger& serializer_log() {
  static const Logger l("nuvra_core.networking.serializer");
  return l;
}

std::string text_of(py::handle o) { return py::str(o).cast<std::string>(); }

void write_string(wire::Writer& w, uint32_t field, py::handle value) {
  py::str s(value);
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
  if (p == nullptr) throw py::error_already_set();
  w.bytes_field(field, p, static_cast<size_t>(n));
}

void write_int_list(wire::Writer& w, uint32_t field, py::handle values) {
  std::vector<int64_t> items;
  for (py::handle v : values) items.push_back(v.cast<int64_t>());
  w.packed(field, items.begin(), items.end(), [&](int64_t v) { w.varint(static_cast<uint64_t>(v)); });
}

void write_uint_list(wire::Writer& w, uint32_t field, py::handle values) {
  std::vector<uint64_t> items;
  for (py::handle v : values) {
    long long i = v.cast<long long>();
    if (i < 0) value_error("[Serializer] Expected a non-negative size, got " + std::to_string(i));
    items.push_back(static_cast<uint64_t>(i));
  }
  w.packed(field, items.begin(), items.end(), [&](uint64_t v) { w.varint(v); });
}

// One bounds message: every bound as a double, and with a dtype also its exact raw bytes.
void write_bounds(wire::Writer& w, uint32_t field, py::handle bounds, py::handle dtype) {
  py::module_ np = py::reinterpret_borrow<py::module_>(classes().np);
  py::object exact = dtype.is_none() ? np.attr("asarray")(bounds, classes().float32)
                                     : np.attr("ascontiguousarray")(bounds, "dtype"_a = dtype);
  py::array doubles = np.attr("ascontiguousarray")(exact, "dtype"_a = "float64").attr("ravel")();
  size_t at = w.begin(field);
  if (doubles.size() > 0) {
    w.bytes_field(sc::box::kBoundsValues, doubles.data(), static_cast<size_t>(doubles.nbytes()));
  }
  if (!dtype.is_none()) {
    py::array raw = py::reinterpret_borrow<py::array>(exact);
    w.bytes_field(sc::box::kBoundsRaw, raw.data(), static_cast<size_t>(raw.nbytes()));
  }
  w.end(at);
}

void write_box(wire::Writer& w, py::handle box) {
  py::object dtype = py::getattr(box, "dtype", py::none());
  if (!dtype.is_none()) dtype = classes().np.attr("dtype")(dtype);
  write_bounds(w, sc::box::kLow, box.attr("low"), dtype);
  write_bounds(w, sc::box::kHigh, box.attr("high"), dtype);
  py::object shape = box.attr("shape");
  if (shape.is_none()) {
    uint64_t ones[] = {1, 1};
    w.packed(sc::box::kShape, ones, ones + 2, [&](uint64_t v) { w.varint(v); });
  } else {
    write_uint_list(w, sc::box::kShape, shape);
  }
  if (!dtype.is_none()) write_string(w, sc::box::kDtype, dtype);
}

void write_discrete(wire::Writer& w, py::handle discrete) {
  py::int_ n(discrete.attr("n"));
  if (n.cast<long long>() < 0) value_error("[Serializer] A Discrete space needs n >= 0, got " + text_of(n));
  w.uint_field(sc::discrete::kN, n.cast<uint64_t>());
  w.int_field(sc::discrete::kStart, py::int_(discrete.attr("start")).cast<int64_t>());
  py::object dtype = py::getattr(discrete, "dtype", py::none());
  if (!dtype.is_none()) write_string(w, sc::discrete::kDtype, classes().np.attr("dtype")(dtype));
}

void write_multi_binary(wire::Writer& w, py::handle space) {
  py::object n = space.attr("n");
  if (PyLong_Check(n.ptr())) {
    w.uint_field(sc::multi_binary::kN, n.cast<uint64_t>());
    return;
  }
  write_uint_list(w, sc::multi_binary::kN, n);
  w.bool_field(sc::multi_binary::kShaped, true);
}

void write_multi_discrete(wire::Writer& w, py::handle space) {
  py::object np = classes().np;
  py::object nvec = np.attr("asarray")(space.attr("nvec"));
  write_int_list(w, sc::multi_discrete::kNvec, nvec.attr("ravel")().attr("tolist")());
  py::object start = py::getattr(space, "start", py::none());
  if (!start.is_none()) write_int_list(w, sc::multi_discrete::kStart, np.attr("asarray")(start).attr("ravel")().attr("tolist")());
  write_uint_list(w, sc::multi_discrete::kShape, nvec.attr("shape"));
  py::object dtype = py::getattr(space, "dtype", py::none());
  if (!dtype.is_none()) write_string(w, sc::multi_discrete::kDtype, np.attr("dtype")(dtype));
}

void write_text_space(wire::Writer& w, py::handle space) {
  w.int_field(sc::text::kMaxLength, space.attr("max_length").cast<int64_t>());
  w.int_field(sc::text::kMinLength, space.attr("min_length").cast<int64_t>());
  write_string(w, sc::text::kCharset, space.attr("characters"));
}

// What wrapping serialize(member) gives, for a member of a composite space.
void write_member(wire::Writer& w, uint32_t field, py::handle member) {
  size_t at = w.begin(field);
  if (space_kind(member) != SpaceKind::kNone) {
    write_space_wrapped(w, member);
    w.end(at);
    return;
  }
  py::object message;
  if (!is_plain_value(member) && py::hasattr(member, "to_proto")) {
    message = member.attr("to_proto")();
  } else {
    wire::Writer scratch;
    write_value(scratch, member);  // raises for what serialize refuses
    message = to_message(classes().data_type, scratch);
  }
  uint32_t kind = space_field_of_message(message);
  if (kind == 0) {
    serializer_log().info(text_of(message));
    value_error("Unsupported action space type: " + text_of(py::type::handle_of(message)));
  }
  py::object holder;
  w.bytes_field(kind, message_bytes(message, holder));
  w.end(at);
}

void write_tuple(wire::Writer& w, py::handle space) {
  for (py::handle member : space.attr("spaces")) write_member(w, sc::space_tuple::kSpaces, member);
}

void write_dict(wire::Writer& w, py::handle space) {
  py::object items = space.attr("spaces").attr("items")();
  std::vector<py::object> keys;
  for (py::handle item : items) {
    py::tuple kv = item.cast<py::tuple>();
    py::object k = kv[0];
    if (!PyUnicode_Check(k.ptr())) {
      type_error("[Serializer] Dict space keys must be text, got " + text_of(py::type::handle_of(k)));
    }
    size_t entry = w.begin(sc::space_dict::kSpaces);
    write_string(w, sc::map::kEntryKey, k);
    write_member(w, sc::map::kEntryValue, kv[1]);
    w.end(entry);
    keys.push_back(k);
  }
  for (const auto& k : keys) write_string(w, sc::space_dict::kKeys, k);
}

void write_sequence(wire::Writer& w, py::handle space) {
  py::object element = py::hasattr(space, "feature_space") ? space.attr("feature_space") : space.attr("space");
  write_member(w, sc::sequence::kSpace, element);
  py::object max_length = py::getattr(space, "max_length", py::none());
  if (!max_length.is_none()) w.int_field(sc::sequence::kMaxLength, max_length.cast<int64_t>());
  if (py::getattr(space, "stack", py::bool_(false)).cast<bool>()) w.bool_field(sc::sequence::kStack, true);
}

void write_graph_node(wire::Writer& w, py::handle node) {
  size_t at = w.begin(sc::graph::kNodes);
  write_string(w, sc::graph_node::kName, node["name"]);
  for (py::handle s : node["input_spaces"]) write_string(w, sc::graph_node::kInputSpaces, s);
  for (py::handle s : node["output_spaces"]) write_string(w, sc::graph_node::kOutputSpaces, s);
  py::object kwargs = node["kwargs"];
  std::vector<py::object> keys;
  for (py::handle item : kwargs.attr("items")()) {
    py::tuple kv = item.cast<py::tuple>();
    size_t entry = w.begin(sc::graph_node::kKwargs);
    write_string(w, sc::map::kEntryKey, kv[0]);
    size_t value = w.begin(sc::map::kEntryValue);
    if (space_kind(kv[1]) != SpaceKind::kNone) {
      write_member(w, sc::graph_kwarg::kSpace, kv[1]);
    } else {
      write_string(w, sc::graph_kwarg::kText, kv[1]);
    }
    w.end(value);
    w.end(entry);
    keys.push_back(kv[0]);
  }
  for (const auto& k : keys) write_string(w, sc::graph_node::kKwargKeys, k);
  w.end(at);
}

void write_graph(wire::Writer& w, py::handle space) {
  if (py::hasattr(space, "nodes")) {
    for (py::handle node : space.attr("nodes")) write_graph_node(w, node);
  }
  if (py::hasattr(space, "node_space")) {
    write_member(w, sc::graph::kNodeSpace, space.attr("node_space"));
    py::object edge = space.attr("edge_space");
    if (!edge.is_none()) write_member(w, sc::graph::kEdgeSpace, edge);
  }
}

}  // namespace

void write_space_kind(wire::Writer& w, py::handle space, SpaceKind kind) {
  NestingLevel level(write_nesting());
  if (level.too_deep()) value_error("[Serializer] Space nested deeper than " + std::to_string(kMaxNesting) + " levels");
  switch (kind) {
    case SpaceKind::kBox: return write_box(w, space);
    case SpaceKind::kDiscrete: return write_discrete(w, space);
    case SpaceKind::kMultiBinary: return write_multi_binary(w, space);
    case SpaceKind::kMultiDiscrete: return write_multi_discrete(w, space);
    case SpaceKind::kText: return write_text_space(w, space);
    case SpaceKind::kDict: return write_dict(w, space);
    case SpaceKind::kTuple: return write_tuple(w, space);
    case SpaceKind::kSequence: return write_sequence(w, space);
    case SpaceKind::kGraph: return write_graph(w, space);
    case SpaceKind::kNone: break;
  }
  value_error("[Serializer] Unsupported Type: " + text_of(py::type::handle_of(space)));
}

void write_space_wrapped(wire::Writer& w, py::handle space) {
  SpaceKind kind = space_kind(space);
  bool nested = kind == SpaceKind::kSequence || kind == SpaceKind::kGraph;
  size_t outer = nested ? w.begin(sc::space::kSpace) : 0;
  size_t at = w.begin(space_field(kind));
  write_space_kind(w, space, kind);
  w.end(at);
  if (nested) w.end(outer);
}

}  // namespace nuvra::codec
