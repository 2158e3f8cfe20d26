// nuvra_core.networking.remote_agent.textunpacker: rebuilds a class from the class dictionary.
#include "runtime/argcheck.h"
#include "runtime/class_records.h"
#include "runtime/module.h"

using namespace pybind11::literals;

namespace {

// Turns a dictionary that describes a class back into a live class object, reached from Python as
// the static method DeserializerJson.deserialize_cls. The dictionary's name and source are checked
// first, then whatever nuvra::interpreter_refusal objects to, and only then is the source text
// base64-decoded and unpickled. An ordinary failure while unpickling becomes a ValueError that
// names the class and the cause. The modules listed as dependencies are imported last, once the
// class exists.
py::object load_class(const py::object& name, const py::object& src) {
  try {
    py::object raw = nuvra::import("base64", "decodebytes")(src.attr("encode")("utf-8"));
    return nuvra::import("cloudpickle", "loads")(raw);
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt, SystemExit and the like pass through unchanged; the rewording below is
    // for ordinary exceptions.
    nuvra::rethrow_unless_ordinary(e);
    // A module the class refers to by name (any but its own) or a name in one that is not there
    // is missing here; anything else is a record that is not a class's pickle.
    std::string why = "as it was not pickled correctly: ";
    // Other import errors do not match this subclass and keep the general wording.
    if (e.matches(PyExc_ModuleNotFoundError)) {
      // The name is None when the exception was raised without one, so the text then leaves it
      // out.
      py::object module = e.value().attr("name");
      why = module.is_none() ? "as a module it refers to is missing: "
                             : "as the module '" + nuvra::str_text(module) + "' it refers to is missing: ";
    } else if (e.matches(PyExc_AttributeError)) {
      why = "as a name it refers to is missing: ";
    }
    std::string message = "Could not deserialize the given class: '" + nuvra::str_text(name) + "' " + why +
                          nuvra::str_text(e.value());
    nuvra::raise_from(e, py::reinterpret_borrow<py::object>(PyExc_ValueError)(message));
  }
}

py::object deserialize_cls(py::object data, py::object ns) {
  nuvra::require_instance(data, &PyDict_Type, "data", "deserialize_cls");
  nuvra::require_instance_or_none(ns, &PyDict_Type, "ns", "deserialize_cls");
  py::dict d = py::reinterpret_borrow<py::dict>(data);
  // An absent key becomes an empty string, so it meets the same refusal as an empty value.
  py::object name = d.contains("cls_name") ? py::object(d["cls_name"]) : py::str("");
  py::object src = d.contains("cls_src") ? py::object(d["cls_src"]) : py::str("");
  py::object deps = d.contains("cls_deps") ? py::object(d["cls_deps"]) : py::list();
  // The truth test also catches None, which would not equal the empty string.
  if (!py::bool_(name) || name.equal(py::str(""))) {
    nuvra::value_error("Could not deserialize the given class as no name was found: '" + nuvra::str_text(name) + "'");
  }
  if (!py::bool_(src) || src.equal(py::str(""))) nuvra::value_error("Could not deserialize the given class as it is empty.");
  // Refused before unpickling: building the class may already run its code (a metaclass's).
  if (std::string refusal = nuvra::interpreter_refusal(d); !refusal.empty()) {
    nuvra::value_error("Could not deserialize the given class: '" + nuvra::str_text(name) + "' as " + refusal + "; " +
                       nuvra::interpreter_remedy());
  }
  py::object cls = load_class(name, src);
  py::object import = nuvra::import("builtins", "__import__");
  // The imports run for their effect and their results are dropped. A missing module raises from
  // here as it is, without the wording of load_class.
  for (py::handle dep : deps) {
    // The conversion takes any iterable, so a JSON list such as ["pkg.mod", "Cls"] passes as a
    // pair.
    py::tuple pair(py::reinterpret_borrow<py::object>(dep));
    if (py::len(pair) != 2) {
      nuvra::value_error("expected a (module path, class name) pair in cls_deps, got " + nuvra::echo_text(dep));
    }
    import(pair[py::int_(0)], "fromlist"_a = py::make_tuple(pair[py::int_(1)]));
  }
  return cls;
}

}  // namespace

NUVRA_MODULE(textunpacker, m) {
  m.doc() = "Rebuilds classes sent by value from their class dictionary.";
  nuvra::Class(m, "DeserializerJson")
      .doc("Rebuilds classes from the JSON-compatible class dictionary.")
      .staticmethod("deserialize_cls", {"data", "ns=None"}, deserialize_cls)
      .build();
  m.attr("DeserializerJson").attr("deserialize_cls").attr("__doc__") =
      "Deserialize a class instance from a JSON-compatible dictionary.\n\n"
      "Args:\n"
      "    data (dict): The JSON-compatible dictionary to deserialize from.\n"
      "    ns (dict): The namespace of classes to make available to the deserialized class.\n";
}
