// nuvra_core.utils.singleton: SingletonMeta, one instance per class and process.
#include "runtime/module.h"

namespace {

// Holds a Python lock for one scope; released also when the scope unwinds.
class Held {
 public:
  explicit Held(py::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }
  ~Held() {
    PyObject* r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
    if (r == nullptr) PyErr_WriteUnraisable(lock_.ptr());
    Py_XDECREF(r);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  py::object lock_;
};

py::object call(py::object cls, py::args args, py::kwargs kwargs) {
  static const nuvra::Name lock_name("_lock"), instances_name("_instances");
  Held held(cls.attr(lock_name));
  py::object instances = cls.attr(instances_name);
  if (!instances.contains(cls)) {
    py::object type_call = py::handle(reinterpret_cast<PyObject*>(&PyType_Type)).attr("__call__");
    instances[cls] = type_call(cls, *args, **kwargs);
  }
  return instances[cls];
}

void remove_instance(py::object meta, py::object target_cls) {
  Held held(meta.attr("_lock"));
  py::dict instances = meta.attr("_instances");
  if (instances.contains(target_cls)) PyDict_DelItem(instances.ptr(), target_cls.ptr());
}

}  // namespace

NUVRA_MODULE(singleton, m) {
  m.doc() = "SingletonMeta: classes that name it as their metaclass have one instance per process.";
  py::object type = py::handle(reinterpret_cast<PyObject*>(&PyType_Type)).cast<py::object>();
  // Re-entrant, so a singleton built inside another's constructor does not deadlock its thread.
  m.attr("RLock") = nuvra::import("threading", "RLock");
  nuvra::Class(m, "SingletonMeta", {type})
      .doc("Metaclass giving each class that uses it exactly one instance, created under one lock.")
      .attr("_instances", py::dict())
      .attr_expr("_lock", "RLock()")
      .method("__call__", {"cls", "*args", "**kwargs"}, call)
      .classmethod("remove_instance", {"cls", "target_cls"}, remove_instance)
      .build();
}
