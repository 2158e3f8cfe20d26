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
NUVRA_API py::object item_or_position(py::handle mapping, py::handle key, std::string_view owner, bool ordered = false);

// The methods of a native dict subclass are plain functions on its class, so `Cls.method(x, ...)`
// can hand them any `self`. Refuses one that is not a dict (an OrderedDict when `ordered`) with
// the argument TypeError of `method`, before the dict C API sees it.
NUVRA_API void require_dict_self(py::handle self, std::string_view method, bool ordered = false);

// A new instance of `cls` (a dict subclass whose instances are their own attribute namespace,
// as AttrDict) holding the entries of the dict `data`, nested dicts (subclasses included) made
// instances of `cls` too; `data` is only read. Makes the instance without calling `cls`: what
// `cls(data)` gives when the class's initialiser is the plain one.
NUVRA_API py::object attribute_dict(py::handle cls, py::handle data);

}  // namespace nuvra
