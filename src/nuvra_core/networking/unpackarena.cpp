// nuvra_core.networking.unpackarena: a reader of space messages only.
#include "runtime/core/wire_schema.h"
#include "runtime/module.h"
#include "runtime/wirecodec.h"

namespace {
namespace codec = nuvra::codec;
namespace sc = nuvra::wire::schema;

constexpr const char* kSpaceFields[] = {"box",      "dict", "discrete", "graph", "flagvector", "pickvector",
                                        "sequence", "text", "tuple",    "constant"};

py::object read_kind(py::handle msg, uint32_t field) {
  py::object holder;
  return codec::read_space_kind(field, codec::message_bytes(msg, holder));
}

py::object deserialize(py::object data);

// A message of another class is not re-read: its own fields are tested, and what they hold
// must be of this module's message classes.
py::object unwrap_space(py::object space) {
  const codec::Classes& c = codec::classes();
  if (py::isinstance(space, c.space) || py::isinstance(space, c.space_info)) {
    py::object holder;
    return codec::read_space(codec::message_bytes(space, holder));
  }
  for (const char* name : kSpaceFields) {
    if (space.attr("HasField")(name).cast<bool>()) return deserialize(space.attr(name));
  }
  if (space.attr("HasField")("space").cast<bool>()) return unwrap_space(space.attr("space"));
  codec::unsupported_space();
}

py::object deserialize(py::object data) {
  const codec::Classes& c = codec::classes();
  if (py::isinstance(data, c.space) || py::isinstance(data, c.space_info)) return unwrap_space(data);
  uint32_t field = codec::space_field_of_message(data);
  if (field != 0 && field <= sc::space::kTuple) return read_kind(data, field);
  nuvra::value_error("[Deserializer] Unsupported type: " + py::str(py::type::handle_of(data)).cast<std::string>());
}

}  // namespace

NUVRA_MODULE(unpackarena, m) {
  m.doc() = "A reader of the wire protocol's space messages only.";
  m.attr("gym_space") = py::module_::import("gymnasium.spaces");
  m.attr("np") = py::module_::import("numpy");
  m.attr("proto") = py::module_::import("nuvra_core.proto.brevantic.v1.main_pb2");
  nuvra::Class cls(m, "DeserializerGymSpace");
  cls.doc("Static conversions from space messages to Gymnasium spaces.")
      .staticmethod("unwrap_space", {"space"}, unwrap_space)
      .staticmethod("deserialize", {"data"}, deserialize);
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
    uint32_t field = row.field;
    cls.staticmethod(row.name, {row.param}, [field](py::object msg) { return read_kind(msg, field); });
  }
  cls.build();
}
