// Mappings that also answer integer positions: the observation dictionaries of sensors.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

#include "runtime/export.h"

namespace nuvra {
namespace py = pybind11;

// Item access of a dict (or subclass) that reads an integer which is not a key as a position
// in iteration order (an OrderedDict's own order when `ordered`), counted from 0. Out of range raises IndexError
// "index <key> out of range for <owner> with <n> entries"; anything else is the base look-up.
NUVRA_API py::object item_or_position(py::handle mapping, py::handle key, std::string_view owner,
                                        bool ordered = false);

}  // namespace nuvra
