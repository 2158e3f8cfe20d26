// Values made once, on first use, by calling Python.
#pragma once

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

#include <type_traits>
#include <utility>

namespace nuvra {
namespace py = pybind11;

// `make()` runs once per call site (each lambda is its own type) and its value is kept for
// the process, never destroyed after the interpreter. Unlike a C++ static initialiser, the
// wait is GIL-safe: an import inside `make` may let another thread run into the same spot.
//   const py::object& mapping = nuvra::once([] { return nuvra::import("collections.abc", "Mapping"); });
template <class F>
const auto& once(F make) {
  using T = std::decay_t<decltype(make())>;
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<T> storage;
  return storage.call_once_and_store_result(std::move(make)).get_stored();
}

}  // namespace nuvra
