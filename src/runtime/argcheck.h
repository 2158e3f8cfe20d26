// Entry checks for declared argument kinds that pybind11's casters accept too loosely.
#pragma once

#include <pybind11/pybind11.h>

#include <concepts>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/export.h"

namespace nuvra {
namespace py = pybind11;

// "<function>() argument '<argument>'", or "argument '<argument>'" without a function: how every
// refusal names what it refuses.
NUVRA_API std::string argument_words(std::string_view function, std::string_view argument);

// The one wording of an argument of the wrong type, Python's own:
// "<function>() argument '<argument>' must be <expected>, not <given type>", or without a
// function "argument '<argument>' must be ...".
[[noreturn]] NUVRA_API void argument_type_error(std::string_view function, std::string_view argument,
                                                std::string_view expected, py::handle given);

// Refuses anything but exactly `type` with that TypeError; a subclass of it gets a note
// saying subclasses are refused.
NUVRA_API void require_type(py::handle value, PyTypeObject* type, std::string_view argument,
                            std::string_view function = {});
// The older name of require_type, kept for modules written against it.
inline void require_exact(py::handle value, PyTypeObject* type, std::string_view argument) {
  require_type(value, type, argument);
}
inline void require_list(py::handle value, std::string_view argument) { require_type(value, &PyList_Type, argument); }
inline void require_str(py::handle value, std::string_view argument, std::string_view function = {}) {
  require_type(value, &PyUnicode_Type, argument, function);
}
inline void require_dict(py::handle value, std::string_view argument) { require_type(value, &PyDict_Type, argument); }

// Refuses a result that is not exactly `type`.
NUVRA_API void require_exact_result(py::handle value, PyTypeObject* type);

// None, or exactly `type`: "argument '<name>' must be <type> or None, not <given>".
NUVRA_API void require_type_or_none(py::handle value, PyTypeObject* type, std::string_view argument,
                                    std::string_view function = {});
inline void require_str_or_none(py::handle value, std::string_view argument, std::string_view function = {}) {
  require_type_or_none(value, &PyUnicode_Type, argument, function);
}

// Refuses anything that is not an instance of `type`, subclasses accepted (the C-level check
// PyUnicode_Check and its kind make): "argument '<name>' must be <type>, not <given>".
NUVRA_API void require_instance(py::handle value, PyTypeObject* type, std::string_view argument,
                                std::string_view function = {});
// Python's isinstance(value, cls), __instancecheck__ honoured; the text names the class's __name__.
NUVRA_API void require_instance(py::handle value, py::handle cls, std::string_view argument,
                                std::string_view function = {});
// None, or an instance as above: "... must be <type> or None, not <given>".
NUVRA_API void require_instance_or_none(py::handle value, PyTypeObject* type, std::string_view argument,
                                        std::string_view function = {});
NUVRA_API void require_instance_or_none(py::handle value, py::handle cls, std::string_view argument,
                                        std::string_view function = {});

// An int (subclasses accepted) that is not a bool: "... must be int, not bool".
NUVRA_API void require_int(py::handle value, std::string_view argument, std::string_view function = {});

// A real number given as an int (bool refused) or a float, subclasses accepted, as a double;
// anything else: "argument '<name>' must be <expected>, not <given>".
NUVRA_API double real_number(py::handle value, std::string_view argument, std::string_view expected = "float");

// An integer argument: an int, or a value with __index__ (or __int__, as pybind11 converts),
// whose own errors pass through; the result is a new reference to an int. Anything else (a float,
// text) is the TypeError "... must be int, not <type>".
NUVRA_API py::object integer_of(py::handle value, std::string_view argument, std::string_view function = {});
// The OverflowError of an integer that does not fit: "... must be an integer from <low> to <high>".
[[noreturn]] NUVRA_API void integer_range_error(std::string_view function, std::string_view argument,
                                                long long low, unsigned long long high);
// An int object as T, or nothing when it does not fit.
template <std::integral T>
bool fits_integer(PyObject* integer, T& out) {
  int overflow = 0;
  const long long x = PyLong_AsLongLongAndOverflow(integer, &overflow);
  if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow == 0) {
    if (!std::in_range<T>(x)) return false;
    out = static_cast<T>(x);
    return true;
  }
  if constexpr (std::is_unsigned_v<T>) {
    if (overflow > 0) {
      const unsigned long long u = PyLong_AsUnsignedLongLong(integer);
      if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
      }
      if (!std::in_range<T>(u)) return false;
      out = static_cast<T>(u);
      return true;
    }
  }
  return false;
}
// An integer argument as T (integer_of, then a range check naming the argument).
template <std::integral T>
T int_argument(py::handle value, std::string_view argument, std::string_view function = {}) {
  T out{};
  if (PyLong_Check(value.ptr()) && fits_integer(value.ptr(), out)) return out;
  py::object integer = integer_of(value, argument, function);
  if (!fits_integer(integer.ptr(), out))
    integer_range_error(function, argument, static_cast<long long>(std::numeric_limits<T>::min()),
                        static_cast<unsigned long long>(std::numeric_limits<T>::max()));
  return out;
}

// A float argument: a float, or a number Python's float() takes from __float__ or __index__
// (whose own errors pass through). An int too large for a double is an OverflowError naming the
// argument; anything else (text, None) the TypeError "... must be float, not <type>".
NUVRA_API double float_argument(py::handle value, std::string_view argument, std::string_view function = {});

// A count or a number of whole seconds: any number, truncated to an integer; text or any
// other value is refused with a TypeError naming the argument.
NUVRA_API long whole_number(py::handle value, const char* name);

}  // namespace nuvra
