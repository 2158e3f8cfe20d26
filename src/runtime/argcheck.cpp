#include "runtime/argcheck.h"

#include <string>

#include "runtime/errors.h"
#include "runtime/text.h"

namespace nuvra {
namespace {

[[noreturn]] void raise_with_note(const std::string& message, bool subclass) {
  py::object error = py::reinterpret_borrow<py::object>(PyExc_TypeError)(message);
  if (subclass) error.attr("add_note")("Subclasses of built-in types are refused.");
  PyErr_SetObject(PyExc_TypeError, error.ptr());
  throw py::error_already_set();
}

}  // namespace

std::string argument_words(std::string_view function, std::string_view argument) {
  std::string words;
  if (!function.empty()) words.append(function).append("() ");
  return words.append("argument '").append(argument).append("'");
}

std::string argument_type_text(std::string_view function, std::string_view argument, std::string_view expected,
                               py::handle given) {
  return argument_words(function, argument) + " must be " + std::string(expected) + ", not " + type_name(given);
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

std::string class_name(py::handle cls) { return str_text(cls.attr("__name__")); }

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
  return float_argument(value, argument);
}

long whole_number(py::handle value, const char* name) {
  PyObject* v = value.ptr();
  if (PyUnicode_Check(v) || PyBytes_Check(v) || !PyNumber_Check(v))
    type_error(std::string("argument '") + name + "' must be a number, not " + type_name(value));
  py::object truncated = py::reinterpret_steal<py::object>(PyNumber_Long(v));
  if (!truncated) throw py::error_already_set();
  return int_argument<long>(truncated, name);
}

py::object integer_of(py::handle value, std::string_view argument, std::string_view function) {
  PyObject* v = value.ptr();
  if (PyLong_Check(v)) return py::reinterpret_borrow<py::object>(value);
  // A float has __int__ too, but truncating it silently is not a conversion.
  if (!PyFloat_Check(v) && PyNumber_Check(v) && !PyComplex_Check(v)) {
    PyObject* integer = PyIndex_Check(v) ? PyNumber_Index(v) : PyNumber_Long(v);
    if (integer == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(integer);
  }
  argument_type_error(function, argument, "int", value);
}

void integer_range_error(std::string_view function, std::string_view argument, long long low,
                         unsigned long long high) {
  raise(PyExc_OverflowError, argument_words(function, argument) + " must be an integer from " + std::to_string(low) +
                                 " to " + std::to_string(high));
}

double float_argument(py::handle value, std::string_view argument, std::string_view function) {
  PyObject* v = value.ptr();
  if (PyFloat_Check(v)) return PyFloat_AS_DOUBLE(v);
  if (PyUnicode_Check(v) || PyBytes_Check(v) || !PyNumber_Check(v)) argument_type_error(function, argument, "float", value);
  const double x = PyFloat_AsDouble(v);
  if (x == -1.0 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      raise(PyExc_OverflowError, argument_words(function, argument) + " is too large to convert to float");
    }
    throw py::error_already_set();
  }
  return x;
}

}  // namespace nuvra
