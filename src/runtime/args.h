// Entry checks for declared argument kinds that pybind11's casters accept too loosely.
#pragma once

#include <pybind11/pybind11.h>

#include "runtime/export.h"

namespace nuvra {
namespace py = pybind11;

// Refuses anything but exactly `type` (no subclasses) with a TypeError naming the argument.
NUVRA_API void require_exact(py::handle value, PyTypeObject* type, const char* name);

// A count or a number of whole seconds: any number, truncated to an integer; text or any
// other value is refused with a TypeError naming the argument.
NUVRA_API long whole_number(py::handle value, const char* name);

}  // namespace nuvra
