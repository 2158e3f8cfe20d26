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

// A list walked as Python's `for` loop walks it, without a copy made first: the list is held, the
// item in hand is held by the loop variable, and the length is read again at every step, so a body
// that empties, grows or refills the list ends or goes on as that loop would. A tuple is walked as it
// is; anything else as a tuple of its items made now.
//   for (auto goal : nuvra::live_items(self.attr(k_goals))) co_await ...;
class LiveItems {
 public:
  explicit LiveItems(py::handle iterable) {
    PyObject* o = iterable.ptr();
    PyObject* seq = PyList_CheckExact(o) || PyTuple_CheckExact(o) ? Py_NewRef(o) : PySequence_Tuple(o);
    if (seq == nullptr) throw py::error_already_set();
    seq_ = py::reinterpret_steal<py::object>(seq);
  }
  struct End {};
  class Iterator {
   public:
    explicit Iterator(PyObject* seq) : seq_(seq) {}
    py::object operator*() const { return py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(seq_, index_)); }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    bool operator!=(End) const { return index_ < PySequence_Fast_GET_SIZE(seq_); }

   private:
    PyObject* seq_;  // held by the LiveItems the loop keeps
    Py_ssize_t index_ = 0;
  };
  Iterator begin() const { return Iterator(seq_.ptr()); }
  End end() const { return {}; }

 private:
  py::object seq_;
};
inline LiveItems live_items(py::handle iterable) { return LiveItems(iterable); }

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
