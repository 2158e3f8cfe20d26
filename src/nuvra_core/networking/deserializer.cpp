// nuvra_core.networking.deserializer: brevantic.v1 messages back to host values and spaces.
// Each message is read from its encoded bytes natively, so no field is visited from Python.
#include "runtime/core/wire_schema.h"
#include "runtime/module.h"
#include "runtime/wirecodec.h"

namespace {
namespace codec = nuvra::codec;
namespace sc = nuvra::wire::schema;

const nuvra::Logger& log() {
  static const nuvra::Logger l("nuvra_core.networking.deserializer");
  return l;
}

bool is(py::handle value, const py::object& cls) { return py::isinstance(value, cls); }

py::object deserialize_datatype(py::object data) {
  py::object holder;
  return codec::read_value(codec::message_bytes(data, holder));
}

py::object deserialize_ndarray(py::object msg) {
  py::object holder;
  return codec::read_numpy_array(codec::message_bytes(msg, holder));
}

py::object deserialize_stringified(py::object msg) { return nuvra::import("json", "loads")(msg.attr("value")); }

py::object deserialize(py::object data);

// A message of a class other than Space: its bytes are read as a Space when they parse as
// one; otherwise its own fields are tested.
py::object unwrap_foreign(py::object space) {
  const codec::Classes& c = codec::classes();
  if (nuvra::has_attr(space, "SerializeToString")) {
    py::object bytes;
    try {
      bytes = space.attr("SerializeToString")();
      c.space.attr("FromString")(bytes);
    } catch (py::error_already_set& e) {
      nuvra::rethrow_unless_ordinary(e);
      bytes = py::object();
    }
    if (bytes) return codec::read_space(std::string_view(py::bytes(bytes)));
  }
  return codec::read_space_fields(space, deserialize, unwrap_foreign);
}

py::object deserialize_gym_unwrap_space(py::object space) {
  const codec::Classes& c = codec::classes();
  if (is(space, c.space) || is(space, c.space_info)) {
    py::object holder;
    return codec::read_space(codec::message_bytes(space, holder));
  }
  return unwrap_foreign(space);
}

py::object deserialize(py::object data) {
  const codec::Classes& c = codec::classes();
  if (is(data, c.data_type)) return deserialize_datatype(data);
  if (is(data, c.numpy_array)) return deserialize_ndarray(data);
  if (is(data, c.stringified)) return deserialize_stringified(data);
  if (is(data, c.space) || is(data, c.space_info)) return deserialize_gym_unwrap_space(data);
  uint32_t field = codec::space_field_of_message(data);
  if (field != 0 && field <= sc::space::kConstant) return codec::read_space_kind_message(data, field);
  nuvra::value_error("[Deserializer] Unsupported Type: " + nuvra::str_text(py::type::handle_of(data)));
}

// Admits the NumPy and built-in data types that pickled array elements need, nothing else.
bool subclass(py::handle cls, py::handle base) {
  const int r = PyObject_IsSubclass(cls.ptr(), base.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool admitted(const std::string& module, const std::string& name) {
  static const char* const kBuiltins[] = {"int",   "float", "complex", "bool",      "str",   "bytes",   "bytearray",
                                          "list",  "tuple", "dict",    "set",       "frozenset", "slice", "range"};
  if (module == "builtins") {
    for (const char* b : kBuiltins) {
      if (name == b) return true;
    }
    return false;
  }
  if (module == "numpy.core.multiarray" || module == "numpy._core.multiarray") {
    return name == "_reconstruct" || name == "scalar";
  }
  if (module == "numpy.core.numeric" || module == "numpy._core.numeric") return name == "_frombuffer";
  if (module == "numpy" || module == "numpy.dtypes") {
    py::object found = nuvra::attr_or(py::module_::import(module.c_str()), name.c_str(), py::none());
    if (!PyType_Check(found.ptr())) return false;
    py::object np = py::module_::import("numpy");
    return subclass(found, np.attr("generic")) || subclass(found, np.attr("dtype")) || found.is(np.attr("ndarray"));
  }
  return false;
}

py::object find_class(py::object self, std::string module, std::string name) {
  if (!admitted(module, name)) {
    nuvra::raise(nuvra::ErrorKind::kType, "Refused to load " + module + "." + name +
                                              " from an array payload: only NumPy and built-in data types are accepted");
  }
  return nuvra::import("pickle", "Unpickler").attr("find_class")(self, module, name);
}

}  // namespace

NUVRA_MODULE(deserializer, m) {
  m.doc() = "Protobuf messages of the wire protocol back to host values and spaces.";
  m.attr("proto") = py::module_::import("nuvra_core.proto.brevantic.v1.main_pb2");
  m.attr("gym_space") = py::module_::import("gymnasium.spaces");
  m.attr("np") = py::module_::import("numpy");
  m.attr("logger") = log().object();
  nuvra::Class cls(m, "Deserializer");
  cls.doc("Static conversions from wire messages to host values and spaces.")
      .staticmethod("deserialize", {"data"}, deserialize)
      .staticmethod("deserialize_stringified", {"msg: proto.Stringified"}, deserialize_stringified)
      .staticmethod("deserialize_datatype", {"data: proto.DataType"}, deserialize_datatype)
      .staticmethod("deserialize_ndarray", {"msg: proto.NumpyArray"}, deserialize_ndarray)
      .staticmethod("deserialize_gym_unwrap_space", {"space"}, deserialize_gym_unwrap_space);
  codec::add_space_kind_readers(cls);
  cls.build();
  nuvra::Class(m, "_ArrayUnpickler", {nuvra::import("pickle", "Unpickler")})
      .doc("Unpickles array elements of NumPy and built-in data types only.")
      .method("find_class", {"self", "module", "name"}, find_class)
      .build();
}
