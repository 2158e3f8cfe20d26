// nuvra_core.orchestration.agent.goals.utils: the goal factory, one JSON entry in, the goal of its
// "type" out.
#include <string>

#include "runtime/goalkit.h"
#include "runtime/module.h"
#include "runtime/nesting.h"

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

// Coordinated goals read their goals through here: an entry that nests without end is refused.
py::object from_json(py::object json_data) {
  thread_local int depth = 0;
  nuvra::WalkLevel level(depth, "A goal entry");
  nuvra::goalkit::require_dict(json_data, "json_data");
  static const nuvra::Name kType("type");
  PyObject* type = PyDict_GetItemWithError(json_data.ptr(), kType.ptr());
  if (type == nullptr && PyErr_Occurred()) throw py::error_already_set();
  if (type == nullptr)
    nuvra::value_error("A goal entry needs a \"type\", one of: " + known_types());
  for (const Kind& k : kKinds)
    if (PyUnicode_Check(type) && PyUnicode_CompareWithASCIIString(type, k.type) == 0)
      return nuvra::import((std::string("nuvra_core.orchestration.agent.goals.") + k.module).c_str(), k.type)
          .attr("from_json")(json_data);
  nuvra::value_error("Unknown goal type " + nuvra::str_text(py::repr(type)) + ", expected one of: " + known_types());
}

}  // namespace

NUVRA_MODULE(utils, m) {
  m.doc() = "The goal factory: builds a goal object from one goal entry of an orchestration document.";
  nuvra::def(m, "from_json", {"json_data: Dict[str, Any]"}, from_json,
             "Builds the goal that the entry's \"type\" names from the entry.");
}
