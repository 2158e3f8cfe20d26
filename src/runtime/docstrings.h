// Docstrings for the methods of a built class whose builders take no doc text.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <utility>

#include "runtime/checked.h"

namespace nuvra {
namespace py = pybind11;

// Sets each named member's __doc__ (a static or class method's function's).
inline void document_methods(py::handle cls, std::initializer_list<std::pair<const char*, const char*>> docs) {
  py::dict members = cls.attr("__dict__");
  for (const auto& [name, doc] : docs) {
    py::object member = members[name];
    if (has_attr(member, "__func__")) member = member.attr("__func__");
    member.attr("__doc__") = py::str(doc);
  }
}

}  // namespace nuvra
