// What usage events carry of user classes.
#pragma once

#include <pybind11/pybind11.h>

#include "runtime/export.h"

namespace nuvra {
namespace py = pybind11;

// {"cls_name": ..., "cls_module": ...} of a class, or of an object's class. Only the names: the
// class body stays out of the log, and a class that cannot be pickled is named all the same.
NUVRA_API py::dict class_reference(py::handle impl);

}  // namespace nuvra
