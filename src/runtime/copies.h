// New containers holding a caller's values. py::dict(d) and py::list(l) of a dict or a list are
// d and l themselves, so code that goes on to change what it was handed copies with these first.
#pragma once

#include <pybind11/pybind11.h>

#include "runtime/export.h"

namespace nuvra {
namespace py = pybind11;

// A new dict of the mapping's items (a shallow copy): dict(mapping).
NUVRA_API py::dict dict_copy(py::handle mapping);
// A new list of the iterable's items (a shallow copy): list(iterable).
NUVRA_API py::list list_copy(py::handle iterable);

}  // namespace nuvra
