// Results that must hold a fixed number of values (a simulator's reset pair, its step quintuple).
// Header-only: two modules include it, and the runtime library stays as it is.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>

#include "runtime/errors.h"

namespace nuvra {
namespace py = pybind11;

// The values of `iterable` when there are exactly `count` of them; else ValueError
// "expected <count> values from <what>, got <n>".
inline py::list exactly_values(py::handle iterable, std::size_t count, const char* what) {
  py::list values(py::iter(iterable));
  if (values.size() != count)
    value_error("expected " + std::to_string(count) + " values from " + what + ", got " +
                std::to_string(values.size()));
  return values;
}

}  // namespace nuvra
