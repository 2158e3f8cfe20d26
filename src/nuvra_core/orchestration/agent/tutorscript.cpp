// nuvra_core.orchestration.agent.tutorscript: AgentTeacherJson, a teacher whose goals are given as data.
#include <string>

#include "runtime/argcheck.h"
#include "runtime/hooks.h"
#include "runtime/module.h"
#include "runtime/ready_hooks.h"
#include "runtime/walks.h"

namespace {

constexpr const char* kModule = "nuvra_core.orchestration.agent.tutorscript";

struct Names {
  nuvra::Name goals{"goals"}, reward{"compute_reward"}, success{"compute_success_criteria"},
      termination{"compute_termination"}, reset{"reset"}, filtered{"_filtered_sensor_space"}, to_json{"to_json"};
};
const Names& names() {
  static const Names* n = new Names();
  return *n;
}

py::object module_attr(const char* name) { return py::module_::import(kModule).attr(name); }

void init_teacher(py::object self, py::object guidance, py::object goals, py::object constraints, py::args,
                  py::kwargs kwargs) {
  const Names& n = names();
  module_attr("AgentTeacher").attr("__init__")(self);
  // None (or nothing) gives each instance empty values of its own.
  self.attr("guidance") = guidance.is_none() ? py::object(py::dict()) : guidance;
  self.attr("constraints") = constraints.is_none() ? py::object(py::list()) : constraints;
  self.attr(n.filtered) = kwargs.contains("filtered_sensor_space") ? py::object(kwargs["filtered_sensor_space"])
                                                                   : py::object(py::list());
  py::list built;
  self.attr(n.goals) = built;
  if (goals.is_none() || py::len(goals) == 0) return;
  py::object factory = nuvra::import("nuvra_core.orchestration.agent.goals.utils", "from_json");
  for (auto entry : goals) {
    if (!entry.is_none()) nuvra::require_type(entry, &PyDict_Type, "goals");
    built.append(factory(entry));
  }
}

// Walked as Python's `for goal in self.goals` would, each goal held: a goal's hook may empty or
// refill the list.
nuvra::LiveItems goals_of(py::handle self) { return nuvra::live_items(self.attr(names().goals)); }

nuvra::Task compute_reward(py::object self, py::object transformed_sensors, py::object action, py::object sim_reward) {
  py::object reward = py::int_(0);
  for (auto goal : goals_of(self)) {
    py::object part = co_await nuvra::await_method(goal, names().reward, transformed_sensors, action, sim_reward);
    PyObject* sum = PyNumber_InPlaceAdd(reward.ptr(), part.ptr());
    if (sum == nullptr) throw py::error_already_set();
    reward = py::reinterpret_steal<py::object>(sum);
  }
  co_return reward;
}

nuvra::Task compute_success_criteria(py::object self, py::object transformed_sensors, py::object action) {
  for (auto goal : goals_of(self)) {
    py::object done = co_await nuvra::await_method(goal, names().success, transformed_sensors, action);
    if (!nuvra::truthy(done)) co_return py::bool_(false);
  }
  co_return py::bool_(true);
}

nuvra::Task compute_termination(py::object self, py::object transformed_sensors, py::object action) {
  for (auto goal : goals_of(self)) {
    py::object ends = co_await nuvra::await_method(goal, names().termination, transformed_sensors, action);
    if (nuvra::truthy(ends)) co_return py::bool_(true);
  }
  co_return py::bool_(false);
}

// These finish at once.
py::object no_mask(py::handle, py::handle, py::handle) { return py::none(); }
py::object sensors_back(py::handle, py::handle sensors, py::handle) {
  return py::reinterpret_borrow<py::object>(sensors);
}
py::object action_back(py::handle, py::handle, py::handle action) {
  return py::reinterpret_borrow<py::object>(action);
}

nuvra::Task filtered_sensor_space(py::object self) {
  py::object names_list = self.attr(names().filtered);
  if (!names_list.is_none()) nuvra::require_exact_result(names_list, &PyList_Type);
  co_return names_list;
}

// Goals count steps per episode: a new episode resets each of them, in order.
nuvra::Task reset(py::object self) {
  for (auto goal : goals_of(self)) co_await goal.attr(names().reset)();
  co_return py::none();
}

py::object from_json(py::object data) {
  py::dict d = py::reinterpret_borrow<py::dict>(data);
  auto read = [&](const char* key, py::object fallback) { return d.contains(key) ? py::object(d[key]) : fallback; };
  py::object guidance = read("guidance", py::dict());
  py::object goals = read("goals", py::list());
  py::object constraints = read("constraints", py::list());
  py::object filtered = read("filtered_sensor_space", py::list());
  py::object teacher = module_attr("AgentTeacherJson")(py::arg("guidance") = guidance, py::arg("goals") = goals,
                                                       py::arg("constraints") = constraints,
                                                       py::arg("filtered_sensor_space") = filtered);
  // A document's null stays null, so the teacher writes back the document it was read from.
  if (guidance.is_none()) teacher.attr("guidance") = py::none();
  if (constraints.is_none()) teacher.attr("constraints") = py::none();
  return teacher;
}

py::object to_json(py::object self) {
  py::list goals;
  for (auto goal : goals_of(self)) goals.append(goal.attr(names().to_json)());
  py::object filtered =
      nuvra::import("nuvra_core.utils.loopkit", "async_to_sync")(self.attr("filtered_sensor_space"))();
  return module_attr("AgentImplDataSchema")(py::arg("guidance") = self.attr("guidance"), py::arg("goals") = goals,
                                            py::arg("constraints") = self.attr("constraints"),
                                            py::arg("filtered_sensor_space") = filtered)
      .attr("model_dump")();
}

}  // namespace

NUVRA_MODULE(tutorscript, m) {
  m.doc() = "A teacher defined by data: guidance, goal entries and constraints.";
  m.attr("AgentTeacher") = nuvra::import("nuvra_core.orchestration.agent.tutorbrain", "AgentTeacher");
  m.attr("AgentImplDataSchema") = nuvra::import("nuvra_core.config.drillsetup", "AgentImplDataSchema");
  const std::vector<std::string> step = {"self", "transformed_sensors: dict", "action"};
  nuvra::HookMaker hooks(m, "AgentTeacherJson");
  nuvra::Class(m, "AgentTeacherJson", {m.attr("AgentTeacher")})
      .doc("A teacher whose reward, success and termination come from a list of goals.")
      .attr("__init__", hooks.method("__init__",
                                     {"self", "guidance: Optional[dict] = None", "goals: Optional[list] = None",
                                      "constraints: Optional[list] = None", "*args", "**kwargs"},
                                     init_teacher,
                                     "A teacher of the given goal entries (dictionaries, built by the goal factory), "
                                     "with guidance and constraints kept as given; None gives an empty one.\n\n"
                                     "Raises TypeError for a guidance that is not a dict, goals or constraints that "
                                     "are not lists, or a goal entry that is not a dict."))
      .attr("compute_reward", hooks.hook("compute_reward", {"self", "transformed_sensors: dict", "action", "sim_reward"},
                                         compute_reward, "The sum of the goals' rewards."))
      .attr("compute_action_mask", nuvra::ready_hook(hooks, "compute_action_mask", step, no_mask, "No mask."))
      .attr("compute_success_criteria",
            hooks.hook("compute_success_criteria", step, compute_success_criteria, "Every goal succeeded."))
      .attr("compute_termination",
            hooks.hook("compute_termination", step, compute_termination, "Some goal ends the episode."))
      .attr("filtered_sensor_space",
            hooks.hook("filtered_sensor_space", {"self"}, filtered_sensor_space, "The sensor names given."))
      .attr("transform_sensors", nuvra::ready_hook(hooks, "transform_sensors", {"self", "sensors", "action"}, sensors_back,
                                            "The sensors, unchanged."))
      .attr("transform_action", nuvra::ready_hook(hooks, "transform_action", step, action_back, "The action, unchanged."))
      .attr("reset", hooks.hook("reset", {"self"}, reset, "Resets every goal, in order."))
      .attr("from_json", hooks.static_method("from_json", {"data: dict"}, from_json,
                                             "A teacher rebuilt from its JSON form (the dictionary to_json writes)."))
      .attr("to_json", hooks.method("to_json", {"self"}, to_json,
                                    "The JSON form: guidance, the goals' own JSON forms, constraints and the "
                                    "filtered sensor names."))
      .build();
}
