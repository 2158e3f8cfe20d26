#include "runtime/documents.h"

#include "runtime/classes.h"

namespace nuvra {

py::list scenario_forms(py::handle scenarios) {
  constexpr const char* kScenarioModule = "nuvra_core.orchestration.scenario.scenario";
  py::object scenario = import(kScenarioModule, "Scenario");
  py::object schema = import(kScenarioModule, "ScenarioSchema");
  py::list out;
  for (auto entry : scenarios) {
    if (py::isinstance(entry, scenario)) {
      out.append(entry.attr("to_json")());
    } else if (py::isinstance(entry, schema)) {
      out.append(entry.attr("model_dump")());
    } else {
      out.append(entry);
    }
  }
  return out;
}

py::object read_json_file(const std::string& path) {
  py::object file = import("builtins", "open")(path, "r", py::arg("encoding") = "utf-8");
  try {
    py::object document = import("json", "load")(file);
    file.attr("close")();
    return document;
  } catch (py::error_already_set&) {
    try {
      file.attr("close")();
    } catch (py::error_already_set&) {
      // the reading error is the one the caller needs
    }
    throw;
  }
}

}  // namespace nuvra
