// NumPy arrays from native code: new arrays, typed views of buffers, and the few NumPy
// calls the native paths fall back to.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "runtime/export.h"

namespace nuvra::nd {
namespace py = pybind11;

// NumPy's element type numbers (stable across NumPy versions).
enum TypeNum : int {
  kBool = 0,
  kInt8 = 1,
  kUInt8 = 2,
  kInt16 = 3,
  kUInt16 = 4,
  kInt32 = 5,
  kUInt32 = 6,
  kLong = 7,
  kULong = 8,
  kLongLong = 9,
  kULongLong = 10,
  kFloat32 = 11,
  kFloat64 = 12,
  kInt64Default = kLong,  // NumPy's default integer on LP64 hosts
};

// The numpy module, imported once.
NUVRA_API py::handle numpy();

// True for a NumPy array (or subclass).
inline bool is_array(py::handle obj) {
  PyTypeObject* type = py::detail::npy_api::get().PyArray_Type_;  // GIL-safe once inside pybind11
  return Py_TYPE(obj.ptr()) == type || PyObject_TypeCheck(obj.ptr(), type);
}

// A new, uninitialised C-contiguous array of the type number. Small one- and two-axis arrays
// come from a short list of recently made ones that nobody else holds any more and that are
// still exactly as made (the list keeps one reference to each, so such an array reports one
// more reference and `resize()` in place needs `refcheck=False`).
NUVRA_API py::array empty(int type_num, const std::vector<py::ssize_t>& shape);
NUVRA_API py::array empty1(int type_num, py::ssize_t n);
NUVRA_API py::array empty_like_shape(int type_num, const py::array& like);
// A new array of n ones (int8), the allow-everything mask.
NUVRA_API py::array ones_int8(py::ssize_t n);

// The NumPy scalar of type int64 holding `value`.
NUVRA_API py::object int64_scalar(int64_t value);

// The array's type number, and whether its buffer can be read as one C-ordered run.
inline int type_num(const py::array& a) {
  return py::detail::array_descriptor_proxy(py::detail::array_proxy(a.ptr())->descr)->type_num;
}
inline bool contiguous(const py::array& a) {
  return (py::detail::array_proxy(a.ptr())->flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) != 0;
}
// True when the array's memory can be read raw as its type number says: an exact ndarray (a
// masked array is not: NumPy's own operations honour its mask), C-ordered, aligned, native order.
NUVRA_API bool raw_readable(py::handle obj);

// The buffer of an array, for arrays made here (writeable by construction).
inline void* buffer(const py::array& a) { return py::detail::array_proxy(a.ptr())->data; }

// Calls f(static_cast<const T*>(nullptr)) with the C++ type of the NumPy type number;
// returns false (without calling) for types the native paths do not handle.
template <class F>
bool visit(int num, F&& f) {
  switch (num) {
    case kBool:
      f(static_cast<bool*>(nullptr));
      return true;
    case kInt8:
      f(static_cast<int8_t*>(nullptr));
      return true;
    case kUInt8:
      f(static_cast<uint8_t*>(nullptr));
      return true;
    case kInt16:
      f(static_cast<int16_t*>(nullptr));
      return true;
    case kUInt16:
      f(static_cast<uint16_t*>(nullptr));
      return true;
    case kInt32:
      f(static_cast<int32_t*>(nullptr));
      return true;
    case kUInt32:
      f(static_cast<uint32_t*>(nullptr));
      return true;
    case kLong:
    case kLongLong:
      f(static_cast<int64_t*>(nullptr));
      return true;
    case kULong:
    case kULongLong:
      f(static_cast<uint64_t*>(nullptr));
      return true;
    case kFloat32:
      f(static_cast<float*>(nullptr));
      return true;
    case kFloat64:
      f(static_cast<double*>(nullptr));
      return true;
    default:
      return false;
  }
}

// True for the integer and boolean type numbers.
inline bool is_integral(int num) { return num >= kBool && num <= kULongLong; }

// Joins one-axis arrays end to end, with NumPy's common element type.
NUVRA_API py::array concatenate(const std::vector<py::array>& pieces);

// Raises the error NumPy's `asarray(obj, dtype)` gives (ValueError, TypeError, OverflowError),
// its message prefixed with the argument's name: for a conversion pybind11 refused silently.
[[noreturn]] NUVRA_API void conversion_error(py::handle obj, const py::dtype& dtype, const char* argument);

// `obj` as a C-ordered array of T, converted as NumPy converts it; NumPy's error otherwise.
template <class T>
py::array_t<T, py::array::c_style | py::array::forcecast> as_array(py::handle obj, const char* argument) {
  using Array = py::array_t<T, py::array::c_style | py::array::forcecast>;
  Array a = Array::ensure(obj);
  if (!a) conversion_error(obj, py::dtype::of<T>(), argument);
  // NumPy leaves an unaligned array as it is; the native loops read T in place.
  if ((a.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_) == 0) a = Array::ensure(numpy().attr("array")(a));
  return a;
}

// Counts of an integer array-like (nvec), read in row-major order, with the array's shape.
struct Counts {
  std::vector<int64_t> values;
  std::vector<py::ssize_t> shape;
};
NUVRA_API Counts read_counts(py::handle obj);

}  // namespace nuvra::nd
