// nuvra_core.networking.textpacker: the strict JSON encoder, graphs in adjacency form, and
// classes carried by value as the class dictionary.
#include <mutex>

#include "runtime/blocking.h"
#include "runtime/class_records.h"
#include "runtime/copies.h"
#include "runtime/module.h"
#include "runtime/walks.h"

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

std::string class_name(py::handle cls) {
  return nuvra::str_text(cls.attr("__module__")) + "." + nuvra::str_text(cls.attr("__qualname__"));
}

// What cloudpickle would copy by content or fail on deep inside: an open file, socket, pipe or other
// handle of the system. The standard streams travel by reference, and in-memory buffers are data.
// It is asked of every object the pickler visits: the io classes are looked up once, the streams
// each time (a caller may have put other files in their place).
bool is_handle(py::handle obj) {
  if (PyType_Check(obj.ptr())) return false;
  for (const char* stream : {"stdin", "stdout", "stderr"})
    if (obj.ptr() == PySys_GetObject(stream)) return false;
  const py::object& in_memory = nuvra::once([] {
    return py::object(py::make_tuple(nuvra::import("io", "StringIO"), nuvra::import("io", "BytesIO")));
  });
  const py::object& io_base = nuvra::once([] { return nuvra::import("io", "IOBase"); });
  if (py::isinstance(obj, in_memory)) return false;
  return py::isinstance(obj, io_base) || nuvra::has_attr(py::type::of(obj), "fileno");
}

// The name a private member of `cls` is stored under, as the compiler writes it ("__x" of
// "Pilot" is "_Pilot__x").
std::string mangled(const std::string& name, py::handle cls) {
  if (name.size() < 3 || name.rfind("__", 0) != 0 || name.ends_with("__") || name.find('.') != std::string::npos)
    return name;
  std::string owner = nuvra::str_text(cls.attr("__name__"));
  owner.erase(0, owner.find_first_not_of('_'));
  return owner.empty() ? name : "_" + owner + name;
}

// cloudpickle leaves out a class's slot descriptors, which the class makes again, by the names
// the slots were declared with: a private slot's descriptor, stored under its mangled name, would
// stay in and name an attribute the class rebuilt in another process does not have.
void drop_private_slots(py::handle cls, py::handle reduced) {
  if (!PyTuple_Check(reduced.ptr()) || PyTuple_GET_SIZE(reduced.ptr()) < 3) return;
  py::handle state = PyTuple_GET_ITEM(reduced.ptr(), 2);
  if (!PyTuple_Check(state.ptr()) || PyTuple_GET_SIZE(state.ptr()) < 1) return;
  py::handle members = PyTuple_GET_ITEM(state.ptr(), 0);
  py::object own = cls.attr("__dict__");
  if (!PyDict_Check(members.ptr()) || !own.contains("__slots__")) return;
  py::object slots = own["__slots__"];
  if (py::isinstance<py::str>(slots)) slots = py::make_tuple(slots);
  py::object descriptor = nuvra::import("types", "MemberDescriptorType");
  for (auto slot : nuvra::items_snapshot(slots)) {
    if (!py::isinstance<py::str>(slot)) continue;
    py::str stored(mangled(nuvra::str_text(slot), cls));
    PyObject* held = PyDict_GetItemWithError(members.ptr(), stored.ptr());
    if (held == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (held != nullptr && py::isinstance(held, descriptor) && PyDict_DelItem(members.ptr(), stored.ptr()) != 0)
      throw py::error_already_set();
  }
}

py::object reducer_override(py::object self, py::object obj) {
  if (is_handle(obj))
    nuvra::type_error("it is an open file, socket or other handle ('" + class_name(py::type::of(obj)) +
                      "'), which a document never carries");
  const py::object& base = nuvra::once([] { return nuvra::import("cloudpickle", "Pickler").attr("reducer_override"); });
  if (!PyType_Check(obj.ptr())) return base(self, obj);
  // One slot named by a text is looked up by that name, which fails for a private one: for the
  // reduction the class names it in a tuple, and its state keeps the text the class was given.
  py::object own = obj.attr("__dict__");
  py::object slots = own.contains("__slots__") ? py::object(own["__slots__"]) : py::object();
  const bool single_private =
      slots && py::isinstance<py::str>(slots) && mangled(nuvra::str_text(slots), obj) != nuvra::str_text(slots);
  if (single_private) obj.attr("__slots__") = py::make_tuple(slots);
  py::object reduced;
  try {
    reduced = base(self, obj);
  } catch (...) {
    nuvra::park_if_thread_exit();
    if (single_private) obj.attr("__slots__") = slots;
    throw;
  }
  if (single_private) obj.attr("__slots__") = slots;
  drop_private_slots(obj, reduced);
  if (single_private) py::reinterpret_borrow<py::tuple>(reduced)[2].attr("__getitem__")(0)["__slots__"] = slots;
  return reduced;
}

py::bytes dumps(py::handle obj) {
  py::object buffer = nuvra::import("io", "BytesIO")();
  nuvra::import("nuvra_core.networking.textpacker", "SerializerJson")
      .attr("_ClassPickler")(buffer, nuvra::import("cloudpickle", "DEFAULT_PROTOCOL"))
      .attr("dump")(obj);
  return buffer.attr("getvalue")();
}

// What cloudpickle leaves out of a class's state or writes in a form of its own.
bool left_to_cloudpickle(const std::string& key, py::handle value) {
  for (const char* name : {"__dict__", "__weakref__", "_abc_impl", "_abc_registry", "_abc_cache", "_abc_negative_cache",
                           "_abc_negative_cache_version", "__annotate_func__"})
    if (key == name) return true;
  return py::isinstance(value, nuvra::import("types", "MemberDescriptorType")) ||
         py::isinstance(value, nuvra::import("types", "GetSetDescriptorType"));
}

bool is_code(py::handle value) {
  for (const char* kind : {"FunctionType", "MethodType"})
    if (py::isinstance(value, nuvra::import("types", kind))) return true;
  py::module_ builtins = py::module_::import("builtins");
  return py::isinstance(value, builtins.attr("classmethod")) || py::isinstance(value, builtins.attr("staticmethod")) ||
         py::isinstance(value, builtins.attr("property"));
}

// Which class attribute made `cls` fail to pickle, looked for in the class and the bases carried
// with it, values before methods (a method's globals hold the class, and so the value too): the
// error then names it ("guard" holding a lock, "creds" an open file).
[[noreturn]] void refuse_attribute(py::error_already_set& failed, py::handle cls) {
  for (bool methods : {false, true}) {
    for (auto klass : nuvra::items_snapshot(cls.attr("__mro__"))) {
      if (!klass.is(cls) && !pickled_by_value(nuvra::import("inspect", "getmodule")(klass))) continue;
      for (auto [key, value] : nuvra::dict_entries(nuvra::dict_copy(klass.attr("__dict__")))) {
        const std::string name = nuvra::str_text(key);
        if (left_to_cloudpickle(name, value) || is_code(value) != methods) continue;
        try {
          dumps(value);
        } catch (py::error_already_set& e) {
          nuvra::rethrow_unless_ordinary(e);
          std::string where = "its attribute '" + name + "'";
          if (!klass.is(cls)) where += " (of its base '" + class_name(klass) + "')";
          py::object error = py::reinterpret_borrow<py::object>(PyExc_TypeError)(
              where + " cannot be pickled: " + nuvra::str_text(e.value()));
          error.attr("attribute") = key;
          nuvra::raise_from(e, error);
        }
      }
    }
  }
  throw failed;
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
    py::bytes out;
    try {
      out = dumps(cls);
    } catch (py::error_already_set& e) {
      nuvra::rethrow_unless_ordinary(e);
      if (e.matches(PyExc_MemoryError) || e.matches(PyExc_RecursionError)) throw;
      refuse_attribute(e, cls);
    }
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
  py::object pickler = nuvra::Class(m, "_ClassPickler", {nuvra::import("cloudpickle", "Pickler")})
      .doc("cloudpickle's pickler for classes carried by value: private slots left to the class, handles refused.")
      .method("reducer_override", {"self", "obj"}, reducer_override)
      .build();
  // Held by the serializer, not the module: no part of the module's interface.
  m.attr("SerializerJson").attr("_ClassPickler") = pickler;
  py::delattr(m, "_ClassPickler");
  m.attr("SerializerJson").attr("serialize_graph").attr("__doc__") =
      "Returns the adjacency form of a directed graph; it does not serialise custom classes.";
  m.attr("SerializerJson").attr("serialize_cls").attr("__doc__") = "Serialize a class so we can send it using JSON";
}
