// Entry checks for declared argument kinds that pybind11's casters accept too loosely.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

#include "runtime/export.h"

namespace nuvra {
namespace py = pybind11;

// Refuses anything but exactly `type` (subclasses too, with a note saying so) with a TypeError
// naming the parameter, the expected type and the given type.
NUVRA_API void require_exact(py::handle value, PyTypeObject* type, std::string_view parameter);
inline void require_list(py::handle value, std::string_view parameter) {
  require_exact(value, &PyList_Type, parameter);
}
inline void require_dict(py::handle value, std::string_view parameter) {
  require_exact(value, &PyDict_Type, parameter);
}

// Refuses a result that is not exactly `type`.
NUVRA_API void require_exact_result(py::handle value, PyTypeObject* type);

// Refuses anything but exactly `type`: "argument '<name>' must be <type>, not <given>".
NUVRA_API void require_type(py::handle value, PyTypeObject* type, const char* name);

// None, or exactly `type`: "argument '<name>' must be <type> or None, not <given>".
NUVRA_API void require_type_or_none(py::handle value, PyTypeObject* type, const char* name);

// A count or a number of whole seconds: any number, truncated to an integer; text or any
// other value is refused with a TypeError naming the argument.
NUVRA_API long whole_number(py::handle value, const char* name);

}  // namespace nuvra
