// Gymnasium spaces to Space wire bytes. No writer touches a space's random generator.
#include <vector>

#include <pybind11/numpy.h>

#include "runtime/argcheck.h"
#include "runtime/checked.h"
#include "runtime/core/wire_schema.h"
#include "runtime/errors.h"
#include "runtime/function.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "runtime/truth.h"
#include "runtime/wirecodec.h"

namespace nuvra::codec {
namespace sc = wire::schema;
using namespace pybind11::literals;

namespace {

const Logger& serializer_log() {
  static const Logger l("nuvra_core.networking.serializer");
  return l;
}

// Text a space carries (a key, a name, a charset): `what` names it in a refusal.
void write_string(wire::Writer& w, uint32_t field, py::handle value, const char* what) {
  const std::string s = name_text(value, what);
  w.bytes_field(field, s.data(), s.size());
}

void write_int_list(wire::Writer& w, uint32_t field, py::handle values, const char* what) {
  std::vector<int64_t> items;
  for (py::handle v : values) items.push_back(int_argument<int64_t>(v, what));
  w.packed(field, items.begin(), items.end(), [&](int64_t v) { w.varint(static_cast<uint64_t>(v)); });
}

void write_uint_list(wire::Writer& w, uint32_t field, py::handle values, const char* what) {
  std::vector<uint64_t> items;
  for (py::handle v : values) {
    long long i = int_argument<long long>(v, what);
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
  py::object dtype = attr_or(box, "dtype", py::none());
  if (!dtype.is_none()) dtype = classes().np.attr("dtype")(dtype);
  write_bounds(w, sc::box::kLow, box.attr("low"), dtype);
  write_bounds(w, sc::box::kHigh, box.attr("high"), dtype);
  py::object shape = box.attr("shape");
  if (shape.is_none()) {
    uint64_t ones[] = {1, 1};
    w.packed(sc::box::kShape, ones, ones + 2, [&](uint64_t v) { w.varint(v); });
  } else {
    write_uint_list(w, sc::box::kShape, shape, "space.shape");
  }
  if (!dtype.is_none()) write_string(w, sc::box::kDtype, dtype, "space.dtype");
}

void write_discrete(wire::Writer& w, py::handle discrete) {
  py::int_ n(discrete.attr("n"));
  if (int_argument<long long>(n, "space.n") < 0) value_error("[Serializer] A Discrete space needs n >= 0, got " + str_text(n));
  w.uint_field(sc::discrete::kN, int_argument<uint64_t>(n, "space.n"));
  w.int_field(sc::discrete::kStart, int_argument<int64_t>(py::int_(discrete.attr("start")), "space.start"));
  py::object dtype = attr_or(discrete, "dtype", py::none());
  if (!dtype.is_none()) write_string(w, sc::discrete::kDtype, classes().np.attr("dtype")(dtype), "space.dtype");
}

void write_multi_binary(wire::Writer& w, py::handle space) {
  py::object n = space.attr("n");
  if (PyLong_Check(n.ptr())) {
    w.uint_field(sc::multi_binary::kN, int_argument<uint64_t>(n, "space.n"));
    return;
  }
  write_uint_list(w, sc::multi_binary::kN, n, "space.n");
  w.bool_field(sc::multi_binary::kShaped, true);
}

void write_multi_discrete(wire::Writer& w, py::handle space) {
  py::object np = classes().np;
  py::object nvec = np.attr("asarray")(space.attr("nvec"));
  write_int_list(w, sc::multi_discrete::kNvec, nvec.attr("ravel")().attr("tolist")(), "space.nvec");
  py::object start = attr_or(space, "start", py::none());
  if (!start.is_none())
    write_int_list(w, sc::multi_discrete::kStart, np.attr("asarray")(start).attr("ravel")().attr("tolist")(), "space.start");
  write_uint_list(w, sc::multi_discrete::kShape, nvec.attr("shape"), "space.nvec");
  py::object dtype = attr_or(space, "dtype", py::none());
  if (!dtype.is_none()) write_string(w, sc::multi_discrete::kDtype, np.attr("dtype")(dtype), "space.dtype");
}

void write_text_space(wire::Writer& w, py::handle space) {
  w.int_field(sc::text::kMaxLength, int_argument<int64_t>(space.attr("max_length"), "space.max_length"));
  w.int_field(sc::text::kMinLength, int_argument<int64_t>(space.attr("min_length"), "space.min_length"));
  write_string(w, sc::text::kCharset, space.attr("characters"), "space.characters");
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
  if (!is_plain_value(member) && has_attr(member, "to_proto")) {
    message = member.attr("to_proto")();
  } else {
    wire::Writer scratch;
    write_value(scratch, member);  // raises for what serialize refuses
    message = to_message(classes().data_type, scratch);
  }
  uint32_t kind = space_field_of_message(message);
  if (kind == 0) {
    serializer_log().info(str_text(message));
    value_error("Unsupported action space type: " + str_text(py::type::handle_of(message)));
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
    py::tuple kv(py::reinterpret_borrow<py::object>(item));
    py::object k = kv[0];
    if (!PyUnicode_Check(k.ptr())) {
      type_error("[Serializer] Dict space keys must be text, got " + str_text(py::type::handle_of(k)));
    }
    size_t entry = w.begin(sc::space_dict::kSpaces);
    write_string(w, sc::map::kEntryKey, k, "space key");
    write_member(w, sc::map::kEntryValue, kv[1]);
    w.end(entry);
    keys.push_back(k);
  }
  for (const auto& k : keys) write_string(w, sc::space_dict::kKeys, k, "space key");
}

void write_sequence(wire::Writer& w, py::handle space) {
  py::object element = has_attr(space, "feature_space") ? space.attr("feature_space") : space.attr("space");
  write_member(w, sc::sequence::kSpace, element);
  py::object max_length = attr_or(space, "max_length", py::none());
  if (!max_length.is_none()) w.int_field(sc::sequence::kMaxLength, int_argument<int64_t>(max_length, "space.max_length"));
  if (truth(attr_or(space, "stack", py::bool_(false)))) w.bool_field(sc::sequence::kStack, true);
}

void write_graph_node(wire::Writer& w, py::handle node) {
  size_t at = w.begin(sc::graph::kNodes);
  write_string(w, sc::graph_node::kName, node["name"], "node name");
  for (py::handle s : node["input_spaces"]) write_string(w, sc::graph_node::kInputSpaces, s, "node input space");
  for (py::handle s : node["output_spaces"]) write_string(w, sc::graph_node::kOutputSpaces, s, "node output space");
  py::object kwargs = node["kwargs"];
  std::vector<py::object> keys;
  for (py::handle item : kwargs.attr("items")()) {
    py::tuple kv(py::reinterpret_borrow<py::object>(item));
    size_t entry = w.begin(sc::graph_node::kKwargs);
    write_string(w, sc::map::kEntryKey, kv[0], "node kwarg");
    size_t value = w.begin(sc::map::kEntryValue);
    if (space_kind(kv[1]) != SpaceKind::kNone) {
      write_member(w, sc::graph_kwarg::kSpace, kv[1]);
    } else {
      write_string(w, sc::graph_kwarg::kText, kv[1], "node kwarg");
    }
    w.end(value);
    w.end(entry);
    keys.push_back(kv[0]);
  }
  for (const auto& k : keys) write_string(w, sc::graph_node::kKwargKeys, k, "node kwarg");
  w.end(at);
}

void write_graph(wire::Writer& w, py::handle space) {
  if (has_attr(space, "nodes")) {
    for (py::handle node : space.attr("nodes")) write_graph_node(w, node);
  }
  if (has_attr(space, "node_space")) {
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
  value_error("[Serializer] Unsupported Type: " + str_text(py::type::handle_of(space)));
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
