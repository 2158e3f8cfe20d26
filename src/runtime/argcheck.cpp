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

}  // namespace nuvra
