#include "runtime/pickling.h"

namespace nuvra {

py::dict attribute_state(py::handle self) {
  py::object attributes = self.attr("__dict__");
  PyObject* copy = PyDict_Copy(attributes.ptr());
  if (copy == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::dict>(copy);
}

void merge_attribute_state(py::handle self, py::handle state) { self.attr("__dict__").attr("update")(state); }

}  // namespace nuvra
