#include "runtime/documents.h"

#include "runtime/classes.h"
#include "runtime/closing.h"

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
  Closing file(open_file(py::str(path), "r", "utf-8"));
  py::object document = import("json", "load")(file.get());
  file.close();
  return document;
}

}  // namespace nuvra
