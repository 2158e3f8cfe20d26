// Names from packages of the platform that may not be installed here.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "runtime/export.h"

namespace nuvra {
namespace py = pybind11;

// `module.name` when that module imports; otherwise a callable of `owner` under the same name
// that raises ImportError(`missing`) when it is used, so the owner imports either way.
NUVRA_API py::object import_or_stand_in(const char* module, const char* name, py::module_ owner, std::string missing);

}  // namespace nuvra
