// The pickled state of the kit's classes that users derive from: the attribute map, and the
// values of any __slots__ a subclass declares, as Python's own object.__getstate__ keeps them.
#pragma once

#include <pybind11/pybind11.h>

#include "runtime/export.h"

namespace nuvra {
namespace py = pybind11;

// __getstate__: a shallow copy of the object's attribute map, so changing it leaves the object
// alone; when the class has slots with values, the pair (that copy, {slot: value}) instead.
NUVRA_API py::object attribute_state(py::handle self);
// __setstate__: merges either form back; attributes absent from it stay.
NUVRA_API void merge_attribute_state(py::handle self, py::handle state);

}  // namespace nuvra
