// Walks over a list or dict whose loop body calls Python. pybind11's own list and dict loops hand
// out borrowed items and keep the size read at the start, so a body that empties or grows the
// container (an attribute read, a callback, another thread) would read freed or foreign memory.
// These take what is walked first, as CPython's own PySequence_Fast loops do.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

namespace nuvra {
namespace py = pybind11;

// The items of a list (or any iterable) as a tuple made now: walked as the container was.
inline py::tuple items_snapshot(py::handle iterable) {
  PyObject* t = PySequence_Tuple(iterable.ptr());
  if (t == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::tuple>(t);
}

// The (key, value) pairs of a dict as they are now, each held: `for (auto [k, v] : dict_entries(d))`.
inline std::vector<std::pair<py::object, py::object>> dict_entries(py::handle dict) {
  if (!PyDict_Check(dict.ptr())) {
    PyErr_Format(PyExc_TypeError, "expected a dict, not %.200s", Py_TYPE(dict.ptr())->tp_name);
    throw py::error_already_set();
  }
  std::vector<std::pair<py::object, py::object>> out;
  out.reserve(static_cast<size_t>(PyDict_GET_SIZE(dict.ptr())));
  PyObject *key = nullptr, *value = nullptr;
  Py_ssize_t pos = 0;
  // Nothing in this loop calls Python, so the dict stays as it is until the copy is made.
  while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {
    out.emplace_back(py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(value));
  }
  return out;
}

}  // namespace nuvra
