// Names joined under a directory: one check, so no caller lets "../x" or "/abs" out.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

#include "runtime/export.h"

namespace nuvra {
namespace py = pybind11;

// Refuses, with a ValueError naming `what` and the name, a name that would not name one entry
// inside a directory: "", ".", "..", an absolute name, a name with a path separator. A value
// that is not text is a TypeError.
NUVRA_API void require_path_name(py::handle name, std::string_view what);

}  // namespace nuvra
