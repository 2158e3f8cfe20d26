// What a module needs beside nuvra::Model to declare pydantic classes of its own.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

#include "runtime/export.h"

namespace nuvra {
namespace py = pybind11;

// pydantic's "BaseModel" or pydantic-settings' "BaseSettings", as a base of a nuvra::Model.
NUVRA_API py::object model_base(const char* kind);
// A Python expression evaluated as a Model's annotations and defaults are (typing's and
// pydantic's names at hand, in the module's namespace).
NUVRA_API py::object model_expression(std::string_view expression, py::handle module);

}  // namespace nuvra
