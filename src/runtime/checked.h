// Python's own queries, with Python's error rules: pybind11's hasattr and getattr-with-default
// swallow every error, KeyboardInterrupt included, where Python's let all but AttributeError pass.
#pragma once

#include <pybind11/pybind11.h>

#include "runtime/export.h"

namespace nuvra {
namespace py = pybind11;

// hasattr(obj, name): false only on AttributeError.
NUVRA_API bool has_attr(py::handle obj, py::handle name);
NUVRA_API bool has_attr(py::handle obj, const char* name);

// getattr(obj, name, fallback): the fallback only on AttributeError.
NUVRA_API py::object attr_or(py::handle obj, py::handle name, py::handle fallback);
NUVRA_API py::object attr_or(py::handle obj, const char* name, py::handle fallback);

// a == b and a != b as Python's `==` answers them, in a C++ bool (__eq__'s error raised).
NUVRA_API bool equal(py::handle a, py::handle b);

// len(obj), its error raised.
NUVRA_API Py_ssize_t length(py::handle obj);

}  // namespace nuvra
