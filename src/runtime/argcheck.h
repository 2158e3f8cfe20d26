// Checks of parameters declared as exactly a built-in list, dict or str.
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

}  // namespace nuvra
