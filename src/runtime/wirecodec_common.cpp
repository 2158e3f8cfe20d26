#include "runtime/function.h"
#include "runtime/errors.h"
#include "runtime/once.h"
#include "runtime/text.h"
#include "runtime/truth.h"
#include "runtime/wirecodec.h"

namespace nuvra::codec {

const Classes& classes() {
  const Classes* c = once([] {
    auto* k = new Classes();  // leaked: lives as long as the process
    py::module_ proto = py::module_::import("nuvra_core.proto.brevantic.v1.main_pb2");
    k->data_type = proto.attr("DataType");
    k->data_type_tuple = proto.attr("DataTypeTuple");
    k->data_type_map = proto.attr("DataTypeMap");
    k->data_type_none = proto.attr("DataTypeNone");
    k->stringified = proto.attr("Stringified");
    k->data_type_array = proto.attr("DataTypeArray");
    k->numpy_array = proto.attr("NumpyArray");
    k->space = proto.attr("Space");
    k->space_info = proto.attr("SpaceInfo");
    k->space_box = proto.attr("SpaceBox");
    k->space_dict = proto.attr("SpaceDict");
    k->space_discrete = proto.attr("SpaceDiscrete");
    k->space_graph = proto.attr("SpaceGraph");
    k->space_multi_binary = proto.attr("SpaceMultiBinary");
    k->space_multi_discrete = proto.attr("SpaceMultiDiscrete");
    k->space_sequence = proto.attr("SpaceSequence");
    k->space_text = proto.attr("SpaceText");
    k->space_tuple = proto.attr("SpaceTuple");
    k->space_constant = proto.attr("SpaceConstant");
    py::module_ gym = py::module_::import("gymnasium.spaces");
    k->box = gym.attr("Box");
    k->discrete = gym.attr("Discrete");
    k->multi_binary = gym.attr("MultiBinary");
    k->multi_discrete = gym.attr("MultiDiscrete");
    k->text = gym.attr("Text");
    k->dict = gym.attr("Dict");
    k->tuple = gym.attr("Tuple");
    k->sequence = gym.attr("Sequence");
    k->graph = gym.attr("Graph");
    k->env_spec = py::module_::import("gymnasium.envs.registration").attr("EnvSpec");
    py::module_ np = py::module_::import("numpy");
    k->np = np;
    k->ndarray = np.attr("ndarray");
    k->np_array = np.attr("array");
    k->np_empty = np.attr("empty");
    k->uint8 = np.attr("uint8");
    k->uint16 = np.attr("uint16");
    k->uint32 = np.attr("uint32");
    k->uint64 = np.attr("uint64");
    k->int8 = np.attr("int8");
    k->int16 = np.attr("int16");
    k->int32 = np.attr("int32");
    k->int64 = np.attr("int64");
    k->float32 = np.attr("float32");
    return k;
  });
  return *c;
}

int& read_nesting() {
  thread_local int depth = 0;
  return depth;
}

int& write_nesting() {
  thread_local int depth = 0;
  return depth;
}

py::bytes take_bytes(wire::Writer& w) {
  // Written straight into the bytes object: the one copy of the content.
  PyObject* b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(w.size()));
  if (b == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_MemoryError)) throw py::error_already_set();
    PyErr_Clear();
    throw wire::OutOfMemory(w.size());
  }
  py::bytes out = py::reinterpret_steal<py::bytes>(b);
  try {
    w.copy_to(PyBytes_AS_STRING(b));
  } catch (const std::length_error&) {
    raise(ErrorKind::kRuntime, "An array changed size while it was being serialized");
  }
  return out;
}

py::object to_message(py::handle cls, wire::Writer& w) {
  // The message classes' FromString, looked up once each (the classes live as long as the
  // process; touched with the GIL held).
  struct Known {
    PyObject* cls;
    PyObject* from_string;
  };
  static Known known[24] = {};
  static const Name kFromString("FromString");
  PyObject* from_string = nullptr;
  for (Known& k : known) {
    if (k.cls == cls.ptr()) {
      from_string = k.from_string;
      break;
    }
    if (k.cls == nullptr) {
      from_string = PyObject_GetAttr(cls.ptr(), kFromString.ptr());
      if (from_string == nullptr) throw py::error_already_set();
      k = {py::reinterpret_borrow<py::object>(cls).release().ptr(), from_string};
      break;
    }
  }
  py::bytes bytes = take_bytes(w);
  PyObject* message = from_string != nullptr ? PyObject_CallOneArg(from_string, bytes.ptr())
                                             : PyObject_CallMethodOneArg(cls.ptr(), kFromString.ptr(), bytes.ptr());
  if (message == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(message);
}

std::string_view message_bytes(py::handle message, py::object& holder) {
  static const Name kSerialize("SerializeToString");
  PyObject* args[] = {nullptr, message.ptr()};  // args[0]: room the callee may use
  holder = py::reinterpret_steal<py::object>(
      PyObject_VectorcallMethod(kSerialize.ptr(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!holder) throw py::error_already_set();
  if (!PyBytes_Check(holder.ptr())) type_error("SerializeToString did not return bytes");
  return {PyBytes_AS_STRING(holder.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(holder.ptr()))};
}

uint32_t space_field(SpaceKind kind) {
  switch (kind) {
    case SpaceKind::kBox: return 1;
    case SpaceKind::kDict: return 2;
    case SpaceKind::kDiscrete: return 3;
    case SpaceKind::kGraph: return 4;
    case SpaceKind::kMultiBinary: return 5;
    case SpaceKind::kMultiDiscrete: return 6;
    case SpaceKind::kSequence: return 7;
    case SpaceKind::kText: return 8;
    case SpaceKind::kTuple: return 9;
    case SpaceKind::kNone: break;
  }
  return 0;
}

uint32_t space_field_of_message(py::handle message) {
  const Classes& c = classes();
  PyObject* t = reinterpret_cast<PyObject*>(Py_TYPE(message.ptr()));
  const std::pair<const py::object*, uint32_t> rows[] = {
      {&c.space_box, 1},  {&c.space_dict, 2},       {&c.space_discrete, 3},       {&c.space_graph, 4},
      {&c.space_multi_binary, 5}, {&c.space_multi_discrete, 6}, {&c.space_sequence, 7}, {&c.space_text, 8},
      {&c.space_tuple, 9}, {&c.space_constant, 10}, {&c.space, 11}};
  for (const auto& [cls, field] : rows) {
    if (t == cls->ptr()) return field;
    const int found = PyObject_IsInstance(message.ptr(), cls->ptr());
    if (found < 0) throw py::error_already_set();
    if (found == 1) return field;
  }
  return 0;
}

void unsupported_space() {
  value_error("Unsupported space type: " + str_text(classes().space));
}

py::object read_space_fields(py::handle message, MessageReader read_member, MessageReader read_nested) {
  static constexpr const char* kSpaceFields[] = {"box",      "dict", "discrete", "graph", "flagvector",
                                                 "pickvector", "sequence", "text", "tuple", "constant"};
  static const Name kHasField("HasField");
  py::object has_field = message.attr(kHasField);
  for (const char* name : kSpaceFields) {
    if (truth(has_field(name))) return read_member(message.attr(name));
  }
  if (truth(has_field("space"))) return read_nested(message.attr("space"));
  unsupported_space();
}

}  // namespace nuvra::codec
