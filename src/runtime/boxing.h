// C++ integers returned to Python by native functions and coroutines.
#pragma once

#include <Python.h>

#include <type_traits>

namespace nuvra::detail {

// The signed machine ints (not bool, not the character types, which pybind11 gives as str).
template <class T>
inline constexpr bool kMachineInt = std::is_same_v<T, short> || std::is_same_v<T, int> || std::is_same_v<T, long> ||
                                    (std::is_same_v<T, long long> && sizeof(long long) == sizeof(long));

// pybind11 boxes them through PyLong_FromSsize_t, which on 3.12 builds even a one-digit int
// the general way; PyLong_FromLong has the short path. A new reference, or nullptr with the
// Python error set.
template <class T>
PyObject* box_int(T value) {
  return PyLong_FromLong(static_cast<long>(value));
}

}  // namespace nuvra::detail
