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

namespace {

std::string class_name(py::handle cls) { return py::str(cls.attr("__name__")).cast<std::string>(); }

bool is_instance(py::handle value, py::handle cls) {
  const int found = PyObject_IsInstance(value.ptr(), cls.ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

}  // namespace

void require_instance(py::handle value, PyTypeObject* type, std::string_view argument, std::string_view function) {
  if (!PyObject_TypeCheck(value.ptr(), type)) argument_type_error(function, argument, type->tp_name, value);
}

void require_instance(py::handle value, py::handle cls, std::string_view argument, std::string_view function) {
  if (!is_instance(value, cls)) argument_type_error(function, argument, class_name(cls), value);
}

void require_instance_or_none(py::handle value, PyTypeObject* type, std::string_view argument,
                              std::string_view function) {
  if (value.is_none() || PyObject_TypeCheck(value.ptr(), type)) return;
  argument_type_error(function, argument, std::string(type->tp_name) + " or None", value);
}

void require_instance_or_none(py::handle value, py::handle cls, std::string_view argument,
                              std::string_view function) {
  if (value.is_none() || is_instance(value, cls)) return;
  argument_type_error(function, argument, class_name(cls) + " or None", value);
}

void require_int(py::handle value, std::string_view argument, std::string_view function) {
  if (PyBool_Check(value.ptr()) || !PyLong_Check(value.ptr())) argument_type_error(function, argument, "int", value);
}

double real_number(py::handle value, std::string_view argument, std::string_view expected) {
  PyObject* v = value.ptr();
  if (PyBool_Check(v) || !(PyFloat_Check(v) || PyLong_Check(v))) argument_type_error({}, argument, expected, value);
  return value.cast<double>();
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
