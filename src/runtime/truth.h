// Python's truth value of an object, its error raised.
#pragma once

#include <pybind11/pybind11.h>

namespace nuvra {
namespace py = pybind11;

inline bool truth(py::handle value) {
  const int r = PyObject_IsTrue(value.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

}  // namespace nuvra
