// Lines for a person at a terminal, in Rich markup.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "runtime/classes.h"
#include "runtime/text.h"

namespace nuvra {
namespace py = pybind11;

// "[red]Error (<class '...'>): message[/red]": how terminal-facing helpers report a failure.
inline std::string red_error_line(const py::error_already_set& e) {
  return "[red]Error (" + str_text(py::type::of(e.value())) + "): " + str_text(e.value()) + "[/red]";
}

// Outside text (a name, a path, an error's or a peer's words) inside a Rich markup line: shown as
// it stands, its brackets never read as tags.
inline std::string markup_escaped(const std::string& text) {
  return str_text(import("rich.markup", "escape")(text));
}

}  // namespace nuvra
