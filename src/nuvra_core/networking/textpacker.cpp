// nuvra_core.networking.textpacker: the strict JSON encoder, graphs in adjacency form, and
// classes carried by value as the class dictionary.
#include <mutex>

#include "runtime/blocking.h"
#include "runtime/class_records.h"
#include "runtime/module.h"

namespace {

const nuvra::Logger& log() {
  static const nuvra::Logger l("nuvra_core.networking.textpacker");
  return l;
}

py::object json_encoder() { return nuvra::import("json", "JSONEncoder"); }

py::object serialize_graph(py::object g) { return nuvra::import("networkx.readwrite.json_graph", "adjacency_data")(g); }

// Registrations by value are process-wide; each call withdraws only its own, one call at a time.
std::mutex& registration_lock() {
  static std::mutex* m = new std::mutex();  // leaked: lives as long as the process
  return *m;
}

// Modules of the standard library (by top-level package) and of the kit travel by reference.
bool pickled_by_value(py::handle module) {
  if (module.is_none()) return false;
  std::string name = nuvra::str_text(module.attr("__name__"));
  std::string top = name.substr(0, name.find('.'));
  py::object stdlib = py::module_::import("sys").attr("stdlib_module_names");
  if (stdlib.contains(py::str(top))) return false;
  return name.rfind("nuvra_", 0) != 0;
}

py::bytes pickle_class(py::handle cls, py::handle module, bool by_value) {
  py::module_ cloudpickle = py::module_::import("cloudpickle");
  std::unique_lock<std::mutex> lock(registration_lock(), std::defer_lock);
  {
    py::gil_scoped_release release;
    lock.lock();
  }
  bool registered = false;
  if (by_value) {
    py::object already = cloudpickle.attr("list_registry_pickle_by_value")();
    if (!already.contains(module.attr("__name__"))) {
      cloudpickle.attr("register_pickle_by_value")(module);
      registered = true;
    }
  }
  try {
    py::bytes out = cloudpickle.attr("dumps")(cls);
    if (registered) cloudpickle.attr("unregister_pickle_by_value")(module);
    return out;
  } catch (...) {
    nuvra::park_if_thread_exit();
    if (registered) cloudpickle.attr("unregister_pickle_by_value")(module);
    throw;
  }
}

py::object serialize_cls(py::object cls) {
  if (!PyType_Check(cls.ptr())) cls = cls.attr("__class__");
  py::object module = nuvra::import("inspect", "getmodule")(cls);
  py::bytes pickled = pickle_class(cls, module, pickled_by_value(module));
  py::object text = nuvra::import("base64", "encodebytes")(pickled).attr("decode")("utf-8");
  py::object schema = nuvra::import("nuvra_core.config.drillsetup", "CLSSchema");
  py::dict fields;
  fields["cls_name"] = cls.attr("__name__");
  fields["cls_module"] = module.is_none() ? py::object(py::none()) : module.attr("__name__");
  fields["cls_src"] = text;
  fields["cls_deps"] = py::list();
  fields[nuvra::kRecordPython] = nuvra::interpreter_note(pickled);  // a pickle of code runs on its own version only
  return schema(**fields).attr("model_dump")();
}

py::object serialize(py::object obj) {
  py::dict options;
  options["cls"] = py::module_::import("nuvra_core.networking.textpacker").attr("CustomJSONEncoder");
  return nuvra::import("json", "dumps")(obj, **options);
}

// The NumPy scalar kinds written as plain numbers; NumPy 2 has no float_ alias.
py::object plain_number(py::handle obj) {
  py::module_ np = py::module_::import("numpy");
  for (const char* kind : {"int_", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "intc", "intp"}) {
    if (py::isinstance(obj, np.attr(kind))) return py::int_(py::reinterpret_borrow<py::object>(obj));
  }
  for (const char* kind : {"float16", "float32", "float64"}) {
    if (py::isinstance(obj, np.attr(kind))) return py::float_(py::reinterpret_borrow<py::object>(obj));
  }
  return py::object();
}

py::object custom_default(py::object self, py::object obj) {
  try {
    if (py::isinstance(obj, nuvra::import("networkx", "DiGraph"))) return serialize_graph(obj);
    if (PyType_Check(obj.ptr())) return serialize_cls(obj);
    if (py::isinstance(obj, nuvra::import("numpy", "ndarray"))) return obj.attr("tolist")();
    if (py::object n = plain_number(obj)) return n;
    if (py::isinstance(obj, nuvra::import("datetime", "datetime"))) return obj.attr("isoformat")();
    return json_encoder().attr("default")(self, obj);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_TypeError)) {
      log().error("TypeError: Object of type " + nuvra::str_text(obj.attr("__class__").attr("__name__")) +
                  " is not JSON serializable");
    }
    throw;
  }
}

}  // namespace

NUVRA_MODULE(textpacker, m) {
  m.doc() = "The strict JSON encoder, graphs in adjacency form, and classes sent by value.";
  nuvra::Class(m, "CustomJSONEncoder", {json_encoder()})
      .doc("Custom JSON Encoder to handle common types")
      .method("default", {"self", "obj"}, custom_default)
      .build();
  nuvra::Class(m, "SerializerJson")
      .doc("Writes documents that hold graphs, arrays and classes as JSON.")
      .staticmethod("serialize", {"obj"}, serialize)
      .staticmethod("serialize_graph", {"g: 'DiGraph'"}, serialize_graph)
      .staticmethod("serialize_cls", {"cls"}, serialize_cls)
      .build();
  m.attr("SerializerJson").attr("serialize_graph").attr("__doc__") =
      "Returns the adjacency form of a directed graph; it does not serialise custom classes.";
  m.attr("SerializerJson").attr("serialize_cls").attr("__doc__") = "Serialize a class so we can send it using JSON";
}
