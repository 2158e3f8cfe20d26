// nuvra_core.orchestration.agent.goals.utils: the goal factory, one JSON entry in, the goal of its
// "type" out.
#include <string>

#include "runtime/goalkit.h"
#include "runtime/module.h"

namespace {

struct Kind {
  const char* type;
  const char* module;
};
constexpr Kind kKinds[] = {{"ApproachGoal", "nearaim"},   {"AvoidGoal", "shunaim"},   {"CoordinatedGoal", "choiraim"},
                           {"MaintainGoal", "holdaim"},   {"MaximizeGoal", "highaim"}, {"MinimizeGoal", "lowaim"}};

std::string known_types() {
  std::string out;
  for (const Kind& k : kKinds) out += std::string(out.empty() ? "" : ", ") + k.type;
  return out;
}

py::object from_json(py::object json_data) {
  nuvra::goalkit::require_dict(json_data, "json_data");
  PyObject* type = PyDict_GetItemString(json_data.ptr(), "type");
  if (type == nullptr)
    nuvra::value_error("A goal entry needs a \"type\", one of: " + known_types());
  for (const Kind& k : kKinds)
    if (PyUnicode_Check(type) && PyUnicode_CompareWithASCIIString(type, k.type) == 0)
      return nuvra::import((std::string("nuvra_core.orchestration.agent.goals.") + k.module).c_str(), k.type)
          .attr("from_json")(json_data);
  nuvra::value_error("Unknown goal type " + py::repr(type).cast<std::string>() + ", expected one of: " + known_types());
}

}  // namespace

NUVRA_MODULE(utils, m) {
  m.doc() = "The goal factory: builds a goal object from one goal entry of an orchestration document.";
  nuvra::def(m, "from_json", {"json_data: Dict[str, Any]"}, from_json,
             "Builds the goal that the entry's \"type\" names from the entry.");
}
