// The pickled state of classes that keep everything in their attribute map.
#pragma once

#include <pybind11/pybind11.h>

#include "runtime/export.h"

namespace nuvra {
namespace py = pybind11;

// __getstate__: a shallow copy of the object's attribute map, so changing it leaves the object alone.
NUVRA_API py::dict attribute_state(py::handle self);
// __setstate__: merges `state` into the attribute map; attributes absent from it stay.
NUVRA_API void merge_attribute_state(py::handle self, py::handle state);

}  // namespace nuvra
