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

std::string argument_type_text(std::string_view function, std::string_view argument, std::string_view expected,
                               py::handle given) {
  std::string text = function.empty() ? std::string() : std::string(function) + "() ";
  return text + "argument '" + std::string(argument) + "' must be " + std::string(expected) + ", not " +
         type_name(given);
}

void argument_type_error(std::string_view function, std::string_view argument, std::string_view expected,
                         py::handle given) {
  type_error(argument_type_text(function, argument, expected, given));
}

void require_type(py::handle value, PyTypeObject* type, std::string_view argument, std::string_view function) {
  if (Py_TYPE(value.ptr()) == type) return;
  raise_with_note(argument_type_text(function, argument, type->tp_name, value),
                  PyObject_TypeCheck(value.ptr(), type) != 0);
}

void require_exact_result(py::handle value, PyTypeObject* type) {
  if (Py_TYPE(value.ptr()) == type) return;
  raise_with_note(std::string("Expected a result of type ") + type->tp_name + ", got " + Py_TYPE(value.ptr())->tp_name,
                  PyObject_TypeCheck(value.ptr(), type) != 0);
}

void require_type_or_none(py::handle value, PyTypeObject* type, std::string_view argument,
                          std::string_view function) {
  if (value.is_none() || Py_TYPE(value.ptr()) == type) return;
  argument_type_error(function, argument, std::string(type->tp_name) + " or None", value);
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
