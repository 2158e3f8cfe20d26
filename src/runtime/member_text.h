// Enumeration members as log lines show them.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "runtime/export.h"

namespace nuvra {
namespace py = pybind11;

// An enumeration member as "<Enum>.<MEMBER>" (SimStatus.SIM_STARTED) whatever its str() says;
// any other value as str(value). (Implemented in log.cpp.)
NUVRA_API std::string member_text(py::handle value);

}  // namespace nuvra
