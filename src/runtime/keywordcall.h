// Calls that pass on a caller's keywords. pybind11's `f(**kwargs)` tests each keyword against a
// list of the names before it, so a call with n keywords costs n²: these calls go through
// Python's own call instead, linear in the keywords, with Python's errors (a key that is no
// text, a keyword given twice).
#pragma once

#include <pybind11/pybind11.h>

namespace nuvra::keywordcall {
namespace py = pybind11;

// callable(*positional, **keywords); `keywords` a dict, or null for none.
inline py::object call(py::handle callable, py::handle positional, py::handle keywords) {
  PyObject* result = PyObject_Call(callable.ptr(), positional.ptr(), keywords ? keywords.ptr() : nullptr);
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// callable(**keywords).
inline py::object call(py::handle callable, py::handle keywords) {
  return call(callable, py::tuple(), keywords);
}

// (first, *rest) as one tuple.
inline py::tuple prepend(py::handle first, py::handle rest) {
  const Py_ssize_t n = PyTuple_GET_SIZE(rest.ptr());
  py::tuple out(n + 1);
  out[0] = first;
  for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<size_t>(i + 1)] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(rest.ptr(), i));
  return out;
}

}  // namespace nuvra::keywordcall
