#include "runtime/checked.h"

namespace nuvra {
namespace {

// A new reference, or nullptr after an AttributeError (cleared); any other error is thrown.
PyObject* optional_attr(PyObject* attr) {
  if (attr != nullptr) return attr;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return nullptr;
}

}  // namespace

bool has_attr(py::handle obj, py::handle name) {
  return py::reinterpret_steal<py::object>(optional_attr(PyObject_GetAttr(obj.ptr(), name.ptr()))).ptr() != nullptr;
}

bool has_attr(py::handle obj, const char* name) {
  return py::reinterpret_steal<py::object>(optional_attr(PyObject_GetAttrString(obj.ptr(), name))).ptr() != nullptr;
}

py::object attr_or(py::handle obj, py::handle name, py::handle fallback) {
  if (PyObject* attr = optional_attr(PyObject_GetAttr(obj.ptr(), name.ptr()))) return py::reinterpret_steal<py::object>(attr);
  return py::reinterpret_borrow<py::object>(fallback);
}

py::object attr_or(py::handle obj, const char* name, py::handle fallback) {
  if (PyObject* attr = optional_attr(PyObject_GetAttrString(obj.ptr(), name))) return py::reinterpret_steal<py::object>(attr);
  return py::reinterpret_borrow<py::object>(fallback);
}

bool equal(py::handle a, py::handle b) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

Py_ssize_t length(py::handle obj) {
  const Py_ssize_t n = PyObject_Length(obj.ptr());
  if (n < 0) throw py::error_already_set();
  return n;
}

}  // namespace nuvra
