#include "runtime/argcheck.h"

#include <string>

#include "runtime/errors.h"

namespace nuvra {
namespace {

[[noreturn]] void raise_with_note(const std::string& message, bool subclass) {
  py::object error = py::reinterpret_borrow<py::object>(PyExc_TypeError)(message);
  if (subclass) error.attr("add_note")("Subclasses of built-in types are refused.");
  PyErr_SetObject(PyExc_TypeError, error.ptr());
  throw py::error_already_set();
}

}  // namespace

void require_exact(py::handle value, PyTypeObject* type, std::string_view parameter) {
  if (Py_TYPE(value.ptr()) == type) return;
  raise_with_note("Argument '" + std::string(parameter) + "' must be of type " + type->tp_name + ", got " +
                      Py_TYPE(value.ptr())->tp_name,
                  PyObject_TypeCheck(value.ptr(), type) != 0);
}

void require_exact_result(py::handle value, PyTypeObject* type) {
  if (Py_TYPE(value.ptr()) == type) return;
  raise_with_note(std::string("Expected a result of type ") + type->tp_name + ", got " + Py_TYPE(value.ptr())->tp_name,
                  PyObject_TypeCheck(value.ptr(), type) != 0);
}

void require_type(py::handle value, PyTypeObject* type, const char* name) {
  if (Py_TYPE(value.ptr()) == type) return;
  type_error(std::string("argument '") + name + "' must be " + type->tp_name + ", not " + type_name(value));
}

void require_type_or_none(py::handle value, PyTypeObject* type, const char* name) {
  if (value.is_none() || Py_TYPE(value.ptr()) == type) return;
  type_error(std::string("argument '") + name + "' must be " + type->tp_name + " or None, not " + type_name(value));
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
