// JSON documents of the kit's entities: their scenario lists and the files they are loaded from.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "runtime/export.h"

namespace nuvra {
namespace py = pybind11;

// A scenario list as a document writes it: a Scenario gives its to_json(), a ScenarioSchema
// record its model_dump(), anything else (a mapping, typically) is taken unchanged.
NUVRA_API py::list scenario_forms(py::handle scenarios);

// The one JSON document in the UTF-8 file at `path`; the file is closed on every path.
// A missing file and text that is not JSON raise the platform's and the JSON reader's errors.
NUVRA_API py::object read_json_file(const std::string& path);

}  // namespace nuvra
