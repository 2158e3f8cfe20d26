// Argument conversions shared by module files (the type errors live in argcheck.h).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "runtime/argcheck.h"
#include "runtime/checked.h"
#include "runtime/errors.h"

namespace nuvra {
namespace py = pybind11;

// np.asarray(obj, dtype=np.float32), C-contiguous; NumPy's own error when it does not convert.
inline py::array_t<float> as_float32(py::handle obj) {
  auto& api = py::detail::npy_api::get();
  PyObject* descr = api.PyArray_DescrFromType_(py::detail::npy_api::NPY_FLOAT_);
  if (descr == nullptr) throw py::error_already_set();
  constexpr int kFlags = py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_ | py::detail::npy_api::NPY_ARRAY_FORCECAST_ |
                         py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
  PyObject* array = api.PyArray_FromAny_(obj.ptr(), descr, 0, 0, kFlags, nullptr);  // steals descr
  if (array == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::array_t<float>>(array);
}

// callable(**mapping): Python's errors for a value that is not a mapping and for keys that are not text.
inline py::object call_with_keywords(py::handle callable, py::handle mapping, std::string_view who) {
  if (!PyDict_Check(mapping.ptr()) && !has_attr(mapping, "keys"))
    type_error(std::string(who) + "() argument after ** must be a mapping, not " + type_name(mapping));
  py::dict keywords;
  if (PyDict_Merge(keywords.ptr(), mapping.ptr(), 1) != 0) throw py::error_already_set();
  for (auto item : keywords)
    if (!PyUnicode_Check(item.first.ptr())) type_error(std::string(who) + "() keywords must be strings");
  PyObject* result = PyObject_Call(callable.ptr(), py::tuple().ptr(), keywords.ptr());
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

}  // namespace nuvra
