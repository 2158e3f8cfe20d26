// nuvra_core.networking.unpackarena: a reader of space messages only.
#include "runtime/core/wire_schema.h"
#include "runtime/module.h"
#include "runtime/wirecodec.h"

namespace {
namespace codec = nuvra::codec;
namespace sc = nuvra::wire::schema;

py::object deserialize(py::object data);

// A message of another class is not re-read: its own fields are tested, and what they hold
// must be of this module's message classes.
py::object unwrap_space(py::object space) {
  const codec::Classes& c = codec::classes();
  if (py::isinstance(space, c.space) || py::isinstance(space, c.space_info)) {
    py::object holder;
    return codec::read_space(codec::message_bytes(space, holder));
  }
  return codec::read_space_fields(space, deserialize, unwrap_space);
}

py::object deserialize(py::object data) {
  const codec::Classes& c = codec::classes();
  if (py::isinstance(data, c.space) || py::isinstance(data, c.space_info)) return unwrap_space(data);
  uint32_t field = codec::space_field_of_message(data);
  if (field != 0 && field <= sc::space::kTuple) return codec::read_space_kind_message(data, field);
  nuvra::value_error("[Deserializer] Unsupported type: " + nuvra::str_text(py::type::handle_of(data)));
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
  codec::add_space_kind_readers(cls);
  cls.build();
}
