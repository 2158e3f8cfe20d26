// nuvra_core.orchestration.agent.choirbrain.reader: one coordinated agent from its JSON form, as an
// orchestration document holds it: a set by its kind tag, a population by its name/agent/amount form.
#include <string>

#include "runtime/argcheck.h"
#include "runtime/documents.h"
#include "runtime/module.h"

namespace {


py::object from_json(py::object data) {
  py::dict form = nuvra::require_document(data, "Coordinated agent");
  py::object set_tag = nuvra::import("nuvra_core.config.brainkind", "AgentDirector").attr("COORDINATED_SET");
  if (form.contains("type") && py::object(form["type"]).equal(set_tag))
    return nuvra::import("nuvra_core.orchestration.agent.choirbrain.choirset", "AgentCoordinatedSet")
        .attr("from_json")(data);
  bool population = !form.contains("type") && form.contains("agent");
  for (auto item : form) {
    std::string key = nuvra::str_text(item.first);
    population = population && (key == "name" || key == "agent" || key == "amount");
  }
  if (population)
    return nuvra::import("nuvra_core.orchestration.agent.choirbrain.brainswarm", "AgentPopulation")
        .attr("from_json")(data);
  std::string tag = form.contains("type") ? nuvra::str_text(py::repr(form["type"])) : "none";
  nuvra::raise(nuvra::ErrorKind::kValue,
               "Not a coordinated agent: a set has the type 'AgentCoordinatedSet', a population the keys 'name', "
               "'agent' and 'amount' (got type " + tag + " and the keys " +
                   nuvra::str_text(py::repr(py::list(form.attr("keys")()))) + ")");
}

}  // namespace

NUVRA_MODULE(reader, m) {
  m.doc() = "Reads a coordinated set or population from its JSON form.";
  nuvra::def(m, "from_json", {"data: dict"}, from_json,
             "The coordinated set or population that the JSON form `data` describes.");
}
