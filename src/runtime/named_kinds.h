// Field checks against classes named by module and name, looked up when a value arrives, so a
// module can declare such fields before the modules of those classes are loaded.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

#include "runtime/export.h"

namespace nuvra {
namespace py = pybind11;

struct NamedKind {
  const char* module;
  const char* name;
};

// `value` when it is an instance of one of `kinds`; else ValueError "Input should be an instance
// of A or B, not <type>" (pydantic reports it under the field's name).
NUVRA_API py::object instance_of_named(py::handle value, std::initializer_list<NamedKind> kinds);

}  // namespace nuvra
