// nuvra_core.networking.serializer: host values, arrays and spaces to brevantic.v1 messages.
// The wire bytes are written natively; each message object is made from them in one call.
#include "runtime/argcheck.h"
#include "runtime/core/wire_schema.h"
#include "runtime/module.h"
#include "runtime/wirecodec.h"

namespace {
namespace codec = nuvra::codec;
namespace sc = nuvra::wire::schema;
using namespace pybind11::literals;
using nuvra::wire::Writer;

// Turns Python values, arrays and spaces into protobuf messages and exposes the conversions as
// static methods of a Serializer class. Most functions follow one path: a local Writer collects
// wire bytes through the codec helpers, then to_message builds the message class that
// codec::classes() supplies. serialize picks the form for a value, and the functions that need a
// space inside a larger message feed its result through wrap_in_space. No state is kept here
// between calls apart from the logger.
const nuvra::Logger& log() {
  static const nuvra::Logger l("nuvra_core.networking.serializer");
  return l;
}

py::object data_type(Writer& w) { return codec::to_message(codec::classes().data_type, w); }

// Pairs a space kind with the message class its bytes belong to. There is no default case, so a
// compiler with switch warnings can point out a newly added kind; kNone has no class and yields
// None.
py::object kind_message(codec::SpaceKind kind) {
  const codec::Classes& c = codec::classes();
  switch (kind) {
    case codec::SpaceKind::kBox: return c.space_box;
    case codec::SpaceKind::kDiscrete: return c.space_discrete;
    case codec::SpaceKind::kMultiBinary: return c.space_multi_binary;
    case codec::SpaceKind::kMultiDiscrete: return c.space_multi_discrete;
    case codec::SpaceKind::kText: return c.space_text;
    case codec::SpaceKind::kDict: return c.space_dict;
    case codec::SpaceKind::kTuple: return c.space_tuple;
    case codec::SpaceKind::kSequence: return c.space_sequence;
    case codec::SpaceKind::kGraph: return c.space_graph;
    case codec::SpaceKind::kNone: break;
  }
  return py::none();
}

// What a space writer returns: the kind message, or a Space holding a sequence or graph.
py::object write_space(py::handle space, codec::SpaceKind kind) {
  Writer w;
  if (kind == codec::SpaceKind::kSequence || kind == codec::SpaceKind::kGraph) {
    // begin opens a nested field and returns the mark that end needs to close it, so the kind's
    // bytes land inside the matching field of Space. The other kinds are written below without
    // that layer.
    size_t at = w.begin(codec::space_field(kind));
    codec::write_space_kind(w, space, kind);
    w.end(at);
    return codec::to_message(codec::classes().space, w);
  }
  codec::write_space_kind(w, space, kind);
  return codec::to_message(kind_message(kind), w);
}

// The order of the tests decides the form. Plain values skip the space and attribute lookups; a
// recognised space becomes a space message, even if it also has to_proto; another object with
// to_proto supplies its own message, returned as it is. What remains goes through write_value into
// a DataType, so the result type varies with the input.
py::object serialize(py::object data) {
  if (!codec::is_plain_value(data)) {
    codec::SpaceKind kind = codec::space_kind(data);
    if (kind != codec::SpaceKind::kNone) return write_space(data, kind);
    if (nuvra::has_attr(data, "to_proto")) return data.attr("to_proto")();
  }
  Writer w;
  codec::write_value(w, data);
  return data_type(w);
}

py::object wrap_in_space(py::object message) {
  uint32_t field = codec::space_field_of_message(message);
  // Zero is not a valid protobuf field number, so it can stand for "not a known space message".
  if (field == 0) {
    log().info(nuvra::str_text(message));
    nuvra::value_error("Unsupported action space type: " + nuvra::str_text(py::type::handle_of(message)));
  }
  Writer w;
  // Declared outside the call so that whatever message_bytes stores in it lives until bytes_field
  // has returned.
  py::object holder;
  // Protobuf encodes a nested message just like a bytes field, so the serialized message can be
  // embedded without being rebuilt field by field.
  w.bytes_field(field, codec::message_bytes(message, holder));
  return codec::to_message(codec::classes().space, w);
}

// Builds three layers from the inside out: the kind message, the Space around it, and the DataType
// whose space field holds that Space.
py::object space_as_datatype(py::object space) {
  py::object wrapped = wrap_in_space(serialize(space));
  Writer w;
  py::object holder;
  w.bytes_field(sc::data_type::kSpace, codec::message_bytes(wrapped, holder));
  return data_type(w);
}

py::object serialize_dictionary(py::object d) {
  // Going through items() accepts mappings that are not dicts and hands write_value a real dict, a
  // shallow copy of the entries.
  py::dict entries(d.attr("items")());
  Writer w;
  codec::write_value(w, entries);
  return data_type(w);
}

// Writes the array field directly, without the choice of form that serialize makes.
py::object serialize_array(py::object a) {
  Writer w;
  size_t at = w.begin(sc::data_type::kArray);
  codec::write_array(w, a);
  w.end(at);
  return data_type(w);
}

py::object serialize_list_of_ndarrays(py::object items) {
  nuvra::require_type(items, &PyList_Type, "items", "serialize_list_of_ndarrays");
  Writer w;
  // Each item becomes a DataType of its own inside the tuple, so two arrays give
  // tuple{values{array}, values{array}}. Nested fields must be ended innermost first; an empty
  // list still opens and closes the tuple field.
  size_t tuple = w.begin(sc::data_type::kTuple);
  for (py::handle item : items) {
    size_t member = w.begin(sc::tuple::kValues);
    size_t array = w.begin(sc::data_type::kArray);
    codec::write_array(w, item);
    w.end(array);
    w.end(member);
  }
  w.end(tuple);
  return data_type(w);
}

py::object serialize_stringify(py::object data) {
  // json.dumps raises for values JSON cannot express, and that error reaches the caller.
  return codec::classes().stringified("value"_a = nuvra::import("json", "dumps")(data));
}

py::object serialize_ndarray(py::object arr) {
  Writer w;
  // asarray lets lists and scalars in as well, and returns an existing ndarray without copying it.
  codec::write_numpy_array(w, codec::classes().np.attr("asarray")(arr));
  return codec::to_message(codec::classes().numpy_array, w);
}

// The seed field stays unset: drawing one would advance the caller's random generator.
py::object serialize_space_generic(py::object msg, py::object) { return msg; }

py::object serialize_scenario_dict(py::object scenario) {
  Writer w;
  for (py::handle item : scenario.attr("state").attr("items")()) {
    // `for key, entry in state.items()`: each item unpacks to two.
    py::tuple kv = py::reinterpret_steal<py::tuple>(PySequence_Tuple(item.ptr()));
    // PySequence_Tuple returns null with the Python error set when the item is not iterable, so
    // this must come before the size is read.
    if (!kv) throw py::error_already_set();
    if (kv.size() != 2)
      nuvra::value_error("expected 2 values to unpack from a state item, got " + std::to_string(kv.size()));
    py::object message = serialize(kv[1].attr("space"));
    // Sequence and graph spaces already come back from serialize as a Space; a box, for example,
    // still needs the wrapper.
    if (!py::isinstance(message, codec::classes().space)) message = wrap_in_space(message);
    size_t entry = w.begin(sc::map::kValues);
    const std::string key = nuvra::name_text(kv[0], "dict");
    w.bytes_field(sc::map::kEntryKey, key);
    size_t value = w.begin(sc::map::kEntryValue);
    py::object holder;
    w.bytes_field(sc::data_type::kSpace, codec::message_bytes(message, holder));
    w.end(value);
    w.end(entry);
    // Protobuf maps promise no order, so the keys are also listed in a repeated field. A state
    // with "b" before "a" gives two map entries and the keys b, a in that order.
    w.bytes_field(sc::map::kKeys, key);
  }
  return codec::to_message(codec::classes().data_type_map, w);
}

// Fills the constant field of a Space directly, so no wrap_in_space step is needed.
py::object serialize_space_constant(py::object constant) {
  Writer w;
  size_t at = w.begin(sc::space::kConstant);
  codec::write_constant(w, constant);
  w.end(at);
  return codec::to_message(codec::classes().space, w);
}

// Unlike the other conversions, this one returns the serialized bytes of the Space instead of a
// message object.
py::bytes serialize_action_space(py::object space) {
  py::object wrapped = wrap_in_space(serialize(space));
  return wrapped.attr("SerializeToString")();
}

// A writer of one space kind, as a static method taking the space under `param`.
void space_writer(nuvra::Class& cls, const char* name, const char* param, codec::SpaceKind kind) {
  // kind is captured by value because the lambda runs long after this function's parameters are
  // gone.
  cls.staticmethod(name, {param}, [kind](py::object space) { return write_space(space, kind); });
}

}  // namespace

NUVRA_MODULE(serializer, m) {
  m.doc() = "Host values, arrays and spaces to protobuf messages of the wire protocol.";
  m.attr("proto") = py::module_::import("nuvra_core.proto.brevantic.v1.main_pb2");
  using K = codec::SpaceKind;
  // Kept as a named object so that space_writer can add methods between the chained calls; build()
  // comes last, after every registration.
  nuvra::Class cls(m, "Serializer");
  cls.doc("Static conversions from host values and spaces to wire messages.")
      .staticmethod("serialize", {"data"}, serialize)
      .staticmethod("serialize_gym_space_as_datatype", {"space"}, space_as_datatype)
      .staticmethod("serialize_dictionary", {"d"}, serialize_dictionary)
      .staticmethod("serialize_array", {"a"}, serialize_array)
      .staticmethod("serialize_list_of_ndarrays", {"items: list"}, serialize_list_of_ndarrays)
      .staticmethod("serialize_stringify", {"data"}, serialize_stringify)
      .staticmethod("serialize_ndarray", {"arr"}, serialize_ndarray)
      .staticmethod("serialize_space_generic", {"msg", "shape"}, serialize_space_generic)
      .staticmethod("serialize_space_wrap_in_space", {"space"}, wrap_in_space);
  space_writer(cls, "serialize_space_box", "box", K::kBox);
  space_writer(cls, "serialize_space_discrete", "discrete", K::kDiscrete);
  space_writer(cls, "serialize_space_tuple", "tuple", K::kTuple);
  space_writer(cls, "serialize_space_dict", "dict", K::kDict);
  // Despite the parameter's name, the argument must have a state attribute offering items(), whose
  // values each have a space.
  cls.staticmethod("serialize_scenario_dict", {"dict"}, serialize_scenario_dict);
  // The Python names flagvector and pickvector stand for the multi-binary and multi-discrete
  // kinds.
  space_writer(cls, "serialize_space_flagvector", "flagvector", K::kMultiBinary);
  space_writer(cls, "serialize_space_pickvector", "pickvector", K::kMultiDiscrete);
  space_writer(cls, "serialize_space_text", "text", K::kText);
  space_writer(cls, "serialize_space_sequence", "sequence", K::kSequence);
  space_writer(cls, "serialize_space_graph", "graph", K::kGraph);
  cls.staticmethod("serialize_space_constant", {"constant"}, serialize_space_constant)
      .staticmethod("serialize_action_space", {"space"}, serialize_action_space)
      .build();
}
