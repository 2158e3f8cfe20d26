// The record operations of nuvra_core.config.brainsetup: a live agent to its record and a record to an agent.
#pragma once

#include <pybind11/pybind11.h>

namespace brainsetup {
namespace py = pybind11;

py::object from_agent(py::module_ m, py::object agent);
py::object from_json(py::module_ m, py::object cls, py::object data);
}  // namespace brainsetup
