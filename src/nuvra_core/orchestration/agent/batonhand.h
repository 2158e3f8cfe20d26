// The selector's JSON document and its directory form (batonhand_json.cpp).
#pragma once

#include <pybind11/pybind11.h>

namespace batonhand_json {
namespace py = pybind11;

py::object to_json(py::object selector);
py::object from_json(py::object data);
py::object load_from_dir(py::object directory);

}  // namespace batonhand_json
