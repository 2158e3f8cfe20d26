// The selector's JSON document and its directory form (batonhand_json.cpp).
#pragma once

#include <pybind11/pybind11.h>

namespace batonhand_json {
namespace py = pybind11;

py::object to_json(py::object selector);
py::object from_json(py::object data);
py::object load_from_dir(py::object directory);
// A child as the document and the graph name it: an agent, group or population by its name, anything else as it is.
py::object child_entry(py::handle entry);

}  // namespace batonhand_json
