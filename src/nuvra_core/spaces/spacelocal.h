// What the space kinds of this folder share beyond the runtime's space helpers.
#pragma once

#include <pybind11/numpy.h>

#include "runtime/arrays.h"
#include "runtime/checked.h"
#include "runtime/errors.h"

namespace spaces_local {
namespace py = pybind11;

// NumPy reads a value's length to learn its shape and takes any error of it for "not a
// sequence", an interrupt too. The length is read here first, so an interrupt (or exit, or
// cancellation) raised by it leaves; an ordinary error is left for NumPy to decide, as before.
inline void pass_length_interrupts(py::handle value) {
  PyObject* v = value.ptr();
  if (nuvra::nd::is_array(value) || PyList_CheckExact(v) || PyTuple_CheckExact(v) || PyUnicode_Check(v) ||
      PyBytes_Check(v) || PyFloat_CheckExact(v) || PyLong_CheckExact(v))
    return;
  PySequenceMethods* sequence = Py_TYPE(v)->tp_as_sequence;
  PyMappingMethods* mapping = Py_TYPE(v)->tp_as_mapping;
  if (!(sequence != nullptr && sequence->sq_length != nullptr) && !(mapping != nullptr && mapping->mp_length != nullptr))
    return;
  if (PyObject_Length(v) >= 0) return;
  py::error_already_set e;  // taken: an ordinary error is NumPy's to meet again
  if (!nuvra::is_ordinary(e)) throw e;
}

// One sample without (add false: squeeze(0)) or with (unsqueeze(0) for tensors, else NumPy's
// expand_dims) its leading batch axis. The tensor test is Python's hasattr: only an
// AttributeError means "no unsqueeze", so an interrupt inside the sample's attribute lookup leaves.
inline py::object rebatch(py::handle sample, bool add) {
  if (!add) return sample.attr("squeeze")(0);
  if (nuvra::has_attr(sample, "unsqueeze")) return sample.attr("unsqueeze")(0);
  pass_length_interrupts(sample);
  return nuvra::nd::numpy().attr("expand_dims")(sample, 0);
}

// nd::as_array (aligned, native order: its memory is read raw), except that an interrupt raised while NumPy reads the value (its __len__, its
// items) leaves as it is; only an ordinary failure to convert becomes the argument's error.
template <class T>
py::array_t<T, py::array::c_style | py::array::forcecast> as_array(py::handle obj, const char* argument) {
  using Array = py::array_t<T, py::array::c_style | py::array::forcecast>;
  pass_length_interrupts(obj);
  auto& api = py::detail::npy_api::get();
  PyObject* converted = api.PyArray_FromAny_(obj.ptr(), py::dtype::of<T>().release().ptr(), 0, 0,
                                             static_cast<int>(py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_) | static_cast<int>(py::array::c_style) |
                                                 static_cast<int>(py::array::forcecast) |
                                                 static_cast<int>(py::detail::npy_api::NPY_ARRAY_ALIGNED_),
                                             nullptr);
  if (converted == nullptr) {
    py::error_already_set e;
    if (!nuvra::is_ordinary(e)) throw e;
    nuvra::nd::conversion_error(obj, py::dtype::of<T>(), argument);
  }
  return py::reinterpret_steal<Array>(converted);
}

}  // namespace spaces_local
