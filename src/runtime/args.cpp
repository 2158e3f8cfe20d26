#include "runtime/args.h"

#include "runtime/errors.h"

namespace nuvra {

void require_exact(py::handle value, PyTypeObject* type, const char* name) {
  if (Py_TYPE(value.ptr()) == type) return;
  type_error(std::string("argument '") + name + "' must be " + type->tp_name + ", not " + type_name(value));
}

long whole_number(py::handle value, const char* name) {
  PyObject* v = value.ptr();
  if (PyUnicode_Check(v) || PyBytes_Check(v) || !PyNumber_Check(v))
    type_error(std::string("argument '") + name + "' must be a number, not " + type_name(value));
  py::object truncated = py::reinterpret_steal<py::object>(PyNumber_Long(v));
  if (!truncated) throw py::error_already_set();
  return truncated.cast<long>();
}

}  // namespace nuvra
