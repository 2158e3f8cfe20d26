// Lines for a person at a terminal, in Rich markup.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace nuvra {
namespace py = pybind11;

// "[red]Error (<class '...'>): message[/red]": how terminal-facing helpers report a failure.
inline std::string red_error_line(const py::error_already_set& e) {
  return "[red]Error (" + py::str(py::type::of(e.value())).cast<std::string>() + "): " +
         py::str(e.value()).cast<std::string>() + "[/red]";
}

}  // namespace nuvra
